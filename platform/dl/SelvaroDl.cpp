/*
 * Opens shared libraries, finds symbols in them, and keeps a process-wide table from module names
 * to paths. Loading and mapping are separate steps: TryLoad hands its path straight to dlopen, so
 * a caller that wants the table consulted runs the name through MapModuleName first. Load is
 * TryLoad with the failure turned into an EDlError. One mutex covers the calls that read or reset
 * dlerror, and the name table has its own.
 */
#include "platform/dl/SelvaroDl.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "security/base/SBStrUtils.h"

namespace selvaro {

EDlError::EDlError(std::string modulePath, std::string detail, std::string message)
    : ERadadeRadizavoError(std::move(message)), FModulePath(std::move(modulePath)), FDetail(std::move(detail)) {}

namespace {

// Reading dlerror also clears it, so a second read in a row gets null and the fallback text.
std::string LastDlError() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string("unknown loader error");
}

// dlerror's state is per thread but the text of a failing dlopen must not be taken by another
// caller's dlerror on the same thread in between: keep the load and its dlerror together.
std::mutex& LoaderLock() {
  static std::mutex m;
  return m;
}

}  // namespace

TDynamicLibrary::TDynamicLibrary(void* handle, std::string path) : FHandle(handle), FPath(std::move(path)) {}

TDynamicLibrary::~TDynamicLibrary() {
  // dlopen counts references, so two objects for one library each hold a reference and each must
  // close it once.
  if (FHandle) dlclose(FHandle);
}

std::unique_ptr<TDynamicLibrary> TDynamicLibrary::TryLoad(const std::string& path, std::string& error) {
  error.clear();
  if (path.empty()) {
    // dlopen(NULL) would hand back the main program, which is never a module.
    error = "empty module path";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(LoaderLock());
  // Drops an error left by an earlier lookup, such as a FindSymbol that returned null, so the text
  // read below belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL keeps
  // these symbols from resolving references in libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = LastDlError();
    return nullptr;
  }
  return std::unique_ptr<TDynamicLibrary>(new TDynamicLibrary(handle, path));
}

std::unique_ptr<TDynamicLibrary> TDynamicLibrary::Load(const std::string& path) {
  std::string error;
  auto lib = TryLoad(path, error);
  if (!lib) throw EDlError(path, error, "Cannot load module \"" + path + "\": " + error);
  return lib;
}

void* TDynamicLibrary::FindSymbol(const char* name) const {
  std::lock_guard<std::mutex> lock(LoaderLock());
  dlerror();
  return dlsym(FHandle, name);
}

void* TDynamicLibrary::Symbol(const char* name) const {
  std::lock_guard<std::mutex> lock(LoaderLock());
  dlerror();
  void* p = dlsym(FHandle, name);
  if (!p) {
    std::string detail = LastDlError();
    throw EDlError(FPath, detail,
                   "Module \"" + FPath + "\" has no function \"" + std::string(name) + "\": " + detail);
  }
  return p;
}

std::string TDynamicLibrary::LoadedPath() const {
  struct link_map* map = nullptr;
  if (dlinfo(FHandle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) return FPath;
  return map->l_name;
}

std::string TDynamicLibrary::FileIdentity() const {
  const std::string path = LoadedPath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return path;
  // stat follows symlinks, so a link and its target agree: device 2049 and inode 131 give
  // "2049:131".
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::string CanonicalModulePath(const std::string& path) {
  if (path.empty()) return {};
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) return {};
  return buffer;
}

namespace {

struct TModuleNames {
  std::mutex Lock;
  std::map<std::string, std::string> Paths;  // lower-case name -> path
};

TModuleNames& ModuleNames() {
  static TModuleNames names;
  return names;
}

}  // namespace

std::string MapModuleName(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  TModuleNames& names = ModuleNames();
  std::lock_guard<std::mutex> lock(names.Lock);
  // Must fold case exactly as SetModuleNamePath does: "Crypt32.DLL" finds the key "crypt32.dll".
  // The path is copied out while the lock is held, as another thread may replace it.
  auto it = names.Paths.find(StringToLower(name));
  return it == names.Paths.end() ? std::string(name) : it->second;
}

std::string MapModuleName(UStringView name) { return MapModuleName(ToUTF8(name)); }

void SetModuleNamePath(std::string_view name, std::string_view path) {
  TModuleNames& names = ModuleNames();
  std::lock_guard<std::mutex> lock(names.Lock);
  if (path.empty())
    names.Paths.erase(StringToLower(name));
  else
    names.Paths[StringToLower(name)] = std::string(path);
}

}  // namespace selvaro
