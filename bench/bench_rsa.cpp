// RSA-2048 and RSA-4096 PKCS#1 v1.5 signing and verifying of a SHA-256 digest: ours (the RSA front
// end over the built-in provider) beside libcrypto's, same keys, same run. After the table the
// time ratio ours / libcrypto is printed per case (from the medians when repetitions are asked
// for). Ours64_Sign forces the 64-bit arithmetic, the path of CPUs without the 52-bit
// multiply-add instructions. On a CPU that has them, libcrypto's signing is also timed in a child
// run of this program with those instructions masked out of libcrypto's view (OPENSSL_ia32cap),
// so that the 64-bit path is compared with what libcrypto does on such a CPU as well.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "BenchChildProcess.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/crypto/SBRSAArithmetic.h"
#include "security/base/SBConstants.h"
#include "security/base/SBSizeQuery.h"

namespace {

std::string KeyFile(int bits) {
  return std::string(SELVARO_SOURCE_DIR) + "/tests/fixtures/rsa/rsa" + std::to_string(bits) + ".pem";
}

selvaro::ByteArray ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string data = s.str();
  return selvaro::ByteArray(data.begin(), data.end());
}

const selvaro::ByteArray kDigest(32, 0x5A);

struct Ours {
  explicit Ours(int bits) : material(selvaro::TElBuiltInCryptoProvider::DefaultInstance()), crypto(0, nullptr, nullptr) {
    const auto pem = ReadFile(KeyFile(bits));
    material.LoadSecret(pem.data(), static_cast<int32_t>(pem.size()));
    crypto.SetKeyMaterial(&material);
    crypto.SetInputIsHash(true);
    crypto.SetHashAlgorithm(selvaro::SB_ALGORITHM_DGST_SHA256);
    crypto.SetUseAlgorithmPrefix(true);
  }
  selvaro::ByteArray Sign() {
    return selvaro::QuerySized(
        [&](uint8_t* buffer, int32_t& size) { crypto.SignDetached(kDigest.data(), 32, buffer, size); });
  }
  selvaro::TElRSAKeyMaterial material;
  selvaro::TElRSAPublicKeyCrypto crypto;
};

