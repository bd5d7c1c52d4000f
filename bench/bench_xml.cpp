// Load and save of a generated 8 MB document, beside xmllint on the same file. The in-process
// figures time our library alone; the process figure runs the probe and xmllint as children,
// alternately, so that their times and peak memory compare like with like.
#include <benchmark/benchmark.h>

#include "BenchChildProcess.h"
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "security/xml/SBXMLCore.h"

namespace {

namespace fs = std::filesystem;

// A service-document-shaped batch: namespaces, attributes, Turkish text, references, comments.
const fs::path& Document() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("selvaro-bench-xml-" + std::to_string(getpid()) + ".xml");
    std::ofstream out(p, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Batch xmlns=\"urn:example:batch\" "
           "xmlns:oa=\"http://www.openapplications.org/oagis/9\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n";
    size_t size = 0;
    char buf[512];
    for (int i = 0; size < 8u * 1024 * 1024; ++i) {
      int n = std::snprintf(buf, sizeof buf,
                            "  <oa:Item Id=\"item-%d\" seq=\"%d\" kind=\"%c\">\n"
                            "    <oa:Name>\xC3\x9Cr\xC3\xBCn %d \xC3\xA7\xC4\xB1\xC4\x9F &amp; \xC5\x9F\xC3\xB6len</oa:Name>\n"
                            "    <Amount currency=\"TRY\">%d.%02d</Amount>\n    <!-- note %d -->\n"
                            "    <ds:DigestValue>3q2+7w%08dAAECAwQFBgcICQoLDA0ODxAREhMUFRYX</ds:DigestValue>\n"
                            "  </oa:Item>\n",
                            i, i, "AB"[i % 2], i, i * 3, i % 100, i, i);
      out.write(buf, n);
      size += size_t(n);
    }
    out << "</Batch>\n";
    std::atexit([] { fs::remove(Document()); });
    return p;
  }();
  return path;
}

void BM_SelvaroLoad(benchmark::State& state) {
  for (auto _ : state) {
    selvaro::TElXMLDOMDocument doc;
    doc.LoadFromFile(Document().string());
    benchmark::DoNotOptimize(doc.GetDocumentElement());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(Document())));
}

void BM_SelvaroSave(benchmark::State& state) {
  selvaro::TElXMLDOMDocument doc;
  doc.LoadFromFile(Document().string());
  selvaro::ByteArray out;
  for (auto _ : state) {
    doc.SaveToBuffer(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

// A delayed load keeps no text, comments or CDATA in memory; saving reads each of them again
// from the file. Both must stay linear in the document's size.
void BM_SelvaroLoadDelayed(benchmark::State& state) {
  for (auto _ : state) {
    selvaro::TElXMLDOMDocument doc;
    doc.LoadFromFile(Document().string(), 0);
    benchmark::DoNotOptimize(doc.GetDocumentElement());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(Document())));
}

void BM_SelvaroSaveDelayed(benchmark::State& state) {
  selvaro::TElXMLDOMDocument doc;
  doc.LoadFromFile(Document().string(), 0);
  selvaro::ByteArray out;
  for (auto _ : state) {
    doc.SaveToBuffer(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void BM_LoadSaveProcessBesideXmllint(benchmark::State& state) {
  const std::string tag = std::to_string(getpid()) + ".xml";
  const fs::path ours = fs::temp_directory_path() / ("selvaro-bench-xml-out-" + tag);
  const fs::path theirs = fs::temp_directory_path() / ("selvaro-bench-xmllint-out-" + tag);
  selvaro::bench::ReportPair(state, "Load and save", {selvaro::bench::ProbePath(), "xml", "roundtrip", Document().string(), ours.string()},
                             {"xmllint", "--output", theirs.string(), Document().string()},
                             int64_t(fs::file_size(Document())));
  fs::remove(ours);
  fs::remove(theirs);
}

BENCHMARK(BM_SelvaroLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroLoadDelayed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroSaveDelayed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSaveProcessBesideXmllint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
