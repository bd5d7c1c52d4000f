// The CRL reader on arbitrary bytes: a load fails with one of our errors or gives a list that
// saves to the very input and loads from it again to the same fields; every revoked serial is
// found again by IndexOf.
#include "FuzzDriver.h"
#include "security/pki/SBCRLList.h"

using namespace selvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan input(data, size);
  fuzz::Guarded([&] {
    TElCertificateRevocationList crl, again;
    fuzz::LoadSavesInput(input, crl, again);
    if (!CompareRDN(again.GetIssuer(), crl.GetIssuer()) || again.GetThisUpdate() != crl.GetThisUpdate() ||
        again.GetNextUpdate() != crl.GetNextUpdate() || again.GetCRLNumber() != crl.GetCRLNumber() ||
        again.GetHasCRLNumber() != crl.GetHasCRLNumber() || again.GetCount() != crl.GetCount())
      fuzz::Fail("a reload gives other fields");
    int64_t number = 0;
    if (crl.GetCRLNumber(number) && number < 0) fuzz::Fail("negative CRL number");
    for (int32_t i = 0; i < crl.GetCount(); ++i) {
      const int32_t found = crl.IndexOf(crl.GetRevoked(i).SerialNumber);
      if (found < 0 || found > i) fuzz::Fail("a revoked serial is not found");
    }
  });
  return 0;
}
