// The OCSP response reader on arbitrary bytes: a load fails with one of our errors or gives a
// response that saves to the very input and loads from it again to the same fields; only a
// successful response has basic fields, and each carried certificate is a whole certificate.
#include "FuzzDriver.h"
#include "security/pki/SBOCSPResponse.h"
#include "security/pki/SBX509.h"

using namespace selvaro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan input(data, size);
  fuzz::Guarded([&] {
    TElOCSPResponse response, again;
    fuzz::LoadSavesInput(input, response, again);
    if (response.GetIsBasic() && response.GetResponseStatus() != orsSuccessful) fuzz::Fail("basic fields of a refusal");
    if (response.GetResponderName().GetCount() > 0 && !response.GetResponderKeyHash().empty())
      fuzz::Fail("a responder by name and by key");
    if (again.GetResponseStatus() != response.GetResponseStatus() || again.GetIsBasic() != response.GetIsBasic() ||
        again.GetProducedAt() != response.GetProducedAt() || again.GetResponseCount() != response.GetResponseCount() ||
        again.GetCertificateCount() != response.GetCertificateCount() ||
        again.GetResponderKeyHash() != response.GetResponderKeyHash())
      fuzz::Fail("a reload gives other fields");
    for (int32_t i = 0; i < response.GetResponseCount(); ++i) {
      const TElOCSPSingleResponse& single = response.GetResponse(i);
      if (single.CertStatus != csRevoked && single.RevocationTime != 0) fuzz::Fail("revocation time without revocation");
    }
    for (int32_t i = 0; i < response.GetCertificateCount(); ++i)
      if (response.GetCertificate(i)->GetCertificateSize() <= 0) fuzz::Fail("an empty certificate");
  });
  return 0;
}
