// Token keys on SoftHSM2: certificates of every kind bound to their private keys, keys that share
// an ID, keys without certificates, imports and deletions seen by pkcs11-tool, and keys that
// outlive their session.
#include <gtest/gtest.h>

#include "KeysTokenSupport.h"
#include "security/base/SBConstants.h"
#include "security/crypto/SBPublicKeyMaterials.h"
#include "security/crypto/SBRSA.h"
#include "security/crypto/SBRSAPublicKeyValues.h"
#include "tests/support/TestHex.h"

namespace selvaro {
namespace {

using namespace p11test;
using testsupport::RunShell;
using testsupport::ShellQuote;
using testsupport::ToolResult;

// What pkcs11-tool lists on the keys token after a login.
std::string TokenListing() {
  ToolResult r = RunShell(std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label '" + kKeysTokenLabel +
                          "' --login --pin 1234 -O 2>/dev/null");
  if (r.status != 0) throw std::runtime_error("pkcs11-tool failed");
  return r.out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Runs a bash script in the token copy's work folder, with $M the module, $L the token label and
// p11 (pkcs11-tool logged in to the token); its status, and its output in out.
int ScriptOnKeysToken(KeysTokenCopy& token, const std::string& script, std::string& out) {
  const std::string prelude = "set -e\ncd \"$W\"\n"
                              "p11() { pkcs11-tool --module \"$M\" --token-label \"$L\" --login --pin 1234 \"$@\" "
                              ">/dev/null 2>&1; }\n";
  int status = 0;
  out = ShellOutput("W=" + ShellQuote(token.WorkFile("")) + " M=" + kSoftHsm + " L=" + ShellQuote(kKeysTokenLabel) +
                        " bash -c " + ShellQuote(prelude + script) + " 2>&1",
                    &status);
  return status;
}

// A storage on the keys token, opened with a logged-in read-write session.
TElPKCS11SessionInfo* OpenLoggedIn(TElPKCS11CertStorage& storage) {
  storage.SetDLLName(std::string(kSoftHsm));
  storage.Open();
  const int32_t slot = KeysTokenSlot(storage);
  if (slot < 0) throw std::runtime_error("no keys token");
  TElPKCS11SessionInfo* session = storage.OpenSession(slot, false);
  session->Login(utUser, u"1234");
  return session;
}

// The index of the certificate whose token object has the label; -1 when none has.
int32_t IndexOf(TElPKCS11CertStorage& storage, const std::string& label) {
  for (int32_t i = 0; i < storage.GetCount(); ++i)
    if (storage.GetCertificates(i)->FPKCS11Label == FromUTF8(label)) return i;
  return -1;
}

// The public key openssl reads from a file, as a DER SubjectPublicKeyInfo.
ByteArray OpensslPublicKey(const std::string& pem) {
  ToolResult r = RunShell("openssl pkey -pubin -in " + ShellQuote(pem) + " -outform DER");
  if (r.status != 0) throw std::runtime_error(r.err);
  return ByteArray(r.out.begin(), r.out.end());
}

TEST(TokenKeys, CertificatesOfEveryKindBindToTheirKeys) {
  KeysTokenStorage token;
  struct Case {
    const char* label;
    int32_t algorithm;
    int32_t bits;
  } cases[] = {{"rsa1024", 0x7401, 1024}, {"rsa2048", 0x7401, 2048}, {"rsa4096", 0x7401, 4096},
               {"ec256", 0x7405, 256},    {"ec384", 0x7405, 384},    {"dsa224", 0x7402, 2048},
               {"dsa256", 0x7402, 2048},  {"always", 0x7401, 2048},  {"twin-a", 0x7401, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TElX509Certificate* cert = token.Cert(c.label);
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(cert->GetPrivateKeyExists());
    TElPKCS11CryptoKey* key = token.Key(c.label);
    ASSERT_NE(key, nullptr) << "the certificate's key is no token key";
    EXPECT_EQ(key->GetAlgorithm(), c.algorithm);
    EXPECT_EQ(key->GetBits(), c.bits);
    EXPECT_EQ(cert->GetKeyMaterial()->GetBits(), c.bits);
    EXPECT_TRUE(key->GetIsSecret());
    EXPECT_TRUE(key->GetIsPublic());
  }
  // The DSA and EC keys read their values from the token and export what openssl has.
  auto* dsa = token.Key("dsa224");
  EXPECT_EQ(dsa->GetKeyProp(SB_KEYPROP_DSA_QBITS), GetBufferFromInteger(224));
  auto* dsaMaterial = dynamic_cast<TElDSAKeyMaterial*>(token.Cert("dsa224")->GetKeyMaterial());
  ASSERT_NE(dsaMaterial, nullptr);
  EXPECT_EQ(dsaMaterial->GetP().size(), 256u);
  auto* ec = token.Key("ec384");
  EXPECT_EQ(OIDToStr(ec->GetKeyProp(SB_KEYPROP_EC_CURVE)), u"1.3.132.0.34");
  int32_t size = 0;
  ec->ExportPublic(nullptr, size);
  ByteArray point(static_cast<size_t>(size));
  ec->ExportPublic(point.data(), size);
  ByteArray spki = OpensslPublicKey(token.Token.WorkFile("ec384.pub"));
  EXPECT_EQ(ByteArray(spki.end() - static_cast<std::ptrdiff_t>(point.size()), spki.end()), point);
  EXPECT_EQ(point.size(), 97u);
  // Without key a certificate has none; without a login no private key shows.
  EXPECT_FALSE(token.Cert("keyless")->GetPrivateKeyExists());
  token.Session->Logout();
  EXPECT_FALSE(token.Cert("ec256")->GetPrivateKeyExists());
  EXPECT_FALSE(token.Cert("dsa256")->GetPrivateKeyExists());
}

// Two key pairs share CKA_ID 99 with their certificates: each certificate binds to the key whose
// modulus is its own, and signs so that openssl verifies with that certificate.
TEST(TokenKeys, KeysSharingAnIdBindByTheirPublicValue) {
  KeysTokenStorage token;
  testsupport::TempDir dir;
  const std::string data = dir.Write("data.txt", "ikiz anahtar\n");
  for (const char* label : {"twin-a", "twin-b"}) {
    SCOPED_TRACE(label);
    TElX509Certificate* cert = token.Cert(label);
    ASSERT_NE(cert, nullptr);
    ASSERT_TRUE(cert->GetPrivateKeyExists());
    ByteArray m, e;
    ASSERT_TRUE(DecodePublicKeyValues(cert->GetPublicKeyBlob(), true, m, e));
    TElPKCS11CryptoKey* key = token.Key(label);
    EXPECT_EQ(TruncateZeros(TElPKCS11Utils::GetBufferTypeAttribute(token.Storage.Module(), token.Session->Handle(),
                                                                   key->Handle(), CKA_MODULUS, {})),
              TruncateZeros(m));
    ByteArray signature = SignDigest(*cert, Sha256("ikiz anahtar\n"));
    ToolResult r = RunShell("openssl dgst -sha256 -verify " + ShellQuote(token.Token.WorkFile(std::string(label) + ".pub")) +
                            " -signature " + ShellQuote(dir.Write("sig.bin", signature)) + " " + ShellQuote(data));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_NE(token.Key("twin-a")->Handle(), token.Key("twin-b")->Handle());
  EXPECT_NE(token.Key("twin-a")->PubHandle(), token.Key("twin-b")->PubHandle());
}

// A key pair without a certificate: a key bound to its private key object reads the public key
// from the token, exports what openssl has, and signs so that openssl verifies.
TEST(TokenKeys, KeyWithoutCertificate) {
  KeysTokenStorage token;
  for (int32_t i = 0; i < token.Storage.GetCount(); ++i)
    EXPECT_NE(token.Storage.GetCertificates(i)->GetPKCS11ObjectID(), ByteArray{0x61});
  CK_ULONG_VALUE priv = token.ObjectHandle(otPrivateKey, "certless");
  ASSERT_NE(priv, 0u);
  std::unique_ptr<TElCustomCryptoKey> key = token.Provider()->CreateKey(SB_ALGORITHM_PK_RSA, 0);
  key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(priv)));
  EXPECT_TRUE(key->GetIsSecret());
  EXPECT_EQ(key->GetBits(), 2048);
  EXPECT_EQ(key->GetKeyProp(SB_KEYPROP_PKCS11_ID), ByteArray{0x61});
  EXPECT_EQ(key->GetKeyHandle(), GetStringFromInt64(static_cast<int64_t>(priv)));
  int32_t size = 0;
  key->ExportPublic(nullptr, size);
  ByteArray spki(static_cast<size_t>(size));
  key->ExportPublic(spki.data(), size);
  EXPECT_EQ(spki, OpensslPublicKey(token.Token.WorkFile("certless.pub")));
  // A buffer one byte short is refused.
  int32_t shortSize = size - 1;
  EXPECT_THROW(key->ExportPublic(spki.data(), shortSize), EElPKCS11CryptoProviderError);

  testsupport::TempDir dir;
  auto hashed = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  ByteArray signature = SignOnToken(token.Provider(), SB_ALGORITHM_PK_RSA, key.get(), Sha256("x"), hashed.get());
  ToolResult r = RunShell("openssl dgst -sha256 -verify " + ShellQuote(token.Token.WorkFile("certless.pub")) +
                          " -signature " + ShellQuote(dir.Write("sig", signature)) + " " +
                          ShellQuote(dir.Write("x", "x")));
  EXPECT_EQ(r.status, 0) << r.err;
  // A copy stands for the same objects and never owns them: releasing it leaves them.
  std::unique_ptr<TElCustomCryptoKey> copy = token.Provider()->CloneKey(key.get());
  EXPECT_EQ(copy->GetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE), key->GetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE));
  token.Provider()->ReleaseKey(copy);
  token.Provider()->ReleaseKey(key);
  EXPECT_EQ(Count(TokenListing(), "label:      certless"), 2u);
}

// Keys compare by their public values; Equals refuses keys whose secret stays on the token.
TEST(TokenKeys, KeysCompareByTheirPublicValues) {
  KeysTokenStorage token;
  TElPKCS11CryptoKey* a = token.Key("twin-a");
  TElPKCS11CryptoKey* b = token.Key("twin-b");
  std::unique_ptr<TElCustomCryptoKey> copyOfA = token.Provider()->CloneKey(a);
  EXPECT_TRUE(a->Matches(copyOfA.get()));
  EXPECT_FALSE(a->Matches(b));
  EXPECT_FALSE(a->Matches(token.Key("ec256")));
  EXPECT_TRUE(token.Key("ec256")->Matches(token.Provider()->CloneKey(token.Key("ec256")).get()));
  EXPECT_FALSE(token.Key("ec256")->Matches(token.Key("ec384")));
  EXPECT_EQ(ErrorCodeOf<EElPKCS11CryptoProviderError>([&] { a->Equals(copyOfA.get(), false); }), 88107);
  // Public keys held in memory compare equal when their values are.
  auto inMemory = [&](const std::string& label) {
    std::unique_ptr<TElCustomCryptoKey> k = token.Provider()->CreateKey(SB_ALGORITHM_PK_RSA, 0);
    ByteArray rsa = OpensslPublicKey(token.Token.WorkFile(label + ".pub"));
    k->ImportPublic(rsa.data(), static_cast<int32_t>(rsa.size()));
    return k;
  };
  auto x = inMemory("rsa1024"), y = inMemory("rsa1024"), z = inMemory("rsa2048");
  EXPECT_TRUE(x->GetIsPublic());
  EXPECT_FALSE(x->GetIsSecret());
  EXPECT_TRUE(x->Equals(y.get(), true));
  EXPECT_FALSE(x->Equals(z.get(), true));
  EXPECT_TRUE(token.Key("rsa2048")->Matches(z.get()));
}

// A public key imported as a token object is what pkcs11-tool lists (with the label the
// attributes handler adds), and deleting a key removes its object from the token.
TEST(TokenKeys, ImportAndDeleteAsPkcs11ToolSees) {
  KeysTokenStorage token;
  TElPKCS11CryptoProvider* provider = token.Provider();
  int prepared = 0;
  provider->SetOnAttributesPrepared([&](TElCryptoProviderObject*, TElCustomCryptoKey* key,
                                        TSBPKCS11CryptoObjectOperation operation, TElPKCS11AttributeList* pub,
                                        TElPKCS11AttributeList* priv) {
    ++prepared;
    EXPECT_NE(key, nullptr);
    EXPECT_EQ(operation, pcooCreatePublicKey);
    EXPECT_EQ(priv, nullptr);
    ASSERT_NE(pub, nullptr);
    pub->Set(CKA_LABEL, ByteArray{'y', 'e', 'n', 'i'});
  });
  ByteArray spki = OpensslPublicKey(token.Token.WorkFile("rsa1024.pub"));
  std::unique_ptr<TElCustomCryptoKey> imported = provider->CreateKey(SB_ALGORITHM_PK_RSA, 0);
  auto params = Props({{&SB_KEYPROP_PKCS11_PERSISTENT, GetBufferFromBool(true)},
                       {&SB_KEYPROP_PKCS11_ID, ByteArray{0x77}}});
  imported->ImportPublic(spki.data(), static_cast<int32_t>(spki.size()), params.get());
  EXPECT_EQ(prepared, 1);
  auto* tokenKey = dynamic_cast<TElPKCS11CryptoKey*>(imported.get());
  EXPECT_NE(tokenKey->PubHandle(), 0u);
  // A second import into a key with a public key object is refused.
  EXPECT_EQ(ErrorCodeOf<EElPKCS11CryptoProviderError>(
                [&] { imported->ImportPublic(spki.data(), static_cast<int32_t>(spki.size()), params.get()); }),
            88079);
  // Only RSA, DSA and EC public keys go on the token.
  std::unique_ptr<TElCustomCryptoKey> dh = provider->CreateKey(SB_ALGORITHM_PK_DH, 0);
  ExpectError<EElPKCS11CryptoProviderError>(
      [&] { dh->ImportPublic(spki.data(), static_cast<int32_t>(spki.size()), params.get()); }, 88085,
      "Unsupported public key format");
  std::string listing = TokenListing();
  size_t at = listing.find("label:      yeni");
  ASSERT_NE(at, std::string::npos) << listing;
  EXPECT_NE(listing.rfind("Public Key Object; RSA 1024 bits", at), std::string::npos);
  EXPECT_NE(listing.find("ID:         77", at), std::string::npos);
  provider->ReleaseKey(imported);
  EXPECT_NE(TokenListing().find("label:      yeni"), std::string::npos);  // a token object stays

  // Deleting the twin A certificate's key removes its private key object only.
  TElPKCS11CryptoKey* twin = token.Key("twin-a");
  std::unique_ptr<TElCustomCryptoKey> doomed = provider->CloneKey(twin);
  provider->DeleteKey(doomed);
  EXPECT_EQ(doomed, nullptr);
  listing = TokenListing();
  EXPECT_EQ(Count(listing, "label:      twin-a"), 2u) << listing;  // certificate and public key
  EXPECT_EQ(Count(listing, "label:      twin-b"), 3u);
}

// A session public key made persistent becomes a token object; a token object cannot be made so
// again, and a key without an object has nothing to make persistent.
TEST(TokenKeys, PersistentiateCopiesSessionObjectsToTheToken) {
  KeysTokenStorage token;
  TElPKCS11CryptoProvider* provider = token.Provider();
  ByteArray spki = OpensslPublicKey(token.Token.WorkFile("rsa2048.pub"));
  std::unique_ptr<TElCustomCryptoKey> key = provider->CreateKey(SB_ALGORITHM_PK_RSA, 0);
  EXPECT_EQ(ErrorCodeOf<EElPKCS11CryptoProviderError>([&] { key->Persistentiate(); }), 88097);
  auto params = Props({{&SB_KEYPROP_PKCS11_FORCE_OBJECT_CREATION, GetBufferFromBool(true)},
                       {&SB_KEYPROP_PKCS11_LABEL, ByteArray{'k', 'a', 'l', 'i', 'c', 'i'}}});
  key->ImportPublic(spki.data(), static_cast<int32_t>(spki.size()), params.get());
  auto* tokenKey = dynamic_cast<TElPKCS11CryptoKey*>(key.get());
  key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(static_cast<int64_t>(tokenKey->PubHandle())));
  EXPECT_EQ(TokenListing().find("label:      kalici"), std::string::npos);  // a session object
  key->Persistentiate();
  EXPECT_NE(TokenListing().find("label:      kalici"), std::string::npos);
  EXPECT_EQ(ErrorCodeOf<EElPKCS11CryptoProviderError>([&] { key->Persistentiate(); }), 88109);
}

