// Codes and raising helpers the signature engine shares.
#pragma once

#include <cstdint>

#include "security/xml/SBXMLDefs.h"

namespace selvaro::xmldsig {

inline constexpr int32_t kErrInternal = 724993;               // 0xB1001
inline constexpr int32_t kErrIndexOutOfBounds = 724995;       // 0xB1003
inline constexpr int32_t kErrNoPrefixList = 724996;           // 0xB1004
inline constexpr int32_t kErrNoDocument = 725002;             // 0xB100A
inline constexpr int32_t kErrNoElement = 725003;              // 0xB100B
inline constexpr int32_t kErrNoElementSig = 725006;           // 0xB100E
inline constexpr int32_t kErrInvalidNode = 725008;            // 0xB1010
inline constexpr int32_t kErrInvalidElement = 725009;         // 0xB1011
inline constexpr int32_t kErrElementNotFound = 725010;        // 0xB1012
inline constexpr int32_t kErrBadCanonMethod = 725057;         // 0xB1041
inline constexpr int32_t kErrNoCanonMethod = 725058;          // 0xB1042
inline constexpr int32_t kErrNoContext = 725505;              // 0xB1201
inline constexpr int32_t kErrNoData = 725506;                 // 0xB1202
inline constexpr int32_t kErrUnsupportedTransform = 725507;   // 0xB1203
inline constexpr int32_t kErrBadTransformAlgorithm = 725508;  // 0xB1204
inline constexpr int32_t kErrTransformRegistered = 725509;    // 0xB1205
inline constexpr int32_t kErrXPathFilter2NotFirst = 725510;   // 0xB1206
inline constexpr int32_t kErrTransformBinary = 725514;        // 0xB120A
inline constexpr int32_t kErrInvalidPublicKey = 725761;       // 0xB1301
inline constexpr int32_t kErrCertNotInStorage = 725762;       // 0xB1302
inline constexpr int32_t kErrHashNotSupported = 725763;       // 0xB1303
inline constexpr int32_t kErrUnknownMGF = 725765;             // 0xB1305
inline constexpr int32_t kErrNoKeyData = 725770;              // 0xB130A
inline constexpr int32_t kErrHMACKeyExpected = 725771;        // 0xB130B
inline constexpr int32_t kErrDSAKeyExpected = 725772;         // 0xB130C
inline constexpr int32_t kErrRSAKeyExpected = 725773;         // 0xB130D
inline constexpr int32_t kErrECDSAKeyExpected = 725774;       // 0xB130E
inline constexpr int32_t kErrGOST94Expected = 725775;         // 0xB130F
inline constexpr int32_t kErrGOST01Expected = 725776;         // 0xB1310
inline constexpr int32_t kErrHMACMethod = 725778;             // 0xB1312
inline constexpr int32_t kErrSignatureMethod = 725779;        // 0xB1313
inline constexpr int32_t kErrUnsupportedAlgorithm = 725780;   // 0xB1314
inline constexpr int32_t kErrTimestamp = 725784;              // 0xB1318
inline constexpr int32_t kErrPSSParametersExpected = 725786;  // 0xB131A

// "Index out of bounds (%d)." in the given class.
template <class E>
[[noreturn]] void RaiseIndexOutOfBounds(int64_t index) {
  throw E(kErrIndexOutOfBounds, FormatErrorMessage("Index out of bounds (%d).", {index}));
}

}  // namespace selvaro::xmldsig
