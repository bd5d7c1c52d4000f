// The key of the platform-key provider: above all a store certificate's key, whose private half
// stays in its CSP container or key storage provider and is reached through the certificate's
// key-provider record; its public half imported into a CSP context so that the CSP can use it;
// and, for the other operations, symmetric, DSA and elliptic-curve values.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBUtils.h"
#include "security/crypto/SBCryptoProv.h"
#include "security/crypto/SBECCommon.h"
#include "security/winstore/SBWin32CryptoProvider.h"

namespace selvaro {

struct TWin32KeyCache;

class TElWin32CryptoKey : public TElCustomCryptoKey {
 public:
  explicit TElWin32CryptoKey(TElCustomCryptoProvider* provider);
  // Reset: every handle, context and container of the key released; PINs wiped.
  ~TElWin32CryptoKey() override;
  TElWin32CryptoKey(const TElWin32CryptoKey&) = delete;
  TElWin32CryptoKey& operator=(const TElWin32CryptoKey&) = delete;

  // False only for an elliptic-curve key with neither its public point nor a CNG key.
  bool GetIsPublic() override;
  // Whether a private key can be used: with a certificate context, whether the certificate's
  // private key can be acquired (its container opens and holds a key, or its CNG key opens);
  // nothing is signed and no PIN is asked. Without one, a private key imported or generated into
  // the key's own container, or a CNG key whose usage allows signing or decryption.
  bool GetIsSecret() override;
  // The private key can leave its provider (the size-only export test, or it has left already).
  bool GetIsExportable() override;
  bool GetIsPersistent() override { return true; }
  bool GetIsValid() override { return true; }
  // From the key, its public values, or the key of the acquired container; 0 when nothing answers.
  int32_t GetBits() override;
  int32_t GetAlgorithm() override { return FAlgorithm; }
  TElCustomCryptoKeyContainer* GetKeyContainer() override { return nullptr; }
  // 88066 "Feature not available".
  int32_t GetMode() override;
  void SetMode(int32_t value) override;
  ByteArray GetIV() override { return FIV; }
  // Also set on the imported key when it is open and the IV has a block's length.
  void SetIV(const ByteArray& value) override;
  ByteArray GetValue() override { return FValue; }
  void SetValue(const ByteArray& value) override { FValue = value; }
  UString GetKeyHandle() override { return {}; }
  void Reset() override;
  // Key pairs are not made here: 88066.
  void Generate(int32_t bits, TElRelativeDistinguishedName* params = nullptr, const TSBProgressFunc& progressFunc = {},
                void* progressData = nullptr) override;
  // RSA: the inner SEQUENCE of modulus and exponent or a SubjectPublicKeyInfo, imported into a CSP
  // (88085 for neither form, 88081 without an RSA CSP, 88266 or 88265 when the CSP refuses).
  // Elliptic curves: the encoded point.
  void ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  // Private keys are not imported here: 88066.
  void ImportSecret(const void* buffer, int32_t size, TElRelativeDistinguishedName* params = nullptr) override;
  // The public key as imported; 88080 for a buffer too small.
  void ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  // The private key as the key-blob reader gives it (PKCS#1 for RSA), exported from the store;
  // size 0 for a key that cannot be exported.
  void ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName* params = nullptr) override;
  // A key with its own references to the certificate context, the key handles and contexts.
  std::unique_ptr<TElCustomCryptoKey> Clone(TElRelativeDistinguishedName* params = nullptr) override;
  std::unique_ptr<TElCustomCryptoKey> ClonePublic(TElRelativeDistinguishedName* params = nullptr) override;
  void ClearPublic() override { Reset(); }
  void ClearSecret() override;
  ByteArray GetKeyProp(const ByteArray& propID, const ByteArray& defaultValue = {}) override;
  void SetKeyProp(const ByteArray& propID, const ByteArray& value) override;
  ByteArray GetKeyAttribute(const ByteArray& attrID, bool& isProtected, const ByteArray& defaultValue = {}) override;
  void SetKeyAttribute(const ByteArray& attrID, const ByteArray& attrValue, bool isProtected) override;
  void ChangeAlgorithm(int32_t algorithm) override;
  // 88066 "Unsupported feature".
  void PrepareForEncryption(bool multiUse = false) override;
  void PrepareForSigning(bool multiUse = false) override;
  void CancelPreparation() override {}
  bool AsyncOperationFinished() override { return false; }
  // Same algorithm and the same public values (and private ones when either key has them, which
  // must then be exportable: 88107 otherwise).
  bool Equals(TElCustomCryptoKey* source, bool publicOnly, TElRelativeDistinguishedName* params = nullptr) override;
  // The key's own container is kept when the key is reset.
  void Persistentiate(TElRelativeDistinguishedName* = nullptr) override { FDoPersistentiate = true; }
  void Update(TElRelativeDistinguishedName*) override {}
  void Commit(TElRelativeDistinguishedName*) override {}

