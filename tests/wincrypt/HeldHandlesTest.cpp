// A test stopped half-way by a failed ASSERT leaves no handle open when it holds its handles in
// Held; the fixture's open-handle check, which would blame the test's own early return, stays quiet.
// The stopped tests run (though disabled) only as children of the test below.
#include <cstdio>
#include <filesystem>

#include "tests/wincrypt/WinCryptTestSupport.h"

namespace selvaro::testing {
namespace {

class HeldHandlesChild : public WinCryptTest {};
class HeldHandles : public WinCryptTest {};

// Everything a key test opens, CSP and key storage alike, then a failed ASSERT.
TEST_F(HeldHandlesChild, DISABLED_StopsWithEverythingHeld) {
  ProvInfo csp, ksp;
  ASSERT_NO_FATAL_FAILURE(ImportKey("rsa1024", "csp", false, csp));
  ASSERT_NO_FATAL_FAILURE(Import("rsa1024e3", "ksp", true));
  HeldStore store(CertOpenSystemStoreW(0, u"MY"));
  const std::vector<HeldCert> certs = CertificatesIn(store);
  for (const HeldCert& c : certs)
    if (ReadProvInfo(c, ksp) && ksp.type == 0) break;
  ProvInfo firstRecord;
  HeldCert first = FirstInMy(firstRecord);
  HeldProv prov;
  HeldKey key;
  HeldHash hash;
  ASSERT_TRUE(CryptAcquireContextW(prov.put(), csp.container.c_str(), nullptr, csp.type, 0));
  ASSERT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, key.put()));
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, hash.put()));
  HeldNCrypt storage, storageKey;
  ASSERT_EQ(NCryptOpenStorageProvider(storage.put(), ksp.provider.c_str(), 0), 0);
  ASSERT_EQ(NCryptOpenKey(storage, storageKey.put(), ksp.container.c_str(), 0, 0), 0);
  std::printf("handles open when stopped: %u\n", static_cast<unsigned>(SelvaroWinCryptLiveHandles()));
  ASSERT_TRUE(false) << "stopped on purpose";
}

// The same handles bare: the check must see them.
TEST_F(HeldHandlesChild, DISABLED_StopsWithBareHandles) {
  ProvInfo csp;
  ASSERT_NO_FATAL_FAILURE(ImportKey("rsa1024", "csp", false, csp));
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  HCRYPTPROV prov = 0;
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, csp.container.c_str(), nullptr, csp.type, 0));
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  ASSERT_TRUE(false) << "stopped on purpose";
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);
  CertCloseStore(store, 0);
}

ToolResult RunChild(const std::string& test) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return RunTool({self, "--gtest_also_run_disabled_tests", "--gtest_filter=HeldHandlesChild." + test});
}

TEST_F(HeldHandles, AFailedAssertLeavesNoHandleOpen) {
  const ToolResult held = RunChild("DISABLED_StopsWithEverythingHeld");
  const std::string heldOut = held.out + held.err;
  EXPECT_NE(held.status, 0) << heldOut;
  EXPECT_NE(heldOut.find("stopped on purpose"), std::string::npos) << heldOut;
  EXPECT_NE(heldOut.find("handles open when stopped: "), std::string::npos) << "the child got as far as the stop";
  EXPECT_EQ(heldOut.find("a handle was left open"), std::string::npos) << heldOut;
  EXPECT_EQ(heldOut.find("LeakSanitizer"), std::string::npos) << heldOut;

  const ToolResult bare = RunChild("DISABLED_StopsWithBareHandles");
  const std::string bareOut = bare.out + bare.err;
  EXPECT_NE(bareOut.find("stopped on purpose"), std::string::npos) << bareOut;
  EXPECT_NE(bareOut.find("a handle was left open"), std::string::npos) << bareOut;
}

// Held frees what it holds once, hands it back on release, and frees the old handle when a call
// fills it anew.
TEST_F(HeldHandles, FreeOnceReleaseAndRefill) {
  const DWORD start = SelvaroWinCryptLiveHandles();
  {
    HeldProv prov;
    ASSERT_TRUE(CryptAcquireContextW(prov.put(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), start + 1);
    ASSERT_TRUE(CryptAcquireContextW(prov.put(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), start + 1) << "the first context was freed by put()";
    HeldProv moved = std::move(prov);
    EXPECT_EQ(prov.get(), 0u);
    const HCRYPTPROV bare = moved.release();
    EXPECT_EQ(moved.get(), 0u);
    EXPECT_TRUE(CryptReleaseContext(bare, 0));
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), start);
    HeldStore memory(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), start + 1);
  }
  EXPECT_EQ(SelvaroWinCryptLiveHandles(), start);
}

}  // namespace
}  // namespace selvaro::testing
