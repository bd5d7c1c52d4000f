// A key on a token: the handles of the key objects it stands for in one session, and its public
// key in memory (RSA modulus and exponent, DSA p, q, g and y, or an EC curve and point). It holds
// no private value; every private-key operation runs on the token.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "security/crypto/SBCryptoProv.h"
#include "security/crypto/SBECCommon.h"
#include "security/pkcs11/SBPKCS11AttributeList.h"
#include "security/pkcs11/SBPKCS11Common.h"

namespace selvaro {

class TElPKCS11CryptoProvider;
enum TSBPKCS11CryptoObjectOperation : int32_t;

// The public values a signature made on the token must verify under, and what messages call
// their owner. Empty values: none known for that algorithm.
struct TSBPKCS11VerificationKey {
  int32_t Algorithm = 0;
  ByteArray M, E;              // RSA
  ByteArray P, Q, G, Y;        // DSA
  ByteArray Curve, Point;      // EC: the curve OID's content, the bare point
  std::string Owner;           // "certificate \"label\" (SHA-1 ...)", or the key object
  bool FromCertificate = false;
  // The values side by side: what a proof of the key is recorded under.
  ByteArray Fingerprint() const;
};

// Leading zero bytes dropped; TrimParam (SBRSA.h) also keeps a single zero for an empty value.
ByteArray TruncateZeros(const ByteArray& value);

class TElPKCS11CryptoKey : public TElCustomCryptoKey {
 public:
  // Only the provider makes keys (CreateKey, CloneKey): the key takes its session handle and
  // keeps the provider alive while it lives.
  TElPKCS11CryptoKey(TElPKCS11CryptoProvider* provider, int32_t algorithm);
  ~TElPKCS11CryptoKey() override;

