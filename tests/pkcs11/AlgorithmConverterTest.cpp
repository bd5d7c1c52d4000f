// The mechanism table judged by the system's PKCS#11 header (p11-kit's pkcs11.h): every row names
// its mechanism and key type, and the numbers the table holds must be the header's for those names.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "security/pkcs11/SBPKCS11AlgorithmConverter.h"

namespace selvaro {
namespace {

// Every "#define CK?_NAME (value)" of the header: the values are plain numbers, some written as
// shifts ("1UL << 31").
const std::map<std::string, CK_ULONG_VALUE>& HeaderValues() {
  // Filled once, on the first call, and then shared through the static. If the header file cannot
  // be opened the loop does not run and the map stays empty, which shows up later as Header
  // throwing for the names it is asked for.
  static const std::map<std::string, CK_ULONG_VALUE> values = [] {
    std::map<std::string, CK_ULONG_VALUE> v;
    std::ifstream in(P11KIT_PKCS11_HEADER);
    std::string line;
    // Captures the name and the number of a parenthesised UL constant: '#define CKM_X (0x250UL)'
    // gives CKM_X and 0x250. Names outside the CKM_ and CKK_ families are passed over.
    std::regex plain(R"(^#define\s+(CK[MK]_\w+)\s+\(\s*(0x[0-9A-Fa-f]+|[0-9]+)UL\s*\))");
    // This form is a cast and a shift with no number to capture, so the value is set in code to 1
    // << 31 = 0x80000000.
    std::regex shifted(R"(^#define\s+(CK[MK]_\w+)\s+\(\(unsigned long\)\s*\(1UL << 31\)\))");
    std::smatch m;
    while (std::getline(in, line)) {
      // Base 0 makes stoull follow the prefix, so 0x10 is read as 16 and 10 as ten.
      if (std::regex_search(line, m, plain))
        v[m[1]] = std::stoull(m[2], nullptr, 0);
      else if (std::regex_search(line, m, shifted))
        v[m[1]] = 1ull << 31;
    }
    return v;
  }();
  return values;
}

// Throws on an unknown name instead of giving 0, because 0 is a real value:
// CKM_RSA_PKCS_KEY_PAIR_GEN and CKK_RSA both have it.
CK_ULONG_VALUE Header(const std::string& name) {
  auto it = HeaderValues().find(name);
  if (it == HeaderValues().end()) throw std::runtime_error("the header has no " + name);
  return it->second;
}

// The rows in table order: mechanism and key type by name (no key: CKK_VENDOR_DEFINED, the marker
// 0x80000000), the algorithm code, what the row can do (G generate, E encrypt, S sign, R sign with
// recovery, D digest, W wrap, V derive), the mode, padding and the hash a hash-and-sign row applies.
struct TRow {
  // Plain pointers that own nothing, so a row must be built from string literals or from text held
  // by Keep.
  const char *mechanism, *keyType;
  int32_t algorithm;
  const char* can;
  int32_t mode = 0;
  bool padding = false;
  // Rows that leave the hash out get this value, among them CKM_DSA_SHA1 and
  // CKM_RIPEMD128_RSA_PKCS, although their names mention one.
  int32_t hash = 0x7FFF;
};

// A name made here, kept for the rows that point at it.
const char* Keep(const std::string& name) {
  // A deque does not move its elements when it grows at the end, so pointers handed out earlier
  // stay valid; in a vector, short strings would move along with their characters. Being static,
  // the list outlives the rows.
  static std::deque<std::string> names;
  names.push_back(name);
  return names.back().c_str();
}

// Builds the expected table in the order of the real one, because the first test compares the two
// by index. A row added to the converter must be added here at the same position.
std::vector<TRow> Rows() {
  std::vector<TRow> rows = {
      {"CKM_RSA_PKCS_KEY_PAIR_GEN", "CKK_RSA", 0x7401, "G"},
      {"CKM_RSA_PKCS", "CKK_RSA", 0x7401, "ESRW"},
      {"CKM_RSA_X_509", "CKK_RSA", 0x7401, "ESRW"},
      {"CKM_MD2_RSA_PKCS", "CKK_RSA", 0x7401, "S", 0, false, 0x7103},
      {"CKM_MD5_RSA_PKCS", "CKK_RSA", 0x7401, "S", 0, false, 0x7102},
      {"CKM_SHA1_RSA_PKCS", "CKK_RSA", 0x7401, "S", 0, false, 0x7101},
      {"CKM_RIPEMD128_RSA_PKCS", "CKK_RSA", 0x7401, "S"},
      {"CKM_RIPEMD160_RSA_PKCS", "CKK_RSA", 0x7401, "S", 0, false, 0x7109},
      {"CKM_SHA256_RSA_PKCS", "CKK_RSA", 0x7401, "S", 0, false, 0x7104},
      {"CKM_SHA384_RSA_PKCS", "CKK_RSA", 0x7401, "S", 0, false, 0x7105},
      {"CKM_SHA512_RSA_PKCS", "CKK_RSA", 0x7401, "S", 0, false, 0x7106},
      {"CKM_RSA_PKCS_OAEP", "CKK_RSA", 0x7401, "EW"},
      {"CKM_RSA_PKCS_PSS", "CKK_RSA", 0x7401, "S"},
      {"CKM_SHA1_RSA_PKCS_PSS", "CKK_RSA", 0x7401, "S", 0, false, 0x7101},
      {"CKM_SHA256_RSA_PKCS_PSS", "CKK_RSA", 0x7401, "S", 0, false, 0x7104},
      {"CKM_SHA384_RSA_PKCS_PSS", "CKK_RSA", 0x7401, "S", 0, false, 0x7105},
      {"CKM_SHA512_RSA_PKCS_PSS", "CKK_RSA", 0x7401, "S", 0, false, 0x7106},
      {"CKM_DSA_KEY_PAIR_GEN", "CKK_DSA", 0x7402, "G"},
      {"CKM_DSA", "CKK_DSA", 0x7402, "S"},
      {"CKM_DSA_SHA1", "CKK_DSA", 0x7402, "S"},
      {"CKM_DH_PKCS_KEY_PAIR_GEN", "CKK_DH", 0x7407, "G"},
      {"CKM_DH_PKCS_DERIVE", "CKK_DH", 0x7407, "V"},
  };
  // The block ciphers: key generation, ECB, CBC and CBC with padding.
  auto block = [&](const std::string& name, const char* key, int32_t algorithm, const std::string& gen) {
    rows.push_back({Keep(gen), key, algorithm, "G"});
    // The joined names are temporaries, so Keep has to hold them. For CKM_DES the four rows are
    // CKM_DES_KEY_GEN, CKM_DES_ECB in mode 5, CKM_DES_CBC in mode 2 and CKM_DES_CBC_PAD in mode 2
    // with padding.
    rows.push_back({Keep(name + "_ECB"), key, algorithm, "EW", 5});
    rows.push_back({Keep(name + "_CBC"), key, algorithm, "EW", 2});
    rows.push_back({Keep(name + "_CBC_PAD"), key, algorithm, "EW", 2, true});
  };
  block("CKM_RC2", "CKK_RC2", 0x7004, "CKM_RC2_KEY_GEN");
  rows.push_back({"CKM_RC4_KEY_GEN", "CKK_RC4", 0x7001, "G"});
  rows.push_back({"CKM_RC4", "CKK_RC4", 0x7001, "E"});
  block("CKM_DES", "CKK_DES", 0x7002, "CKM_DES_KEY_GEN");
  block("CKM_DES3", "CKK_DES3", 0x7003, "CKM_DES3_KEY_GEN");
  // HMAC rows have algorithm codes of their own, for instance 0x7303 beside 0x7104 for SHA-256, so
  // a lookup by a hash code finds a digest row and no signing row.
  const std::vector<TRow> hashes = {
      {"CKM_MD2", "CKK_VENDOR_DEFINED", 0x7103, "D"},
      {"CKM_MD5", "CKK_VENDOR_DEFINED", 0x7102, "D"},
      {"CKM_MD5_HMAC", "CKK_VENDOR_DEFINED", 0x7306, "S"},
      {"CKM_MD5_HMAC_GENERAL", "CKK_VENDOR_DEFINED", 0x7306, "S"},
      {"CKM_SHA_1", "CKK_VENDOR_DEFINED", 0x7101, "D"},
      {"CKM_SHA_1_HMAC", "CKK_VENDOR_DEFINED", 0x7301, "S"},
      {"CKM_SHA_1_HMAC_GENERAL", "CKK_VENDOR_DEFINED", 0x7301, "S"},
      {"CKM_SHA256", "CKK_VENDOR_DEFINED", 0x7104, "D"},
      {"CKM_SHA256_HMAC", "CKK_VENDOR_DEFINED", 0x7303, "S"},
      {"CKM_SHA256_HMAC_GENERAL", "CKK_VENDOR_DEFINED", 0x7303, "S"},
      {"CKM_SHA384", "CKK_VENDOR_DEFINED", 0x7105, "D"},
      {"CKM_SHA384_HMAC", "CKK_VENDOR_DEFINED", 0x7304, "S"},
      {"CKM_SHA384_HMAC_GENERAL", "CKK_VENDOR_DEFINED", 0x7304, "S"},
      {"CKM_SHA512", "CKK_VENDOR_DEFINED", 0x7106, "D"},
      {"CKM_SHA512_HMAC", "CKK_VENDOR_DEFINED", 0x7305, "S"},
      {"CKM_SHA512_HMAC_GENERAL", "CKK_VENDOR_DEFINED", 0x7305, "S"},
      {"CKM_RIPEMD160", "CKK_VENDOR_DEFINED", 0x7109, "D"},
  };
  rows.insert(rows.end(), hashes.begin(), hashes.end());
  block("CKM_CAST128", "CKK_CAST128", 0x7013, "CKM_CAST128_KEY_GEN");
  block("CKM_IDEA", "CKK_IDEA", 0x7014, "CKM_IDEA_KEY_GEN");
  rows.push_back({"CKM_GENERIC_SECRET_KEY_GEN", "CKK_GENERIC_SECRET", 0x7022, "G"});
  // Both codes share the three EC mechanisms. Going from CKM_ECDSA back to an algorithm is
  // therefore ambiguous, and a later test expects 0x7406, the code added first.
  for (int32_t alg : {0x7406, 0x7405}) {
    rows.push_back({"CKM_EC_KEY_PAIR_GEN", "CKK_EC", alg, "G"});
    rows.push_back({"CKM_ECDSA", "CKK_EC", alg, "S"});
    rows.push_back({"CKM_ECDSA_SHA1", "CKK_EC", alg, "S"});
  }
  block("CKM_AES", "CKK_AES", 0x7005, "CKM_AES_KEY_GEN");
  rows.push_back({"CKM_DSA_PARAMETER_GEN", "CKK_DSA", 0x7402, "G"});
  rows.push_back({"CKM_DH_PKCS_PARAMETER_GEN", "CKK_DH", 0x7407, "G"});
  rows.push_back({"CKM_ECDH1_DERIVE", "CKK_EC", 0x7409, "V"});
  rows.push_back({"CKM_ECDH1_COFACTOR_DERIVE", "CKK_EC", 0x7409, "V"});
  return rows;
}

TEST(PKCS11AlgorithmConverter, EveryRowIsTheHeadersMechanismAndKeyType) {
  auto& conv = PKCS11AlgorithmConverter();
  const std::vector<TRow> rows = Rows();
  ASSERT_EQ(conv.AlgorithmInfoCount(), static_cast<int32_t>(rows.size()));
  // 22 leading rows, 6 block ciphers of 4 rows, 2 for RC4, 17 hash rows, 1 generic secret, 6 EC
  // rows and 4 closing ones make 76. The fixed number catches a row dropped from both tables.
  EXPECT_EQ(rows.size(), 76u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const TRow& r = rows[i];
    SCOPED_TRACE(std::to_string(i) + " " + r.mechanism);
    const TElPKCS11AlgorithmInfo& info = conv.GetAlgorithmInfo(static_cast<int32_t>(i));
    EXPECT_EQ(info.Mechanism, Header(r.mechanism));
    EXPECT_EQ(info.KeyMechanism, Header(r.keyType));
    EXPECT_EQ(info.Algorithm, r.algorithm);
    const std::string can = r.can;
    // Each flag is compared with the presence of its letter, so a surplus ability fails as well as
    // a missing one.
    EXPECT_EQ(info.CanGenerate, can.find('G') != std::string::npos);
    EXPECT_EQ(info.CanEncrypt, can.find('E') != std::string::npos);
    EXPECT_EQ(info.CanSign, can.find('S') != std::string::npos);
    EXPECT_EQ(info.CanSignRecover, can.find('R') != std::string::npos);
    EXPECT_EQ(info.CanDigest, can.find('D') != std::string::npos);
    EXPECT_EQ(info.CanWrap, can.find('W') != std::string::npos);
    EXPECT_EQ(info.CanDerive, can.find('V') != std::string::npos);
    EXPECT_EQ(info.Mode, r.mode);
    EXPECT_EQ(info.PaddingUsed, r.padding);
    EXPECT_EQ(info.SignHashAlgorithm, r.hash);
  }
}

// Turns "not found" into all ones, so a failed search compares like a mechanism and
// GetAlgorithmInfo is not called with a negative index.
CK_ULONG_VALUE MechanismAt(int32_t index) {
  return index < 0 ? ~CK_ULONG_VALUE(0) : PKCS11AlgorithmConverter().GetAlgorithmInfo(index).Mechanism;
}

TEST(PKCS11AlgorithmConverter, FindByAlgorithmModeAndOperation) {
  auto& conv = PKCS11AlgorithmConverter();
  // Mode 0 with AES leads to the CBC rows, where pad picks CKM_AES_CBC_PAD or CKM_AES_CBC.
  struct {
    int32_t alg, mode, op;
    bool pad;
    const char* mech;  // null: no row
  } cases[] = {
      {0x7401, 0, 4, false, "CKM_RSA_PKCS"},  // not the key-pair generation row
      {0x7401, 0, 8, false, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
      {0x7005, 0, 1, true, "CKM_AES_CBC_PAD"},
      {0x7005, 0, 1, false, "CKM_AES_CBC"},
      {0x7005, 5, 1, true, "CKM_AES_ECB"},  // ECB whatever the padding
      {0x7005, 5, 1, false, "CKM_AES_ECB"},
      {0x7101, 0, 7, false, "CKM_SHA_1"},
      {0x7101, 0, 3, false, nullptr},  // a hash does not sign
      {0x7406, 0, 3, false, "CKM_ECDSA"},
      {0x7409, 0, 9, false, "CKM_ECDH1_DERIVE"},
      {0x7FFF, 0, 7, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mech ? c.mech : "none");
    EXPECT_EQ(MechanismAt(conv.Find(c.alg, c.mode, c.op, c.pad)), c.mech ? Header(c.mech) : ~CK_ULONG_VALUE(0));
  }
  // Row 0 generates keys and row 2, CKM_RSA_X_509, has the same abilities as row 1, so this pins
  // the first match.
  EXPECT_EQ(conv.Find(0x7401, 0, 4, false), 1);
}

TEST(PKCS11AlgorithmConverter, SignatureRowsByHash) {
  auto& conv = PKCS11AlgorithmConverter();
  // Two rows carry this pair, the plain one and CKM_SHA256_RSA_PKCS_PSS; the earlier, plain one is
  // expected.
  EXPECT_EQ(MechanismAt(conv.FindSignatureAlgorithmInfo(0x7401, 0x7104)), Header("CKM_SHA256_RSA_PKCS"));
  EXPECT_EQ(MechanismAt(conv.FindSignatureAlgorithmInfo(0x7401, 0x7101)), Header("CKM_SHA1_RSA_PKCS"));
  EXPECT_EQ(conv.FindSignatureAlgorithmInfo(0x7401, 0x7107), -1);  // no SHA-224 row
  // The AES rows also hold 0x7FFF as hash, so matching on algorithm and hash alone would find one.
  EXPECT_EQ(conv.FindSignatureAlgorithmInfo(0x7005, 0x7FFF), -1);  // not a public-key algorithm
}

TEST(PKCS11AlgorithmConverter, RowsOfAnAlgorithm) {
  std::vector<const TElPKCS11AlgorithmInfo*> rows;
  PKCS11AlgorithmConverter().Find(0x7002, 0, rows);  // DES, mode 0: generation and the CBC rows
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->Mechanism, Header("CKM_DES_KEY_GEN"));
  EXPECT_EQ(rows[1]->Mechanism, Header("CKM_DES_CBC"));
  EXPECT_EQ(rows[2]->Mechanism, Header("CKM_DES_CBC_PAD"));
  rows.clear();
  PKCS11AlgorithmConverter().Find(0x7002, 5, rows);  // ECB only
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->Mechanism, Header("CKM_DES_ECB"));
  rows.clear();
  // The fourth row, CKM_DSA_PARAMETER_GEN, stands near the end of the table, far from the other
  // three, so the search must not stop at the end of a block.
  PKCS11AlgorithmConverter().Find(0x7402, 0, rows);  // DSA: every row
  EXPECT_EQ(rows.size(), 4u);
}

// From a mechanism to its algorithm and back.
TEST(PKCS11AlgorithmConverter, MechanismsAndAlgorithmsBothWays) {
  auto& conv = PKCS11AlgorithmConverter();
  // The gen flag must agree with the row: the key-pair row is found with true and gives -1 with
  // false. CKM_SHA224 is in the header, or Header would throw, yet has no row.
  struct {
    const char* mech;
    int32_t mode;
    bool gen;
    int32_t algorithm;
  } byMechanism[] = {
      {"CKM_RSA_PKCS", 0, false, 0x7401},       {"CKM_RSA_PKCS_KEY_PAIR_GEN", 0, true, 0x7401},
      {"CKM_RSA_PKCS_KEY_PAIR_GEN", 0, false, -1}, {"CKM_AES_CBC_PAD", 2, false, 0x7005},
      {"CKM_AES_CBC_PAD", 5, false, -1},         {"CKM_SHA256", 0, false, 0x7104},
      {"CKM_ECDSA", 0, false, 0x7406},          {"CKM_SHA224", 0, false, -1},
  };
  for (const auto& c : byMechanism)
    EXPECT_EQ(conv.GetAlgorithmByPKCS11Mechanism(Header(c.mech), c.mode, c.gen), c.algorithm) << c.mech;
  struct {
    int32_t algorithm, mode;
    const char* mech;  // null: none
  } byAlgorithm[] = {
      {0x7401, 0, "CKM_RSA_PKCS"}, {0x7005, 5, "CKM_AES_ECB"}, {0x7005, 0, "CKM_AES_CBC"},
      {0x7101, 0, "CKM_SHA_1"},    {0x7303, 0, "CKM_SHA256_HMAC"}, {0x7107, 0, nullptr},
  };
  for (const auto& c : byAlgorithm) {
    SB_CK_MECHANISM m(1, 8, 8);
    // A marker value; a failed lookup must leave it in place.
    m.mechanism = 0xFFFF;
    EXPECT_EQ(conv.GetPKCS11MechanismByAlgorithm(c.algorithm, c.mode, m), c.mech != nullptr) << c.algorithm;
    EXPECT_EQ(m.mechanism, c.mech ? Header(c.mech) : 0xFFFF);
  }
}

}  // namespace
}  // namespace selvaro
