// The stand-in's store files under the store calls: further copies and replacements that keep what
// is there, only exact names of regular files read, store creation, deletion and physical stores,
// failed file operations answered as failures, and what an interrupted import left cleared by
// the next one.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tests/wincrypt/WinCryptTestSupport.h"
#include "tests/wincrypt/WinCryptFaults.h"

namespace selvaro::testing {
namespace {

namespace fs = std::filesystem;

class StoreFiles : public WinCryptTest {
 protected:
  ByteArray CertDer(const std::string& keyName, const std::string& cn) {
    std::string out = FDir.File(cn + ".der");
    EXPECT_EQ(ShellStatus("openssl req -x509 -new -key " + RsaKeyFixture(keyName) + " -subj '/CN=" + cn +
                          "' -days 30 -outform DER -out " + out),
              0);
    return ReadFileBytes(out);
  }
  BOOL Add(HCERTSTORE store, const ByteArray& der, DWORD disposition, PCCERT_CONTEXT* out = nullptr) {
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                            disposition, out);
  }
  static bool SetFriendly(PCCERT_CONTEXT c, std::u16string text) {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>((text.size() + 1) * 2), reinterpret_cast<BYTE*>(text.data())};
    return CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob) != 0;
  }
  static std::u16string Friendly(PCCERT_CONTEXT c) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size)) return u"(none)";
    std::u16string text(size / 2, u'\0');
    CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, text.data(), &size);
    return text.c_str();
  }
  // The friendly name of each certificate of a store opened afresh, in store order.
  std::vector<std::u16string> FriendlyNames(const char16_t* name) {
    HeldStore store(CertOpenSystemStoreW(0, name));
    std::vector<std::u16string> names;
    for (const HeldCert& c : CertificatesIn(store)) names.push_back(Friendly(c));
    return names;
  }
  fs::path StoreDir(const char* name) { return fs::path(FHome) / "stores" / name; }
  // A certificate over the fixture key rsa1024, added to "MY" with a friendly name.
  ByteArray AddNamed(const std::u16string& friendly) {
    ByteArray a = CertDer("rsa1024", "A");
    HeldStore store(CertOpenSystemStoreW(0, u"MY"));
    HeldCert added;
    EXPECT_TRUE(Add(store, a, CERT_STORE_ADD_NEW, added.put()));
    EXPECT_TRUE(SetFriendly(added, friendly));
    return a;
  }
};

TEST_F(StoreFiles, FurtherCopiesAndReplacementsKeepWhatIsThere) {
  ByteArray a = AddNamed(u"first");
  HeldStore store(CertOpenSystemStoreW(0, u"MY"));
  // "Always" adds a further copy, without the first one's properties and without touching them.
  HeldCert second;
  ASSERT_TRUE(Add(store, a, CERT_STORE_ADD_ALWAYS, second.put()));
  EXPECT_EQ(Friendly(second), u"(none)");
  second.reset();
  EXPECT_EQ(FriendlyNames(u"MY"), (std::vector<std::u16string>{u"first", u"(none)"}));
  // A replacement keeps the properties of the copy it replaces; "use existing" changes nothing.
  ASSERT_TRUE(Add(store, a, CERT_STORE_ADD_REPLACE_EXISTING));
  ASSERT_TRUE(Add(store, a, CERT_STORE_ADD_USE_EXISTING));
  EXPECT_FALSE(Add(store, a, CERT_STORE_ADD_NEW));
  EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
  store.reset();
  EXPECT_EQ(FriendlyNames(u"MY"), (std::vector<std::u16string>{u"first", u"(none)"}));
  // Deleting one copy leaves the other.
  store.reset(CertOpenSystemStoreW(0, u"MY"));
  ASSERT_TRUE(CertDeleteCertificateFromStore(CertEnumCertificatesInStore(store, nullptr)));
  store.reset();
  EXPECT_EQ(FriendlyNames(u"MY"), std::vector<std::u16string>{u"(none)"});
}

TEST_F(StoreFiles, OnlyExactNamesOfRegularFilesAreRead) {
  ByteArray a = AddNamed(u"real");
  fs::path my = StoreDir("MY");
  std::string id;
  for (const auto& item : fs::directory_iterator(my))
    if (item.path().extension() == ".cer") id = item.path().stem().string();
  ASSERT_EQ(id.size(), 40u);
  std::u16string stray = u"stray";
  ByteArray strayBytes(reinterpret_cast<const uint8_t*>(stray.c_str()),
                       reinterpret_cast<const uint8_t*>(stray.c_str()) + (stray.size() + 1) * 2);
  for (const char* name : {".p11.orig", ".p11x", ".p011", ".P11", ".p11.tmp-1"}) WriteFile(my / (id + name), strayBytes);
  WriteFile(my / ("." + id + ".p11.tmp-abc"), strayBytes);
  WriteFile(my / (id + "-1.cer"), a);   // copy number 1 is the hash alone
  WriteFile(my / (id + "-02.cer"), a);  // no leading zero
  WriteFile(my / (std::string(40, 'A') + ".cer"), a);  // upper-case hex is not a hash name
  fs::create_symlink(my / (id + ".cer"), my / (std::string(40, 'b') + ".cer"));
  EXPECT_EQ(FriendlyNames(u"MY"), std::vector<std::u16string>{u"real"});
}

