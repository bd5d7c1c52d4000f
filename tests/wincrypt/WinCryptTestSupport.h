// A private store folder per test, certificates with keys put into "MY" as a user would (an
// openssl-made PKCS#12 file through selvaro-certstore's import), and the check that no handle is
// left open. Tests hold their handles in Held (WinCryptHandles.h), so a failed ASSERT leaves none.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "tests/crypto/ProviderTestSupport.h"
#include "tests/wincrypt/WinCryptHandles.h"

namespace selvaro::testing {

// The key-provider record of a certificate context.
struct ProvInfo {
  std::u16string container, provider;
  DWORD type = 0, flags = 0, keySpec = 0;
};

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

  // A self-signed certificate over the fixture key `keyName`, exported with password "test" and
  // the further `exportOptions` of openssl pkcs12.
  std::string MakePfx(const std::string& keyName, const std::string& cn, const std::string& exportOptions = "") {
    std::string key = RsaKeyFixture(keyName);
    std::string cert = (FDir.Path() / (cn + ".crt")).string();
    std::string p12 = (FDir.Path() / (cn + ".p12")).string();
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + key + " -subj '/CN=" + cn + "' -days 30 -out " + cert +
                     " 2>/dev/null"),
              0);
    EXPECT_EQ(ShellStatus("openssl pkcs12 -export -inkey " + key + " -in " + cert + " -name " + cn + " -passout pass:test -out " +
                     p12 + " " + exportOptions),
              0);
    return p12;
  }

  // The same over a P-256 key made here; the certificate stays beside it as <cn>.crt.
  std::string MakeEcPfx(const std::string& cn) {
    std::string key = (FDir.Path() / (cn + ".key")).string();
    std::string cert = (FDir.Path() / (cn + ".crt")).string();
    std::string p12 = (FDir.Path() / (cn + ".p12")).string();
    EXPECT_EQ(ShellStatus("openssl ecparam -name prime256v1 -genkey -noout -out " + key), 0);
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + key + " -subj '/CN=" + cn + "' -days 30 -out " + cert +
                          " 2>/dev/null"),
              0);
    EXPECT_EQ(ShellStatus("openssl pkcs12 -export -inkey " + key + " -in " + cert + " -name " + cn +
                          " -passout pass:test -out " + p12),
              0);
    return p12;
  }

  // The public half of a fixture key as a PEM file.
  std::string PublicPem(const std::string& keyName) {
    std::string out = (FDir.Path() / (keyName + ".pub.pem")).string();
    EXPECT_EQ(ShellStatus("openssl rsa -in " + RsaKeyFixture(keyName) + " -pubout -out " + out + " 2>/dev/null"), 0);
    return out;
  }

  // Runs selvaro-certstore with `input` on its standard input; returns the exit status and puts
  // what it printed (both streams) into output.
  int CertStore(const std::string& args, const std::string& input = "", std::string* output = nullptr) {
    ToolOptions options;
    options.input = input;
    ToolResult r = RunShell(std::string(SELVARO_CERTSTORE) + " " + args, options);
    if (output != nullptr) *output = r.out + r.err;
    return r.status;
  }

  void Import(const std::string& keyName, const std::string& cn, bool ksp) {
    std::string output;
    ASSERT_EQ(CertStore("import " + MakePfx(keyName, cn) + (ksp ? " --ksp" : ""), "test\n", &output), 0) << output;
  }

  // Import into an empty "MY", and the key-provider record of the certificate it put there. Call
  // it under ASSERT_NO_FATAL_FAILURE: a failure stops the test.
  void ImportKey(const std::string& keyName, const std::string& cn, bool ksp, ProvInfo& record);

  // The private keys in the store folder: CSP containers and key storage key files.
  size_t KeyCount() const {
    size_t n = 0;
    for (const char* kind : {"csp", "ksp"}) {
      std::filesystem::path folder = std::filesystem::path(FHome) / "keys" / kind;
      if (!std::filesystem::exists(folder)) continue;
      for (const auto& item : std::filesystem::directory_iterator(folder))
        if (item.path().filename().string()[0] != '.') ++n;
    }
    return n;
  }

  // What interrupted writes may leave in the store folder: temporary files, import marks, and
  // certificate properties whose certificate is not there.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& item : std::filesystem::recursive_directory_iterator(FHome)) {
      std::string name = item.path().filename().string();
      if (name.find(".tmp-") != std::string::npos || name.ends_with(".pending")) found.push_back(item.path().string());
      size_t dot = name.find(".p");
      if (item.path().parent_path().parent_path().filename() == "stores" && dot != std::string::npos &&
          !name.ends_with(".pending") && !std::filesystem::exists(item.path().parent_path() / (name.substr(0, dot) + ".cer")))
        found.push_back(item.path().string());
    }
    return found;
  }

  TempDir FDir;
  std::string FHome;

 private:
  DWORD FLiveAtStart = 0;
  std::string FOldHome;
  bool FHadHome = false;
};

// What puts a command line under the permission bits, as an ordinary user is: nothing for a
// process that is not root; for root, setpriv dropping every capability and the right to regain
// them, so that the files of its own store refuse it as their mode says (root's store is its own,
// so it stays the owner the store wants). Nullopt, with the reason in `why`, when no such command
// can be had or the bits do not hold under it.
inline std::optional<std::string> AsOrdinaryUser(const TempDir& dir, std::string& why) {
  const std::string prefix = geteuid() == 0 ? "setpriv --bounding-set=-all --inh-caps=-all --securebits=+noroot " : "";
  const std::string probe = dir.Write("closed.txt", "closed to everyone");
  std::filesystem::permissions(probe, std::filesystem::perms::none);
  const bool held = ShellStatus(prefix + "true") == 0 && ShellStatus(prefix + "cat " + probe + " >/dev/null 2>&1") != 0;
  std::filesystem::remove(probe);
  if (held) return prefix;
  why = geteuid() == 0 ? "setpriv cannot drop root's capabilities here, and root reads every file whatever its mode"
                       : "this user reads a file of mode 0000";
  return std::nullopt;
}

