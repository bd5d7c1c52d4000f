// The probe's recomputed reference digests against documents that xmlsec1 signed and verifies.
#include <regex>

#include "XMLDSigTestUtil.h"

namespace selvaro::xmldsigtest {
namespace {

using testsupport::TestCase;
using testsupport::TestCaseTable;

// Documents xmlsec1 signed and verifies, in refs.cases beside them.
std::vector<TestCase> SignedCases() {
  return TestCaseTable::Read(Fixture("refs.cases"), {"name", "file", "xmlsec_ids", "node_ids"})
      .RequireFilesIn("file", Fixture(""))
      .Rows();
}

// One text of a signed document changed, and which references' digests move, in refs-changes.cases.
std::vector<TestCase> Changes() {
  return TestCaseTable::Read(Fixture("refs-changes.cases"), {"name", "file", "from", "to", "changed"})
      .RequireFilesIn("file", Fixture(""))
      .Rows();
}

// The DigestValue texts of the file in document order, whitespace removed (xmlsec1 wraps them).
std::vector<std::string> StoredDigests(const std::string& text) {
  std::vector<std::string> out;
  // Only the bare and ds: spellings without attributes match. A DigestValue written otherwise is
  // missed and shows up as a count mismatch in the tests.
  std::regex re("<(?:ds:)?DigestValue>([^<]*)</(?:ds:)?DigestValue>");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    std::string v = (*it)[1];
    v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
            v.end());
    out.push_back(v);
  }
  return out;
}

// Each output line becomes one pair split at its first tab: "#a\tXYZ=" gives {"#a", "XYZ="}. A
// line without a tab is kept whole with an empty digest, so it still counts as a reference.
std::vector<std::pair<std::string, std::string>> ProbeRefs(const std::string& path, int* status = nullptr) {
  testsupport::ToolResult r = RunShell(std::string(SELVARO_PROBE) + " xmldsig refs " + ShellQuote(path));
  if (status) *status = r.status;
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    out.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
  }
  return out;
}

class XMLDSigRefsOracleSigned : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLDSigRefsOracleSigned, DigestsEqualThoseXmlsecVerified) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  std::string path = Fixture(c["file"]);
  // xmlsec1 must accept the file first, since that is what makes its stored digests a valid
  // yardstick for the probe.
  ASSERT_EQ(XmlsecVerifyFile(path, c["xmlsec_ids"], c["node_ids"]), 0) << "the fixture no longer verifies";
  std::vector<std::string> stored = StoredDigests(ReadFileText(path));
  int status = -1;
  auto refs = ProbeRefs(path, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(refs.size(), stored.size());
  // Pairs are matched by position, so the probe has to list references in the order their
  // DigestValue elements stand in the document.
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i].second, stored[i]) << "reference " << refs[i].first;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XMLDSigRefsOracleSigned, ::testing::ValuesIn(SignedCases()),
                         testsupport::TestCaseName());

// The digests are computed from the content: a changed document changes exactly the references
// that cover the change.
class XMLDSigRefsOracleChanged : public ::testing::TestWithParam<TestCase> {};

TEST_P(XMLDSigRefsOracleChanged, ChangesTheCoveringDigests) {
  const TestCase& c = GetParam();
  SCOPED_TRACE(c.where);
  std::vector<bool> changed;
  std::istringstream words(c["changed"]);
  // One word per reference, in document order: "changed same" gives {true, false}. Any other word
  // stops the test, so a typo cannot pass as "same".
  for (std::string word; words >> word;) {
    ASSERT_TRUE(word == "changed" || word == "same") << word;
    changed.push_back(word == "changed");
  }
  std::string text = ReadFileText(Fixture(c["file"]));
  // Taken before the replace below, which edits text in place, so these are the digests of the
  // unchanged document.
  const std::vector<std::string> stored = StoredDigests(text);
  size_t at = text.find(c["from"]);
  ASSERT_NE(at, std::string::npos);
  TempDir dir;
  // Only the first occurrence of the "from" text is replaced, so a row needs a string whose first
  // match is the place it means to change.
  std::string path = dir.Write("doc.xml", text.replace(at, c["from"].size(), c["to"]));
  auto refs = ProbeRefs(path);
  ASSERT_EQ(refs.size(), changed.size());
  ASSERT_EQ(stored.size(), changed.size());
  // Checked in both directions: a digest that moves under "same" fails just as one that stays put
  // under "changed" does.
  for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i].second != stored[i], changed[i]) << "reference " << i;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, XMLDSigRefsOracleChanged, ::testing::ValuesIn(Changes()), testsupport::TestCaseName());

TEST(XMLDSigRefsOracle, UnresolvableReferenceIsAnError) {
  TempDir dir;
  std::string text = ReadFileText(Fixture("by-id-exclusive.xml"));
  // 9 is the length of Id="data". Renaming the Id leaves a reference to "data" without a target.
  // If the fixture lost that text, find would give npos and replace would throw, failing the test.
  text.replace(text.find("Id=\"data\""), 9, "Id=\"other\"");
  int status = 0;
  auto refs = ProbeRefs(dir.Write("doc.xml", text), &status);
  EXPECT_EQ(status, 2);
  // No digest lines may come out along with the error status, not even for references handled
  // before the failing one.
  EXPECT_TRUE(refs.empty());
}

}  // namespace
}  // namespace selvaro::xmldsigtest
