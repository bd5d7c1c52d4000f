// selvaro-certstore: the user's way to put a certificate with its private key into the "MY" store
// of the platform stand-in, to list that store and to remove from it.
//   selvaro-certstore import FILE.p12 [--ksp]   (password asked without echo, or read from stdin)
//   selvaro-certstore list
//   selvaro-certstore remove N
// Exit status: 0 done, 1 refused or invalid, 2 error.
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

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: selvaro-certstore import FILE.p12 [--ksp]\n"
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
  BOOL ok = SelvaroWinCryptImportPfx(data.data(), static_cast<DWORD>(data.size()), password.c_str(),
                                     ksp ? SELVARO_IMPORT_KSP : 0);
  DWORD err = GetLastError();
  Wipe(password);
  if (ok) {
    std::printf("imported into MY (%s)\n", ksp ? "key storage provider" : "cryptographic service provider");
    return 0;
  }
  switch (err) {
    case ERROR_INVALID_PASSWORD:
      std::fprintf(stderr, "selvaro-certstore: wrong password; nothing imported\n");
      return 1;
    case CRYPT_E_EXISTS:
      std::fprintf(stderr, "selvaro-certstore: the certificate is already in MY; nothing imported\n");
      return 1;
    case NTE_BAD_DATA:
    case NTE_BAD_ALGID:
    case NTE_BAD_KEY:
      std::fprintf(stderr, "selvaro-certstore: %s holds no RSA certificate with its private key (0x%08X)\n",
                   file.c_str(), err);
      return 1;
    default:
      std::fprintf(stderr, "selvaro-certstore: import failed (0x%08X)\n", err);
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

std::string Describe(PCCERT_CONTEXT c) {
  std::string subject = "?";
  try {
    selvaro::TElX509Certificate cert;
    cert.LoadFromBuffer(c->pbCertEncoded, static_cast<int32_t>(c->cbCertEncoded));
    subject = selvaro::ToUTF8(cert.GetSubjectName().CommonName);
  } catch (const std::exception&) {
    subject = "(unreadable certificate)";
  }
  DWORD size = 0;
  std::string key = "no private key";
  if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    std::vector<uint8_t> buffer(size);
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
      const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
      key = "private key in " + selvaro::ToUTF8(info->pwszProvName);
    }
  }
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
    std::printf("%zu\t%s\n", i, Describe(list[i]).c_str());
    CertFreeCertificateContext(list[i]);
  }
  CertCloseStore(store, 0);
  return 0;
}

int Remove(const std::string& index) {
  char* end = nullptr;
  unsigned long n = std::strtoul(index.c_str(), &end, 10);
  if (index.empty() || *end != 0) return Usage();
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
    std::string what = Describe(list[n]);
    PCCERT_CONTEXT doomed = CertDuplicateCertificateContext(list[n]);
    if (CertDeleteCertificateFromStore(doomed)) {
      std::printf("removed %lu\t%s\n", n, what.c_str());
    } else {
      std::fprintf(stderr, "selvaro-certstore: remove failed (0x%08X)\n", GetLastError());
      rc = 2;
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
  if (args[0] == "import" && (args.size() == 2 || (args.size() == 3 && args[2] == "--ksp")))
    return Import(args[1], args.size() == 3);
  if (args[0] == "list" && args.size() == 1) return List();
  if (args[0] == "remove" && args.size() == 2) return Remove(args[1]);
  return Usage();
}
