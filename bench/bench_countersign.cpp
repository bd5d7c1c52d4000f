// A whole counter-signature of a 1 MB and an 8 MB service document, beside xmlsec1 --sign of the
// same counter-signature (a template of the same shape, the same key) on the same document. Both
// run as child processes, alternately: the probe's countersign command and xmlsec1.
#include <benchmark/benchmark.h>

#include "BenchChildProcess.h"
#include <unistd.h>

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

}  // namespace
BENCHMARK_MAIN();
