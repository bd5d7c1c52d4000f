// One X.509 certificate: its DER, the fields parsed from it, its extensions and the public key
// of its SubjectPublicKeyInfo. Loads DER, Base64 and UTF-16 Base64; reads, never re-encodes.
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <istream>
#include <ostream>

#include "security/base/SBComponent.h"
#include "security/base/SBTypes.h"
#include "security/crypto/SBMD.h"
#include "security/crypto/SBSHA.h"
#include "security/crypto/SBSHA2.h"
#include "security/asn1/SBAlgorithmIdentifier.h"
#include "security/asn1/SBRDN.h"
#include "security/pki/SBX509Errors.h"
#include "security/pki/SBX509Ext.h"
#include "security/base/SBConstants.h"

namespace selvaro {

class TElCustomCryptoProvider;
class TElCustomCryptoProviderManager;
class TElPublicKeyMaterial;
class TElX509Certificate;
class TElX509CertificateChain;

// Digest records compared and copied as their octets.
template <class D>
bool DigestEquals(const D& a, const D& b) {
  return std::memcmp(&a, &b, sizeof(D)) == 0;
}
template <class D>
ByteArray DigestToArray(const D& d) {
  const auto* p = reinterpret_cast<const uint8_t*>(&d);
  return ByteArray(p, p + sizeof(D));
}

// The largest certificate a load accepts.
inline constexpr int32_t SB_X509_MAX_CERTIFICATE_SIZE = 32768;

struct TName {
  UString Country;
  UString StateOrProvince;
  UString Locality;
  UString Organization;
  UString OrganizationUnit;
  UString CommonName;
  UString EMailAddress;
  UString SN;  // the serialNumber attribute
};

struct TValidity {
  TElDateTime NotBefore = 0;
  TElDateTime NotAfter = 0;
};

// Fills the field of `name` that the attribute type `oid` stands for; other types are ignored.
void AddFieldByOID(TName& name, const ByteArray& oid, const ByteArray& value, uint8_t tag);

class TElSubjectPublicKeyInfo {
 public:
  int32_t GetPublicKeyAlgorithm() const { return FAlgorithm ? FAlgorithm->GetAlgorithm() : SB_ALGORITHM_UNKNOWN; }
  TElAlgorithmIdentifier* GetPublicKeyAlgorithmIdentifier() const { return FAlgorithm.get(); }
  const ByteArray& GetRawData() const { return FRawData; }
  const ByteArray& GetFullData() const { return FFullData; }
  void Clear();

 private:
  friend class TElX509Certificate;
  std::unique_ptr<TElAlgorithmIdentifier> FAlgorithm;
  ByteArray FRawData;   // BIT STRING content, unused-bits octet included
  ByteArray FFullData;  // the whole SubjectPublicKeyInfo
};

class TElTBSCertificate {
 public:
  void Clear();
  uint8_t GetVersion() const { return FVersion; }
  const ByteArray& GetSerialNumber() const { return FSerialNumber; }
  void SetSerialNumber(const ByteArray& v) { FSerialNumber = v; }
  void SetIssuerUniqueID(const ByteArray& v) { FIssuerUniqueID = v; }
  void SetSubjectUniqueID(const ByteArray& v) { FSubjectUniqueID = v; }
  TElAlgorithmIdentifier* GetSignatureIdentifier() const { return FSignatureIdentifier.get(); }
  TElSubjectPublicKeyInfo& GetSubjectPublicKeyInfo() { return FSubjectPublicKeyInfo; }

 private:
  friend class TElX509Certificate;
  uint8_t FVersion = 3;
  ByteArray FSerialNumber;
  std::unique_ptr<TElAlgorithmIdentifier> FSignatureIdentifier;
  TValidity FValidity;
  TElSubjectPublicKeyInfo FSubjectPublicKeyInfo;
  ByteArray FIssuerUniqueID;
  ByteArray FSubjectUniqueID;
};

// Lets a certificate refer back to the storage that owns it. A component, so that a storage
// hears of the destruction of the objects it refers to.
class TElBaseCertStorage : public TElComponent {
 public:
  ~TElBaseCertStorage() override = default;
};

// The outcome of checking a certificate's signature with a public key. svUnsupported means the
// signature could not be checked here (its algorithm or the key is of a kind this library does
// not verify): it says nothing about the signature being right or wrong.
enum TSBX509SignatureVerdict { svValid, svInvalid, svUnsupported };

// The public key as read from the key bits. RSA keys also become key material; the other kinds
// have no key material class here and are known by these parts alone.
struct TElX509PublicKeyParts {
  int32_t Bits = 0;
  ByteArray Modulus;   // RSA, big-endian, without leading zero octets
  ByteArray Exponent;  // RSA, big-endian, without leading zero octets
  bool Present = false;
};

class TElX509Certificate {
 public:
  explicit TElX509Certificate(void* owner = nullptr);
  virtual ~TElX509Certificate();
  TElX509Certificate(const TElX509Certificate&) = delete;
  TElX509Certificate& operator=(const TElX509Certificate&) = delete;

