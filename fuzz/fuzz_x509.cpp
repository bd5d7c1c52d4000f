// Certificate loading on arbitrary bytes, in all three input forms. A load fails with one of our
// errors or gives a certificate whose DER, as Base64 and as UTF-16 Base64, loads to the same
// certificate; the accessors never fail on a loaded certificate.
#include <string>

#include "FuzzDriver.h"
#include "security/base/SBEncoding.h"
#include "security/pki/SBCustomCertStorage.h"
#include "security/pki/SBX509.h"

using namespace selvaro;

namespace {

void Touch(const TElX509Certificate& cert) {
  (void)cert.GetHashSHA256();
  (void)cert.GetKeyHashSHA1();
  (void)cert.GetZIPCertIdentifier();
  int32_t m = 0, e = 0;
  (void)cert.GetRSAParams(nullptr, m, e, nullptr);
  const TElCertificateExtensions& ext = cert.GetExtensions();
  const TElGeneralNames& san = ext.GetSubjectAlternativeName().GetContent();
  for (int32_t i = 0; i < san.GetCount(); ++i) (void)san.GetNames(i).GetIsEmpty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan input(data, size);
  fuzz::Guarded([&] {
    TElX509Certificate cert;
    cert.LoadFromBuffer(input);
    Touch(cert);
    ByteArray der(cert.GetCertificateBinary().begin(), cert.GetCertificateBinary().end());
    std::string text = Base64EncodeToString(der, true);
    ByteArray wide;
    for (char c : text) {
      wide.push_back(static_cast<uint8_t>(c));
      wide.push_back(0);
    }
    for (const ByteArray& form : {ByteArray(text.begin(), text.end()), wide}) {
      TElX509Certificate again;
      again.LoadFromBuffer(form);
      if (!again.SameCertificate(cert) || !again.Equals(cert)) fuzz::Fail("another input form gave another certificate");
    }
    TElMemoryCertStorage storage;
    storage.Add(&cert);
    if (!storage.Contains(cert) || storage.IndexOf(cert) != 0) fuzz::Fail("stored copy is not found");
  });
  return 0;
}
