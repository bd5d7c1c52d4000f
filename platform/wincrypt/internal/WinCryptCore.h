// Shared state of the stand-in, kept by the core library and used by the provider module as well:
// the process-wide lock, the handle table with its live count, the calling thread's last error,
// fault knobs, the store folder and its safe file access.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"

namespace selvaro::wincrypt {

using Bytes = std::vector<uint8_t>;

std::recursive_mutex& Lock();

// Sets the thread's last error and answers FALSE, so that `return Fail(code);` ends a call.
BOOL Fail(DWORD code);
inline BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return 1;
}
// The same for the key storage calls, which answer the code itself (0 for success).
inline SECURITY_STATUS Status(DWORD code) {
  SetLastError(code);
  return static_cast<SECURITY_STATUS>(code);
}

// The code a test asks `function` to fail with through the environment variable
// SELVARO_WINCRYPT_FAULTS ("fail.<function> = <code>" items separated by ";" or new lines, the
// code decimal or 0x-hex), or 0. Nothing in the store folder injects faults. One item is no
// failure: "fail.CoCreateGuid" makes the random source repeat itself (each process's first GUID
// is made of the value), as two draws that meet by chance would.
DWORD InjectedFault(std::string_view function);

// ---- handles ----
enum class Kind { Store, Prov, Key, Hash, NProv, NKey };
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
};
uintptr_t AddHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> FindHandle(uintptr_t handle, Kind kind);
template <class T>
std::shared_ptr<T> Find(uintptr_t handle, Kind kind) {
  return std::static_pointer_cast<T>(FindHandle(handle, kind));
}
bool RemoveHandle(uintptr_t handle, Kind kind);
size_t LiveHandles();  // handles of the table plus certificate contexts
void CountContext(int delta);

// ---- the PIN prompt and the window the providers' dialogs are parented to ----
struct PinPrompt {
  PFN_SELVARO_PIN_PROMPT prompt = nullptr;
  void* arg = nullptr;
};
PinPrompt CurrentPinPrompt();
void SetClientWindow(uintptr_t window);  // PP_CLIENT_HWND on no context
uintptr_t ClientWindow();

// Overwrites bytes in a way the compiler keeps (secrets never linger in freed memory).
void Wipe(void* data, size_t size);
inline void Wipe(Bytes& bytes) {
  Wipe(bytes.data(), bytes.size());
  bytes.clear();
}

// ---- text ----
std::string ToUtf8(const char16_t* text);  // null gives ""
std::u16string ToUtf16(std::string_view text);
std::string Hex(const uint8_t* data, size_t size);
// The bytes of a hexadecimal text; nullopt for anything else.
std::optional<std::string> FromHex(std::string_view hex);
std::string Upper(std::string text);

// The key a removal or a repairing import left in place unproven (SelvaroWinCryptKeptKey); empty
// clears it.
void SetKeptKey(const std::string& path);
// What was not read and may name the key that a removal or a repairing import therefore left in
// place (SelvaroWinCryptUnreadNamer); empty clears it.
void SetUnreadNamer(const std::string& text);
// Remembers the first file of the store that a write or removal failed on, and why, for
// SelvaroWinCryptFailedFile; cleared when an import or a removal begins.
void NoteFailedFile(const std::filesystem::path& path, int error, bool removing);
void ClearFailedFile();

