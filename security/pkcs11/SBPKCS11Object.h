// Wrappers of token objects with typed access to their attributes, and the attribute readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "security/base/SBTimeUtils.h"
#include "security/base/SBTypes.h"
#include "security/pkcs11/SBPKCS11Base.h"

namespace selvaro {

class TElPKCS11Module;
class TElPKCS11SessionInfo;
class TElPKCS11SlotInfo;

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
  static void SetObjectAttribute(TElPKCS11Module* module, CK_ULONG_VALUE session, CK_ULONG_VALUE object,
                                 CK_ULONG_VALUE attribute, const ByteArray& value);

  // The decoders alone: a bool is its first byte == 1; a number is a CK_ULONG of the module's
  // long size (a shorter value gives def); a CK_DATE is 8 ASCII digits YYYYMMDD of a real date.
  static bool DecodeBoolean(const ByteArray& v, bool def);
  static CK_ULONG_VALUE DecodeULong(const ByteArray& v, int32_t longIntSize, CK_ULONG_VALUE def);
  static TElDateTime DecodeDate(const ByteArray& v, TElDateTime def);
  static int32_t ConvertPKCS11KeyTypeToZOZKeyType(CK_ULONG_VALUE keyType);
};

// A token object. Properties read the token when asked, or the values cached by ReadProperties.
class TElPKCS11Object {
 public:
  TElPKCS11Object();
  TElPKCS11Object(TElPKCS11Module* module, TElPKCS11SessionInfo* session, TElPKCS11SlotInfo* slot,
                  CK_ULONG_VALUE handle, bool compatibleMode);
  virtual ~TElPKCS11Object() = default;

  // Raises EElPKCS11ModuleError "Object does not belong to any PKCS #11 session" unless bound.
  void Load();
  // Caches every attribute of the class.
  void ReadProperties();

  TSBPKCS11ObjectType ObjectType() const { return FObjectType; }
  CK_ULONG_VALUE ObjectClass() const { return FObjectClass; }
  void SetObjectClass(CK_ULONG_VALUE v) { FObjectClass = v; }
  CK_ULONG_VALUE Handle() const { return FHandle; }
  void SetHandle(CK_ULONG_VALUE v) { FHandle = v; }
  TElPKCS11SessionInfo* Session() const { return FSession; }
  TElPKCS11Module* Module() const { return FModule; }
  bool CompatibleMode() const { return FCompatibleMode; }

  // The raw value; raises on failure.
  ByteArray GetAttribute(CK_ULONG_VALUE attribute);
  void SetAttribute(CK_ULONG_VALUE attribute, const ByteArray& value);
  void SetAttribute(CK_ULONG_VALUE attribute, bool value);

  bool Token() { return Bool(CKA_TOKEN); }
  bool Private() { return Bool(CKA_PRIVATE); }
  bool Modifiable() { return Bool(CKA_MODIFIABLE); }
  UString ObjectLabel();
  // C_GetObjectSize, -1 on failure.
  int64_t ObjectSize();

  // Subject and identifier for the key search; empty for kinds without them.
  virtual ByteArray SubjectForSearch() { return {}; }
  virtual ByteArray IDForSearch() { return {}; }

 protected:
  // The attributes ReadProperties caches for this class (each level adds its own).
  virtual void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const;
  std::optional<ByteArray> Raw(CK_ULONG_VALUE attribute);
  bool Bool(CK_ULONG_VALUE attribute, bool compatibleDefault = false, bool compat = false);
  CK_ULONG_VALUE ULong(CK_ULONG_VALUE attribute);
  ByteArray Bytes(CK_ULONG_VALUE attribute, bool compat = false);
  UString Text(CK_ULONG_VALUE attribute, bool compat = false);
  TElDateTime Date(CK_ULONG_VALUE attribute);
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
  bool FUseCachedProperties = false;
  std::map<CK_ULONG_VALUE, std::optional<ByteArray>> FCache;  // no value: the read failed
  int64_t FPropSize = -1;
};

