// Late binding of the key storage, dialog and store-enumeration entry points.
#include "security/winstore/SBWinCrypt.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dl/SelvaroDl.h"

namespace selvaro {

namespace {

// The libraries opened so far, by path; never unloaded, as the bound addresses live on.
struct TLoadedModules {
  // Guards Modules, and is held while a library is being opened, so two threads cannot open the
  // same path twice.
  std::mutex Lock;
  // Entries are added and not erased, which is what lets GetProcedureAddress go on using a module
  // pointer after it has released Lock.
  std::map<std::string, std::unique_ptr<TDynamicLibrary>> Modules;
};
// A local static is built on the first call, and the language makes that safe between threads, so
// binding works even during the start-up of other static objects.
TLoadedModules& LoadedModules() {
  static TLoadedModules modules;
  return modules;
}

// The certificate and key libraries are the platform stand-in this program is linked with; a
// name a test has mapped elsewhere keeps its mapping.
void MapStandInModules() {
  // The mapping is tried once per process. The early returns below also count as done, so a failed
  // lookup is not repeated; other threads arriving meanwhile wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info info{};
    // dladdr finds the file that holds the linked CertOpenStore, so the path comes from the
    // running program and needs no configuration. It returns 0 when the address belongs to no
    // loaded file.
    if (dladdr(reinterpret_cast<void*>(&::CertOpenStore), &info) == 0 || info.dli_fname == nullptr) return;
    std::string path = CanonicalModulePath(info.dli_fname);
    if (path.empty()) return;
    // A name that maps to itself counts as unmapped, and only such a name is given the path. The
    // dialogs' cryptui.dll is not in this list, so they answer their fallback values unless that
    // name is mapped elsewhere.
    for (const char* name : {"crypt32.dll", "ncrypt.dll", "advapi32.dll"})
      if (MapModuleName(std::string_view(name)) == name) SetModuleNamePath(name, path);
  });
}

// Gives the bound function, or null when binding failed, which the wrapper tests before calling.
// The cast checks nothing, so F must match the export's real signature.
template <class F>
F Bind(std::atomic<void*>& proc, const char16_t* dll, const char* name) {
  GetProcedureAddress(proc, dll, name);
  return reinterpret_cast<F>(proc.load(std::memory_order_acquire));
}

}  // namespace

// Only success is stored: each early return leaves proc null, so a later call goes through the
// whole lookup again and can succeed once a mapping or library has appeared.
void GetProcedureAddress(std::atomic<void*>& proc, UStringView dllName, const char* procName) {
  // The usual path after the first binding: one atomic load, with no lock and no name lookup.
  if (proc.load(std::memory_order_acquire) != nullptr) return;
  // Must come before MapModuleName, or the first lookup would miss the paths set for the
  // certificate and key libraries.
  MapStandInModules();
  std::string path = MapModuleName(dllName);
  // An unmapped ncrypt.dll comes back as ncrypt.dll, whose first character is not a slash, so it
  // stops here and is not handed to the loader.
  if (path.empty() || path.front() != '/') return;  // never a search of the library path
  TDynamicLibrary* module = nullptr;
  {
    TLoadedModules& loaded = LoadedModules();
    std::lock_guard<std::mutex> lock(loaded.Lock);
    auto it = loaded.Modules.find(path);
    if (it == loaded.Modules.end()) {
      std::string error;
      // A library that fails to open is not recorded, so the next call tries it again; the error
      // text is dropped, and the caller sees only the fallback value.
      auto opened = TDynamicLibrary::TryLoad(path, error);
      if (!opened) return;
      it = loaded.Modules.emplace(path, std::move(opened)).first;
    }
    module = it->second.get();
  }
  // This runs outside the lock, so two threads may both look the symbol up, but they store the
  // same address. The release pairs with the acquire loads in Bind and in the check at the top.
  if (void* address = module->FindSymbol(procName)) proc.store(address, std::memory_order_release);
}

// Defines one wrapper with its own static proc, so each function binds separately. Params and Args
// arrive in parentheses, which keeps their commas inside a single macro argument and lets them
// serve directly as parameter list and call. Export is the name looked up and may differ from
// Name, as with the W suffix of the dialog functions.
#define SELVARO_LATE_BOUND(Ret, Fallback, Dll, Export, Name, Params, Args)         \
  Ret Name Params {                                                                 \
    static std::atomic<void*> proc{nullptr};                                        \
    using Fn = Ret(*) Params;                                                       \
    if (Fn fn = Bind<Fn>(proc, Dll, Export)) return fn Args;                         \
    return Fallback;                                                                \
  }

// Success is 0 for a SECURITY_STATUS, so this nonzero, negative value reads as a failure whether a
// caller tests for nonzero or for below zero.
constexpr SECURITY_STATUS kNCryptUnavailable = -1;

// Fallbacks follow the return type: 0 for BOOL, null for pointers and kNCryptUnavailable for a
// SECURITY_STATUS. Params must list the export's arguments in its own order and types, and Args
// must repeat them in the same order.
SELVARO_LATE_BOUND(BOOL, 0, u"cryptui.dll", "CryptUIDlgViewCertificateW", CryptUIDlgViewCertificate,
                   (const void* pCertViewInfo, BOOL* pfPropertiesChanged), (pCertViewInfo, pfPropertiesChanged))
