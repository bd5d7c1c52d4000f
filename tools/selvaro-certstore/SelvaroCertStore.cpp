// selvaro-certstore: the user's way to put certificates with their private keys into the "MY" store
// of the platform stand-in, to list that store and to remove from it.
//   selvaro-certstore import [--ksp] FILE.p12   (password asked without echo, or read from stdin)
//   selvaro-certstore list             (position, SHA-1 thumbprint it is filed under, subject, private key)
//   selvaro-certstore remove N|SHA1    (a position of list, or the certificate's SHA-1 thumbprint)
// Options may stand before or after the file. Exit status: 0 done, 1 refused or invalid, 2 error.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBStrUtils.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWinStoreKey.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: selvaro-certstore import [--ksp] FILE.p12\n"
               "       selvaro-certstore list\n"
               "       selvaro-certstore remove N|SHA1\n");
  return 1;
}

// The password from the terminal without echo, or the first line of a redirected stdin.
bool ReadPassword(std::string& password) {
  bool tty = isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "Password: ");
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return false;
  }
  bool ok = static_cast<bool>(std::getline(std::cin, password)) || std::cin.eof();
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return ok;
}

void Wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

struct Described {
  std::string name;  // the subject's common name
  int bits = 0;      // the public key's size
  bool ec = false;   // an elliptic-curve key, which only the key storage provider keeps
  bool readable = false;
  // The name in quotes, as the import's messages show it.
  std::string Quoted() const { return readable ? "\"" + name + "\"" : name; }
};

Described Describe(const BYTE* der, DWORD size) {
  Described d{"(unreadable certificate)"};
  try {
    selvaro::TElX509Certificate cert;
    cert.LoadFromBuffer(der, static_cast<int32_t>(size));
    d.name = selvaro::ToUTF8(cert.GetSubjectName().CommonName);
    d.readable = true;
    d.bits = cert.GetPublicKeySize();
    d.ec = cert.GetPublicKeyAlgorithm() == selvaro::SB_CERT_ALGORITHM_EC;
  } catch (const std::exception&) {
  }
  return d;
}

struct ImportRun {
  std::string file;
  std::string iterations;  // what a refused file asked for
  std::string cipher;      // what a refused file is encrypted with
  std::string digest;      // what a refused file's MAC is made with
  std::string scrypt;      // the scrypt parameters of a refused file
  DWORD scryptMemory = 0;  // the MiB they need, which libcrypto does not grant; 0 for too much work
  bool damagedKey = false; // a key of the file was refused as damaged
  bool blocked = false;    // a folder stood where a file of an entry belongs
};

// Where the import says a certificate's key is: an elliptic-curve key always, and a key that a
// repair found in place, may be elsewhere than the user asked.
const char* KeyPlace(DWORD where) {
  return where == SELVARO_IMPORT_KSP ? "key storage provider" : "cryptographic service provider";
}

