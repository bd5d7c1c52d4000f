// The tag tree against openssl on the system's CA certificates: every one resaves byte for byte
// through the probe, and the probe's dump describes the same elements as `openssl asn1parse`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/pki/PkiTestUtil.h"

namespace selvaro {
namespace {

struct Line {
  long offset;
  int depth;
  long headerLen;
  long len;  // -1 for indefinite
  bool constructed;
  int tagId;
};

// openssl's names of the universal tags, by tag number.
const char* kUniversal[] = {"EOC",           "BOOLEAN",         "INTEGER",         "BIT STRING",     "OCTET STRING",
                            "NULL",          "OBJECT",          "OBJECT DESCRIPTOR", "EXTERNAL",     "REAL",
                            "ENUMERATED",    "<ASN1 11>",       "UTF8STRING",      "<ASN1 13>",      "<ASN1 14>",
                            "<ASN1 15>",     "SEQUENCE",        "SET",             "NUMERICSTRING",  "PRINTABLESTRING",
                            "T61STRING",     "VIDEOTEXSTRING",  "IA5STRING",       "UTCTIME",        "GENERALIZEDTIME",
                            "GRAPHICSTRING", "VISIBLESTRING",   "GENERALSTRING",   "UNIVERSALSTRING", "<ASN1 29>",
                            "BMPSTRING"};

// "cont [ 3 ]", "appl [ 1 ]", "priv [ 2 ]": class and number; -1 for other text.
int TaggedId(const std::string& name) {
  static const std::pair<const char*, int> classes[] = {{"cont [", 0x80}, {"appl [", 0x40}, {"priv [", 0xC0}};
  for (const auto& [prefix, cls] : classes) {
    if (name.rfind(prefix, 0) != 0 || name.back() != ']') continue;
    int number = -1;
    if (std::sscanf(name.c_str() + 6, " %d ]", &number) == 1 && number >= 0 && number < 31) return cls | number;
  }
  return -1;
}

int TagIdFromName(const std::string& name, bool constructed) {
  int cons = constructed ? 0x20 : 0;
  if (int tagged = TaggedId(name); tagged >= 0) return tagged | cons;
  unsigned raw = 0;
  char close = 0;
  if (name.size() == 4 && std::sscanf(name.c_str(), "[%2X%c", &raw, &close) == 2 && close == ']')
    return static_cast<int>(raw);
  for (int i = 0; i < static_cast<int>(std::size(kUniversal)); ++i)
    if (name == kUniversal[i]) return i | cons;
  return -1;
}

// Both dumps share the column layout:
//   "  OFFSET:d=DEPTH  hl=HEADER l=  LENGTH cons: NAME", LENGTH may be "inf".
std::vector<Line> ParseDump(const std::string& text) {
  std::vector<Line> out;
  std::istringstream in(text);
  std::string s;
  while (std::getline(in, s)) {
    if (!s.empty() && s.back() == '\r') s.pop_back();
    long offset = 0, headerLen = 0;
    int depth = 0, used = 0;
    if (std::sscanf(s.c_str(), " %ld:d=%d hl=%ld l=%n", &offset, &depth, &headerLen, &used) != 3 || used == 0) continue;
    std::istringstream rest(s.substr(static_cast<size_t>(used)));
    std::string len, kind;
    rest >> len >> kind;
    if (kind != "cons:" && kind != "prim:") continue;
    std::string name;
    std::getline(rest >> std::ws, name);
    // openssl pads the name and may follow it with "[HEX DUMP]" and ":value".
    name = name.substr(0, std::min(name.find("  "), name.find(':')));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    bool cons = kind == "cons:";
    out.push_back({offset, depth, headerLen, len == "inf" ? -1 : std::stol(len), cons, TagIdFromName(name, cons)});
  }
  return out;
}

TEST(ASN1Oracle, CaCertificatesResaveAndDumpLikeOpenssl) {
  std::vector<ByteArray> certs = CaCertificates();
  if (certs.empty()) GTEST_SKIP() << "no CA certificates installed";
  // All certificates back to back: both tools read every top-level element of a file, and the
  // offsets in the dumps tell which certificate an element belongs to.
  ByteArray all;
  std::vector<size_t> starts;
  for (const ByteArray& der : certs) {
    starts.push_back(all.size());
    all.insert(all.end(), der.begin(), der.end());
  }
  auto certAt = [&](long offset) {
    return std::to_string(std::upper_bound(starts.begin(), starts.end(), static_cast<size_t>(offset)) - starts.begin());
  };
  TempDir dir;
  const std::string file = ShellQuote(dir.Write("all.der", all));
  const std::string probe = ShellQuote(SELVARO_PROBE);

  const ToolResult resave = RunShell(probe + " asn1 resave " + file);
  ASSERT_EQ(resave.status, 0);
  const std::string& resaved = resave.out;
  ASSERT_EQ(resaved.size(), all.size());
  auto diff = std::mismatch(all.begin(), all.end(), resaved.begin(),
                            [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  EXPECT_TRUE(diff.first == all.end()) << "resave differs in certificate " << certAt(diff.first - all.begin());

  const ToolResult dump = RunShell(probe + " asn1 dump " + file);
  ASSERT_EQ(dump.status, 0);
  std::vector<Line> ours = ParseDump(dump.out);
  std::vector<Line> theirs = ParseDump(ShellOutput("openssl asn1parse -inform DER -i -in " + file));
  ASSERT_GT(theirs.size(), certs.size());
  // Our dump starts with the container's own line, and its depths count the container.
  ASSERT_EQ(ours.size(), theirs.size() + 1);
  for (size_t i = 0; i < theirs.size(); ++i) {
    const Line& a = ours[i + 1];
    const Line& b = theirs[i];
    SCOPED_TRACE("element at offset " + std::to_string(b.offset) + " of certificate " + certAt(b.offset));
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.depth, b.depth + 1);
    EXPECT_EQ(a.constructed, b.constructed);
    EXPECT_EQ(a.tagId, b.tagId);
    EXPECT_NE(a.tagId, -1);
    // Our size is the whole element's; primitives show no header size.
    EXPECT_EQ(a.len, b.headerLen + b.len);
    EXPECT_EQ(a.headerLen, b.constructed ? b.headerLen : 0);
    if (HasFailure()) break;  // the first difference is enough to go on
  }
}

TEST(ASN1Probe, RefusesMalformedInputAndBadUsage) {
  TempDir dir;
  const std::string file = ShellQuote(dir.Write("cut.der", FromHex("30050201")));
  for (const std::string& args : {"asn1 resave " + file, "asn1 dump " + file,
                                  std::string("asn1 resave /nonexistent/file"), std::string("asn1 print x")}) {
    const ToolResult r = RunShell(ShellQuote(SELVARO_PROBE) + " " + args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_TRUE(r.out.empty()) << args;
  }
}

}  // namespace
}  // namespace selvaro
