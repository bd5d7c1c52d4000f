// A private store folder per test, certificates with keys put into "MY" as a user would (an
// openssl-made PKCS#12 file through selvaro-certstore's import), and the check that no handle is
// left open.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "tests/crypto/ProviderTestSupport.h"

namespace selvaro::testing {

class WinCryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLiveAtStart = SelvaroWinCryptLiveHandles();
    FHome = (FDir.Path() / "home").string();
    ASSERT_EQ(mkdir(FHome.c_str(), 0700), 0);
    const char* old = std::getenv("SELVARO_WINCRYPT_HOME");
    if (old != nullptr) FOldHome = old;
    FHadHome = old != nullptr;
    setenv("SELVARO_WINCRYPT_HOME", FHome.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), FLiveAtStart) << "a handle was left open";
    if (FHadHome) setenv("SELVARO_WINCRYPT_HOME", FOldHome.c_str(), 1);
    else unsetenv("SELVARO_WINCRYPT_HOME");
  }

  // A self-signed certificate over the fixture key `keyName`, exported with password "test".
  std::string MakePfx(const std::string& keyName, const std::string& cn) {
    std::string key = RsaKeyFixture(keyName);
    std::string cert = (FDir.Path() / (cn + ".crt")).string();
    std::string p12 = (FDir.Path() / (cn + ".p12")).string();
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + key + " -subj '/CN=" + cn + "' -days 30 -out " + cert +
                     " 2>/dev/null"),
              0);
    EXPECT_EQ(ShellStatus("openssl pkcs12 -export -inkey " + key + " -in " + cert + " -name " + cn + " -passout pass:test -out " +
                     p12),
              0);
    return p12;
  }

  // The public half of a fixture key as a PEM file.
  std::string PublicPem(const std::string& keyName) {
    std::string out = (FDir.Path() / (keyName + ".pub.pem")).string();
    EXPECT_EQ(ShellStatus("openssl rsa -in " + RsaKeyFixture(keyName) + " -pubout -out " + out + " 2>/dev/null"), 0);
    return out;
  }

  // Runs selvaro-certstore with `input` on its standard input; returns the exit status.
  int CertStore(const std::string& args, const std::string& input = "", std::string* output = nullptr) {
    std::string out = (FDir.Path() / "certstore.out").string();
    std::string in = (FDir.Path() / "certstore.in").string();
    FDir.Write("certstore.in", BytesOf(input));
    const int status = std::system((std::string(SELVARO_CERTSTORE) + " " + args + " <" + in + " >" + out + " 2>&1").c_str());
    const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (output != nullptr) {
      ByteArray text = ReadFileBytes(out);
      output->assign(text.begin(), text.end());
    }
    return rc;
  }

  void Import(const std::string& keyName, const std::string& cn, bool ksp) {
    std::string output;
    ASSERT_EQ(CertStore("import " + MakePfx(keyName, cn) + (ksp ? " --ksp" : ""), "test\n", &output), 0) << output;
  }

  TempDir FDir;
  std::string FHome;

 private:
  DWORD FLiveAtStart = 0;
  std::string FOldHome;
  bool FHadHome = false;
};

// The key-provider record of a certificate context, with the size query first.
struct ProvInfo {
  std::u16string container, provider;
  DWORD type = 0, flags = 0, keySpec = 0;
};
inline bool ReadProvInfo(PCCERT_CONTEXT cert, ProvInfo& out) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
  std::vector<uint8_t> buffer(size);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return false;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  out = {info->pwszContainerName, info->pwszProvName, info->dwProvType, info->dwFlags, info->dwKeySpec};
  return true;
}

// The first certificate of "MY" and its record; the context is the caller's.
inline PCCERT_CONTEXT FirstInMy(ProvInfo& info) {
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  if (store == nullptr) return nullptr;
  PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
  CertCloseStore(store, 0);
  if (cert != nullptr && !ReadProvInfo(cert, info)) {
    CertFreeCertificateContext(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace selvaro::testing
