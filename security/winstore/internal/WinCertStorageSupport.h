// What the store storage's modules share: error texts, store locations and the raising of a
// platform failure.
#pragma once

#include <cstdio>
#include <string>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/winstore/SBWinCertStorage.h"

namespace selvaro::winstore {

inline constexpr const char* SFailedToOpenStorage = "Failed to open storage";
inline constexpr const char* SFailedToRetrievePrivateKey = "Failed to retrieve certificate private key";

// The store location flag of an access type.
inline DWORD LocationFlag(TSBStorageAccessType accessType) {
  constexpr DWORD kLocationFlags[] = {0x40000, 0x10000, 0x70000, 0x20000, 0x90000, 0x80000, 0x50000, 0x60000};
  return kLocationFlags[accessType];
}

// EElCertStorageError "Win32 error" with the error as 8 upper-case hexadecimal digits.
[[noreturn]] inline void RaiseWin32Error(DWORD error) {
  char text[32];
  std::snprintf(text, sizeof text, "Win32 error %08X", error);
  throw EElCertStorageError(0, text);
}
[[noreturn]] inline void RaiseLastWin32Error() { RaiseWin32Error(GetLastError()); }

}  // namespace selvaro::winstore
