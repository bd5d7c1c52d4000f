// The CK_ structures as byte images laid out for a module's ABI, the names of the module's entry
// points and return values, and the error raised for a failed module call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// A module's CK_ULONG as we carry it: always the full 64 bits, whatever the module's long size.
using CK_ULONG_VALUE = uint64_t;

inline constexpr CK_ULONG_VALUE CK_UNAVAILABLE_INFORMATION_VALUE = ~CK_ULONG_VALUE(0);

// Return values the code acts on.
enum : uint32_t {
  CKR_OK = 0x0,
  CKR_HOST_MEMORY = 0x2,
  CKR_SLOT_ID_INVALID = 0x3,
  CKR_GENERAL_ERROR = 0x5,
  CKR_FUNCTION_FAILED = 0x6,
  CKR_ARGUMENTS_BAD = 0x7,
  CKR_NO_EVENT = 0x8,
  CKR_CANT_LOCK = 0xA,
  CKR_CANCEL = 0x1,
  CKR_ATTRIBUTE_SENSITIVE = 0x11,
  CKR_ATTRIBUTE_TYPE_INVALID = 0x12,
  CKR_ATTRIBUTE_VALUE_INVALID = 0x13,
  CKR_DEVICE_ERROR = 0x30,
  CKR_DEVICE_REMOVED = 0x32,
  CKR_FUNCTION_CANCELED = 0x50,
  CKR_FUNCTION_NOT_SUPPORTED = 0x54,
  CKR_OBJECT_HANDLE_INVALID = 0x82,
  CKR_OPERATION_ACTIVE = 0x90,
  CKR_OPERATION_NOT_INITIALIZED = 0x91,
  CKR_PIN_INCORRECT = 0xA0,
  CKR_SIGNATURE_INVALID = 0xC0,
  CKR_SIGNATURE_LEN_RANGE = 0xC1,
  CKR_TOKEN_NOT_PRESENT = 0xE0,
  CKR_TOKEN_NOT_RECOGNIZED = 0xE1,
  CKR_TOKEN_WRITE_PROTECTED = 0xE2,
  CKR_USER_ALREADY_LOGGED_IN = 0x100,
  CKR_USER_NOT_LOGGED_IN = 0x101,
  CKR_BUFFER_TOO_SMALL = 0x150,
  CKR_CRYPTOKI_NOT_INITIALIZED = 0x190,
  CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191,
};

enum : uint32_t {
  CKF_DONT_BLOCK = 0x1,
  CKF_TOKEN_PRESENT = 0x1,
  CKF_OS_LOCKING_OK = 0x2,
  CKF_RW_SESSION = 0x2,
  CKF_SERIAL_SESSION = 0x4,
  CKF_PROTECTED_AUTHENTICATION_PATH = 0x100,
  CKF_TOKEN_INITIALIZED = 0x400,
};