  // RSA: the object at the handle is a public or private key; others: a public key object at
  // either handle; without handles, a public key kept in memory.
  bool GetIsPublic() override;
  // A private or secret key object stands behind the key.
  bool GetIsSecret() override;
  bool GetIsExportable() override { return !FPrivateKeyBlob.empty(); }
  bool GetIsPersistent() override { return true; }
  bool GetIsValid() override { return true; }
  // EC: the curve's order bits; RSA: the modulus' bit length; DSA: 8 x the length of p.
  int32_t GetBits() override;
  int32_t GetAlgorithm() override { return FAlgorithm; }
  TElCustomCryptoKeyContainer* GetKeyContainer() override { return nullptr; }
  int32_t GetMode() override;
  void SetMode(int32_t value) override;
  ByteArray GetIV() override { return FIV; }
  void SetIV(const ByteArray& value) override { FIV = value; }
  // Secret keys only: the CKA_VALUE of the secret key object, and a new session object with a
  // value (32 zero bytes when empty) in place of the current one.
  ByteArray GetValue() override;
  void SetValue(const ByteArray& value) override;
  UString GetKeyHandle() override;
  // Drops a token object the key made, clears handles, blobs and EC values; RSA and DSA values
  // and the cached ID and subject stay. The algorithm becomes 0x7FFF.
  void Reset() override;
  void Generate(int32_t bits, TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                void* progressData = nullptr) override;
  // RSA: a SubjectPublicKeyInfo or (rsa-raw-key) a bare RSAPublicKey; DSA: the INTEGER y; EC: the
  // point. Kept in memory (DelayedPublicKeyImport) unless params ask for a token object with
  // p11-persistent or p11-force-object-creation.
  void ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  void ImportSecret(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  void ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  void ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  // A key of the same provider bound to the same objects; it never owns them.
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> ClonePublic(TElRelativeDistinguishedName* params = nullptr) override {
    return Clone(params);
  }
  void ClearPublic() override { Reset(); }
  void ClearSecret() override;
  ByteArray GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetKeyProp(const ByteArray& propID, const ByteArray& value) override;
  ByteArray GetKeyAttribute(const ByteArray&, bool& isProtected, const ByteArray& = {}) override {
    isProtected = false;
    return {};
  }
  void SetKeyAttribute(const ByteArray&, const ByteArray&, bool) override {}
  void ChangeAlgorithm(int32_t algorithm) override;
  void PrepareForEncryption(bool multiUse = false) override;
  void PrepareForSigning(bool multiUse = false) override;
  void CancelPreparation() override {}
  bool AsyncOperationFinished() override { return false; }
  // The public values of both keys agree (curve and point for EC); Equals first refuses keys that
  // hold a secret it cannot export (88107), as every key bound to a token private key does.
  bool Equals(TElCustomCryptoKey* source, bool publicOnly, TElRelativeDistinguishedName* params = nullptr) override;
  bool Matches(TElCustomCryptoKey* source, TElRelativeDistinguishedName* params = nullptr) override;
  // Copies the session objects behind the key into token objects.
  void Persistentiate(TElRelativeDistinguishedName* params = nullptr) override;
  void Update(TElRelativeDistinguishedName* = nullptr) override {}
  void Commit(TElRelativeDistinguishedName* = nullptr) override {}

  // The key to use for public operations: this key when it stands for a public key object (an
  // in-memory key is put on the token as a session object first), a new key of the provider
  // bound to the paired public key object (the caller releases it), or none.
  std::unique_ptr<TElPKCS11CryptoKey> GetPublic(bool& isSelf);
  // Drops the object at the handle; deletes it from the token only when the key made it.
  void DropObject();
  // Deletes the object at the handle from the token, whoever made it, and drops it.
  void DestroyObject();
  // Secret keys: a new secret key object with the value (Token: a token object rather than a
  // session one). "Object already acquired" (88108) when the key has one.
  void AcquireObject(bool token, const ByteArray& value);
  // A generic secret key object (CKK_GENERIC_SECRET) stands behind the key.
  bool IsGenericSecret();
  // A session object of the key type the mechanism table gives for (algorithm, mode), with this
  // generic secret's value; its handle, the caller's to delete.
  CK_ULONG_VALUE CreateRealSymmetricKeyCopy(int32_t algorithm, int32_t mode);

  // The session was opened again (see the provider's RebindKeys): handles of the numbering
  // fromEra as the session maps them now, the public values unchanged.
  void Rebound(const std::function<CK_ULONG_VALUE(CK_ULONG_VALUE)>& newHandle, CK_ULONG_VALUE sessionHandle,
               uint64_t fromEra, uint64_t toEra);

  // Keeps the public values the key holds now, from the certificate it was made for, as the
  // ones every signature must verify under; done once, before the key is bound to token objects.
  void TakeCertificateValues(const std::string& owner);
  // The certificate's values when taken, else the key's own as the token shows them.
  TSBPKCS11VerificationKey VerificationKey() const;

  TElPKCS11Module* GetModule() const;
  TElPKCS11SessionInfo* GetSession() const;
  // The handles of the key's objects as the session numbers them now. Kept from an earlier
  // numbering (a login or logout since, an on-demand session opened again), they are never used:
  // each object is found again by what it is (TSBPKCS11KeyObjectIdentity), and Handle raises
  // "The token's objects changed ..." (88097) when the key's object is not found again, or not
  // as the only one; EElPKCS11Error CKR_USER_NOT_LOGGED_IN, naming the module and the certificate,
  // when it is a private or secret key hidden while the session is logged out. 0 for a key
  // without such an object.
  CK_ULONG_VALUE Handle();
  CK_ULONG_VALUE PubHandle();
  // Handle, when it is a private key object's: a key with none (a certificate with no private
  // key on the token, or with its public key object only) raises 88097 saying so, naming the
  // certificate and the module, before any call could reach the token with it.
  CK_ULONG_VALUE PrivateKeyHandle();
  // What the object at Handle was when the key was bound to it.
  const TSBPKCS11KeyObjectIdentity& ObjectIdentity() const { return FIdentity; }
  CK_ULONG_VALUE SessionHandle() const { return FSessionHandle; }
  const ByteArray& Modulus() const { return FRSAM; }
  const ByteArray& Exponent() const { return FRSAE; }
  // Length in bytes of the DSA subprime (0 when unknown).
  int32_t SubprimeLength() const { return static_cast<int32_t>(TruncateZeros(FDSAQ).size()); }

 private:
  TElPKCS11CryptoProvider* Provider() const;
  // The handles were just given (or made) for the session's present numbering: what their
  // objects are is kept, to find them again after the token numbers its objects anew.
  void RecordObjects();
  // Under the token lock: the handles of the present numbering, found again when they are of an
  // earlier one. mustFind: a key whose object is not found again raises.
  void FollowObjects(bool mustFind);
  // FollowObjects where the provider is still open, without raising; for what only reports.
  void FollowObjectsQuietly();
  [[noreturn]] void ObjectsChanged() const;
  // The key's object is hidden while the session is logged out: EElPKCS11Error
  // CKR_USER_NOT_LOGGED_IN, naming the module and the certificate.
  [[noreturn]] void LoggedOut() const;
  CK_ULONG_VALUE ClassOf(CK_ULONG_VALUE handle);
  CK_ULONG_VALUE Current(CK_ULONG_VALUE handle, bool wasMain, bool wasPub) const;
  ByteArray ReadAttribute(CK_ULONG_VALUE handle, CK_ULONG_VALUE attribute);
  void DoAttributesPrepared(TSBPKCS11CryptoObjectOperation operation, TElPKCS11AttributeList* pubSet,
                            TElPKCS11AttributeList* privSet);
  bool IsSymmetricOrMAC() const;
  bool IsEC() const { return FAlgorithm == 0x7405 || FAlgorithm == 0x7406; }
  void RefreshPublicKeyValues();
  void ReloadPublicKeyInfo();
  void RecalculatePublicKeyBlob();
  void TrimDSAParams();
  void UpdateECDomainParameters();
  int32_t GetECKeyBits() const;
  void CreatePublicKeyObject(TElRelativeDistinguishedName* params);

  // Keeps the provider (the session's clone) in being while the key lives: a key that outlives
  // its session then answers "the token session is closed" instead of reading freed memory.
  std::shared_ptr<TElPKCS11CryptoProvider> FProviderHold;
  // Renumbered by another thread's on-demand opening of the session (Rebound) while this key's
  // own thread may look at them; the look that counts comes once the session is held.
  std::atomic<CK_ULONG_VALUE> FHandle{0};
  std::atomic<CK_ULONG_VALUE> FPubHandle{0};
  std::atomic<CK_ULONG_VALUE> FSessionHandle{0};
  ByteArray FPrivateKeyBlob;
  ByteArray FPublicKeyBlob;
  bool FRawPublicKey = false;
  ByteArray FRSAM, FRSAE;
  ByteArray FDSAP, FDSAQ, FDSAG, FDSAY;
  int32_t FAlgorithm;
  ByteArray FIV;
  bool FDisposeTokenObject = false;
  bool FInMemoryPublicKey = false;
  ByteArray FKeyID, FKeySubject;
  ByteArray FCurveOID;
  ByteArray FECQ, FECD;
  TElECDomainParameters FECDomainParameters;
  bool FECCompressPoints = false, FECHybridPoints = false;
  ByteArray FECQX, FECQY;
  TSBPKCS11VerificationKey FCertified;
  TSBPKCS11KeyObjectIdentity FIdentity, FPubIdentity;
  // The session's numbering (TElPKCS11SessionInfo::ObjectEra) the handles belong to.
  std::atomic<uint64_t> FEra{0};
  // The object at FIdentity was not found again at the last numbering.
  std::atomic<bool> FLost{false};
  // The object not found is one the token hides from a session that is not logged in.
  std::atomic<bool> FHidden{false};
};

}  // namespace selvaro
