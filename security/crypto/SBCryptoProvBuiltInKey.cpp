/*
 * Implements the built-in provider's keys: a base class that refuses or ignores operations it has
 * no support for, and value keys whose material is a plain byte string. Value keys get their bytes
 * from Generate or an import, and export them together with the algorithm and IV. The symmetric
 * and MAC key classes add only their own Clone, which builds an object of the same class and fills
 * it through the shared CopyStateTo.
 */
#include "security/crypto/SBCryptoProvBuiltInKey.h"

#include <algorithm>

#include "security/crypto/SBCryptoProvBuiltInContext.h"
#include "security/crypto/SBCryptoProvUtils.h"
#include "security/crypto/SBRandom.h"
#include "security/crypto/internal/ProviderErrors.h"

namespace selvaro {

// ---- Key base -----------------------------------------------------------------------------------

TElBuiltInCryptoKey::TElBuiltInCryptoKey(TElCustomCryptoProvider* cryptoProvider)
    : TElCustomCryptoKey(cryptoProvider) {}

TElBuiltInCryptoKey::~TElBuiltInCryptoKey() {
  // Secret bytes should not linger in freed memory.
  std::fill(FValue.begin(), FValue.end(), 0);
  std::fill(FIV.begin(), FIV.end(), 0);
}

UString TElBuiltInCryptoKey::GetKeyHandle() { return GetStringFromInt64(FHandle); }

// Refuses any change, even to the current algorithm. It throws the general provider error, so a
// handler for EElBuiltInCryptoProviderError alone does not catch it.
void TElBuiltInCryptoKey::ChangeAlgorithm(int32_t) {
  throw EElCryptoProviderError(SB_CRYPTOPROV_ERROR_CANNOT_CHANGE_ALGORITHM, "The algorithm cannot be changed");
}

// Default for keys that cannot encrypt; a derived key that can must override it. PrepareForSigning
// below follows the same pattern.
void TElBuiltInCryptoKey::PrepareForEncryption(bool) {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation");
}

void TElBuiltInCryptoKey::PrepareForSigning(bool) {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation");
}

// Throws instead of returning false, so callers cannot use it to probe whether two keys differ.
// The same holds for Matches.
bool TElBuiltInCryptoKey::Equals(TElCustomCryptoKey*, bool, TElRelativeDistinguishedName*) {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_NOT_IMPLEMENTED, "Method not implemented");
}

bool TElBuiltInCryptoKey::Matches(TElCustomCryptoKey*, TElRelativeDistinguishedName*) {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_NOT_IMPLEMENTED, "Method not implemented");
}

// This build keeps no key containers, so no key has a container element behind it.
ByteArray TElBuiltInCryptoKey::GetKeyProp(const ByteArray&, const ByteArray& defaultValue) { return defaultValue; }

void TElBuiltInCryptoKey::SetKeyProp(const ByteArray&, const ByteArray&) {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_CANNOT_CHANGE_OBJECT, "Cannot change object");
}

ByteArray TElBuiltInCryptoKey::GetKeyAttribute(const ByteArray&, bool& isProtected, const ByteArray& defaultValue) {
  // The output flag is set on every call, so the caller never reads a stale value.
  isProtected = false;
  return defaultValue;
}

// Accepts the call and stores nothing, unlike SetKeyProp, which throws. GetKeyAttribute above
// still returns the caller's default afterwards.
void TElBuiltInCryptoKey::SetKeyAttribute(const ByteArray&, const ByteArray&, bool) {}

// ---- Value keys ---------------------------------------------------------------------------------

TElBuiltInValueCryptoKey::TElBuiltInValueCryptoKey(TElCustomCryptoProvider* cryptoProvider, int32_t algorithm)
    : TElBuiltInCryptoKey(cryptoProvider), FAlgorithm(algorithm) {}