// Attribute types, object classes, certificate and key types.
enum : uint32_t {
  CKA_CLASS = 0x0, CKA_TOKEN = 0x1, CKA_PRIVATE = 0x2, CKA_LABEL = 0x3, CKA_APPLICATION = 0x10,
  CKA_VALUE = 0x11, CKA_OBJECT_ID = 0x12, CKA_CERTIFICATE_TYPE = 0x80, CKA_ISSUER = 0x81,
  CKA_SERIAL_NUMBER = 0x82, CKA_AC_ISSUER = 0x83, CKA_OWNER = 0x84, CKA_ATTR_TYPES = 0x85,
  CKA_TRUSTED = 0x86, CKA_CERTIFICATE_CATEGORY = 0x87, CKA_JAVA_MIDP_SECURITY_DOMAIN = 0x88,
  CKA_URL = 0x89, CKA_HASH_OF_SUBJECT_PUBLIC_KEY = 0x8A, CKA_HASH_OF_ISSUER_PUBLIC_KEY = 0x8B,
  CKA_CHECK_VALUE = 0x90, CKA_KEY_TYPE = 0x100, CKA_SUBJECT = 0x101, CKA_ID = 0x102,
  CKA_SENSITIVE = 0x103, CKA_ENCRYPT = 0x104, CKA_DECRYPT = 0x105, CKA_WRAP = 0x106,
  CKA_UNWRAP = 0x107, CKA_SIGN = 0x108, CKA_SIGN_RECOVER = 0x109, CKA_VERIFY = 0x10A,
  CKA_VERIFY_RECOVER = 0x10B, CKA_DERIVE = 0x10C, CKA_START_DATE = 0x110, CKA_END_DATE = 0x111,
  CKA_MODULUS = 0x120, CKA_MODULUS_BITS = 0x121, CKA_PUBLIC_EXPONENT = 0x122,
  CKA_PUBLIC_KEY_INFO = 0x129, CKA_PRIME = 0x130, CKA_SUBPRIME = 0x131, CKA_BASE = 0x132,
  CKA_VALUE_LEN = 0x161,
  CKA_EXTRACTABLE = 0x162, CKA_LOCAL = 0x163, CKA_NEVER_EXTRACTABLE = 0x164,
  CKA_ALWAYS_SENSITIVE = 0x165, CKA_MODIFIABLE = 0x170, CKA_ALWAYS_AUTHENTICATE = 0x202,
  CKA_WRAP_WITH_TRUSTED = 0x210, CKA_EC_PARAMS = 0x180, CKA_EC_POINT = 0x181,
};
enum : uint32_t {
  CKO_DATA = 0, CKO_CERTIFICATE = 1, CKO_PUBLIC_KEY = 2, CKO_PRIVATE_KEY = 3, CKO_SECRET_KEY = 4,
  CKO_DOMAIN_PARAMETERS = 6,
};
enum : uint32_t { CKC_X_509 = 0, CKC_X_509_ATTR_CERT = 1, CKC_WTLS = 2 };
enum : uint32_t { CKK_RSA = 0x0, CKK_DSA = 0x1, CKK_DH = 0x2, CKK_EC = 0x3, CKK_GENERIC_SECRET = 0x10 };
// The user type of the login that one operation on an always-authenticate key asks for.
inline constexpr CK_ULONG_VALUE CKU_CONTEXT_SPECIFIC = 2;
// Mechanisms the token provider names itself; the rest come from the mechanism table, and a
// hash's digest mechanism and MGF1 variant from the algorithm table (SBCryptoAlgorithms).
enum : uint32_t {
  CKM_RSA_PKCS = 0x1, CKM_RSA_PKCS_OAEP = 0x9, CKM_RSA_PKCS_PSS = 0xD, CKM_DSA = 0x11, CKM_SHA256_RSA_PKCS = 0x40,
  CKM_ECDSA = 0x1041,
};
// The OAEP label source.
enum : uint32_t { CKZ_DATA_SPECIFIED = 0x1 };

enum TSBPKCS11ProcAccess : int32_t { ppaAuto, ppaAutoRelaxed, ppaGetFunctionList, ppaGetProcAddress };
enum TElPKCS11UserType : int32_t { utSecurityOfficer = 0, utUser = 1 };
enum TSBPKCS11TokenAccessMode : int32_t { tamCompatible, tamFull };
enum TSBPKCS11ObjectType : int32_t {
  otUnknown, otData, otCertificate, otX509Certificate, otWTLSCertificate, otX509AttributeCertificate,
  otPublicKey, otPrivateKey, otSecretKey, otHardwareFeature, otDomainParameters, otMechanism,
  otVendorDefined
};
enum TSBPKCS11CertCategory : int32_t { ccUnspecified, ccTokenUser, ccAuthority, ccOtherEntity };
enum TSBPKCS11MIDPSecurityDomain : int32_t { msdUnspecified, msdManufacturer, msdOperator, msdThirdParty };

SELVARO_DECLARE_ERROR(EElPKCS11Error, ERadadeRadizavoError);
SELVARO_DECLARE_ERROR(EElPKCS11ModuleError, ERadadeRadizavoError);

