// Shared-library loading over dlopen/dlsym/dlclose, and the table that maps a Windows module
// name ("crypt32.dll") to the absolute path of the shared library that stands in for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "security/base/SBErrors.h"
#include "security/base/SBTypes.h"

namespace selvaro {

// A module that could not be opened, or a symbol that is missing. The message names the module
// (and the symbol) and keeps the loader's own text; Detail() is that text alone.
class EDlError : public ERadadeRadizavoError {
 public:
  EDlError(std::string modulePath, std::string detail, std::string message);
  const std::string& ModulePath() const noexcept { return FModulePath; }
  const std::string& Detail() const noexcept { return FDetail; }

 private:
  std::string FModulePath;
  std::string FDetail;
};

// One open shared library. dlclose runs when the object is destroyed; symbols taken from it
// must not be used after that.
class TDynamicLibrary {
 public:
  ~TDynamicLibrary();
  TDynamicLibrary(const TDynamicLibrary&) = delete;
  TDynamicLibrary& operator=(const TDynamicLibrary&) = delete;

  // Opens path with RTLD_NOW | RTLD_LOCAL; raises EDlError naming path when that fails.
  static std::unique_ptr<TDynamicLibrary> Load(const std::string& path);
  // The same without raising: nullptr on failure, the loader's text in error.
  static std::unique_ptr<TDynamicLibrary> TryLoad(const std::string& path, std::string& error);

  // The address of name, or nullptr when the library does not export it.
  void* FindSymbol(const char* name) const;
  // The address of name; raises EDlError naming the module and the symbol when it is missing.
  void* Symbol(const char* name) const;

  template <class F>
  F FindFunction(const char* name) const {
    return reinterpret_cast<F>(FindSymbol(name));
  }

  // The path the library was opened with.
  const std::string& Path() const noexcept { return FPath; }
  // The loader's handle (what dlopen returned).
  void* Handle() const noexcept { return FHandle; }
  // The file the loader actually opened: a bare name is found through the library path, so the
  // given text alone does not tell which file it is.
  std::string LoadedPath() const;
  // "device:inode" of that file, the same for every spelling of one library; the loaded path
  // when the file cannot be examined.
  std::string FileIdentity() const;

 private:
  TDynamicLibrary(void* handle, std::string path);
  void* FHandle;
  std::string FPath;
};

// The canonical absolute path of an existing file (symlinks resolved), so that two spellings of
// one module name one library; empty when the file does not exist.
std::string CanonicalModulePath(const std::string& path);

// --- Module names ---
// A name without a '/' is looked up (ASCII case-insensitively, as Windows compares them) in the
// table; a name with a '/' or one not in the table is returned as it is.
std::string MapModuleName(std::string_view name);
std::string MapModuleName(UStringView name);
// Adds or replaces a name's path (an empty path removes the name). Tests use it to point a
// module name at a library of their own.
void SetModuleNamePath(std::string_view name, std::string_view path);

}  // namespace selvaro
