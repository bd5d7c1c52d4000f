// Importing a .p12 into an empty store: one key with 250, 500 and 1,000 chain certificates, and
// 50, 100 and 200 keys each with its certificate (P-256, to the key storage provider), beside
// libcrypto's PKCS12_parse of the same file, the reading and decrypting that any import does. The
// files are made here with libcrypto (AES-256 with PBKDF2, 2,048 iterations, a SHA-256 MAC, as
// openssl exports). Time per certificate is the counter; after the table the time ratio
// import / PKCS12_parse is printed per case, and the time per certificate of the largest case
// over the smallest's, which stays near 1 while the import's time grows with its file.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "test";

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, CertFree>;

// A certificate for `subject`'s public key, issued by `issuer`.
Cert MakeCert(EVP_PKEY* subject, EVP_PKEY* issuer, const std::string& cn, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME* ca = X509_NAME_new();
  X509_NAME_add_entry_by_txt(ca, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench CA"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), ca);
  X509_NAME_free(ca);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), subject);
  X509_sign(cert.get(), issuer, EVP_sha256());
  return cert;
}

// A PKCS#12 file (DER) with `keys` P-256 keys, each with its certificate, and `chain` further
// certificates.
std::vector<unsigned char> MakePfx(int keys, int chain) {
  Key ca(EVP_EC_gen("P-256"));
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  for (int i = 0; i < keys; ++i) {
    Key key(EVP_EC_gen("P-256"));
    Cert cert = MakeCert(key.get(), ca.get(), "Bench Key " + std::to_string(i), 1000 + i);
    unsigned char id[20];
    unsigned int idLen = 0;
    X509_digest(cert.get(), EVP_sha1(), id, &idLen);
    PKCS12_SAFEBAG* certBag = PKCS12_add_cert(&certBags, cert.get());
    PKCS12_SAFEBAG* keyBag = PKCS12_add_key(&keyBags, key.get(), 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, kPassword);
    PKCS12_add_localkeyid(certBag, id, static_cast<int>(idLen));
    PKCS12_add_localkeyid(keyBag, id, static_cast<int>(idLen));
  }
  for (int i = 0; i < chain; ++i) {
    Cert cert = MakeCert(ca.get(), ca.get(), "Bench Chain " + std::to_string(i), 100000 + i);
    PKCS12_add_cert(&certBags, cert.get());
  }
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, kPassword);
  PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  PKCS12_set_mac(p12, kPassword, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12, &der);
  std::vector<unsigned char> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  return out;
}

const std::vector<unsigned char>& Pfx(int keys, int chain) {
  static std::map<std::pair<int, int>, std::vector<unsigned char>> made;
  auto& pfx = made[{keys, chain}];
  if (pfx.empty()) pfx = MakePfx(keys, chain);
  return pfx;
}

// The store folder of the run, private and removed at the end; emptied before each import.
class Home {
 public:
  Home() {
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/selvaro-bench-store-XXXXXX";
    if (mkdtemp(name.data()) != nullptr) FPath = name;
    setenv("SELVARO_WINCRYPT_HOME", name.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(FPath, ec);
  }
  bool Empty() const {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(FPath, ec)) fs::remove_all(item.path(), ec);
    return !FPath.empty() && !ec;
  }

 private:
  fs::path FPath;
};

void Import(benchmark::State& state, int keys, int chain) {
  const auto& pfx = Pfx(keys, chain);
  Home home;
  for (auto _ : state) {
    state.PauseTiming();
    if (!home.Empty()) state.SkipWithError("the store folder cannot be emptied");
    state.ResumeTiming();
    if (!SelvaroWinCryptImportPfxEx(pfx.data(), static_cast<DWORD>(pfx.size()), kPassword, 0, nullptr, nullptr))
      state.SkipWithError("the import failed");
  }
  state.counters["per_certificate"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (keys + chain),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Parse(benchmark::State& state, int keys, int chain) {
  const auto& pfx = Pfx(keys, chain);
  for (auto _ : state) {
    const unsigned char* p = pfx.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (p12 == nullptr || PKCS12_parse(p12, kPassword, &key, &cert, &ca) != 1) state.SkipWithError("no parse");
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    PKCS12_free(p12);
  }
  state.counters["per_certificate"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (keys + chain),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Import_Chain(benchmark::State& state) { Import(state, 1, static_cast<int>(state.range(0))); }
void Parse_Chain(benchmark::State& state) { Parse(state, 1, static_cast<int>(state.range(0))); }
void Import_Keys(benchmark::State& state) { Import(state, static_cast<int>(state.range(0)), 0); }
void Parse_Keys(benchmark::State& state) { Parse(state, static_cast<int>(state.range(0)), 0); }

BENCHMARK(Import_Chain)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(Parse_Chain)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(Import_Keys)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(Parse_Keys)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

// Collects the time of each run, so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median"))
        FTimes[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const struct {
      const char* kind;
      int smallest, largest;
    } kinds[] = {{"Chain", 250, 1000}, {"Keys", 50, 200}};
    for (const auto& kind : kinds) {
      for (int n : {kind.smallest, kind.largest}) {
        const std::string ours = "Import_" + std::string(kind.kind) + "/" + std::to_string(n);
        const std::string theirs = "Parse_" + std::string(kind.kind) + "/" + std::to_string(n);
        if (FTimes.count(ours) != 0 && FTimes.count(theirs) != 0 && FTimes[theirs] > 0)
          std::printf("%s %d: import / PKCS12_parse time = %.1f\n", kind.kind, n, FTimes[ours] / FTimes[theirs]);
      }
      const std::string small = "Import_" + std::string(kind.kind) + "/" + std::to_string(kind.smallest);
      const std::string large = "Import_" + std::string(kind.kind) + "/" + std::to_string(kind.largest);
      if (FTimes.count(small) != 0 && FTimes.count(large) != 0 && FTimes[small] > 0)
        std::printf("%s: time per certificate at %d over at %d = %.2f\n", kind.kind, kind.largest, kind.smallest,
                    (FTimes[large] / kind.largest) / (FTimes[small] / kind.smallest));
    }
  }

 private:
  std::map<std::string, double> FTimes;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