  // ---- what the provider's operations use ----

  // The certificate's private-key context (a CSP context, or a CNG storage provider with the
  // key's handle in cngKey); with checkOnly, whether the certificate has a key-provider record.
  // The caller releases prov by its kind (CryptReleaseContext, or the CNG handle manager).
  // Only a key proven the certificate's own is used (StoreKeyIsCertificates): of a CSP
  // container the record's key kind (AT_KEYEXCHANGE for a record without one), and when the
  // provider retries the other kind after a failure, that kind as well; KeyProblem() tells why
  // nothing could be used. A record naming another certificate's key never signs for this one.
  bool AcquireCertificateContext(HCRYPTPROV& prov, NCRYPT_KEY_HANDLE& cngKey, bool checkOnly);
  // A PROV_RSA_AES context on the certificate's container (for SHA-2 hashes).
  bool AcquireCertificateContextAES(HCRYPTPROV& prov);
  // Before a signature on such a context: proves its key of kind keySpec the certificate's, as
  // the private-key context's was (the context reads the container on its own), and clears
  // altKeySpec unless that key is proven too. False, with KeyProblem() set, when keySpec's is
  // not; true at once for a key without a certificate.
  bool ProveAESContext(HCRYPTPROV prov, DWORD keySpec, DWORD& altKeySpec);
  // A PROV_RSA_AES context on the key's own container.
  bool AcquireKeyContextAES(HCRYPTPROV& prov);
  // The certificate's container opened for its public key.
  bool AcquireCertificateContextPub(HCRYPTPROV& prov);
  // The caller's own reference to the certificate's private-key context, from the cache when
  // useCache is set (filling it when empty); keySpec receives the key kind. A CNG key
  // handle that came from the cache stays the cache's.
  bool ObtainCertificateContext(HCRYPTPROV& prov, DWORD& keySpec, NCRYPT_KEY_HANDLE& cngKey, bool checkOnly,
                                bool useCache);
  // True when the key's provider caches private-key contexts (its CacheKeyContexts option).
  bool IsContextCachingEnabled() const;
  // FProv and FCNGKeyHandle both set: a CNG key.
  bool IsCNGKey() const { return FProv != 0 && FCNGKeyHandle != 0; }
  bool CachedIsCNGKey() const { return FCachedProv != 0 && FCachedCNGKeyHandle != 0; }
  // Hands a PIN to a context (a zero-terminated copy, wiped afterwards); the result is not checked.
  static void SetProvPIN(HCRYPTPROV prov, DWORD param, const ByteArray& pin);
  // Both PINs the key has, to a context acquired for it.
  void SetProvPINs(HCRYPTPROV prov);
  // The private key as the key-blob reader gives it, into FPrivateKeyBlob (with sizeOnly, only
  // whether it could be exported); false when it cannot be.
  bool LoadPrivateKeyFromWin32(bool sizeOnly);
  bool LoadPrivateKeyFromContext(PCCERT_CONTEXT context, bool sizeOnly);
  bool LoadPrivateKeyFromKey(HCRYPTPROV prov, HCRYPTKEY key, bool sizeOnly);
  bool LoadPublicKeyFromKey(HCRYPTPROV prov, HCRYPTKEY key);
  // The elliptic-curve public key as a CNG "ECCPUBLICBLOB" (88066 for another algorithm, 88070
  // without both coordinates, 88085 for a curve CNG has no blob for).
  ByteArray SaveCNGPublicKeyBlob();
  // A symmetric key's value imported into a CSP context, with its IV and mode.
  void AcquireKeyObject(const TElWin32AlgorithmInfo& algInfo, int32_t mode, HCRYPTPROV prov);

  PCCERT_CONTEXT CertContext() const { return FCertContext; }
  HCRYPTKEY Handle() const { return FHandle; }
  HCRYPTPROV Prov() const { return FProv; }
  NCRYPT_KEY_HANDLE CNGKeyHandle() const { return FCNGKeyHandle; }
  const std::u16string& ContName() const { return FContName; }
  const std::u16string& UserContName() const { return FUserContName; }
  const std::u16string& UserProvName() const { return FUserProvName; }
  DWORD LastKeySpec() const { return FLastKeySpec; }
  bool KeyIsNotCertificates() const { return FKeyProblem == TKeyProblem::NotCertificates; }
  // Why the last acquisition found no key it could use: none, a key file that is damaged (named
  // by DamagedKeyFile()), the certificate's key but of a kind the store does not sign with (named
  // by KeyKind()), another certificate's key, a key whose folder or file is not open to the user
  // (UnreadableKey() says which and why), or a container without any key to try.
  enum class TKeyProblem { None, Damaged, KindNotSigned, NotCertificates, Unreadable, NoKey };
  TKeyProblem KeyProblem() const { return FKeyProblem; }
  const std::string& DamagedKeyFile() const { return FDamagedKeyFile; }
  // The folder or file and the reason, as "<path> cannot be read: Permission denied (mode 0000)".
  const std::string& UnreadableKey() const { return FUnreadableKey; }
  const std::string& KeyKind() const { return FKeyKind; }
  DWORD LastPubKeySpec() const { return FLastPubKeySpec; }
  const ByteArray& PrivateKeyBlob() const { return FPrivateKeyBlob; }

