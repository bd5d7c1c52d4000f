// The files of the system stores. stores/<NAME>/ holds each certificate as <id>.cer and each of its
// properties as <id>.p<property>, where <id> is the certificate's SHA-1 in lower-case hex, followed
// for a further copy of the same certificate by "-" and the copy's number. Only these exact names
// count; anything else in the folder (stray copies, FIFOs, temporary files) is ignored.
// An entry exists once its certificate file does: the certificate is written after its properties
// and removed before them, so a crash leaves the entry whole or absent. Properties left without
// their certificate are orphans, which RepairStores removes; an import marks its entry with
// <id>.pending until the certificate is in place, and a removal until its key and properties are
// gone, so that the repair also deletes the key that only such an unfinished entry names.
// Every change is made under the FolderLock.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/wincrypt/internal/WinCryptCore.h"

namespace selvaro::wincrypt {

using Properties = std::map<DWORD, Bytes>;

struct StoredEntry {
  Bytes der;
  Properties props;
};

struct StoreContents {
  std::vector<std::string> order;  // entry ids, by hash and then copy number
  std::map<std::string, StoredEntry> entries;
  std::map<std::string, Properties> orphans;  // properties whose certificate is missing
  // Entries whose certificate file is there but cannot be read (too large, not a regular file):
  // skipped as damaged, their properties kept for a repairing import.
  std::map<std::string, Properties> damaged;
  // Property files that are there but cannot be read (a folder, a FIFO, too large, not open to
  // the user), by entry id, the certificate's file there or not: such a record names no key that
  // anything can know, and no write replaces a folder.
  std::map<std::string, std::set<DWORD>> unreadable;
  std::vector<std::string> pending;           // ids marked by an import not known to have finished
  // Of those, the ids marked by a removal that leaves the key in place (or whose mark cannot be
  // read): their repair deletes no key.
  std::set<std::string> keepKey;
  std::vector<std::string> temporary;         // file names of writes a crash interrupted
};

bool ValidStoreName(const std::string& name);
// stores/<NAME> (the name upper-cased), made when missing and `create` is set; nullopt with the
// last error set otherwise.
std::optional<std::filesystem::path> StoreFolder(const std::string& name, bool create);
// What the folder holds; nullopt (last error set, SelvaroWinCryptRefusedFolder naming it) when it
// cannot be listed, which is never taken for an empty store.
std::optional<StoreContents> ReadStore(const std::filesystem::path& folder);
std::filesystem::path CertificateFile(const std::filesystem::path& folder, const std::string& id);
std::filesystem::path PropertyFile(const std::filesystem::path& folder, const std::string& id, DWORD prop);
// The SHA-1 part of an entry id.
std::string IdHash(const std::string& id);
// The ids of the whole entries of the certificate whose SHA-1 hex is `hash`, in store order.
std::vector<std::string> CopiesOf(const StoreContents& contents, const std::string& hash);
// Makes contents agree with a WriteEntry of `id`, which leaves it a whole entry.
void NoteWritten(StoreContents& contents, const std::string& id, const StoredEntry& entry);
// A free id for a copy of the certificate whose SHA-1 hex is `hash`: the hash itself when free,
// else the hash with the first free copy number.
std::string NewEntryId(const StoreContents& contents, const std::string& hash);

// Writes the entry: its properties first, its certificate last (the certificate file is rewritten
// even when it exists, which repairs a damaged one). Last error set on failure.
bool WriteEntry(const std::filesystem::path& folder, const std::string& id, const StoredEntry& entry);
bool WriteProperty(const std::filesystem::path& folder, const std::string& id, DWORD prop, const Bytes& value);
bool RemoveProperty(const std::filesystem::path& folder, const std::string& id, DWORD prop);
// Removes the entry, its certificate first. False (last error set) only when the certificate is
// still there; properties left behind are orphans for the next repair.
bool RemoveEntry(const std::filesystem::path& folder, const std::string& id, const Properties& props);
// A removal that leaves the entry's key in place says so in its mark, so that no repair deletes
// the key the entry's properties, left without their certificate, still name.
bool MarkPending(const std::filesystem::path& folder, const std::string& id, bool keepKey = false);
bool ClearPending(const std::filesystem::path& folder, const std::string& id);

// ---- key-provider records (property 2) ----
// Stored as provider type, flags and key kind (little-endian), then the container and provider
// names as length-prefixed UTF-8.
struct KeyRecord {
  std::string container, provider;
  DWORD type = 0, flags = 0, keySpec = 0;
};
Bytes SerializeKeyRecord(const KeyRecord& record);
Bytes SerializeKeyRecord(const CRYPT_KEY_PROV_INFO& info);
std::optional<KeyRecord> ParseKeyRecord(const Bytes& stored);
// Whether the properties hold a key record that was read but does not parse (cut, overlong,
// empty): like a record that cannot be read, it may still name a key, though none can be known.
bool RecordDamaged(const Properties& props);
// The record as CERT_KEY_PROV_INFO_PROP_ID hands it out: the structure, then its two strings, the
// string pointers holding offsets from the start that the caller's copy turns into addresses.
std::optional<Bytes> FlattenKeyRecord(const Bytes& stored);
// The CSP container folder or key storage key file that holds the record's key. The container
// name goes through UTF-16 as on its way to CryptAcquireContextW or NCryptOpenKey, so that every
// path finds the key that signing uses (a name that is not UTF-8 included).
std::optional<std::filesystem::path> KeyLocation(const KeyRecord& record);
// Which entries of the system stores name each key: whole entries and those whose certificate
// file is damaged alike, since a damaged entry is repaired with the key it names. An import reads
// it once and tells it its own writes.
class KeyNames {
 public:
  // What the entries of a store read from `folder` name.
  void Add(const std::filesystem::path& folder, const StoreContents& contents);
  // The entry names the key of the record among its properties now, or none.
  void Set(const std::filesystem::path& folder, const std::string& id, const Properties& props);
  // Whether an entry other than `exceptId` of `exceptFolder` names the record's key.
  bool InUse(const KeyRecord& record, const std::filesystem::path& exceptFolder = {},
             const std::string& exceptId = {}) const;
  // What was not read and may name any key, an entry other than `exceptId` of `exceptFolder`:
  // a key record that is there but cannot be read or does not parse, or a store folder that is a
  // symbolic link. A key is deleted only when there is none. The text says which ("the key record
  // <path> cannot be read", "... cannot be parsed"), empty when there is none.
  std::string UnreadNamer(const std::filesystem::path& exceptFolder = {}, const std::string& exceptId = {}) const;
  // A store folder left unread.
  void AddUnreadStore(const std::filesystem::path& folder) { FUnreadStores.push_back(folder); }