void OnImportEvent(DWORD event, const BYTE* der, DWORD size, DWORD error, void* arg) {
  auto& run = *static_cast<ImportRun*>(arg);
  if (event == SELVARO_IMPORT_FOLDER_IN_THE_WAY) {
    run.blocked = true;
    const std::string folder(reinterpret_cast<const char*>(der), size);
    std::fprintf(stderr, "selvaro-certstore: %s is a folder where %s, so the import cannot write %s there; remove it, "
                 "then import again\n", folder.c_str(),
                 error == 0 ? "a certificate file belongs" : error == CERT_KEY_PROV_INFO_PROP_ID
                                                             ? "a certificate's key record belongs"
                                                             : "a certificate's property file belongs",
                 error == 0 ? "the certificate" : error == CERT_KEY_PROV_INFO_PROP_ID ? "the record" : "it");
    return;
  }
  if (event == SELVARO_IMPORT_COSTLY_DERIVATION) {
    if (der != nullptr) run.scrypt.assign(reinterpret_cast<const char*>(der), size);
    run.scryptMemory = error;
    return;
  }
  if (event == SELVARO_IMPORT_TOO_MANY_ITERATIONS || event == SELVARO_IMPORT_CIPHER_UNAVAILABLE ||
      event == SELVARO_IMPORT_DIGEST_UNAVAILABLE) {
    std::string& text = event == SELVARO_IMPORT_TOO_MANY_ITERATIONS ? run.iterations
                        : event == SELVARO_IMPORT_CIPHER_UNAVAILABLE ? run.cipher
                                                                      : run.digest;
    if (der != nullptr) text.assign(reinterpret_cast<const char*>(der), size);
    return;
  }
  Described cert = der != nullptr ? Describe(der, size) : Described{};
  const std::string quoted = cert.Quoted();
  const char* name = quoted.c_str();
  switch (event) {
    case SELVARO_IMPORT_NO_MAC:
      std::fprintf(stderr, "selvaro-certstore: %s has no MAC: its integrity cannot be checked\n", run.file.c_str());
      break;
    case SELVARO_IMPORT_ADDED:
      std::printf("imported %s with its %d-bit %s private key into MY (%s)\n", name, cert.bits, cert.ec ? "EC" : "RSA",
                  KeyPlace(error));
      break;
    case SELVARO_IMPORT_REPAIRED:
      std::printf("repaired %s in MY: its damaged entry was replaced, with its %d-bit %s private key (%s)\n", name,
                  cert.bits, cert.ec ? "EC" : "RSA", KeyPlace(error));
      break;
    case SELVARO_IMPORT_PRESENT:
      std::printf("%s is already in MY with its private key; left as it was\n", name);
      break;
    case SELVARO_IMPORT_CHAIN_ADDED:
      std::printf("chain certificate %s added to CA\n", name);
      break;
    case SELVARO_IMPORT_CHAIN_PRESENT:
      std::printf("chain certificate %s is already in CA\n", name);
      break;
    case SELVARO_IMPORT_CHAIN_FAILED:
      std::fprintf(stderr, "selvaro-certstore: chain certificate %s not added to CA (0x%08X)\n", name, error);
      break;
    case SELVARO_IMPORT_OLD_KEY_KEPT: {
      const std::string why =
          error == SELVARO_KEY_MAY_BE_NAMED ? std::string(SelvaroWinCryptUnreadNamer()) + ", so a certificate there may name it"
          : error == SELVARO_KEY_NOT_ITS_OWN ? "it is not that certificate's key (another public key)"
          : error == SELVARO_KEY_NO_ACCESS ? "it " + std::string(SelvaroWinCryptRefusedFolderReason()) +
                                                 ", so nothing proves it that certificate's"
                                           : "it cannot be read as a key, so nothing proves it that certificate's";
      std::fprintf(stderr, "selvaro-certstore: the damaged entry of %s named a key that stays at %s: %s\n", name,
                   SelvaroWinCryptKeptKey(), why.c_str());
      break;
    }
    case SELVARO_IMPORT_KEY_DAMAGED:
      run.damagedKey = true;
      std::fprintf(stderr,
                   "selvaro-certstore: the private key of %s in %s is damaged: its private half does not belong to "
                   "its public half, so it would sign what its certificate refuses\n",
                   name, run.file.c_str());
      break;
    case SELVARO_IMPORT_KEY_SKIPPED:
      if (der == nullptr) std::fprintf(stderr, "selvaro-certstore: skipped a private key that has no certificate in %s\n", run.file.c_str());
      else if (error == NTE_BAD_PUBLIC_KEY)
        std::fprintf(stderr,
                     "selvaro-certstore: skipped %s: its certificate gives its RSA key's algorithm parameters other "
                     "than NULL, so the store cannot read the key as RSA\n",
                     name);
      else std::fprintf(stderr, "selvaro-certstore: skipped %s: its private key is neither RSA nor EC on P-256, P-384 or P-521\n", name);
      break;
  }
}

// No PKCS#12 file with a certificate and its key comes near this size.
constexpr size_t kMaxPfxSize = 1 << 20;

