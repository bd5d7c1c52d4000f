// What the store provider offers under each set of options: the CSPs it opens (in their order),
// and its answers for algorithms and operations as the CSPs' announcements and the algorithm
// table make them. Each row names the options changed from the defaults.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBCryptoProvBuiltIn.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "tests/crypto/ProviderTestSupport.h"

namespace selvaro::testing {
namespace {

// Checks which CSPs the store provider lists and which algorithms and operations it answers for as
// its options change. The fixture works on the one shared provider: Apply resets the options to
// their defaults, makes a test's change and rebuilds the CSP list, and the queries then run
// against that list. TearDown restores the saved options and rebuilds once more. A separate test
// follows the reference counts of CNG storage provider handles from opening to the last release.
constexpr int32_t kAES128 = 0x7005, k3DES = 0x7003, kDES = 0x7002;
constexpr int32_t kSignDetached = SB_OPTYPE_SIGN_DETACHED, kVerifyDetached = SB_OPTYPE_VERIFY_DETACHED;

class ProviderTables : public ::testing::Test {
 protected:
  void SetUp() override {
    FProvider = Win32CryptoProvider();
    FSaved.Assign(FProvider->Win32Options());
  }
  void TearDown() override {
    FProvider->Win32Options().Assign(FSaved);
    // The CSP list is built from the options, so restoring them is not enough; without this
    // rebuild later tests would still see the list of the last Apply.
    FProvider->RefreshProviderInfos();
  }
  // The options as the row sets them, with the CSP list rebuilt from them.
  void Apply(const std::function<void(TElWin32CryptoProviderOptions&)>& change) {
    TElWin32CryptoProviderOptions& o = FProvider->Win32Options();
    // Starting from a default-constructed set keeps changes from adding up: a row that turns on
    // FIPSMode leaves no trace in the next one. The rebuild has to come after the change, since it
    // reads the options.
    o.Assign(TElWin32CryptoProviderOptions());
    change(o);
    FProvider->RefreshProviderInfos();
  }
  // Lists the entries in the provider's own order, so comparing the whole vector checks order as
  // well as presence. The CNG entry appears under a fixed label instead of its name.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& info : FProvider->ProviderInfos())
      names.push_back(info->IsCNG() ? "(CNG)" : ToUTF8(info->ProviderName()));
    return names;
  }

