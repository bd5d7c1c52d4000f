// The system stores' files: exact names, entries written properties first and certificate last,
// key-provider records, and the repair of what an interrupted write left behind.
#include "platform/wincrypt/internal/WinCryptStoreFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/wincrypt/internal/WinCryptProviderTable.h"

namespace selvaro::wincrypt {

namespace fs = std::filesystem;

namespace {

// An id is 40 lowercase hex digits, alone for the first copy or followed by "-N" for copy N.
constexpr size_t kHashDigits = 40;
// Bounds both the parsing of ids and the numbers NewEntryId hands out, so that an id written to
// disk can be read back.
constexpr uint32_t kMaxCopy = 999999;

enum class FileKind { Certificate, Property, Pending };
struct EntryFile {
  std::string id;
  FileKind kind;
  // Set for Property files; the other kinds leave it 0.
  DWORD prop = 0;
};

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A decimal number without a leading zero, at most `max`; nullopt for anything else.
std::optional<uint32_t> Decimal(std::string_view text, uint32_t max) {
  // Ten digits are enough for UINT32_MAX, and ten nines still fit the 64-bit sum, so the range is
  // tested once after the loop. Refusing a leading zero gives each number one spelling, and also
  // refuses "0" itself.
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The copy number of an id (1 for the hash alone); nullopt when it is not an id.
std::optional<uint32_t> CopyNumber(std::string_view id) {
  if (id.size() < kHashDigits || !std::all_of(id.begin(), id.begin() + kHashDigits, IsLowerHex)) return std::nullopt;
  if (id.size() == kHashDigits) return 1;
  if (id[kHashDigits] != '-') return std::nullopt;
  auto copy = Decimal(id.substr(kHashDigits + 1), kMaxCopy);
  // "-1" is refused because copy 1 is written as the bare hash; a second spelling would give one
  // copy two names.
  if (!copy || *copy < 2) return std::nullopt;
  return copy;
}

// Store order: by hash, then by copy number.
bool IdBefore(const std::string& a, const std::string& b) {
  int hash = a.compare(0, kHashDigits, b, 0, kHashDigits);
  return hash != 0 ? hash < 0 : *CopyNumber(a) < *CopyNumber(b);
}

// Splits at the first dot, which no id contains: "<id>.cer" is the certificate, "<id>.pending" the
// mark, "<id>.p2" property 2. Names of another form, such as an id with capital hex digits, give
// nullopt, and ReadStore passes over them.
std::optional<EntryFile> ParseFileName(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos || !CopyNumber(name.substr(0, dot))) return std::nullopt;
  EntryFile file{std::string(name.substr(0, dot)), FileKind::Certificate};
  std::string_view suffix = name.substr(dot + 1);
  if (suffix == "cer") return file;
  if (suffix == "pending") {
    file.kind = FileKind::Pending;
    return file;
  }
  if (suffix.size() < 2 || suffix[0] != 'p') return std::nullopt;
  auto prop = Decimal(suffix.substr(1), UINT32_MAX);
  if (!prop) return std::nullopt;
  file.kind = FileKind::Property;
  file.prop = *prop;
  return file;
}

fs::path PendingFile(const fs::path& folder, const std::string& id) { return folder / (id + ".pending"); }

// Lowest byte first whatever the machine's own order: 258 is stored as 02 01 00 00.
void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Moves pos past the number only on success; with fewer than four bytes left, neither pos nor v
// changes.
bool GetU32(const Bytes& b, size_t& pos, uint32_t& v) {
  if (pos + 4 > b.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[pos + i]) << (8 * i);
  pos += 4;
  return true;
}

// The names in a folder; nullopt (last error set) when it cannot be listed to the end.
std::optional<std::vector<fs::path>> Listing(const fs::path& folder) {
  std::vector<fs::path> items;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // The error code is tested before each step, so a listing that breaks off midway ends in the
  // failure below and its partial names are never returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) items.push_back(it->path());
  if (!ec) return items;
  if (IsPermissionError(ec.value())) NoteInaccessible(folder, ec.value(), false);
  Fail(FileError(ec.value()));
  return std::nullopt;
}

// Every system store's folder (none before the first store is made); nullopt (last error set)
// when the stores cannot be listed. A symbolic link under a store's name is not followed: it goes
// into `links` when asked.
std::optional<std::vector<fs::path>> StoreFolders(std::vector<fs::path>* links = nullptr) {
  std::vector<fs::path> folders;
  auto home = Home();
  if (!home) return std::nullopt;
  std::error_code ec;
  // No "stores" folder yet is an empty result, not a failure. The status is taken without
  // following a link.
  if (!fs::exists(fs::symlink_status(*home / "stores", ec))) return folders;
  auto stores = SubFolder({"stores"});
  auto items = stores ? Listing(*stores) : std::nullopt;
  if (!items) return std::nullopt;
  for (const fs::path& item : *items) {
    // Names that StoreFolder would refuse cannot be stores, so stray items here are passed over.
    if (!ValidStoreName(item.filename().string())) continue;
    if (IsPlainFolder(item)) folders.push_back(item);
    else if (links != nullptr && fs::is_symlink(fs::symlink_status(item, ec))) links->push_back(item);
  }
  return folders;
}

// Whether the folder holds a mark or a temporary file, told by the names alone.
bool HasMarks(const fs::path& folder) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const std::string name = item.path().filename().string();
    // Any name ending in ".pending" counts, even with no valid id before it; ReadStore then
    // decides what is really a mark.
    if (IsTemporaryName(name) || name.ends_with(".pending")) return true;
  }
  return false;
}

