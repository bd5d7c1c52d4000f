// The cryptographic service providers the stand-in knows, and the container keys they share.
#pragma once

#include <optional>

#include "platform/wincrypt/rsa/internal/WinCryptCrypto.h"

namespace selvaro::wincrypt {

struct ProvDef {
  const char16_t* name;
  DWORD type;
};
// By name (exact, as the system compares them); null when unknown.
const ProvDef* FindProvider(const std::u16string& name);
// The default provider of a type; null for an unknown type.
const ProvDef* DefaultProvider(DWORD type);
// Whether the provider announces the algorithm (PP_ENUMALGS).
bool OffersAlgorithm(const ProvDef& def, ALG_ID alg);

// Writes a container key (PKCS#8 PEM, 0600); `exportable` leaves a marker beside it.
bool WriteContainerKey(const std::filesystem::path& container, DWORD keySpec, EVP_PKEY* key, bool exportable);
// Makes the container folder (0700); false when it exists or cannot be made.
bool MakeContainer(const std::filesystem::path& container);

}  // namespace selvaro::wincrypt
