// store list: one line per certificate of the user's "MY" store: index, subject CN, whether its
// private key can be acquired ("yes"/"no"), and the key usage, tab-separated.
#include <cstdio>
#include <string>

#include "Probe.h"

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBStrUtils.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWinStoreKey.h"

namespace {

using namespace selvaro;

int Store(const probe::Args& args) {
  if (args.size() != 1 || args[0] != "list") throw probe::UsageError("usage: store list");
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  if (store == nullptr) {
    std::fprintf(stderr, "Failed to open storage (0x%08X)\n", GetLastError());
    return 2;
  }
  int index = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store, c), ++index) {
    std::string cn, usage;
    try {
      TElX509Certificate cert;
      cert.LoadFromBuffer(c->pbCertEncoded, static_cast<int32_t>(c->cbCertEncoded));
      ByteArray name = WideStrToUTF8(cert.GetSubjectName().CommonName);
      cn.assign(name.begin(), name.end());
      usage = probe::KeyUsageText(cert.GetExtensions());
    } catch (const std::exception& e) {
      cn = std::string("(unreadable: ") + e.what() + ")";
    }
    const char* secret = winstore::StoreKeyIsAvailable(c) ? "yes" : "no";
    probe::WriteStdout(std::to_string(index) + "\t" + cn + "\t" + secret + "\t" + usage + "\n");
  }
  CertCloseStore(store, 0);
  return 0;
}

probe::Registrar r("store", "store list", Store);

}  // namespace
