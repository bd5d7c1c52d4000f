// The "MY" store of the stand-in: the user's import, enumeration, properties with their size
// queries, adding and deleting, and the store folder's protection.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/wincrypt/WinCryptTestSupport.h"

namespace selvaro::testing {
namespace {

namespace fs = std::filesystem;

// Checks the certificate stores at two levels: through the command-line tool, judged by exit code,
// printed text and files left on disk, and through direct CryptoAPI and CNG calls, judged by
// results and last-error codes. The fixture classes share one base that supplies the store home
// FHome, a scratch folder FDir and the import helpers. Files under the home are the state the
// handles have in common, so several tests write through one handle and read through another. The
// closing script test has no fixture, so it sets the home variable and compares live handle counts
// itself.
class CertStoreTool : public WinCryptTest {};

// The steps build on each other: the wrong password comes first, while the store is still empty,
// so an empty list and no key files prove that nothing was left behind. Alice and Bob then stay
// for the listing and removal checks.
TEST_F(CertStoreTool, ImportsWithTheRightPasswordOnlyAndLists) {
  std::string p12 = MakePfx("rsa2048", "Alice");
  std::string output;
  EXPECT_EQ(CertStore("import " + p12, "wrong\n", &output), 1);
  EXPECT_NE(output.find("wrong password; nothing imported"), std::string::npos) << output;
  EXPECT_EQ(output.find("wrong\n"), std::string::npos) << "the password must not be echoed";
  ASSERT_EQ(CertStore("list", "", &output), 0);
  EXPECT_EQ(output, "");
  // Passes if the key folder was not created or is there but empty. The exists test must come
  // first, because is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(fs::path(FHome) / "keys" / "csp") && !fs::is_empty(fs::path(FHome) / "keys" / "csp"));

  ASSERT_EQ(CertStore("import " + p12, "test\n", &output), 0) << output;
  // Asking for the other kind of provider does not make it a new certificate: the refusal goes by
  // what is already in the store.
  EXPECT_EQ(CertStore("import " + p12 + " --ksp", "test\n", &output), 1);
  EXPECT_NE(output.find("already in MY"), std::string::npos) << output;
  Import("rsa1024", "Bob", true);
  ASSERT_EQ(CertStore("list", "", &output), 0);
  EXPECT_NE(output.find("Alice\tprivate key in Microsoft Enhanced RSA and AES Cryptographic Provider\n"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Bob\tprivate key in Microsoft Software Key Storage Provider\n"), std::string::npos) << output;

  // The password is never kept: no file of the store folder holds it.
  for (const auto& item : fs::recursive_directory_iterator(FHome)) {
    if (!item.is_regular_file()) continue;
    ByteArray data = ReadFileBytes(item.path().string());
    EXPECT_EQ(std::string(data.begin(), data.end()).find("test\n"), std::string::npos) << item.path();
  }
  ASSERT_EQ(CertStore("remove 0", "", &output), 0) << output;
  EXPECT_EQ(CertStore("remove 5", "", &output), 1);
  ASSERT_EQ(CertStore("list", "", &output), 0);
  // The tool prints one line per certificate, so counting newlines counts certificates: two
  // imported less the one removed gives 1. Index 5 was out of range and removed nothing.
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  EXPECT_EQ(CertStore("import", ""), 1);
  EXPECT_EQ(CertStore("import " + p12 + " --password test", ""), 1) << "no password from the command line";
}

// One import for each kind of key provider, so that the key files of both are covered by the walk.
TEST_F(CertStoreTool, FoldersAre0700AndKeyFiles0600) {
  Import("rsa1024", "Carol", false);
  Import("rsa1024", "Dave", true);
  int files = 0;
  for (const auto& item : fs::recursive_directory_iterator(FHome)) {
    struct stat st;
    // lstat describes a symlink itself rather than its target, so a link anywhere in the tree
    // fails the regular-file check below.
    ASSERT_EQ(lstat(item.path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << item.path();
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << item.path();
      EXPECT_EQ(st.st_mode & 0777, 0600u) << item.path();
      ++files;
    }
  }
  // Keeps the walk from passing on an empty tree: two imports have to leave at least four files.
  EXPECT_GE(files, 4);
}

class StoreFolder : public WinCryptTest {};

// Each case points SELVARO_WINCRYPT_HOME at another folder and opens again in the same process, so
// the test relies on the variable being read at each open.
TEST_F(StoreFolder, SymlinksAndOpenFoldersAreRefused) {
  fs::path real = FDir.Path() / "real";
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  fs::path link = FDir.Path() / "link";
  fs::create_directory_symlink(real, link);
  setenv("SELVARO_WINCRYPT_HOME", link.c_str(), 1);
  EXPECT_EQ(CertOpenSystemStoreW(0, u"MY"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  fs::path open = FDir.Path() / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask: under 077, 0755 would become 0700 and the folder would no
  // longer be open to others. chmod is not subject to the umask.
  chmod(open.c_str(), 0755);
  setenv("SELVARO_WINCRYPT_HOME", open.c_str(), 1);
  EXPECT_EQ(CertOpenSystemStoreW(0, u"MY"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // A symlink planted where a store folder goes is not followed.
  setenv("SELVARO_WINCRYPT_HOME", FHome.c_str(), 1);
  // Made by hand so the link can be in place before the first open. mkdir fails on an existing
  // folder, so nothing may have opened a store in FHome earlier in this test.
  ASSERT_EQ(mkdir((fs::path(FHome) / "stores").c_str(), 0700), 0);
  fs::create_directory_symlink(real, fs::path(FHome) / "stores" / "MY");
  EXPECT_EQ(CertOpenSystemStoreW(0, u"MY"), nullptr);
  // Shows that the refused open wrote nothing through the link.
  EXPECT_TRUE(fs::is_empty(real));
  // Names that would leave the store folder are refused.
  EXPECT_EQ(CertOpenSystemStoreW(0, u"../keys"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

class Stores : public WinCryptTest {
 protected:
  // Makes a new self-signed certificate at each call, so a test of duplicates must keep the
  // returned bytes and not call again. The common name becomes both a file name and part of a
  // quoted shell argument: use plain words, and different ones for certificates whose files must
  // both stay.
  ByteArray CertDer(const std::string& keyName, const std::string& cn) {
    std::string out = (FDir.Path() / (cn + ".der")).string();
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + RsaKeyFixture(keyName) + " -subj '/CN=" + cn +
                     "' -days 30 -outform DER -out " + out),
              0);
    return ReadFileBytes(out);
  }
};

TEST_F(Stores, AddEnumerateDeleteAcrossHandles) {
  // Both certificates are over the same key, so the store has to tell them apart by their encoding
  // and not by key.
  ByteArray a = CertDer("rsa1024", "A"), b = CertDer("rsa1024", "B");
  // Opened as "ca" here and as "CA" below: both names must reach the same store.
  HeldStore one(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"ca"));
  ASSERT_NE(one.get(), nullptr);
  HeldCert added;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(one, X509_ASN_ENCODING, a.data(), static_cast<DWORD>(a.size()),
                                               CERT_STORE_ADD_NEW, added.put()));
  EXPECT_EQ(ByteArray(added.get()->pbCertEncoded, added.get()->pbCertEncoded + added.get()->cbCertEncoded), a);
  HeldCert again;
  EXPECT_FALSE(CertAddEncodedCertificateToStore(one, X509_ASN_ENCODING, a.data(), static_cast<DWORD>(a.size()),
                                                CERT_STORE_ADD_NEW, again.put()));
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  again.reset();
  // With no equal certificate present, "use existing" adds a new one, which makes the two counted
  // further down.
  ASSERT_TRUE(CertAddEncodedCertificateToStore(one, X509_ASN_ENCODING, b.data(), static_cast<DWORD>(b.size()),
                                               CERT_STORE_ADD_USE_EXISTING, nullptr));
  ByteArray junk = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_FALSE(CertAddEncodedCertificateToStore(one, X509_ASN_ENCODING, junk.data(), 5, CERT_STORE_ADD_NEW, nullptr));

  // A property set through one context is seen through a second handle, with the size protocol.
  std::u16string friendly = u"Friendly A";
  // cbData counts bytes, terminator included: 10 characters plus the terminator, times 2, is 22.
  CRYPT_DATA_BLOB blob{static_cast<DWORD>((friendly.size() + 1) * 2), reinterpret_cast<BYTE*>(friendly.data())};
  ASSERT_TRUE(CertSetCertificateContextProperty(added, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
  HeldStore two(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, u"CA"));
  ASSERT_NE(two.get(), nullptr);
  HeldCert withName;
  {
    // The inner scope frees these contexts before the deletion below; the one still needed is
    // duplicated into withName.
    const std::vector<HeldCert> inTwo = CertificatesIn(two);
    for (const HeldCert& c : inTwo) {
      DWORD size = 0;
      if (CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size)) {
        EXPECT_EQ(size, blob.cbData);
        // Two bytes short: 20 offered where 22 are needed. The call must fail and write the needed
        // 22 back into small.
        DWORD small = size - 2;
        std::u16string text(size / 2, u'\0');
        EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, text.data(), &small));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(small, size);
        ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, text.data(), &size));
        // The returned text carries its terminator as an eleventh unit, so the expected string
        // needs one too.
        EXPECT_EQ(text, friendly + u'\0');
        withName.reset(CertDuplicateCertificateContext(c));
      } else {
        // Reached for B, which was given no friendly name.
        EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
      }
    }
    EXPECT_EQ(inTwo.size(), 2u);
  }
  ASSERT_NE(withName.get(), nullptr);
  // The thumbprint property is the SHA-1 of the encoding, as openssl computes it.
  BYTE sha[20];
  DWORD shaSize = sizeof sha;
  ASSERT_TRUE(CertGetCertificateContextProperty(withName, CERT_SHA1_HASH_PROP_ID, sha, &shaSize));
  std::string der = FDir.Write("a.der", a);
  EXPECT_NE(ShellOutput("openssl dgst -sha1 " + der).find(ToLowerHex(ByteArray(sha, sha + 20))), std::string::npos);

  // release() empties withName, so its destructor does not free the context a second time.
  ASSERT_TRUE(CertDeleteCertificateFromStore(withName.release()));  // frees it
  added.reset();
  // The deletion went through a context of the second handle, yet the first handle, still open,
  // must already show it.
  EXPECT_EQ(CertificatesIn(one).size(), 1u);
  one.reset();
  two.reset();
  // The deletion reached the folder: a fresh open sees one certificate.
  HeldStore three(CertOpenSystemStoreW(0, u"CA"));
  EXPECT_EQ(CertificatesIn(three).size(), 1u);

  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG,
                          u"Nowhere"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY"), nullptr);
}

TEST_F(Stores, SystemAndPhysicalStoreEnumerationAndNames) {
  // Opening creates a missing store; each temporary closes its handle at the end of the statement.
  for (const char16_t* name : {u"MY", u"Root"}) HeldStore(CertOpenSystemStoreW(0, name));
  std::vector<std::u16string> seen;
  // A lambda without captures converts to the plain function pointer the call takes, so the result
  // vector travels through arg. Returning 1 asks for the next store.
  auto onStore = [](const void* store, DWORD, CERT_SYSTEM_STORE_INFO*, void*, void* arg) -> BOOL {
    static_cast<std::vector<std::u16string>*>(arg)->push_back(static_cast<const char16_t*>(store));
    return 1;
  };
  ASSERT_TRUE(CertEnumSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, nullptr, &seen, onStore));
  // Opened as "Root" but listed as "ROOT": enumeration gives the name in upper case.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"MY", u"ROOT"}));
  // A callback that returns 0 ends the enumeration and makes the call itself answer false.
  auto stop = [](const void*, DWORD, CERT_SYSTEM_STORE_INFO*, void*, void*) -> BOOL { return 0; };
  EXPECT_FALSE(CertEnumSystemStore(CERT_SYSTEM_STORE_CURRENT_USER, nullptr, nullptr, stop));

  std::vector<std::u16string> physical;
  auto onPhysical = [](const void*, DWORD, LPCWSTR name, CERT_PHYSICAL_STORE_INFO*, void*, void* arg) -> BOOL {
    static_cast<std::vector<std::u16string>*>(arg)->push_back(name);
    return 1;
  };
  ASSERT_TRUE(CertEnumPhysicalStore(u"MY", 0, &physical, onPhysical));
  EXPECT_EQ(physical, std::vector<std::u16string>{u".Default"});
  EXPECT_FALSE(CertEnumPhysicalStore(u"Absent", 0, &physical, onPhysical));

  EXPECT_EQ(std::u16string(CryptFindLocalizedName(u"my")), u"Personal");
  EXPECT_EQ(std::u16string(CryptFindLocalizedName(u"Root")), u"Trusted Root Certification Authorities");
  EXPECT_EQ(CryptFindLocalizedName(u"Unknown"), nullptr);
}

TEST_F(Stores, SystemServices) {
  OSVERSIONINFOW version{};
  // The structure size is still zero here; the caller must fill it in before the call is accepted.
  EXPECT_FALSE(GetVersionExW(&version));
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_TRUE(GetVersionExW(&version));
  EXPECT_GE(version.dwMajorVersion, 6u);
  // Starts nonzero so that the 0 expected below proves the failed open cleared it.
  HKEY key = 1;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(key, 0u);
  GUID g1, g2;
  ASSERT_EQ(CoCreateGuid(&g1), S_OK);
  ASSERT_EQ(CoCreateGuid(&g2), S_OK);
  EXPECT_NE(std::memcmp(&g1, &g2, sizeof g1), 0);
  // The version sits in the top four bits of Data3: 0x4abc >> 12 is 4.
  EXPECT_EQ(g1.Data3 >> 12, 4) << "a random (version 4) identifier";
}

}  // namespace
}  // namespace selvaro::testing

namespace selvaro::testing {
namespace {

// The store script's folder holds both certificates with their keys; a SHA-256 signature by each
// checks with openssl against the certificate the script wrote.
TEST(StoreScript, MakesAStoreWhoseKeysSign) {
  TempDir dir;
  std::string store = (dir.Path() / "store").string();
  ASSERT_EQ(ShellStatus(std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/make-store.sh " + store + " " SELVARO_CERTSTORE), 0);
  setenv("SELVARO_WINCRYPT_HOME", store.c_str(), 1);
  // Taken before the first handle is opened. The handles of each loop pass free themselves at its
  // end and my is reset before the comparison, so the count must come back to this value.
  DWORD live = SelvaroWinCryptLiveHandles();
  HeldStore my(CertOpenSystemStoreW(0, u"MY"));
  ASSERT_NE(my.get(), nullptr);
  int signedCount = 0;
  ByteArray message = BytesOf("the counter-signature's SignedInfo");
  std::string msgFile = dir.Write("msg.txt", message);
  std::string digestFile = (dir.Path() / "digest.bin").string();
  // The digest comes from openssl and the signing calls are given it ready-made, while the
  // verification hashes the message file again.
  ASSERT_EQ(ShellStatus("openssl dgst -sha256 -binary -out " + digestFile + " " + msgFile), 0);
  ByteArray digest = ReadFileBytes(digestFile);
  for (const HeldCert& c : CertificatesIn(my)) {
    ProvInfo info;
    ASSERT_TRUE(ReadProvInfo(c, info));
    // 256 bytes hold the signature of a 2048-bit RSA key; the buffer is cut to the length the call
    // reports before it is written out.
    ByteArray sig(256);
    DWORD size = 256;
    // Provider type 0 marks a key held by a key storage provider, opened through NCrypt; other
    // types go to CryptAcquireContext.
    if (info.type == 0) {
      HeldNCrypt prov, key;
      ASSERT_EQ(NCryptOpenStorageProvider(prov.put(), info.provider.c_str(), 0), 0);
      ASSERT_EQ(NCryptOpenKey(prov, key.put(), info.container.c_str(), 0, 0), 0);
      BCRYPT_PKCS1_PADDING_INFO padding{u"SHA256"};
      ASSERT_EQ(NCryptSignHash(key, &padding, digest.data(), 32, sig.data(), size, &size, BCRYPT_PAD_PKCS1), 0);
    } else {
      HeldProv prov;
      HeldHash hash;
      ASSERT_TRUE(CryptAcquireContextW(prov.put(), info.container.c_str(), info.provider.c_str(), info.type, 0));
      ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, hash.put()));
      // Sets the finished digest as the hash value, so no message data is hashed through this
      // object.
      ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0));
      ASSERT_TRUE(CryptSignHashW(hash, info.keySpec, nullptr, 0, sig.data(), &size));
      // CryptSignHash gives the signature with its least significant byte first, while openssl
      // expects the most significant first. NCryptSignHash already uses openssl's order, so that
      // branch does not reverse.
      std::reverse(sig.begin(), sig.begin() + size);
    }
    sig.resize(size);
    std::string kind = info.type == 0 ? "ksp" : "csp";
    std::string cert = store + "/" + kind + ".cert.pem", pub = (dir.Path() / (kind + ".pub")).string();
    ASSERT_EQ(ShellStatus("openssl x509 -in " + cert + " -pubkey -noout -out " + pub), 0);
    std::string sigFile = dir.Write(kind + ".sig", sig);
    EXPECT_EQ(ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sigFile + " " + msgFile), 0) << kind;
    ++signedCount;
  }
  my.reset();
  // Without this count an empty store would pass, since the loop body would not run.
  EXPECT_EQ(signedCount, 2);
  EXPECT_EQ(SelvaroWinCryptLiveHandles(), live);
  unsetenv("SELVARO_WINCRYPT_HOME");
}

}  // namespace
}  // namespace selvaro::testing
