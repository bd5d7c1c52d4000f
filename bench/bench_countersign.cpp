// A whole counter-signature of a 1 MB and an 8 MB service document, beside xmlsec1 --sign of the
// same counter-signature (a template of the same shape, the same key) on the same document. Both
// run as child processes, alternately: the probe's countersign command and xmlsec1.
// Then the whole per-service sequence of the program for 10 KB, 1 MB and 8 MB documents: download
// from the portal emulator, counter-sign with the built-in provider, upload; beside xmlsec1 --sign
// of the same document with the same key.
#include <benchmark/benchmark.h>

#include "BenchChildProcess.h"
#include <unistd.h>

#include "app/SignHelper.h"
#include "app/UserAccountService.h"
#include "platform/soap/SOAPHTTPClient.h"
#include "security/base/SBEncoding.h"
#include "security/pki/SBX509.h"
#include "tests/portal/PortalEmulator.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = SELVARO_SOURCE_DIR "/tests/fixtures/countersign/";
const std::string kDS = "http://www.w3.org/2000/09/xmldsig#";
const std::string kXAdES = "http://uri.etsi.org/01903/v1.3.2#";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Documents {
  fs::path Source;    // the portal's document, grown to the size
  fs::path Template;  // the same with an unsigned counter-signature for xmlsec1
  fs::path Output;
  int64_t Bytes = 0;
};

// The portal's signed document with its DataArea grown to about `size` bytes (its own signature
// no longer verifies, which neither signer looks at), and the template: the counter-signature the
// fixtures hold, emptied of its digests, value and certificate.
const Documents& Make(size_t size) {
  static std::map<size_t, Documents> made;
  auto found = made.find(size);
  if (found != made.end()) return found->second;
  const fs::path dir = fs::temp_directory_path() / ("selvaro-bench-countersign-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string text = ReadText(kFixtures + "service.xml");
  std::string items;
  for (int i = 0; items.size() + text.size() < size; ++i)
    items += "    <Kalem sira=\"" + std::to_string(i) +
             "\"><Ad>\xC3\x9Cr\xC3\xBCn \xC3\xA7\xC4\xB1\xC4\x9F \xC5\x9F\xC3\xB6len</Ad><Tutar para=\"TRY\">" +
             std::to_string(i * 7) + ".50</Tutar></Kalem>\n";
  text.insert(text.find("</DataArea>"), items);
  std::string counter = ReadText(kFixtures + "service_countersigned.xml");
  const std::string end = "</xades:SignedProperties>";
  const size_t from = counter.find(end) + end.size();
  counter = counter.substr(from, counter.rfind("</xades:QualifyingProperties>") - from);
  for (const char* element : {"ds:DigestValue", "ds:SignatureValue", "ds:X509Certificate"})
    counter = std::regex_replace(counter, std::regex("<" + std::string(element) + ">[^<]*</"),
                                 "<" + std::string(element) + "></");
  std::string templ = text;
  templ.insert(templ.find(end) + end.size(), counter);
  Documents d{dir / ("service-" + std::to_string(size) + ".xml"), dir / ("template-" + std::to_string(size) + ".xml"),
              dir / ("out-" + std::to_string(size) + ".xml"), int64_t(text.size())};
  std::ofstream(d.Source, std::ios::binary) << text;
  std::ofstream(d.Template, std::ios::binary) << templ;
  static const bool cleanup = (std::atexit([] {
                                 fs::remove_all(fs::temp_directory_path() /
                                                ("selvaro-bench-countersign-" + std::to_string(getpid())));
                               }),
                               true);
  (void)cleanup;
  return made.emplace(size, d).first->second;
}

void BM_CounterSignBesideXmlsec(benchmark::State& state) {
  const Documents& d = Make(size_t(state.range(0)) * 1024 * 1024);
  selvaro::bench::ReportPair(
      state, state.range(0) == 1 ? "Counter-signature, 1 MB" : "Counter-signature, 8 MB",
      {selvaro::bench::ProbePath(), "countersign", "--key", kFixtures + "seal.key.pem", "--cert", kFixtures + "seal.pem",
       "--time", "2026-12-02T08:00:00Z", d.Source.string(), d.Output.string()},
      {"xmlsec1", "--sign", "--privkey-pem", kFixtures + "seal.key.pem," + kFixtures + "seal.pem", "--id-attr:Id",
       kDS + ":Signature", "--id-attr:Id", kDS + ":SignatureValue", "--id-attr:Id", kXAdES + ":SignedProperties",
       "--node-id", "Counter_Signature_1", "--output", d.Output.string(), d.Template.string()},
      d.Bytes);
}

BENCHMARK(BM_CounterSignBesideXmlsec)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

selvaro::ByteArray ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path.string());
  return selvaro::ByteArray(text.begin(), text.end());
}

