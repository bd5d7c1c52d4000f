// Wrappers of token objects with typed access to their attributes, and the attribute readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "security/base/SBTimeUtils.h"
#include "security/base/SBTypes.h"
#include "security/crypto/SBKeyMaterial.h"
#include "security/pkcs11/SBPKCS11AttributeList.h"
#include "security/pkcs11/SBPKCS11Base.h"

namespace selvaro {

class TElPKCS11Module;
class TElPKCS11SessionInfo;
class TElPKCS11SlotInfo;
class TElCustomCryptoProvider;

// Attribute access by module, session handle and object handle.
class TElPKCS11Utils {
 public:
  // Two C_GetAttributeValue calls (size, then value); failures raise EElPKCS11Error naming
  // C_GetAttributeValue; a size of CK_UNAVAILABLE_INFORMATION raises too.
  static ByteArray GetObjectAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                      CK_ULONG_VALUE attribute);
  // Decoded values; any error gives def.
  static ByteArray GetBufferTypeAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                          CK_ULONG_VALUE attribute, const ByteArray& def);
  static bool GetBooleanAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                  CK_ULONG_VALUE attribute, bool def);
  static CK_ULONG_VALUE GetULongAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                          CK_ULONG_VALUE attribute, CK_ULONG_VALUE def);
  static TElDateTime GetDateAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                      CK_ULONG_VALUE attribute, TElDateTime def);
  // C_SetAttributeValue with one attribute; failures raise EElPKCS11Error naming it.
  static void SetObjectAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                 CK_ULONG_VALUE attribute, const ByteArray& value);
  static void SetBufferTypeAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                     CK_ULONG_VALUE attribute, const ByteArray& value) {
    SetObjectAttribute(module, session, object, attribute, value);
  }
  // One byte, 1 or 0.
  static void SetBooleanAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                  CK_ULONG_VALUE attribute, bool value);
  // A CK_ULONG at the module's long size.
  static void SetULongAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                CK_ULONG_VALUE attribute, CK_ULONG_VALUE value);
  // A CK_DATE: the 8 ASCII digits YYYYMMDD of the date's day; the date 0 clears the attribute.
  static void SetDateAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                               CK_ULONG_VALUE attribute, TElDateTime value);
  // The whole template in one C_SetAttributeValue.
  static void SetAttributes(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                            const TElPKCS11AttributeList& attributes);
  static ByteArray EncodeULong(CK_ULONG_VALUE value, int32_t longIntSize);
  static ByteArray EncodeDate(TElDateTime value);

  // The decoders alone: a bool is its first byte == 1; a number is a CK_ULONG of the module's
  // long size (a shorter value gives def); a CK_DATE is 8 ASCII digits YYYYMMDD of a real date.
  static bool DecodeBoolean(const ByteArray& v, bool def);
  static CK_ULONG_VALUE DecodeULong(const ByteArray& v, int32_t longIntSize, CK_ULONG_VALUE def);
  static TElDateTime DecodeDate(const ByteArray& v, TElDateTime def);
  static int32_t ConvertPKCS11KeyTypeToZOZKeyType(CK_ULONG_VALUE keyType);
};

// What a key object is as the token shows it, never a private value: its class, key type, CKA_ID
// and public values (RSA modulus and exponent; EC curve and point; DSA p, q, g and a public key's
// y; a secret key's length). A token numbers its objects anew at a login or in a new session; a
// key, and what its signatures proved of it, find their object again by these.
struct TSBPKCS11KeyObjectIdentity {
  static constexpr CK_ULONG_VALUE kUnknown = ~CK_ULONG_VALUE(0);
  CK_ULONG_VALUE Class = kUnknown;
  CK_ULONG_VALUE KeyType = kUnknown;
  ByteArray ID;
  ByteArray Values;
  bool Known() const { return Class != kUnknown; }
  bool operator==(const TSBPKCS11KeyObjectIdentity&) const = default;
  // The identity of the object at handle in the session; unknown when its class cannot be read.
  static TSBPKCS11KeyObjectIdentity Read(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE handle);
};

