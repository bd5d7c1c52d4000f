#include <gtest/gtest.h>

#include "security/pkcs11/SBPKCS11AlgorithmConverter.h"

namespace selvaro {
namespace {

CK_ULONG_VALUE MechanismAt(int32_t index) {
  return index < 0 ? ~CK_ULONG_VALUE(0) : PKCS11AlgorithmConverter().GetAlgorithmInfo(index).Mechanism;
}

TEST(PKCS11AlgorithmConverter, FindByAlgorithmModeAndOperation) {
  auto& conv = PKCS11AlgorithmConverter();
  EXPECT_EQ(conv.AlgorithmInfoCount(), 76);
  struct {
    int32_t alg, mode, op;
    bool pad;
    CK_ULONG_VALUE mech;  // all ones: no row
  } cases[] = {
      {0x7401, 0, 4, false, 0x1},        // CKM_RSA_PKCS, not the key-pair generation row
      {0x7401, 0, 8, false, 0x0},        // generation
      {0x7005, 0, 1, true, 0x1085},      // AES CBC with padding
      {0x7005, 0, 1, false, 0x1082},     // AES CBC
      {0x7005, 5, 1, true, 0x1081},      // ECB whatever the padding
      {0x7005, 5, 1, false, 0x1081},
      {0x7101, 0, 7, false, 0x220},      // SHA-1 digest
      {0x7101, 0, 3, false, ~0ull},      // a hash does not sign
      {0x7406, 0, 3, false, 0x1041},     // ECDSA
      {0x7409, 0, 9, false, 0x1050},     // ECDH derive
      {0x7FFF, 0, 7, false, ~0ull},
  };
  for (const auto& c : cases) {
    int32_t index = conv.Find(c.alg, c.mode, c.op, c.pad);
    EXPECT_EQ(MechanismAt(index), c.mech) << std::hex << c.alg << " op " << c.op;
  }
  EXPECT_EQ(conv.Find(0x7401, 0, 4, false), 1);
}

TEST(PKCS11AlgorithmConverter, SignatureRowsByHash) {
  auto& conv = PKCS11AlgorithmConverter();
  EXPECT_EQ(MechanismAt(conv.FindSignatureAlgorithmInfo(0x7401, 0x7104)), 0x40u);  // not the PSS row
  EXPECT_EQ(MechanismAt(conv.FindSignatureAlgorithmInfo(0x7401, 0x7101)), 0x6u);
  EXPECT_EQ(conv.FindSignatureAlgorithmInfo(0x7401, 0x7107), -1);  // no SHA-224 row
  EXPECT_EQ(conv.FindSignatureAlgorithmInfo(0x7005, 0x7FFF), -1);  // not a public-key algorithm
}

TEST(PKCS11AlgorithmConverter, RowsOfAnAlgorithm) {
  std::vector<const TElPKCS11AlgorithmInfo*> rows;
  PKCS11AlgorithmConverter().Find(0x7002, 0, rows);  // DES, mode 0: generation and the CBC rows
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->Mechanism, 0x120u);
  EXPECT_EQ(rows[1]->Mechanism, 0x122u);
  EXPECT_EQ(rows[2]->Mechanism, 0x125u);
  rows.clear();
  PKCS11AlgorithmConverter().Find(0x7002, 5, rows);  // ECB only
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->Mechanism, 0x121u);
  rows.clear();
  PKCS11AlgorithmConverter().Find(0x7402, 0, rows);  // DSA: every row
  EXPECT_EQ(rows.size(), 4u);
}

}  // namespace
}  // namespace selvaro
