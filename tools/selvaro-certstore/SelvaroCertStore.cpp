// selvaro-certstore: the user's way to put certificates with their private keys into the "MY" store
// of the platform stand-in, to list that store and to remove from it.
//   selvaro-certstore import [--ksp] FILE.p12   (password asked without echo, or read from stdin)
//   selvaro-certstore list
//   selvaro-certstore remove N
// Options may stand before or after the file. Exit status: 0 done, 1 refused or invalid, 2 error.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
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
               "       selvaro-certstore remove N\n");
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
  } catch (const std::exception&) {
  }
  return d;
}

struct ImportRun {
  std::string file;
  const char* where;  // the provider kind, as the user chose it
};

void OnImportEvent(DWORD event, const BYTE* der, DWORD size, DWORD error, void* arg) {
  const auto& run = *static_cast<const ImportRun*>(arg);
  Described cert = der != nullptr ? Describe(der, size) : Described{};
  const std::string quoted = cert.Quoted();
  const char* name = quoted.c_str();
  switch (event) {
    case SELVARO_IMPORT_NO_MAC:
      std::fprintf(stderr, "selvaro-certstore: %s has no MAC: its integrity cannot be checked\n", run.file.c_str());
      break;
    case SELVARO_IMPORT_ADDED:
      std::printf("imported %s with its %d-bit RSA private key into MY (%s)\n", name, cert.bits, run.where);
      break;
    case SELVARO_IMPORT_REPAIRED:
      std::printf("repaired %s in MY: its damaged entry was replaced, with its %d-bit RSA private key (%s)\n", name,
                  cert.bits, run.where);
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
    case SELVARO_IMPORT_KEY_SKIPPED:
      if (der == nullptr) std::fprintf(stderr, "selvaro-certstore: skipped a private key that has no certificate in %s\n", run.file.c_str());
      else std::fprintf(stderr, "selvaro-certstore: skipped %s: its private key is not an RSA key\n", name);
      break;
  }
}

int Import(const std::string& file, bool ksp) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "selvaro-certstore: cannot read %s\n", file.c_str());
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string password;
  if (!ReadPassword(password)) {
    std::fprintf(stderr, "selvaro-certstore: no password read\n");
    return 1;
  }
  ImportRun run{file, ksp ? "key storage provider" : "cryptographic service provider"};
  BOOL ok = SelvaroWinCryptImportPfxEx(data.data(), static_cast<DWORD>(data.size()), password.c_str(),
                                       ksp ? SELVARO_IMPORT_KSP : 0, OnImportEvent, &run);
  DWORD err = GetLastError();
  Wipe(password);
  std::fflush(stdout);
  if (ok) return 0;
  const char* f = file.c_str();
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
      std::fprintf(stderr, "selvaro-certstore: %s is damaged: its contents do not decode; nothing imported\n", f);
      return 1;
    case NTE_BAD_KEY:
      std::fprintf(stderr, "selvaro-certstore: %s holds no certificate with its private key; nothing imported\n", f);
      return 1;
    case NTE_BAD_ALGID:
      std::fprintf(stderr, "selvaro-certstore: %s holds no RSA private key with its certificate; nothing imported\n", f);
      return 1;
    default:
      std::fprintf(stderr, "selvaro-certstore: import failed (0x%08X); what is listed above was done, nothing else\n",
                   err);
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

std::string Line(PCCERT_CONTEXT c) {
  std::string subject = Describe(c->pbCertEncoded, c->cbCertEncoded).name;
  selvaro::winstore::TStoreKeyRecord record;
  if (!selvaro::winstore::ReadStoreKeyRecord(c, record)) return subject + "\tno private key";
  std::string key = "private key in " + selvaro::ToUTF8(record.ProviderName);
  if (!selvaro::winstore::StoreKeyIsAvailable(c)) key += " (missing)";
  return subject + "\t" + key;
}

int List() {
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  if (store == nullptr) {
    std::fprintf(stderr, "selvaro-certstore: cannot open MY (0x%08X)\n", GetLastError());
    return 2;
  }
  auto list = Certificates(store);
  for (size_t i = 0; i < list.size(); ++i) {
    std::printf("%zu\t%s\n", i, Line(list[i]).c_str());
    CertFreeCertificateContext(list[i]);
  }
  CertCloseStore(store, 0);
  return 0;
}

int Remove(const std::string& index) {
  char* end = nullptr;
  unsigned long n = std::strtoul(index.c_str(), &end, 10);
  if (index.empty() || index[0] == '-' || *end != 0) return Usage();
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  if (store == nullptr) {
    std::fprintf(stderr, "selvaro-certstore: cannot open MY (0x%08X)\n", GetLastError());
    return 2;
  }
  auto list = Certificates(store);
  int rc = 0;
  if (n >= list.size()) {
    std::fprintf(stderr, "selvaro-certstore: no certificate %lu in MY\n", n);
    rc = 1;
  } else {
    std::string what = Line(list[n]);
    DWORD key = SELVARO_KEY_NONE;
    if (!SelvaroWinCryptRemoveCertificate(list[n], &key)) {
      std::fprintf(stderr, "selvaro-certstore: %lu not removed (0x%08X)\n", n, GetLastError());
      rc = 2;
    } else if (key == SELVARO_KEY_NOT_DELETED) {
      std::fprintf(stderr, "selvaro-certstore: removed %lu\t%s, but its private key could not be deleted (0x%08X)\n", n,
                   what.c_str(), GetLastError());
      rc = 2;
    } else {
      const char* tail = key == SELVARO_KEY_DELETED  ? " (and its private key)"
                         : key == SELVARO_KEY_IN_USE ? " (its private key stays: another certificate uses it)"
                                                     : "";
      std::printf("removed %lu\t%s%s\n", n, what.c_str(), tail);
    }
  }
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