EVP_PKEY* OpensslKey(int bits) {
  FILE* f = std::fopen(KeyFile(bits).c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return key;
}

std::vector<unsigned char> OpensslSign(EVP_PKEY* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  size_t len = 0;
  EVP_PKEY_sign(ctx, nullptr, &len, kDigest.data(), kDigest.size());
  std::vector<unsigned char> sig(len);
  EVP_PKEY_sign(ctx, sig.data(), &len, kDigest.data(), kDigest.size());
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

void Ours_Sign(benchmark::State& state) {
  Ours ours(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ours.Sign());
}

void Ours64_Sign(benchmark::State& state) {
  // The key is prepared at its first signature, which the constructor makes.
  using selvaro::rsacore::Arithmetic;
  if (!selvaro::rsacore::ForceArithmetic(Arithmetic::Adx)) selvaro::rsacore::ForceArithmetic(Arithmetic::Portable);
  Ours ours(static_cast<int>(state.range(0)));
  ours.Sign();
  selvaro::rsacore::ForceArithmetic(Arithmetic::Auto);
  for (auto _ : state) benchmark::DoNotOptimize(ours.Sign());
}

void Ours_Verify(benchmark::State& state) {
  Ours ours(static_cast<int>(state.range(0)));
  const auto sig = ours.Sign();
  for (auto _ : state) {
    auto verdict = ours.crypto.VerifyDetached(kDigest.data(), 32, sig.data(), static_cast<int32_t>(sig.size()));
    if (verdict != selvaro::TSBPublicKeyVerificationResult::pkvrSuccess) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(verdict);
  }
}

void OpenSSL_Sign(benchmark::State& state) {
  EVP_PKEY* key = OpensslKey(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(OpensslSign(key));
  EVP_PKEY_free(key);
}

void OpenSSL_Verify(benchmark::State& state) {
  EVP_PKEY* key = OpensslKey(static_cast<int>(state.range(0)));
  const auto sig = OpensslSign(key);
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), kDigest.data(), kDigest.size());
    if (ok != 1) state.SkipWithError("signature refused");
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}

BENCHMARK(Ours_Sign)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_Sign)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours64_Sign)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_Verify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_Verify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Collects the mean time per run name so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A single run is reported under its name, the median of repetitions under its own.
      if (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.str())) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
        medians_.insert(run.run_name.str());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const struct {
      const char *ours, *theirs, *label;
    } pairs[] = {{"Ours_Sign", "OpenSSL_Sign", "Sign"},
                 {"Ours_Verify", "OpenSSL_Verify", "Verify"},
                 {"Ours64_Sign", "OpenSSL_Sign", "Sign, 64-bit path"}};
    for (const auto& pair : pairs) {
      for (const char* bits : {"2048", "4096"}) {
        const std::string ours = std::string(pair.ours) + "/" + bits;
        const std::string theirs = std::string(pair.theirs) + "/" + bits;
        if (times_.count(ours) && times_.count(theirs) && times_[theirs] > 0) {
          std::printf("RSA-%s %s: ours / openssl time = %.2f\n", bits, pair.label, times_[ours] / times_[theirs]);
        }
      }
    }
    for (const auto& [name, theirs] : masked_) {
      const std::string ours = "Ours64_Sign/" + name.substr(name.find('/') + 1);
      if (times_.count(ours) && theirs > 0) {
        std::printf("RSA-%s Sign, both without 52-bit multiply-add: ours / openssl time = %.2f\n",
                    ours.substr(ours.find('/') + 1).c_str(), times_[ours] / theirs);
      }
    }
  }

  // Times of the child run, in the unit of the parent's table.
  void SetMasked(std::map<std::string, double> masked) { masked_ = std::move(masked); }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
  std::map<std::string, double> masked_;
};

constexpr const char* kMaskedRun = "SELVARO_BENCH_MASKED_RUN";

// Runs this program again with libcrypto's view of the 52-bit multiply-add instructions (CPUID
// leaf 7, EBX bit 21) masked, timing only libcrypto's signing, and reads the times back from the
// child's JSON: name -> real time in microseconds.
std::map<std::string, double> MaskedOpensslTimes(std::vector<std::string> args) {
  std::map<std::string, double> times;
  args[0] = "/proc/self/exe";
  args.push_back("--benchmark_filter=^OpenSSL_Sign/");
  args.push_back("--benchmark_format=json");
  std::string json;
  const auto child = selvaro::bench::RunChild(args, &json, {{"OPENSSL_ia32cap", ":~0x200000"}, {kMaskedRun, "1"}});
  if (child.status != 0) return times;
  // Each run is an object with "name" before "real_time"; aggregates other than the median are
  // skipped.
  for (size_t at = json.find("\"name\": \""); at != std::string::npos; at = json.find("\"name\": \"", at + 1)) {
    const size_t start = at + 9, end = json.find('"', start);
    const std::string name = json.substr(start, end - start);
    if (name.find("_mean") != std::string::npos || name.find("_stddev") != std::string::npos ||
        name.find("_cv") != std::string::npos)
      continue;
    const size_t real = json.find("\"real_time\": ", end);
    if (real == std::string::npos) break;
    const std::string base = name.substr(0, name.find("_median"));
    times[base] = std::strtod(json.c_str() + real + 13, nullptr);
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> passOn;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--benchmark_filter", 0) != 0 && a.rfind("--benchmark_format", 0) != 0 &&
        a.rfind("--benchmark_out", 0) != 0)
      passOn.push_back(a);
  }
  benchmark::Initialize(&argc, argv);
  if (std::getenv(kMaskedRun) != nullptr) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  RatioReporter reporter;
  if (selvaro::rsacore::ArithmeticAvailable(selvaro::rsacore::Arithmetic::Ifma)) reporter.SetMasked(MaskedOpensslTimes(passOn));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
