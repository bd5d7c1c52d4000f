// The stand-in's shared state: lock, handles, last error, fault knobs, the store folder.
#include "platform/wincrypt/internal/WinCryptCore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace selvaro::wincrypt {

namespace fs = std::filesystem;

// Built on first use, so static initialisers elsewhere can call it in any order. It is recursive
// because a thread inside a FolderLock holds it and may still call AddHandle, FindHandle or
// RemoveHandle, which take it again.
std::recursive_mutex& Lock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {
thread_local DWORD tLastError = 0;

struct HandleTable {
  std::map<uintptr_t, std::shared_ptr<Object>> objects;
  // AddHandle adds 8 before using the value, so the first handle is 0x1008 and 0x1000 itself is
  // not given out. Guarded by Lock().
  uintptr_t next = 0x1000;
};
HandleTable& Table() {
  static HandleTable table;
  return table;
}
// Atomic because CountContext changes it without taking Lock().
std::atomic<long> gContexts{0};
}  // namespace

// The zero result lets a BOOL function end with "return Fail(code)". Functions returning bool
// write "Fail(code) != 0", which is false whatever the code.
BOOL Fail(DWORD code) {
  tLastError = code;
  return 0;
}

// The counter moves forward and freed numbers are not reused, so a stale handle finds nothing
// rather than a newer object.
uintptr_t AddHandle(std::shared_ptr<Object> object) {
  std::lock_guard guard(Lock());
  HandleTable& t = Table();
  uintptr_t h = (t.next += 8);
  t.objects.emplace(h, std::move(object));
  return h;
}