// ---- the store folder ----
// The folder, made 0700 when missing; nullopt (last error set) when it is a symlink, not a
// folder, not ours or open to others.
std::optional<std::filesystem::path> Home();
// A sub-folder of the home (made 0700), refused when any part of it is a symlink.
std::optional<std::filesystem::path> SubFolder(std::initializer_list<std::string_view> parts);
bool IsPlainFolder(const std::filesystem::path& path);
// The last error for a failed file operation's errno.
DWORD FileError(int error);
// No file of the store (certificate, property, key) is larger; a larger one is damaged.
inline constexpr size_t kMaxStoreFileSize = size_t{1} << 20;
// Reads a regular file without following a symlink and without blocking on a FIFO or device:
// anything but a regular file is refused, and so is a file above kMaxStoreFileSize. Nullopt for
// a file that is missing, unreadable or refused, with the reason in *error when asked: the errno
// of the failed call (ENOENT for a missing file, EACCES when it is not open to the user), EISDIR
// for a folder, EINVAL for another file that is not regular, EFBIG for one too large.
std::optional<Bytes> ReadFile(const std::filesystem::path& path, int* error = nullptr);
inline bool IsPermissionError(int error) { return error == EACCES || error == EPERM; }
// Remembers a folder or file of the store that this thread could not read or write for lack of
// permission (errno `error`), for SelvaroWinCryptRefusedFolder and its reason, when its mode is
// what refuses the user.
void NoteInaccessible(const std::filesystem::path& path, int error, bool writing);
// Writes a file mode 0600 under a temporary name in the same folder, flushes it to disk and
// renames it into place, then flushes the folder: a crash leaves the old file or the new one,
// never half of either. A symlink in its place is replaced, never followed. Last error set on
// failure ("fail.write" in SELVARO_WINCRYPT_FAULTS makes every write fail with its code).
bool WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t size);
// The same for a file that must be new: whatever has the name already stays as it is, and the
// last error is ERROR_FILE_EXISTS.
bool WriteNewFile(const std::filesystem::path& path, const uint8_t* data, size_t size);
// Whether a file name is one of WriteFile's temporary names, which a crash may leave behind.
bool IsTemporaryName(std::string_view name);
// Removes one file (a missing one counts as removed) and flushes the folder; last error set on
// failure ("fail.unlink" in SELVARO_WINCRYPT_FAULTS makes it fail with its code).
bool RemoveFile(const std::filesystem::path& path);
// Makes a folder 0700 (false when it exists) and flushes its parent.
bool MakeFolder(const std::filesystem::path& path);
// Removes a folder and what it holds, without following symlinks, and flushes its parent.
bool RemoveTree(const std::filesystem::path& path);

// Held by every change of the store folder (certificates, records, keys, stores): an exclusive
// flock on the home folder, so that a check and the writes it decides are one step for every
// process. Re-entrant within the process, whose lock it holds as well. Held() is false (last
// error set) when the home folder cannot be had. Memory stores, which have no folder, take none.
class FolderLock {
 public:
  FolderLock();
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Held() const { return FHeld; }

 private:
  std::unique_lock<std::recursive_mutex> FGuard;
  bool FHeld = false;
};

// ---- keys of the providers ----
// The providers whose keys the import writes, and whose keys it looks for again.
inline constexpr char16_t kAesProviderName[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr char16_t kKspName[] = u"Microsoft Software Key Storage Provider";
// A CSP container: keys/csp/<hex name> (keys/csp-machine with the machine flag); a key storage
// provider key: keys/ksp/<hex name>.pem.
std::optional<std::filesystem::path> CspContainerPath(const std::string& container, bool machine);
std::optional<std::filesystem::path> KspKeyPath(const std::string& name, bool machine);
// The files the store writes in a CSP container: the key of each kind (AT_KEYEXCHANGE or
// AT_SIGNATURE) as <kind>.pem, its exportable marker <kind>.exportable, and the PIN's verifier.
std::filesystem::path ContainerKeyFile(const std::filesystem::path& container, DWORD keySpec);
std::filesystem::path ContainerExportMarker(const std::filesystem::path& container, DWORD keySpec);
std::filesystem::path ContainerPinFile(const std::filesystem::path& container);
// Deletes a container: the files above and what their interrupted writes left, then the folder
// once it is empty. Anything else there (a folder the user placed under one of those names
// included) is not the store's: it stays, and so does the folder holding it, which is not then a
// failure. Last error set on failure (SelvaroWinCryptRefusedFolder names a folder that refused).
bool RemoveContainer(const std::filesystem::path& container);
// Remembers a key file found damaged, for SelvaroWinCryptDamagedKeyFile on this thread.
void NoteDamagedKeyFile(const std::filesystem::path& path);

}  // namespace selvaro::wincrypt
