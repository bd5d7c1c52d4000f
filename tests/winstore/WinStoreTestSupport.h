// A "MY" store made by the store script for one test, listed through the store storage as the
// wizard lists it, with the check that no handle of the stand-in is left open (tests hold theirs
// in Held, so a failed ASSERT leaves none).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBStrUtils.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWinCertStorage.h"
#include "security/winstore/SBWinStoreKey.h"
#include "tests/crypto/ProviderTestSupport.h"
#include "tests/wincrypt/WinCryptHandles.h"

namespace selvaro::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FStore = (FDir.Path() / "store").string();
    ASSERT_EQ(ShellStatus(std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/make-store.sh " + FStore + " " SELVARO_CERTSTORE),
              0);
    setenv("SELVARO_WINCRYPT_HOME", FStore.c_str(), 1);
    // The provider's own contexts live as long as the process: made before the count.
    Win32CryptoProvider();
    InstallWin32CryptoProvider();
    FLive = SelvaroWinCryptLiveHandles();
  }
  void TearDown() override {
    FStorage.reset();
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), FLive) << "a handle was left open";
    unsetenv("SELVARO_WINCRYPT_HOME");
  }

  TElWinCertStorage& Storage() {
    if (!FStorage) {
      FStorage = std::make_unique<TElWinCertStorage>();
      FStorage->SystemStores().SetText(u"MY");
    }
    return *FStorage;
  }

  // The store's certificate of a provider kind ("csp" or "ksp"), owned by the storage.
  TElX509Certificate* Certificate(const std::string& kind) {
    const std::u16string cn = kind == "csp" ? u"Signer CSP" : u"Signer KSP";
    for (int32_t i = 0; i < Storage().GetCount(); ++i)
      if (Storage().GetCertificates(i)->GetSubjectName().CommonName == cn) return Storage().GetCertificates(i);
    ADD_FAILURE() << "no " << kind << " certificate";
    return nullptr;
  }

  // Deletes the private key that the certificate of `kind` names, as a user cleaning up the key
  // folder would, leaving the certificate and its record.
  void RemoveKeyOf(const std::string& kind) {
    TElX509Certificate* cert = Certificate(kind);
    ASSERT_NE(cert, nullptr);
    winstore::TStoreKeyRecord record;
    ASSERT_TRUE(winstore::ReadStoreKeyRecord(static_cast<PCCERT_CONTEXT>(cert->GetCertHandle()), record));
    FStorage.reset();
    const std::string name = ToLowerHex(BytesOf(ToUTF8(record.ContainerName)));
    std::error_code ec;
    const std::filesystem::path keys = std::filesystem::path(FStore) / "keys";
    const uintmax_t removed = record.ProvType == 0 ? std::filesystem::remove(keys / "ksp" / (name + ".pem"), ec)
                                                   : std::filesystem::remove_all(keys / "csp" / name, ec);
    ASSERT_GT(removed, 0u) << "the key of " << kind << " was not where the record says";
  }

  // openssl's digest of a file, in upper-case hex.
  static std::string OpensslDigestHex(const std::string& name, const std::string& file) {
    const std::string out = file + "." + name;
    EXPECT_EQ(ShellStatus("openssl dgst -" + name + " -binary -out " + out + " " + file), 0);
    return ToHex(ReadFileBytes(out));
  }

  TempDir FDir;
  std::string FStore;
  std::unique_ptr<TElWinCertStorage> FStorage;
  DWORD FLive = 0;
};

}  // namespace selvaro::testing