// The file's bytes, or false after saying why it is no .p12 file: checked before the password is
// asked, so that a folder, a device or a huge file is refused at once. O_NONBLOCK: a FIFO must not
// hold the open up before the type check.
bool ReadPfxFile(const std::string& file, std::vector<uint8_t>& data) {
  const char* f = file.c_str();
  int fd = open(f, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    // A socket cannot be opened at all: it is named for what it is, as a FIFO is.
    if (stat(f, &st) == 0 && S_ISSOCK(st.st_mode))
      std::fprintf(stderr, "selvaro-certstore: %s is a device, FIFO or socket, not a PKCS#12 file; nothing imported\n", f);
    else
      std::fprintf(stderr, "selvaro-certstore: cannot read %s: %s; nothing imported\n", f, std::strerror(error));
    return false;
  }
  struct stat st {};
  const char* refused = nullptr;
  if (fstat(fd, &st) != 0) refused = "cannot be examined";
  else if (S_ISDIR(st.st_mode)) refused = "is a folder, not a PKCS#12 file";
  else if (!S_ISREG(st.st_mode)) refused = "is a device, FIFO or socket, not a PKCS#12 file";
  else if (st.st_size == 0) refused = "is empty";
  else if (static_cast<uint64_t>(st.st_size) > kMaxPfxSize) refused = "is larger than 1 MiB, too large for a PKCS#12 certificate file";
  // Read up to one byte past the limit: the file may have grown since fstat.
  while (refused == nullptr) {
    uint8_t buffer[65536];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) refused = "cannot be read";
    else if (got == 0) break;
    else data.insert(data.end(), buffer, buffer + got);
    if (data.size() > kMaxPfxSize) refused = "is larger than 1 MiB, too large for a PKCS#12 certificate file";
  }
  close(fd);
  if (refused == nullptr && data.empty()) refused = "is empty";
  if (refused != nullptr) {
    std::fprintf(stderr, "selvaro-certstore: %s %s; nothing imported\n", f, refused);
    data.clear();
    return false;
  }
  return true;
}

