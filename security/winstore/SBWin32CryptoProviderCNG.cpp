// CNG storage-provider handles counted by their users, and second handles to CNG keys.
#include <algorithm>
#include <cstring>

#include "security/base/SBSharedResource.h"
#include "security/base/SBSizeQuery.h"
#include "security/winstore/SBWin32CryptoProvider.h"
#include "security/winstore/SBWinCrypt.h"

namespace selvaro {

// Keeps a list of open CNG storage-provider handles with a user count for each entry, so a
// provider stays open until its last user gives it back. A successful open adds an entry, adding a
// reference raises its count, and freeing lowers it and closes the handle at zero. The lock FCS
// guards the list and the counts. Apart from the list, a second handle to an existing key is made
// by asking that key for its provider and name and opening it again.
SECURITY_STATUS TElCNGCryptoProviderHandleManager::OpenCNGStorageProvider(NCRYPT_PROV_HANDLE& provider,
                                                                         const std::u16string& providerName,
                                                                         DWORD flags) {
  SECURITY_STATUS status = selvaro::NCryptOpenStorageProvider(&provider, providerName.c_str(), flags);
  if (status != 0) return status;
  TElWriteLock lock(FCS);
  auto info = std::make_unique<TElCNGCryptoProviderHandleInfo>();
  info->FHandle = provider;
  FList.push_back(std::move(info));
  return status;
}

SECURITY_STATUS TElCNGCryptoProviderHandleManager::OpenCNGStorageProvider(void*& provider,
                                                                         const std::u16string& providerName,
                                                                         DWORD flags) {
  NCRYPT_PROV_HANDLE handle = 0;
  SECURITY_STATUS status = OpenCNGStorageProvider(handle, providerName, flags);
  // Written even when the open failed, so a caller must judge by the status and not by the
  // pointer.
  provider = reinterpret_cast<void*>(handle);
  return status;
}

void TElCNGCryptoProviderHandleManager::CNGStorageProviderAddRef(NCRYPT_PROV_HANDLE provider) {
  TElWriteLock lock(FCS);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& i) { return i->FHandle == provider; });
  // A handle that is not in the list is passed over silently; no entry is made for it.
  if (it != FList.end()) ++(*it)->FRefCount;
}

void TElCNGCryptoProviderHandleManager::FreeCNGStorageProvider(NCRYPT_PROV_HANDLE provider) {
  TElWriteLock lock(FCS);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& i) { return i->FHandle == provider; });
  if (it == FList.end()) return;
  // With a count of 2 the first call leaves 1 and returns; the next reaches 0 and goes on to close
  // the handle.
  if (--(*it)->FRefCount > 0) return;
  selvaro::NCryptFreeObject(provider);
  // Closing and erasing happen under the same write lock as the count, so no other thread can add
  // a reference to an entry that is going away.
  FList.erase(it);
}

int32_t TElCNGCryptoProviderHandleManager::RefCount(NCRYPT_PROV_HANDLE provider) {
  TElReadLock lock(FCS);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const auto& i) { return i->FHandle == provider; });
  return it == FList.end() ? 0 : (*it)->FRefCount;
}

TElCNGCryptoProviderHandleManager& CNGCryptoProviderHandleManager() {
  // A global object, never destroyed: keys released while the process ends still give their
  // handles back to it.
  static std::atomic<TElCNGCryptoProviderHandleManager*> slot{nullptr};
  return GetOrCreateGlobalObject(slot, [] { return std::make_unique<TElCNGCryptoProviderHandleManager>(); });
}

// Returns 0 on failure. The key is reopened by name, so a key without one, such as an ephemeral
// key, cannot be duplicated. The caller owns the handle returned.
NCRYPT_KEY_HANDLE DuplicateCNGKeyHandle(NCRYPT_KEY_HANDLE key) {
  auto property = [&](const char16_t* name) {
    return QuerySized<DWORD>([&](uint8_t* buffer, DWORD& size) {
      DWORD result = 0;
      // A null buffer goes with size 0, which makes the platform report the length it needs; that
      // length goes back through size.
      const bool ok = selvaro::NCryptGetProperty(key, name, buffer, buffer == nullptr ? 0 : size, &result, 0) == 0;
      size = result;
      return ok;
    });
  };
  const ByteArray handle = property(u"Provider Handle");
  const ByteArray name = property(u"Name");
  if (handle.size() < sizeof(uint32_t) || name.size() < sizeof(char16_t)) return 0;
  NCRYPT_PROV_HANDLE provider = 0;
  // The provider variable starts at zero, so a 4-byte value fills the low half of an 8-byte handle
  // and leaves the rest clear.
  std::memcpy(&provider, handle.data(), std::min(handle.size(), sizeof provider));
  std::u16string keyName(name.size() / sizeof(char16_t), u'\0');
  std::memcpy(keyName.data(), name.data(), keyName.size() * sizeof(char16_t));
  // The property's length may count the terminator: 6 bytes holding "ab" and a null give 3
  // characters, cut here to 2.
  keyName.resize(std::char_traits<char16_t>::length(keyName.c_str()));
  NCRYPT_KEY_HANDLE second = 0;
  if (selvaro::NCryptOpenKey(provider, &second, keyName.c_str(), 0, 0) != 0) return 0;
  return second;
}

}  // namespace selvaro
