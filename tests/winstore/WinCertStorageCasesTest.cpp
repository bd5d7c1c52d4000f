// The store storage against the stand-in, case by case over a fresh copy of the store script's
// store: copies of a certificate already there, removal (out of range, refused by the folder,
// objects held across it), memory storages, physical, registry, LDAP and machine stores, the store
// and container listings, the key search, copying a key that lives elsewhere, and the dialogs that
// are not there. Signatures are judged by openssl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "security/base/SBConstants.h"
#include "security/base/SBStrUtils.h"
#include "security/crypto/SBPublicKeyCrypto.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWinCertStorage.h"
#include "security/winstore/SBWinStoreKey.h"
#include "tests/crypto/ProviderTestSupport.h"
#include "platform/dl/SelvaroDl.h"
#include "tests/support/TestErrors.h"
#include "tests/wincrypt/WinCryptFaults.h"

namespace selvaro::testing {
namespace {

namespace fs = std::filesystem;

// Two levels of state: Template is built once for the suite and is only copied from, while FDir
// and FHome belong to the running case and are replaced by FreshStore. The handle count is taken
// once around the whole test, and all the storage cases run inside one test, so a handle left open
// by one case shows up only after the last one.
class StorageCases : public ::testing::Test {
 protected:
  // Besides the store this prepares the pair that SignsVerifiably needs: msg.txt and digest.bin,
  // the raw 32-byte SHA-256 of it. The two must stay in step, since the digest is what gets signed
  // and the message is what openssl verifies against.
  static void SetUpTestSuite() {
    Template = new TempDir();
    std::string store = (Template->Path() / "store").string();
    ASSERT_EQ(ShellStatus(std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/make-store.sh " + store + " " SELVARO_CERTSTORE), 0);
    std::string message = Template->Write("msg.txt", BytesOf("canonical SignedInfo"));
    ASSERT_EQ(ShellStatus("openssl dgst -sha256 -binary -out " + Template->File("digest.bin") + " " + message), 0);
  }
  static void TearDownTestSuite() {
    delete Template;
    Template = nullptr;
  }

  void SetUp() override {
    // The provider's own contexts live as long as the process: made before the count.
    Win32CryptoProvider();
    // Installing the provider also comes before the count below, so that whatever it opens belongs
    // to the baseline and not to the cases.
    InstallWin32CryptoProvider();
    FLive = SelvaroWinCryptLiveHandles();
  }
  // Runs after the last case, when the storages and certificates declared in the lambdas are
  // already destroyed, so the count must be back at exactly the value SetUp took. The variable is
  // cleared so that later tests do not inherit a path into this fixture's temporary folder.
  void TearDown() override {
    EXPECT_EQ(SelvaroWinCryptLiveHandles(), FLive) << "a handle was left open";
    unsetenv("SELVARO_WINCRYPT_HOME");
  }

  // The cases run as lambdas over the fixture: what they use is public.
 public:
  // A fresh copy of the store for each case.
  void FreshStore() {
    // The new folder is made before the assignment lets go of the previous one, so two cases in a
    // row never share a path.
    FDir = std::make_unique<TempDir>();
    FHome = (FDir->Path() / "home").string();
    // "home" does not exist yet, so cp makes the copy under that very name; if it existed, the
    // store would land in home/store and the paths built from FHome would miss it.
    ASSERT_EQ(ShellStatus("cp -a " + (Template->Path() / "store").string() + " " + FHome), 0);
    setenv("SELVARO_WINCRYPT_HOME", FHome.c_str(), 1);
  }

  // A certificate of the store script (csp, ksp or ca) as a fresh object without a key.
  std::unique_ptr<TElX509Certificate> Cert(const std::string& kind) {
    // The CA's file is named ca.pem, the signers' files csp.cert.pem and ksp.cert.pem. The PEM is
    // turned into DER before loading, and because the object comes from a file and not from a
    // store, it carries no link to a key even when a container holds one.
    std::string pem = kind == "ca" ? FHome + "/ca.pem" : FHome + "/" + kind + ".cert.pem";
    std::string der = FDir->File(kind + ".der");
    EXPECT_EQ(ShellStatus("openssl x509 -in " + pem + " -outform DER -out " + der), 0);
    auto cert = std::make_unique<TElX509Certificate>();
    cert->LoadFromBuffer(ReadFileBytes(der));
    return cert;
  }

  std::string CommonName(TElX509Certificate* cert) { return ToUTF8(cert->GetSubjectName().CommonName); }

  // How many certificates the stand-in's store holds, read afresh.
  int CountIn(const char16_t* store) {
    // Opens a handle of its own instead of asking a TElWinCertStorage, so the cases can compare
    // what a storage lists with what was really written.
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    int n = 0;
    // CertEnumCertificatesInStore frees the context passed in as the previous one and returns null
    // at the end, so a full run leaves nothing to free. Leaving the loop early would keep one
    // context open and upset the handle count in TearDown.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(h, nullptr); c != nullptr; c = CertEnumCertificatesInStore(h, c))
      ++n;
    CertCloseStore(h, 0);
    return n;
  }

  // Reads the key link from the certificate's store context, so it suits objects listed by a
  // storage. A certificate without such a link fails the running case here, and the caller gets
  // the record as it then stands.
  winstore::TStoreKeyRecord Record(TElX509Certificate* cert) {
    winstore::TStoreKeyRecord record;
    EXPECT_TRUE(winstore::ReadStoreKeyRecord(static_cast<PCCERT_CONTEXT>(cert->GetCertHandle()), record));
    return record;
  }

  // A SHA-256 signature by the certificate's key that openssl verifies with the certificate.
  bool SignsVerifiably(TElX509Certificate& cert) {
    // Shows that the private key really matches the certificate: the signature is made through the
    // certificate's key material, but checked with the public key that openssl extracts from the
    // certificate itself. A key bound to the wrong certificate would still sign, yet the
    // verification would answer false.
    ByteArray digest = ReadFileBytes(Template->File("digest.bin"));
    TElRSAPublicKeyCrypto crypto{0, nullptr, nullptr};
    crypto.SetKeyMaterial(cert.GetKeyMaterial());
    // The input is already the digest. Without this it would be hashed once more, and the
    // signature would not match msg.txt.
    crypto.SetInputIsHash(true);
    crypto.SetHashAlgorithm(GetHashAlgorithmByOID(SB_OID_SHA256));
    int32_t size = 0;
    // Called twice: the null buffer gets the needed size into size, the second call fills the
    // buffer and sets size again, and the final resize cuts the signature to what was actually
    // written.
    crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), nullptr, size);
    ByteArray sig(static_cast<size_t>(size));
    crypto.SignDetached(digest.data(), static_cast<int32_t>(digest.size()), sig.data(), size);
    sig.resize(static_cast<size_t>(size));
    std::string certFile = FDir->Write("signer.der", ByteArray(cert.GetCertificateBinary().begin(), cert.GetCertificateBinary().end()));
    std::string pub = FDir->File("signer.pub"), sigFile = FDir->Write("signer.sig", sig);
    EXPECT_EQ(ShellStatus("openssl x509 -inform DER -in " + certFile + " -pubkey -noout -out " + pub), 0);
    return ShellStatus("openssl dgst -sha256 -verify " + pub + " -signature " + sigFile + " " + Template->File("msg.txt")) == 0;
  }