bool IsFolder(const char* path) {
  struct stat st {};
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// For access denied by a folder of the store (or a key file) that is not private or not open to
// the user: which, why and what it must be, then what the command did. False when the error has
// another cause.
bool ExplainRefusedFolder(DWORD error, const char* outcome = "nothing done") {
  const std::string path = SelvaroWinCryptRefusedFolder();
  const std::string reason = SelvaroWinCryptRefusedFolderReason();
  if ((error != ERROR_ACCESS_DENIED && error != NTE_PERM) || path.empty()) return false;
  struct stat st {};
  const bool file = reason.starts_with("cannot be") && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::fprintf(stderr, "selvaro-certstore: the store %s %s %s; it must be %s of your own, private to you (mode %s); %s\n",
               file ? "file" : "folder", path.c_str(), reason.c_str(), file ? "a file" : "a folder", file ? "0600" : "0700",
               outcome);
  return true;
}

// Why a file of the store that was there could not be read, as the user can fix it.
std::string WhyUnreadable(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a folder";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (static_cast<uint64_t>(st.st_size) > (uint64_t{1} << 20)) return "is larger than 1 MiB";
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return "cannot be read";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("cannot be opened: ") + std::strerror(errno) + " (mode " + mode + ")";
}

int Import(const std::string& file, bool ksp) {
  std::vector<uint8_t> data;
  if (!ReadPfxFile(file, data)) return 1;
  std::string password;
  if (!ReadPassword(password)) {
    std::fprintf(stderr, "selvaro-certstore: no password read\n");
    return 1;
  }
  ImportRun run;
  run.file = file;
  BOOL ok = SelvaroWinCryptImportPfxEx(data.data(), static_cast<DWORD>(data.size()), password.c_str(),
                                       ksp ? SELVARO_IMPORT_KSP : 0, OnImportEvent, &run);
  DWORD err = GetLastError();
  Wipe(password);
  std::fflush(stdout);
  if (ok) return 0;
  const char* f = file.c_str();
  constexpr char kDone[] = "what is listed above was done, nothing else";
  switch (err) {
    case ERROR_INVALID_PASSWORD:
      std::fprintf(stderr, "selvaro-certstore: wrong password; nothing imported\n");
      return 1;
    case CRYPT_E_EXISTS:
      std::fprintf(stderr, "selvaro-certstore: everything in %s is in the stores already; nothing imported\n", f);
      return 1;
    case CRYPT_E_ASN1_BADTAG:
      std::fprintf(stderr, "selvaro-certstore: %s is not a PKCS#12 file; nothing imported\n", f);
      return 1;
    case NTE_BAD_DATA:
      if (run.damagedKey)
        std::fprintf(stderr, "selvaro-certstore: %s holds a damaged private key; nothing imported\n", f);
      else
        std::fprintf(stderr, "selvaro-certstore: %s is damaged: its contents do not decode; nothing imported\n", f);
      return 1;
    case ERROR_INVALID_DATA:
      if (!run.scrypt.empty() && run.scryptMemory == 0)
        std::fprintf(stderr,
                     "selvaro-certstore: %s asks for scrypt with %s for its password derivation, far more work than "
                     "any exporter asks for (at most %u for N times r times p are taken); refused unread, nothing "
                     "imported\n",
                     f, run.scrypt.c_str(), SELVARO_MAX_PFX_ITERATIONS);
      else if (!run.scrypt.empty())
        std::fprintf(stderr,
                     "selvaro-certstore: %s asks for scrypt with %s for its password derivation, which needs %s%u MiB "
                     "of memory, more than this system's libcrypto allows; refused unread, nothing imported\n",
                     f, run.scrypt.c_str(), run.scryptMemory == 0xFFFFFFFFu ? "over " : "",
                     run.scryptMemory);
      else if (run.iterations.starts_with("-") || run.iterations.starts_with("below") || run.iterations == "0")
        std::fprintf(stderr,
                     "selvaro-certstore: %s asks for %s iterations of its password derivation, which is no count "
                     "of iterations; refused unread, nothing imported\n",
                     f, run.iterations.c_str());
      else
        std::fprintf(stderr,
                     "selvaro-certstore: %s asks for %s iterations of its password derivation, far more than any "
                     "exporter uses (at most %u are taken); refused unread, nothing imported\n",
                     f, run.iterations.c_str(), SELVARO_MAX_PFX_ITERATIONS);
      return 1;
    case CRYPT_E_UNKNOWN_ALGO:
      if (!run.digest.empty())
        std::fprintf(stderr,
                     "selvaro-certstore: %s is protected by a MAC over %s, a digest this system's libcrypto does "
                     "not offer, so its password cannot be checked; nothing imported\n",
                     f, run.digest.c_str());
      else
        std::fprintf(stderr,
                     "selvaro-certstore: %s is encrypted with %s, which this system's libcrypto does not offer; "
                     "nothing imported\n",
                     f, run.cipher.c_str());
      return 1;
    case NTE_BAD_KEY:
      std::fprintf(stderr, "selvaro-certstore: %s holds no certificate with its private key; nothing imported\n", f);
      return 1;
    case NTE_BAD_ALGID:
      std::fprintf(stderr, "selvaro-certstore: %s holds no RSA or EC private key with its certificate; nothing imported\n", f);
      return 1;
    case NTE_BAD_PUBLIC_KEY:
      std::fprintf(stderr,
                   "selvaro-certstore: %s holds no private key with a certificate the store can read it by: each RSA "
                   "key's certificate gives its algorithm parameters other than NULL; nothing imported\n",
                   f);
      return 1;
    default:
      if (ExplainRefusedFolder(err, kDone)) return 2;
      if (err == ERROR_WRITE_FAULT && run.blocked) {
        std::fprintf(stderr, "selvaro-certstore: %s\n", kDone);
        return 2;
      }
      if (const std::string failed = SelvaroWinCryptFailedFile(); !failed.empty())
        std::fprintf(stderr, "selvaro-certstore: import failed: %s; %s\n", failed.c_str(), kDone);
      else
        std::fprintf(stderr, "selvaro-certstore: import failed (0x%08X); %s\n", err, kDone);
      return 2;
  }
}

// The certificates of "MY" in store order; each context is owned by the caller.
std::vector<PCCERT_CONTEXT> Certificates(HCERTSTORE store) {
  std::vector<PCCERT_CONTEXT> list;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c))
    list.push_back(CertDuplicateCertificateContext(c));
  return list;
}

std::string HexOf(const BYTE* sha, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[sha[i] >> 4]);
    hex.push_back(kDigits[sha[i] & 15]);
  }
  return hex;
}