  // Loads one certificate from DER, Base64 or UTF-16LE Base64. Raises EElCertificateError 20493
  // for anything that is no certificate and EElX509Error 20494 above 32768 bytes.
  void LoadFromBuffer(ByteSpan buffer);
  void LoadFromBuffer(const void* buffer, int32_t size);
  virtual void ClearData();
  void Invalidate() { ClearData(); }

  void Clone(TElX509Certificate* dest, bool copyPrivateKey = true) const;
  void Clone(TElX509Certificate* dest, TElCustomCryptoProvider* cryptoProvider) const;
  void AssignTo(TElX509Certificate* dest) const { Clone(dest, true); }
  void Assign(const TElX509Certificate& source) { source.Clone(this, true); }
  bool Equals(const TElX509Certificate& other) const;
  // Same to-be-signed part, byte for byte.
  bool SameCertificate(const TElX509Certificate& other) const;
  // The serial numbers agree as non-negative integers (leading zero octets ignored).
  bool SerialNumberCorresponds(const ByteArray& serial) const;

  // Issuer and subject name hold the same attributes and, when the certificate carries both key
  // identifiers, the authority key identifier is its own. The signature is not checked.
  bool GetCertificateSelfSigned() const;
  // The signature verifies with the certificate's own public key. False also when the signature
  // cannot be checked here (VerifySignature answers svUnsupported).
  bool Validate() const { return VerifySignature(*this) == svValid; }
  // The signature verifies with the public key of `ca`; False as for Validate.
  bool ValidateWithCA(const TElX509Certificate& ca) const { return VerifySignature(ca) == svValid; }
  // Checks the signature over the to-be-signed part with `signer`'s public key. RSA PKCS#1 v1.5
  // with MD5, SHA-1, SHA-224/256/384/512 goes through the RSA front end; RSA-PSS (MGF1, trailer
  // field 1, the same hashes) is checked here. Every other algorithm (ECDSA, DSA, GOST, ...) and
  // an RSA key the library cannot use answer svUnsupported, never svInvalid. An RSA signature
  // checked with a key of another kind, and a signature algorithm that differs from the one
  // inside the signed part, are svInvalid. A signature algorithm the library does not know (the
  // certificate still loads) answers svUnsupported.
  TSBX509SignatureVerdict VerifySignature(const TElX509Certificate& signer) const;

  TMessageDigest128 GetHashMD5() const;
  TMessageDigest160 GetHashSHA1() const;
  TMessageDigest256 GetHashSHA256() const;
  ByteArray GetCertificateHash(int32_t alg) const;
  TMessageDigest160 GetKeyHashSHA1() const;
  TMessageDigest256 GetKeyHashSHA256() const;
  TMessageDigest160 GetZIPCertIdentifier() const;

  // The DER of the loaded certificate (FAllSize bytes).
  ByteSpan GetCertificateBinary() const { return ByteSpan(FPData.data(), static_cast<size_t>(FAllSize)); }
  int32_t GetCertificateSize() const { return FAllSize; }
  // Two-call form: a too small size is answered with the size needed and False.
  bool SaveToBuffer(uint8_t* buffer, int32_t& size) const;
  void SaveToStream(std::ostream& stream) const;

