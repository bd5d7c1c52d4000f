// The error classes and codes of certificates and their extensions.
#pragma once

#include <cstdint>

#include "security/base/SBErrors.h"

namespace selvaro {

// The extension code throws this with code 0, so there the message alone tells a bad index from a
// wrong critical flag.
SELVARO_DECLARE_ERROR(EElCertificateError, ERadadeRadizavoError);
SELVARO_DECLARE_ERROR(EElX509Error, ERadadeRadizavoError);

inline constexpr int32_t SB_X509_ERROR_INVALID_DATA = 20493;        // 0x500D
inline constexpr int32_t SB_X509_ERROR_CERTIFICATE_TOO_LONG = 20494;  // 0x500E

inline constexpr const char* SInvalidCertificateData = "Invalid certificate data";
inline constexpr const char* SCertificateTooLong = "Certificate is too long";
// Covers negative indexes as well as those at or past the count.
inline constexpr const char* SListIndexOutOfBounds = "List index out of bounds";
inline constexpr const char* SInvalidTypeCast = "Invalid type cast";
inline constexpr const char* SUnrecognizedCriticalExtension = "Unrecognized critical certificate extension";
// Raised by TElExtensionReader::ParseExtension, and there just in strict mode.
inline constexpr const char* SNonCriticalExtensionMarkedAsCritical = "Non-critical extension is marked as critical";

}  // namespace selvaro
