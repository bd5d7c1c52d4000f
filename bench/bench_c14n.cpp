// Canonical output of a generated 8 MB document, beside xmllint --c14n on the same file (and of
// built trees whose names every form binds, deep and wide, in process). The
// in-process figure times our canonicalization alone; the process figure runs the probe and
// xmllint as children, alternately (output to /dev/null), so that their times compare like
// with like.
#include <benchmark/benchmark.h>

#include "BenchChildProcess.h"
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

void BM_ExclusiveC14NProcessBesideXmllint(benchmark::State& state) {
  selvaro::bench::ReportPair(state, "Exclusive canonical XML",
                             {selvaro::bench::ProbePath(), "c14n", "--exclusive", "--comments", Document().string()},
                             {"xmllint", "--nonet", "--exc-c14n", Document().string()}, int64_t(fs::file_size(Document())));
}

// Trees built in memory whose names no declaration binds, so that every form binds them as the
// save does: the time must grow with the tree, not with its depth times its size.
enum BuiltWork { kExclusive, kInclusive, kSave };

void RunBuilt(benchmark::State& state, const std::function<void(selvaro::TElXMLDOMDocument&)>& build) {
  const auto work = BuiltWork(state.range(1));
  for (auto _ : state) {
    // Built again each time: the inclusive forms and the save leave the declarations they add.
    state.PauseTiming();
    auto doc = std::make_unique<selvaro::TElXMLDOMDocument>();
    build(*doc);
    state.ResumeTiming();
    if (work == kSave) {
      selvaro::ByteArray out;
      doc->SaveToBuffer(out);
      benchmark::DoNotOptimize(out.data());
    } else {
      selvaro::UString out =
          selvaro::XMLCanonicalizeDocument(*doc, work == kExclusive ? selvaro::xcmExclCanon : selvaro::xcmCanon);
      benchmark::DoNotOptimize(out.data());
    }
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
}

// A chain of elements, one namespace per level.
void BM_BuiltDeepChain(benchmark::State& state) {
  const int depth = int(state.range(0));
  RunBuilt(state, [depth](selvaro::TElXMLDOMDocument& doc) {
    selvaro::TElXMLDOMNode* parent = &doc;
    for (int i = 0; i < depth; ++i) {
      const selvaro::UString k = selvaro::FromUTF8(std::to_string(i));
      parent = parent->AppendChild(doc.CreateElementNS(u"urn:level:" + k, u"p" + k + u":e"));
    }
  });
}

// One element with attributes each in a namespace of its own, without prefixes.
void BM_BuiltNamespacedAttributes(benchmark::State& state) {
  const int count = int(state.range(0));
  RunBuilt(state, [count](selvaro::TElXMLDOMDocument& doc) {
    selvaro::TElXMLDOMElement* e = doc.CreateElement(u"e");
    doc.AppendChild(e);
    for (int i = 0; i < count; ++i)
      e->SetAttributeNodeNS(doc.CreateAttributeNS(u"urn:a:" + selvaro::FromUTF8(std::to_string(i)), u"a"));
  });
}

// One element declaring many namespaces, with a child that uses the last, read from text.
void BM_ManyDeclarations(benchmark::State& state) {
  const int count = int(state.range(0));
  std::string text = "<r";
  for (int i = 0; i < count; ++i) text += " xmlns:p" + std::to_string(i) + "=\"urn:d:" + std::to_string(i) + "\"";
  text += "><p" + std::to_string(count - 1) + ":c/></r>";
  RunBuilt(state, [&text](selvaro::TElXMLDOMDocument& doc) {
    doc.LoadFromBuffer(selvaro::ByteArray(text.begin(), text.end()));
  });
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
BENCHMARK(BM_ExclusiveC14NProcessBesideXmllint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);
BENCHMARK(BM_BuiltDeepChain)
    ->ArgsProduct({{250, 500, 1000}, {kExclusive, kInclusive, kSave}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuiltNamespacedAttributes)->ArgsProduct({{4000}, {kExclusive, kInclusive, kSave}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyDeclarations)->ArgsProduct({{20000}, {kExclusive, kInclusive, kSave}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
