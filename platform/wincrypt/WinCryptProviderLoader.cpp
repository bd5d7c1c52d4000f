// The provider module (libselvaro_wincrypt_rsa.so, the only part of the stand-in that links
// libcrypto) is loaded from this library's own folder when a provider is first needed, as the
// system loads its provider modules: programs that never touch a key or certificate hash do not
// pay for loading libcrypto. Every provider call is exported here and forwarded to the module's
// table; without the module it fails as for a provider that cannot be loaded.
#include <dlfcn.h>

#include <string>

#include "platform/wincrypt/internal/WinCryptCore.h"
#include "platform/wincrypt/internal/WinCryptProviderTable.h"

namespace selvaro::wincrypt {

namespace {

// Internal linkage, so that its address is this copy's own even where another copy of the
// library is loaded in the process.
const ProviderTable* LoadProvider() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&LoadProvider), &self) == 0 || self.dli_fname == nullptr) return nullptr;
  std::string path = self.dli_fname;
  size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + SELVARO_WINCRYPT_PROVIDER_FILE;
  // Never unloaded: handles made by the module outlive any caller's use of it.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) return nullptr;
  auto entry = reinterpret_cast<const ProviderTable* (*)()>(dlsym(module, SELVARO_WINCRYPT_PROVIDER_ENTRY));
  const ProviderTable* table = entry == nullptr ? nullptr : entry();
  if (table == nullptr || table->version != kProviderTableVersion || table->size != sizeof(ProviderTable))
    return nullptr;
  return table;
}

}  // namespace

const ProviderTable* Provider() {
  static const ProviderTable* const table = LoadProvider();
  return table;
}

}  // namespace selvaro::wincrypt

#define SELVARO_WINCRYPT_FORWARD_Bool(name, params, args)                         \
  BOOL name params {                                                               \
    using namespace selvaro::wincrypt;                                             \
    const ProviderTable* table = Provider();                                       \
    return table != nullptr ? table->name args : Fail(NTE_PROV_DLL_NOT_FOUND);    \
  }
#define SELVARO_WINCRYPT_FORWARD_Status(name, params, args)                       \
  SECURITY_STATUS name params {                                                    \
    using namespace selvaro::wincrypt;                                             \
    const ProviderTable* table = Provider();                                       \
    return table != nullptr ? table->name args : Status(NTE_PROV_DLL_NOT_FOUND);  \
  }
#define SELVARO_WINCRYPT_FORWARD_Store(name, params, args)
#define SELVARO_WINCRYPT_FORWARD(kind, name, params, args) SELVARO_WINCRYPT_FORWARD_##kind(name, params, args)

extern "C" {
SELVARO_WINCRYPT_PROVIDER_CALLS(SELVARO_WINCRYPT_FORWARD)
}  // extern "C"