  const ByteArray& GetSerialNumber() const { return FtbsCertificate.FSerialNumber; }
  virtual void SetSerialNumber(const ByteArray& value) { FtbsCertificate.FSerialNumber = value; }
  bool GetNegativeSerial() const { return FNegativeSerial; }
  uint8_t GetVersion() const { return FtbsCertificate.FVersion; }
  void SetVersion(uint8_t value) { FtbsCertificate.FVersion = value; }
  const ByteArray& GetIssuerUniqueID() const { return FtbsCertificate.FIssuerUniqueID; }
  const ByteArray& GetSubjectUniqueID() const { return FtbsCertificate.FSubjectUniqueID; }
  TElDateTime GetValidFrom() const { return FtbsCertificate.FValidity.NotBefore; }
  TElDateTime GetValidTo() const { return FtbsCertificate.FValidity.NotAfter; }
  void SetValidFrom(TElDateTime v) { FtbsCertificate.FValidity.NotBefore = v; }
  void SetValidTo(TElDateTime v) { FtbsCertificate.FValidity.NotAfter = v; }
  int32_t GetSignatureAlgorithm() const {
    return FSignatureAlgorithm ? FSignatureAlgorithm->GetAlgorithm() : SB_ALGORITHM_UNKNOWN;
  }
  TElAlgorithmIdentifier* GetSignatureAlgorithmIdentifier() const { return FSignatureAlgorithm.get(); }
  const ByteArray& GetSignature() const { return FSignatureValue; }

  int32_t GetPublicKeyAlgorithm() const { return FtbsCertificate.FSubjectPublicKeyInfo.GetPublicKeyAlgorithm(); }
  TElAlgorithmIdentifier* GetPublicKeyAlgorithmIdentifier() const {
    return FtbsCertificate.FSubjectPublicKeyInfo.GetPublicKeyAlgorithmIdentifier();
  }
  // Key size in bits; 0 when the key could not be read.
  int32_t GetPublicKeySize() const;
  ByteArray GetFullPublicKeyInfo() const { return FtbsCertificate.FSubjectPublicKeyInfo.FFullData; }
  bool GetPublicKeyBlob(uint8_t* buffer, int32_t& size) const;
  ByteArray GetPublicKeyBlob() const { return FPublicKeyBlob; }
  // The RSA modulus and public exponent, big-endian. False without an RSA key; when a buffer is
  // null or too small, both sizes are set to the lengths needed and the result is False.
  bool GetRSAParams(uint8_t* modulus, int32_t& modulusSize, int32_t& publicKeySize, uint8_t* publicKey) const;
  bool GetCanEncrypt() const;
  bool GetCanSign() const;

  // The key material built from the key (RSA kinds), owned by the certificate; null otherwise.
  TElPublicKeyMaterial* GetKeyMaterial() const { return FKeyMaterial.get(); }
  // Private key state; without key material there is no private key.
  bool GetPrivateKeyExists() const;
  bool GetPrivateKeyExtractable() const;
  bool IsKeyValid() const;
  void* GetCertHandle() const;
  void SetCertHandle(void* context);
  // The private key's encoding (two-call form); False without key material or exportable key.
  bool SaveKeyToBuffer(uint8_t* buffer, int32_t& size) const;
  // Writes what SaveKeyToBuffer gives; False (and nothing written) when it gives nothing.
  bool SaveKeyToStream(std::ostream& stream) const;
  // Clears the key material's secret part, then loads the given key (DER, Base64 or UTF-16).
  void LoadKeyFromBuffer(const void* buffer, int32_t size);
  // Reads `count` bytes (the rest of the stream when 0, never more than remain) and, when that
  // is more than none, hands them to LoadKeyFromBuffer.
  void LoadKeyFromStream(std::istream& stream, int32_t count = 0);

  const TName& GetIssuerName() const { return FIssuerName; }
  const TName& GetSubjectName() const { return FSubjectName; }
  const TElRelativeDistinguishedName& GetIssuerRDN() const { return FIssuerRDN; }
  const TElRelativeDistinguishedName& GetSubjectRDN() const { return FSubjectRDN; }
  TElCertificateExtensions& GetExtensions() const { return *FCertificateExtensions; }

