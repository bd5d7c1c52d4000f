// The errors every provider raises the same way, and the provider interface's (pointer, size)
// buffers seen as spans.
#pragma once

#include <cstdint>

#include "security/base/SBStrUtils.h"
#include "security/base/SBTypes.h"
#include "security/crypto/SBCryptoProv.h"

namespace selvaro::providererrors {

// "Unsupported algorithm (N)" or "(dotted OID)", with the provider's code; E is the class the
// calling layer raises (the built-in provider's own, or the generic provider error).
template <class E = EElCryptoProviderError>
[[noreturn]] void UnsupportedAlgorithm(int32_t algorithm) {
  throw E(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM, FormatErrorMessage("Unsupported algorithm (%d)", {algorithm}));
}

template <class E = EElCryptoProviderError>
[[noreturn]] void UnsupportedAlgorithm(const ByteArray& algOID) {
  throw E(SB_CRYPTOPROV_ERROR_UNSUPPORTED_ALGORITHM,
          FormatErrorMessage("Unsupported algorithm (%s)", {OIDToStr(algOID)}));
}

template <class E = EElCryptoProviderError>
[[noreturn]] void InvalidKeyMaterial() {
  throw E(SB_CRYPTOPROV_ERROR_INVALID_KEY_MATERIAL, "Invalid key material");
}

// A caller's buffer; a null pointer or a size below one is empty.
inline ByteSpan SpanOf(const void* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return {};
  return ByteSpan(static_cast<const uint8_t*>(buffer), static_cast<size_t>(size));
}

}  // namespace selvaro::providererrors