// The SHA-1 thumbprint in lower-case hex under which the certificate is filed, which remove takes:
// its own, or for an entry whose file was cut or replaced the one it was filed under. Empty when
// it cannot be had.
std::string Thumbprint(PCCERT_CONTEXT c) {
  BYTE sha[20];
  const char* key = nullptr;
  if (SelvaroWinCryptMisfiledEntry(c, sha, &key)) return HexOf(sha, sizeof sha);
  DWORD size = sizeof sha;
  if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, sha, &size) || size != sizeof sha) return {};
  return HexOf(sha, sizeof sha);
}

// The files of the certificate's entry that are there but cannot be read, with the property each
// stands for: what the listing says of them, and what a removal may leave behind.
std::vector<std::pair<std::string, DWORD>> UnreadableFiles(PCCERT_CONTEXT c) {
  std::vector<std::pair<std::string, DWORD>> files;
  DWORD prop = 0;
  for (DWORD i = 0; const char* path = SelvaroWinCryptUnreadableProperty(c, i, &prop); ++i) files.push_back({path, prop});
  return files;
}

// Subject and key, as list shows them after the position and the thumbprint.
std::string Line(PCCERT_CONTEXT c) {
  const Described cert = Describe(c->pbCertEncoded, c->cbCertEncoded);
  BYTE filed[20];
  const char* key = nullptr;
  // Its record is no key of the certificate the file now holds, and removal leaves that key where
  // it is: both said here.
  if (SelvaroWinCryptMisfiledEntry(c, filed, &key)) {
    std::string text = cert.name + "\tno private key (damaged: its file does not hold the certificate filed under this "
                       "thumbprint";
    if (*key != 0) text += std::string("; its record names the key at ") + key;
    return text + ")";
  }
  // A record that cannot be read names no key anyone can know.
  for (const auto& [path, prop] : UnreadableFiles(c))
    if (prop == CERT_KEY_PROV_INFO_PROP_ID)
      return cert.name + "\tno private key (damaged: its key record " + path + " " + WhyUnreadable(path) + ")";
  // Nor does one that was read but does not parse, though the container name in it may be whole.
  if (const char* record = SelvaroWinCryptDamagedKeyRecord(c))
    return cert.name + "\tno private key (damaged: its key record " + record + " cannot be parsed)";
  // The provider's own answer, the acquisition a signature makes: list and signing never differ.
  return cert.name + "\t" + selvaro::winstore::StoreKeyText(c);
}

int CannotOpen(const char* name) {
  const DWORD error = GetLastError();
  if (!ExplainRefusedFolder(error)) std::fprintf(stderr, "selvaro-certstore: cannot open %s (0x%08X)\n", name, error);
  return 2;
}

int List() {
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  if (store == nullptr) return CannotOpen("MY");
  auto list = Certificates(store);
  for (size_t i = 0; i < list.size(); ++i) {
    std::printf("%zu\t%s\t%s\n", i, Thumbprint(list[i]).c_str(), Line(list[i]).c_str());
    CertFreeCertificateContext(list[i]);
  }
  std::fflush(stdout);
  int rc = 0;
  // What the listing could not show: damaged certificate files, and a folder or key file of the
  // store that is not private or not open to the user, whose keys the lines above could not reach.
  for (DWORD i = 0; const char* path = SelvaroWinCryptDamagedCertificate(store, i); ++i) {
    const std::string why = WhyUnreadable(path);
    // An import writes the certificate file anew over anything but a folder.
    if (why == "is a folder")
      std::fprintf(stderr, "selvaro-certstore: skipped %s: damaged, it is a folder where a certificate file belongs; "
                   "remove it, then import its .p12 again\n", path);
    else if (why.starts_with("cannot be opened"))
      std::fprintf(stderr, "selvaro-certstore: skipped %s: it %s; importing its .p12 again replaces it\n", path,
                   why.c_str());
    else
      std::fprintf(stderr, "selvaro-certstore: skipped %s: damaged, it cannot be read as a certificate (it %s); "
                   "importing its .p12 again repairs it\n", path, why.c_str());
  }
  if (ExplainRefusedFolder(ERROR_ACCESS_DENIED)) rc = 2;
  CertCloseStore(store, 0);
  return rc;
}

