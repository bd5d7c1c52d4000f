// The corpus round-trips through the probe, checked by xmllint; the hostile corpus is refused,
// each document with the error data/hostile.cases names.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/TestCases.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestProcess.h"

namespace {

namespace fs = std::filesystem;

using namespace selvaro::testsupport;

const fs::path kData = fs::path(SELVARO_SOURCE_DIR) / "tests/xml/data";

std::vector<fs::path> Files(const char* dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kData / dir))
    if (e.path().extension() == ".xml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(XMLOracle, CorpusRoundTripsAsXmllintSeesIt) {
  if (RunShell("command -v xmllint >/dev/null 2>&1").status != 0) GTEST_SKIP() << "xmllint missing";
  auto files = Files("corpus");
  ASSERT_GE(files.size(), 8u);
  TempDir dir;
  const fs::path& tmp = dir.Path();
  for (const auto& in : files) {
    SCOPED_TRACE(in.filename().string());
    fs::path out = tmp / in.filename();
    fs::path again = tmp / ("again-" + in.filename().string());
    ToolResult rt = RunShell(std::string(SELVARO_PROBE) + " xml roundtrip " + ShellQuote(in) + " " + ShellQuote(out) + " 2>&1");
    ASSERT_EQ(rt.status, 0) << rt.out;
    ToolResult lint = RunShell("xmllint --noout " + ShellQuote(out) + " 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.out;
    ToolResult c14nIn = RunShell("xmllint --c14n " + ShellQuote(in));
    ToolResult c14nOut = RunShell("xmllint --c14n " + ShellQuote(out));
    ASSERT_EQ(c14nIn.status, 0);
    EXPECT_FALSE(c14nIn.out.empty());
    EXPECT_EQ(c14nIn.out, c14nOut.out);
    // A saved document saves to the same bytes again.
    ASSERT_EQ(RunShell(std::string(SELVARO_PROBE) + " xml roundtrip " + ShellQuote(out) + " " + ShellQuote(again)).status, 0);
    EXPECT_EQ(ReadFileText(out), ReadFileText(again));
    // Output is UTF-8 with a byte-order mark.
    EXPECT_EQ(ReadFileText(out).substr(0, 3), "\xEF\xBB\xBF");
  }
}

// The hostile corpus and the error each document is refused with, in data/hostile.cases.
std::vector<TestCase> HostileCases() {
  return TestCaseTable::Read(kData / "hostile.cases", {"name", "file", "message", "xmllint"})
      .RequireOneOf("xmllint", {"refuses", "namespace_error", "validity_error", "written_namespace_error"})
      .RequireFilesIn("file", kData / "hostile")
      .Rows();
}

class XMLOracleHostile : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLOracleHostile, RefusedWithItsError) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  const fs::path in = kData / "hostile" / c["file"];
  TempDir dir;
  const fs::path out = dir.Path() / "xml_hostile_out.xml";
  ToolResult r = RunShell(std::string(SELVARO_PROBE) + " xml roundtrip " + ShellQuote(in) + " " + ShellQuote(out) + " 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out, "selvaro-probe xml: " + c["message"] + "\n");
  EXPECT_FALSE(fs::exists(out));
  // The oracle agrees that the input breaks a rule (of XML, or of its namespaces).
  if (RunShell("command -v xmllint >/dev/null 2>&1").status == 0) {
    ToolResult lint = RunShell("xmllint --noout --nonet " + ShellQuote(in) + " 2>&1");
    if (c["xmllint"] == "refuses") {
      EXPECT_NE(lint.status, 0) << lint.out;
    } else if (c["xmllint"] == "written_namespace_error") {
      // Defaults xmllint lets pass where it gives them: written into the element, as a canonical
      // form writes them, they are a namespace error to it.
      ToolResult written =
          RunShell("xmllint --dtdattr --nonet " + ShellQuote(in) + " 2>/dev/null | xmllint --noout --nonet - 2>&1");
      EXPECT_NE(written.out.find("namespace error"), std::string::npos) << written.out;
    } else {
      const std::string kind = c["xmllint"] == "namespace_error" ? "namespace error" : "validity error";
      EXPECT_NE(lint.out.find(kind), std::string::npos) << lint.out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, XMLOracleHostile, ::testing::ValuesIn(HostileCases()), TestCaseName());

// A document added to the hostile corpus is judged only once the table names its error.
TEST(XMLOracle, EveryHostileDocumentHasACase) {
  std::set<std::string> listed;
  for (const TestCase& c : HostileCases()) listed.insert(c["file"]);
  for (const fs::path& file : Files("hostile")) EXPECT_TRUE(listed.count(file.filename().string())) << file;
}

}  // namespace
