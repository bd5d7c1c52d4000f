// Entry points bound on first call: through the platform stand-in, the fallback values when a
// library or export is missing, absolute paths only, and a new look after a failed one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/dl/SelvaroDl.h"
#include "security/winstore/SBWinCrypt.h"
#include "tests/crypto/ProviderTestSupport.h"

namespace selvaro::testing {
namespace {

class LateBound : public ::testing::Test {
 protected:
  void SetUp() override {
    FLive = SelvaroWinCryptLiveHandles();
    FHome = (FDir.Path() / "home").string();
    ASSERT_EQ(mkdir(FHome.c_str(), 0700), 0);
    setenv("SELVARO_WINCRYPT_HOME", FHome.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SELVARO_WINCRYPT_HOME");
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), FLive);
  }
  TempDir FDir;
  std::string FHome;
  DWORD FLive = 0;
};

TEST_F(LateBound, KeyAndStoreFunctionsReachTheStandIn) {
  NCRYPT_PROV_HANDLE prov = 0;
  ASSERT_EQ(selvaro::NCryptOpenStorageProvider(&prov, nullptr, 0), 0);
  DWORD got = 0;
  ASSERT_EQ(selvaro::NCryptGetProperty(prov, u"Name", nullptr, 0, &got, 0), 0);
  std::u16string name(got / 2, u'\0');
  ASSERT_EQ(selvaro::NCryptGetProperty(prov, u"Name", reinterpret_cast<BYTE*>(name.data()), got, &got, 0), 0);
  EXPECT_EQ(name, std::u16string(u"Microsoft Software Key Storage Provider") + u'\0');
  NCRYPT_KEY_HANDLE key = 0;
  EXPECT_EQ(static_cast<DWORD>(selvaro::NCryptOpenKey(prov, &key, u"absent", 0, 0)), NTE_BAD_KEYSET);
  EXPECT_EQ(selvaro::NCryptFreeObject(prov), 0);
  EXPECT_EQ(static_cast<DWORD>(selvaro::NCryptFreeObject(prov)), NTE_INVALID_HANDLE);

  EXPECT_EQ(std::u16string(selvaro::CryptFindLocalizedName(u"MY")), u"Personal");
  CertCloseStore(CertOpenSystemStoreW(0, u"MY"), 0);
  int stores = 0;
  auto count = [](const void*, DWORD, CERT_SYSTEM_STORE_INFO*, void*, void* arg) -> BOOL {
    ++*static_cast<int*>(arg);
    return 1;
  };
  EXPECT_TRUE(selvaro::CertEnumSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, nullptr, &stores, count));
  EXPECT_EQ(stores, 1);
}

// Bound addresses are kept for the process's life, so this runs in a fresh process.
TEST(LateBoundDialogs, NotAvailableUntilAnAbsolutePathMapsThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int token = 0;
        BOOL changed = 0;
        bool ok = selvaro::CryptUIDlgViewCertificate(&token, &changed) == 0 &&
                  selvaro::CryptUIDlgSelectCertificate(&token) == nullptr &&
                  selvaro::CryptUIWizImport(0, nullptr, nullptr, nullptr, nullptr) == 0;
        // A bare or relative name is never searched for.
        std::string stub = SELVARO_TEST_CRYPTUI;
        SetModuleNamePath("cryptui.dll", std::filesystem::relative(stub).string());
        ok = ok && selvaro::CryptUIDlgSelectCertificate(&token) == nullptr;
        // The failed lookups are repeated: once mapped, the calls arrive with their arguments.
        SetModuleNamePath("cryptui.dll", stub);
        ok = ok && selvaro::CryptUIDlgViewCertificate(&token, &changed) == 7 && changed == 1 &&
             selvaro::CryptUIDlgSelectCertificate(&token) == reinterpret_cast<PCCERT_CONTEXT>(&token);
        // An export the library lacks stays unavailable.
        ok = ok && selvaro::CryptUIWizImport(0, nullptr, nullptr, nullptr, nullptr) == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without the key storage library every key storage call answers -1; run in a fresh process so
// that nothing is bound yet.
TEST(LateBoundMissing, KeyStorageFunctionsAnswerMinusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetModuleNamePath("ncrypt.dll", "/nonexistent/ncrypt.so");
        NCRYPT_PROV_HANDLE prov = 0;
        NCRYPT_KEY_HANDLE key = 0;
        DWORD got = 0;
        bool all = selvaro::NCryptOpenStorageProvider(&prov, nullptr, 0) == -1 &&
                   selvaro::NCryptOpenKey(1, &key, u"k", 0, 0) == -1 &&
                   selvaro::NCryptGetProperty(1, u"Name", nullptr, 0, &got, 0) == -1 &&
                   selvaro::NCryptSignHash(1, nullptr, nullptr, 0, nullptr, 0, &got, 0) == -1 &&
                   selvaro::NCryptVerifySignature(1, nullptr, nullptr, 0, nullptr, 0, 0) == -1 &&
                   selvaro::NCryptDecrypt(1, nullptr, 0, nullptr, nullptr, 0, &got, 0) == -1 &&
                   selvaro::NCryptImportKey(1, 0, u"RSAPUBLICBLOB", nullptr, &key, nullptr, 0, 0) == -1 &&
                   selvaro::NCryptFreeObject(1) == -1 && prov == 0;
        std::exit(all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace selvaro::testing
