// Token keys on SoftHSM2: certificates of every kind bound to their private keys, keys that share
// an ID, keys without certificates, imports and deletions seen by pkcs11-tool, keys that outlive
// their session, and what a signature proves of a key; one refusal the scripted module gives.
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
  OpenKeysToken(storage);
  auto index = [&](const std::string& label) { return CertificateIndex(storage, label); };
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

// Layouts beside the keys token's own pairs, each written by pkcs11-tool (and PyKCS11 for the one
// attribute it does not write):
//   ID 0b: certificate ecC, a public key object with ecC's value and the private key of ecD;
//   ID 0c: certificate ecE and the private key of ecF, whose own CKA_PUBLIC_KEY_INFO claims ecE's.
// Each row signs with a certificate's key, may log out and in again, and removes the certificate.
// A private key whose signature failed the check stays, whatever its attributes claim; one whose
// signature verified is deleted, also after a logout and login (the proof follows the key, not
// its handle). openssl judges the signatures made, pkcs11-tool -O what stays on the token. The
// probe refuses ecC's signature as the library does, naming the certificate, and writes nothing.
TEST(TokenKeys, RemoveDeletesOnlyAPrivateKeyWhoseSignatureVerified) {
  KeysTokenCopy token;
  const std::string script = R"(for k in ecC ecD ecE ecF; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$k.key" 2>/dev/null
  openssl pkey -in "$k.key" -pubout -out "$k.pub"
  openssl pkey -in "$k.key" -outform DER -out "$k.p8.der"
  openssl pkey -in "$k.key" -pubout -outform DER -out "$k.pub.der"
done
for k in ecC ecE; do
  openssl req -new -x509 -key "$k.key" -out "$k.pem" -days 30 -sha256 -subj "/CN=$k" 2>/dev/null
  openssl x509 -in "$k.pem" -outform DER -out "$k.der"
done
p11 --write-object ecD.p8.der --type privkey --id 0b --label ecD-priv --usage-sign
p11 --write-object ecC.pub.der --type pubkey --id 0b --label ecC-pub
p11 --write-object ecC.der --type cert --id 0b --label ecC
p11 --write-object ecF.p8.der --type privkey --id 0c --label ecF-claims --usage-sign
p11 --write-object ecE.der --type cert --id 0c --label ecE
/usr/bin/python3 - "$M" "$L" <<'PY'
import sys, PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = [s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == sys.argv[2]][0]
session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
session.login("1234")
(key,) = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, "ecF-claims")])
session.setAttributeValue(key, [(0x129, open("ecE.pub.der", "rb").read())])  # CKA_PUBLIC_KEY_INFO
PY
)";
  std::string out;
  ASSERT_EQ(ScriptOnKeysToken(token, script, out), 0) << out;
  testsupport::TempDir dir;
  const std::string message = "imzalanacak metin\n";
  const std::string data = dir.Write("data.txt", message);

  // The probe: no signature, and the certificate named.
  ToolResult probe = RunShell(std::string(SELVARO_PROBE) + " p11 sign " + kSoftHsm + " --token '" + kKeysTokenLabel +
                              "' --pin 1234 --id 0b --mech ecdsa " + ShellQuote(data));
  EXPECT_NE(probe.status, 0);
  EXPECT_TRUE(probe.out.empty());
  EXPECT_NE(probe.err.find("certificate \"ecC\""), std::string::npos) << probe.err;
  EXPECT_NE(probe.err.find("was refused by the token's own verification under the certificate's public key "
                           "(C_Verify answered CKR_SIGNATURE_INVALID)"),
            std::string::npos)
      << probe.err;

  TElPKCS11CertStorage storage;
  TElPKCS11SessionInfo* session = OpenKeysToken(storage);
  const ByteArray digest = Sha256(message);
  auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  const std::string kept = "the private key paired with it stays on the token, since no signature made with it "
                           "verified under the certificate's public key";
  struct Row {
    const char* cert;
    const char* privateKey;  // the label of the private key paired with it
    bool verifies;           // the signature verifies (openssl), else the check refuses it
    bool relogin;            // a logout and login between the signature and Remove
  } rows[] = {
      {"ecC", "ecD-priv", false, false},  // a public key with the certificate's value proves nothing
      {"ecE", "ecF-claims", false, false},  // the key's own claim does not outweigh its signature
      {"ec256", "ec256", true, false},
      {"ec384", "ec384", true, true},
      {"dsa256", "dsa256", true, true},
      {"ecE", "ecF-claims", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.cert) + (row.relogin ? " with a login in between" : ""));
    if (row.cert == std::string("ecE") && row.relogin) {
      // The first ecE row removed the certificate: it comes back for the second.
      std::string again;
      ASSERT_EQ(ScriptOnKeysToken(token, "p11 --write-object ecE.der --type cert --id 0c --label ecE", again), 0)
          << again;
      storage.RefreshObjectList(0);
    }
    int32_t index = CertificateIndex(storage, row.cert);
    ASSERT_GE(index, 0);
    ASSERT_NE(storage.CertificateContext(index).PrivKeyHandle, 0u);
    TElCustomCryptoKey* key = storage.GetCertificates(index)->GetKeyMaterial()->CryptoKey();
    ByteArray signature;
    const std::string refused =
        MessageOf([&] { signature = SignOnToken(key->CryptoProvider(), key->GetAlgorithm(), key, digest, params.get()); });
    if (row.verifies) {
      ASSERT_EQ(refused, "(no error)");
      ToolResult verified = RunShell("openssl dgst -sha256 -verify " + ShellQuote(token.WorkFile(std::string(row.cert) + ".pub")) +
                                     " -signature " + ShellQuote(dir.Write("sig", signature)) + " " + ShellQuote(data));
      EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    } else {
      EXPECT_EQ(refused.rfind("The token's signature for certificate \"" + std::string(row.cert) + "\" (SHA-1 ", 0), 0u)
          << refused;
      EXPECT_NE(refused.find("was refused by the token's own verification"), std::string::npos) << refused;
    }
    if (row.relogin) {
      session->Logout();
      session->Login(utUser, u"1234");
      index = CertificateIndex(storage, row.cert);
      ASSERT_GE(index, 0);
    }
    const std::string hash = ToUTF8(storage.CertificateContext(index).Hash);
    EXPECT_EQ(MessageOf([&] { storage.Remove(index); }),
              row.verifies ? "(no error)"
                           : "The certificate \"" + std::string(row.cert) + "\" (SHA-1 " + hash + ") was removed; " + kept);
    const std::string listed = TokenListing();
    EXPECT_EQ(Count(listed, "label:      " + std::string(row.cert) + "\n"), 0u) << listed;
    EXPECT_EQ(Count(listed, "label:      " + std::string(row.privateKey) + "\n"), row.verifies ? 0u : 1u) << listed;
  }
  storage.Close();
  const std::string after = TokenListing();
  EXPECT_EQ(Count(after, "label:      ecD-priv\n"), 1u) << after;
  EXPECT_EQ(Count(after, "label:      ecF-claims\n"), 1u) << after;
}