// Index of each entry point in the function list (the PKCS#11 2.x order).
enum TPKCS11FunctionIndex : int32_t {
  fiC_Initialize = 0, fiC_Finalize, fiC_GetInfo, fiC_GetFunctionList, fiC_GetSlotList,
  fiC_GetSlotInfo, fiC_GetTokenInfo, fiC_GetMechanismList, fiC_GetMechanismInfo, fiC_InitToken,
  fiC_InitPIN, fiC_SetPIN, fiC_OpenSession, fiC_CloseSession, fiC_CloseAllSessions,
  fiC_GetSessionInfo, fiC_GetOperationState, fiC_SetOperationState, fiC_Login, fiC_Logout,
  fiC_CreateObject, fiC_CopyObject, fiC_DestroyObject, fiC_GetObjectSize, fiC_GetAttributeValue,
  fiC_SetAttributeValue, fiC_FindObjectsInit, fiC_FindObjects, fiC_FindObjectsFinal,
  fiC_EncryptInit, fiC_Encrypt, fiC_EncryptUpdate, fiC_EncryptFinal, fiC_DecryptInit, fiC_Decrypt,
  fiC_DecryptUpdate, fiC_DecryptFinal, fiC_DigestInit, fiC_Digest, fiC_DigestUpdate,
  fiC_DigestKey, fiC_DigestFinal, fiC_SignInit, fiC_Sign, fiC_SignUpdate, fiC_SignFinal,
  fiC_SignRecoverInit, fiC_SignRecover, fiC_VerifyInit, fiC_Verify, fiC_VerifyUpdate,
  fiC_VerifyFinal, fiC_VerifyRecoverInit, fiC_VerifyRecover, fiC_DigestEncryptUpdate,
  fiC_DecryptDigestUpdate, fiC_SignEncryptUpdate, fiC_DecryptVerifyUpdate, fiC_GenerateKey,
  fiC_GenerateKeyPair, fiC_WrapKey, fiC_UnwrapKey, fiC_DeriveKey, fiC_SeedRandom,
  fiC_GenerateRandom, fiC_GetFunctionStatus, fiC_CancelFunction, fiC_WaitForSlotEvent,
  PKCS11FunctionCount
};

// The name at index, "UNKNOWN" outside 0..67.
std::string GetPKCS11FunctionNameByCode(int32_t index);
// "CKR_..." for the PKCS#11 2.20 return values, "#" and the unsigned decimal value otherwise.
// Values wider than 32 bits (a 64-bit CK_RV) are named by their full value.
std::string GetPKCS11ErrorNameByCode(CK_ULONG_VALUE code);
// Raises EElPKCS11Error "PKCS#11 error <name> in function <function>" with the return value as
// code; nothing when errorCode is CKR_OK.
void PKCS11CheckError(int32_t functionIndex, CK_ULONG_VALUE errorCode);

// The text rule for every fixed-size text a module fills: cut at the first NUL, trailing blanks
// dropped, the rest decoded as UTF-8.
UString GetPKCS11String(const uint8_t* buffer, size_t len);
inline UString GetPKCS11String(const ByteArray& buffer) { return GetPKCS11String(buffer.data(), buffer.size()); }

// The platform parameters of a record: what this process itself is built for.
int32_t HostStructAlignment();
int32_t HostPointerSize();
int32_t HostLongIntSize();

// A record that lays itself out as the C structure a module exchanges. Fields are placed by the C
// rule: each at a multiple of min(its natural alignment, Alignment), the record padded to the
// largest such alignment; character arrays and embedded CK_VERSIONs align at 1. Alignment 1 gives
// the packed layout.
class TElDynStruct {
 public:
  TElDynStruct(int32_t alignment, int32_t pointerSize, int32_t longIntSize);
  virtual ~TElDynStruct() = default;

