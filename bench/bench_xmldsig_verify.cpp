// Verification alone of an enveloping signature whose Object holds 2 million small elements
// (28 MB), signed by xmlsec1: the probe's xmldsig verify beside xmlsec1 --verify, both as child
// processes, their times and peak memory. Loading the signature into the model for a verify that
// never saves it must not cost a second copy of the signature.
#include <benchmark/benchmark.h>

#include "BenchChildProcess.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kElements = 2000000;
const std::string kFixtures = SELVARO_SOURCE_DIR "/tests/fixtures/countersign/";

fs::path Folder() { return fs::temp_directory_path() / ("selvaro-bench-xmldsig-verify-" + std::to_string(getpid())); }

// The signed document; empty when xmlsec1 could not sign it.
const fs::path& Signed() {
  static const fs::path path = [] {
    const fs::path dir = Folder();
    fs::create_directories(dir);
    std::atexit([] { fs::remove_all(Folder()); });
    return selvaro::bench::SignedByXmlsec1(dir, kFixtures + "seal.key.pem", "data", [](std::ostream& t) {
      t << "<ds:Object Id=\"data\">";
      char item[32];
      for (int i = 0; i < kElements; ++i) {
        const int n = std::snprintf(item, sizeof item, "<v>%07d</v>", i);
        t.write(item, n);
      }
      t << "</ds:Object>";
    });
  }();
  return path;
}

void BM_VerifyBesideXmlsec1(benchmark::State& state) {
  selvaro::bench::ReportVerifyBesideXmlsec1(state,
                                            "Verify only, 2 million elements in an Object",
                                            Signed(), kFixtures + "seal.pem");
}

}  // namespace

BENCHMARK(BM_VerifyBesideXmlsec1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