TEST_F(StoreFiles, StoresCreatedDeletedAndOpenedThroughTheirPhysicalStore) {
  HeldStore created(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_CREATE_NEW_FLAG, u"New"));
  EXPECT_NE(created.get(), nullptr);
  created.reset();
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_CREATE_NEW_FLAG, u"new"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  ByteArray a = CertDer("rsa1024", "A");
  HeldStore physical(CertOpenStore(CERT_STORE_PROV_PHYSICAL_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"New\\.Default"));
  ASSERT_NE(physical.get(), nullptr);
  ASSERT_TRUE(Add(physical, a, CERT_STORE_ADD_NEW));
  physical.reset();
  EXPECT_EQ(FriendlyNames(u"NEW").size(), 1u);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_PHYSICAL_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"New\\Other"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_DELETE_FLAG, u"New"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(StoreDir("NEW")));
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_DELETE_FLAG, u"New"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Registry and LDAP stores have no stand-in; machine stores are refused.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_LDAP_W, 0, 0, 0, u"ldap://directory/cn=x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_DELETE_FLAG, u"MY"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Every file write or removal fails, as on a full disk or in a read-only folder: the calls answer
// the failure and the store stays as it was.
TEST_F(StoreFiles, FailedFileOperationsAnswerFailure) {
  ByteArray a = CertDer("rsa1024", "A"), b = CertDer("rsa1024e3", "B");
  HeldStore store(CertOpenSystemStoreW(0, u"MY"));
  HeldCert added;
  ASSERT_TRUE(Add(store, a, CERT_STORE_ADD_NEW, added.put()));
  {
    ScopedFaults faults("fail.write = 112; fail.unlink = 5");
    EXPECT_FALSE(Add(store, b, CERT_STORE_ADD_NEW));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(SetFriendly(added, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(added)));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  added.reset();
  store.reset();
  EXPECT_EQ(FriendlyNames(u"MY"), std::vector<std::u16string>{u"(none)"});
  // A store opened read-only refuses both ways.
  HeldStore readOnly(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY"));
  EXPECT_FALSE(Add(readOnly, b, CERT_STORE_ADD_NEW));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CertDeleteCertificateFromStore(CertEnumCertificatesInStore(readOnly, nullptr)));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  readOnly.reset();
  EXPECT_EQ(FriendlyNames(u"MY").size(), 1u);
}

// A folder whose sync fails after a file was renamed into it: the new name may not survive a
// crash, so the call answers the failure rather than success.
TEST_F(StoreFiles, AFailedSyncOfTheFolderAnswersFailure) {
  HeldStore store(CertOpenSystemStoreW(0, u"MY"));
  ASSERT_NE(store.get(), nullptr);
  {
    ScopedFaults faults("fail.fsync = 1117");  // ERROR_IO_DEVICE
    EXPECT_FALSE(Add(store, CertDer("rsa1024", "A"), CERT_STORE_ADD_NEW));
    EXPECT_EQ(GetLastError(), 1117u);
  }
  HeldCert added;
  EXPECT_TRUE(Add(store, CertDer("rsa1024e3", "B"), CERT_STORE_ADD_NEW, added.put()));
}

// What an import killed half-way left (its mark, a record naming a key, the key, a temporary file)
// goes with the next import, key included; a record left by an interrupted removal goes too, but
// the key it names stays, as a removed certificate's key does.
TEST_F(StoreFiles, WhatAnInterruptedImportLeftGoesWithTheNext) {
  auto container = [](const char16_t* name) {
    HeldProv prov;
    EXPECT_TRUE(CryptAcquireContextW(prov.put(), name, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  };
  container(u"{half-imported}");
  container(u"{removed-certificate}");
  ASSERT_EQ(KeyCount(), 2u);
  fs::path my = StoreDir("MY");
  for (const fs::path& folder : {my.parent_path(), my}) ASSERT_TRUE(mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
  // A record: provider type 24, no flags, key kind 1, the container, no provider name.
  auto record = [](const std::string& name) {
    std::string bytes("\x18\0\0\0\0\0\0\0\x01\0\0\0", 12);
    bytes += static_cast<char>(name.size());
    bytes.append(3, '\0');
    bytes += name;
    bytes.append(4, '\0');
    return bytes;
  };
  std::string half(40, 'a'), removed(40, 'c');
  WriteFile(my / (half + ".pending"), "");
  WriteFile(my / (half + ".p2"), record("{half-imported}"));
  WriteFile(my / (removed + ".p2"), record("{removed-certificate}"));
  WriteFile(my / ".0123456789012345678901234567890123456789.cer.tmp-1f2e", "partial");
  std::string output;
  ASSERT_EQ(CertStore("import " + MakePfx("rsa2048", "Next"), "test\n", &output), 0) << output;
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(KeyCount(), 2u) << "the new key and the removed certificate's; the half-imported key is gone";
  HeldProv prov;
  EXPECT_FALSE(CryptAcquireContextW(prov.put(), u"{half-imported}", nullptr, PROV_RSA_AES, 0));
  EXPECT_TRUE(CryptAcquireContextW(prov.put(), u"{removed-certificate}", nullptr, PROV_RSA_AES, 0));
}

}  // namespace
}  // namespace selvaro::testing