// A handle of another kind gives null just like an unknown one, and the last error is left for the
// caller to set. The returned reference keeps the object alive even if another thread removes the
// handle meanwhile.
std::shared_ptr<Object> FindHandle(uintptr_t handle, Kind kind) {
  std::lock_guard guard(Lock());
  auto it = Table().objects.find(handle);
  if (it == Table().objects.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

bool RemoveHandle(uintptr_t handle, Kind kind) {
  std::shared_ptr<Object> doomed;  // destroyed outside the table's bookkeeping
  {
    std::lock_guard guard(Lock());
    auto it = Table().objects.find(handle);
    if (it == Table().objects.end() || it->second->kind != kind) return false;
    // The reference is moved out before the erase, since erasing a full entry could run the
    // object's destructor under this guard. If others still hold the object, it lives on until
    // they let go.
    doomed = std::move(it->second);
    Table().objects.erase(it);
  }
  return true;
}

size_t LiveHandles() {
  std::lock_guard guard(Lock());
  return Table().objects.size() + static_cast<size_t>(gContexts.load());
}

// The total must not drop below zero: LiveHandles converts it to size_t, so -1 with an empty table
// would read as a huge count.
void CountContext(int delta) { gContexts += delta; }

namespace {
// Kept apart from Lock(), so fetching the prompt does not wait for a thread that sits in a
// FolderLock.
std::mutex& PromptLock() {
  static std::mutex lock;
  return lock;
}
PinPrompt& PromptSlot() {
  static PinPrompt slot;
  return slot;
}
std::atomic<uintptr_t> gClientWindow{0};
}  // namespace

// Returns a copy taken under the lock, so the function and its argument belong together and the
// caller can run the prompt with PromptLock() already released.
PinPrompt CurrentPinPrompt() {
  std::lock_guard guard(PromptLock());
  return PromptSlot();
}

void SetClientWindow(uintptr_t window) { gClientWindow = window; }
uintptr_t ClientWindow() { return gClientWindow; }

// The volatile pointer forces each store to happen; a plain memset on a buffer about to be freed
// may be optimised away.
void Wipe(void* data, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// Gives the error code to fail with, or 0 for no fault. With "fail.write=112; fail.fsync=0x5" the
// map becomes write to 112 and fsync to 5, so WriteWhole fails with 112 before it touches the
// disk. A repeated key keeps its last value.
DWORD InjectedFault(std::string_view function) {
  // Test machinery, never read from the user's store: the variable is parsed again only when its
  // text changes, so a call costs one getenv.
  const char* variable = std::getenv("SELVARO_WINCRYPT_FAULTS");
  if (variable == nullptr || *variable == 0) return 0;
  static std::mutex lock;
  static std::string parsedText;
  // The transparent comparator lets find() take the string_view directly, without building a
  // string on each call.
  static std::map<std::string, DWORD, std::less<>> faults;
  std::lock_guard guard(lock);
  if (parsedText != variable) {
    parsedText = variable;
    faults.clear();
    auto trim = [](std::string_view s) {
      size_t a = s.find_first_not_of(" \t\r");
      size_t b = s.find_last_not_of(" \t\r");
      return a == std::string_view::npos ? std::string_view() : s.substr(a, b - a + 1);
    };
    std::string_view text = parsedText;
    while (!text.empty()) {
      size_t end = text.find_first_of(";\n");
      std::string_view item = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = trim(item.substr(0, eq));
      if (!key.starts_with("fail.")) continue;
      // Skips the five characters of "fail.". Base 0 accepts decimal and 0x values; text that is
      // not a number gives 0, which callers take as no fault.
      faults[std::string(key.substr(5))] =
          static_cast<DWORD>(std::strtoul(std::string(trim(item.substr(eq + 1))).c_str(), nullptr, 0));
    }
  }
  auto found = faults.find(function);
  return found == faults.end() ? 0 : found->second;
}

// ---- text ----

std::string ToUtf8(const char16_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char16_t* p = text; *p != 0; ++p) {
    uint32_t c = *p;
    // Reading p[1] stays inside the string: at worst it is the terminating zero, which is no low
    // surrogate. For D83D DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600, and the extra step
    // skips the second half.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character stands in
      // for it.
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      // 0x1F600 comes out as F0 9F 98 80: three bits in the lead byte, then three groups of six.
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    uint32_t c = 0xFFFD;
    // The lead byte tells the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A bad lead byte, or a sequence cut off by the end of the text, yields one U+FFFD and moves
    // on by a single byte, so the loop always advances and does not read past the end.
    if (n == 0 || i + n > text.size()) {
      i += 1;
    } else {
      // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or
      // four bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
      c = n == 1 ? b : b & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
      i += n;
    }
    if (c >= 0x10000) {
      // Splits into a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // lower bits 0x200 give DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

// Takes either letter case. An odd length or a non-hex character gives nullopt, while empty input
// gives an empty string, so callers must test the optional and not the text.
std::optional<std::string> FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 0x7F can be where char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// ---- the store folder ----

namespace {
// These notes are per thread, so a thread reads only what its own calls met. A later successful
// call does not clear the refused folder and reason; they stand until the next refusal overwrites
// them.
thread_local std::string tRefusedFolder;
thread_local std::string tRefusedReason;
thread_local std::string tDamagedKeyFile;
thread_local std::string tKeptKey;
thread_local std::string tUnreadNamer;
thread_local std::string tFailedFile;

std::string ModeText(mode_t mode) {
  char text[8];
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 040755
  // prints as 0755.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// So that a tool can say which folder stands in the way, and why.
void NoteRefused(const fs::path& path, std::string reason) {
  tRefusedFolder = path.string();
  tRefusedReason = std::move(reason);
}

// A folder of the store must be the user's own, private to the user, and open to the user: one
// that cannot be listed would read as empty, and its keys as missing.
bool SafeFolder(const fs::path& path, bool create) {
  struct stat st;
  // lstat looks at the name itself, so a symlink is seen as one instead of being judged by its
  // target.
  if (lstat(path.c_str(), &st) != 0) {
    // The second lstat fills st for the new folder, which then passes through the same checks as
    // an old one. Only the last path component is created, and a failure here leaves no note.
    if (!create || mkdir(path.c_str(), 0700) != 0 || lstat(path.c_str(), &st) != 0) return false;
  }
  if (S_ISLNK(st.st_mode)) NoteRefused(path, "is a symbolic link");
  else if (!S_ISDIR(st.st_mode)) NoteRefused(path, "is not a folder");
  else if (st.st_uid != geteuid()) NoteRefused(path, "belongs to another user");
  else if ((st.st_mode & 077) != 0) NoteRefused(path, "is open to others (mode " + ModeText(st.st_mode) + ")");
  else if (faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) NoteInaccessible(path, errno, false);
  else return true;
  return false;
}
}  // namespace

void NoteInaccessible(const fs::path& path, int error, bool writing) {
  // Named when its mode is what refuses the user, which the user can mend; a refusal its mode
  // does not explain is left to the call's error code.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  // A folder needs the execute bit besides read or write, because its entries cannot be reached
  // without it. For a folder of mode 0500 and a write, needed is 0300 and only 0100 is present, so
  // it is noted; a 0700 folder on a read-only file system is not.
  const mode_t needed = S_ISDIR(st.st_mode) ? (writing ? S_IWUSR : S_IRUSR) | S_IXUSR : writing ? S_IWUSR : S_IRUSR;
  if ((st.st_mode & needed) == needed) return;
  NoteRefused(path, std::string(writing ? "cannot be written: " : "cannot be read: ") + std::strerror(error) +
                        " (mode " + ModeText(st.st_mode) + ")");
}

void SetKeptKey(const std::string& path) { tKeptKey = path; }
void SetUnreadNamer(const std::string& text) { tUnreadNamer = text; }
void NoteFailedFile(const fs::path& path, int error, bool removing) {
  if (!tFailedFile.empty()) return;  // the first failure is the cause; what its undoing meets is not
  tFailedFile = path.string() + (removing ? " could not be removed: " : " could not be written: ") + std::strerror(error);
}
// Call this before an operation whose failure is to be reported: NoteFailedFile keeps the first
// entry, so an older one would hide the new cause.
void ClearFailedFile() { tFailedFile.clear(); }

// A symlink to a folder gives false, as does a path that cannot be examined.
bool IsPlainFolder(const fs::path& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// On nullopt the last error is already set. The store's own variable is used as given; otherwise
// an absolute XDG_DATA_HOME, then HOME, so /home/u leads to /home/u/.local/share/selvaro/wincrypt.
// Relative values of the last two are passed over, since they would move the store with the
// working directory.
std::optional<fs::path> Home() {
  fs::path home;
  if (const char* own = std::getenv("SELVARO_WINCRYPT_HOME"); own != nullptr && *own != 0) {
    home = own;
  } else {
    fs::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
      data = xdg;
    } else if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') {
      data = fs::path(h) / ".local" / "share";
    } else {
      Fail(ERROR_FILE_NOT_FOUND);
      return std::nullopt;
    }
    std::error_code ec;
    // The result is not looked at here: if the data folder could not be made, SafeFolder fails on
    // the next level and reports it.
    fs::create_directories(data, ec);
    fs::path selvaro = data / "selvaro";
    // The parent must be as private as the store, because whoever can write to it could replace
    // the folder below.
    if (!SafeFolder(selvaro, true)) {
      Fail(ERROR_ACCESS_DENIED);
      return std::nullopt;
    }
    home = selvaro / "wincrypt";
  }
  if (!SafeFolder(home, true)) {
    Fail(ERROR_ACCESS_DENIED);
    return std::nullopt;
  }
  return home;
}

std::optional<fs::path> SubFolder(std::initializer_list<std::string_view> parts) {
  auto home = Home();
  if (!home) return std::nullopt;
  fs::path path = *home;
  for (std::string_view part : parts) {
    path /= std::string(part);
    // Each level is checked before the next is added, so no folder is created beneath one that was
    // refused. A missing level is made on the way, even when the caller only wants to look
    // something up.
    if (!SafeFolder(path, true)) {
      Fail(ERROR_ACCESS_DENIED);
      return std::nullopt;
    }
  }
  return path;
}

DWORD FileError(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    // Codes without a case of their own, such as EIO, end up here.
    default: return ERROR_WRITE_FAULT;
  }
}

// The reason goes to the caller as an errno value, 0 on success, and the last error is not
// touched. Pass null when the reason does not matter.
std::optional<Bytes> ReadFile(const fs::path& path, int* error) {
  int failure = 0;
  // Binding to a local when no pointer was given lets the rest assign reason without testing for
  // null.
  int& reason = error != nullptr ? *error : failure;
  reason = 0;
  // O_NONBLOCK: opening a FIFO or a device must not wait for a writer before the type check.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A symlink (ELOOP) or a socket (ENXIO) is refused as a file that is not regular.
    reason = errno == ELOOP || errno == ENXIO ? EINVAL : errno;
    return std::nullopt;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    reason = errno;
    close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxStoreFileSize) {
    reason = S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : EFBIG;
    close(fd);
    return std::nullopt;
  }
  Bytes data;
  uint8_t buffer[8192];
  ssize_t got;
  // Bounded even when the file grows after fstat.
  while ((got = read(fd, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      reason = errno;
      break;
    }
    data.insert(data.end(), buffer, buffer + got);
    // Stops at most one buffer beyond the limit, with got still positive, so the size test after
    // the loop reports this and not the read-failure test.
    if (data.size() > kMaxStoreFileSize) break;
  }
  close(fd);
  // got is 0 at the end of the file and negative only after a failed read, whose reason is already
  // stored.
  if (got < 0) return std::nullopt;
  if (data.size() > kMaxStoreFileSize) {
    reason = EFBIG;
    return std::nullopt;
  }
  return data;
}

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";

// Flushing a file does not flush its directory entry. Callers use this after a create, rename or
// removal so that the change of name also survives a crash.
bool SyncFolder(const fs::path& folder) {
  if (DWORD fault = InjectedFault("fsync")) return Fail(fault) != 0;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(FileError(errno)) != 0;
  bool ok = fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  int error = errno;
  close(fd);
  if (!ok) Fail(FileError(error));
  return ok;
}

std::string RandomHex() {
  uint8_t raw[8] = {};
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    // getrandom may return fewer bytes than asked for, so the loop continues from what has
    // arrived. On a lasting error the remaining bytes stay zero; O_EXCL in WriteWhole then turns a
    // name clash into a failure.
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;
  }
  return Hex(raw, sizeof raw);
}

// A change the folder refuses: the last error, and for lack of permission the folder named.
bool FailWriting(const fs::path& folder, int error) {
  if (IsPermissionError(error)) NoteInaccessible(folder, error, true);
  return Fail(FileError(error)) != 0;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, data + done, size - done);
    if (put < 0 && errno == EINTR) continue;
    // A write that accepts nothing counts as failure, since retrying it could loop forever.
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

bool IsTemporaryName(std::string_view name) {
  // Matches the names WriteWhole builds, such as .1.pem.tmp-0123456789abcdef. Without the leading
  // dot a name is not taken for a leftover, so 1.pem.tmp-x does not match.
  return name.size() > 1 && name.front() == '.' && name.find(kTemporaryMark) != std::string_view::npos;
}

namespace {

// Writes a temporary file, flushes it, and only then gives it the final name, so a reader sees the
// old content or the whole new one. With replace false, an existing name makes it fail with
// ERROR_FILE_EXISTS and stays as it was.
bool WriteWhole(const fs::path& path, const uint8_t* data, size_t size, bool replace) {
  if (DWORD fault = InjectedFault("write")) return Fail(fault) != 0;
  fs::path folder = path.parent_path();
  // Appended piece by piece: GCC 12 at -O3 sees a false overlap in "." + a temporary string.
  std::string name = ".";
  name += path.filename().string();
  name += kTemporaryMark;
  name += RandomHex();
  // It must sit in the target's own folder, because rename and link do not work across file
  // systems.
  fs::path temporary = folder / name;
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    NoteFailedFile(path, errno, false);
    return FailWriting(folder, errno);
  }
  // fchmod makes the mode exactly 0600 whatever the umask removed at open. The fsync must come
  // before the rename or link, or a crash could leave the final name on an incomplete file.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, data, size) && fsync(fd) == 0;
  int error = errno;
  // A failed close counts too, but its code is taken only when nothing failed earlier, so the
  // first cause is the one reported.
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  // rename replaces whatever has the name, a symlink included, without following it; link puts
  // the file in place only where nothing has the name.
  if (ok && (replace ? rename(temporary.c_str(), path.c_str()) : link(temporary.c_str(), path.c_str())) != 0) {
    ok = false;
    error = errno;
  }
  // After a link the file has two names and the temporary one must go; after a failure the
  // leftover is removed. A successful rename has already used the name up.
  if (!replace || !ok) unlink(temporary.c_str());
  // A taken name is an ordinary answer for WriteNewFile, so it is not noted as a failed file.
  if (!ok && !replace && error == EEXIST) return Fail(ERROR_FILE_EXISTS) != 0;
  if (!ok) {
    NoteFailedFile(path, error, false);
    return FailWriting(folder, error);
  }
  // A failure here returns false although the file already stands under its final name.
  return SyncFolder(folder);
}

}  // namespace

bool WriteFile(const fs::path& path, const uint8_t* data, size_t size) { return WriteWhole(path, data, size, true); }

bool WriteNewFile(const fs::path& path, const uint8_t* data, size_t size) {
  return WriteWhole(path, data, size, false);
}

bool RemoveFile(const fs::path& path) {
  if (DWORD fault = InjectedFault("unlink")) return Fail(fault) != 0;
  // A file that is already gone counts as removed, so the call can be repeated; the folder is
  // flushed either way.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    NoteFailedFile(path, errno, true);
    return FailWriting(path.parent_path(), errno);
  }
  return SyncFolder(path.parent_path());
}

bool MakeFolder(const fs::path& path) {
  if (mkdir(path.c_str(), 0700) != 0) {
    // An existing folder still makes the call fail, with ERROR_FILE_EXISTS, but leaves no note.
    // The parent must already exist.
    if (errno != EEXIST) NoteFailedFile(path, errno, false);
    return Fail(FileError(errno)) != 0;
  }
  return SyncFolder(path.parent_path());
}

bool RemoveTree(const fs::path& path) {
  if (DWORD fault = InjectedFault("unlink")) return Fail(fault) != 0;
  std::error_code ec;
  fs::remove_all(path, ec);  // remove_all does not follow symlinks
  // A path that does not exist is no error to remove_all, so removing an absent tree goes on to
  // the flush.
  if (ec) return Fail(FileError(ec.value())) != 0;
  return SyncFolder(path.parent_path());
}

namespace {
// The descriptor whose flock the process holds, and how many FolderLocks share it.
int gFolderLockFd = -1;
// Plain integers are enough, because they change only while a FolderLock holds Lock() through
// FGuard.
int gFolderLockDepth = 0;
}  // namespace

// FGuard keeps other threads out for the object's whole life, and the flock keeps out other
// processes. On failure the constructor returns without setting FHeld and leaves the reason in the
// last error.
FolderLock::FolderLock() : FGuard(Lock()) {
  if (gFolderLockDepth > 0) {
    // A nested lock only counts. Opening the folder again and calling flock on that descriptor
    // would wait for the one this process already holds.
    ++gFolderLockDepth;
    FHeld = true;
    return;
  }
  auto home = Home();
  if (!home) return;
  int fd = open(home->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Fail(FileError(errno));
    return;
  }
  // Waits until another process lets go; a signal that interrupts the wait only starts it again.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      Fail(FileError(errno));
      close(fd);
      return;
    }
  }
  gFolderLockFd = fd;
  gFolderLockDepth = 1;
  FHeld = true;
}

