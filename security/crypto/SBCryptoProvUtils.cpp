/*
 * Builds the byte-string identifiers under which the properties of providers, keys, contexts and
 * objects are filed, and converts property values to and from byte or text form. Writers and
 * readers come in pairs that must agree on width and byte order, and a reader answers a value of
 * the wrong length with a default or null. The parameter-list lookups build on this: they find an
 * identifier in a list and return its value, decoded for a boolean and raw otherwise. Apart from
 * that, the cipher functions parse ASN.1 parameters into a key length and an IV, with RC2 handled
 * as a special case.
 */
#include "security/crypto/SBCryptoProvUtils.h"

#include <cstring>

#include "security/base/SBConstants.h"
#include "security/base/SBErrors.h"
#include "security/base/SBUtils.h"
#include "security/asn1/SBASN1Tree.h"
#include "security/asn1/SBRDN.h"

namespace selvaro {

// The terminating zero of the name is not copied, so the result is just the text and the suffix.
// The constants below are filled through this call during program start-up, so static initialisers
// in other source files cannot count on finding them set.
ByteArray MakePropertyIdentifier(const char* name) {
  ByteArray id(name, name + std::strlen(name));
  id.insert(id.end(), SB_OID_MARKER_SUFFIX.begin(), SB_OID_MARKER_SUFFIX.end());
  return id;
}

namespace {
// Leaves the marker off, so the result equals the bare text byte for byte. It serves for values,
// while MakePropertyIdentifier serves for identifiers.
ByteArray Plain(const char* text) { return ByteArray(text, text + std::strlen(text)); }
}  // namespace

// A const at namespace scope is local to its source file unless an extern declaration comes first.
// Each name defined here therefore needs its declaration in the header, or other files fail to
// link against it.
#define SB_PROP(name, text) const ByteArray name = MakePropertyIdentifier(text)

SB_PROP(SB_PROVPROP_DLL_PATH, "dll-path");
SB_PROP(SB_PROVPROP_SESSION_HANDLE, "session-handle");
SB_PROP(SB_PROVPROP_READER_NAME, "reader-name");
SB_PROP(SB_PROVPROP_SC_HANDLE, "sc-handle");
SB_PROP(SB_PROVPROP_WINDOW_HANDLE, "window-handle");

// Same text as SB_OBJPROP_ID, so the two constants hold equal bytes and a value stored under one
// is found under the other. The "uni-" label, subject, issuer and serial number are shared with
// the object family in the same way.
SB_PROP(SB_KEYPROP_ID, "uid");
SB_PROP(SB_KEYPROP_KEYFORMAT, "key-format");
SB_PROP(SB_KEYPROP_HASH_ALGORITHM, "hash-algorithm");
SB_PROP(SB_KEYPROP_MGF_ALGORITHM, "mgf-algorithm");
SB_PROP(SB_KEYPROP_TRAILER_FIELD, "trailer-field");
SB_PROP(SB_KEYPROP_SALT_SIZE, "salt-size");
// Not the same identifier as SB_CTXPROP_STR_LABEL, whose text is "str-label" with a hyphen. The
// two cannot stand in for each other, unlike the hash, MGF, trailer and salt properties, whose key
// and context texts match.
SB_PROP(SB_KEYPROP_STRLABEL, "strlabel");
SB_PROP(SB_KEYPROP_EFFECTIVE_KEY_LENGTH, "effective-key-length");
SB_PROP(SB_KEYPROP_ENVELOPE_VALUE, "envelope-value");
SB_PROP(SB_KEYPROP_ZOZ_KEYID_BLOB, "zoz-keyid");
SB_PROP(SB_KEYPROP_LABEL, "uni-label");
SB_PROP(SB_KEYPROP_SUBJECT, "uni-subject");
SB_PROP(SB_KEYPROP_ISSUER, "uni-issuer");
SB_PROP(SB_KEYPROP_SERIAL_NUMBER, "uni-sn");
SB_PROP(SB_KEYPROP_STD_FORMAT, "uni-format");

SB_PROP(SB_KEYPROP_RSA_M, "rsa-m");
SB_PROP(SB_KEYPROP_RSA_E, "rsa-e");
SB_PROP(SB_KEYPROP_RSA_D, "rsa-d");
SB_PROP(SB_KEYPROP_RSA_RAWKEY, "rsa-raw-key");

SB_PROP(SB_KEYPROP_DSA_STRICT_VALIDATION, "dsa-strict");
SB_PROP(SB_KEYPROP_DSA_P, "dsa-p");
SB_PROP(SB_KEYPROP_DSA_Q, "dsa-q");
SB_PROP(SB_KEYPROP_DSA_G, "dsa-g");
SB_PROP(SB_KEYPROP_DSA_X, "dsa-x");
SB_PROP(SB_KEYPROP_DSA_Y, "dsa-y");
SB_PROP(SB_KEYPROP_DSA_QBITS, "dsa-qbits");

SB_PROP(SB_KEYPROP_ELGAMAL_P, "elg-p");
SB_PROP(SB_KEYPROP_ELGAMAL_G, "elg-g");
SB_PROP(SB_KEYPROP_ELGAMAL_X, "elg-x");
SB_PROP(SB_KEYPROP_ELGAMAL_Y, "elg-y");
SB_PROP(SB_KEYPROP_DH_P, "dh-p");
SB_PROP(SB_KEYPROP_DH_G, "dh-g");
SB_PROP(SB_KEYPROP_DH_X, "dh-x");
SB_PROP(SB_KEYPROP_DH_Y, "dh-y");
SB_PROP(SB_KEYPROP_DH_PEER_Y, "dh-peer-y");
SB_PROP(SB_KEYPROP_DH_PRESERVE_GROUP_PARAMS, "dh-preserve-group");

SB_PROP(SB_KEYPROP_WIN32_CERTCONTEXT, "win32-certcontext");
SB_PROP(SB_KEYPROP_WIN32_CONTAINERNAME, "win32-containername");
SB_PROP(SB_KEYPROP_WIN32_PROVIDERNAME, "win32-provname");
SB_PROP(SB_KEYPROP_WIN32_KEYPROVINFO, "win32-keyprovinfo");
SB_PROP(SB_KEYPROP_WIN32_KEYEXCHANGEPIN, "win32-keyexchangepin");
SB_PROP(SB_KEYPROP_WIN32_SIGNATUREPIN, "win32-signaturepin");
SB_PROP(SB_KEYPROP_WIN32_CNG_KEY_HANDLE, "win32-cngkeyhandle");
SB_PROP(SB_KEYPROP_WIN32_CNG_PROV_HANDLE, "win32-cngprovhandle");

SB_PROP(SB_KEYPROP_PKCS11_KEY_HANDLE, "p11-key-handle");
SB_PROP(SB_KEYPROP_PKCS11_SESSION_HANDLE, "p11-session-handle");
SB_PROP(SB_KEYPROP_PKCS11_PUBKEY_HANDLE, "p11-pubkey-handle");
SB_PROP(SB_KEYPROP_PKCS11_PERSISTENT, "p11-persistent");
SB_PROP(SB_KEYPROP_PKCS11_LABEL, "p11-label");
SB_PROP(SB_KEYPROP_PKCS11_SUBJECT, "p11-subject");
SB_PROP(SB_KEYPROP_PKCS11_ID, "p11-id");
SB_PROP(SB_KEYPROP_PKCS11_SENSITIVE, "p11-sensitive");
SB_PROP(SB_KEYPROP_PKCS11_PRIVATE, "p11-private");
SB_PROP(SB_KEYPROP_PKCS11_CREATE_PUBLIC, "p11-create-public");
SB_PROP(SB_KEYPROP_PKCS11_ADD_PRIVATE_FLAG, "p11-add-private-flag");
SB_PROP(SB_KEYPROP_PKCS11_FORCE_OBJECT_CREATION, "p11-force-object-creation");
SB_PROP(SB_KEYPROP_PKCS11_CREATE_FREE_OBJECT, "p11-create-free-object");

SB_PROP(SB_KEYPROP_EC_CURVE, "ec-curve");
SB_PROP(SB_KEYPROP_EC_CURVE_INT, "ec-curve-int");
SB_PROP(SB_KEYPROP_EC_FIELD_TYPE, "ec-field-type");
SB_PROP(SB_KEYPROP_EC_FIELD_TYPE_INT, "ec-field-type-int");
SB_PROP(SB_KEYPROP_EC_FIELD_BITS, "ec-field-bits");
SB_PROP(SB_KEYPROP_EC_SUBGROUP_BITS, "ec-subgroup-bits");
SB_PROP(SB_KEYPROP_EC_FIELD, "ec-field");
SB_PROP(SB_KEYPROP_EC_FIELD_INT, "ec-field-int");
SB_PROP(SB_KEYPROP_EC_P, "ec-p");
SB_PROP(SB_KEYPROP_EC_M, "ec-m");
SB_PROP(SB_KEYPROP_EC_K1, "ec-k1");
SB_PROP(SB_KEYPROP_EC_K2, "ec-k2");
SB_PROP(SB_KEYPROP_EC_K3, "ec-k3");
SB_PROP(SB_KEYPROP_EC_A, "ec-a");
SB_PROP(SB_KEYPROP_EC_B, "ec-b");
SB_PROP(SB_KEYPROP_EC_N, "ec-n");
SB_PROP(SB_KEYPROP_EC_H, "ec-h");
SB_PROP(SB_KEYPROP_EC_SEED, "ec-seed");
SB_PROP(SB_KEYPROP_EC_X, "ec-x");
SB_PROP(SB_KEYPROP_EC_Y, "ec-y");
SB_PROP(SB_KEYPROP_EC_BP, "ec-bp");
SB_PROP(SB_KEYPROP_EC_D, "ec-d");
SB_PROP(SB_KEYPROP_EC_QX, "ec-qx");
SB_PROP(SB_KEYPROP_EC_QY, "ec-qy");
SB_PROP(SB_KEYPROP_EC_Q, "ec-q");
SB_PROP(SB_KEYPROP_EC_COMPRESS_POINTS, "ec-compress");
SB_PROP(SB_KEYPROP_EC_HYBRID_POINTS, "ec-hybrid");

SB_PROP(SB_KEYPROP_GOST_R3410_1994_T, "gost-R3410-1994_t");
SB_PROP(SB_KEYPROP_GOST_R3410_1994_P, "gost-R3410-1994_p");
SB_PROP(SB_KEYPROP_GOST_R3410_1994_Q, "gost-R3410-1994_q");
SB_PROP(SB_KEYPROP_GOST_R3410_1994_A, "gost-R3410-1994_a");
SB_PROP(SB_KEYPROP_GOST_R3410_1994_X0, "gost-R3410-1994_x0");
SB_PROP(SB_KEYPROP_GOST_R3410_1994_C, "gost-R3410-1994_c");
SB_PROP(SB_KEYPROP_GOST_R3410_1994_D, "gost-R3410-1994_d");
SB_PROP(SB_KEYPROP_GOST_R3410_1994_X, "gost-R3410-1994_x");
SB_PROP(SB_KEYPROP_GOST_R3410_1994_Y, "gost-R3410-1994_y");
SB_PROP(SB_KEYPROP_GOST_R3410_PARAMSET, "gost-R3410_paramset");
SB_PROP(SB_KEYPROP_GOST_R3410_DIGEST_PARAMSET, "gost-R3410_digest_paramset");
SB_PROP(SB_KEYPROP_GOST_R3410_ENCRYPTION_PARAMSET, "gost-R3410_encryption_paramset");

SB_PROP(SB_ALGPROP_DIGEST_SIZE, "digest-size");
SB_PROP(SB_ALGPROP_BLOCK_SIZE, "block-size");
SB_PROP(SB_ALGPROP_DEFAULT_KEY_SIZE, "default-key-size");

SB_PROP(SB_CTXPROP_SKIP_KEYSTREAM_BYTES, "skip-keystream-bytes");
SB_PROP(SB_CTXPROP_USE_ALGORITHM_PREFIX, "use-algorithm-prefix");
// Equal to SB_KEYPROP_HASH_ALGORITHM, so changing the text here alone would split one shared
// identifier into two.
SB_PROP(SB_CTXPROP_HASH_ALGORITHM, "hash-algorithm");
SB_PROP(SB_CTXPROP_INPUT_IS_HASH, "input-is-hash");
SB_PROP(SB_CTXPROP_HASH_FUNC_OID, "hash-func-oid");
SB_PROP(SB_CTXPROP_ALGORITHM_SCHEME, "alg-scheme");
SB_PROP(SB_CTXPROP_SALT_SIZE, "salt-size");
SB_PROP(SB_CTXPROP_STR_LABEL, "str-label");
SB_PROP(SB_CTXPROP_TRAILER_FIELD, "trailer-field");
SB_PROP(SB_CTXPROP_MGF_ALGORITHM, "mgf-algorithm");
SB_PROP(SB_CTXPROP_PADDING_TYPE, "padding-type");
SB_PROP(SB_CTXPROP_GOSTR3411_1994_PARAMSET, "gost-R3411-1994-paramset");
SB_PROP(SB_CTXPROP_GOSTR3411_1994_PARAMETERS, "gost-R3411-1994-parameters");
SB_PROP(SB_CTXPROP_GOST28147_1989_PARAMSET, "gost-28147-1989-paramset");
SB_PROP(SB_CTXPROP_GOST28147_1989_PARAMETERS, "gost-28147-1989-parameters");
SB_PROP(SB_CTXPROP_GOST28147_1989_USE_KEY_MESHING, "gost-28147-use-key-meshing");
SB_PROP(SB_CTXPROP_GOST3410_UKM, "gost-3410-ukm");
SB_PROP(SB_CTXPROP_GOST3410_EPHEMERAL_KEY, "gost-3410-ephemeral-key");
SB_PROP(SB_CTXPROP_GOST3410_CEK_MAC, "gost-3410-cek-mac");
SB_PROP(SB_CTXPROP_AEAD_NONCE, "aead-nonce");
SB_PROP(SB_CTXPROP_AEAD_TAG_SIZE, "aead-tag-size");
SB_PROP(SB_CTXPROP_AEAD_ASSOCIATED_DATA, "aead-associated-data");
SB_PROP(SB_CTXPROP_CCM_ASSOCIATED_DATA_SIZE, "ccm-a-size");
SB_PROP(SB_CTXPROP_CCM_PAYLOAD_SIZE, "ccm-payload-size");
SB_PROP(SB_CTXPROP_CTR_LITTLE_ENDIAN, "ctr-little-endian");
SB_PROP(SB_CTXPROP_EC_PLAIN_ECDSA, "ecdsa-plain");
SB_PROP(SB_CTXPROP_CHACHA20_COUNTER, "chacha20-counter");
SB_PROP(SB_CTXPROP_AEADCHACHA20POLY1305_AAD, "aeadchacha20poly1305-aad");
SB_PROP(SB_CTXPROP_AEADCHACHA20POLY1305_TAG, "aeadchacha20poly1305-tag");
SB_PROP(SB_CTXPROP_AEADCHACHA20POLY1305_POLY1305MODE, "aeadchacha20poly1305-mode");
SB_PROP(SB_CTXPROP_MACALGORITHM, "macalgorithm");

SB_PROP(SB_OBJPROP_SC_OBJ_HANDLE, "sc-objhandle");
SB_PROP(SB_OBJPROP_SC_KEY_HANDLE, "sc-keyhandle");
SB_PROP(SB_OBJPROP_OBJECT_TYPE, "objtype");
SB_PROP(SB_OBJPROP_PKCS11_OBJ_HANDLE, "objhandle");
// Session handles have three distinct identifiers: "session-handle" for a provider,
// "p11-session-handle" for a key and this one for an object. A lookup by one does not match a
// value filed under another.
SB_PROP(SB_OBJPROP_PKCS11_SESSION_HANDLE, "objsesshandle");
SB_PROP(SB_OBJPROP_ID, "uid");
SB_PROP(SB_OBJPROP_LABEL, "uni-label");
SB_PROP(SB_OBJPROP_SUBJECT, "uni-subject");
SB_PROP(SB_OBJPROP_ISSUER, "uni-issuer");
SB_PROP(SB_OBJPROP_SERIAL_NUMBER, "uni-sn");

// The object types carry the marker suffix too, so they have to be compared with these constants
// and not with the bare text.
SB_PROP(SB_OBJTYPE_X509CERTIFICATE, "ot-x509");
SB_PROP(SB_OBJTYPE_DATA, "ot-data");
SB_PROP(SB_OBJTYPE_UNKNOWN, "ot-unk");

SB_PROP(SB_CONTAINERPROP_ID, "container-id");

#undef SB_PROP

const ByteArray SB_ALGSCHEME_PKCS1 = Plain("pkcs#1");
const ByteArray SB_ALGSCHEME_OAEP = Plain("oaep");
const ByteArray SB_ALGSCHEME_PSS = Plain("pss");
// Despite its prefix this is a value and not a property identifier, so it has no marker. Its bytes
// equal those of SB_ALGSCHEME_PKCS1.
const ByteArray SB_KEYPROP_RSA_KEYFORMAT_PKCS1 = Plain("pkcs#1");

// ---- Value encodings ----------------------------------------------------------------------------

namespace {

// Fills from the last byte backwards, taking the low eight bits each time, so 0x01020304 in 4
// bytes becomes 01 02 03 04. Bits that do not fit in the requested width are dropped silently.
ByteArray BigEndian(uint64_t value, int bytes) {
  ByteArray out(static_cast<size_t>(bytes));
  for (int i = bytes - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

// Each byte pushes the earlier ones up by eight bits, so 01 02 gives 0x0102 = 258. An empty span
// gives 0, and beyond 8 bytes the leading ones would be shifted out, which is why callers check
// the length first.
uint64_t ReadBigEndian(ByteSpan value) {
  uint64_t result = 0;
  for (uint8_t b : value) result = (result << 8) | b;
  return result;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return 0;  // a stray character counts as 0, as the text form has always been read
}

}  // namespace

// Negative numbers travel as two's complement: -2 is written as FF FF FF FE and
// GetIntegerPropFromBuffer turns it back into -2.
ByteArray GetBufferFromInteger(int32_t value) { return BigEndian(static_cast<uint32_t>(value), 4); }

int32_t GetIntegerPropFromBuffer(ByteSpan value, int32_t defaultValue) {
  // The width must match exactly. An 8-byte value written by GetBufferFromInt64 is not narrowed
  // but yields the default, even if its number would fit.
  if (value.size() != 4) return defaultValue;
  return static_cast<int32_t>(static_cast<uint32_t>(ReadBigEndian(value)));
}

ByteArray GetBufferFromInt64(int64_t value) { return BigEndian(static_cast<uint64_t>(value), 8); }

int64_t GetInt64PropFromBuffer(ByteSpan value, int32_t defaultValue) {
  // The default is only 32 bits wide and is widened with its sign, so -1 stays -1.
  if (value.size() != 8) return static_cast<int64_t>(defaultValue);
  return static_cast<int64_t>(ReadBigEndian(value));
}

// Always pads to 16 digits, because GetInt64PropFromString refuses any other length. 255 becomes
// "00000000000000FF" and -1 becomes sixteen F digits.
UString GetStringFromInt64(int64_t value) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  UString text(16, u'0');
  // Shifting an unsigned copy brings in zeros from the top, whatever the sign of the value.
  uint64_t v = static_cast<uint64_t>(value);
  for (int i = 15; i >= 0; --i) {
    text[static_cast<size_t>(i)] = kHex[v & 0xF];
    v >>= 4;
  }
  return text;
}

int64_t GetInt64PropFromString(UStringView s, int64_t defaultValue) {
  if (s.size() != 16) return defaultValue;
  uint64_t result = 0;
  // Both letter cases are accepted. A stray character still takes up its four bits: a text ending
  // in "1G" after fourteen zeros reads as 0x10 = 16, not as the default.
  for (char16_t c : s) result = (result << 4) | static_cast<uint64_t>(HexDigit(c));
  return static_cast<int64_t>(result);
}

ByteArray GetBufferFromBool(bool value) { return ByteArray{static_cast<uint8_t>(value ? 1 : 0)}; }

bool GetBoolFromBuffer(ByteSpan value, bool defaultValue) {
  if (value.size() != 1) return defaultValue;
  if (value[0] == 1) return true;
  if (value[0] == 0) return false;
  // A single byte other than 0 or 1 counts as malformed, so 2 gives the default and not true.
  return defaultValue;
}

ByteArray GetBufferFromPointer(const void* pointer) {
  // Widening to 64 bits fixes the length at 8 bytes whatever the pointer size of the platform.
  // Only the address is stored, so the buffer does nothing to keep the object alive.
  return BigEndian(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)), 8);
}