void TElBuiltInValueCryptoKey::Generate(int32_t bits, TElRelativeDistinguishedName*, const TSBProgressFunc&, void*) {
  // Only a positive whole number of bytes is accepted: 128 gives a 16-byte value, while 0, -8 and
  // 12 are rejected.
  if (bits <= 0 || bits % 8 != 0) {
    providererrors::InvalidKeyMaterial<EElBuiltInCryptoProviderError>();
  }
  // The random bytes go into a local array first, so if the generator throws, the key keeps its
  // previous value. The algorithm, mode and IV are not touched.
  ByteArray value(static_cast<size_t>(bits / 8));
  SBRndGenerate(value.data(), static_cast<uint32_t>(value.size()));
  FValue = std::move(value);
}

void TElBuiltInValueCryptoKey::ImportPublic(const void* buffer, int32_t size, TElRelativeDistinguishedName*) {
  int32_t algorithm = 0;
  ByteArray value, iv;
  // Parsing fills locals, and the members change only after it succeeds, so a rejected buffer
  // leaves the key as it was.
  InternalImportPublic(buffer, size, algorithm, value, iv);
  // The algorithm comes from the imported data and replaces the one given to the constructor.
  // FMode is left alone.
  FAlgorithm = algorithm;
  FValue = std::move(value);
  FIV = std::move(iv);
}

// A value key has no separate public half, so secret and public import share one encoding; the
// export pair below mirrors this.
void TElBuiltInValueCryptoKey::ImportSecret(const void* buffer, int32_t size, TElRelativeDistinguishedName* params) {
  ImportPublic(buffer, size, params);
}

void TElBuiltInValueCryptoKey::ExportPublic(void* buffer, int32_t& size, TElRelativeDistinguishedName*) {
  // The value itself is part of this output, so the result must be handled as secret key material.
  // size is passed on by reference, so the encoder can change the caller's variable.
  InternalExportPublic(FAlgorithm, FValue, FIV, buffer, size);
}

void TElBuiltInValueCryptoKey::ExportSecret(void* buffer, int32_t& size, TElRelativeDistinguishedName* params) {
  ExportPublic(buffer, size, params);
}

std::unique_ptr<TElCustomCryptoKey> TElBuiltInValueCryptoKey::ClonePublic(TElRelativeDistinguishedName*) {
  throw EElBuiltInCryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation");
}

// Covers only the state declared at or below the value-key level. A derived class with further
// fields must carry them over in its own Clone, and the handle is not copied.
void TElBuiltInValueCryptoKey::CopyStateTo(TElBuiltInValueCryptoKey& target) const {
  target.FMode = FMode;
  target.FIV = FIV;
  target.FValue = FValue;
  target.FAlgorithm = FAlgorithm;
}

TElBuiltInSymmetricCryptoKey::TElBuiltInSymmetricCryptoKey(TElCustomCryptoProvider* cryptoProvider,
                                                           int32_t algorithm, const ByteArray& algOID,
                                                           const ByteArray& algParams)
    : TElBuiltInValueCryptoKey(cryptoProvider, algorithm), FAlgOID(algOID), FAlgParams(algParams) {}

std::unique_ptr<TElCustomCryptoKey> TElBuiltInSymmetricCryptoKey::Clone(TElRelativeDistinguishedName*) {
  // The identifier and parameters go through the constructor because CopyStateTo does not know
  // them.
  auto copy = std::make_unique<TElBuiltInSymmetricCryptoKey>(FCryptoProvider, FAlgorithm, FAlgOID, FAlgParams);
  CopyStateTo(*copy);
  return copy;
}

TElBuiltInMACKey::TElBuiltInMACKey(TElCustomCryptoProvider* cryptoProvider, int32_t algorithm)
    : TElBuiltInValueCryptoKey(cryptoProvider, algorithm) {}

std::unique_ptr<TElCustomCryptoKey> TElBuiltInMACKey::Clone(TElRelativeDistinguishedName*) {
  // The copy must be a TElBuiltInMACKey, not just any value key, because the context checks for
  // that type when it opens a MAC.
  auto copy = std::make_unique<TElBuiltInMACKey>(FCryptoProvider, FAlgorithm);
  CopyStateTo(*copy);
  return copy;
}

}  // namespace selvaro
