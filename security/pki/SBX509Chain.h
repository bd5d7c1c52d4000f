// An ordered certificate chain, end entity first, holding its own copies of the certificates.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "security/pki/SBX509.h"

namespace selvaro {

class TElX509CertificateChain {
 public:
  TElX509CertificateChain() = default;
  TElX509CertificateChain(const TElX509CertificateChain&) = delete;
  TElX509CertificateChain& operator=(const TElX509CertificateChain&) = delete;

  // Appends a copy of `certificate` (with its private-key binding when copyPrivateKey is set)
  // and answers its index; a null or empty certificate adds nothing and answers -1.
  int32_t AddToChain(const TElX509Certificate* certificate, bool copyPrivateKey = true);
  int32_t GetCount() const { return static_cast<int32_t>(FCertificates.size()); }
  // The certificate at `index`, owned by the chain; null out of range.
  TElX509Certificate* GetCertificates(int32_t index) const;
  // Whether the chain holds a certificate with byte-equal DER.
  bool Includes(const TElX509Certificate& certificate) const;

 private:
  std::vector<std::unique_ptr<TElX509Certificate>> FCertificates;
};

}  // namespace selvaro