// A file's or folder's mode, given back when the scope ends: a test stopped half-way leaves no
// folder its cleanup cannot enter.
class ScopedMode {
 public:
  ScopedMode(std::filesystem::path path, std::filesystem::perms mode) : FPath(std::move(path)) {
    FOld = std::filesystem::status(FPath).permissions();
    std::filesystem::permissions(FPath, mode);
  }
  ~ScopedMode() {
    std::error_code ec;
    std::filesystem::permissions(FPath, FOld, ec);
  }
  ScopedMode(const ScopedMode&) = delete;
  ScopedMode& operator=(const ScopedMode&) = delete;

 private:
  std::filesystem::path FPath;
  std::filesystem::perms FOld;
};

// A command line run under strace with the given options (which calls to fail, kill or hold up).
// The sanitizers' leak check cannot run under a tracer, so it is off for that one command.
// What strace reports goes to `log`.
inline std::string Traced(const std::string& straceOptions, const std::string& command,
                          const std::string& log = "/dev/null") {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = std::string(asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "") + "detect_leaks=0";
  return "ASAN_OPTIONS=" + ShellQuote(options) + " strace -f -qq -o " + log + " " + straceOptions + " " + command;
}

// The key-provider record of a certificate context, read with the size query first.
inline bool ReadProvInfo(PCCERT_CONTEXT cert, ProvInfo& out) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
  std::vector<uint8_t> buffer(size);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return false;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  out = {info->pwszContainerName, info->pwszProvName, info->dwProvType, info->dwFlags, info->dwKeySpec};
  return true;
}

// A signature over `digest` by the record's key, most significant byte first: through the CSP
// (alg) or the key storage provider (cngName) the record names.
inline ByteArray SignWithRecord(const ProvInfo& info, ALG_ID alg, const char16_t* cngName, const ByteArray& digest) {
  ByteArray sig;
  if (info.type == 0) {
    HeldNCrypt prov, key;
    EXPECT_EQ(NCryptOpenStorageProvider(prov.put(), info.provider.c_str(), 0), 0);
    EXPECT_EQ(NCryptOpenKey(prov, key.put(), info.container.c_str(), 0, 0), 0);
    BCRYPT_PKCS1_PADDING_INFO padding{cngName};
    DWORD size = 0;
    EXPECT_EQ(NCryptSignHash(key, &padding, digest.data(), static_cast<DWORD>(digest.size()), nullptr, 0, &size,
                             BCRYPT_PAD_PKCS1),
              0);
    sig.resize(size);
    EXPECT_EQ(NCryptSignHash(key, &padding, digest.data(), static_cast<DWORD>(digest.size()), sig.data(), size, &size,
                             BCRYPT_PAD_PKCS1),
              0);
    sig.resize(size);
    return sig;
  }
  HeldProv prov;
  EXPECT_TRUE(CryptAcquireContextW(prov.put(), info.container.c_str(), info.provider.c_str(), info.type, 0))
      << std::hex << GetLastError();
  HeldHash hash;
  EXPECT_TRUE(CryptCreateHash(prov, alg, 0, 0, hash.put())) << std::hex << GetLastError();
  EXPECT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0));
  DWORD size = 0;
  EXPECT_TRUE(CryptSignHashW(hash, info.keySpec, nullptr, 0, nullptr, &size));
  sig.resize(size);
  EXPECT_TRUE(CryptSignHashW(hash, info.keySpec, nullptr, 0, sig.data(), &size)) << std::hex << GetLastError();
  sig.resize(size);
  std::reverse(sig.begin(), sig.end());
  return sig;
}

// Whether the certificate's key, as its record names it, makes a SHA-256 signature that openssl
// verifies with the certificate.
inline bool SignsVerifiably(PCCERT_CONTEXT cert, const TempDir& dir) {
  ProvInfo info;
  if (!ReadProvInfo(cert, info)) return false;
  std::string message = dir.Write("signed.txt", "a message");
  std::string digestFile = dir.File("signed.sha256");
  EXPECT_EQ(ShellStatus("openssl dgst -sha256 -binary -out " + digestFile + " " + message), 0);
  ByteArray sig = SignWithRecord(info, CALG_SHA_256, u"SHA256", ReadFileBytes(digestFile));
  std::string certFile = dir.Write("signer.der", ByteArray(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded));
  std::string pub = dir.File("signer.pub"), sigFile = dir.Write("signer.sig", sig);
  EXPECT_EQ(ShellStatus("openssl x509 -inform DER -in " + certFile + " -pubkey -noout -out " + pub), 0);
  return ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sigFile + " " + message) == 0;
}

// The first certificate of "MY" and its record; empty when there is none or it has no record.
inline HeldCert FirstInMy(ProvInfo& info) {
  HeldStore store(CertOpenSystemStoreW(0, u"MY"));
  if (store == nullptr) return {};
  HeldCert cert(CertEnumCertificatesInStore(store, nullptr));
  if (cert != nullptr && !ReadProvInfo(cert, info)) return {};
  return cert;
}

inline void WinCryptTest::ImportKey(const std::string& keyName, const std::string& cn, bool ksp, ProvInfo& record) {
  ASSERT_NO_FATAL_FAILURE(Import(keyName, cn, ksp));
  ASSERT_NE(FirstInMy(record).get(), nullptr) << "no certificate with a key record in MY";
}

}  // namespace selvaro::testing
