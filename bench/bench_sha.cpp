// SHA-1, SHA-256 and SHA-512 on 64-byte and 16 KiB messages, ours beside libcrypto's in the
// same run; after the table the throughput ratio ours / libcrypto is printed per case.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "security/crypto/SBSHA.h"
#include "security/crypto/SBSHA2.h"

namespace {

// Byte i is (131 * i + 7) mod 256, so the message starts 7, 138, 13. The content depends on the
// size alone, which gives both libraries identical input.
std::vector<uint8_t> Message(size_t size) {
  std::vector<uint8_t> m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(i * 131 + 7);
  return m;
}

// Times one of our one-shot hash calls; the message is built before the loop and stays out of the
// measurement.
template <class Fn>
void Run(benchmark::State& state, Fn fn) {
  const auto msg = Message(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto digest = fn(msg.data(), static_cast<uint32_t>(msg.size()));
    benchmark::DoNotOptimize(digest);
  }
  // This makes the library publish the bytes_per_second counter that ReportRuns reads; without it
  // the case would drop out of the ratios.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void OpensslRun(benchmark::State& state, const EVP_MD* md) {
  const auto msg = Message(static_cast<size_t>(state.range(0)));
  // One context serves all iterations, since EVP_DigestInit_ex starts it afresh each time. Its
  // allocation is therefore not part of the measured time.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, msg.data(), msg.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Ours_SHA1(benchmark::State& s) { Run(s, [](const uint8_t* d, uint32_t n) { return selvaro::HashSHA1(d, n); }); }
void Ours_SHA256(benchmark::State& s) { Run(s, [](const uint8_t* d, uint32_t n) { return selvaro::HashSHA256(d, n); }); }
void Ours_SHA512(benchmark::State& s) { Run(s, [](const uint8_t* d, uint32_t n) { return selvaro::HashSHA512(d, n); }); }
void OpenSSL_SHA1(benchmark::State& s) { OpensslRun(s, EVP_sha1()); }
void OpenSSL_SHA256(benchmark::State& s) { OpensslRun(s, EVP_sha256()); }
void OpenSSL_SHA512(benchmark::State& s) { OpensslRun(s, EVP_sha512()); }

// The reporter looks results up by registered name and argument, such as "Ours_SHA1/64". A new
// algorithm or size must also be added to the lists in PrintRatios, or its ratio is not printed.
BENCHMARK(Ours_SHA1)->Arg(64)->Arg(16384);
BENCHMARK(OpenSSL_SHA1)->Arg(64)->Arg(16384);
BENCHMARK(Ours_SHA256)->Arg(64)->Arg(16384);
BENCHMARK(OpenSSL_SHA256)->Arg(64)->Arg(16384);
BENCHMARK(Ours_SHA512)->Arg(64)->Arg(16384);
BENCHMARK(OpenSSL_SHA512)->Arg(64)->Arg(16384);

// Keeps each run's throughput so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Run here is the benchmark library's result type inherited from the reporter, not the function
  // template above.
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the mean is kept; otherwise the single run.
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "mean") continue;
        // An aggregate's name carries its suffix: "Ours_SHA1/64_mean" is cut to "Ours_SHA1/64",
        // the key its single runs use.
        name = name.substr(0, name.size() - std::string("_mean").size());
        means_[name] = it->second.value;
      } else {
        rates_[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() {
    // Means replace the single-run rates, of which only the last repetition was kept.
    for (const auto& [name, rate] : means_) rates_[name] = rate;
    std::printf("\nThroughput ratio ours / OpenSSL:\n");
    for (const char* alg : {"SHA1", "SHA256", "SHA512"}) {
      for (const char* size : {"64", "16384"}) {
        auto ours = rates_.find(std::string("Ours_") + alg + "/" + size);
        auto ref = rates_.find(std::string("OpenSSL_") + alg + "/" + size);
        // A filtered run may lack either side of a pair; such a pair is skipped, as is a zero
        // reference rate that would be divided by.
        if (ours == rates_.end() || ref == rates_.end() || ref->second <= 0) continue;
        // These are throughputs, so above 1 means ours is faster: 900 MB/s against 600 MB/s prints
        // 1.50.
        std::printf("  %-7s %6s bytes: %.2f\n", alg, size, ours->second / ref->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever remains is an error.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which fills the reporter's maps through ReportRuns.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
