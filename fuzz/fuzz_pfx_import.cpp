// The PKCS#12 import, which takes files from anywhere: each input goes into an empty store folder
// of its own, under the password "test", into the CSP or (odd sizes) the key storage provider.
// The import answers success or one of its refusals; a refusal leaves the store empty; a success
// leaves in "MY" only certificates whose key the provider proves their own and whole, one key
// for each; neither leaves a handle open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzDriver.h"
#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/winstore/SBWinStoreKey.h"

namespace fs = std::filesystem;
using namespace selvaro;

namespace {

fs::path gHome;

// On tmpfs when there is one: every import flushes each file it writes.
void MakeHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
  std::string name = base + "/selvaro-fuzz-pfx-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) fuzz::Fail("no folder for the store");
  gHome = name;
  setenv("SELVARO_WINCRYPT_HOME", name.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(gHome, ec);
  });
}

void EmptyHome() {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(gHome, ec)) fs::remove_all(item.path(), ec);
}

// Key files of both providers (a CSP container is one key).
size_t Keys() {
  size_t n = 0;
  std::error_code ec;
  for (const char* kind : {"csp", "ksp"})
    for (const auto& item : fs::directory_iterator(gHome / "keys" / kind, ec))
      if (item.path().filename().string()[0] != '.') ++n;
  return n;
}

bool Refusal(DWORD error) {
  switch (error) {
    case ERROR_INVALID_PASSWORD:
    case CRYPT_E_ASN1_BADTAG:
    case NTE_BAD_DATA:
    case ERROR_INVALID_DATA:
    case CRYPT_E_UNKNOWN_ALGO:
    case NTE_BAD_KEY:
    case NTE_BAD_ALGID:
    case NTE_BAD_PUBLIC_KEY:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeHome();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // refused as a parameter, before the file is looked at
  EmptyHome();
  const DWORD live = SelvaroWinCryptLiveHandles();
  const BOOL imported = SelvaroWinCryptImportPfxEx(data, static_cast<DWORD>(size), "test",
                                                   size % 2 != 0 ? SELVARO_IMPORT_KSP : 0, nullptr, nullptr);
  const DWORD error = GetLastError();
  // Asked before the keys are: the provider keeps a handle of its own from its first key storage key.
  if (SelvaroWinCryptLiveHandles() != live) fuzz::Fail("the import left a handle open");
  if (!imported) {
    if (!Refusal(error)) fuzz::Fail("an import into an empty store failed for no reason the file gives");
    if (Keys() != 0) fuzz::Fail("a refused import left a key");
    if (fs::exists(gHome / "stores" / "MY") && !fs::is_empty(gHome / "stores" / "MY"))
      fuzz::Fail("a refused import left a certificate");
  } else {
    HCERTSTORE my = CertOpenSystemStoreW(0, u"MY");
    if (my == nullptr) fuzz::Fail("MY does not open after an import");
    size_t certificates = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(my, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(my, c)) {
      ++certificates;
      if (!winstore::StoreKeyIsAvailable(c)) fuzz::Fail("an imported certificate's key is not its own and whole");
    }
    CertCloseStore(my, 0);
    if (certificates == 0) fuzz::Fail("an import said it imported and MY is empty");
    if (Keys() != certificates) fuzz::Fail("keys and certificates do not pair off");
  }
  return 0;
}
