// Canonical output of a generated 8 MB document, beside xmllint --c14n on the same file. The
// in-process figure times our canonicalization alone; the process figure runs the probe and
// xmllint as children, alternately (output to /dev/null), so that their times compare like
// with like.
#include <benchmark/benchmark.h>

#include "BenchChildProcess.h"
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "security/base/SBStrUtils.h"
#include "security/xml/SBXMLCanon.h"
#include "security/xml/SBXMLCore.h"

namespace {

namespace fs = std::filesystem;

// A service-document-shaped batch: namespaces, attributes in no particular order, Turkish text,
// references and comments.
const fs::path& Document() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("selvaro-bench-c14n-" + std::to_string(getpid()) + ".xml");
    std::ofstream out(p, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- batch -->\n<Batch xmlns=\"urn:example:batch\" "
           "xmlns:oa=\"http://www.openapplications.org/oagis/9\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n";
    size_t size = 0;
    char buf[600];
    for (int i = 0; size < 8u * 1024 * 1024; ++i) {
      int n = std::snprintf(buf, sizeof buf,
                            "  <oa:Item seq='%d' Id=\"item-%d\" kind=\"%c\" xmlns:x=\"urn:x\">\n"
                            "    <oa:Name>\xC3\x9Cr\xC3\xBCn %d \xC3\xA7\xC4\xB1\xC4\x9F &amp; \xC5\x9F\xC3\xB6len</oa:Name>\n"
                            "    <Amount x:unit=\"c\" currency=\"TRY\">%d.%02d</Amount>\n    <!-- note %d -->\n"
                            "    <ds:DigestValue>3q2+7w%08dAAECAwQFBgcICQoLDA0ODxAREhMUFRYX</ds:DigestValue><empty/>\n"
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

void BM_SelvaroCanonicalize(benchmark::State& state) {
  selvaro::TElXMLDOMDocument doc;
  doc.LoadFromFile(Document().string());
  for (auto _ : state) {
    selvaro::UString out = selvaro::XMLCanonicalizeDocument(doc, selvaro::xcmCanonComment);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(Document())));
}

void BM_SelvaroExclusiveCanonicalize(benchmark::State& state) {
  selvaro::TElXMLDOMDocument doc;
  doc.LoadFromFile(Document().string());
  for (auto _ : state) {
    selvaro::UString out = selvaro::XMLCanonicalizeDocument(doc, selvaro::xcmExclCanonComment);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(Document())));
}

void BM_C14NProcessBesideXmllint(benchmark::State& state) {
  selvaro::bench::ReportPair(state, "Canonical XML", {selvaro::bench::ProbePath(), "c14n", "--comments", Document().string()},
                             {"xmllint", "--nonet", "--c14n", Document().string()}, int64_t(fs::file_size(Document())));
}

// The conversion a digest of the canonical form goes through, apart.
void BM_CanonicalFormToUTF8(benchmark::State& state) {
  selvaro::TElXMLDOMDocument doc;
  doc.LoadFromFile(Document().string());
  const selvaro::UString form = selvaro::XMLCanonicalizeDocument(doc, selvaro::xcmCanonComment);
  for (auto _ : state) {
    selvaro::ByteArray out = selvaro::StrToUTF8(form);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(form.size()));
}

BENCHMARK(BM_SelvaroCanonicalize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelvaroExclusiveCanonicalize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalFormToUTF8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C14NProcessBesideXmllint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
