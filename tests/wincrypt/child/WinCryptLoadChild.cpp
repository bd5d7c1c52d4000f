// A child for the loading tests: it does not link the stand-in, but opens the core library named on
// its command line (the build's own, or a copy alone in a folder) and runs the steps that follow,
// printing one line per step, so that the test sees what each call loaded into a fresh process.
// It ends with the count of handles left open.
//   mapped   "mapped crypto=<0|1> module=<0|1>": whether libcrypto and the provider module are mapped
//   idle     the calls that need no provider: SetLastError/GetLastError and the store folder
//   acquire  CryptAcquireContextW for a verify-only context (released again)
//   ncrypt   NCryptOpenStorageProvider (freed again)
//   import   SelvaroWinCryptImportPfx over bytes that are no PKCS#12 file
//   add=FILE a certificate (DER file) added to a memory store, then its SHA-1 property read
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/wincrypt/SelvaroWinCrypt.h"

namespace {

void* gCore = nullptr;

template <class F>
F Call(const char* name) {
  void* f = dlsym(gCore, name);
  if (f == nullptr) {
    std::printf("missing symbol %s\n", name);
    std::exit(3);
  }
  return reinterpret_cast<F>(f);
}

bool Mapped(const char* part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(part) != std::string::npos) return true;
  return false;
}

DWORD LastError() { return Call<DWORD (*)()>("GetLastError")(); }

std::vector<uint8_t> ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORE-LIBRARY STEP...\n", argv[0]);
    return 2;
  }
  gCore = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (gCore == nullptr) {
    std::printf("cannot open %s: %s\n", argv[1], dlerror());
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    std::string step = argv[i];
    if (step == "mapped") {
      std::printf("mapped crypto=%d module=%d\n", Mapped("libcrypto"), Mapped("libselvaro_wincrypt_rsa"));
    } else if (step == "idle") {
      Call<void (*)(DWORD)>("SetLastError")(ERROR_MORE_DATA);
      DWORD kept = LastError();
      const char* home = Call<const char* (*)()>("SelvaroWinCryptHome")();
      std::printf("idle error=%u home=%d\n", kept, home != nullptr && *home == '/');
    } else if (step == "acquire") {
      HCRYPTPROV prov = 0;
      BOOL ok = Call<decltype(&CryptAcquireContextW)>("CryptAcquireContextW")(&prov, nullptr, nullptr, PROV_RSA_AES,
                                                                              CRYPT_VERIFYCONTEXT);
      DWORD error = LastError();
      if (ok) Call<decltype(&CryptReleaseContext)>("CryptReleaseContext")(prov, 0);
      std::printf("acquire ok=%d error=0x%08x handle=%d\n", ok, error, prov != 0);
    } else if (step == "ncrypt") {
      NCRYPT_PROV_HANDLE prov = 0;
      SECURITY_STATUS status =
          Call<decltype(&NCryptOpenStorageProvider)>("NCryptOpenStorageProvider")(&prov, nullptr, 0);
      DWORD error = LastError();
      if (status == 0) Call<decltype(&NCryptFreeObject)>("NCryptFreeObject")(prov);
      std::printf("ncrypt status=0x%08x error=0x%08x\n", static_cast<DWORD>(status), error);
    } else if (step == "import") {
      const BYTE junk[] = {0x30, 0x03, 0x02, 0x01, 0x03};
      BOOL ok = Call<decltype(&SelvaroWinCryptImportPfx)>("SelvaroWinCryptImportPfx")(junk, sizeof junk, "", 0);
      std::printf("import ok=%d error=0x%08x\n", ok, LastError());
    } else if (step.rfind("add=", 0) == 0) {
      std::vector<uint8_t> der = ReadAll(step.c_str() + 4);
      HCERTSTORE store = Call<decltype(&CertOpenStore)>("CertOpenStore")(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
      PCCERT_CONTEXT ctx = nullptr;
      BOOL ok = Call<decltype(&CertAddEncodedCertificateToStore)>("CertAddEncodedCertificateToStore")(
          store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &ctx);
      DWORD error = LastError();
      DWORD shaSize = 0;
      if (ctx != nullptr) {
        Call<decltype(&CertGetCertificateContextProperty)>("CertGetCertificateContextProperty")(
            ctx, CERT_SHA1_HASH_PROP_ID, nullptr, &shaSize);
        Call<decltype(&CertFreeCertificateContext)>("CertFreeCertificateContext")(ctx);
      }
      Call<decltype(&CertCloseStore)>("CertCloseStore")(store, 0);
      std::printf("add ok=%d error=0x%08x sha=%u\n", ok, error, shaSize);
    } else {
      std::printf("unknown step %s\n", step.c_str());
      return 2;
    }
  }
  std::printf("live=%u\n", Call<DWORD (*)()>("SelvaroWinCryptLiveHandles")());
  // Out without the exit-time leak scan of a sanitizer build: that scan can crash on the dynamic TLS
  // of a library opened with dlopen (gcc 12's runtime). The suites that link the stand-in check it
  // for leaks.
  std::fflush(stdout);
  _exit(0);
}
