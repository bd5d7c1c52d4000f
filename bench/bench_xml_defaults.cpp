// A document whose document type gives one element many prefixed default attributes, and holds
// many such elements (60 KB): load and save, and canonical output (where every default is
// written), by the probe beside xmllint, both as child processes. Each element's defaults are
// checked against each other as written attributes would be; the time must grow with the
// defaults an element takes, not with their square.
#include <benchmark/benchmark.h>

#include "BenchChildProcess.h"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kDefaults = 3000;
constexpr int kElements = 1000;

fs::path DocumentPath() {
  return fs::temp_directory_path() / ("selvaro-bench-xml-defaults-" + std::to_string(getpid()) + ".xml");
}

const fs::path& Document() {
  static const fs::path path = [] {
    fs::path p = DocumentPath();
    std::ofstream out(p, std::ios::binary);
    out << "<?xml version=\"1.0\"?>\n<!DOCTYPE r [\n<!ATTLIST e";
    for (int i = 0; i < kDefaults; ++i) out << "\n p:a" << i << " CDATA '" << i % 10 << "'";
    out << ">\n]>\n<r xmlns:p=\"urn:example:p\">";
    for (int i = 0; i < kElements; ++i) out << "<e/>";
    out << "</r>\n";
    // By its name again: at exit the path kept here is gone already.
    std::atexit([] { fs::remove(DocumentPath()); });
    return p;
  }();
  return path;
}

void BM_RoundtripBesideXmllint(benchmark::State& state) {
  const std::string tag = std::to_string(getpid()) + ".xml";
  const fs::path ours = fs::temp_directory_path() / ("selvaro-bench-defaults-out-" + tag);
  const fs::path theirs = fs::temp_directory_path() / ("selvaro-bench-defaults-xmllint-" + tag);
  selvaro::bench::ReportPair(state, "Load and save, many defaults",
                             {selvaro::bench::ProbePath(), "xml", "roundtrip", Document().string(), ours.string()},
                             {"xmllint", "--nonet", "--output", theirs.string(), Document().string()},
                             int64_t(fs::file_size(Document())));
  fs::remove(ours);
  fs::remove(theirs);
}

void BM_C14NBesideXmllint(benchmark::State& state) {
  selvaro::bench::ReportPair(state, "Canonical XML, many defaults",
                             {selvaro::bench::ProbePath(), "c14n", Document().string()},
                             {"xmllint", "--nonet", "--c14n", Document().string()}, int64_t(fs::file_size(Document())));
}

}  // namespace

BENCHMARK(BM_RoundtripBesideXmllint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
// xmllint takes tens of seconds over this document's canonical form: three runs.
BENCHMARK(BM_C14NBesideXmllint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

BENCHMARK_MAIN();