  ByteArray Serialize();
  // Raises EElPKCS11Error (code 0) when buf is shorter than the fields.
  void Deserialize(const ByteArray& buf);
  // Parses the image last handed out by GetPointer (which the module may have filled).
  void Deserialize();
  // Serializes into Buffer() and returns its first byte, for a module to read or fill.
  void* GetPointer();
  // Copies Size() bytes from p and parses them.
  void DeserializeFromPtr(const void* p);
  int32_t GetSize();

  int32_t Alignment() const { return FAlignment; }
  int32_t PointerSize() const { return FPointerSize; }
  int32_t LongIntSize() const { return FLongIntSize; }
  void SetAlignment(int32_t v) { FAlignment = v; }
  void SetPointerSize(int32_t v) { FPointerSize = v; }
  void SetLongIntSize(int32_t v) { FLongIntSize = v; }
  const ByteArray& Buffer() const { return FBuf; }

  // Field layout, by the rule above; used by the record classes and by arrays of records.
  class TWriter;
  class TReader;

 protected:
  virtual void DoSerialize(TWriter& w) = 0;
  virtual void DoDeserialize(TReader& r) = 0;

 private:
  int32_t FAlignment, FPointerSize, FLongIntSize;
  int32_t FSize = -1;
  bool FHasImage = false;
  ByteArray FBuf;
};

class TElDynStruct::TWriter {
 public:
  explicit TWriter(const TElDynStruct& s) : FS(s) {}
  void Byte(uint8_t v);
  void Int32(uint32_t v);
  void Int64(uint64_t v);
  void Long(CK_ULONG_VALUE v);  // long size 4 keeps the low 32 bits; other sizes write nothing
  void Ptr(const void* v);      // pointer size 4 or 8; other sizes write nothing
  void Array(const ByteArray& v, size_t n);
  void Struct(TElDynStruct& inner);
  ByteArray Finish();
  size_t MaxAlign() const { return FMaxAlign; }

 private:
  void Align(size_t a);
  void Raw(const void* p, size_t n, size_t natural);
  const TElDynStruct& FS;
  ByteArray FOut;
  size_t FMaxAlign = 1;
};

class TElDynStruct::TReader {
 public:
  TReader(const TElDynStruct& s, const ByteArray& in) : FS(s), FIn(in) {}
  uint8_t Byte();
  uint32_t Int32();
  uint64_t Int64();
  CK_ULONG_VALUE Long();  // unsigned; other long sizes read 0
  void* Ptr();            // other pointer sizes raise "Unknown bitness"
  ByteArray Array(size_t n);
  void Struct(TElDynStruct& inner);

 private:
  void Align(size_t a);
  const uint8_t* Take(size_t n, size_t natural);
  const TElDynStruct& FS;
  const ByteArray& FIn;
  size_t FPos = 0;
};

// --- Record classes ---

