// The algorithm table judged by outside oracles: every row is named in data/crypto-algorithms.tsv,
// and its OID must be openssl's for that name, its sizes Python hashlib's, its PKCS#11 numbers
// those of p11-kit's pkcs11.h and its ALG_ID the stand-in header's. Then what must be unique is,
// each row agrees with the row it leans on, and the security foundation's lookups agree with it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "security/base/SBConstants.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoAlgorithms.h"
#include "security/crypto/SBHashEngine.h"
#include "tests/support/TestCases.h"
#include "tests/support/TestHex.h"
#include "tests/support/TestProcess.h"

namespace selvaro {
namespace {

using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::TestCase;
using testsupport::TestCaseTable;

// The file is read once, on first use, and the table then lives until the program ends. CaseOf
// hands out pointers into it, which would dangle if each call read its own copy.
const TestCaseTable& Cases() {
  static const TestCaseTable table = [] {
    auto t = TestCaseTable::Read(
        std::string(SELVARO_SOURCE_DIR) + "/tests/crypto/data/crypto-algorithms.tsv",
        {"name", "kind", "scheme", "code", "hash", "oid", "digest", "mechanism", "mgf", "algid"});
    // A misspelt kind or scheme would match no row and look like a missing one, so it is rejected
    // as the file is read.
    t.RequireOneOf("kind", {"hash", "hmac", "signature"});
    t.RequireOneOf("scheme", {"", "PKCS1", "PSS", "DSA", "ECDSA"});
    return t;
  }();
  return table;
}

int32_t Code(const std::string& field) {
  // Base 0 lets the file write codes as 0x7101 or in decimal. An empty field means the row has no
  // code, and text that is no number throws.
  return field.empty() ? SB_ALGORITHM_UNKNOWN : static_cast<int32_t>(std::stol(field, nullptr, 0));
}

// The words must be spelt as in the file's kind column, because CaseOf compares them as text. The
// "?" for a value outside the enumeration matches no case.
const char* KindName(TSBAlgorithmKind kind) {
  switch (kind) {
    case TSBAlgorithmKind::Hash: return "hash";
    case TSBAlgorithmKind::HMAC: return "hmac";
    case TSBAlgorithmKind::Signature: return "signature";
  }
  return "?";
}

// No scheme is the empty string, which matches the empty scheme field of hash and hmac cases.
const char* SchemeName(TSBSignatureScheme scheme) {
  switch (scheme) {
    case TSBSignatureScheme::None: return "";
    case TSBSignatureScheme::PKCS1: return "PKCS1";
    case TSBSignatureScheme::PSS: return "PSS";
    case TSBSignatureScheme::DSA: return "DSA";
    case TSBSignatureScheme::ECDSA: return "ECDSA";
  }
  return "?";
}

// The case that names a row: same kind, scheme, code and hash.
const TestCase* CaseOf(const TElCryptoAlgorithmInfo& row) {
  const TestCase* found = nullptr;
  // The scan goes on after a match instead of stopping there, as only a full pass can notice a
  // second case for the same row. No match at all gives null, which the callers check.
  for (const TestCase& c : Cases().Rows()) {
    if (c["kind"] != KindName(row.Kind) || c["scheme"] != SchemeName(row.Scheme) || Code(c["code"]) != row.Code ||
        Code(c["hash"]) != row.Hash)
      continue;
    if (found != nullptr) throw std::runtime_error("two cases name one row: " + found->name + ", " + c.name);
    found = &c;
  }
  return found;
}

std::string Describe(const TElCryptoAlgorithmInfo& row) {
  std::ostringstream s;
  // std::hex stays in force for the rest of the stream, so it covers the hash code as well.
  s << KindName(row.Kind) << ' ' << SchemeName(row.Scheme) << " code 0x" << std::hex << row.Code << " hash 0x"
    << row.Hash;
  return s.str();
}

// openssl's DER of each named OID, content octets only.
std::map<std::string, ByteArray> OpenSSLOids() {
  // One script collects the commands for all names, so a single shell run answers them. Each name
  // gives one line with the name and the DER in hex.
  std::string script;
  for (const TestCase& c : Cases().Rows()) {
    const std::string& name = c["oid"];
    // An OID that openssl has no name for is marked "unnamed" and cannot be asked about.
    if (name.empty() || name == "unnamed") continue;
    script += "printf '%s ' " + ShellQuote(name) + "; openssl asn1parse -genstr " + ShellQuote("OID:" + name) +
              " -noout -out /dev/stdout | od -An -tx1 | tr -d ' \\n'; echo\n";
  }
  const auto result = RunShell(script);
  std::map<std::string, ByteArray> oids;
  std::istringstream lines(result.out);
  std::string name, hex;
  while (lines >> name) {
    // If openssl prints nothing for a name, the next name is read in place of the hex and fails
    // the test for the tag 06. For SHA-1 the hex is 06052b0e03021a: dropping four digits, the tag
    // and the length, leaves 2b0e03021a.
    if (!(lines >> hex) || hex.size() < 4 || hex.compare(0, 2, "06") != 0)
      throw std::runtime_error("openssl gave no OID for " + name + "\n" + result.err);
    // 06, a one-byte length (every OID here is shorter than 128 bytes), then the content.
    oids[name] = testsupport::FromHex(hex.substr(4));
  }
  return oids;
}

// hashlib's digest size, block size and digest of a fixed message, per name.
struct PythonHash {
  // Both sizes are in bytes, as hashlib gives them, while the table's DigestBits counts bits.
  int32_t digestBytes = 0, blockBytes = 0;
  std::string digestOfMessage;
};
// This text is pasted into a Python literal between single quotes, so it must hold no single quote
// and no backslash.
const char kMessage[] = "The quick brown fox jumps over the lazy dog, 300 bytes at a time.";

std::map<std::string, PythonHash> PythonHashes() {
  // A set, because a hash and its HMAC can name the same digest, which then needs computing only
  // once.
  std::set<std::string> names;
  for (const TestCase& c : Cases().Rows())
    if (!c["digest"].empty()) names.insert(c["digest"]);
  std::string program = "import hashlib\nfor n in [";
  for (const auto& n : names) program += "'" + n + "',";
  program += "]:\n  h = hashlib.new(n)\n  h.update(b'" + std::string(kMessage) +
             "' * 5)\n  print(n, h.digest_size, h.block_size, h.hexdigest())\n";
  const auto result = RunShell("/usr/bin/python3 -", {.input = program, .env = {}});
  // hashlib.new raises on a name it does not know, which ends Python with an error status. Going
  // on would leave a gap in the answers.
  if (result.status != 0) throw std::runtime_error("python3 failed: " + result.err);
  std::map<std::string, PythonHash> hashes;
  std::istringstream lines(result.out);
  std::string name;
  PythonHash h;
  while (lines >> name >> h.digestBytes >> h.blockBytes >> h.digestOfMessage) hashes[name] = h;
  return hashes;
}

// "#define NAME (0x...UL)" or "#define NAME 0x...UL" (or "0x...u") in a C header.
std::map<std::string, uint64_t> HeaderDefines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, uint64_t> values;
  // Only a define whose whole value is one number is kept: "#define X (0x250UL)" gives 0x250.
  // Values built from other names, or followed by a comment, do not match and are left out.
  std::regex define(R"(^#define\s+(\w+)\s+\(?\s*(0x[0-9A-Fa-f]+|[0-9]+)(UL|u|U)?\s*\)?\s*$)");
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, define)) values[m[1]] = std::stoull(m[2], nullptr, 0);
  return values;
}

