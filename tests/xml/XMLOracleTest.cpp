// The corpus round-trips through the probe, checked by xmllint; the hostile corpus is refused.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct ProcResult {
  int status = -1;
  std::string out;
};

ProcResult Exec(const std::string& cmd) {
  ProcResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path kData = fs::path(SELVARO_SOURCE_DIR) / "tests/xml/data";

std::vector<fs::path> Files(const char* dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(kData / dir))
    if (e.path().extension() == ".xml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(XMLOracle, CorpusRoundTripsAsXmllintSeesIt) {
  if (Exec("command -v xmllint >/dev/null 2>&1").status != 0) GTEST_SKIP() << "xmllint missing";
  auto files = Files("corpus");
  ASSERT_GE(files.size(), 8u);
  fs::path tmp = fs::path(::testing::TempDir()) / "xml_oracle";
  fs::create_directories(tmp);
  for (const auto& in : files) {
    SCOPED_TRACE(in.filename().string());
    fs::path out = tmp / in.filename();
    fs::path again = tmp / ("again-" + in.filename().string());
    ProcResult rt = Exec(std::string(SELVARO_PROBE) + " xml roundtrip " + Quote(in) + " " + Quote(out) + " 2>&1");
    ASSERT_EQ(rt.status, 0) << rt.out;
    ProcResult lint = Exec("xmllint --noout " + Quote(out) + " 2>&1");
    EXPECT_EQ(lint.status, 0) << lint.out;
    ProcResult c14nIn = Exec("xmllint --c14n " + Quote(in));
    ProcResult c14nOut = Exec("xmllint --c14n " + Quote(out));
    ASSERT_EQ(c14nIn.status, 0);
    EXPECT_FALSE(c14nIn.out.empty());
    EXPECT_EQ(c14nIn.out, c14nOut.out);
    // A saved document saves to the same bytes again.
    ASSERT_EQ(Exec(std::string(SELVARO_PROBE) + " xml roundtrip " + Quote(out) + " " + Quote(again)).status, 0);
    EXPECT_EQ(ReadAll(out), ReadAll(again));
    // Output is UTF-8 with a byte-order mark.
    EXPECT_EQ(ReadAll(out).substr(0, 3), "\xEF\xBB\xBF");
  }
}

TEST(XMLOracle, HostileCorpusIsRefused) {
  auto files = Files("hostile");
  ASSERT_GE(files.size(), 15u);
  fs::path out = fs::path(::testing::TempDir()) / "xml_hostile_out.xml";
  for (const auto& in : files) {
    SCOPED_TRACE(in.filename().string());
    fs::remove(out);
    ProcResult r = Exec(std::string(SELVARO_PROBE) + " xml roundtrip " + Quote(in) + " " + Quote(out) + " 2>&1");
    EXPECT_EQ(r.status, 2) << r.out;
    bool named = r.out.find("XML parse error at position") != std::string::npos ||
                 r.out.find("Invalid character at position") != std::string::npos;
    EXPECT_TRUE(named) << r.out;
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