// Temporary files a crash left in a key folder and in the CSP containers within it.
void SweepKeyFolder(const fs::path& folder) {
  if (!IsPlainFolder(folder)) return;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    std::string name = item.path().filename().string();
    // Only temporary names are removed. Other plain folders are entered in turn, and other files
    // are left as they are.
    if (IsTemporaryName(name)) RemoveFile(item.path());
    else if (IsPlainFolder(item.path())) SweepKeyFolder(item.path());
  }
}

}  // namespace

bool ValidStoreName(const std::string& name) {
  // The name becomes a single path component, so "." and ".." are refused here, and the character
  // set below leaves out the slash.
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

std::optional<fs::path> StoreFolder(const std::string& name, bool create) {
  if (!ValidStoreName(name)) {
    Fail(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  // Upper case makes the name case-insensitive: "My" and "MY" lead to the same folder.
  std::string upper = Upper(name);
  // Without `create`, a store that is not there ends in ERROR_FILE_NOT_FOUND before SubFolder is
  // reached.
  if (!create) {
    auto home = Home();
    if (!home) return std::nullopt;
    if (!IsPlainFolder(*home / "stores" / upper)) {
      Fail(ERROR_FILE_NOT_FOUND);
      return std::nullopt;
    }
  }
  return SubFolder({"stores", upper});
}

fs::path CertificateFile(const fs::path& folder, const std::string& id) { return folder / (id + ".cer"); }

// The property number is written in plain decimal, the form ParseFileName takes back.
fs::path PropertyFile(const fs::path& folder, const std::string& id, DWORD prop) {
  return folder / (id + ".p" + std::to_string(prop));
}

// Reads every file first and joins them afterwards, because a folder lists its names in no fixed
// order and a property may turn up before its certificate. An id with a readable certificate
// becomes an entry, one whose certificate cannot be read goes to `damaged`, and properties with no
// certificate file go to `orphans`. One unreadable file does not fail the whole read.
std::optional<StoreContents> ReadStore(const fs::path& folder) {
  // The folder is refused whole when it is not open to the user, and so is a listing that fails
  // half-way: either would read as a store without those certificates.
  if (faccessat(AT_FDCWD, folder.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
    // Kept at once, since the calls below may change errno.
    const int error = errno;
    if (IsPermissionError(error)) NoteInaccessible(folder, error, false);
    Fail(FileError(error));
    return std::nullopt;
  }
  auto items = Listing(folder);
  if (!items) return std::nullopt;
  StoreContents contents;
  std::map<std::string, Properties> props;
  std::map<std::string, Bytes> certificates;
  std::set<std::string> unreadable;
  for (const fs::path& item : *items) {
    std::string name = item.filename().string();
    if (IsTemporaryName(name)) {
      contents.temporary.push_back(name);
      continue;
    }
    auto file = ParseFileName(name);
    if (!file) continue;
    if (file->kind == FileKind::Pending) {
      contents.pending.push_back(file->id);
      int error = 0;
      auto mark = ReadFile(item, &error);
      // An empty mark lets the key go with the unfinished entry. A mark with content, or one that
      // cannot be read, keeps the key; a mark gone since the listing says nothing.
      if (mark ? !mark->empty() : error != ENOENT) contents.keepKey.insert(file->id);
      continue;
    }
    int error = 0;
    auto data = ReadFile(item, &error);  // only regular files of a sane size, never waiting on a FIFO
    if (!data) {
      if (error == ENOENT) continue;  // removed since the listing: not there
      // Remembered apart from missing certificates: taken for an orphan, the entry would lose its
      // properties in RepairStores.
      if (file->kind == FileKind::Certificate) unreadable.insert(file->id);
      else contents.unreadable[file->id].insert(file->prop);
      continue;
    }
    if (file->kind == FileKind::Certificate) certificates[file->id] = std::move(*data);
    else props[file->id][file->prop] = std::move(*data);
  }
  for (auto& [id, der] : certificates) {
    // Only ids with a readable certificate get an entry and a place in `order`; a certificate
    // without properties is still a whole entry.
    StoredEntry& entry = contents.entries[id];
    entry.der = std::move(der);
    if (auto p = props.find(id); p != props.end()) entry.props = std::move(p->second);
    contents.order.push_back(id);
  }
  for (const std::string& id : unreadable) {
    auto p = props.find(id);
    contents.damaged[id] = p == props.end() ? Properties{} : std::move(p->second);
    // Taken out so that the loop below does not count the same properties as orphans too.
    if (p != props.end()) props.erase(p);
  }
  for (auto& [id, values] : props)
    if (!values.empty() && contents.entries.count(id) == 0) contents.orphans[id] = std::move(values);
  std::sort(contents.order.begin(), contents.order.end(), IdBefore);
  return contents;
}

std::string IdHash(const std::string& id) { return id.substr(0, kHashDigits); }

std::vector<std::string> CopiesOf(const StoreContents& contents, const std::string& hash) {
  std::vector<std::string> ids;
  // The bare hash is the start of each of its copies' ids, so they stand together in the map from
  // this point on, and the walk ends at the first different hash.
  for (auto it = contents.entries.lower_bound(hash); it != contents.entries.end() && IdHash(it->first) == hash; ++it)
    ids.push_back(it->first);
  std::sort(ids.begin(), ids.end(), IdBefore);  // "-10" sorts before "-2" as text
  return ids;
}

// Brings contents already in memory in line with an entry just written, without reading the folder
// again. A new id is inserted at its sorted place, an existing one keeps its place, and the id no
// longer counts as damaged or orphaned.
void NoteWritten(StoreContents& contents, const std::string& id, const StoredEntry& entry) {
  auto at = std::lower_bound(contents.order.begin(), contents.order.end(), id, IdBefore);
  if (at == contents.order.end() || *at != id) contents.order.insert(at, id);
  contents.entries[id] = entry;
  contents.damaged.erase(id);
  contents.orphans.erase(id);
}

// Gives the lowest free id: with the hash and "-2" taken, the next is "-3", and a gap left by a
// removal is filled again. Returns an empty string when every number up to kMaxCopy is taken.
std::string NewEntryId(const StoreContents& contents, const std::string& hash) {
  // Leftovers and marks hold their id as well: a new entry under it would pick up old properties,
  // or be mistaken for the import the mark belongs to.
  auto taken = [&](const std::string& id) {
    return contents.entries.count(id) != 0 || contents.orphans.count(id) != 0 || contents.damaged.count(id) != 0 ||
           std::find(contents.pending.begin(), contents.pending.end(), id) != contents.pending.end();
  };
  if (!taken(hash)) return hash;
  for (uint32_t copy = 2; copy <= kMaxCopy; ++copy) {
    std::string id = hash + "-" + std::to_string(copy);
    if (!taken(id)) return id;
  }
  return {};
}

// Stops at the first failure and leaves what is already written. Since the certificate goes last,
// ReadStore then sees orphaned properties instead of an entry that lacks some. When the id is
// already in use, properties on disk that `entry` does not have stay there.
bool WriteEntry(const fs::path& folder, const std::string& id, const StoredEntry& entry) {
  for (const auto& [prop, value] : entry.props)
    if (!WriteProperty(folder, id, prop, value)) return false;
  return WriteFile(CertificateFile(folder, id), entry.der.data(), entry.der.size());
}

bool WriteProperty(const fs::path& folder, const std::string& id, DWORD prop, const Bytes& value) {
  return WriteFile(PropertyFile(folder, id, prop), value.data(), value.size());
}

bool RemoveProperty(const fs::path& folder, const std::string& id, DWORD prop) {
  return RemoveFile(PropertyFile(folder, id, prop));
}

// The certificate goes first, because without it the entry no longer exists; properties left by an
// interruption are orphans that RepairStores clears. The result tells of the certificate alone.
bool RemoveEntry(const fs::path& folder, const std::string& id, const Properties& props) {
  if (!RemoveFile(CertificateFile(folder, id))) return false;
  // Saved so that a property that fails to go does not change the last error of a removal that
  // succeeded.
  DWORD error = GetLastError();
  for (const auto& item : props) RemoveProperty(folder, id, item.first);
  SetLastError(error);
  return true;
}

bool MarkPending(const fs::path& folder, const std::string& id, bool keepKey) {
  // ReadStore looks only at whether the mark is empty, not at what these bytes say.
  static const uint8_t kKeep[] = {'k', 'e', 'e', 'p'};
  return WriteFile(PendingFile(folder, id), keepKey ? kKeep : nullptr, keepKey ? sizeof kKeep : 0);
}

bool ClearPending(const fs::path& folder, const std::string& id) { return RemoveFile(PendingFile(folder, id)); }

// ---- key-provider records ----

Bytes SerializeKeyRecord(const KeyRecord& record) {
  Bytes b;
  PutU32(b, record.type);
  PutU32(b, record.flags);
  PutU32(b, record.keySpec);
  for (const std::string* name : {&record.container, &record.provider}) {
    PutU32(b, static_cast<uint32_t>(name->size()));
    b.insert(b.end(), name->begin(), name->end());
  }
  return b;
}

// Takes over the two names and three numbers; provider parameters in `info` are not stored.
Bytes SerializeKeyRecord(const CRYPT_KEY_PROV_INFO& info) {
  return SerializeKeyRecord(KeyRecord{ToUtf8(info.pwszContainerName), ToUtf8(info.pwszProvName), info.dwProvType,
                                      info.dwFlags, info.dwKeySpec});
}

// Accepts exactly what SerializeKeyRecord writes; a record that is cut short or has bytes left
// over gives nullopt, which RecordDamaged reports as damage.
std::optional<KeyRecord> ParseKeyRecord(const Bytes& stored) {
  KeyRecord record;
  size_t pos = 0;
  uint32_t n = 0;
  if (!GetU32(stored, pos, record.type) || !GetU32(stored, pos, record.flags) || !GetU32(stored, pos, record.keySpec))
    return std::nullopt;
  for (std::string* name : {&record.container, &record.provider}) {
    // GetU32 leaves pos within the buffer, so the subtraction cannot wrap, whereas pos + n could
    // with a huge length.
    if (!GetU32(stored, pos, n) || n > stored.size() - pos) return std::nullopt;
    name->assign(reinterpret_cast<const char*>(stored.data() + pos), n);
    pos += n;
  }
  if (pos != stored.size()) return std::nullopt;
  return record;
}

// Builds one block: the structure, then both names in UTF-16, each with its terminator. With
// container "ab" and provider "c", the names start at head and head + 6, and the block is head +
// 10 bytes long.
std::optional<Bytes> FlattenKeyRecord(const Bytes& stored) {
  auto record = ParseKeyRecord(stored);
  if (!record) return std::nullopt;
  std::u16string names[2] = {ToUtf16(record->container), ToUtf16(record->provider)};
  size_t head = sizeof(CRYPT_KEY_PROV_INFO);
  size_t size = head + (names[0].size() + 1 + names[1].size() + 1) * sizeof(char16_t);
  // The zero fill supplies both terminators, as only the characters are copied below.
  Bytes flat(size, 0);
  CRYPT_KEY_PROV_INFO info{};
  info.dwProvType = record->type;
  info.dwFlags = record->flags;
  info.dwKeySpec = record->keySpec;
  size_t off0 = head, off1 = head + (names[0].size() + 1) * sizeof(char16_t);
  std::memcpy(flat.data() + off0, names[0].data(), names[0].size() * sizeof(char16_t));
  std::memcpy(flat.data() + off1, names[1].data(), names[1].size() * sizeof(char16_t));
  // The pointer fields hold offsets from the start of the block, not addresses, so the block can
  // be copied freely. Whoever hands it out must add the base address before the names are used.
  info.pwszContainerName = reinterpret_cast<LPWSTR>(off0);
  info.pwszProvName = reinterpret_cast<LPWSTR>(off1);
  std::memcpy(flat.data(), &info, head);
  return flat;
}

std::optional<fs::path> KeyLocation(const KeyRecord& record) {
  // Going through c_str() cuts the name at its first null character, which is also where a reader
  // of the flattened record stops. Both therefore mean the same key.
  const std::string name = ToUtf8(ToUtf16(record.container).c_str());
  if (name.empty()) return std::nullopt;
  bool machine = (record.flags & CRYPT_MACHINE_KEYSET) != 0;
  // Provider type 0 marks a key storage provider's key, kept as a file; any other type is a CSP
  // container, kept as a folder. RemoveKey and KeyDeletable make the same distinction.
  return record.type == 0 ? KspKeyPath(name, machine) : CspContainerPath(name, machine);
}

// An entry without a key record is not damaged; only a record that is there and does not parse is.
bool RecordDamaged(const Properties& props) {
  auto prop = props.find(CERT_KEY_PROV_INFO_PROP_ID);
  return prop != props.end() && !ParseKeyRecord(prop->second);
}

namespace {
// Gives nullopt alike for no record, a record that does not parse and an empty container name.
// Callers that must tell damage apart ask RecordDamaged.
std::optional<fs::path> RecordLocation(const Properties& props) {
  auto prop = props.find(CERT_KEY_PROV_INFO_PROP_ID);
  auto record = prop == props.end() ? std::nullopt : ParseKeyRecord(prop->second);
  return record ? KeyLocation(*record) : std::nullopt;
}
}  // namespace

// Gives a folder one path however it is reached: the first path seen for a device and inode stands
// for all later ones. Entries are compared by path, so without this a folder reached in two ways
// would count as two namers of a key.
fs::path KeyNames::Same(const fs::path& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return folder;
  return FFolders.try_emplace({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}, folder)
      .first->second;
}

// The lookup half of Same: it records nothing, and returns an empty, missing or unseen folder as
// given.
fs::path KeyNames::SameSeen(const fs::path& folder) const {
  struct stat st {};
  if (folder.empty() || stat(folder.c_str(), &st) != 0) return folder;
  auto seen = FFolders.find({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  return seen == FFolders.end() ? folder : seen->second;
}

void KeyNames::Add(const fs::path& seenAs, const StoreContents& contents) {
  const fs::path folder = Same(seenAs);
  // Set clears any unread note for its entry, so it has to run before the loop that adds those
  // notes.
  for (const auto& [id, entry] : contents.entries) Set(folder, id, entry.props);
  // A damaged certificate still has its key record, so its key counts as named and is not deleted
  // as unused.
  for (const auto& [id, props] : contents.damaged) Set(folder, id, props);
  // A record that cannot be read may name any key: counted for entries whose certificate file is
  // there (whole or damaged), not for properties left without one.
  for (const auto& [id, props] : contents.unreadable)
    if (props.count(CERT_KEY_PROV_INFO_PROP_ID) != 0 && (contents.entries.count(id) != 0 || contents.damaged.count(id) != 0))
      FUnreadRecords[Entry{folder, id}] =
          "the key record " + PropertyFile(folder, id, CERT_KEY_PROV_INFO_PROP_ID).string() + " cannot be read";
}

// Returns, in words, the first thing that might name a key unknown to us, or an empty string if
// there is none. The excepted entry's own record is skipped, but a linked store counts in any
// case.
std::string KeyNames::UnreadNamer(const fs::path& exceptFolder, const std::string& exceptId) const {
  const Entry except{SameSeen(exceptFolder), exceptId};
  for (const auto& [entry, said] : FUnreadRecords)
    if (entry != except) return said;
  for (const fs::path& folder : FUnreadStores)
    return "the store folder " + folder.string() + " is a symbolic link, which is not followed";
  return {};
}

void KeyNames::Set(const fs::path& seenAs, const std::string& id, const Properties& props) {
  const fs::path folder = Same(seenAs);
  const Entry entry{folder, id};
  FUnreadRecords.erase(entry);  // written anew
  // FKeyOf and FNamedBy mirror each other and change together, which is why the lookup below needs
  // no test. The old link goes first, so an entry whose record changed or vanished no longer holds
  // its former key.
  if (auto old = FKeyOf.find(entry); old != FKeyOf.end()) {
    auto named = FNamedBy.find(old->second);
    named->second.erase(entry);
    // No empty sets are kept: a location in FNamedBy has at least one namer.
    if (named->second.empty()) FNamedBy.erase(named);
    FKeyOf.erase(old);
  }
  if (auto location = RecordLocation(props)) {
    FKeyOf[entry] = *location;
    FNamedBy[*location].insert(entry);
  } else if (RecordDamaged(props)) {
    // Cut or overlong, its container name may still be whole: it may name any key.
    FUnreadRecords[entry] =
        "the key record " + PropertyFile(folder, id, CERT_KEY_PROV_INFO_PROP_ID).string() + " cannot be parsed";
  }
}

bool KeyNames::InUse(const KeyRecord& record, const fs::path& exceptFolder, const std::string& exceptId) const {
  auto location = KeyLocation(record);
  if (!location) return false;
  auto named = FNamedBy.find(*location);
  if (named == FNamedBy.end()) return false;
  // The count is 1 if the excepted entry names this key and 0 if not. One namer that is the
  // exception gives 1 > 1, not in use; a second namer gives 2 > 1, in use.
  return named->second.size() > named->second.count(Entry{SameSeen(exceptFolder), exceptId});
}

std::vector<fs::path> LinkedStoreFolders() {
  std::vector<fs::path> links;
  // The result is not needed here; if the stores cannot be listed, the returned list is empty.
  StoreFolders(&links);
  return links;
}

// All or nothing: with one store missing from the result, a key that only its entries name would
// look unused and could be deleted.
std::optional<KeyNames> ReadKeyNames() {
  std::vector<fs::path> links;
  auto folders = StoreFolders(&links);
  if (!folders) return std::nullopt;
  KeyNames names;
  for (const fs::path& link : links) names.AddUnreadStore(link);
  for (const fs::path& folder : *folders) {
    auto contents = ReadStore(folder);
    if (!contents) return std::nullopt;
    names.Add(folder, *contents);
  }
  return names;
}

// Rebuilds key records from file names alone, without opening a key. The name is the container
// name in hex, so "6162.pem" stands for "ab"; CSP containers are folders and have no ending.
// Folders that are missing or cannot be listed give an empty list.
std::vector<KeyRecord> FolderKeys(bool keyStorage) {
  std::vector<KeyRecord> keys;
  const char* kind = keyStorage ? "ksp" : "csp";
  auto home = Home();
  if (!home || !IsPlainFolder(*home / "keys" / kind)) return keys;
  auto folder = SubFolder({"keys", kind});
  auto items = folder ? Listing(*folder) : std::nullopt;
  if (!items) return keys;
  for (const fs::path& item : *items) {
    std::string file = item.filename().string();
    if (keyStorage && !file.ends_with(".pem")) continue;
    auto name = FromHex(keyStorage ? file.substr(0, file.size() - 4) : file);
    // Names that are not hex, or decode to nothing, belong to no container.
    if (!name || name->empty()) continue;
    keys.push_back(keyStorage ? KeyRecord{*name, ToUtf8(kKspName), 0, 0, CERT_KEY_IN_STORAGE_PROVIDER}
                              : KeyRecord{*name, ToUtf8(kAesProviderName), PROV_RSA_AES, 0, AT_KEYEXCHANGE});
  }
  return keys;
}

// Has the provider test whether the record's key belongs to the certificate. No provider, an empty
// or oversized certificate, a failed call and an answer beyond the known values all end as
// CertificateUnreadable, so a failure never passes for proof.
KeyProof ProveRecordKey(const KeyRecord& record, const Bytes& certificateDer) {
  const ProviderTable* provider = Provider();
  const Bytes stored = SerializeKeyRecord(record);
  DWORD proof = 0;
  if (provider == nullptr || certificateDer.empty() || certificateDer.size() > kMaxStoreFileSize ||
      !provider->ProveKey(stored.data(), static_cast<DWORD>(stored.size()), certificateDer.data(),
                          static_cast<DWORD>(certificateDer.size()), &proof) ||
      proof > static_cast<DWORD>(KeyProof::NoAccess))
    return KeyProof::CertificateUnreadable;
  return static_cast<KeyProof>(proof);
}

// Finds keys that belong to this certificate but that no entry in `names` refers to. InUse is
// asked first, so the provider is called only for unnamed keys.
std::vector<fs::path> UnnamedKeysOf(const Bytes& certificateDer, const KeyNames& names) {
  std::vector<fs::path> found;
  for (bool keyStorage : {false, true})
    for (const KeyRecord& record : FolderKeys(keyStorage))
      if (!names.InUse(record) && ProvenOwn(ProveRecordKey(record, certificateDer)))
        if (auto location = KeyLocation(record)) found.push_back(*location);
  return found;
}

// Tests the permissions a deletion needs, without deleting anything, and sets the last error on
// refusal. Removing a key file takes write access to its folder, not to the file. A container is
// itself a folder, so it must also be open for listing and for emptying.
bool KeyDeletable(const KeyRecord& record) {
  auto location = KeyLocation(record);
  if (!location) return false;
  auto allows = [](const fs::path& folder, int access, bool writing) {
    if (faccessat(AT_FDCWD, folder.c_str(), access, AT_EACCESS) == 0) return true;
    const int error = errno;
    NoteInaccessible(folder, error, writing);
    Fail(FileError(error));
    return false;
  };
  if (record.type != 0 && (!allows(*location, R_OK | X_OK, false) || !allows(*location, W_OK | X_OK, true)))
    return false;
  return allows(location->parent_path(), W_OK | X_OK, true);
}

// Keeps "nothing there" apart from "could not be deleted": RepairStores holds on to its mark only
// for Failed, and would otherwise retry for a key that is already gone.
KeyRemoval RemoveKey(const KeyRecord& record) {
  auto location = KeyLocation(record);
  if (!location) return KeyRemoval::Missing;
  if (record.type == 0) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*location, ec))) return KeyRemoval::Missing;
    return RemoveFile(*location) ? KeyRemoval::Deleted : KeyRemoval::Failed;
  }
  if (!IsPlainFolder(*location)) return KeyRemoval::Missing;
  return RemoveContainer(*location) ? KeyRemoval::Deleted : KeyRemoval::Failed;
}

// Finishes or undoes what an interruption left. With `onlyMarked`, stores without marks are passed
// over and unreadable ones skipped; otherwise the first unreadable store fails the repair. An
// import cut off before its certificate leaves a mark and orphaned properties: its key goes first
// if nothing else names it, then the properties, then the mark. `read`, if given, receives each
// visited store as it stands afterwards.
bool RepairStores(bool onlyMarked, std::map<fs::path, StoreContents>* read) {
  std::optional<KeyNames> names;  // read only when an unfinished import's key is to go
  auto folders = StoreFolders();
  if (!folders) return onlyMarked;
  for (const fs::path& folder : *folders) {
    if (onlyMarked && !HasMarks(folder)) continue;
    auto found = ReadStore(folder);
    if (!found) {
      if (onlyMarked) continue;
      return false;
    }
    StoreContents& contents = *found;
    for (const std::string& name : contents.temporary) RemoveFile(folder / name);
    contents.temporary.clear();
    std::set<std::string> kept;  // unfinished imports whose key cannot be deleted now: tried again next time
    for (const std::string& id : contents.pending) {
      if (contents.entries.count(id) != 0) {
        ClearPending(folder, id);  // an import finished but for its mark, or a removal not begun
        continue;
      }
      auto orphan = contents.orphans.find(id);
      // No properties means no record of a key; only the mark remains, and it is cleared below.
      if (orphan == contents.orphans.end()) continue;
      auto prop = orphan->second.find(CERT_KEY_PROV_INFO_PROP_ID);
      auto record = prop == orphan->second.end() ? std::nullopt : ParseKeyRecord(prop->second);
      if (!record) continue;
      // A removal that leaves the key says so in its mark: the properties go, the key stays.
      if (contents.keepKey.count(id) != 0) continue;
      // Read once and reused for later stores, since it means reading them all; after a failure
      // the next mark tries again.
      if (!names) names = ReadKeyNames();
      // Without every store's names read, the key may be another entry's: it stays for a later
      // repair, as it does while something that may name it cannot be read.
      if (!names || !names->UnreadNamer(folder, id).empty()) kept.insert(id);
      else if (!names->InUse(*record, folder, id) && RemoveKey(*record) == KeyRemoval::Failed) kept.insert(id);
    }
    // Properties go before the mark, so that an interrupted repair finds its work again.
    for (auto orphan = contents.orphans.begin(); orphan != contents.orphans.end();) {
      // The key record is among these properties; without it the next repair could not tell which
      // key to delete.
      if (kept.count(orphan->first) != 0) {
        ++orphan;
        continue;
      }
      for (const auto& item : orphan->second) RemoveProperty(folder, orphan->first, item.first);
      orphan = contents.orphans.erase(orphan);
    }
    // Marks of whole entries were cleared above, and kept ones stay so that the next repair takes
    // them up again.
    for (const std::string& id : contents.pending)
      if (contents.entries.count(id) == 0 && kept.count(id) == 0) ClearPending(folder, id);
    if (read != nullptr) {
      // Only marks still on disk are passed on, so the caller's contents match the folder.
      contents.pending.assign(kept.begin(), kept.end());
      (*read)[folder] = std::move(contents);
    }
  }
  // Every opening: a key written under a temporary name is a private key in the clear that no
  // certificate names. (Writes are made under the folder lock, so no writer is still at it.)
  if (auto home = Home())
    for (const char* kind : {"csp", "csp-machine", "ksp", "ksp-machine"}) SweepKeyFolder(*home / "keys" / kind);
  return true;
}

}  // namespace selvaro::wincrypt