  // A plain pointer shared by the suite and owned by SetUpTestSuite and TearDownTestSuite; the
  // instance members below it live only as long as the fixture object.
  static inline TempDir* Template = nullptr;
  std::unique_ptr<TempDir> FDir;
  std::string FHome;
  DWORD FLive = 0;
};

using Case = std::pair<const char*, std::function<void(StorageCases&)>>;

// A table of descriptions and lambdas rather than one test per case. An ASSERT inside a lambda
// leaves only that lambda, so the cases after it still run. To add a case, add a row; it can count
// on a store where MY holds two certificates, the CSP and the KSP signer, and CA and ADDRESSBOOK
// hold none.
TEST_F(StorageCases, AgainstTheStandIn) {
  const Case cases[] = {
      {"adding a certificate that is there already, duplicates refused: the duplicate error, and the "
       "copy there keeps its key and name",
       [](StorageCases& t) {
         TElWinCertStorage my;
         my.SystemStores().SetText(u"MY");
         // Has to be switched off here, since duplicates are allowed by default: the next case
         // adds the same certificate without touching the setting.
         my.SetAllowDuplicates(false);
         auto again = t.Cert("csp");
         // CRYPT_E_EXISTS is 0x80092005. Read as a signed 32-bit number that is 2148081669 -
         // 4294967296 = -2146885627, the figure in the message.
         ExpectError<EElDuplicateCertError>([&] { my.Add(again.get(), false); }, static_cast<int32_t>(CRYPT_E_EXISTS),
                                            "Certificate already exists (error code is -2146885627)");
         EXPECT_EQ(my.GetCount(), 2);
         for (int32_t i = 0; i < my.GetCount(); ++i) EXPECT_TRUE(my.GetCertificates(i)->GetPrivateKeyExists());
       }},
      {"adding a certificate that is there already, duplicates allowed: a second copy, and the first "
       "keeps its key",
       [](StorageCases& t) {
         TElWinCertStorage my;
         my.SystemStores().SetText(u"MY");
         auto again = t.Cert("csp");
         my.Add(again.get(), false);
         ASSERT_EQ(my.GetCount(), 3);
         // The storage's own count is 2 + 1 = 3; counting afresh proves that the copy reached the
         // store and not just the storage's list.
         EXPECT_EQ(t.CountIn(u"MY"), 3);
         int copies = 0, withKey = 0;
         for (int32_t i = 0; i < my.GetCount(); ++i) {
           TElX509Certificate* cert = my.GetCertificates(i);
           // Entries are picked by common name because the place of the new copy in the listing is
           // not part of what is tested.
           if (t.CommonName(cert) != "Signer CSP") continue;
           ++copies;
           if (cert->GetPrivateKeyExists()) {
             ++withKey;
             EXPECT_TRUE(t.SignsVerifiably(*cert));
           }
         }
         EXPECT_EQ(copies, 2);
         EXPECT_EQ(withKey, 1) << "the copy added without a key has none, the first keeps its own";
       }},
      {"Remove outside 0..Count-1: \"Index out of bounds\", nothing removed",
       [](StorageCases& t) {
         TElWinCertStorage my;
         my.SystemStores().SetText(u"MY");
         // GetCount() is 2 here, the first index past the end, so the check has to refuse equality
         // as well as larger and negative values.
         for (int32_t bad : {my.GetCount(), -1, 1000})
           ExpectError<EElCertStorageError>([&] { my.Remove(bad); }, 0, "Index out of bounds");
         EXPECT_EQ(my.GetCount(), 2);
         EXPECT_EQ(t.CountIn(u"MY"), 2);
       }},
      {"Remove refused by the store folder: \"Unable to delete certificate\" with the system's code, "
       "and the certificate stays",
       [](StorageCases& t) {
         TElWinCertStorage my;
         my.SystemStores().SetText(u"MY");
         // The stand-in's fault knob for a file that cannot be removed, as in a read-only folder.
         {
           // The fault holds only to the end of this block, which is why the Remove(0) further
           // down can succeed.
           ScopedFaults faults("fail.unlink = 5");
           try {
             my.Remove(0);
             ADD_FAILURE() << "removed";
           } catch (const EElCertStorageError& e) {
             EXPECT_EQ(std::string(e.what()), "Unable to delete certificate");
             EXPECT_EQ(e.SupplErrorCode(), static_cast<int32_t>(ERROR_ACCESS_DENIED));
           }
         }
         // Both views must still show two: an entry dropped from the list before the deletion was
         // known to have worked would show up here as 1 against 2.
         EXPECT_EQ(my.GetCount(), 2);
         EXPECT_EQ(t.CountIn(u"MY"), 2);
         // The same index works once the fault is gone, so the refused attempt left the entry
         // usable.
         my.Remove(0);
         EXPECT_EQ(t.CountIn(u"MY"), 1);
       }},
      {"objects handed out stay valid across a Remove of another entry",
       [](StorageCases& t) {
         TElWinCertStorage my;
         my.SystemStores().SetText(u"MY");
         TElX509Certificate* kept = my.GetCertificates(1);
         std::string name = t.CommonName(kept);
         // A mark that a rebuilt object would not carry, wherever it were allocated.
         kept->SetStorageName(u"held");
         // Removing entry 0 moves the kept one from index 1 to index 0. The storage has to shift
         // its list and keep the object; rebuilding the list would leave kept pointing at a
         // destroyed certificate.
         my.Remove(0);
         ASSERT_EQ(my.GetCount(), 1);
         EXPECT_EQ(my.GetCertificates(0), kept);
         EXPECT_EQ(my.GetCertificates(0)->GetStorageName(), u"held");
         EXPECT_EQ(t.CommonName(kept), name);
         // The key must survive as well: the surviving object still signs after its neighbour and
         // that neighbour's context are gone.
         EXPECT_TRUE(t.SignsVerifiably(*kept));
       }},
      {"a memory storage starts empty, holds what is added, keeps it across reopenings and writes "
       "nothing to the folder",
       [](StorageCases& t) {
         TElWinCertStorage memory;
         memory.SetStorageType(stMemory);
         EXPECT_EQ(memory.GetCount(), 0);
         auto ca = t.Cert("ca");
         auto csp = t.Cert("csp");
         memory.Add(ca.get(), false);
         memory.Add(csp.get(), false);
         EXPECT_EQ(memory.GetCount(), 2);
         // For a memory storage the store names mean nothing. Setting them must not reopen the
         // storage, because the two certificates exist nowhere else and would be lost.
         memory.SystemStores().SetText(u"anything");
         EXPECT_EQ(memory.GetCount(), 2);
         memory.PreloadCertificates();
         // Index 1 is the second certificate added, so the order of adding is kept even after the
         // explicit preload.
         EXPECT_EQ(t.CommonName(memory.GetCertificates(1)), "Signer CSP");
         EXPECT_EQ(t.CountIn(u"MY"), 2);
         EXPECT_EQ(t.CountIn(u"CA"), 0);
         // A storage that listed MY and becomes a memory storage adds to a store of its own, not to MY.
         TElWinCertStorage was;
         was.SystemStores().SetText(u"MY");
         was.SetStorageType(stMemory);
         // Changing the type drops the two entries listed from MY; the storage starts again with
         // an empty store.
         EXPECT_EQ(was.GetCount(), 0);
         was.Add(ca.get(), false);
         EXPECT_EQ(was.GetCount(), 1);
         EXPECT_EQ(t.CountIn(u"MY"), 2);
         // A memory storage whose store could not be made makes it for the add, which it lists.
         TElWinCertStorage late;
         {
           ScopedFaults faults("fail.CertOpenStore = 14");
           // The error comes out of SetStorageType itself, so the store is opened at that point
           // and not on first use.
           ExpectError<EElCertStorageError>([&] { late.SetStorageType(stMemory); }, 0, "Failed to open storage");
         }
         late.Add(ca.get(), false);
         EXPECT_EQ(late.GetCount(), 1);
       }},
      {"an add to a store that does not open goes to the current user's store of that name, unless "
       "TryCurrentUser is off",
       [](StorageCases& t) {
         auto ca = t.Cert("ca");
         TElWinCertStorage machine;
         machine.SetAccessType(atLocalMachine);
         // With the fallback off the add must fail and leave nothing behind. The same call is then
         // repeated with it on, so the setting is the only difference between the two outcomes.
         machine.SetTryCurrentUser(false);
         ExpectError<ERadadeRadizavoError>([&] { machine.Add(ca.get(), u"CA", false, false, false); }, 0,
                                           "Failed to open storage");
         EXPECT_EQ(t.CountIn(u"CA"), 0);
         machine.SetTryCurrentUser(true);
         machine.Add(ca.get(), u"CA", false, false, false);
         EXPECT_EQ(t.CountIn(u"CA"), 1);
         // Adding also writes the store's name into the certificate object that was passed in, not
         // only into the storage's copy.
         EXPECT_EQ(ca->GetStorageName(), u"CA");
       }},
      {"physical stores: each system store with each physical name, named as the pair",
       [](StorageCases& t) {
         auto ca = t.Cert("ca");
         TElWinCertStorage caStore;
         caStore.SystemStores().SetText(u"CA");
         caStore.Add(ca.get(), false);
         TElWinCertStorage both;
         both.PhysicalStores().SetText(u".Default");
         // Each pair is opened in the order of the system stores: MY\.Default gives entries 0 and
         // 1, CA\.Default gives entry 2, three in all.
         both.SystemStores().SetText(u"MY\nCA");
         ASSERT_EQ(both.GetCount(), 3);
         EXPECT_EQ(both.GetCertificates(0)->GetStorageName(), u"MY\\.Default");
         EXPECT_EQ(both.GetCertificates(2)->GetStorageName(), u"CA\\.Default");
         EXPECT_EQ(t.CommonName(both.GetCertificates(2)), "Selvaro Test CA");
         // No pair with this physical name opens, so the assignment itself throws, just as setting
         // the system stores does in the next case.
         ExpectError<EElCertStorageError>([&] { both.PhysicalStores().SetText(u".Other"); }, 0, "Failed to open storage");
       }},
      {"registry, LDAP and machine stores do not open here: \"Failed to open storage\", alone or "
       "next to MY",
       [](StorageCases&) {
         for (TSBStorageType type : {stRegistry, stLDAP}) {
           TElWinCertStorage s;
           s.SetStorageType(type);
           ExpectError<EElCertStorageError>([&] { s.SystemStores().SetText(u"HKEY_CURRENT_USER\\Software\\Certs"); }, 0, "Failed to open storage");
         }
         TElWinCertStorage machine;
         machine.SetAccessType(atLocalMachine);
         ExpectError<EElCertStorageError>([&] { machine.SystemStores().SetText(u"MY"); }, 0, "Failed to open storage");
         TElWinCertStorage mixed;
         // One store that opens is enough. The error is raised only when the whole list yields
         // nothing, so MY's two certificates are listed and the second name is passed over without
         // a word.
         mixed.SystemStores().SetText(u"MY\n../outside");
         EXPECT_EQ(mixed.GetCount(), 2) << "the store that does not open is skipped";
       }},
      {"store listing: the stores there are, the fallback where they cannot be listed, physical stores "
       "and localized names",
       [](StorageCases&) {
         TElStringList stores;
         TElWinCertStorage::GetAvailableStores(stores);
         EXPECT_EQ(stores.Text(), u"MY\r\n");
         // The same list object is used again for each listing, so the exact text also proves that
         // a call replaces the earlier contents instead of adding to them.
         TElWinCertStorage::GetAvailableStores(stores, atLocalMachine);
         // Machine stores cannot be listed here, so this is the fixed fallback of four names; it
         // does not say that these stores exist or would open.
         EXPECT_EQ(stores.Text(), u"ROOT\r\nCA\r\nMY\r\nSPC\r\n");
         TElWinCertStorage::GetAvailablePhysicalStores(u"MY", stores);
         EXPECT_EQ(stores.Text(), u".Default\r\n");
         TElWinCertStorage::GetAvailablePhysicalStores(u"Absent", stores);
         EXPECT_EQ(stores.Count(), 0);
         EXPECT_EQ(TElWinCertStorage::GetStoreFriendlyName(u"MY"), u"Personal");
         EXPECT_EQ(TElWinCertStorage::GetStoreFriendlyName(u"Nothing"), u"");
       }},
      {"creating and deleting a store; doing either twice is the system's error",
       [](StorageCases&) {
         TElWinCertStorage s;
         s.CreateStore(u"Extra");
         TElStringList stores;
         TElWinCertStorage::GetAvailableStores(stores);
         // Created as "Extra" but listed in capitals, and ahead of MY. The later calls still use
         // the original spelling, so the name is matched whatever its case.
         EXPECT_EQ(stores.Text(), u"EXTRA\r\nMY\r\n");
         ExpectError<EElCertStorageError>([&] { s.CreateStore(u"Extra"); }, 0, "Win32 error 00000050");
         s.DeleteStore(u"Extra");
         TElWinCertStorage::GetAvailableStores(stores);
         EXPECT_EQ(stores.Text(), u"MY\r\n");
         ExpectError<EElCertStorageError>([&] { s.DeleteStore(u"Extra"); }, 0, "Win32 error 00000002");
       }},
      {"the key of a certificate found in its container and bound to the copy added elsewhere",
       [](StorageCases& t) {
         TElWinCertStorage my;
         my.SystemStores().SetText(u"MY");
         TElWinCertStorage other;
         other.SystemStores().SetText(u"ADDRESSBOOK");
         auto csp = t.Cert("csp");
         // The certificate object has no key of its own. Asking for the key with an empty
         // container name makes the add search the user's containers for one whose key matches the
         // certificate, and link the new copy to it.
         other.Add(csp.get(), true, u"ADDRESSBOOK", u"");
         ASSERT_EQ(other.GetCount(), 1);
         TElX509Certificate* bound = other.GetCertificates(0);
         // Either of MY's two entries may be the CSP signer, so its index is found by name.
         TElX509Certificate* original = my.GetCertificates(t.CommonName(my.GetCertificates(0)) == "Signer CSP" ? 0 : 1);
         auto found = t.Record(bound), own = t.Record(original);
         // No key is copied: the entry in ADDRESSBOOK and the one in MY refer to the same
         // container, and the signature below is made with that shared key.
         EXPECT_EQ(found.ContainerName, own.ContainerName);
         EXPECT_EQ(found.KeySpec, AT_KEYEXCHANGE);
         EXPECT_EQ(found.ProvType, PROV_RSA_FULL);
         EXPECT_TRUE(t.SignsVerifiably(*bound));
         // Named explicitly: found in that container, and only there.
         other.Add(csp.get(), true, u"ADDRESSBOOK", own.ContainerName);
         // The second add gives a second copy, as duplicates are allowed by default. With a wrong
         // container name there is no falling back to the full search that succeeded above.
         EXPECT_EQ(other.GetCount(), 2);
         ExpectError<ERadadeRadizavoError>([&] { other.Add(csp.get(), true, u"ADDRESSBOOK", u"{elsewhere}"); }, 0,
                                           "Matching private key not found");
       }},
      {"no container holds the key: \"Matching private key not found\", nothing added; a key that is "
       "not RSA: \"Unsupported algorithm\"",
       [](StorageCases& t) {
         TElWinCertStorage other;
         other.SystemStores().SetText(u"ADDRESSBOOK");
         auto ksp = t.Cert("ksp");  // its key lives in the key storage provider, not in a container
         ExpectError<ERadadeRadizavoError>([&] { other.Add(ksp.get(), true, u"ADDRESSBOOK", u""); }, 0, "Matching private key not found");
         // The search comes before the certificate is stored, so a failed search leaves no entry
         // without its key.
         EXPECT_EQ(other.GetCount(), 0);
         std::string dir = t.FDir->Path().string();
         // The script's certificates used so far cannot reach this branch, so a DSA certificate is
         // generated on the spot. No private key is loaded with it: the algorithm alone is enough
         // for the refusal.
         ASSERT_EQ(ShellStatus("cd " + dir + " && openssl dsaparam -out p.pem 1024 && openssl req -x509 -newkey dsa:p.pem "
                               "-nodes -keyout dsa.key -subj /CN=DSA -days 30 -outform DER -out dsa.der"),
                   0);
         TElX509Certificate dsa;
         dsa.LoadFromBuffer(ReadFileBytes(dir + "/dsa.der"));
         ExpectError<ERadadeRadizavoError>([&] { other.Add(&dsa, true, u"ADDRESSBOOK", u""); }, 0, "Unsupported algorithm");
       }},
      {"a certificate whose key lives elsewhere, added with its key: a new GUID-named container that "
       "signs",
       [](StorageCases& t) {
         std::string dir = t.FDir->Path().string(), key = RsaKeyFixture("rsa1024");
         // Builds a self-signed certificate over a fixture key and writes that key as traditional
         // DER, so certificate and key can be loaded from separate buffers into one object that no
         // store or container knows yet.
         ASSERT_EQ(ShellStatus("cd " + dir + " && openssl req -x509 -new -key " + key +
                               " -subj /CN=Elsewhere -days 30 -outform DER -out e.der && openssl rsa -in " + key +
                               " -outform DER -traditional -out e.key 2>/dev/null"),
                   0);
         TElX509Certificate elsewhere;
         elsewhere.LoadFromBuffer(ReadFileBytes(dir + "/e.der"));
         ByteArray keyDer = ReadFileBytes(dir + "/e.key");
         elsewhere.LoadKeyFromBuffer(keyDer.data(), static_cast<int32_t>(keyDer.size()));
         ASSERT_TRUE(elsewhere.GetPrivateKeyExists());
         TElStringList before;
         TElWinCertStorage my;
         my.SystemStores().SetText(u"MY");
         // Taken before the add, so that the later count can show exactly one new container.
         my.ListKeyContainers(before);
         my.Add(&elsewhere, true);
         ASSERT_EQ(my.GetCount(), 3);
         TElX509Certificate* added = nullptr;
         for (int32_t i = 0; i < my.GetCount(); ++i)
           if (t.CommonName(my.GetCertificates(i)) == "Elsewhere") added = my.GetCertificates(i);
         ASSERT_NE(added, nullptr);
         auto record = t.Record(added);
         // Braces around groups of 8, 4, 4, 4 and 12 capital hexadecimal digits. The name is
         // generated, so only its form can be checked here; that it is a real container is checked
         // against the listing below.
         EXPECT_TRUE(std::regex_match(ToUTF8(record.ContainerName),
                                      std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
             << ToUTF8(record.ContainerName);
         EXPECT_EQ(record.ProviderName, u"Microsoft Base Cryptographic Provider v1.0");
         EXPECT_EQ(record.KeySpec, AT_KEYEXCHANGE);
         EXPECT_TRUE(added->GetPrivateKeyExists());
         EXPECT_TRUE(t.SignsVerifiably(*added));
         TElStringList after;
         my.ListKeyContainers(after);
         EXPECT_EQ(after.Count(), before.Count() + 1);
         EXPECT_GE(after.IndexOf(record.ContainerName), 0);
         // A key the provider refuses: neither the certificate nor a container stays.
         TElWinCertStorage book;
         book.SystemStores().SetText(u"ADDRESSBOOK");
         {
           ScopedFaults faults("fail.CryptImportKey = 0x80090009");
           // The injected code comes back as eight hexadecimal digits in the message, which shows
           // that the provider's own error is passed on and not replaced by a general one.
           ExpectError<EElCertStorageError>([&] { book.Add(&elsewhere, true); }, 0, "Win32 error 80090009");
         }
         EXPECT_EQ(t.CountIn(u"ADDRESSBOOK"), 0);
         TElStringList unchanged;
         my.ListKeyContainers(unchanged);
         // Compared with the list taken after the successful add: a container created for the
         // refused import and then left behind would make this one larger.
         EXPECT_EQ(unchanged.Count(), after.Count());
         // The key was imported exportable: the store's copy takes it along, and the copy signs.
         TElWinCertStorage other;
         other.SystemStores().SetText(u"ADDRESSBOOK");
         // Here the source is an entry of MY whose key sits in a container, not a key loaded from
         // a buffer, so the add first has to export the key from there.
         other.Add(added, true);
         ASSERT_EQ(other.GetCount(), 1);
         EXPECT_TRUE(t.SignsVerifiably(*other.GetCertificates(0)));
         // A key imported without that flag stays where it is: nothing is added.
         TElX509Certificate* fixed = nullptr;
         for (int32_t i = 0; i < my.GetCount(); ++i)
           if (t.CommonName(my.GetCertificates(i)) == "Signer CSP") fixed = my.GetCertificates(i);
         ASSERT_NE(fixed, nullptr);
         TElWinCertStorage root;
         root.SystemStores().SetText(u"CA");
         // The export fails before anything is written, so the certificate does not arrive in CA
         // without its key, as the count confirms.
         ExpectError<EElCertStorageError>([&] { root.Add(fixed, true); }, 0, "Failed to retrieve certificate private key");
         EXPECT_EQ(t.CountIn(u"CA"), 0);
       }},
      {"key containers listed and deleted; an empty name does nothing, an unknown one is the system's "
       "error",
       [](StorageCases& t) {
         TElWinCertStorage my;
         my.SystemStores().SetText(u"MY");
         // A folder not named as containers are is no container, and does not stop the listing.
         ASSERT_EQ(mkdir((t.FHome + "/keys/csp/not a container").c_str(), 0700), 0);
         TElStringList containers;
         my.ListKeyContainers(containers, ptEnhancedRSAAES);
         // The KSP signer's key does not count, since it is kept by the key storage provider and
         // not in a container.
         ASSERT_EQ(containers.Count(), 1) << "the CSP certificate's";
         TElWinCertStorage machine;
         machine.SetAccessType(atLocalMachine);
         TElStringList machineContainers;
         machine.ListKeyContainers(machineContainers);
         EXPECT_EQ(machineContainers.Count(), 0) << "the machine's containers are not the user's";
         UString name = containers.Strings(0);
         // Must return without an error and without deleting anything: the real name on the next
         // line still has to be there to be deleted.
         my.DeleteKeyContainer(u"");
         my.DeleteKeyContainer(name);
         TElStringList left;
         my.ListKeyContainers(left);
         EXPECT_EQ(left.Count(), 0);
         ExpectError<EElCertStorageError>([&] { my.DeleteKeyContainer(name); }, 0, "Win32 error 80090016");
         for (int32_t i = 0; i < my.GetCount(); ++i) {
           TElX509Certificate* cert = my.GetCertificates(i);
           if (t.CommonName(cert) == "Signer CSP") {
             // Asks about the key through the store context after its container is gone. The
             // certificate's entry may still carry the link, so the answer has to come from
             // looking for the key and not from the link being present.
             EXPECT_FALSE(winstore::StoreKeyIsAvailable(static_cast<PCCERT_CONTEXT>(cert->GetCertHandle())));
           }
         }
       }},
      {"the selection and import dialogs are not there: both answer false and select nothing",
       [](StorageCases&) {
         TElWinCertStorage my;
         my.SystemStores().SetText(u"MY");
         TElMemoryCertStorage chosen;
         // A missing dialog library is answered like a cancelled dialog, with false and an
         // untouched list, not with an exception. StorageDialogs below covers the case where a
         // library is found.
         EXPECT_FALSE(my.Select(nullptr, chosen));
         EXPECT_EQ(chosen.GetCount(), 0);
         EXPECT_FALSE(my.ImportWizard(nullptr));
       }},
  };
  for (const auto& [what, run] : cases) {
    SCOPED_TRACE(what);
    // The store is renewed before every case because many of them add, remove or delete in it; no
    // case may rely on what an earlier one left.
    FreshStore();
    try {
      run(*this);
    } catch (const std::exception& e) {
      // An exception that a case does not expect is recorded under that case's description, and
      // the loop goes on with the next one.
      ADD_FAILURE() << "unexpected error: " << e.what();
    }
  }
}

// For ptDefault and ptBase the type follows the key algorithm: a DSA key gives 3, an unknown
// algorithm 13. The other choices name one particular provider, so their type is the same for any
// algorithm: ptBaseDSSDH gives 13 even for RSA. ptDefault shares its types with ptBase but has no
// provider name.
TEST(StorageProviders, NamesAndTypesOfTheProviderChoices) {
  struct Row {
    TSBStorageProviderType type;
    const char16_t* name;
    DWORD rsa, dsa, gost94, gost2001, other;
  } rows[] = {
      {ptDefault, u"", 1, 3, 71, 75, 13},
      {ptBase, u"Microsoft Base Cryptographic Provider v1.0", 1, 3, 71, 75, 13},
      {ptEnhancedRSAAES, u"Microsoft Enhanced RSA and AES Cryptographic Provider", 24, 24, 24, 24, 24},
      {ptBaseDSSDH, u"Microsoft Base DSS and Diffie-Hellman Cryptographic Provider", 13, 13, 13, 13, 13},
      {ptCryptoProGOST2001, u"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75, 75, 75, 75, 75},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.type));
    EXPECT_EQ(TElWinCertStorage::GetProviderString(r.type), r.name);
    EXPECT_EQ(TElWinCertStorage::GetProviderType(r.type, SB_CERT_ALGORITHM_ID_RSA_ENCRYPTION), r.rsa);
    EXPECT_EQ(TElWinCertStorage::GetProviderType(r.type, SB_CERT_ALGORITHM_ID_DSA), r.dsa);
    EXPECT_EQ(TElWinCertStorage::GetProviderType(r.type, SB_CERT_ALGORITHM_GOST_R3410_1994), r.gost94);
    EXPECT_EQ(TElWinCertStorage::GetProviderType(r.type, SB_CERT_ALGORITHM_GOST_R3410_2001), r.gost2001);
    EXPECT_EQ(TElWinCertStorage::GetProviderType(r.type, SB_ALGORITHM_UNKNOWN), r.other);
  }
}

// Bound dialog addresses are kept for the process's life, so this runs in a fresh process: with a
// dialog library that chooses what it is shown, the storage passes its stores and the choice
// arrives in the list with its private key.
TEST(StorageDialogs, SelectionPassesTheStoresAndAddsWhatWasChosen) {
  TempDir dir;
  std::string store = (dir.Path() / "store").string();
  ASSERT_EQ(ShellStatus(std::string(SELVARO_FIXTURES_DIR) + "/wincrypt/make-store.sh " + store + " " SELVARO_CERTSTORE), 0);
  // The threadsafe style starts the test program anew for the child instead of only forking, so no
  // dialog address bound by an earlier test is carried over. The child runs this body from the top
  // and therefore builds its own store.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Everything that changes global state, the variable, the module path and the provider, happens
  // in the child and ends with it. The exit code is the only result the parent sees, so each check
  // is folded into ok, and 0 means that all of them held.
  EXPECT_EXIT(
      {
        setenv("SELVARO_WINCRYPT_HOME", store.c_str(), 1);
        SetModuleNamePath("cryptui.dll", SELVARO_TEST_CRYPTUI);
        InstallWin32CryptoProvider();
        TElWinCertStorage my;
        my.SystemStores().SetText(u"MY");
        TElMemoryCertStorage chosen;
        bool ok = my.Select(nullptr, chosen) && chosen.GetCount() == 2;
        for (int32_t i = 0; ok && i < chosen.GetCount(); ++i)
          ok = chosen.GetCertificates(i)->GetPrivateKeyExists() && chosen.GetCertificates(i)->GetBelongsTo() == 1;
        // The import wizard is one export the dialog library lacks.
        ok = ok && !my.ImportWizard(nullptr);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace selvaro::testing