// An empty name gives 0, which is also what a row holds when it has no such number. A name the
// header lacks throws, since a silent 0 would let a misspelt name pass for "none".
uint64_t Named(const std::map<std::string, uint64_t>& values, const std::string& name) {
  if (name.empty()) return 0;
  auto it = values.find(name);
  if (it == values.end()) throw std::runtime_error("the header has no " + name);
  return it->second;
}

TEST(CryptoAlgorithmsTest, EveryRowHasOneCaseAndEveryCaseARow) {
  // Collects the cases that rows were matched to, so the second loop can find cases left over
  // after a row was removed or its codes changed.
  std::set<std::string> used;
  for (const TElCryptoAlgorithmInfo& row : CryptoAlgorithms()) {
    const TestCase* c = CaseOf(row);
    ASSERT_NE(c, nullptr) << "no case names the row " << Describe(row);
    used.insert(c->name);
  }
  for (const TestCase& c : Cases().Rows()) {
    EXPECT_TRUE(used.count(c.name)) << c.where << ": no row for " << c.name;
  }
}

TEST(CryptoAlgorithmsTest, OidsAreOpenSSLs) {
  const auto oids = OpenSSLOids();
  for (const TElCryptoAlgorithmInfo& row : CryptoAlgorithms()) {
    const TestCase* c = CaseOf(row);
    ASSERT_NE(c, nullptr);
    SCOPED_TRACE(c->where + " " + c->name);
    // Three states: an empty field means the row must have no OID, "unnamed" means it must have
    // one that openssl cannot judge, and any other name is compared byte for byte.
    if (c->operator[]("oid").empty()) {
      EXPECT_EQ(row.Oid, nullptr);
      continue;
    }
    ASSERT_NE(row.Oid, nullptr);
    if (c->operator[]("oid") == "unnamed") continue;
    EXPECT_EQ(ByteArray(row.Oid->begin(), row.Oid->end()), oids.at(c->operator[]("oid")));
  }
}