// A token object. Properties read the token when asked, or the values cached by ReadProperties.
// A setter writes the attribute on the token (C_SetAttributeValue); in compatible mode the
// attributes older tokens lack read as their default and their setters write nothing.
class TElPKCS11Object {
 public:
  TElPKCS11Object();
  TElPKCS11Object(TElPKCS11Module* module, TElPKCS11SessionInfo* session, TElPKCS11SlotInfo* slot,
                  CK_ULONG_VALUE handle, bool compatibleMode, TElCustomCryptoProvider* cryptoProvider = nullptr);
  virtual ~TElPKCS11Object() = default;

  // Raises EElPKCS11ModuleError "Object does not belong to any PKCS #11 session" unless bound.
  void Load();
  // Caches every attribute of the class.
  void ReadProperties();
  // Both have cached their attributes, are of one wrapper class and cached the same values: as
  // far as the token lets anyone tell, the same object.
  bool SameCachedProperties(const TElPKCS11Object& other) const;

  TSBPKCS11ObjectType ObjectType() const { return FObjectType; }
  CK_ULONG_VALUE ObjectClass() const { return FObjectClass; }
  void SetObjectClass(CK_ULONG_VALUE v) { FObjectClass = v; }
  CK_ULONG_VALUE Handle() const { return FHandle; }
  void SetHandle(CK_ULONG_VALUE v) { FHandle = v; }
  TElPKCS11SessionInfo* Session() const { return FSession; }
  TElPKCS11SlotInfo* Slot() const { return FSlotInfo; }
  TElPKCS11Module* Module() const { return FModule; }
  bool CompatibleMode() const { return FCompatibleMode; }
  bool UseCachedProperties() const { return FUseCachedProperties; }
  // FCryptoProvider when set, else the token provider's default instance.
  TElCustomCryptoProvider* GetSuitableCryptoProvider() const;
  TElCustomCryptoProvider* CryptoProvider() const { return FCryptoProvider; }

  // The raw value; raises on failure.
  ByteArray GetAttribute(CK_ULONG_VALUE attribute);
  void SetAttribute(CK_ULONG_VALUE attribute, const ByteArray& value);
  void SetAttribute(CK_ULONG_VALUE attribute, bool value);
  void SetULongAttribute(CK_ULONG_VALUE attribute, CK_ULONG_VALUE value);
  void SetDateAttribute(CK_ULONG_VALUE attribute, TElDateTime value);
  // Writes the whole template at once.
  void SetAttributes(const TElPKCS11AttributeList& attributes);

  // A copy of the object on the token (C_CopyObject) with CKA_TOKEN, CKA_PRIVATE and
  // CKA_MODIFIABLE appended to the template (to attributes itself when given); a new wrapper of
  // the same class, listed nowhere, with the copy's handle.
  std::unique_ptr<TElPKCS11Object> Clone(bool token, bool isPrivate, bool modifiable,
                                         TElPKCS11AttributeList* attributes = nullptr);

  bool Token() { return Bool(CKA_TOKEN); }
  bool Private() { return Bool(CKA_PRIVATE); }
  bool Modifiable() { return Bool(CKA_MODIFIABLE); }
  UString ObjectLabel();
  void SetObjectLabel(const UString& value) { SetText(CKA_LABEL, value); }
  // C_GetObjectSize, -1 on failure.
  int64_t ObjectSize();

  // Subject and identifier for the key search; empty for kinds without them.
  virtual ByteArray SubjectForSearch() { return {}; }
  virtual ByteArray IDForSearch() { return {}; }

 protected:
  TElPKCS11Object(const TElPKCS11Object& other) = default;
  // A wrapper of this class with this one's binding (the clone then takes its own handle).
  virtual std::unique_ptr<TElPKCS11Object> NewWrapper() const { return std::unique_ptr<TElPKCS11Object>(new TElPKCS11Object(*this)); }
  // The attributes ReadProperties caches for this class (each level adds its own).
  virtual void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const;
  std::optional<ByteArray> Raw(CK_ULONG_VALUE attribute);
  bool Bool(CK_ULONG_VALUE attribute, bool compat = false);
  CK_ULONG_VALUE ULong(CK_ULONG_VALUE attribute);
  ByteArray Bytes(CK_ULONG_VALUE attribute, bool compat = false);
  UString Text(CK_ULONG_VALUE attribute, bool compat = false);
  TElDateTime Date(CK_ULONG_VALUE attribute);
  // Setters of attributes with a compatible-mode default write nothing in that mode.
  void SetBool(CK_ULONG_VALUE attribute, bool value, bool compat = false);
  void SetBytes(CK_ULONG_VALUE attribute, const ByteArray& value, bool compat = false);
  void SetText(CK_ULONG_VALUE attribute, const UString& value);
  TElDateTime DateOrCompat(CK_ULONG_VALUE attribute) { return FCompatibleMode ? 0 : Date(attribute); }
  void SetDateOrCompat(CK_ULONG_VALUE attribute, TElDateTime value) {
    if (!FCompatibleMode) SetDateAttribute(attribute, value);
  }
  void SetKind(TSBPKCS11ObjectType type, CK_ULONG_VALUE cls) {
    FObjectType = type;
    FObjectClass = cls;
  }

