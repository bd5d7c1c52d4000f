// What the store and provider code take from the rest of the system: the version, the registry
// (absent here), and GUIDs.
#include <sys/random.h>

#include <atomic>
#include <cstring>

#include "platform/wincrypt/internal/WinCryptCore.h"

extern "C" {

BOOL GetVersionExW(OSVERSIONINFOW* lpVersionInformation) {
  if (lpVersionInformation == nullptr || lpVersionInformation->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW))
    return selvaro::wincrypt::Fail(ERROR_INVALID_PARAMETER);
  DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  std::memset(lpVersionInformation, 0, sizeof(OSVERSIONINFOW));
  lpVersionInformation->dwOSVersionInfoSize = size;
  // What the system reports to a program without a compatibility manifest.
  lpVersionInformation->dwMajorVersion = 6;
  lpVersionInformation->dwMinorVersion = 2;
  lpVersionInformation->dwBuildNumber = 9200;
  lpVersionInformation->dwPlatformId = 2;
  return selvaro::wincrypt::Succeed();
}

LONG RegOpenKeyExW(HKEY /*hKey*/, LPCWSTR /*lpSubKey*/, DWORD /*ulOptions*/, DWORD /*samDesired*/, HKEY* phkResult) {
  if (phkResult != nullptr) *phkResult = 0;
  return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
}

LONG RegCloseKey(HKEY /*hKey*/) { return static_cast<LONG>(ERROR_INVALID_HANDLE); }

HRESULT CoCreateGuid(GUID* pguid) {
  if (pguid == nullptr) return static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
  uint8_t raw[16];
  size_t got = 0;
  // A test makes the random source repeat itself ("fail.CoCreateGuid = <value>"): a process's
  // first GUID is then made of the value's bytes, the same in every process.
  static std::atomic<bool> drawn{false};
  if (DWORD repeated = selvaro::wincrypt::InjectedFault("CoCreateGuid"); repeated != 0 && !drawn.exchange(true))
    for (; got < sizeof raw; ++got) raw[got] = static_cast<uint8_t>(repeated >> (8 * (got % 4)));
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) return static_cast<HRESULT>(0x80004005u);  // E_FAIL
    got += static_cast<size_t>(n);
  }
  raw[6] = static_cast<uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<uint8_t>((raw[8] & 0x3F) | 0x80);  // variant 1
  pguid->Data1 = (uint32_t(raw[0]) << 24) | (uint32_t(raw[1]) << 16) | (uint32_t(raw[2]) << 8) | raw[3];
  pguid->Data2 = static_cast<uint16_t>((raw[4] << 8) | raw[5]);
  pguid->Data3 = static_cast<uint16_t>((raw[6] << 8) | raw[7]);
  std::memcpy(pguid->Data4, raw + 8, 8);
  return S_OK;
}

}  // extern "C"