TEST(CryptoAlgorithmsTest, SizesAndKernelsAreHashlibs) {
  const auto hashes = PythonHashes();
  for (const TElCryptoAlgorithmInfo& row : CryptoAlgorithms()) {
    const TestCase* c = CaseOf(row);
    ASSERT_NE(c, nullptr);
    SCOPED_TRACE(c->where + " " + c->name);
    // A signature has no digest of its own; its size and computation are those of the hash it
    // refers to.
    if (row.Kind == TSBAlgorithmKind::Signature) {
      EXPECT_EQ(row.DigestBits, 0);
      EXPECT_EQ(row.Kernel, nullptr);
      continue;
    }
    const std::string& digest = c->operator[]("digest");
    // With no hashlib name there is nothing to compare against, so such a row may not claim to
    // compute anything.
    if (digest.empty()) {
      EXPECT_EQ(row.Kernel, nullptr) << "a computed hash needs an oracle";
      continue;
    }
    const PythonHash& h = hashes.at(digest);
    // hashlib counts bytes and the row counts bits: 32 bytes for SHA-256 must appear as 256.
    EXPECT_EQ(row.DigestBits, 8 * h.digestBytes);
    EXPECT_EQ(row.BlockBytes, h.blockBytes);
    // Sizes are checked for HMAC rows too, but only a hash row with a kernel has a digest to
    // compute.
    if (row.Kind != TSBAlgorithmKind::Hash || row.Kernel == nullptr) continue;
    // The kernel is the hash the row names: the engine's digest is hashlib's.
    TElBuiltInHashFunction engine(row.Code);
    // The message is 65 bytes long, one more than a 64-byte block, so the five pieces cross block
    // boundaries at shifting places. The - 1 leaves out the terminating NUL, which Python does not
    // hash.
    for (int i = 0; i < 5; ++i) engine.Update(kMessage, sizeof(kMessage) - 1);
    EXPECT_EQ(testsupport::ToLowerHex(engine.Finish()), h.digestOfMessage);
  }
}

TEST(CryptoAlgorithmsTest, PlatformNumbersAreTheHeaders) {
  const auto p11 = HeaderDefines(P11KIT_PKCS11_HEADER);
  const auto wincrypt = HeaderDefines(std::string(SELVARO_SOURCE_DIR) + "/platform/wincrypt/SelvaroWinCrypt.h");
  for (const TElCryptoAlgorithmInfo& row : CryptoAlgorithms()) {
    const TestCase* c = CaseOf(row);
    ASSERT_NE(c, nullptr);
    SCOPED_TRACE(c->where + " " + c->name);
    // An empty field expects 0, so a number entered in a row without its name in the case file
    // fails here just as a wrong one does.
    EXPECT_EQ(row.P11Mechanism, Named(p11, c->operator[]("mechanism")));
    EXPECT_EQ(row.P11MGF, Named(p11, c->operator[]("mgf")));
    EXPECT_EQ(row.Win32AlgId, Named(wincrypt, c->operator[]("algid")));
    // CryptoAPI computes what CNG names, SSL3's pair aside, which CNG has no name for.
    if (row.CngName != nullptr) { EXPECT_NE(row.Win32AlgId, 0u); }
  }
}