// A secret key placed on the token is a session object the key owns: it reads back, and goes
// from the token when the key is released.
TEST(TokenKeys, SecretKeyValueLivesAsTheKeysOwnObject) {
  KeysTokenStorage token;
  TElPKCS11CryptoProvider* provider = token.Provider();
  provider->PKCS11Options().UseForSymmetricKeyOperations = true;
  std::unique_ptr<TElCustomCryptoKey> key = provider->CreateKey(0x7005, 0);
  key->SetValue({});
  EXPECT_EQ(key->GetValue(), ByteArray(32, 0));
  auto* tokenKey = dynamic_cast<TElPKCS11CryptoKey*>(key.get());
  EXPECT_TRUE(tokenKey->IsGenericSecret());
  CK_ULONG_VALUE handle = tokenKey->Handle();
  auto alive = [&] {
    return TElPKCS11Utils::GetULongAttribute(token.Storage.Module(), token.Session->Handle(), handle, CKA_CLASS, 99) ==
           CKO_SECRET_KEY;
  };
  EXPECT_TRUE(alive());
  EXPECT_EQ(ErrorCodeOf<EElPKCS11CryptoProviderError>([&] { tokenKey->AcquireObject(false, {}); }), 88108);
  provider->ReleaseKey(key);
  EXPECT_FALSE(alive());
  // The value of a public key is no such thing.
  std::unique_ptr<TElCustomCryptoKey> rsa = provider->CreateKey(SB_ALGORITHM_PK_RSA, 0);
  EXPECT_EQ(ErrorCodeOf<EElPKCS11CryptoProviderError>([&] { rsa->GetValue(); }), 88103);
}