class TElPKCS11DataObject : public TElPKCS11Object {
 public:
  template <class... A>
  explicit TElPKCS11DataObject(A&&... a) : TElPKCS11Object(std::forward<A>(a)...) { SetKind(otData, CKO_DATA); }
  UString Application() { return Text(CKA_APPLICATION); }
  ByteArray ObjectID() { return Bytes(CKA_OBJECT_ID, true); }
  ByteArray Value() { return Bytes(CKA_VALUE); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11CertificateObject : public TElPKCS11Object {
 public:
  template <class... A>
  explicit TElPKCS11CertificateObject(A&&... a) : TElPKCS11Object(std::forward<A>(a)...) {
    SetKind(otCertificate, CKO_CERTIFICATE);
  }
  CK_ULONG_VALUE CertType() { return ULong(CKA_CERTIFICATE_TYPE); }
  bool Trusted() { return Bool(CKA_TRUSTED, false, true); }
  TSBPKCS11CertCategory CertCategory();
  ByteArray Checksum() { return Bytes(CKA_CHECK_VALUE, true); }
  TElDateTime StartDate() { return FCompatibleMode ? 0 : Date(CKA_START_DATE); }
  TElDateTime EndDate() { return FCompatibleMode ? 0 : Date(CKA_END_DATE); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11X509CertificateObject : public TElPKCS11CertificateObject {
 public:
  template <class... A>
  explicit TElPKCS11X509CertificateObject(A&&... a) : TElPKCS11CertificateObject(std::forward<A>(a)...) {
    SetKind(otX509Certificate, CKO_CERTIFICATE);
  }
  ByteArray Subject() { return Bytes(CKA_SUBJECT); }
  ByteArray KeyID() { return Bytes(CKA_ID); }
  ByteArray Issuer() { return Bytes(CKA_ISSUER); }
  ByteArray SerialNumber() { return Bytes(CKA_SERIAL_NUMBER); }
  ByteArray Value() { return Bytes(CKA_VALUE); }
  UString URL() { return Text(CKA_URL, true); }
  ByteArray SubjectPublicKeyHash() { return Bytes(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, true); }
  ByteArray IssuerPublicKeyHash() { return Bytes(CKA_HASH_OF_ISSUER_PUBLIC_KEY, true); }
  ByteArray SubjectForSearch() override { return Subject(); }
  ByteArray IDForSearch() override { return KeyID(); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11WTLSCertificateObject : public TElPKCS11CertificateObject {
 public:
  template <class... A>
  explicit TElPKCS11WTLSCertificateObject(A&&... a) : TElPKCS11CertificateObject(std::forward<A>(a)...) {
    SetKind(otWTLSCertificate, CKO_CERTIFICATE);
  }
  ByteArray Subject() { return Bytes(CKA_SUBJECT); }
  ByteArray Value() { return Bytes(CKA_VALUE); }
  ByteArray SubjectForSearch() override { return Subject(); }
};

class TElPKCS11X509AttributeCertificateObject : public TElPKCS11CertificateObject {
 public:
  template <class... A>
  explicit TElPKCS11X509AttributeCertificateObject(A&&... a) : TElPKCS11CertificateObject(std::forward<A>(a)...) {
    SetKind(otX509AttributeCertificate, CKO_CERTIFICATE);
  }
  ByteArray Owner() { return Bytes(CKA_OWNER); }
  ByteArray Value() { return Bytes(CKA_VALUE); }
};

class TElPKCS11KeyObject : public TElPKCS11Object {
 public:
  template <class... A>
  explicit TElPKCS11KeyObject(A&&... a) : TElPKCS11Object(std::forward<A>(a)...) {}
  // The algorithm code of CKA_KEY_TYPE (0x7FFF when unknown or unreadable).
  int32_t KeyType();
  CK_ULONG_VALUE PKCS11KeyType() { return ULong(CKA_KEY_TYPE); }
  ByteArray KeyID() { return Bytes(CKA_ID); }
  bool Derive() { return Bool(CKA_DERIVE); }
  bool Local() { return Bool(CKA_LOCAL); }
  ByteArray IDForSearch() override { return KeyID(); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11PublicKeyObject : public TElPKCS11KeyObject {
 public:
  template <class... A>
  explicit TElPKCS11PublicKeyObject(A&&... a) : TElPKCS11KeyObject(std::forward<A>(a)...) {
    SetKind(otPublicKey, CKO_PUBLIC_KEY);
  }
  ByteArray Subject() { return Bytes(CKA_SUBJECT); }
  bool CanEncrypt() { return Bool(CKA_ENCRYPT); }
  bool CanVerify() { return Bool(CKA_VERIFY_RECOVER); }
  bool CanVerifyDetached() { return Bool(CKA_VERIFY); }
  bool CanWrap() { return Bool(CKA_WRAP); }
  bool Trusted() { return Bool(CKA_TRUSTED, false, true); }
  ByteArray SubjectForSearch() override { return Subject(); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11PrivateKeyObject : public TElPKCS11KeyObject {
 public:
  template <class... A>
  explicit TElPKCS11PrivateKeyObject(A&&... a) : TElPKCS11KeyObject(std::forward<A>(a)...) {
    SetKind(otPrivateKey, CKO_PRIVATE_KEY);
  }
  ByteArray Subject() { return Bytes(CKA_SUBJECT); }
  bool Sensitive() { return Bool(CKA_SENSITIVE); }
  bool CanDecrypt() { return Bool(CKA_DECRYPT); }
  bool CanSign() { return Bool(CKA_SIGN_RECOVER); }
  bool CanSignDetached() { return Bool(CKA_SIGN); }
  bool CanUnwrap() { return Bool(CKA_UNWRAP); }
  bool Extractable() { return Bool(CKA_EXTRACTABLE); }
  bool AlwaysSensitive() { return Bool(CKA_ALWAYS_SENSITIVE); }
  bool NeverExtractable() { return Bool(CKA_NEVER_EXTRACTABLE); }
  bool WrapWithTrusted() { return Bool(CKA_WRAP_WITH_TRUSTED, false, true); }
  bool AlwaysAuthenticate() { return Bool(CKA_ALWAYS_AUTHENTICATE, false, true); }
  ByteArray SubjectForSearch() override { return Subject(); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

class TElPKCS11SecretKeyObject : public TElPKCS11KeyObject {
 public:
  template <class... A>
  explicit TElPKCS11SecretKeyObject(A&&... a) : TElPKCS11KeyObject(std::forward<A>(a)...) {
    SetKind(otSecretKey, CKO_SECRET_KEY);
  }
  bool Sensitive() { return Bool(CKA_SENSITIVE); }
  ByteArray Checksum() { return Bytes(CKA_CHECK_VALUE, true); }

 protected:
  void CollectAttributes(std::vector<CK_ULONG_VALUE>& list) const override;
};

}  // namespace selvaro