FolderLock::~FolderLock() {
  // Only an object that got the lock counts down. FGuard is released after this body has run, so
  // the counter and descriptor still change under Lock().
  if (FHeld && --gFolderLockDepth == 0) {
    close(gFolderLockFd);  // releases the flock
    gFolderLockFd = -1;
  }
}

std::optional<fs::path> CspContainerPath(const std::string& container, bool machine) {
  auto keys = SubFolder({"keys", machine ? "csp-machine" : "csp"});
  if (!keys) return std::nullopt;
  // Hex turns any name into one harmless path component: "a/b" becomes 612f62 and adds no folder
  // level. The parent folders are created here, the container folder itself is not.
  return *keys / Hex(reinterpret_cast<const uint8_t*>(container.data()), container.size());
}

std::optional<fs::path> KspKeyPath(const std::string& name, bool machine) {
  auto keys = SubFolder({"keys", machine ? "ksp-machine" : "ksp"});
  if (!keys) return std::nullopt;
  // Here a key is a single file and not a folder: the name "ab" gives 6162.pem.
  return *keys / (Hex(reinterpret_cast<const uint8_t*>(name.data()), name.size()) + ".pem");
}

fs::path ContainerKeyFile(const fs::path& container, DWORD keySpec) {
  // AT_KEYEXCHANGE is 1, so its key lies in 1.pem, beside the marker 1.exportable.
  return container / (std::to_string(keySpec) + ".pem");
}