// A certificate copy made with its key and used after the storage closed gets an error, and
// goes without touching what the storage freed.
TEST(TokenKeys, CopyUsedAfterItsStorageClosedGetsAnError) {
  auto token = std::make_unique<KeysTokenStorage>();
  auto copy = std::make_unique<TElX509Certificate>();
  token->Cert("rsa2048")->Clone(copy.get(), true);
  auto ecCopy = std::make_unique<TElX509Certificate>();
  token->Cert("ec256")->Clone(ecCopy.get(), true);
  ASSERT_TRUE(copy->GetPrivateKeyExists());
  ASSERT_TRUE(ecCopy->GetPrivateKeyExists());
  token->Storage.Close();
  for (TElX509Certificate* c : {copy.get(), ecCopy.get()}) {
    ExpectError<EElPKCS11CryptoProviderError>([&] { c->GetPrivateKeyExists(); }, 88104, "the token session is closed");
  }
  ExpectError<EElPKCS11CryptoProviderError>([&] { SignDigest(*copy, Sha256("x")); }, 88104,
                                            "the token session is closed");
  auto again = std::make_unique<TElX509Certificate>();
  EXPECT_THROW(copy->Clone(again.get(), true), ERadadeRadizavoError);
  EXPECT_EQ(copy->GetKeyMaterial()->GetBits(), 2048);  // what it knows in memory stays
  token.reset();
  copy.reset();
  ecCopy.reset();
  EXPECT_EQ(PKCS11ModuleList().ModuleCount(), 0);
}

