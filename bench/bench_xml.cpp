// Load and save of generated documents (8 MB in process; 1, 8 and 64 MB as processes), beside
// xmllint on the same file. The in-process figures time our library alone; the process figures
// run the probe and xmllint as children, alternately, so that their times and peak memory compare
// like with like.
#include <benchmark/benchmark.h>

#include "BenchChildProcess.h"
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The outer XML of every item of the 1 MB document, one after the other: each makes a writer of its
// own, as the DOM's per-node output and edits do, so the cost of making one shows beside the few
// hundred bytes each writes.
void BM_SelvaroOuterXMLPerItem(benchmark::State& state) {
  selvaro::TElXMLDOMDocument doc;
  doc.LoadFromFile(Document(1).string());
  std::vector<selvaro::TElXMLDOMElement*> items;
  selvaro::TElXMLDOMElement* root = doc.GetDocumentElement();
  for (selvaro::TElXMLDOMNode* n = root->GetFirstChild(); n; n = n->GetNextSibling())
    if (n->GetNodeType() == selvaro::ELEMENT_NODE) items.push_back(static_cast<selvaro::TElXMLDOMElement*>(n));
  size_t units = 0;
  for (auto _ : state) {
    units = 0;
    for (selvaro::TElXMLDOMElement* item : items) units += item->GetOuterXML().size();
    benchmark::DoNotOptimize(units);
  }
  state.counters["writers"] = double(items.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(units * 2));
}

// The pugixml program built beside this benchmark, the speed reference; empty without it.
std::string PugixmlPath() {
#ifdef SELVARO_PUGIXML_ROUNDTRIP
  return SELVARO_PUGIXML_ROUNDTRIP;
#else
  return std::string();
#endif
}

// Whole processes on 1, 8 and 64 MB: the probe, xmllint and pugixml run one after the other in
// each iteration, so that all three meet the machine in the same state. Printed per size: ours /
// xmllint time (medians) and peak memory, ours / pugixml time, and at 64 MB whether time stays
// linear in size (our 64 MB median over our 8 MB median, beside the ratio of the sizes).
void BM_LoadSaveProcessBesideXmllint(benchmark::State& state) {
  static std::map<int, std::pair<double, int64_t>> oursBySize;  // median seconds, bytes
  const int megabytes = int(state.range(0));
  const fs::path& input = Document(megabytes);
  const int64_t bytes = int64_t(fs::file_size(input));
  const std::string tag = std::to_string(getpid()) + ".xml";
  const fs::path ours = fs::temp_directory_path() / ("selvaro-bench-xml-out-" + tag);
  const fs::path theirs = fs::temp_directory_path() / ("selvaro-bench-xmllint-out-" + tag);
  const fs::path pugi = fs::temp_directory_path() / ("selvaro-bench-pugixml-out-" + tag);
  const std::string pugixml = PugixmlPath();
  const std::vector<std::string> oursArgs{selvaro::bench::ProbePath(), "xml", "roundtrip", input.string(), ours.string()};
  const std::vector<std::string> xmllintArgs{"xmllint", "--output", theirs.string(), input.string()};
  const std::vector<std::string> pugiArgs{pugixml, input.string(), pugi.string()};
  std::vector<std::function<selvaro::bench::ChildResult()>> commands{
      [&] { return selvaro::bench::RunChild(oursArgs); }, [&] { return selvaro::bench::RunChild(xmllintArgs); }};
  if (!pugixml.empty()) commands.emplace_back([&] { return selvaro::bench::RunChild(pugiArgs); });
  std::vector<selvaro::bench::Runs> runs;
  const bool ran = selvaro::bench::RunInTurn(state, commands, {"the probe failed", "xmllint failed", "pugixml failed"}, runs);
  fs::remove(ours);
  fs::remove(theirs);
  fs::remove(pugi);
  if (!ran) return;
  const std::vector<double>& oursTimes = runs[0].times;
  const std::vector<double>& xmllintTimes = runs[1].times;
  const std::vector<double> pugiTimes = runs.size() > 2 ? runs[2].times : std::vector<double>();
  const long oursPeak = runs[0].peak, xmllintPeak = runs[1].peak, pugiPeak = runs.size() > 2 ? runs[2].peak : 0;
  const double oursMedian = selvaro::bench::Median(oursTimes), xmllintMedian = selvaro::bench::Median(xmllintTimes);
  oursBySize[megabytes] = {oursMedian, bytes};
  state.counters["ours_median_ms"] = oursMedian * 1e3;
  state.counters["xmllint_median_ms"] = xmllintMedian * 1e3;
  state.counters["time_ratio_xmllint"] = oursMedian / xmllintMedian;
  state.counters["rss_ratio_xmllint"] = double(oursPeak) / double(xmllintPeak);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
  std::printf("Load and save, %d MB: ours %.1f ms, %.0f MB; ours / xmllint time = %.2f (medians), peak memory = %.2f "
              "(%.0f / %.0f MB)",
              megabytes, oursMedian * 1e3, double(oursPeak) / 1024.0, oursMedian / xmllintMedian,
              double(oursPeak) / double(xmllintPeak), double(oursPeak) / 1024.0, double(xmllintPeak) / 1024.0);
  if (!pugiTimes.empty()) {
    const double pugiMedian = selvaro::bench::Median(pugiTimes);
    state.counters["time_ratio_pugixml"] = oursMedian / pugiMedian;
    std::printf("; ours / pugixml time = %.2f (%.1f ms, %.0f MB)", oursMedian / pugiMedian, pugiMedian * 1e3,
                double(pugiPeak) / 1024.0);
  } else {
    std::printf("; pugixml: not built (install libpugixml-dev and configure again)");
  }
  std::printf("\n");
  auto small = oursBySize.find(8), large = oursBySize.find(64);
  if (megabytes == 64 && small != oursBySize.end() && large != oursBySize.end()) {
    const double timeRatio = large->second.first / small->second.first;
    const double sizeRatio = double(large->second.second) / double(small->second.second);
    state.counters["time_64_over_8"] = timeRatio;
    std::printf("Linearity: 64 MB / 8 MB time = %.2f for %.2f times the bytes (%s)\n", timeRatio, sizeRatio,
                timeRatio <= sizeRatio * 8.5 / 8.0 ? "linear" : "NOT linear");
  }
}

BENCHMARK(BM_SelvaroLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroLoadDelayed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroSaveDelayed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroOuterXMLPerItem)->Unit(benchmark::kMillisecond);
// A 1 MB run lasts about as long as the machine's jitter from one run to the next: more runs,
// so that its median holds still. The sizes stay in order (64 MB reads the 8 MB median).
BENCHMARK(BM_LoadSaveProcessBesideXmllint)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(31);
BENCHMARK(BM_LoadSaveProcessBesideXmllint)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
