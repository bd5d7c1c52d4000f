// Load and save of generated documents (8 MB in process; 1, 8 and 64 MB as processes), beside
// xmllint on the same file. The in-process figures time our library alone; the process figures
// run the probe and xmllint as children, alternately, so that their times and peak memory compare
// like with like.
#include <benchmark/benchmark.h>

#include "BenchChildProcess.h"
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "security/xml/SBXMLCore.h"

namespace {

namespace fs = std::filesystem;

// A service-document-shaped batch of about `megabytes` MB: namespaces, attributes, Turkish text,
// references, comments. One file per size, made on first use and removed at exit.
const fs::path& Document(int megabytes = 8) {
  static std::map<int, fs::path> made;
  auto it = made.find(megabytes);
  if (it != made.end()) return it->second;
  fs::path p = fs::temp_directory_path() /
               ("selvaro-bench-xml-" + std::to_string(getpid()) + "-" + std::to_string(megabytes) + "mb.xml");
  std::ofstream out(p, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Batch xmlns=\"urn:example:batch\" "
         "xmlns:oa=\"http://www.openapplications.org/oagis/9\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n";
  size_t size = 0;
  char buf[512];
  for (int i = 0; size < size_t(megabytes) * 1024 * 1024; ++i) {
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
  if (made.empty())
    std::atexit([] {
      for (const auto& [mb, path] : made) fs::remove(path);
    });
  return made.emplace(megabytes, p).first->second;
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

// Whole processes on 1, 8 and 64 MB: the ratio to xmllint at each size, and (between the lines)
// whether time stays linear in size.
void BM_LoadSaveProcessBesideXmllint(benchmark::State& state) {
  const int megabytes = int(state.range(0));
  const fs::path& input = Document(megabytes);
  const std::string tag = std::to_string(getpid()) + ".xml";
  const fs::path ours = fs::temp_directory_path() / ("selvaro-bench-xml-out-" + tag);
  const fs::path theirs = fs::temp_directory_path() / ("selvaro-bench-xmllint-out-" + tag);
  const std::string what = "Load and save, " + std::to_string(megabytes) + " MB";
  selvaro::bench::ReportPair(state, what.c_str(), {selvaro::bench::ProbePath(), "xml", "roundtrip", input.string(), ours.string()},
                             {"xmllint", "--output", theirs.string(), input.string()}, int64_t(fs::file_size(input)));
  fs::remove(ours);
  fs::remove(theirs);
}

BENCHMARK(BM_SelvaroLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroLoadDelayed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroSaveDelayed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSaveProcessBesideXmllint)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