class TPKCS11Version : public TElDynStruct {
 public:
  using TElDynStruct::TElDynStruct;
  uint8_t Major = 0, Minor = 0;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

class TPKCS11InitializeArgs : public TElDynStruct {
 public:
  using TElDynStruct::TElDynStruct;
  void* CreateMutex = nullptr;
  void* DestroyMutex = nullptr;
  void* LockMutex = nullptr;
  void* UnlockMutex = nullptr;
  CK_ULONG_VALUE flags = 0;
  void* pReserved = nullptr;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

// CK_C_INITIALIZE_ARGS with the library-parameters pointer that NSS's soft token reads (a text
// between flags and pReserved).
class TPKCS11NSSInitializeArgs : public TPKCS11InitializeArgs {
 public:
  using TPKCS11InitializeArgs::TPKCS11InitializeArgs;
  const char* LibraryParameters = nullptr;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

class TPKCS11Info : public TElDynStruct {
 public:
  TPKCS11Info(int32_t alignment, int32_t pointerSize, int32_t longIntSize);
  TPKCS11Version cryptokiVersion;
  ByteArray manufacturerID;  // 32
  CK_ULONG_VALUE flags = 0;
  ByteArray libraryDescription;  // 32
  TPKCS11Version libraryVersion;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

class TPKCS11SlotInfo : public TElDynStruct {
 public:
  TPKCS11SlotInfo(int32_t alignment, int32_t pointerSize, int32_t longIntSize);
  ByteArray slotDescription;  // 64
  ByteArray manufacturerID;   // 32
  CK_ULONG_VALUE flags = 0;
  TPKCS11Version hardwareVersion, firmwareVersion;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

class TPKCS11TokenInfo : public TElDynStruct {
 public:
  TPKCS11TokenInfo(int32_t alignment, int32_t pointerSize, int32_t longIntSize);
  ByteArray _label, manufacturerID, model, serialNumber;  // 32, 32, 16, 16
  CK_ULONG_VALUE flags = 0, ulMaxSessionCount = 0, ulSessionCount = 0, ulMaxRwSessionCount = 0,
                 ulRwSessionCount = 0, ulMaxPinLen = 0, ulMinPinLen = 0, ulTotalPublicMemory = 0,
                 ulFreePublicMemory = 0, ulTotalPrivateMemory = 0, ulFreePrivateMemory = 0;
  TPKCS11Version hardwareVersion, firmwareVersion;
  ByteArray utcTime;  // 16

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

class TPKCS11SessionInfoRec : public TElDynStruct {
 public:
  using TElDynStruct::TElDynStruct;
  CK_ULONG_VALUE slotID = 0, state = 0, flags = 0, ulDeviceError = 0;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

class TPKCS11Attribute : public TElDynStruct {
 public:
  using TElDynStruct::TElDynStruct;
  CK_ULONG_VALUE _type = 0;
  void* pValue = nullptr;
  CK_ULONG_VALUE ulValueLen = 0;
  // Writes this record's fields into w (arrays of attributes share one image).
  void WriteTo(TWriter& w) { DoSerialize(w); }
  void ReadFrom(TReader& r) { DoDeserialize(r); }

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

class SB_CK_MECHANISM : public TElDynStruct {
 public:
  using TElDynStruct::TElDynStruct;
  CK_ULONG_VALUE mechanism = 0;
  void* pParameter = nullptr;
  CK_ULONG_VALUE ulParameterLen = 0;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

// CK_RSA_PKCS_PSS_PARAMS: the hash the input was made with, the mask function and the salt length.
class SB_CK_RSA_PKCS_PSS_PARAMS : public TElDynStruct {
 public:
  using TElDynStruct::TElDynStruct;
  CK_ULONG_VALUE hashAlg = 0, mgf = 0, sLen = 0;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

// CK_RSA_PKCS_OAEP_PARAMS: hash, mask function and the label (source data).
class SB_CK_RSA_PKCS_OAEP_PARAMS : public TElDynStruct {
 public:
  using TElDynStruct::TElDynStruct;
  CK_ULONG_VALUE hashAlg = 0, mgf = 0, source = 0;
  void* pSourceData = nullptr;
  CK_ULONG_VALUE ulSourceDataLen = 0;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

class TPKCS11MechanismInfo : public TElDynStruct {
 public:
  using TElDynStruct::TElDynStruct;
  CK_ULONG_VALUE ulMinKeySize = 0, ulMaxKeySize = 0, flags = 0;

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

class TPKCS11FunctionList : public TElDynStruct {
 public:
  TPKCS11FunctionList(int32_t alignment, int32_t pointerSize, int32_t longIntSize);
  TPKCS11Version Version;
  void* Functions[PKCS11FunctionCount] = {};

 protected:
  void DoSerialize(TWriter& w) override;
  void DoDeserialize(TReader& r) override;
};

// An array of CK_ULONG values as a module writes it (slot lists, mechanism lists, handles).
class TPKCS11ULongArray {
 public:
  TPKCS11ULongArray(size_t count, int32_t longIntSize);
  void* Data() { return FBuf.empty() ? nullptr : FBuf.data(); }
  CK_ULONG_VALUE operator[](size_t i) const;
  size_t Count() const { return FCount; }

 private:
  size_t FCount;
  int32_t FLong;
  ByteArray FBuf;
};

}  // namespace selvaro