std::unique_ptr<selvaro::LoginType> Login() {
  auto login = std::make_unique<selvaro::LoginType>();
  login->userName.Set(u"user");
  login->passWord.Set(u"secret");
  return login;
}

// One service as the wizard handles it: the document downloaded over SOAP and saved, the
// counter-signature added with the seal's key held by the built-in provider, the signed document
// read back and uploaded. The emulator's own work (Base64, parsing the request) is part of it.
selvaro::bench::ChildResult ServiceRoundTrip(selvaro::IUserAccountService& portal, selvaro::TElX509Certificate& cert,
                                             const fs::path& unsignedFile, const fs::path& signedFile) {
  selvaro::bench::ChildResult r;
  const auto start = std::chrono::steady_clock::now();
  try {
    selvaro::GetUserAccountServiceData download;
    download.login = Login();
    download.procType.Set(selvaro::UserAccountSignProcType::PROCESS);
    const auto document = portal.GetUserAccountServiceData(download);
    const selvaro::ByteArray& bytes = document->userData->binaryData->Value.Get();
    std::ofstream(unsignedFile, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                        std::streamsize(bytes.size()));
    selvaro::TCounterSignatureBuilder builder;
    if (builder.AppendCounterSignature(unsignedFile.string(), signedFile.string(), cert) != 1) return r;
    selvaro::UpdateUserAccountServiceData upload;
    upload.login = Login();
    upload.procType.Set(selvaro::UserAccountSignProcType::PROCESS);
    upload.userData = std::make_unique<selvaro::UserDataType>();
    upload.userData->binaryData = std::make_unique<selvaro::base64BinaryData>();
    upload.userData->binaryData->Value.Set(ReadBytes(signedFile));
    portal.UpdateUserAccountServiceData(upload);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "service round trip: %s\n", e.what());
    return r;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = 0;
  return r;
}

void BM_ServiceRoundTripBesideXmlsec(benchmark::State& state) {
  const size_t kilobytes = size_t(state.range(0));
  const Documents& d = Make(kilobytes * 1024);
  // The emulator serves the document under PROCESS and accepts any upload.
  selvaro::testing::TPortalEmulator emulator(
      "{\"services\": [[\"PROCESS\", \"e-Fatura\"]], \"documents\": {\"PROCESS\": \"" +
      selvaro::Base64EncodeToString(ReadBytes(d.Source)) + "\"}}");
  auto rio = std::make_shared<selvaro::THTTPRIO>();
  rio->SetURL(emulator.ServiceURLText());
  const auto portal = selvaro::GetIUserAccountService(std::move(rio));
  selvaro::TElX509Certificate cert;
  cert.LoadFromBuffer(ReadBytes(kFixtures + "seal.der"));
  const selvaro::ByteArray key = ReadBytes(kFixtures + "seal.key.pem");
  cert.LoadKeyFromBuffer(key.data(), static_cast<int32_t>(key.size()));
  const fs::path unsignedFile = d.Output.parent_path() / "UnsignedData.XML";
  const fs::path signedFile = d.Output.parent_path() / "SignedData.XML";
  const std::string what = "Download, counter-sign, upload, " +
                           (kilobytes < 1024 ? std::to_string(kilobytes) + " KB" : std::to_string(kilobytes / 1024) + " MB");
  selvaro::bench::ReportPairOf(
      state, what, [&] { return ServiceRoundTrip(*portal, cert, unsignedFile, signedFile); },
      {"xmlsec1", "--sign", "--privkey-pem", kFixtures + "seal.key.pem," + kFixtures + "seal.pem", "--id-attr:Id",
       kDS + ":Signature", "--id-attr:Id", kDS + ":SignatureValue", "--id-attr:Id", kXAdES + ":SignedProperties",
       "--node-id", "Counter_Signature_1", "--output", d.Output.string(), d.Template.string()},
      d.Bytes);
}

BENCHMARK(BM_ServiceRoundTripBesideXmlsec)
    ->Arg(10)
    ->Arg(1024)
    ->Arg(8 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);

}  // namespace
BENCHMARK_MAIN();