// Shorter values are read as small numbers, so 12 34 gives address 0x1234. A stored null pointer
// also comes back as null, so the caller cannot tell it from a value of the wrong length.
void* GetPointerFromBuffer(ByteSpan value) {
  // Pointers are 64 bits wide here: keeping only the low half would hand back a different address.
  if (value.empty() || value.size() > 8) return nullptr;
  return reinterpret_cast<void*>(static_cast<uintptr_t>(ReadBigEndian(value)));
}

// ---- Parameter lists ----------------------------------------------------------------------------

bool GetBoolParameter(const TElRelativeDistinguishedName* params, const ByteArray& propID, bool defaultValue) {
  // The default covers four cases: no list, no such identifier, a value that is not one byte long,
  // and a byte other than 0 or 1.
  if (params == nullptr) return defaultValue;
  int32_t index = params->IndexOf(propID);
  if (index < 0) return defaultValue;
  return GetBoolFromBuffer(params->GetValue(index), defaultValue);
}

ByteArray GetBufferTypeParameter(const TElRelativeDistinguishedName* params, const ByteArray& propID,
                                 const ByteArray& defaultValue) {
  if (params == nullptr) return defaultValue;
  int32_t index = params->IndexOf(propID);
  if (index < 0) return defaultValue;
  // The value is returned as stored. An entry that is present but empty yields an empty array and
  // not the default, which applies only when the list or the identifier is absent.
  return params->GetValue(index);
}