// A SHA-1 thumbprint as typed: 40 hexadecimal digits in either case, colons between bytes allowed.
bool ParseThumbprint(const std::string& text, std::string& hex) {
  hex.clear();
  for (char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return hex.size() == 40;
}

// " (0x0000001D)": a code as the messages show one.
std::string FormatCode(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, " (0x%08X)", code);
  return text;
}

// Removes one certificate of MY (at position n of list) and says what became of it and its key.
int RemoveOne(PCCERT_CONTEXT cert, unsigned long n) {
  const std::string line = Line(cert);
  const size_t tab = line.find('\t');
  std::string keyColumn = line.substr(tab + 1);
  const std::string what = Thumbprint(cert) + "\t" + line.substr(0, tab);
  const auto unreadable = UnreadableFiles(cert);
  selvaro::winstore::TStoreKeyRecord record;
  const bool hadRecord = selvaro::winstore::ReadStoreKeyRecord(cert, record);
  DWORD key = SELVARO_KEY_NONE;
  if (!SelvaroWinCryptRemoveCertificate(cert, &key)) {
    const DWORD error = GetLastError();
    // Another command removed it since the listing above: what was read of it is no longer so.
    if (error == CRYPT_E_NOT_FOUND) {
      std::fprintf(stderr, "selvaro-certstore: %lu is no longer in MY: another command removed it meanwhile; nothing "
                   "done\n", n);
      return 1;
    }
    // What the file system refused is named with its reason; a bare code only when nothing is known.
    const std::string failed = SelvaroWinCryptFailedFile();
    if (!failed.empty())
      std::fprintf(stderr, "selvaro-certstore: %lu not removed: %s; nothing removed\n", n, failed.c_str());
    else if (!ExplainRefusedFolder(error, "nothing removed"))
      std::fprintf(stderr, "selvaro-certstore: %lu not removed (0x%08X)\n", n, error);
    return 2;
  }
  // The removal's finding, made under the store's lock, outweighs what was read of the key a
  // moment before: another command may have taken the key away or put one back meanwhile.
  const std::string base = hadRecord ? "private key in " + selvaro::ToUTF8(record.ProviderName) : "private key";
  const bool saidThere = keyColumn.starts_with(base) && keyColumn != base + " (missing)" &&
                         keyColumn.find(" cannot be read") == std::string::npos;
  if ((key == SELVARO_KEY_DELETED && !saidThere) || (key == SELVARO_KEY_MISSING && saidThere)) keyColumn = base;
  if (key == SELVARO_KEY_NOT_DELETED) {
    const DWORD error = GetLastError();
    const std::string failed = SelvaroWinCryptFailedFile();
    const std::string why = failed.empty() ? FormatCode(error) : ": " + failed;
    std::fprintf(stderr,
                 "selvaro-certstore: removed %lu\t%s\t%s, but its private key could not be deleted%s; the next "
                 "command tries again\n",
                 n, what.c_str(), keyColumn.c_str(), why.c_str());
    return 2;
  }
  const std::string kept = SelvaroWinCryptKeptKey();
  const std::string stays = " (the key its record names stays at " + kept + ": ";
  const std::string tail =
      key == SELVARO_KEY_DELETED        ? " (and its private key)"
      : key == SELVARO_KEY_IN_USE       ? " (its private key stays: another certificate uses it)"
      : key == SELVARO_KEY_MISSING      ? " (its private key was not there)"
      : key == SELVARO_KEY_MAY_BE_NAMED ? stays + SelvaroWinCryptUnreadNamer() + ", so a certificate there may name it)"
      : key == SELVARO_KEY_FOLDER_REFUSES ? stays + SelvaroWinCryptRefusedFolder() + " " +
                                               SelvaroWinCryptRefusedFolderReason() + ", so it cannot be deleted)"
      : key == SELVARO_KEY_NOT_ITS_OWN  ? stays + "it is not this certificate's key)"
      : key == SELVARO_KEY_UNREADABLE   ? stays + "it cannot be read as a key, so nothing proves it this certificate's)"
      : key == SELVARO_KEY_NO_ACCESS    ? stays + "it " + SelvaroWinCryptRefusedFolderReason() +
                                             ", so nothing proves it this certificate's)"
      : key == SELVARO_KEY_UNPROVEN     ? stays + "the certificate cannot be read, so nothing proves the key its own)"
      : key == SELVARO_KEY_MISFILED     ? stays + "its file does not hold the certificate the record was filed with)"
      : key == SELVARO_KEY_KIND_NOT_READ ? stays + "the certificate's key is " +
                                              selvaro::winstore::StoreKeyKindNotSigned(cert, true) +
                                              ", not a kind the store signs with, so nothing proves it its own)"
      : key == SELVARO_KEY_RECORD_UNREADABLE || key == SELVARO_KEY_RECORD_DAMAGED
          ? std::string(key == SELVARO_KEY_RECORD_DAMAGED ? " (its key record cannot be parsed"
                                                           : " (its key record cannot be read") +
                ", so the key it named is not known; " +
                (kept.empty() ? std::string("no key of this certificate is left that no certificate names)")
                              : "the certificate's own key that no certificate names stays at " + kept + ")")
          : "";
  std::printf("removed %lu\t%s\t%s%s\n", n, what.c_str(), keyColumn.c_str(), tail.c_str());
  std::fflush(stdout);
  // A folder where a file of the entry belonged is not the store's to delete: it stays, and is in
  // the way of the certificate's next import until it is removed.
  int rc = 0;
  for (const auto& [path, prop] : unreadable) {
    if (!IsFolder(path.c_str())) continue;
    std::fprintf(stderr, "selvaro-certstore: %s is left: a folder stands where %s of that certificate belonged; remove "
                 "it before importing the certificate again\n", path.c_str(),
                 prop == CERT_KEY_PROV_INFO_PROP_ID ? "the key record" : "a property file");
    rc = 2;
  }
  return rc;
}

