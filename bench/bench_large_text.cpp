// One text node of 60 MB (Base64 in lines of 76, the ordinary load of an embedded document): the
// probe's load and save beside xmllint --huge --output, its canonical form beside xmllint --huge
// --c14n, and the verify of a signature that carries the node in an Object it does not reference
// beside xmlsec1 --verify. All run as child processes, with their times and peak memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchChildProcess.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kTextBytes = 60u * 1000 * 1000;
const std::string kFixtures = SELVARO_SOURCE_DIR "/tests/fixtures/countersign/";

fs::path Folder() { return fs::temp_directory_path() / ("selvaro-bench-large-text-" + std::to_string(getpid())); }

// Base64 lines of pseudo-random content, kTextBytes in all.
void WriteText(std::ostream& out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line(77, '\n');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t written = 0; written < kTextBytes; written += line.size()) {
    for (size_t i = 0; i < 76; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      line[i] = kAlphabet[(state >> 58) & 63];
    }
    out << line;
  }
}

const fs::path& Node() {
  static const fs::path path = [] {
    fs::create_directories(Folder());
    std::atexit([] { fs::remove_all(Folder()); });
    const fs::path p = Folder() / "node.xml";
    std::ofstream out(p, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<doc><data>";
    WriteText(out);
    out << "</data></doc>\n";
    return p;
  }();
  return path;
}

// An enveloping signature over a small Object, the node in a second Object beside it; empty when
// xmlsec1 could not sign it.
const fs::path& Signed() {
  static const fs::path path = [] {
    Node();
    return selvaro::bench::SignedByXmlsec1(Folder(), kFixtures + "seal.key.pem", "signed", [](std::ostream& t) {
      t << "<ds:Object Id=\"signed\"><note>the signed part</note></ds:Object><ds:Object Id=\"attachment\">";
      WriteText(t);
      t << "</ds:Object>";
    });
  }();
  return path;
}

void BM_LoadSaveBesideXmllint(benchmark::State& state) {
  const fs::path ours = Folder() / "ours.xml", theirs = Folder() / "theirs.xml";
  selvaro::bench::ReportPair(state, "Load and save, one 60 MB text node",
                             {selvaro::bench::ProbePath(), "xml", "roundtrip", Node().string(), ours.string()},
                             {"xmllint", "--huge", "--output", theirs.string(), Node().string()},
                             int64_t(fs::file_size(Node())));
}

void BM_CanonicalBesideXmllint(benchmark::State& state) {
  selvaro::bench::ReportPair(state, "Canonical XML, one 60 MB text node",
                             {selvaro::bench::ProbePath(), "c14n", Node().string()},
                             {"xmllint", "--huge", "--c14n", Node().string()}, int64_t(fs::file_size(Node())));
}

void BM_VerifyBesideXmlsec1(benchmark::State& state) {
  selvaro::bench::ReportVerifyBesideXmlsec1(state,
                                            "Verify, a 60 MB text node in an Object not referenced",
                                            Signed(), kFixtures + "seal.pem");
}

}  // namespace

BENCHMARK(BM_LoadSaveBesideXmllint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_CanonicalBesideXmllint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_VerifyBesideXmlsec1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

BENCHMARK_MAIN();