// EC and DSA private keys do not show their public value on SoftHSM2, so an ID names candidates
// only. Twins under one ID (EC and DSA), a certificate whose ID holds another key's private key
// alone, and one beside another key's pair: none of these certificates gets a private key, and
// removing a twin's certificate deletes its own proven public key and nothing of the other pair
// (pkcs11-tool -O judges). A lone EC key with its public key is still proven.
TEST(TokenKeys, ECAndDSAKeysBindOnlyWhenProven) {
  KeysTokenCopy token;
  const std::string script = R"(key() {  # name kind
  if [ "$2" = ec ]; then openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
  else openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -pkeyopt dsa_paramgen_q_bits:256 \
         -out "$1.params" 2>/dev/null; openssl genpkey -paramfile "$1.params" -out "$1.key"; fi
  openssl pkey -in "$1.key" -pubout -out "$1.pub"
  openssl req -new -x509 -key "$1.key" -out "$1.pem" -days 30 -sha256 -subj "/CN=$1" 2>/dev/null
  openssl x509 -in "$1.pem" -outform DER -out "$1.der"
  openssl pkcs8 -topk8 -nocrypt -in "$1.key" -out "$1.p8"
}
pair() {  # name id: private and public key through softhsm2-util
  softhsm2-util --import "$1.p8" --token "$L" --label "$1" --id "$2" --pin 1234 --force >/dev/null
}
cert() { p11 --write-object "$1.der" --type cert --id "$2" --label "$1"; }
for k in ect-a ect-b lone-a lone-b; do key $k ec; done
for k in dst-a dst-b; do key $k dsa; done
pair ect-a 7a; cert ect-a 7a; pair ect-b 7a; cert ect-b 7a
pair dst-a 7b; cert dst-a 7b; pair dst-b 7b; cert dst-b 7b
# lone-a's certificate beside lone-b's private key only (7c), and beside lone-b's pair (7d)
openssl pkey -in lone-b.key -outform DER -out lone-b.p8.der
p11 --write-object lone-b.p8.der --type privkey --id 7c --label lone-b-priv --usage-sign
cert lone-a 7c
pair lone-b 7d; p11 --write-object lone-a.der --type cert --id 7d --label lone-a-pair
# ecp-a's pair and certificate with a stray public key of ecp-b under the same ID (7e)
key ecp-a ec; key ecp-b ec
openssl pkey -in ecp-b.key -pubout -outform DER -out ecp-b.pub.der
p11 --write-object ecp-b.pub.der --type pubkey --id 7e --label ecp-b-pub
pair ecp-a 7e; cert ecp-a 7e
)";
  std::string out;
  ASSERT_EQ(ScriptOnKeysToken(token, script, out), 0) << out;
  const std::string before = TokenListing();
  for (const char* label : {"ect-a", "ect-b", "dst-a", "dst-b"})
    ASSERT_EQ(Count(before, std::string("label:      ") + label + "\n"), 3u) << label << "\n" << before;

  TElPKCS11CertStorage storage;
  OpenLoggedIn(storage);
  auto index = [&](const std::string& label) { return IndexOf(storage, label); };
  for (const char* label : {"ect-a", "ect-b", "dst-a", "dst-b", "lone-a", "lone-a-pair"}) {
    SCOPED_TRACE(label);
    const int32_t i = index(label);
    ASSERT_GE(i, 0);
    EXPECT_FALSE(storage.GetCertificates(i)->GetPrivateKeyExists());
    EXPECT_EQ(storage.CertificateContext(i).PrivKeyHandle, 0u);
  }
  // The twins' public keys show their values: each certificate finds its own.
  EXPECT_NE(storage.CertificateContext(index("ect-a")).PubKeyHandle, 0u);
  EXPECT_NE(storage.CertificateContext(index("ect-a")).PubKeyHandle, storage.CertificateContext(index("ect-b")).PubKeyHandle);
  EXPECT_EQ(storage.CertificateContext(index("lone-a-pair")).PubKeyHandle, 0u);
  EXPECT_TRUE(storage.GetCertificates(index("ec256"))->GetPrivateKeyExists());
  EXPECT_TRUE(storage.GetCertificates(index("dsa256"))->GetPrivateKeyExists());

  // The stray public key proves nothing; ecp-a's own does, and verification uses that one.
  TElX509Certificate* proven = storage.GetCertificates(index("ecp-a"));
  ASSERT_TRUE(proven->GetPrivateKeyExists());
  TElCustomCryptoKey* key = proven->GetKeyMaterial()->CryptoKey();
  auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(key->CryptoProvider());
  ASSERT_NE(provider, nullptr);
  provider->PKCS11Options().UseForNonPrivateOperations = true;
  testsupport::TempDir dir;
  const std::string message = "kanıtlanmış anahtar\n";
  ToolResult signed_ = RunShell("openssl dgst -sha256 -sign " + ShellQuote(token.WorkFile("ecp-a.key")) + " " +
                                ShellQuote(dir.Write("m.txt", message)));
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const ByteArray digest = Sha256(message);
  auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  EXPECT_EQ(provider->VerifyDetached(key->GetAlgorithm(), key, digest.data(), static_cast<int32_t>(digest.size()),
                                     signed_.out.data(), static_cast<int32_t>(signed_.out.size()), params.get()),
            SB_VERIFY_SUCCESS);

  storage.Remove(index("ect-b"));
  storage.Remove(index("dst-a"));
  storage.Remove(index("lone-a"));
  storage.Close();
  const std::string after = TokenListing();
  EXPECT_EQ(Count(after, "label:      ect-a\n"), 3u) << after;
  EXPECT_EQ(Count(after, "label:      ect-b\n"), 1u) << after;  // its private key, never proven
  EXPECT_EQ(Count(after, "label:      dst-b\n"), 3u) << after;
  EXPECT_EQ(Count(after, "label:      dst-a\n"), 1u) << after;
  EXPECT_EQ(Count(after, "label:      lone-b-priv\n"), 1u) << after;
  EXPECT_EQ(Count(after, "label:      lone-a\n"), 0u) << after;
  EXPECT_EQ(Count(after, "Private Key Object"), Count(before, "Private Key Object")) << after;
}

