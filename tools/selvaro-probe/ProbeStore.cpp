// store list: one line per certificate of the user's "MY" store, as the store storage lists them:
// index, subject CN, whether its private key can be acquired ("yes"/"no"), and the key usage,
// tab-separated.
// countersign --store INDEX: the certificate source of that index, signing through its store key.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Probe.h"
#include "ProbeCountersign.h"

#include "platform/wincrypt/SelvaroWinCrypt.h"
#include "security/base/SBStrUtils.h"
#include "security/pki/SBX509.h"
#include "security/winstore/SBWinCertStorage.h"
#include "security/winstore/SBWinStoreKey.h"

namespace {

using namespace selvaro;

int Store(const probe::Args& args) {
  if (args.size() != 1 || args[0] != "list") throw probe::UsageError("usage: store list");
  // Listed as the wizard lists it: through the store storage, which opens "MY" or raises.
  TElWinCertStorage storage;
  storage.SystemStores().SetText(u"MY");
  for (int32_t index = 0; index < storage.GetCount(); ++index) {
    TElX509Certificate* cert = storage.GetCertificates(index);
    std::string cn = ToUTF8(cert->GetSubjectName().CommonName);
    std::string usage = probe::KeyUsageText(cert->GetExtensions());
    if (cert->GetSerialNumber().empty()) cn = "(unreadable certificate)";
    const char* secret = winstore::StoreKeyIsAvailable(static_cast<PCCERT_CONTEXT>(cert->GetCertHandle())) ? "yes" : "no";
    probe::WriteStdout(std::to_string(index) + "\t" + cn + "\t" + secret + "\t" + usage + "\n");
  }
  return 0;
}

probe::Registrar r("store", "store list", Store);

// A copy of MY's certificate INDEX (the order of "store list") with its store-key binding; the
// storage goes, the copy keeps its own certificate context.
std::unique_ptr<TWizardCertificate> StoreCertificate(const probe::SourceOptions& options) {
  const std::string& text = options.at("--store");
  char* end = nullptr;
  const long index = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || index < 0) throw probe::UsageError("--store wants a certificate index, not " + text);
  TElWinCertStorage storage;
  storage.SystemStores().SetText(u"MY");
  TElX509Certificate* cert = storage.GetCertificates(static_cast<int32_t>(index));
  if (cert == nullptr) throw std::runtime_error("no certificate " + text + " in MY");
  if (!cert->GetPrivateKeyExists()) throw std::runtime_error("certificate " + text + " of MY has no private key");
  auto copy = std::make_unique<TElX509Certificate>();
  cert->Clone(copy.get(), true);
  return std::make_unique<TWizardCertificate>(std::move(copy));
}

const probe::CertificateSourceRegistrar storeSource({{"--store"}, "--store INDEX", StoreCertificate});

}  // namespace
