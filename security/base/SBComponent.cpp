#include "security/base/SBComponent.h"

#include <algorithm>

namespace selvaro {

TElComponent::~TElComponent() {
  // Each watcher is unlinked before it hears of us, so a watcher that drops its own watches in
  // Notification cannot disturb this walk.
  while (!FFreeNotifies.empty()) {
    TElComponent* watcher = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    watcher->Unlink(this);
    watcher->Notification(this, opRemove);
  }
}

void TElComponent::FreeNotification(TElComponent* component) {
  if (!component || component == this) return;
  Link(component);
  component->Link(this);
}

void TElComponent::RemoveFreeNotification(TElComponent* component) {
  if (!component || component == this) return;
  Unlink(component);
  component->Unlink(this);
}

void TElComponent::Link(TElComponent* other) {
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), other) == FFreeNotifies.end())
    FFreeNotifies.push_back(other);
}

void TElComponent::Unlink(TElComponent* other) {
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), other), FFreeNotifies.end());
}

}  // namespace selvaro