 private:
  using Entry = std::pair<std::filesystem::path, std::string>;
  // A store folder under the path it was first seen by: one folder seen under two paths (a bind
  // mount) holds its entries once. `Same` notes it, `SameSeen` only looks it up.
  std::filesystem::path Same(const std::filesystem::path& folder);
  std::filesystem::path SameSeen(const std::filesystem::path& folder) const;
  std::map<std::pair<uint64_t, uint64_t>, std::filesystem::path> FFolders;  // by device and inode
  std::map<Entry, std::filesystem::path> FKeyOf;
  std::map<std::filesystem::path, std::set<Entry>> FNamedBy;
  std::map<Entry, std::string> FUnreadRecords;  // what the removal says of each
  std::vector<std::filesystem::path> FUnreadStores;
};
// Every system store's names as the folders hold them now; nullopt (last error set) when a store
// folder cannot be read, since a key it names would then count as named by none.
std::optional<KeyNames> ReadKeyNames();
// The store folders that are symbolic links, which are not followed (none when the stores cannot
// be listed): what they hold may name any key.
std::vector<std::filesystem::path> LinkedStoreFolders();
// Every key of the user's key folders of one kind (CSP containers, or key storage keys) as the
// record that would name it (a container's with the key exchange kind); keys whose folder cannot
// be listed are not among them.
std::vector<KeyRecord> FolderKeys(bool keyStorage);
// Whether the key a record names is the certificate's own, which a key must be proven before
// anything deletes or replaces it: Own when every key file there has the certificate's public
// half and its private half fits (OwnDamaged when a private half does not), NotOwn when one has
// another public half. Unreadable keys and certificates prove nothing; neither does a missing
// provider module, nor a certificate whose key is of a kind libcrypto does not read (KindNotRead).
// NoAccess: the key's folder or file is not open to the user, so nothing can be proven of it
// (SelvaroWinCryptRefusedFolder names it).
enum class KeyProof { Own, OwnDamaged, NotOwn, Unreadable, CertificateUnreadable, KindNotRead, Missing, NoAccess };
// Asked of the provider module, which reads keys and certificates with libcrypto.
KeyProof ProveRecordKey(const KeyRecord& record, const Bytes& certificateDer);
inline bool ProvenOwn(KeyProof proof) { return proof == KeyProof::Own || proof == KeyProof::OwnDamaged; }
// The keys of the user's key folders that no entry names and that are proven the certificate's
// own: what an entry whose record cannot be read leaves behind.
std::vector<std::filesystem::path> UnnamedKeysOf(const Bytes& certificateDer, const KeyNames& names);
// Deletes the record's key; last error set on failure.
enum class KeyRemoval { Deleted, Missing, Failed };
// Whether the folders' modes let the record's key be deleted whole: a container that can be
// listed and written, in a folder that can be written (a key storage key: its folder). False
// naming the folder that refuses (SelvaroWinCryptRefusedFolder), before anything is deleted.
bool KeyDeletable(const KeyRecord& record);
KeyRemoval RemoveKey(const KeyRecord& record);

// Under the FolderLock: removes what interrupted writes left in the store folder (temporary files,
// orphan properties, marks) and the keys that only unfinished imports or removals name. Run on
// every store opening with onlyMarked, which repairs only the store folders whose file names show
// a mark or a temporary file (cheap when there is nothing to do), so that one more command after a
// crash leaves no key that no certificate names; an import runs it whole. Key files left under a
// temporary name are swept either way. With `read`, each store folder repaired goes into it as
// the repair leaves it, so that an import reads every store once. False (last error set) when a
// store folder cannot be read, which a whole repair does not pass over: the marked-only repair
// leaves such a folder to the opening that reads it.
bool RepairStores(bool onlyMarked = false, std::map<std::filesystem::path, StoreContents>* read = nullptr);

}  // namespace selvaro::wincrypt