  bool GetStrictMode() const { return FStrictMode; }
  void SetStrictMode(bool v) { FStrictMode = v; }
  bool GetIgnoreVersion() const { return FIgnoreVersion; }
  void SetIgnoreVersion(bool v) { FIgnoreVersion = v; }
  int32_t GetBelongsTo() const { return FBelongsTo; }
  // Set by the storage that hands the certificate out (1 Windows store, 2 PKCS#11 token).
  void SetBelongsTo(int32_t value) { FBelongsTo = value; }
  void SetCertStorage(TElBaseCertStorage* storage) { FCertStorage = storage; }
  void SetStorageName(const UString& name) { FStorageName = name; }
  TElBaseCertStorage* GetCertStorage() const { return FCertStorage; }
  const UString& GetStorageName() const { return FStorageName; }
  // The chain the certificate belongs to; not owned, copied by Clone, null unless a caller sets it.
  TElX509CertificateChain* GetChain() const { return FChain; }
  void SetChain(TElX509CertificateChain* v) { FChain = v; }
  TElCustomCryptoProvider* GetCryptoProvider() const { return FCryptoProvider; }
  void SetCryptoProvider(TElCustomCryptoProvider* v) { FCryptoProvider = v; }
  TElCustomCryptoProviderManager* GetCryptoProviderManager() const { return FCryptoProviderManager; }
  void SetCryptoProviderManager(TElCustomCryptoProviderManager* v) { FCryptoProviderManager = v; }
  const UString& GetPKCS11Label() const { return FPKCS11Label; }
  uint64_t GetPKCS11Handle() const { return FPKCS11Handle; }
  const ByteArray& GetPKCS11ObjectID() const { return FPKCS11ObjectID; }
  void SetPKCS11ObjectID(const ByteArray& v) { FPKCS11ObjectID = v; }

  static bool IsBase64Sequence(const uint8_t* buffer, size_t size);
  static bool IsBase64UnicodeSequence(const uint8_t* buffer, size_t size);

  // Written by the token and store storages after a load.
  TElBaseCertStorage* FCertStorage = nullptr;
  int32_t FBelongsTo = 0;  // 0 data, 1 Windows store, 2 PKCS#11 token
  UString FStorageName;
  TElX509CertificateChain* FChain = nullptr;
  UString FPKCS11Label;
  uint64_t FPKCS11Handle = 0;
  TElCustomCryptoProvider* FCryptoProvider = nullptr;
  TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;

 protected:
  virtual void WriteSubject() {}
  virtual void WriteIssuer() {}

 private:
  void ReadCertificate();
  void ReadCertificateFromASN();
  void ReadTBSCertificate(const TElASN1ConstrainedTag& tbs);
  void ReadRDNSequence(const TElASN1ConstrainedTag& name, TElRelativeDistinguishedName& rdn, TName& fields);
  TElDateTime ReadTime(const TElASN1CustomTag* tag) const;
  void ReadSPKI(const TElASN1ConstrainedTag& spki);
  void SetupKeyMaterial();
  TSBX509SignatureVerdict VerifyPKCS1(const TElX509Certificate& signer, int32_t hashAlgorithm) const;
  TSBX509SignatureVerdict VerifyPSS(const TElX509Certificate& signer, TElRSAPSSAlgorithmIdentifier& algorithm) const;
  ByteSpan GetTBSBinary() const;
  void BindRSAKeyMaterial(const ByteArray& bits);
  // EC, DSA, DH and the GOST kinds: key material that reports the key size.
  void BindValueKeyMaterial(int32_t algorithm, const ByteArray& bits);

  // The signature algorithm read from tag, or none when the library does not know it; then its
  // encoding goes to unknownEncoded (emptied otherwise). Other faults raise.
  static std::unique_ptr<TElAlgorithmIdentifier> SignatureAlgorithmOf(const TElASN1ConstrainedTag& tag,
                                                                      ByteArray& unknownEncoded);

  TElTBSCertificate FtbsCertificate;
  std::unique_ptr<TElAlgorithmIdentifier> FSignatureAlgorithm;
  // The encodings of the outer and the signed signature algorithm when the library does not know
  // them (their objects are then none); empty otherwise.
  ByteArray FSignatureAlgorithmEncoded;
  ByteArray FTBSSignatureAlgorithmEncoded;
  ByteArray FSignatureValue;
  TName FIssuerName;
  TName FSubjectName;
  bool FNegativeSerial = false;
  uint8_t FErrorCode = 0;
  ByteArray FPData;
  int32_t FAllSize = 0;
  int32_t FCertificateSize = 0;
  int32_t FCertificateOffset = 0;
  std::unique_ptr<TElCertificateExtensions> FCertificateExtensions;
  TElRelativeDistinguishedName FIssuerRDN;
  TElRelativeDistinguishedName FSubjectRDN;
  bool FStrictMode = false;
  bool FIgnoreVersion = false;
  ByteArray FPublicKeyBlob;
  ByteArray FPKCS11ObjectID;
  TElX509PublicKeyParts FPublicKey;
  std::unique_ptr<TElPublicKeyMaterial> FKeyMaterial;
};

}  // namespace selvaro
