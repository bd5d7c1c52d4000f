// The corpus round-trips through the probe, checked by xmllint; the hostile corpus is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

TEST(XMLOracle, HostileCorpusIsRefused) {
  auto files = Files("hostile");
  ASSERT_GE(files.size(), 15u);
  TempDir dir;
  const fs::path out = dir.Path() / "xml_hostile_out.xml";
  for (const auto& in : files) {
    SCOPED_TRACE(in.filename().string());
    fs::remove(out);
    ToolResult r = RunShell(std::string(SELVARO_PROBE) + " xml roundtrip " + ShellQuote(in) + " " + ShellQuote(out) + " 2>&1");
    EXPECT_EQ(r.status, 2) << r.out;
    bool named = r.out.find("XML parse error at position") != std::string::npos ||
                 r.out.find("Invalid character at position") != std::string::npos;
    EXPECT_TRUE(named) << r.out;
    EXPECT_FALSE(fs::exists(out));
    // The oracle agrees that the input breaks a rule (of XML, or of its namespaces).
    if (RunShell("command -v xmllint >/dev/null 2>&1").status == 0) {
      ToolResult lint = RunShell("xmllint --noout --nonet " + ShellQuote(in) + " 2>&1");
      EXPECT_TRUE(lint.status != 0 || lint.out.find("namespace error") != std::string::npos) << lint.out;
    }
  }
}

}  // namespace