// The scripted module signs with its EC key and its own C_Verify accepts that very answer on a
// public key object made from the key's values, but refuses it on the key's paired public key
// object: the refusal says it is the token's own verification that refused the signature.
TEST(TokenKeys, RefusalByTheTokensOwnVerificationSaysSo) {
  FakeModule fake;
  fake.Set("key_values", 1);
  fake.Set("key_type", 3);
  TElPKCS11CertStorage storage;
  storage.SetDLLName(FakeModule::Path());
  storage.Open();
  TElPKCS11SessionInfo* session = storage.OpenSession(0, false);
  fake.Set("object_count", 3);
  fake.Set("class_1", CKO_PRIVATE_KEY);
  fake.Set("class_2", CKO_PUBLIC_KEY);
  auto* provider = dynamic_cast<TElPKCS11CryptoProvider*>(session->CryptoProvider());
  provider->PKCS11Options().IgnoreReportedSupportedAlgorithms = true;
  std::unique_ptr<TElCustomCryptoKey> key = provider->CreateKey(SB_ALGORITHM_PK_EC, 0);
  key->SetKeyProp(SB_KEYPROP_PKCS11_KEY_HANDLE, GetBufferFromInt64(0x200000002ll));
  auto params = Props({{&SB_CTXPROP_INPUT_IS_HASH, GetBufferFromBool(true)},
                       {&SB_CTXPROP_HASH_ALGORITHM, GetOIDByHashAlgorithm(SB_ALGORITHM_DGST_SHA256)}});
  const ByteArray digest = Sha256("kendi doğrulaması");
  const ByteArray accepted = SignOnToken(provider, SB_ALGORITHM_PK_EC, key.get(), digest, params.get());
  EXPECT_EQ(accepted[0], 0x30);
  key->SetKeyProp(SB_KEYPROP_PKCS11_PUBKEY_HANDLE, GetBufferFromInt64(0x200000003ll));
  ExpectError<EElPKCS11CryptoProviderError>(
      [&] { SignOnToken(provider, SB_ALGORITHM_PK_EC, key.get(), digest, params.get()); }, 88094,
      "The token's signature for token key object 8589934594 was refused by the token's own verification under the "
      "key's public key (C_Verify answered CKR_SIGNATURE_INVALID)");
  EXPECT_EQ(fake.Get("verify_key"), 0x200000003ll);
  provider->ReleaseKey(key);
  storage.Close();
}

}  // namespace
}  // namespace selvaro
