// The errors the token provider, its keys and contexts raise, in one place.
#pragma once

#include <string>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"
#include "security/pkcs11/SBPKCS11CryptoProv.h"

namespace selvaro::pkcs11 {

[[noreturn]] inline void Raise(int32_t code, const std::string& message) {
  throw EElPKCS11CryptoProviderError(code, message);
}
[[noreturn]] inline void FeatureNotAvailable() { Raise(SB_PKCS11_ERROR_FEATURE_NOT_AVAILABLE, "Feature not available"); }
[[noreturn]] inline void UnsupportedOperation() {
  Raise(SB_CRYPTOPROV_ERROR_UNSUPPORTED_OPERATION, "Unsupported operation");
}
[[noreturn]] inline void BufferTooSmall() { Raise(SB_CRYPTOPROV_ERROR_BUFFER_TOO_SMALL, "Buffer is too small"); }
// A module that reports more output than the buffer it was given holds: its length is input,
// and passing it on would make the caller read past what was written.
[[noreturn]] inline void AnswerTooLong(const std::string& function) {
  Raise(SB_PKCS11_ERROR_OPERATION_FAILED, "The PKCS#11 module reported an output longer than its buffer in function " +
                                              function);
}
[[noreturn]] inline void InvalidContext() { Raise(SB_CRYPTOPROV_ERROR_INVALID_CONTEXT, "Invalid context"); }
// A key or context used after the session of its provider closed (its storage was closed).
[[noreturn]] inline void SessionClosed() { Raise(SB_PKCS11_ERROR_SESSION_NOT_FOUND, "the token session is closed"); }
[[noreturn]] inline void UnsupportedAlgorithm(int32_t algorithm) {
  throw EElPKCS11CryptoProviderError(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, algorithm,
                                     FormatErrorMessage("Unsupported algorithm (%d)", {algorithm}));
}

// Upper-case hexadecimal of the bytes, as the messages quote identifiers and values.
inline std::string HexUpper(ByteSpan b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

inline ByteArray BytesOf(const void* buffer, int32_t size) {
  if (!buffer || size <= 0) return {};
  const auto* p = static_cast<const uint8_t*>(buffer);
  return ByteArray(p, p + size);
}

}  // namespace selvaro::pkcs11