 private:
  friend class TElWin32CryptoProvider;
  friend struct TWin32KeyCache;

  TElWin32CryptoProvider* Win32Provider() const;
  // Whether the CSP container's key of a kind (prov set) or the key storage key is the
  // certificate's own; otherwise notes why not.
  bool ProveKey(HCRYPTPROV prov, DWORD keySpec, NCRYPT_KEY_HANDLE cngKey);
  void NoteKeyProblem(TKeyProblem problem);
  // The problem of a key file of a kind the platform does not read.
  TKeyProblem KindProblem();
  // Whether the store signs with keys of the certificate's kind in a CSP or (keyStorage) a key
  // storage provider; otherwise notes KindNotSigned with the kind's name.
  bool KindIsSigned(bool keyStorage);
  const TElWin32CryptoProviderOptions* Win32Options() const;
  void ReleaseProv();
  void ReleaseCache();
  void ImportRSAPublicKey(ByteSpan buffer);
  TElWin32ProviderInfo* SubstituteRSAProviderIfNeeded(TElWin32ProviderInfo* info, int32_t keyBits);
  void CreatePrivateKeyContainer(DWORD provType, const std::u16string& provName, const std::u16string& contName,
                                 bool inMemory);
  void DestroyPrivateKeyContainer();
  void RefreshPublicKeyValues();
  void TrimParams();
  void UpdateDSAPublicKey();
  // A public-key blob imported into a new container of the entry's CSP (88085 for an empty blob,
  // 88265 when the CSP refuses it).
  void ImportPublicKeyBlob(const TElWin32ProviderInfo& info, const ByteArray& blob);
  bool GetContextAndStore(HCERTSTORE& store);
  void SetECProp(const ByteArray& propID, const ByteArray& value);
  ByteArray GetECProp(const ByteArray& propID, const ByteArray& defaultValue);
  int32_t ECCurveInt() const;
  void SetPIN(ByteArray& stored, DWORD param, const ByteArray& value);

  PCCERT_CONTEXT FCertContext = nullptr;
  ByteArray FPrivateKeyBlob;
  ByteArray FPublicKeyBlob;
  bool FRawPublicKey = false;
  ByteArray FRSAM, FRSAE;
  ByteArray FDSAP, FDSAQ, FDSAG, FDSAY;
  int32_t FAlgorithm = SB_ALGORITHM_UNKNOWN;
  HCRYPTKEY FHandle = 0;
  HCRYPTPROV FProv = 0;
  NCRYPT_KEY_HANDLE FCNGKeyHandle = 0;
  HCRYPTPROV FCachedProv = 0;
  HCRYPTPROV FCachedAESProv = 0;
  DWORD FCachedKeySpec = 0;
  DWORD FCachedAltKeySpec = 0;
  NCRYPT_KEY_HANDLE FCachedCNGKeyHandle = 0;
  ByteArray FValue, FIV;
  bool FReleaseProv = true;
  DWORD FProvType = 0;
  std::u16string FProvName, FContName;
  std::u16string FUserProvName, FUserContName;
  ByteArray FKeyExchangePIN, FSignaturePIN;
  bool FImportedPrivateKey = false;
  bool FGeneratedPrivateKey = false;
  bool FReleaseContainer = false;
  bool FDoPersistentiate = false;
  // The key kind the last acquisition proved the certificate's, and the other kind when it holds
  // the certificate's key too and may be tried after a failed signature (0 when not).
  DWORD FLastKeySpec = 0;
  DWORD FLastAltKeySpec = 0;
  DWORD FLastPubKeySpec = 0;
  TKeyProblem FKeyProblem = TKeyProblem::None;
  std::string FDamagedKeyFile;
  std::string FUnreadableKey;
  std::string FKeyKind;
  bool FSecCriticalDisposed = false;
  TElECDomainParameters FECDomainParameters;
  bool FECPublicKey = false;
  bool FECSecretKey = false;
  ByteArray FECQX, FECQY, FECQ, FECD;
  bool FECCompressPoints = false;
  bool FECHybridPoints = false;
  bool FECStrictKeyValidation = false;
  // Elliptic-curve values given one by one (explicit parameters), read back as given.
  std::map<ByteArray, ByteArray, ByteArrayLess> FECValues;
  int32_t FHashAlgorithm = SB_ALGORITHM_UNKNOWN;
};

// The CryptoAPI cipher mode (KP_MODE) of a symmetric mode number: 0 and 2 CBC, 3 CFB, 5 ECB, else 0.
DWORD ConvertMode(int32_t mode);

}  // namespace selvaro