// Removes MY's certificate at a position of list, or the one with a SHA-1 thumbprint: the
// thumbprint names the same certificate whatever another process adds or removes meanwhile.
int Remove(const std::string& which) {
  std::string thumbprint;
  const bool byThumbprint = ParseThumbprint(which, thumbprint);
  char* end = nullptr;
  unsigned long n = std::strtoul(which.c_str(), &end, 10);
  if (!byThumbprint && (which.empty() || which.size() > 9 || !std::isdigit(static_cast<unsigned char>(which[0])) || *end != 0))
    return Usage();
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  if (store == nullptr) return CannotOpen("MY");
  auto list = Certificates(store);
  int rc = 0;
  if (byThumbprint) {
    std::vector<size_t> found;
    for (size_t i = 0; i < list.size(); ++i)
      if (Thumbprint(list[i]) == thumbprint) found.push_back(i);
    if (found.size() == 1) {
      n = found[0];
    } else {
      if (found.empty()) {
        std::fprintf(stderr, "selvaro-certstore: no certificate with thumbprint %s in MY\n", thumbprint.c_str());
      } else {
        std::string positions;
        for (size_t i : found) positions += (positions.empty() ? "" : ", ") + std::to_string(i);
        std::fprintf(stderr, "selvaro-certstore: %zu copies of %s in MY (at %s); remove one by its position\n",
                     found.size(), thumbprint.c_str(), positions.c_str());
      }
      n = list.size();
      rc = 1;
    }
  } else if (n >= list.size()) {
    std::fprintf(stderr, "selvaro-certstore: no certificate %lu in MY\n", n);
    rc = 1;
  }
  if (rc == 0) rc = RemoveOne(list[n], n);
  for (PCCERT_CONTEXT c : list) CertFreeCertificateContext(c);
  CertCloseStore(store, 0);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string command = args[0];
  // Options and operands in any order, as command-line tools take them; "--" ends the options.
  std::vector<std::string> operands;
  bool ksp = false, optionsDone = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!optionsDone && a == "--") optionsDone = true;
    else if (!optionsDone && command == "import" && a == "--ksp") ksp = true;
    else if (!optionsDone && a.size() > 1 && a[0] == '-') return Usage();
    else operands.push_back(a);
  }
  if (command == "import" && operands.size() == 1) return Import(operands[0], ksp);
  if (command == "list" && operands.empty()) return List();
  if (command == "remove" && operands.size() == 1) return Remove(operands[0]);
  return Usage();
}