// ---- Symmetric-cipher parameters ----------------------------------------------------------------

int32_t GetRC2KeyLengthByIdentifier(ByteSpan id) {
  // RFC 2268 section 6: effective key bits -> version byte; this is its inverse.
  static constexpr uint8_t kVersionTable[256] = {
      0xbd, 0x56, 0xea, 0xf2, 0xa2, 0xf1, 0xac, 0x2a, 0xb0, 0x93, 0xd1, 0x9c, 0x1b, 0x33, 0xfd, 0xd0,
      0x30, 0x04, 0xb6, 0xdc, 0x7d, 0xdf, 0x32, 0x4b, 0xf7, 0xcb, 0x45, 0x9b, 0x31, 0xbb, 0x21, 0x5a,
      0x41, 0x9f, 0xe1, 0xd9, 0x4a, 0x4d, 0x9e, 0xda, 0xa0, 0x68, 0x2c, 0xc3, 0x27, 0x5f, 0x80, 0x36,
      0x3e, 0xee, 0xfb, 0x95, 0x1a, 0xfe, 0xce, 0xa8, 0x34, 0xa9, 0x13, 0xf0, 0xa6, 0x3f, 0xd8, 0x0c,
      0x78, 0x24, 0xaf, 0x23, 0x52, 0xc1, 0x67, 0x17, 0xf5, 0x66, 0x90, 0xe7, 0xe8, 0x07, 0xb8, 0x60,
      0x48, 0xe6, 0x1e, 0x53, 0xf3, 0x92, 0xa4, 0x72, 0x8c, 0x08, 0x15, 0x6e, 0x86, 0x00, 0x84, 0xfa,
      0xf4, 0x7f, 0x8a, 0x42, 0x19, 0xf6, 0xdb, 0xcd, 0x14, 0x8d, 0x50, 0x12, 0xba, 0x3c, 0x06, 0x4e,
      0xec, 0xb3, 0x35, 0x11, 0xa1, 0x88, 0x8e, 0x2b, 0x94, 0x99, 0xb7, 0x71, 0x74, 0xd3, 0xe4, 0xbf,
      0x3a, 0xde, 0x96, 0x0e, 0xbc, 0x0a, 0xed, 0x77, 0xfc, 0x37, 0x6b, 0x03, 0x79, 0x89, 0x62, 0xc6,
      0xd7, 0xc0, 0xd2, 0x7c, 0x6a, 0x8b, 0x22, 0xa3, 0x5b, 0x05, 0x5d, 0x02, 0x75, 0xd5, 0x61, 0xe3,
      0x18, 0x8f, 0x55, 0x51, 0xad, 0x1f, 0x0b, 0x5e, 0x85, 0xe5, 0xc2, 0x57, 0x63, 0xca, 0x3d, 0x6c,
      0xb4, 0xc5, 0xcc, 0x70, 0xb2, 0x91, 0x59, 0x0d, 0x47, 0x20, 0xc8, 0x4f, 0x58, 0xe0, 0x01, 0xe2,
      0x16, 0x38, 0xc4, 0x6f, 0x3b, 0x0f, 0x65, 0x46, 0xbe, 0x7e, 0x2d, 0x7b, 0x82, 0xf9, 0x40, 0xb5,
      0x1d, 0x73, 0xf8, 0xeb, 0x26, 0xc7, 0x87, 0x97, 0x25, 0x54, 0xb1, 0x28, 0xaa, 0x98, 0x9d, 0xa5,
      0x64, 0x6d, 0x7a, 0xd4, 0x10, 0x81, 0x44, 0xef, 0x49, 0xd6, 0xae, 0x2e, 0xdd, 0x76, 0x5c, 0x2f,
      0xa7, 0x1c, 0xc9, 0x09, 0x69, 0x9a, 0x83, 0xcf, 0x29, 0x39, 0xb9, 0xe9, 0x4c, 0xff, 0x43, 0xab,
  };
  // Only the last byte of the identifier is looked up, so a leading zero octet of a DER INTEGER
  // makes no difference. An empty identifier is looked up as 0.
  uint8_t version = id.empty() ? 0 : id.back();
  // The table maps key bits to version, so the index at which the version is found is the key
  // length itself.
  for (int bits = 0; bits < 256; ++bits) {
    if (kVersionTable[bits] == version) return bits;
  }
  return 0;  // unreachable: the table is a permutation
}

