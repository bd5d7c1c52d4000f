// The one question a certificate storage asks of a revocation list: does it name a certificate.
// Reading lists is left to the kinds that derive from this class.
#pragma once

#include "security/base/SBComponent.h"

namespace selvaro {

class TElX509Certificate;

// A component: a storage that refers to a list forgets it when the list is destroyed.
class TElAbstractCRL : public TElComponent {
 public:
  // True when the list holds `certificate` as revoked.
  virtual bool IsPresent(const TElX509Certificate& certificate) = 0;
};

}  // namespace selvaro