  TElWin32CryptoProvider* FProvider = nullptr;
  TElWin32CryptoProviderOptions FSaved;
};

TEST_F(ProviderTables, TheDefaultsOpenTheirCSPsInOrderAndSignOnly) {
  Apply([](TElWin32CryptoProviderOptions&) {});
  // The GOST CSPs are not on this system: an option whose CSP cannot be acquired lists nothing.
  EXPECT_EQ(Names(), (std::vector<std::string>{
                         "Microsoft Base Cryptographic Provider v1.0", "Microsoft Strong Cryptographic Provider",
                         "Microsoft Enhanced Cryptographic Provider v1.0",
                         "Microsoft Enhanced RSA and AES Cryptographic Provider",
                         "Microsoft Base DSS Cryptographic Provider",
                         "Microsoft Base DSS and Diffie-Hellman Cryptographic Provider",
                         "Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider",
                         "Microsoft RSA SChannel Cryptographic Provider", "Microsoft DH SChannel Cryptographic Provider",
                         "(CNG)"}));
  // Two RSA keys that differ in the provider that made them. The same query must accept the
  // provider's own key and refuse the other, so the answer depends on the key's owner and not just
  // on the algorithm.
  auto builtInKey = TElBuiltInCryptoProvider::DefaultInstance()->CreateKey(SB_ALGORITHM_PK_RSA, 0);
  auto ownKey = FProvider->CreateKey(SB_ALGORITHM_PK_RSA, 0);
  EXPECT_TRUE(FProvider->IsOperationSupported(kSignDetached, SB_ALGORITHM_PK_RSA, 0, nullptr, nullptr));
  EXPECT_TRUE(FProvider->IsOperationSupported(kSignDetached, SB_ALGORITHM_PK_RSA, 0, ownKey.get(), nullptr));
  EXPECT_FALSE(FProvider->IsOperationSupported(kSignDetached, SB_ALGORITHM_PK_RSA, 0, builtInKey.get(), nullptr))
      << "a key of another provider";
  EXPECT_FALSE(FProvider->IsOperationSupported(SB_OPTYPE_SIGN, SB_ALGORITHM_PK_RSA, 0, nullptr, nullptr))
      << "plain signing is never offered";
  // By default only the private half of RSA is offered: detached signing and decryption, but
  // neither verification nor encryption. The "non-private" rows of the next test turn those two
  // on.
  EXPECT_FALSE(FProvider->IsOperationSupported(kVerifyDetached, SB_ALGORITHM_PK_RSA, 0, nullptr, nullptr));
  EXPECT_FALSE(FProvider->IsOperationSupported(SB_OPTYPE_ENCRYPT, SB_ALGORITHM_PK_RSA, 0, nullptr, nullptr));
  EXPECT_TRUE(FProvider->IsOperationSupported(SB_OPTYPE_DECRYPT, SB_ALGORITHM_PK_RSA, 0, nullptr, nullptr));
  EXPECT_FALSE(FProvider->IsAlgorithmSupported(SB_ALGORITHM_DGST_SHA256, 0)) << "hashing is off by default";
  EXPECT_FALSE(FProvider->IsAlgorithmSupported(kAES128, 0)) << "symmetric ciphers are off by default";
  EXPECT_TRUE(FProvider->IsAlgorithmSupported(SB_ALGORITHM_PK_ECDSA, 0)) << "the CNG entry's";
  EXPECT_TRUE(FProvider->IsAlgorithmSupported(SB_ALGORITHM_PK_DSA, 0));
  // Each key goes back to the provider that created it.
  FProvider->ReleaseKey(ownKey);
  TElBuiltInCryptoProvider::DefaultInstance()->ReleaseKey(builtInKey);
}

TEST_F(ProviderTables, AlgorithmsAndOperationsPerOptionSet) {
  // One query and its expected answer. Options is only the label for the failure trace; Change is
  // what actually sets the options.
  struct TRow {
    const char* Options;
    std::function<void(TElWin32CryptoProviderOptions&)> Change;
    int32_t Operation;  // -1: IsAlgorithmSupported with mode 0
    int32_t Algorithm;
    bool Supported;
  };
  auto hashing = [](TElWin32CryptoProviderOptions& o) { o.UseForHashingOperations = true; };
  // The chained assignment turns on both flags. FIPSMode alone would not do for these rows,
  // because hashing is off by default and would be refused for that reason.
  auto hashingFIPS = [](TElWin32CryptoProviderOptions& o) { o.UseForHashingOperations = o.FIPSMode = true; };
  auto symmetric = [](TElWin32CryptoProviderOptions& o) { o.UseForSymmetricKeyOperations = true; };
  auto symmetricFIPS = [](TElWin32CryptoProviderOptions& o) { o.UseForSymmetricKeyOperations = o.FIPSMode = true; };
  // Switches off the other CSPs by name. The base RSA CSP is not mentioned, so it keeps its
  // default and stays as the one that can answer; hashing and symmetric ciphers are on, so a
  // refusal comes from what that CSP lacks.
  auto baseOnly = [](TElWin32CryptoProviderOptions& o) {
    o.UseForHashingOperations = o.UseForSymmetricKeyOperations = true;
    o.UseStrongCSP = o.UseEnhancedCSP = o.UseAESCSP = o.UseDSSCSP = o.UseBaseDSSDHCSP = o.UseEnhancedDSSDHCSP =
        o.UseRSASchannelCSP = o.UseDHSchannelCSP = o.UseCPGOST = o.UseCNGProvider = false;
  };
  auto nonPrivate = [](TElWin32CryptoProviderOptions& o) { o.UseForNonPrivateOperations = true; };
  auto noPublicKey = [](TElWin32CryptoProviderOptions& o) { o.UseForPublicKeyOperations = false; };
  // Rows are best read in pairs. MD5 is offered with hashing on and refused once FIPS is added,
  // and RC4 and DES fare the same among the ciphers, while SHA-1, SHA-384, AES-128 and 3DES are
  // still offered under FIPS.
  const std::vector<TRow> rows = {
      {"hashing", hashing, -1, SB_ALGORITHM_DGST_SHA256, true},
      {"hashing", hashing, -1, SB_ALGORITHM_DGST_MD5, true},
      {"hashing", hashing, -1, SB_ALGORITHM_DGST_SHA224, false},  // no CSP announces it
      {"hashing", hashing, SB_OPTYPE_HASH, SB_ALGORITHM_DGST_SHA512, true},
      {"hashing", hashing, -1, SB_ALGORITHM_MAC_HMACSHA256, true},
      {"hashing, FIPS", hashingFIPS, -1, SB_ALGORITHM_DGST_SHA1, true},
      {"hashing, FIPS", hashingFIPS, -1, SB_ALGORITHM_DGST_SHA384, true},
      {"hashing, FIPS", hashingFIPS, -1, SB_ALGORITHM_DGST_MD5, false},
      {"hashing, FIPS", hashingFIPS, -1, SB_ALGORITHM_DGST_MD2, false},
      {"symmetric", symmetric, -1, kAES128, true},
      {"symmetric", symmetric, -1, SB_ALGORITHM_CNT_RC4, true},
      {"symmetric", symmetric, -1, kDES, true},
      {"symmetric", symmetric, SB_OPTYPE_ENCRYPT, kAES128, true},
      {"symmetric", symmetric, SB_OPTYPE_HASH, kAES128, false},
      {"symmetric, FIPS", symmetricFIPS, -1, kAES128, true},
      {"symmetric, FIPS", symmetricFIPS, -1, k3DES, true},
      {"symmetric, FIPS", symmetricFIPS, -1, SB_ALGORITHM_CNT_RC4, false},
      {"symmetric, FIPS", symmetricFIPS, -1, kDES, false},
      {"Base CSP only", baseOnly, -1, SB_ALGORITHM_DGST_SHA256, false},  // SHA-2 is the AES CSP's
      {"Base CSP only", baseOnly, -1, SB_ALGORITHM_DGST_SHA1, true},
      {"Base CSP only", baseOnly, -1, kAES128, false},
      {"Base CSP only", baseOnly, -1, SB_ALGORITHM_PK_ECDSA, false},  // no CNG entry
      {"Base CSP only", baseOnly, kSignDetached, SB_ALGORITHM_PK_RSA, true},
      {"non-private", nonPrivate, kVerifyDetached, SB_ALGORITHM_PK_RSA, true},
      {"non-private", nonPrivate, SB_OPTYPE_ENCRYPT, SB_ALGORITHM_PK_RSA, true},
      {"non-private", nonPrivate, kVerifyDetached, SB_ALGORITHM_PK_ECDSA, true},
      {"non-private", nonPrivate, SB_OPTYPE_ENCRYPT, SB_ALGORITHM_PK_ECDSA, false},  // sign only
      {"no public key", noPublicKey, kSignDetached, SB_ALGORITHM_PK_RSA, false},
      {"no public key", noPublicKey, -1, SB_ALGORITHM_PK_RSA, false},
  };
  for (const TRow& row : rows) {
    // Several rows share a label, so the operation and algorithm numbers are needed to tell which
    // one failed.
    SCOPED_TRACE(std::string(row.Options) + ", operation " + std::to_string(row.Operation) + ", algorithm " +
                 std::to_string(row.Algorithm));
    Apply(row.Change);
    // A negative operation selects the algorithm query. The other rows ask about an operation
    // without giving a key, so the answer rests on the options and the CSPs alone.
    const bool answer = row.Operation < 0
                            ? FProvider->IsAlgorithmSupported(row.Algorithm, 0)
                            : FProvider->IsOperationSupported(row.Operation, row.Algorithm, 0, nullptr, nullptr);
    EXPECT_EQ(answer, row.Supported);
  }
}

TEST_F(ProviderTables, ModesFIPSEntriesAndAlgorithmProperties) {
  Apply([](TElWin32CryptoProviderOptions& o) { o.UseForSymmetricKeyOperations = o.UseForHashingOperations = true; });
  EXPECT_TRUE(FProvider->IsAlgorithmSupported(kAES128, 2));
  EXPECT_FALSE(FProvider->IsAlgorithmSupported(kAES128, 3)) << "a symmetric mode of 3 or more";
  // The two properties use different units: the digest size is in bits, 160 for SHA-1's 20 bytes,
  // whereas the block size below is in bytes, 16 for AES.
  EXPECT_EQ(GetIntegerPropFromBuffer(FProvider->GetAlgorithmProperty(SB_ALGORITHM_DGST_SHA1, 0, SB_ALGPROP_DIGEST_SIZE)),
            160)
      << "the CSP's bit length";
  EXPECT_EQ(GetIntegerPropFromBuffer(FProvider->GetAlgorithmProperty(kAES128, 0, SB_ALGPROP_BLOCK_SIZE)), 16);
  // Under FIPS only the FIPS-compliant CSPs are consulted, and only for their FIPS algorithms.
  Apply([](TElWin32CryptoProviderOptions& o) { o.FIPSMode = true; });
  // The list may hold CSPs that are not FIPS-compliant even in FIPS mode, so the names are
  // filtered by each entry's own flag before the comparison.
  std::vector<std::string> fips;
  for (const auto& info : FProvider->ProviderInfos())
    if (info->FIPSCompliant()) fips.push_back(ToUTF8(info->ProviderName()));
  EXPECT_EQ(fips, (std::vector<std::string>{"Microsoft Enhanced Cryptographic Provider v1.0",
                                            "Microsoft Enhanced RSA and AES Cryptographic Provider",
                                            "Microsoft Enhanced DSS and Diffie-Hellman Cryptographic Provider"}));
  // ECDSA is supported under the defaults, as the first test shows, so FIPSMode is what takes it
  // away here. RSA signing remains because compliant CSPs offer it.
  EXPECT_FALSE(FProvider->IsAlgorithmSupported(SB_ALGORITHM_PK_ECDSA, 0)) << "the CNG entry is not FIPS-compliant";
  EXPECT_TRUE(FProvider->IsOperationSupported(kSignDetached, SB_ALGORITHM_PK_RSA, 0, nullptr, nullptr));
}

// Two opens of one key storage provider are two handles, each counted on its own.
TEST(CNGHandleManager, EachOpenIsItsOwnHandle) {
  TElCNGCryptoProviderHandleManager& manager = CNGCryptoProviderHandleManager();
  // Other handles may be open already, so the checks below compare with this starting count
  // instead of with zero.
  const DWORD live = SelvaroWinCryptLiveHandles();
  NCRYPT_PROV_HANDLE a = 0, b = 0;
  ASSERT_EQ(manager.OpenCNGStorageProvider(a, u"Microsoft Software Key Storage Provider", 0), 0);
  ASSERT_EQ(manager.OpenCNGStorageProvider(b, u"Microsoft Software Key Storage Provider", 0), 0);
  EXPECT_NE(a, b);
  // An open counts as one reference, so this takes a from 1 to 2 while b stays at 1. The first
  // free brings a back to 1 and closes nothing, which leaves both handles live; the second brings
  // it to 0 and closes it.
  manager.CNGStorageProviderAddRef(a);
  EXPECT_EQ(manager.RefCount(a), 2);
  EXPECT_EQ(manager.RefCount(b), 1);
  manager.FreeCNGStorageProvider(a);
  EXPECT_EQ(manager.RefCount(a), 1) << "still open";
  EXPECT_EQ(SelvaroWinCryptLiveHandles(), live + 2);
  manager.FreeCNGStorageProvider(a);
  manager.FreeCNGStorageProvider(b);
  // A handle the manager no longer knows reports a count of 0 instead of failing.
  EXPECT_EQ(manager.RefCount(a), 0);
  EXPECT_EQ(SelvaroWinCryptLiveHandles(), live);
  manager.FreeCNGStorageProvider(a);  // unknown by now: ignored
  NCRYPT_PROV_HANDLE none = 0;
  // A failed open returns a nonzero status and must leave the number of live handles as it was.
  EXPECT_NE(manager.OpenCNGStorageProvider(none, u"No Such Key Storage Provider", 0), 0);
  EXPECT_EQ(SelvaroWinCryptLiveHandles(), live);
}

}  // namespace
}  // namespace selvaro::testing
