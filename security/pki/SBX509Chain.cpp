/*
 * Clones every accepted certificate into storage the chain owns, and finds one again by position
 * or by its DER bytes.
 */
#include "security/pki/SBX509Chain.h"

#include <algorithm>

namespace selvaro {

int32_t TElX509CertificateChain::AddToChain(const TElX509Certificate* certificate, bool copyPrivateKey) {
  if (!certificate || certificate->GetCertificateSize() == 0) return -1;
  auto copy = std::make_unique<TElX509Certificate>();
  // Cloning comes before the push, so an exception here leaves the chain unchanged.
  certificate->Clone(copy.get(), copyPrivateKey);
  FCertificates.push_back(std::move(copy));
  return GetCount() - 1;
}

TElX509Certificate* TElX509CertificateChain::GetCertificates(int32_t index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return FCertificates[static_cast<size_t>(index)].get();
}

bool TElX509CertificateChain::Includes(const TElX509Certificate& certificate) const {
  ByteSpan wanted = certificate.GetCertificateBinary();
  return std::any_of(FCertificates.begin(), FCertificates.end(), [wanted](const auto& c) {
    ByteSpan der = c->GetCertificateBinary();
    // The four-iterator form compares lengths too, so DER that is merely a prefix does not match.
    return std::equal(der.begin(), der.end(), wanted.begin(), wanted.end());
  });
}

}  // namespace selvaro