  TElPKCS11Module* FModule = nullptr;
  TElPKCS11SessionInfo* FSession = nullptr;
  TElPKCS11SlotInfo* FSlotInfo = nullptr;
  CK_ULONG_VALUE FHandle = 0;
  TSBPKCS11ObjectType FObjectType = otUnknown;
  CK_ULONG_VALUE FObjectClass = 0xFFFFFFFF;
  bool FCompatibleMode = true;
  TElCustomCryptoProvider* FCryptoProvider = nullptr;
  bool FUseCachedProperties = false;
  std::map<CK_ULONG_VALUE, std::optional<ByteArray>> FCache;  // no value: the read failed
  int64_t FPropSize = -1;
};

// Each class makes a wrapper of its own kind for Clone.
#define SELVARO_PKCS11_SAME_KIND(Class)                                                            \
 protected:                                                                                      \
  Class(const Class& other) = default;                                                           \
  std::unique_ptr<TElPKCS11Object> NewWrapper() const override {                                 \
    return std::unique_ptr<TElPKCS11Object>(new Class(*this));                                   \
  }                                                                                              \
                                                                                                 \
 public:

class TElPKCS11DataObject : public TElPKCS11Object {
 public:
  template <class... A>
  explicit TElPKCS11DataObject(A&&... a) : TElPKCS11Object(std::forward<A>(a)...) { SetKind(otData, CKO_DATA); }
  SELVARO_PKCS11_SAME_KIND(TElPKCS11DataObject)

