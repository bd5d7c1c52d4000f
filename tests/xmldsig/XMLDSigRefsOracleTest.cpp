// The probe's recomputed reference digests against documents that xmlsec1 signed and verifies.
#include <regex>

#include "XMLDSigTestUtil.h"

namespace selvaro::xmldsigtest {
namespace {

struct SignedCase {
  const char* file;
  const char* xmlsecIds;  // --id-attr options xmlsec1 needs for the Ids the references use
  const char* nodeIds;    // signatures to verify one by one (empty: the only one)
};

const SignedCase kCases[] = {
    {"enveloped.xml", "", ""},
    {"by-id-exclusive.xml", "--id-attr:Id Data", ""},
    {"with-comments.xml", "--id-attr:Id Data", ""},
    {"two-signatures.xml", "--id-attr:Id Data", "first second"},
    {"portal.xml", "--id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties", ""},
    {"counter-signed.xml",
     "--id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties "
     "--id-attr:Id http://www.w3.org/2000/09/xmldsig#:SignatureValue",
     "Signature_1 CounterSignature_1"},
};

// The DigestValue texts of the file in document order, whitespace removed (xmlsec1 wraps them).
std::vector<std::string> StoredDigests(const std::string& text) {
  std::vector<std::string> out;
  std::regex re("<(?:ds:)?DigestValue>([^<]*)</(?:ds:)?DigestValue>");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    std::string v = (*it)[1];
    v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
            v.end());
    out.push_back(v);
  }
  return out;
}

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

TEST(XMLDSigRefsOracle, DigestsEqualThoseXmlsecVerified) {
  for (const SignedCase& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string path = Fixture(c.file);
    ASSERT_EQ(XmlsecVerifyFile(path, c.xmlsecIds, c.nodeIds), 0) << "the fixture no longer verifies";
    std::vector<std::string> stored = StoredDigests(ReadFileText(path));
    int status = -1;
    auto refs = ProbeRefs(path, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(refs.size(), stored.size());
    for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i].second, stored[i]) << "reference " << refs[i].first;
  }
}

// The digests are computed from the content: a changed document changes exactly the references
// that cover the change.
TEST(XMLDSigRefsOracle, ChangedContentChangesTheCoveringDigests) {
  struct Mutation {
    const char* file;
    const char* from;
    const char* to;
    std::vector<bool> changed;  // per reference, in document order
  };
  const Mutation mutations[] = {
      // "#data" of the first signature and "" of the second both cover the payload.
      {"two-signatures.xml", ">payload<", ">paylaod<", {true, true}},
      // The SigningTime is inside the enveloped signature: only the SignedProperties digest moves.
      {"portal.xml", "2024-03-05T07:08:09Z", "2024-03-05T07:08:10Z", {false, true}},
      // A comment inside the referenced element is not part of "#data" even with comments kept.
      {"with-comments.xml", "also dropped", "also removed", {false}},
      {"enveloped.xml", "a comment inside", "another comment", {false}},
      {"enveloped.xml", "ortakları", "ortaklari", {true}},
  };
  for (const Mutation& m : mutations) {
    SCOPED_TRACE(std::string(m.file) + ": " + m.from);
    std::string text = ReadFileText(Fixture(m.file));
    size_t at = text.find(m.from);
    ASSERT_NE(at, std::string::npos);
    TempDir dir;
    std::string path = dir.Write("doc.xml", text.replace(at, strlen(m.from), m.to));
    std::vector<std::string> stored = StoredDigests(text);
    auto refs = ProbeRefs(path);
    ASSERT_EQ(refs.size(), m.changed.size());
    for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(refs[i].second != stored[i], m.changed[i]) << "reference " << i;
  }
}

TEST(XMLDSigRefsOracle, UnresolvableReferenceIsAnError) {
  TempDir dir;
  std::string text = ReadFileText(Fixture("by-id-exclusive.xml"));
  text.replace(text.find("Id=\"data\""), 9, "Id=\"other\"");
  int status = 0;
  auto refs = ProbeRefs(dir.Write("doc.xml", text), &status);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(refs.empty());
}

}  // namespace
}  // namespace selvaro::xmldsigtest
