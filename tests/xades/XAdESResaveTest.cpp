// Unsigned properties in shapes the model does not write itself, time-stamped by the lxml oracle:
// a resave leaves the canonical form of every unsigned signature property as it was (lxml's view),
// and every time-stamp still stamps what its property covers (the oracle and "xades timestamps").
#include "XAdESTestUtil.h"

#include "tests/support/TestCases.h"

namespace selvaro {
namespace {

using namespace xadestest;
using testsupport::ReadFileText;
using testsupport::RunTool;
using testsupport::TempDir;
using testsupport::ToolResult;

const testsupport::TestCaseTable& ResaveCases() {
  static const testsupport::TestCaseTable table =
      testsupport::TestCaseTable::Read(kFixtures + "resave.cases", {"name", "property", "shape", "reason"});
  return table;
}

// The canonical form of each child of the unsigned signature properties, one a line.
std::string PropertyForms(const std::string& file) {
  return Shell("/usr/bin/python3 -c 'import sys; from lxml import etree; "
               "usp = etree.parse(sys.argv[1]).find(\".//{http://uri.etsi.org/01903/v1.3.2#}UnsignedSignatureProperties\"); "
               "[print(repr(etree.tostring(c, method=\"c14n\"))) for c in usp if isinstance(c.tag, str)]' '" +
               file + "'");
}

// Every verdict of the oracle, and of the probe with its exit status.
void ExpectEveryTokenMatches(const std::string& file) {
  const std::string oracle = Shell("'" + kFixtures + "timestamp_oracle.py' verify '" + file + "'");
  EXPECT_EQ(oracle.find("\tfailed"), std::string::npos) << oracle;
  EXPECT_NE(oracle.find("ArchiveTimeStamp\tok"), std::string::npos) << oracle;
  const ToolResult r = RunTool({kProbe, "xades", "timestamps", file});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("mismatch"), std::string::npos) << r.out;
}

class XAdESResave : public ::testing::TestWithParam<testsupport::TestCase> {};

TEST_P(XAdESResave, KeepsEveryUnsignedPropertyAsRead) {
  const testsupport::TestCase& c = GetParam();
  SCOPED_TRACE(c.Trace());
  TempDir dir;
  std::string text = ReadFileText(kFixtures + "signed-a.xml");
  const size_t from = text.find("<xades:" + c["property"]);
  ASSERT_NE(from, std::string::npos);
  const std::string close = "</xades:" + c["property"] + ">";
  const size_t to = text.find(close, from);
  ASSERT_NE(to, std::string::npos);
  text.replace(from, to + close.size() - from, c["shape"]);
  const std::string edited = dir.Write("edited.xml", text), in = dir.File("in.xml"), out = dir.File("out.xml");
  Shell("'" + kFixtures + "timestamp_oracle.py' stamp --refs-only '" + edited + "' '" + in + "'");
  ExpectEveryTokenMatches(in);

  Shell(kProbe + " xades resave '" + in + "' '" + out + "'");
  EXPECT_EQ(PropertyForms(out), PropertyForms(in));
  EXPECT_EQ(Shell(kProbe + " xades form '" + out + "'"), Shell(kProbe + " xades form '" + in + "'"));
  ExpectEveryTokenMatches(out);
}

INSTANTIATE_TEST_SUITE_P(Table, XAdESResave, ::testing::ValuesIn(ResaveCases().Rows()), testsupport::TestCaseName());

}  // namespace
}  // namespace selvaro
