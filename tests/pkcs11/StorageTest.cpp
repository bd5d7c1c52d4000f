// The token storage's options, key contexts, names, notifications and on-demand mode, against the
// scripted module and SoftHSM2 (with openssl and softhsm2-util as the judges of names and hashes).
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "KeysTokenSupport.h"
#include "security/base/SBStrUtils.h"
#include "security/base/SBUtils.h"
#include "security/pkcs11/SBPKCS11CertStorage.h"

namespace selvaro {
namespace {

using namespace p11test;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::ToolResult;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string Bytes(ByteSpan b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(TokenStorageOptions, ReachTheModuleLoadAndTheSessions) {
  FakeModule fake;
  {
    TElPKCS11CertStorage storage;
    EXPECT_EQ(storage.PKCS11Options(), StorageOptionBit(pcsoCreatePublicKeyObjects) | StorageOptionBit(pcsoUniqueIDs) |
                                           StorageOptionBit(pcsoAutoDetectStructAlignment));
    storage.SetDLLName(FakeModule::Path());
    storage.Open();
    EXPECT_EQ(storage.Module()->ProcAccess(), ppaAuto);
    EXPECT_TRUE(storage.Module()->AutoDetectStructAlignment());
    storage.OpenSession(0, true);
    EXPECT_EQ(fake.Get("last_open_notify"), 1);
    EXPECT_EQ(storage.GetSession(0)->TokenAccessMode(), tamCompatible);
    storage.Close();
  }
  {
    TElPKCS11CertStorage storage;
    storage.SetPKCS11Options(StorageOptionBit(pcsoAutoRefreshSlotInfo) |
                             StorageOptionBit(pcsoNoSessionLevelNotifications));
    storage.SetTokenAccessMode(tamFull);
    storage.SetDLLName(FakeModule::Path());
    storage.Open();
    EXPECT_FALSE(storage.Module()->AutoDetectStructAlignment());
    EXPECT_TRUE(storage.Module()->GetSlot(0)->AutoRefreshSupportedAlgorithms());
    EXPECT_EQ(storage.Module()->GetSlot(0)->SupportedPKCS11MechanismCount(), 3);
    storage.OpenSession(0, true);
    EXPECT_EQ(fake.Get("last_open_notify"), 0);
    EXPECT_EQ(storage.GetSession(0)->TokenAccessMode(), tamFull);
    storage.Close();
  }
  {
    // The module's exports only (the scripted module exports C_GetFunctionList alone).
    TElPKCS11CertStorage storage;
    storage.SetPKCS11Options(StorageOptionBit(pcsoUseSystemProcAddresses));
    storage.SetDLLName(FakeModule::Path());
    EXPECT_EQ(MessageOf([&] { storage.Open(); }),
              "PKCS#11 provider DLL doesn't export all required functions (error code is 6)");
    EXPECT_FALSE(storage.Opened());
  }
  {
    TElPKCS11CertStorage storage;
    storage.SetPKCS11Options(StorageOptionBit(pcsoNoImplicitSlotInfoUpdates));
    storage.SetDLLName(FakeModule::Path());
    storage.Open();
    EXPECT_EQ(storage.Module()->GetSlot(0)->SlotDescription(), u"");  // never read
    storage.Close();
  }
  {
    fake.Set("init_calls", 0);
    fake.Set("init_refuse", 2);  // refuses the record with and without callbacks
    TElPKCS11CertStorage storage;
    storage.SetTrySingleThreadedMode(false);
    storage.SetDLLName(FakeModule::Path());
    EXPECT_EQ(MessageOf([&] { storage.Open(); }),
              "PKCS#11 provider DLL function returned fatal error: C_Initialize answered CKR_CANT_LOCK (error code "
              "is 10)");
    fake.Set("init_calls", 0);
    storage.SetTrySingleThreadedMode(true);
    storage.Open();
    EXPECT_EQ(storage.Module()->InitAttempt(), 2);
    storage.Close();
  }
  TElPKCS11CertStorage storage;
  storage.SetPlatformLongIntSize(4);
  storage.SetDLLName(FakeModule::Path());
  EXPECT_NE(MessageOf([&] { storage.Open(); }).find("long size 4"), std::string::npos);
}

// A certificate's storage name and hash, judged by openssl's SHA-1 fingerprint and by the slot and
// serial number softhsm2-util shows; the token's keys as key contexts.
TEST(TokenStorageContexts, NamesHashesAndKeys) {
  KeysTokenStorage token;
  TElPKCS11CertStorage& storage = token.Storage;
  int32_t index = -1;
  for (int32_t i = 0; i < storage.GetCount(); ++i)
    if (storage.CertificateContext(i).FObjectLabel == u"rsa2048") index = i;
  ASSERT_GE(index, 0);
  TElX509Certificate* cert = storage.GetCertificates(index);
  const TElPKCS11StgCtx& ctx = storage.CertificateContext(index);
  ToolResult fp = RunShell("openssl x509 -inform DER -noout -fingerprint -sha1 -in " +
                           ShellQuote(token.Token.WorkFile("rsa2048.der")));
  ASSERT_EQ(fp.status, 0);
  std::string expected = fp.out.substr(fp.out.find('=') + 1);
  expected.erase(std::remove(expected.begin(), expected.end(), ':'), expected.end());
  expected.erase(expected.find_last_not_of("\n") + 1);
  EXPECT_EQ(ToUTF8(ctx.Hash), expected);
  // The slot number and serial of the token, from its block of softhsm2-util's listing.
  ToolResult slots = RunShell("softhsm2-util --show-slots");
  std::string slotNumber, serial;
  std::regex block("Slot ([0-9]+)\\n([^]*?)(?=\\nSlot |$)");
  for (std::sregex_iterator it(slots.out.begin(), slots.out.end(), block), end; it != end; ++it) {
    const std::string body = (*it)[2];
    std::smatch sm;
    if (body.find("Label:            Selvaro Keys") == std::string::npos) continue;
    slotNumber = (*it)[1];
    if (std::regex_search(body, sm, std::regex("Serial number:\\s+([0-9a-f]+)"))) serial = sm[1];
  }
  ASSERT_FALSE(slotNumber.empty()) << slots.out;
  ASSERT_FALSE(serial.empty());
  const std::string name = "PKCS#11\r\n" + serial + "\r\n" + expected + "\r\n" + slotNumber + "\r\n" +
                           ToUTF8(BinaryToString(storage.Module()->UniqueID())) + "\r\n" +
                           ToUTF8(BinaryToString(storage.UniqueID())) + "\r\n";
  EXPECT_EQ(ToUTF8(cert->GetStorageName()), name);
  EXPECT_EQ(ctx.KeyType, ktRSA);
  EXPECT_NE(ctx.PrivKeyHandle, 0u);
  EXPECT_NE(ctx.PubKeyHandle, 0u);

  // Key contexts: one per key object with a public-key algorithm.
  int32_t rsaKeys = 0;
  for (int32_t i = 0; i < storage.KeyCount(); ++i) {
    const TElPKCS11StgCtx& key = storage.KeyContext(i);
    EXPECT_EQ(key.FCtxType, sctKey);
    ASSERT_NE(storage.GetKeys(i), nullptr);
    EXPECT_EQ(storage.GetKeyID(i), key.FID);
    if (key.FObjectLabel == u"rsa2048") {
      ++rsaKeys;
      EXPECT_EQ(storage.GetKeys(i)->Algorithm(), 0x7401);
      EXPECT_EQ(storage.GetKeys(i)->Bits(), 2048);
      EXPECT_EQ(key.FID, ByteArray{0x12});
    }
  }
  EXPECT_EQ(rsaKeys, 2);  // the private and the public key
  TElPKCS11Object *c = nullptr, *priv = nullptr, *pub = nullptr;
  storage.GetObjects(index, c, priv, pub);
  EXPECT_EQ(c->Handle(), ctx.Handle);
  EXPECT_EQ(priv->Handle(), ctx.PrivKeyHandle);
  EXPECT_EQ(pub->Handle(), ctx.PubKeyHandle);
  EXPECT_EQ(MessageOf([&] { storage.GetKeys(storage.KeyCount()); }), "Index out of bounds");
  EXPECT_EQ(MessageOf([&] { storage.RemoveKey(-1); }), "Index out of bounds (error code is -1)");
  EXPECT_EQ(storage.AdjustImportOrder(token.Session), csioCertificateFirst);
  storage.SetImportOrder(csioKeyFirst);
  EXPECT_EQ(storage.AdjustImportOrder(token.Session), csioKeyFirst);
}

// A private key whose type the token will not show still binds; any other refusal is an error.
TEST(TokenStorageContexts, KeyTypeReadIsTolerant) {
  TokenCopy token;
  FakeModule fake;
  fake.SetText("cert_der", Hex(ReadFileBytes(token.Work("signer.der"))));
  fake.Set("object_count", 3);
  fake.Set("class_1", CKO_CERTIFICATE);
  fake.Set("class_2", CKO_PRIVATE_KEY);
  fake.Set("id_1", 7);
  fake.Set("id_2", 7);
  struct Case {
    long long refusal;
    bool binds;
    std::optional<TElPKCS11KeyType> type;
  } cases[] = {{0, true, ktRSA}, {CKR_ATTRIBUTE_SENSITIVE, true, std::nullopt}, {0x6A, true, std::nullopt},
               {CKR_DEVICE_ERROR, false, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    fake.Set("keytype_rv", c.refusal);
    TElPKCS11CertStorage storage;
    storage.SetDLLName(FakeModule::Path());
    storage.Open();
    storage.OpenSession(0, true);
    ASSERT_EQ(storage.GetCount(), 1);
    if (c.binds) {
      storage.GetCertificates(0);
      EXPECT_EQ(storage.CertificateContext(0).PrivKeyHandle, 0x200000003ull);
      EXPECT_EQ(storage.CertificateContext(0).KeyType, c.type);
    } else {
      EXPECT_EQ(MessageOf([&] { storage.GetCertificates(0); }),
                "PKCS#11 error CKR_DEVICE_ERROR in function C_GetAttributeValue");
    }
    storage.Close();
  }
}

// The module's notifications reach OnNotification on whatever thread the module calls from; an
// abort answers CKR_CANCEL and the module cancels.
TEST(TokenStorageNotifications, SurrenderAndAbort) {
  FakeModule fake;
  TElPKCS11CertStorage storage;
  storage.SetDLLName(FakeModule::Path());
  storage.Open();
  TElPKCS11SessionInfo* session = storage.OpenSession(0, true);
  for (long long where : {1, 2}) {
    SCOPED_TRACE(where);
    fake.Set("notify_on_login", where);
    int calls = 0;
    std::thread::id thread;
    bool abort = true;
    storage.SetOnNotification([&](TElPKCS11CertStorage* sender, TElPKCS11SessionInfo* s, TSBPKCS11NotificationFlag flag,
                                  bool& abortOperation) {
      ++calls;
      thread = std::this_thread::get_id();
      EXPECT_EQ(sender, &storage);
      EXPECT_EQ(s, session);
      EXPECT_EQ(flag, nfSurrender);
      abortOperation = abort;
    });
    EXPECT_EQ(MessageOf([&] { session->Login(utUser, u"1234"); }),
              "PKCS#11 error CKR_FUNCTION_CANCELED in function C_Login");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fake.Get("last_notify_answer"), 1);
    EXPECT_EQ(thread == std::this_thread::get_id(), where == 1);
    abort = false;
    session->Login(utUser, u"1234");
    EXPECT_EQ(fake.Get("last_notify_answer"), 0);
    session->Logout();
  }
  EXPECT_EQ(storage.HandleNotification(0x12345, 0), 0u);  // no session of ours
  storage.Close();
}

// On-demand mode: one read-only session; the module is initialised only around each use, and a
// use of a logged-in session logs in again with the kept PIN.
TEST(TokenStorageOnDemand, OneSessionFinalisedBetweenUses) {
  FakeModule fake;
  fake.Set("object_count", 3);
  TElPKCS11CertStorage storage;
  storage.SetPKCS11Options(StorageOptionBit(pcsoOnDemandMode));
  storage.SetDLLName(FakeModule::Path());
  storage.Open();
  TElPKCS11Module* m = storage.Module();
  EXPECT_TRUE(m->OnDemandMode());
  EXPECT_FALSE(m->Initialized());
  EXPECT_EQ(MessageOf([&] { storage.OpenSession(0, false); }), "Read-only sessions are only allowed in on-demand mode");
  TElPKCS11SessionInfo* s = storage.OpenSession(0, true);
  EXPECT_TRUE(s->IsOnDemandSession());
  EXPECT_EQ(s->ObjectCount(), 3);
  EXPECT_FALSE(m->Initialized());  // listed and closed again
  EXPECT_EQ(fake.Get("open_sessions"), 0);
  EXPECT_EQ(MessageOf([&] { storage.OpenSession(0, true); }), "Only one session allowed");
  EXPECT_EQ(MessageOf([&] { m->OpenSession(0, true); }), "Only one session is allowed in on-demand mode");
  EXPECT_EQ(MessageOf([&] { s->Logout(); }), "Not logged in");

  const long long finals = fake.Get("finalize_calls");
  s->Login(utUser, u"1234");
  EXPECT_EQ(fake.Get("login_calls"), 1);
  EXPECT_FALSE(m->Initialized());
  EXPECT_EQ(fake.Get("finalize_calls"), finals + 1);
  EXPECT_EQ(MessageOf([&] { s->Login(utUser, u"1234"); }), "Already logged in");
  // The next use opens a session of another handle and logs in with the kept PIN.
  storage.RefreshObjectList(0);
  EXPECT_EQ(fake.Get("login_calls"), 2);
  EXPECT_EQ(fake.Get("last_pin_len"), 4);
  EXPECT_EQ(fake.Get("finalize_calls"), finals + 2);
  EXPECT_EQ(s->ObjectCount(), 3);
  EXPECT_EQ(s->Objects(1)->ObjectLabel(), u"obj 1");  // read while the use lasted
  // Objects changed behind the session's back cannot be bound again.
  fake.Set("object_count", 4);
  EXPECT_EQ(MessageOf([&] { s->AcquireSession(); }),
            "Update failed (one or more objects have been modified outside the application)");
  EXPECT_FALSE(m->Initialized());
  EXPECT_EQ(fake.Get("open_sessions"), 0);
  fake.Set("object_count", 3);
  // So do objects as many as before of which one shows other attributes.
  fake.Set("class_2", CKO_SECRET_KEY);
  EXPECT_EQ(MessageOf([&] { s->AcquireSession(); }),
            "Update failed (one or more objects have been modified outside the application)");
  fake.Set("class_2", CKO_DATA);
  // The logout logs in for its use once more, then forgets the PIN: later uses do not log in.
  s->Logout();
  EXPECT_EQ(fake.Get("logout_calls"), 1);
  const long long logins = fake.Get("login_calls");
  storage.RefreshObjectList(0);
  EXPECT_EQ(fake.Get("login_calls"), logins);
  // A wrong PIN is not kept.
  EXPECT_EQ(MessageOf([&] { s->Login(utUser, u"0000"); }), "PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
  EXPECT_FALSE(s->LoggedIn());
  storage.RefreshObjectList(0);
  EXPECT_EQ(fake.Get("login_calls"), logins + 1);
  storage.Close();
  EXPECT_FALSE(fake.Get("open_sessions"));
}


// A key object that gave no key context (a secret key the provider refuses by default) does not
// take the context of the key listed after it when an on-demand use binds the objects again.
TEST(TokenStorageOnDemand, KeyContextsStayWithTheirOwnKeys) {
  FakeModule fake;
  fake.Set("object_count", 3);
  fake.Set("class_1", CKO_SECRET_KEY);
  fake.Set("class_2", CKO_PRIVATE_KEY);
  TElPKCS11CertStorage storage;
  storage.SetPKCS11Options(StorageOptionBit(pcsoOnDemandMode));
  storage.SetDLLName(FakeModule::Path());
  storage.Open();
  TElPKCS11SessionInfo* s = storage.OpenSession(0, true);
  ASSERT_EQ(s->ObjectCount(), 3);
  ASSERT_EQ(storage.KeyCount(), 1);
  const CK_ULONG_VALUE privateKey = s->Objects(2)->Handle();
  EXPECT_EQ(storage.KeyContext(0).Handle, privateKey);
  s->Login(utUser, u"1234");  // a logged-in session binds its objects again on each use
  ASSERT_EQ(storage.KeyCount(), 1);
  s->AcquireSession();
  EXPECT_EQ(storage.KeyContext(0).Handle, privateKey);
  EXPECT_EQ(storage.KeyContext(0).Key->CryptoKey()->GetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, {}),
            GetBufferFromInt64(static_cast<int64_t>(privateKey)));
  s->ReleaseSession();
  s->Logout();
  storage.Close();
}

// An on-demand storage on the keys token with a logged-in session and its objects listed; null
// when no slot holds the token.
TElPKCS11SessionInfo* OpenOnDemandOnKeysToken(TElPKCS11CertStorage& storage) {
  storage.SetPKCS11Options(StorageOptionBit(pcsoOnDemandMode));
  storage.SetDLLName(std::string(kSoftHsm));
  storage.Open();
  const int32_t slot = KeysTokenSlot(storage);
  if (slot < 0) return nullptr;
  TElPKCS11SessionInfo* s = storage.OpenSession(slot, true);
  s->Login(utUser, u"1234");
  storage.RefreshObjectList(0);
  return s;
}

// SoftHSM2 lists a token's objects in another order each time it is initialised: every on-demand
// use binds each listed object to the handle of that same object, as the token shows it during
// the use, and the certificates stay whole.
TEST(TokenStorageOnDemand, SoftHsmObjectsKeepTheirIdentityAcrossUses) {
  KeysTokenCopy token;
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* s = OpenOnDemandOnKeysToken(storage);
  ASSERT_NE(s, nullptr);
  ASSERT_GT(s->ObjectCount(), 4);
  std::vector<std::string> certs;
  for (int32_t i = 0; i < storage.GetCount(); ++i) {
    TElX509Certificate* c = storage.GetCertificates(i);
    certs.push_back(Bytes(c->GetCertificateBinary()));
  }
  ASSERT_FALSE(certs.empty());
  TElPKCS11Module* m = storage.Module();
  for (int use = 0; use < 6; ++use) {
    SCOPED_TRACE(use);
    s->AcquireSession();
    for (int32_t i = 0; i < s->ObjectCount(); ++i) {
      TElPKCS11Object* o = s->Objects(i);
      for (CK_ULONG_VALUE a : {CKA_CLASS, CKA_LABEL, CKA_ID})
        EXPECT_EQ(TElPKCS11Utils::GetBufferTypeAttribute(m, s->Handle(), o->Handle(), a, {}), o->GetAttribute(a))
            << "object " << i << " attribute " << a;
    }
    // The certificates' key pairings follow the objects to their new handles.
    int32_t paired = 0;
    for (int32_t i = 0; i < storage.GetCount(); ++i) {
      const TElPKCS11StgCtx& ctx = storage.CertificateContext(i);
      if (!ctx.PrivKeyHandle) continue;
      ++paired;
      EXPECT_EQ(TElPKCS11Utils::GetULongAttribute(m, s->Handle(), ctx.PrivKeyHandle, CKA_CLASS, 0xFFFF),
                CKO_PRIVATE_KEY);
      EXPECT_EQ(TElPKCS11Utils::GetBufferTypeAttribute(m, s->Handle(), ctx.PrivKeyHandle, CKA_ID, {}), ctx.FID);
      EXPECT_EQ(TElPKCS11Utils::GetBufferTypeAttribute(m, s->Handle(), ctx.Handle, CKA_VALUE, {}),
                ByteArray(certs[static_cast<size_t>(i)].begin(), certs[static_cast<size_t>(i)].end()));
    }
    EXPECT_GT(paired, 0);
    // So do the key contexts, and their keys name the new handles.
    ASSERT_GT(storage.KeyCount(), 0);
    for (int32_t k = 0; k < storage.KeyCount(); ++k) {
      const TElPKCS11StgCtx& ctx = storage.KeyContext(k);
      EXPECT_EQ(UTF8ToStr(TElPKCS11Utils::GetBufferTypeAttribute(m, s->Handle(), ctx.Handle, CKA_LABEL, {})),
                ctx.FObjectLabel)
          << "key " << k;
      EXPECT_EQ(TElPKCS11Utils::GetBufferTypeAttribute(m, s->Handle(), ctx.Handle, CKA_ID, {}), ctx.FID) << "key " << k;
      ASSERT_TRUE(ctx.Key && ctx.Key->CryptoKey());
      EXPECT_EQ(ctx.Key->CryptoKey()->GetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, {}),
                GetBufferFromInt64(static_cast<int64_t>(ctx.Handle)))
          << "key " << k;
    }
    s->ReleaseSession();
    for (int32_t i = 0; i < storage.GetCount(); ++i)
      EXPECT_EQ(Bytes(storage.GetCertificates(i)->GetCertificateBinary()), certs[static_cast<size_t>(i)]);
  }
  s->Logout();
  storage.Close();
}

// SoftHSM2 renumbers its objects each time it is initialised. Copies of certificates (Clone and
// Assign, as the program keeps its choice) follow the objects with the storage's own
// certificates: after many uses, each finalising the module, every copy signs with its own key
// (openssl judges with the certificate) and the storage's certificates keep their private keys.
TEST(TokenStorageOnDemand, CopiesSignWithTheirOwnKeyAfterReinitialisation) {
  KeysTokenCopy token;
  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* s = OpenOnDemandOnKeysToken(storage);
  ASSERT_NE(s, nullptr);
  const char* labels[] = {"rsa1024", "rsa2048", "twin-a", "twin-b"};
  std::vector<std::unique_ptr<TElX509Certificate>> copies;
  for (const char* label : labels) {
    TElX509Certificate* own = nullptr;
    for (int32_t i = 0; i < storage.GetCount(); ++i)
      if (storage.GetCertificates(i)->FPKCS11Label == FromUTF8(label)) own = storage.GetCertificates(i);
    ASSERT_NE(own, nullptr) << label;
    copies.push_back(std::make_unique<TElX509Certificate>());
    if (copies.size() % 2) own->Clone(copies.back().get(), true);
    else copies.back()->Assign(*own);
  }
  testsupport::TempDir dir;
  const std::string data = dir.Write("data.txt", "yeniden başlatma\n");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Uses that finalise the module in between: the storage's certificates keep their keys.
    for (int use = 0; use < 5; ++use) {
      for (int32_t i = 0; i < storage.GetCount(); ++i) {
        if (storage.CertificateContext(i).PrivKeyHandle) {
          EXPECT_TRUE(storage.GetCertificates(i)->GetPrivateKeyExists()) << i;
        }
      }
    }
    for (size_t k = 0; k < copies.size(); ++k) {
      SCOPED_TRACE(labels[k]);
      EXPECT_TRUE(copies[k]->GetPrivateKeyExists());
      ByteArray signature = SignDigest(*copies[k], Sha256("yeniden başlatma\n"));
      ToolResult r = RunShell("openssl dgst -sha256 -verify " + ShellQuote(token.WorkFile(std::string(labels[k]) + ".pub")) +
                              " -signature " + ShellQuote(dir.Write("sig.bin", signature)) + " " + ShellQuote(data));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }
  copies.clear();
  s->Logout();
  storage.Close();
}

}  // namespace
}  // namespace selvaro