bool ExtractSymmetricCipherParams(const ByteArray& algOID, const ByteArray& algParams, int32_t& keyLen,
                                  ByteArray& iv) {
  // Cleared before any check, so keyLen is 0 after every failure. The IV is different: on failure
  // it keeps whatever the caller passed in.
  keyLen = 0;
  int32_t algorithm = GetAlgorithmByOID(algOID, false);
  if (algorithm == SB_ALGORITHM_CNT_RC4) return false;  // RC4 has no parameters
  if (algParams.empty()) return false;
  auto tree = TElASN1ConstrainedTag::CreateInstance();
  try {
    // Malformed DER may show up as a false result or as this exception, and both end as a plain
    // false. Exceptions of other types still reach the caller.
    if (!tree->LoadFromBuffer(algParams)) return false;
  } catch (const ERadadeRadizavoError&) {
    return false;
  }
  if (tree->GetCount() < 1) return false;
  TElASN1CustomTag* first = tree->GetField(0);
  // Accepts only a primitive OCTET STRING of exactly 8 bytes, the RC2 block size, and leaves out
  // untouched otherwise.
  auto octetString8 = [](TElASN1CustomTag* tag, ByteArray& out) {
    if (!tag->CheckType(0x04, false)) return false;
    ByteArray content = static_cast<TElASN1SimpleTag*>(tag)->GetContent();
    if (content.size() != 8) return false;
    out = std::move(content);
    return true;
  };
  if (algorithm == SB_ALGORITHM_CNT_RC2) {
    // RC2 parameters come in two forms: a bare IV, or a SEQUENCE of version and IV. The bare form
    // names no key length, so 32 effective bits are assumed.
    if (!first->GetConstrained()) {
      ByteArray value;
      if (!octetString8(first, value)) return false;
      keyLen = 32;
      iv = std::move(value);
      return true;
    }
    auto* seq = static_cast<TElASN1ConstrainedTag*>(first);
    // The type check has to precede the use of the fields, since the cast above does not verify
    // anything. Exactly two elements are accepted.
    if (!seq->CheckType(0x30, true) || seq->GetCount() != 2) return false;
    TElASN1CustomTag* version = seq->GetField(0);
    TElASN1CustomTag* ivTag = seq->GetField(1);
    if (!version->CheckType(0x02, false)) return false;
    // The IV goes into a local first, so a bad one leaves both outputs as they were.
    ByteArray value;
    if (!octetString8(ivTag, value)) return false;
    keyLen = GetRC2KeyLengthByIdentifier(static_cast<TElASN1SimpleTag*>(version)->GetContent());
    iv = std::move(value);
    return true;
  }
  // For other ciphers the IV length is not checked here, and keyLen stays 0. A first element that
  // is not an OCTET STRING still gives true with iv unchanged, so a caller needing to tell the
  // difference should clear iv beforehand.
  if (first->CheckType(0x04, false)) iv = static_cast<TElASN1SimpleTag*>(first)->GetContent();
  return true;
}

}  // namespace selvaro