// ID 0b holds certificate ecC, a public key object with ecC's value and the private key of ecD,
// each written by pkcs11-tool. The public key proves nothing of the private key beside it: the
// probe's signature fails naming the certificate (and writes nothing), the library's too, and
// removing ecC's certificate leaves ecD's private key on the token (pkcs11-tool -O judges). A
// proper pair signs (openssl verifies), and once its signature verified, Remove deletes its
// private key.
TEST(TokenKeys, PublicKeyBesideAnotherPrivateKeyProvesNothing) {
  KeysTokenCopy token;
  const std::string script = R"(for k in ecC ecD; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$k.key" 2>/dev/null
  openssl pkey -in "$k.key" -pubout -out "$k.pub"
done
openssl req -new -x509 -key ecC.key -out ecC.pem -days 30 -sha256 -subj "/CN=ecC" 2>/dev/null
openssl x509 -in ecC.pem -outform DER -out ecC.der
openssl pkey -in ecD.key -outform DER -out ecD.p8.der
openssl pkey -in ecC.key -pubout -outform DER -out ecC.pub.der
p11 --write-object ecD.p8.der --type privkey --id 0b --label ecD-priv --usage-sign
p11 --write-object ecC.pub.der --type pubkey --id 0b --label ecC-pub
p11 --write-object ecC.der --type cert --id 0b --label ecC
)";
  std::string out;
  ASSERT_EQ(ScriptOnKeysToken(token, script, out), 0) << out;
  testsupport::TempDir dir;
  const std::string data = dir.Write("data.txt", "imzalanacak metin\n");

  // The probe: no signature, and the certificate named.
  ToolResult probe = RunShell(std::string(SELVARO_PROBE) + " p11 sign " + kSoftHsm + " --token '" + kKeysTokenLabel +
                              "' --pin 1234 --id 0b --mech ecdsa " + ShellQuote(data));
  EXPECT_NE(probe.status, 0);
  EXPECT_TRUE(probe.out.empty());
  EXPECT_NE(probe.err.find("certificate \"ecC\""), std::string::npos) << probe.err;
  EXPECT_NE(probe.err.find("does not verify under the certificate's public key"), std::string::npos) << probe.err;

  TElPKCS11CertStorage storage;
  auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(OpenLoggedIn(storage)->CryptoProvider());
  auto index = [&](const std::string& label) { return IndexOf(storage, label); };
  ASSERT_GE(index("ecC"), 0);
  ASSERT_GE(index("ec256"), 0);
  TElX509Certificate* cert = storage.GetCertificates(index("ecC"));
  ASSERT_NE(cert, nullptr);
  const ByteArray digest = Sha256("imzalanacak metin\n");
  auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  TElCustomCryptoKey* key = cert->GetKeyMaterial()->CryptoKey();
  const std::string refused = MessageOf([&] { SignOnToken(provider, key->GetAlgorithm(), key, digest, params.get()); });
  EXPECT_EQ(refused.rfind("The token's signature for certificate \"ecC\" (SHA-1 ", 0), 0u) << refused;

  // The proper pair of ec256 (ID 21): its signature verifies with openssl and proves its key.
  TElX509Certificate* proper = storage.GetCertificates(index("ec256"));
  ASSERT_NE(proper, nullptr);
  TElCustomCryptoKey* properKey = proper->GetKeyMaterial()->CryptoKey();
  const ByteArray signature = SignOnToken(provider, properKey->GetAlgorithm(), properKey, digest, params.get());
  ToolResult verified = RunShell("openssl dgst -sha256 -verify " + ShellQuote(token.WorkFile("ec256.pub")) +
                                 " -signature " + ShellQuote(dir.Write("sig", std::string(signature.begin(), signature.end()))) +
                                 " " + ShellQuote(data));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  const std::string hash = ToUTF8(storage.CertificateContext(index("ecC")).Hash);
  EXPECT_EQ(MessageOf([&] { storage.Remove(index("ecC")); }),
            "The certificate \"ecC\" (SHA-1 " + hash +
                ") was removed; the private key paired with it stays on the token, since no signature made with it "
                "verified under the certificate's public key");
  EXPECT_EQ(MessageOf([&] { storage.Remove(index("ec256")); }), "(no error)");
  storage.Close();
  const std::string after = TokenListing();
  EXPECT_EQ(Count(after, "label:      ecD-priv\n"), 1u) << after;
  EXPECT_EQ(Count(after, "label:      ecC\n"), 0u) << after;
  EXPECT_EQ(Count(after, "label:      ec256\n"), 0u) << after;  // its proven private key went too
}

}  // namespace
}  // namespace selvaro