TEST(CryptoAlgorithmsTest, WhatNamesARowIsUnique) {
  std::set<std::pair<TSBAlgorithmKind, int32_t>> codes;
  std::set<std::pair<TSBSignatureScheme, int32_t>> signatures;
  std::set<std::string> oids;  // the OIDs' bytes (g++ -O3 misreads a set of byte vectors)
  // Holding strings rather than pointers makes these sets compare the text, so equal names stored
  // at two addresses still count as duplicates.
  std::set<std::u16string> uris, cngNames;
  std::set<uint32_t> mechanisms, algIds;
  for (const TElCryptoAlgorithmInfo& row : CryptoAlgorithms()) {
    SCOPED_TRACE(Describe(row));
    // Hash and HMAC codes share one numbering, signature ids another.
    const auto space = row.Kind == TSBAlgorithmKind::Signature ? row.Kind : TSBAlgorithmKind::Hash;
    // Rows without a code are skipped, because several may lack one. The same goes for the absent
    // OIDs, names and numbers below.
    if (row.Code != SB_ALGORITHM_UNKNOWN) { EXPECT_TRUE(codes.insert({space, row.Code}).second); }
    // The unknown hash is not skipped here: a scheme may have one row without a hash, but not two.
    if (row.Kind == TSBAlgorithmKind::Signature) { EXPECT_TRUE(signatures.insert({row.Scheme, row.Hash}).second); }
    if (row.Oid != nullptr) { EXPECT_TRUE(oids.insert(std::string(row.Oid->begin(), row.Oid->end())).second); }
    if (row.XmlDsigUri != nullptr) { EXPECT_TRUE(uris.insert(row.XmlDsigUri).second); }
    if (row.CngName != nullptr) { EXPECT_TRUE(cngNames.insert(row.CngName).second); }
    if (row.P11Mechanism != 0) { EXPECT_TRUE(mechanisms.insert(row.P11Mechanism).second); }
    if (row.Win32AlgId != 0) { EXPECT_TRUE(algIds.insert(row.Win32AlgId).second); }
  }
}

TEST(CryptoAlgorithmsTest, RowsAgreeWithTheRowsTheyLeanOn) {
  for (const TElCryptoAlgorithmInfo& row : CryptoAlgorithms()) {
    SCOPED_TRACE(Describe(row));
    // Compares two truth values, so it fails both for a signature without a scheme and for a hash
    // or HMAC that has one.
    EXPECT_EQ(row.Scheme == TSBSignatureScheme::None, row.Kind != TSBAlgorithmKind::Signature);
    if (row.Kind == TSBAlgorithmKind::Hash) {
      // A hash row leans on itself: its Hash field repeats its own code.
      EXPECT_EQ(row.Hash, row.Code);
      EXPECT_TRUE(IsHashAlgorithm(row.Code));
      // An MGF1 variant belongs to a hash the token can also digest.
      if (row.P11MGF != 0) { EXPECT_NE(row.P11Mechanism, 0u); }
      continue;
    }
    // Only HMAC and signature rows get this far. What belongs to the bare hash stays in the hash's
    // row and is not repeated here.
    EXPECT_EQ(row.Kernel, nullptr);
    EXPECT_EQ(row.P11MGF, 0u);
    EXPECT_EQ(row.Win32AlgId, 0u);
    EXPECT_EQ(row.CngName, nullptr);
    // This must come before the lookup, which returns null for the unknown code and would fail the
    // row.
    if (row.Kind == TSBAlgorithmKind::Signature && row.Hash == SB_ALGORITHM_UNKNOWN) continue;  // rsa-pss
    const TElCryptoAlgorithmInfo* hash = HashAlgorithmInfo(row.Hash);
    ASSERT_NE(hash, nullptr);
    // The lookup finds HMAC rows as well, so a found row is not yet proof that the code is a
    // hash's.
    EXPECT_EQ(hash->Kind, TSBAlgorithmKind::Hash);
    if (row.Kind == TSBAlgorithmKind::HMAC) {
      EXPECT_TRUE(IsMACAlgorithm(row.Code));
      // An HMAC is as long as the digest of its hash and pads its key to that hash's block size,
      // so both numbers must agree.
      EXPECT_EQ(row.DigestBits, hash->DigestBits);
      EXPECT_EQ(row.BlockBytes, hash->BlockBytes);
    }
  }
}

