// The corpus round-trips through the probe, checked by xmllint; the hostile corpus is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "XmlTestUtil.h"

namespace {

namespace fs = std::filesystem;
using selvaro::xmltest::Quote;
using selvaro::xmltest::ReadFile;
using selvaro::xmltest::RunTool;
using selvaro::xmltest::ToolResult;

const fs::path kData = fs::path(SELVARO_SOURCE_DIR) / "tests/xml/data";

std::vector<fs::path> Files(const char* dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kData / dir))
    if (e.path().extension() == ".xml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(XMLOracle, CorpusRoundTripsAsXmllintSeesIt) {
  if (RunTool("command -v xmllint >/dev/null 2>&1").status != 0) GTEST_SKIP() << "xmllint missing";
  auto files = Files("corpus");
  ASSERT_GE(files.size(), 8u);
  fs::path tmp = fs::path(::testing::TempDir()) / "xml_oracle";
  fs::create_directories(tmp);
  for (const auto& in : files) {
    SCOPED_TRACE(in.filename().string());
    fs::path out = tmp / in.filename();
    fs::path again = tmp / ("again-" + in.filename().string());
    ToolResult rt = RunTool(std::string(SELVARO_PROBE) + " xml roundtrip " + Quote(in) + " " + Quote(out) + " 2>&1");
    ASSERT_EQ(rt.status, 0) << rt.out;
    ToolResult lint = RunTool("xmllint --noout " + Quote(out) + " 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.out;
    ToolResult c14nIn = RunTool("xmllint --c14n " + Quote(in));
    ToolResult c14nOut = RunTool("xmllint --c14n " + Quote(out));
    ASSERT_EQ(c14nIn.status, 0);
    EXPECT_FALSE(c14nIn.out.empty());
    EXPECT_EQ(c14nIn.out, c14nOut.out);
    // A saved document saves to the same bytes again.
    ASSERT_EQ(RunTool(std::string(SELVARO_PROBE) + " xml roundtrip " + Quote(out) + " " + Quote(again)).status, 0);
    EXPECT_EQ(ReadFile(out), ReadFile(again));
    // Output is UTF-8 with a byte-order mark.
    EXPECT_EQ(ReadFile(out).substr(0, 3), "\xEF\xBB\xBF");
  }
}

TEST(XMLOracle, HostileCorpusIsRefused) {
  auto files = Files("hostile");
  ASSERT_GE(files.size(), 15u);
  fs::path out = fs::path(::testing::TempDir()) / "xml_hostile_out.xml";
  for (const auto& in : files) {
    SCOPED_TRACE(in.filename().string());
    fs::remove(out);
    ToolResult r = RunTool(std::string(SELVARO_PROBE) + " xml roundtrip " + Quote(in) + " " + Quote(out) + " 2>&1");
    EXPECT_EQ(r.status, 2) << r.out;
    bool named = r.out.find("XML parse error at position") != std::string::npos ||
                 r.out.find("Invalid character at position") != std::string::npos;
    EXPECT_TRUE(named) << r.out;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