 public:
  UString Application() { return Text(CKA_APPLICATION); }
  void SetApplication(const UString& v) { SetText(CKA_APPLICATION, v); }
  ByteArray ObjectID() { return Bytes(CKA_OBJECT_ID, true); }
  void SetObjectID(const ByteArray& v) { SetBytes(CKA_OBJECT_ID, v, true); }
  ByteArray Value() { return Bytes(CKA_VALUE); }
  void SetValue(const ByteArray& v) { SetBytes(CKA_VALUE, v); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11CertificateObject : public TElPKCS11Object {
 public:
  template <class... A>
  explicit TElPKCS11CertificateObject(A&&... a) : TElPKCS11Object(std::forward<A>(a)...) { SetKind(otCertificate, CKO_CERTIFICATE); }
  SELVARO_PKCS11_SAME_KIND(TElPKCS11CertificateObject)

 public:
  CK_ULONG_VALUE CertType() { return ULong(CKA_CERTIFICATE_TYPE); }
  bool Trusted() { return Bool(CKA_TRUSTED, true); }
  void SetTrusted(bool v) { SetBool(CKA_TRUSTED, v, true); }
  TSBPKCS11CertCategory CertCategory();
  ByteArray Checksum() { return Bytes(CKA_CHECK_VALUE, true); }
  TElDateTime StartDate() { return DateOrCompat(CKA_START_DATE); }
  void SetStartDate(TElDateTime v) { SetDateOrCompat(CKA_START_DATE, v); }
  TElDateTime EndDate() { return DateOrCompat(CKA_END_DATE); }
  void SetEndDate(TElDateTime v) { SetDateOrCompat(CKA_END_DATE, v); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11X509CertificateObject : public TElPKCS11CertificateObject {
 public:
  template <class... A>
  explicit TElPKCS11X509CertificateObject(A&&... a) : TElPKCS11CertificateObject(std::forward<A>(a)...) { SetKind(otX509Certificate, CKO_CERTIFICATE); }
  SELVARO_PKCS11_SAME_KIND(TElPKCS11X509CertificateObject)

 public:
  ByteArray Subject() { return Bytes(CKA_SUBJECT); }
  ByteArray KeyID() { return Bytes(CKA_ID); }
  void SetKeyID(const ByteArray& v) { SetBytes(CKA_ID, v); }
  ByteArray Issuer() { return Bytes(CKA_ISSUER); }
  void SetIssuer(const ByteArray& v) { SetBytes(CKA_ISSUER, v); }
  ByteArray SerialNumber() { return Bytes(CKA_SERIAL_NUMBER); }
  void SetSerialNumber(const ByteArray& v) { SetBytes(CKA_SERIAL_NUMBER, v); }
  ByteArray Value() { return Bytes(CKA_VALUE); }
  UString URL() { return Text(CKA_URL, true); }
  ByteArray SubjectPublicKeyHash() { return Bytes(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, true); }
  ByteArray IssuerPublicKeyHash() { return Bytes(CKA_HASH_OF_ISSUER_PUBLIC_KEY, true); }
  TSBPKCS11MIDPSecurityDomain MIDPSecurityDomain();
  ByteArray SubjectForSearch() override { return Subject(); }
  ByteArray IDForSearch() override { return KeyID(); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11WTLSCertificateObject : public TElPKCS11CertificateObject {
 public:
  template <class... A>
  explicit TElPKCS11WTLSCertificateObject(A&&... a) : TElPKCS11CertificateObject(std::forward<A>(a)...) { SetKind(otWTLSCertificate, CKO_CERTIFICATE); }
  SELVARO_PKCS11_SAME_KIND(TElPKCS11WTLSCertificateObject)

 public:
  ByteArray Subject() { return Bytes(CKA_SUBJECT); }
  ByteArray Issuer() { return Bytes(CKA_ISSUER); }
  void SetIssuer(const ByteArray& v) { SetBytes(CKA_ISSUER, v); }
  ByteArray Value() { return Bytes(CKA_VALUE); }
  UString URL() { return Text(CKA_URL); }
  ByteArray SubjectPublicKeyHash() { return Bytes(CKA_HASH_OF_SUBJECT_PUBLIC_KEY); }
  ByteArray IssuerPublicKeyHash() { return Bytes(CKA_HASH_OF_ISSUER_PUBLIC_KEY); }
  ByteArray SubjectForSearch() override { return Subject(); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11X509AttributeCertificateObject : public TElPKCS11CertificateObject {
 public:
  template <class... A>
  explicit TElPKCS11X509AttributeCertificateObject(A&&... a) : TElPKCS11CertificateObject(std::forward<A>(a)...) { SetKind(otX509AttributeCertificate, CKO_CERTIFICATE); }
  SELVARO_PKCS11_SAME_KIND(TElPKCS11X509AttributeCertificateObject)

 public:
  ByteArray Owner() { return Bytes(CKA_OWNER); }
  ByteArray ACIssuer() { return Bytes(CKA_AC_ISSUER); }
  void SetACIssuer(const ByteArray& v) { SetBytes(CKA_AC_ISSUER, v); }
  ByteArray SerialNumber() { return Bytes(CKA_SERIAL_NUMBER); }
  void SetSerialNumber(const ByteArray& v) { SetBytes(CKA_SERIAL_NUMBER, v); }
  ByteArray AttrTypes() { return Bytes(CKA_ATTR_TYPES); }
  void SetAttrTypes(const ByteArray& v) { SetBytes(CKA_ATTR_TYPES, v); }
  ByteArray Value() { return Bytes(CKA_VALUE); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11KeyObject : public TElPKCS11Object {
 public:
  template <class... A>
  explicit TElPKCS11KeyObject(A&&... a) : TElPKCS11Object(std::forward<A>(a)...) {}


 public:
  ~TElPKCS11KeyObject() override;
  // The algorithm code of CKA_KEY_TYPE (0x7FFF when unknown or unreadable).
  int32_t KeyType();
  CK_ULONG_VALUE PKCS11KeyType() { return ULong(CKA_KEY_TYPE); }
  ByteArray KeyID() { return Bytes(CKA_ID); }
  void SetKeyID(const ByteArray& v) { SetBytes(CKA_ID, v); }
  TElDateTime StartDate() { return DateOrCompat(CKA_START_DATE); }
  void SetStartDate(TElDateTime v) { SetDateOrCompat(CKA_START_DATE, v); }
  TElDateTime EndDate() { return DateOrCompat(CKA_END_DATE); }
  void SetEndDate(TElDateTime v) { SetDateOrCompat(CKA_END_DATE, v); }
  bool Derive() { return Bool(CKA_DERIVE); }
  void SetDerive(bool v) { SetBool(CKA_DERIVE, v); }
  bool Local() { return Bool(CKA_LOCAL); }
  ByteArray IDForSearch() override { return KeyID(); }
  // The key material over this object, made on first request (none for secret keys, or when the
  // key type is no public-key algorithm); owned by the wrapper.
  TElKeyMaterial* KeyMaterial();

 protected:
  // The copy takes no key material: its own is made for its own handle.
  TElPKCS11KeyObject(const TElPKCS11KeyObject& other);
  std::unique_ptr<TElPKCS11Object> NewWrapper() const override {
    return std::unique_ptr<TElPKCS11Object>(new TElPKCS11KeyObject(*this));
  }
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
  virtual void CreateKeyMaterial() {}
  // The material of a public or private key object, bound to this object's session and handle.
  void CreatePublicKeyMaterial(bool isPublicKeyObject);

  // An algorithm code; 0 until the key type is read for the key material.
  int32_t FKeyType = 0;
  std::unique_ptr<TElKeyMaterial> FKeyMaterial;
};

class TElPKCS11PublicKeyObject : public TElPKCS11KeyObject {
 public:
  template <class... A>
  explicit TElPKCS11PublicKeyObject(A&&... a) : TElPKCS11KeyObject(std::forward<A>(a)...) { SetKind(otPublicKey, CKO_PUBLIC_KEY); }
  SELVARO_PKCS11_SAME_KIND(TElPKCS11PublicKeyObject)

 public:
  ByteArray Subject() { return Bytes(CKA_SUBJECT); }
  void SetSubject(const ByteArray& v) { SetBytes(CKA_SUBJECT, v); }
  bool CanEncrypt() { return Bool(CKA_ENCRYPT); }
  void SetCanEncrypt(bool v) { SetBool(CKA_ENCRYPT, v); }
  bool CanVerify() { return Bool(CKA_VERIFY_RECOVER); }
  void SetCanVerify(bool v) { SetBool(CKA_VERIFY_RECOVER, v); }
  bool CanVerifyDetached() { return Bool(CKA_VERIFY); }
  void SetCanVerifyDetached(bool v) { SetBool(CKA_VERIFY, v); }
  bool CanWrap() { return Bool(CKA_WRAP); }
  void SetCanWrap(bool v) { SetBool(CKA_WRAP, v); }
  bool Trusted() { return Bool(CKA_TRUSTED, true); }
  void SetTrusted(bool v) { SetBool(CKA_TRUSTED, v, true); }
  ByteArray SubjectForSearch() override { return Subject(); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
  void CreateKeyMaterial() override { CreatePublicKeyMaterial(true); }
};

class TElPKCS11PrivateKeyObject : public TElPKCS11KeyObject {
 public:
  template <class... A>
  explicit TElPKCS11PrivateKeyObject(A&&... a) : TElPKCS11KeyObject(std::forward<A>(a)...) { SetKind(otPrivateKey, CKO_PRIVATE_KEY); }
  SELVARO_PKCS11_SAME_KIND(TElPKCS11PrivateKeyObject)

 public:
  ByteArray Subject() { return Bytes(CKA_SUBJECT); }
  void SetSubject(const ByteArray& v) { SetBytes(CKA_SUBJECT, v); }
  bool Sensitive() { return Bool(CKA_SENSITIVE); }
  void SetSensitive(bool v) { SetBool(CKA_SENSITIVE, v); }
  bool CanDecrypt() { return Bool(CKA_DECRYPT); }
  void SetCanDecrypt(bool v) { SetBool(CKA_DECRYPT, v); }
  bool CanSign() { return Bool(CKA_SIGN_RECOVER); }
  void SetCanSign(bool v) { SetBool(CKA_SIGN_RECOVER, v); }
  bool CanSignDetached() { return Bool(CKA_SIGN); }
  void SetCanSignDetached(bool v) { SetBool(CKA_SIGN, v); }
  bool CanUnwrap() { return Bool(CKA_UNWRAP); }
  void SetCanUnwrap(bool v) { SetBool(CKA_UNWRAP, v); }
  bool Extractable() { return Bool(CKA_EXTRACTABLE); }
  void SetExtractable(bool v) { SetBool(CKA_EXTRACTABLE, v); }
  bool AlwaysSensitive() { return Bool(CKA_ALWAYS_SENSITIVE); }
  bool NeverExtractable() { return Bool(CKA_NEVER_EXTRACTABLE); }
  bool WrapWithTrusted() { return Bool(CKA_WRAP_WITH_TRUSTED, true); }
  void SetWrapWithTrusted(bool v) { SetBool(CKA_WRAP_WITH_TRUSTED, v, true); }
  bool AlwaysAuthenticate() { return Bool(CKA_ALWAYS_AUTHENTICATE, true); }
  void SetAlwaysAuthenticate(bool v) { SetBool(CKA_ALWAYS_AUTHENTICATE, v, true); }
  ByteArray SubjectForSearch() override { return Subject(); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
  void CreateKeyMaterial() override { CreatePublicKeyMaterial(false); }
};

class TElPKCS11SecretKeyObject : public TElPKCS11KeyObject {
 public:
  template <class... A>
  explicit TElPKCS11SecretKeyObject(A&&... a) : TElPKCS11KeyObject(std::forward<A>(a)...) { SetKind(otSecretKey, CKO_SECRET_KEY); }
  SELVARO_PKCS11_SAME_KIND(TElPKCS11SecretKeyObject)

 public:
  bool Sensitive() { return Bool(CKA_SENSITIVE); }
  void SetSensitive(bool v) { SetBool(CKA_SENSITIVE, v); }
  bool CanEncrypt() { return Bool(CKA_ENCRYPT); }
  void SetCanEncrypt(bool v) { SetBool(CKA_ENCRYPT, v); }
  bool CanDecrypt() { return Bool(CKA_DECRYPT); }
  void SetCanDecrypt(bool v) { SetBool(CKA_DECRYPT, v); }
  bool CanSign() { return Bool(CKA_SIGN); }
  void SetCanSign(bool v) { SetBool(CKA_SIGN, v); }
  bool CanVerify() { return Bool(CKA_VERIFY); }
  void SetCanVerify(bool v) { SetBool(CKA_VERIFY, v); }
  bool CanWrap() { return Bool(CKA_WRAP); }
  void SetCanWrap(bool v) { SetBool(CKA_WRAP, v); }
  bool CanUnwrap() { return Bool(CKA_UNWRAP); }
  void SetCanUnwrap(bool v) { SetBool(CKA_UNWRAP, v); }
  bool Extractable() { return Bool(CKA_EXTRACTABLE); }
  void SetExtractable(bool v) { SetBool(CKA_EXTRACTABLE, v); }
  bool AlwaysSensitive() { return Bool(CKA_ALWAYS_SENSITIVE); }
  bool NeverExtractable() { return Bool(CKA_NEVER_EXTRACTABLE); }
  ByteArray Checksum() { return Bytes(CKA_CHECK_VALUE, true); }
  bool WrapWithTrusted() { return Bool(CKA_WRAP_WITH_TRUSTED, true); }
  void SetWrapWithTrusted(bool v) { SetBool(CKA_WRAP_WITH_TRUSTED, v, true); }
  bool Trusted() { return Bool(CKA_TRUSTED, true); }
  void SetTrusted(bool v) { SetBool(CKA_TRUSTED, v, true); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

// Domain parameters (CKO_DOMAIN_PARAMETERS): the key type they are for.
class TElPKCS11DomainParametersObject : public TElPKCS11Object {
 public:
  template <class... A>
  explicit TElPKCS11DomainParametersObject(A&&... a) : TElPKCS11Object(std::forward<A>(a)...) { SetKind(otDomainParameters, CKO_DOMAIN_PARAMETERS); }
  SELVARO_PKCS11_SAME_KIND(TElPKCS11DomainParametersObject)

 public:
  // The algorithm code of CKA_KEY_TYPE (0x7FFF when unknown or unreadable).
  int32_t KeyType();
  CK_ULONG_VALUE PKCS11KeyType() { return ULong(CKA_KEY_TYPE); }
  bool Local() { return Bool(CKA_LOCAL); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

#undef SELVARO_PKCS11_SAME_KIND

}  // namespace selvaro