// The security foundation keeps its own code tables (it lies below crypto); they must say what the
// rows say.
TEST(CryptoAlgorithmsTest, TheFoundationsLookupsAgree) {
  for (const TElCryptoAlgorithmInfo& row : CryptoAlgorithms()) {
    SCOPED_TRACE(Describe(row));
    switch (row.Kind) {
      case TSBAlgorithmKind::Hash:
        EXPECT_EQ(GetDigestSizeBits(row.Code), row.DigestBits);
        // A hash row has to have an OID, as it is used without a check. Rows of the other kinds
        // may go without one.
        EXPECT_EQ(GetAlgorithmByOID(*row.Oid), row.Code);
        EXPECT_EQ(GetOIDByAlgorithm(row.Code), ByteArray(row.Oid->begin(), row.Oid->end()));
        break;
      case TSBAlgorithmKind::HMAC:
        EXPECT_EQ(GetDigestSizeBits(row.Code), row.DigestBits);
        // Checked in both directions, because each function could go wrong without the other.
        EXPECT_EQ(GetHMACAlgorithmByHashAlgorithm(row.Hash), row.Code);
        EXPECT_EQ(GetHashAlgorithmByHMACAlgorithm(row.Code), row.Hash);
        if (row.Oid != nullptr) { EXPECT_EQ(GetAlgorithmByOID(*row.Oid), row.Code); }
        break;
      case TSBAlgorithmKind::Signature:
        if (row.Oid != nullptr) { EXPECT_EQ(GetSigAlgorithmByOID(*row.Oid), row.Code); }
        // Some signature rows have no code, and rsa-pss has no hash; neither leaves a pair to look
        // up.
        if (row.Code != SB_ALGORITHM_UNKNOWN && row.Hash != SB_ALGORITHM_UNKNOWN) {
          EXPECT_EQ(GetHashAlgorithmBySigAlgorithm(row.Code), row.Hash);
        }
        // The way back from a hash to a signature code also needs the key type, and it is checked
        // for EC keys only.
        if (row.Scheme == TSBSignatureScheme::ECDSA && row.Code != SB_ALGORITHM_UNKNOWN) {
          EXPECT_EQ(GetSigAlgorithmByHashAlgorithm(SB_CERT_ALGORITHM_EC, row.Hash), row.Code);
        }
        break;
    }
  }
}

TEST(CryptoAlgorithmsTest, LookupsFindTheirRowAndNothingElse) {
  for (const TElCryptoAlgorithmInfo& row : CryptoAlgorithms()) {
    SCOPED_TRACE(Describe(row));
    // The addresses are compared, so a lookup must return the table's own row and not a copy with
    // equal fields.
    if (row.Kind != TSBAlgorithmKind::Signature) { EXPECT_EQ(HashAlgorithmInfo(row.Code), &row); }
    if (row.Kind == TSBAlgorithmKind::Signature) { EXPECT_EQ(SignatureAlgorithmInfo(row.Scheme, row.Hash), &row); }
    if (row.XmlDsigUri != nullptr) { EXPECT_EQ(AlgorithmInfoByURI(row.XmlDsigUri), &row); }
    if (row.Oid != nullptr) { EXPECT_EQ(AlgorithmInfoByOID(*row.Oid), &row); }
  }
  // Rows use the unknown code to mean "none", so a search for it must not end at such a row.
  EXPECT_EQ(HashAlgorithmInfo(SB_ALGORITHM_UNKNOWN), nullptr);
  EXPECT_EQ(HashAlgorithmInfo(SB_ALGORITHM_PK_RSA), nullptr);
  EXPECT_EQ(HashAlgorithmInfo(8), nullptr);  // a signature id is no hash code
  // Both halves are known, but the table has no row that pairs them.
  EXPECT_EQ(SignatureAlgorithmInfo(TSBSignatureScheme::DSA, SB_ALGORITHM_DGST_MD5), nullptr);
  EXPECT_EQ(AlgorithmInfoByURI(u""), nullptr);
  // The trailing space is deliberate: the match is exact, with no trimming.
  EXPECT_EQ(AlgorithmInfoByURI(u"http://www.w3.org/2001/04/xmlenc#sha256 "), nullptr);
  EXPECT_EQ(AlgorithmInfoByOID(ByteArray{}), nullptr);
}

}  // namespace
}  // namespace selvaro