SELVARO_LATE_BOUND(PCCERT_CONTEXT, nullptr, u"cryptui.dll", "CryptUIDlgSelectCertificateW", CryptUIDlgSelectCertificate,
                   (const void* pcsc), (pcsc))
SELVARO_LATE_BOUND(BOOL, 0, u"cryptui.dll", "CryptUIWizImport", CryptUIWizImport,
                   (DWORD dwFlags, void* hwndParent, LPCWSTR pwszWizardTitle, const void* pImportSrc,
                    HCERTSTORE hDestCertStore),
                   (dwFlags, hwndParent, pwszWizardTitle, pImportSrc, hDestCertStore))
SELVARO_LATE_BOUND(SECURITY_STATUS, kNCryptUnavailable, u"ncrypt.dll", "NCryptDecrypt", NCryptDecrypt,
                   (NCRYPT_KEY_HANDLE hKey, const BYTE* pbInput, DWORD cbInput, void* pPaddingInfo, BYTE* pbOutput,
                    DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags),
                   (hKey, pbInput, cbInput, pPaddingInfo, pbOutput, cbOutput, pcbResult, dwFlags))
SELVARO_LATE_BOUND(SECURITY_STATUS, kNCryptUnavailable, u"ncrypt.dll", "NCryptExportKey", NCryptExportKey,
                   (NCRYPT_KEY_HANDLE hKey, NCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType, void* pParameterList,
                    BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult, DWORD dwFlags),
                   (hKey, hExportKey, pszBlobType, pParameterList, pbOutput, cbOutput, pcbResult, dwFlags))
SELVARO_LATE_BOUND(SECURITY_STATUS, kNCryptUnavailable, u"ncrypt.dll", "NCryptFreeObject", NCryptFreeObject,
                   (NCRYPT_HANDLE hObject), (hObject))
SELVARO_LATE_BOUND(SECURITY_STATUS, kNCryptUnavailable, u"ncrypt.dll", "NCryptGetProperty", NCryptGetProperty,
                   (NCRYPT_HANDLE hObject, LPCWSTR pszProperty, BYTE* pbOutput, DWORD cbOutput, DWORD* pcbResult,
                    DWORD dwFlags),
                   (hObject, pszProperty, pbOutput, cbOutput, pcbResult, dwFlags))
SELVARO_LATE_BOUND(SECURITY_STATUS, kNCryptUnavailable, u"ncrypt.dll", "NCryptImportKey", NCryptImportKey,
                   (NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
                    void* pParameterList, NCRYPT_KEY_HANDLE* phKey, BYTE* pbData, DWORD cbData, DWORD dwFlags),
                   (hProvider, hImportKey, pszBlobType, pParameterList, phKey, pbData, cbData, dwFlags))
SELVARO_LATE_BOUND(SECURITY_STATUS, kNCryptUnavailable, u"ncrypt.dll", "NCryptOpenKey", NCryptOpenKey,
                   (NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName, DWORD dwLegacyKeySpec,
                    DWORD dwFlags),
                   (hProvider, phKey, pszKeyName, dwLegacyKeySpec, dwFlags))
SELVARO_LATE_BOUND(SECURITY_STATUS, kNCryptUnavailable, u"ncrypt.dll", "NCryptOpenStorageProvider",
                   NCryptOpenStorageProvider,
                   (NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags),
                   (phProvider, pszProviderName, dwFlags))
SELVARO_LATE_BOUND(SECURITY_STATUS, kNCryptUnavailable, u"ncrypt.dll", "NCryptSignHash", NCryptSignHash,
                   (NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue, DWORD cbHashValue,
                    BYTE* pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags),
                   (hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, pcbResult, dwFlags))
SELVARO_LATE_BOUND(SECURITY_STATUS, kNCryptUnavailable, u"ncrypt.dll", "NCryptVerifySignature", NCryptVerifySignature,
                   (NCRYPT_KEY_HANDLE hKey, void* pPaddingInfo, const BYTE* pbHashValue, DWORD cbHashValue,
                    const BYTE* pbSignature, DWORD cbSignature, DWORD dwFlags),
                   (hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, dwFlags))
SELVARO_LATE_BOUND(BOOL, 0, u"crypt32.dll", "CertEnumSystemStore", CertEnumSystemStore,
                   (DWORD dwFlags, void* pvSystemStoreLocationPara, void* pvArg, PFN_CERT_ENUM_SYSTEM_STORE pfnEnum),
                   (dwFlags, pvSystemStoreLocationPara, pvArg, pfnEnum))
SELVARO_LATE_BOUND(BOOL, 0, u"crypt32.dll", "CertEnumPhysicalStore", CertEnumPhysicalStore,
                   (const void* pvSystemStore, DWORD dwFlags, void* pvArg, PFN_CERT_ENUM_PHYSICAL_STORE pfnEnum),
                   (pvSystemStore, dwFlags, pvArg, pfnEnum))
SELVARO_LATE_BOUND(LPCWSTR, nullptr, u"crypt32.dll", "CryptFindLocalizedName", CryptFindLocalizedName,
                   (LPCWSTR pwszCryptName), (pwszCryptName))

#undef SELVARO_LATE_BOUND

}  // namespace selvaro