fs::path ContainerExportMarker(const fs::path& container, DWORD keySpec) {
  return container / (std::to_string(keySpec) + ".exportable");
}

fs::path ContainerPinFile(const fs::path& container) { return container / "pin"; }

bool RemoveContainer(const fs::path& container) {
  if (DWORD fault = InjectedFault("unlink")) return Fail(fault) != 0;
  // Collects only names the store itself writes, so a file the user put in the folder is not
  // deleted.
  std::vector<fs::path> ours = {ContainerPinFile(container)};
  for (DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE})
    for (const fs::path& file : {ContainerKeyFile(container, keySpec), ContainerExportMarker(container, keySpec)})
      ours.push_back(file);
  std::error_code ec;
  // The listing is finished before anything is unlinked, so the folder does not change under the
  // iterator.
  for (fs::directory_iterator it(container, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (IsTemporaryName(it->path().filename().string())) ours.push_back(it->path());
  if (ec && ec.value() != ENOENT) {
    if (IsPermissionError(ec.value())) NoteInaccessible(container, ec.value(), false);
    return Fail(FileError(ec.value())) != 0;
  }
  for (const fs::path& file : ours) {
    struct stat st;
    if (lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;  // a folder is not what the store wrote
    if (unlink(file.c_str()) != 0 && errno != ENOENT) return FailWriting(container, errno);
  }
  // Flushes the removal of the files before the folder itself goes.
  if (!SyncFolder(container)) return false;
  // rmdir refuses a folder that is not empty, so it both tests for foreign content and removes.
  if (rmdir(container.c_str()) != 0) {
    // What else the folder holds is the user's: it stays with the folder.
    if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return Succeed() != 0;
    return FailWriting(container.parent_path(), errno);
  }
  return SyncFolder(container.parent_path());
}

void NoteDamagedKeyFile(const fs::path& path) { tDamagedKeyFile = path.string(); }

}  // namespace selvaro::wincrypt

extern "C" {

DWORD GetLastError(void) { return selvaro::wincrypt::tLastError; }
void SetLastError(DWORD dwErrCode) { selvaro::wincrypt::tLastError = dwErrCode; }
void SelvaroWinCryptSetPinPrompt(PFN_SELVARO_PIN_PROMPT pfnPrompt, void* pvArg) {
  std::lock_guard guard(selvaro::wincrypt::PromptLock());
  // A null function also drops the argument, so no stale pointer stays behind. Both are replaced
  // under one lock and CurrentPinPrompt cannot see a mixed pair.
  selvaro::wincrypt::PromptSlot() = {pfnPrompt, pfnPrompt != nullptr ? pvArg : nullptr};
}
DWORD SelvaroWinCryptLiveHandles(void) { return static_cast<DWORD>(selvaro::wincrypt::LiveHandles()); }
// The pointer leads into this thread's own string and is good only until the thread notes another
// refusal; copy the text to keep it.
const char* SelvaroWinCryptRefusedFolder(void) { return selvaro::wincrypt::tRefusedFolder.c_str(); }
const char* SelvaroWinCryptRefusedFolderReason(void) { return selvaro::wincrypt::tRefusedReason.c_str(); }
const char* SelvaroWinCryptDamagedKeyFile(void) { return selvaro::wincrypt::tDamagedKeyFile.c_str(); }
const char* SelvaroWinCryptKeptKey(void) { return selvaro::wincrypt::tKeptKey.c_str(); }
const char* SelvaroWinCryptUnreadNamer(void) { return selvaro::wincrypt::tUnreadNamer.c_str(); }
const char* SelvaroWinCryptFailedFile(void) { return selvaro::wincrypt::tFailedFile.c_str(); }
const char* SelvaroWinCryptHome(void) {
  // Holds the text after the return, until the same thread calls again.
  static thread_local std::string home;
  // Asking for the path also creates the store folder if it is missing. When that fails the result
  // is an empty string, with the cause in the last error.
  auto h = selvaro::wincrypt::Home();
  home = h ? h->string() : std::string();
  return home.c_str();
}

}  // extern "C"
