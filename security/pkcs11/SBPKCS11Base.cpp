/*
 * Converts PKCS#11 records between C++ objects and the bytes a module reads and writes, and turns
 * function indexes and return codes into text and exceptions. A record describes its layout by the
 * order of calls in DoSerialize, which DoDeserialize has to repeat exactly; TWriter and TReader
 * add the padding for the chosen alignment, pointer size and long size. To let a module fill a
 * record, GetPointer builds an image in FBuf, the module writes into it, and Deserialize without
 * arguments reads it back. Nested records take their layout settings from the outer one.
 */
#include "security/pkcs11/SBPKCS11Base.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "security/base/SBStrUtils.h"

namespace selvaro {

namespace {

// The position in the array is the function's index, in the order of CK_FUNCTION_LIST, so a name
// added in the middle would shift the ones after it.
const char* const kFunctionNames[PKCS11FunctionCount] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList",
    "C_GetSlotInfo", "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken",
    "C_InitPIN", "C_SetPIN", "C_OpenSession", "C_CloseSession", "C_CloseAllSessions",
    "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState", "C_Login", "C_Logout",
    "C_CreateObject", "C_CopyObject", "C_DestroyObject", "C_GetObjectSize", "C_GetAttributeValue",
    "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
    "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest",
    "C_DigestUpdate", "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate",
    "C_SignFinal", "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit", "C_Verify",
    "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
    "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate",
    "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey",
    "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction",
    "C_WaitForSlotEvent"};

struct TErrorName {
  uint32_t Code;
  const char* Name;
};

// Searched from front to back, so the order is free. Vendor codes listed here get their name
// before the generic vendor format is tried.
const TErrorName kErrorNames[] = {
    {0x0, "CKR_OK"}, {0x1, "CKR_CANCEL"}, {0x2, "CKR_HOST_MEMORY"}, {0x3, "CKR_SLOT_ID_INVALID"},
    {0x5, "CKR_GENERAL_ERROR"}, {0x6, "CKR_FUNCTION_FAILED"}, {0x7, "CKR_ARGUMENTS_BAD"},
    {0x8, "CKR_NO_EVENT"}, {0x9, "CKR_NEED_TO_CREATE_THREADS"}, {0xA, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"}, {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"}, {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x20, "CKR_DATA_INVALID"}, {0x21, "CKR_DATA_LEN_RANGE"}, {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"}, {0x32, "CKR_DEVICE_REMOVED"}, {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"}, {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"}, {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"}, {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"}, {0x64, "CKR_KEY_NOT_NEEDED"}, {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"}, {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"}, {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6A, "CKR_KEY_UNEXTRACTABLE"}, {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"}, {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"}, {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xA0, "CKR_PIN_INCORRECT"}, {0xA1, "CKR_PIN_INVALID"}, {0xA2, "CKR_PIN_LEN_RANGE"},
    {0xA3, "CKR_PIN_EXPIRED"}, {0xA4, "CKR_PIN_LOCKED"}, {0xB0, "CKR_SESSION_CLOSED"},
    {0xB1, "CKR_SESSION_COUNT"}, {0xB3, "CKR_SESSION_HANDLE_INVALID"},
    {0xB4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"}, {0xB5, "CKR_SESSION_READ_ONLY"},
    {0xB6, "CKR_SESSION_EXISTS"}, {0xB7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xB8, "CKR_SESSION_READ_WRITE_SO_EXISTS"}, {0xC0, "CKR_SIGNATURE_INVALID"},
    {0xC1, "CKR_SIGNATURE_LEN_RANGE"}, {0xD0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xD1, "CKR_TEMPLATE_INCONSISTENT"}, {0xE0, "CKR_TOKEN_NOT_PRESENT"},
    {0xE1, "CKR_TOKEN_NOT_RECOGNIZED"}, {0xE2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xF0, "CKR_UNWRAPPING_KEY_HANDLE_INVALID"}, {0xF1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xF2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"}, {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"}, {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"}, {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"}, {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"}, {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"}, {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"}, {0x121, "CKR_RANDOM_NO_RNG"},
    {0x150, "CKR_BUFFER_TOO_SMALL"}, {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"}, {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"}, {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1A0, "CKR_MUTEX_BAD"}, {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
    {0x80000001, "CKR_VAREDO11ZEROD_UNHANDLED_EXCEPTION"},
    // NSS's soft token: its certificate and key databases could not be opened.
    {0xCE534351, "CKR_NSS_CERTDB_FAILED"}, {0xCE534352, "CKR_NSS_KEYDB_FAILED"}};

}  // namespace

// An index out of range gives a text instead of an exception, because PKCS11CheckError calls this
// while it builds its own error.
std::string GetPKCS11FunctionNameByCode(int32_t index) {
  if (index < 0 || index >= PKCS11FunctionCount) return "UNKNOWN";
  return kFunctionNames[index];
}

// Three outcomes: 0x5 is in the table and gives CKR_GENERAL_ERROR, 0x80000005 gives
// CKR_VENDOR_DEFINED+0x5, and 0x200, which is neither listed nor a vendor value, gives #512.
std::string GetPKCS11ErrorNameByCode(CK_ULONG_VALUE code) {
  for (const TErrorName& e : kErrorNames)
    if (e.Code == code) return e.Name;
  // A vendor's own value (CKR_VENDOR_DEFINED and above) reads best as the hexadecimal it is defined in.
  if (code >= 0x80000000u && code <= 0xFFFFFFFFu) {
    // The longest text is 21 characters of prefix, 8 hexadecimal digits and the NUL, 30 bytes in
    // all.
    char hex[48];
    std::snprintf(hex, sizeof hex, "CKR_VENDOR_DEFINED+0x%llX", static_cast<unsigned long long>(code - 0x80000000u));
    return hex;
  }
  // Appended rather than "#" + temporary: GCC 12 at -O3 sees a false overlap in the latter.
  std::string name = "#";
  name += std::to_string(code);
  return name;
}

void PKCS11CheckError(int32_t functionIndex, CK_ULONG_VALUE errorCode) {
  if (errorCode == CKR_OK) return;
  // The exception holds a signed 32-bit code, so vendor values turn negative: 0x80000005 is stored
  // as -2147483643. Cast back to uint32_t to compare it with a CKR_ value.
  throw EElPKCS11Error(static_cast<int32_t>(static_cast<uint32_t>(errorCode)),
                       FormatErrorMessage("PKCS#11 error %s in function %s",
                                          {GetPKCS11ErrorNameByCode(errorCode),
                                           GetPKCS11FunctionNameByCode(functionIndex)}));
}

// Meant for the fixed-width, blank-padded text fields of the info records: 32 bytes holding
// "Token" and 27 spaces give "Token". With len 0 the buffer is not touched, so it may be null
// then.
UString GetPKCS11String(const uint8_t* buffer, size_t len) {
  // A NUL ends the text: what a module leaves after it ("Evil\0" then stray bytes) is not part of it.
  if (const void* nul = len ? std::memchr(buffer, 0, len) : nullptr)
    len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - buffer);
  while (len > 0 && (buffer[len - 1] == 0x20 || buffer[len - 1] == 0x00)) --len;
  if (len == 0) return {};
  return UTF8ToStr(ByteSpan(buffer, len));
}

// Capped at 8 because no field in these records is wider, although max_align_t is aligned to 16 on
// many 64-bit platforms.
int32_t HostStructAlignment() { return static_cast<int32_t>(alignof(std::max_align_t) < 8 ? alignof(std::max_align_t) : 8); }
int32_t HostPointerSize() { return static_cast<int32_t>(sizeof(void*)); }
// Kept apart from the pointer size because the two differ on 64-bit Windows, where a long has 4
// bytes and a pointer 8.
int32_t HostLongIntSize() { return static_cast<int32_t>(sizeof(unsigned long)); }

// --- TElDynStruct ---

TElDynStruct::TElDynStruct(int32_t alignment, int32_t pointerSize, int32_t longIntSize)
    : FAlignment(alignment), FPointerSize(pointerSize), FLongIntSize(longIntSize) {}

ByteArray TElDynStruct::Serialize() {
  TWriter w(*this);
  DoSerialize(w);
  return w.Finish();
}

void TElDynStruct::Deserialize(const ByteArray& buf) {
  TReader r(*this, buf);
  DoDeserialize(r);
}

// Reads back the image left by GetPointer or DeserializeFromPtr, including whatever a module has
// written into it since; throws when neither has been called.
void TElDynStruct::Deserialize() {
  if (!FHasImage) throw ERadadeRadizavoError(0, "No internal data to deserialize");
  ByteArray copy = FBuf;
  Deserialize(copy);
}

// Each call builds the image anew from the fields. A second call before Deserialize discards what
// the module wrote, and the pointer from the first call should no longer be used.
void* TElDynStruct::GetPointer() {
  FBuf = Serialize();
  FHasImage = true;
  return FBuf.data();
}

// Copies GetSize() bytes from p, so p has to point at a whole record in this object's layout.
void TElDynStruct::DeserializeFromPtr(const void* p) {
  size_t n = static_cast<size_t>(GetSize());
  FBuf.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  FHasImage = true;
  ByteArray copy = FBuf;
  Deserialize(copy);
}

// The size is measured once by a trial serialization, a negative FSize meaning not yet measured.
// That works because field values do not affect it: numbers have fixed widths and arrays are
// padded or cut to theirs.
int32_t TElDynStruct::GetSize() {
  if (FSize < 0) FSize = static_cast<int32_t>(Serialize().size());
  return FSize;
}

// --- Layout ---

void TElDynStruct::TWriter::Align(size_t a) {
  // A field is aligned to its natural size or the struct alignment, whichever is smaller. After a
  // 2-byte version, an 8-byte pointer starts at offset 8 with alignment 8, but at offset 2 with
  // alignment 1.
  size_t eff = std::max<size_t>(1, std::min<size_t>(a, static_cast<size_t>(std::max(1, FS.Alignment()))));
  // The strictest alignment met so far becomes that of the whole record; Finish and Struct rely on
  // it.
  FMaxAlign = std::max(FMaxAlign, eff);
  while (FOut.size() % eff) FOut.push_back(0);
}

void TElDynStruct::TWriter::Raw(const void* p, size_t n, size_t natural) {
  Align(natural);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  FOut.insert(FOut.end(), b, b + n);
}

void TElDynStruct::TWriter::Byte(uint8_t v) { Raw(&v, 1, 1); }

// Writes the least significant byte first whatever the host: 0x1234 becomes 34 12 00 00.
// TReader::Int32 is the exact reverse.
void TElDynStruct::TWriter::Int32(uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  Raw(b, 4, 4);
}

void TElDynStruct::TWriter::Int64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  Raw(b, 8, 8);
}

// The width follows the module's long size, not the host's. For a size other than 4 or 8 no bytes
// are written, and TReader::Long likewise consumes none and returns 0.
void TElDynStruct::TWriter::Long(CK_ULONG_VALUE v) {
  if (FS.LongIntSize() == 4)
    Int32(static_cast<uint32_t>(v));
  else if (FS.LongIntSize() == 8)
    Int64(v);
}

void TElDynStruct::TWriter::Ptr(const void* v) {
  uint64_t a = reinterpret_cast<uintptr_t>(v);
  if (FS.PointerSize() == 4)
    Int32(static_cast<uint32_t>(a));
  else if (FS.PointerSize() == 8)
    Int64(a);
}

void TElDynStruct::TWriter::Array(const ByteArray& v, size_t n) {
  // A shorter value is filled up with zeros and a longer one is cut, so the fields behind it keep
  // their offsets.
  ByteArray slot(n, 0);
  std::copy_n(v.begin(), std::min(n, v.size()), slot.begin());
  Raw(slot.data(), n, 1);
}

// The inner record is written on its own, padded to its own alignment, and then placed at a
// multiple of that alignment, as a C compiler lays out a nested struct. Its layout settings are
// overwritten with the outer ones and stay so afterwards.
void TElDynStruct::TWriter::Struct(TElDynStruct& inner) {
  inner.SetAlignment(FS.Alignment());
  inner.SetPointerSize(FS.PointerSize());
  inner.SetLongIntSize(FS.LongIntSize());
  TWriter w(inner);
  inner.DoSerialize(w);
  size_t innerAlign = w.FMaxAlign;
  ByteArray image = w.Finish();
  Raw(image.data(), image.size(), innerAlign);
}

// The tail is padded to a multiple of the record's alignment, so that records placed one after
// another stay aligned. The buffer is moved out, so the writer is finished after this call.
ByteArray TElDynStruct::TWriter::Finish() {
  while (FOut.size() % FMaxAlign) FOut.push_back(0);
  return std::move(FOut);
}

void TElDynStruct::TReader::Align(size_t a) {
  size_t eff = std::max<size_t>(1, std::min<size_t>(a, static_cast<size_t>(std::max(1, FS.Alignment()))));
  // Rounds up to the next multiple, skipping the same padding that TWriter::Align put in: position
  // 2 with alignment 8 becomes (2 + 7) / 8 * 8 = 8.
  FPos = (FPos + eff - 1) / eff * eff;
}

const uint8_t* TElDynStruct::TReader::Take(size_t n, size_t natural) {
  Align(natural);
  // Alignment alone can carry FPos past the end, so that is tested first; otherwise the unsigned
  // subtraction would wrap round. Writing it as a subtraction also keeps a huge n from overflowing
  // a sum.
  if (FPos > FIn.size() || FIn.size() - FPos < n)
    throw EElPKCS11Error(0, "Structure image is shorter than its fields");
  const uint8_t* p = FIn.data() + FPos;
  FPos += n;
  return p;
}

uint8_t TElDynStruct::TReader::Byte() { return *Take(1, 1); }

uint32_t TElDynStruct::TReader::Int32() {
  const uint8_t* p = Take(4, 4);
  uint32_t v = 0;
  // Starts at the highest byte, since the lowest is stored first: 34 12 00 00 gives 0x1234.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t TElDynStruct::TReader::Int64() {
  const uint8_t* p = Take(8, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

CK_ULONG_VALUE TElDynStruct::TReader::Long() {
  if (FS.LongIntSize() == 4) return Int32();
  if (FS.LongIntSize() == 8) return Int64();
  return 0;
}

void* TElDynStruct::TReader::Ptr() {
  if (FS.PointerSize() == 4) return reinterpret_cast<void*>(static_cast<uintptr_t>(Int32()));
  if (FS.PointerSize() == 8) return reinterpret_cast<void*>(static_cast<uintptr_t>(Int64()));
  // Unlike Long, which returns 0, an unknown pointer width throws.
  throw ERadadeRadizavoError(0, "Unknown bitness");
}

ByteArray TElDynStruct::TReader::Array(size_t n) {
  const uint8_t* p = Take(n, 1);
  return ByteArray(p, p + n);
}

void TElDynStruct::TReader::Struct(TElDynStruct& inner) {
  inner.SetAlignment(FS.Alignment());
  inner.SetPointerSize(FS.PointerSize());
  inner.SetLongIntSize(FS.LongIntSize());
  // The inner record's own alignment decides where it starts; its image is parsed in place.
  TWriter probe(inner);
  // The trial serialization only serves to learn the inner record's alignment and size; the values
  // it happens to hold do not matter, as they do not change either.
  inner.DoSerialize(probe);
  size_t innerAlign = probe.MaxAlign();
  size_t size = probe.Finish().size();
  const uint8_t* p = Take(size, innerAlign);
  // The inner reader counts its offsets from 0 in this copy. That gives the same padding as in the
  // outer image, because the record starts at a multiple of its own alignment.
  ByteArray image(p, p + size);
  TReader r(inner, image);
  inner.DoDeserialize(r);
}

// --- Records ---

void TPKCS11Version::DoSerialize(TWriter& w) {
  // Two single bytes with alignment 1, so a version fits at any offset inside another record.
  w.Byte(Major);
  w.Byte(Minor);
}
void TPKCS11Version::DoDeserialize(TReader& r) {
  Major = r.Byte();
  Minor = r.Byte();
}

void TPKCS11InitializeArgs::DoSerialize(TWriter& w) {
  w.Ptr(CreateMutex);
  w.Ptr(DestroyMutex);
  w.Ptr(LockMutex);
  w.Ptr(UnlockMutex);
  // With 8-byte pointers, a 4-byte long and alignment 8, flags takes offsets 32 to 35, and 4 bytes
  // of padding bring pReserved to 40.
  w.Long(flags);
  w.Ptr(pReserved);
}
void TPKCS11InitializeArgs::DoDeserialize(TReader& r) {
  CreateMutex = r.Ptr();
  DestroyMutex = r.Ptr();
  LockMutex = r.Ptr();
  UnlockMutex = r.Ptr();
  flags = r.Long();
  pReserved = r.Ptr();
}

void TPKCS11NSSInitializeArgs::DoSerialize(TWriter& w) {
  w.Ptr(CreateMutex);
  w.Ptr(DestroyMutex);
  w.Ptr(LockMutex);
  w.Ptr(UnlockMutex);
  w.Long(flags);
  // NSS expects its parameter string between flags and pReserved, which is why the standard record
  // cannot be used for it.
  w.Ptr(LibraryParameters);
  w.Ptr(pReserved);
}
void TPKCS11NSSInitializeArgs::DoDeserialize(TReader& r) {
  CreateMutex = r.Ptr();
  DestroyMutex = r.Ptr();
  LockMutex = r.Ptr();
  UnlockMutex = r.Ptr();
  flags = r.Long();
  // Only the address comes back; the text belongs to whoever set it.
  LibraryParameters = static_cast<const char*>(r.Ptr());
  pReserved = r.Ptr();
}

TPKCS11Info::TPKCS11Info(int32_t a, int32_t p, int32_t l)
    : TElDynStruct(a, p, l), cryptokiVersion(a, p, l), manufacturerID(32, 0),
      libraryDescription(32, 0), libraryVersion(a, p, l) {}
// With 8-byte longs and alignment 8, the version takes 0 to 1, the manufacturer 2 to 33, flags 40
// to 47, the description 48 to 79 and the second version 80 to 81; the tail padding makes it 88
// bytes. With 4-byte longs and alignment 1 it is 72.
void TPKCS11Info::DoSerialize(TWriter& w) {
  w.Struct(cryptokiVersion);
  w.Array(manufacturerID, 32);
  w.Long(flags);
  w.Array(libraryDescription, 32);
  w.Struct(libraryVersion);
}
void TPKCS11Info::DoDeserialize(TReader& r) {
  r.Struct(cryptokiVersion);
  manufacturerID = r.Array(32);
  flags = r.Long();
  libraryDescription = r.Array(32);
  r.Struct(libraryVersion);
}

TPKCS11SlotInfo::TPKCS11SlotInfo(int32_t a, int32_t p, int32_t l)
    : TElDynStruct(a, p, l), slotDescription(64, 0), manufacturerID(32, 0), hardwareVersion(a, p, l),
      firmwareVersion(a, p, l) {}
// The two texts fill 96 bytes, so flags needs no padding in front. With 8-byte longs and alignment
// 8 the versions end at 108 and the record is padded to 112.
void TPKCS11SlotInfo::DoSerialize(TWriter& w) {
  w.Array(slotDescription, 64);
  w.Array(manufacturerID, 32);
  w.Long(flags);
  w.Struct(hardwareVersion);
  w.Struct(firmwareVersion);
}
void TPKCS11SlotInfo::DoDeserialize(TReader& r) {
  slotDescription = r.Array(64);
  manufacturerID = r.Array(32);
  flags = r.Long();
  r.Struct(hardwareVersion);
  r.Struct(firmwareVersion);
}

TPKCS11TokenInfo::TPKCS11TokenInfo(int32_t a, int32_t p, int32_t l)
    : TElDynStruct(a, p, l), _label(32, 0), manufacturerID(32, 0), model(16, 0), serialNumber(16, 0),
      hardwareVersion(a, p, l), firmwareVersion(a, p, l), utcTime(16, 0) {}
void TPKCS11TokenInfo::DoSerialize(TWriter& w) {
  w.Array(_label, 32);
  w.Array(manufacturerID, 32);
  w.Array(model, 16);
  w.Array(serialNumber, 16);
  // The eleven longs have to stand in the same order as the pointers in DoDeserialize; swapping
  // two in one list alone would exchange their values without any error.
  for (CK_ULONG_VALUE v : {flags, ulMaxSessionCount, ulSessionCount, ulMaxRwSessionCount, ulRwSessionCount,
                           ulMaxPinLen, ulMinPinLen, ulTotalPublicMemory, ulFreePublicMemory,
                           ulTotalPrivateMemory, ulFreePrivateMemory})
    w.Long(v);
  w.Struct(hardwareVersion);
  w.Struct(firmwareVersion);
  // Starts right behind the versions, as bytes need no alignment. With 8-byte longs and alignment
  // 8 that is 96 + 88 + 4 = 188, and the record ends padded at 208.
  w.Array(utcTime, 16);
}
void TPKCS11TokenInfo::DoDeserialize(TReader& r) {
  _label = r.Array(32);
  manufacturerID = r.Array(32);
  model = r.Array(16);
  serialNumber = r.Array(16);
  // Goes through addresses so that the loop stores into the members themselves; a list of values
  // would only fill copies.
  for (CK_ULONG_VALUE* v : {&flags, &ulMaxSessionCount, &ulSessionCount, &ulMaxRwSessionCount, &ulRwSessionCount,
                            &ulMaxPinLen, &ulMinPinLen, &ulTotalPublicMemory, &ulFreePublicMemory,
                            &ulTotalPrivateMemory, &ulFreePrivateMemory})
    *v = r.Long();
  r.Struct(hardwareVersion);
  r.Struct(firmwareVersion);
  utcTime = r.Array(16);
}

void TPKCS11SessionInfoRec::DoSerialize(TWriter& w) {
  w.Long(slotID);
  w.Long(state);
  w.Long(flags);
  w.Long(ulDeviceError);
}
void TPKCS11SessionInfoRec::DoDeserialize(TReader& r) {
  slotID = r.Long();
  state = r.Long();
  flags = r.Long();
  ulDeviceError = r.Long();
}

// Stores the address of the value, not its bytes, so that memory has to outlive the module's use
// of the record. With an 8-byte pointer, 4-byte longs and alignment 1 the record has 16 bytes;
// with everything at 8 it has 24.
void TPKCS11Attribute::DoSerialize(TWriter& w) {
  w.Long(_type);
  w.Ptr(pValue);
  w.Long(ulValueLen);
}
void TPKCS11Attribute::DoDeserialize(TReader& r) {
  _type = r.Long();
  pValue = r.Ptr();
  ulValueLen = r.Long();
}

// As with an attribute, the parameter is passed by address: a parameter record has to be
// serialized first and its image kept alive during the call.
void SB_CK_MECHANISM::DoSerialize(TWriter& w) {
  w.Long(mechanism);
  w.Ptr(pParameter);
  w.Long(ulParameterLen);
}
void SB_CK_MECHANISM::DoDeserialize(TReader& r) {
  mechanism = r.Long();
  pParameter = r.Ptr();
  ulParameterLen = r.Long();
}

// Three longs of equal width leave no gaps, so the record is 12 or 24 bytes whatever the
// alignment.
void SB_CK_RSA_PKCS_PSS_PARAMS::DoSerialize(TWriter& w) {
  w.Long(hashAlg);
  w.Long(mgf);
  w.Long(sLen);
}
void SB_CK_RSA_PKCS_PSS_PARAMS::DoDeserialize(TReader& r) {
  hashAlg = r.Long();
  mgf = r.Long();
  sLen = r.Long();
}

void SB_CK_RSA_PKCS_OAEP_PARAMS::DoSerialize(TWriter& w) {
  w.Long(hashAlg);
  w.Long(mgf);
  w.Long(source);
  // The pointer after three longs is where layouts part: with 4-byte longs and an 8-byte pointer
  // it starts at 16 under alignment 8, but at 12 under alignment 1.
  w.Ptr(pSourceData);
  w.Long(ulSourceDataLen);
}
void SB_CK_RSA_PKCS_OAEP_PARAMS::DoDeserialize(TReader& r) {
  hashAlg = r.Long();
  mgf = r.Long();
  source = r.Long();
  pSourceData = r.Ptr();
  ulSourceDataLen = r.Long();
}

void TPKCS11MechanismInfo::DoSerialize(TWriter& w) {
  w.Long(ulMinKeySize);
  w.Long(ulMaxKeySize);
  w.Long(flags);
}
void TPKCS11MechanismInfo::DoDeserialize(TReader& r) {
  ulMinKeySize = r.Long();
  ulMaxKeySize = r.Long();
  flags = r.Long();
}

TPKCS11FunctionList::TPKCS11FunctionList(int32_t a, int32_t p, int32_t l) : TElDynStruct(a, p, l), Version(a, p, l) {}
void TPKCS11FunctionList::DoSerialize(TWriter& w) {
  w.Struct(Version);
  // The pointers follow the version in the order of the function indexes. With 8-byte pointers the
  // first one lies at offset 8 under alignment 8 and at offset 2 under alignment 1, so a wrong
  // alignment would misread all of them.
  for (void* f : Functions) w.Ptr(f);
}
void TPKCS11FunctionList::DoDeserialize(TReader& r) {
  r.Struct(Version);
  for (void*& f : Functions) f = r.Ptr();
}

TPKCS11ULongArray::TPKCS11ULongArray(size_t count, int32_t longIntSize)
    : FCount(count), FLong(longIntSize), FBuf(count * static_cast<size_t>(longIntSize), 0) {}

// Decodes one element at the module's long size, least significant byte first: with 4-byte longs,
// element 2 is read from bytes 8 to 11. The index is not checked, so i has to be below the count
// given to the constructor.
CK_ULONG_VALUE TPKCS11ULongArray::operator[](size_t i) const {
  CK_ULONG_VALUE v = 0;
  const uint8_t* p = FBuf.data() + i * static_cast<size_t>(FLong);
  for (int k = FLong - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

}  // namespace selvaro
