// The least of a component: an object that tells the objects watching it that it is being
// destroyed, so that none of them keeps a dangling reference to it.
#pragma once

#include <vector>

namespace selvaro {

enum TSBOperation { opInsert, opRemove };

// Watching is mutual: after a.FreeNotification(&b), a hears of b's destruction and b of a's.
// Not thread-safe: the objects that watch each other belong to one thread at a time.
class TElComponent {
 public:
  TElComponent() = default;
  // Tells every watcher (Notification with opRemove) before the object goes.
  virtual ~TElComponent();
  TElComponent(const TElComponent&) = delete;
  TElComponent& operator=(const TElComponent&) = delete;

  // Asks `component` to tell this object when it is destroyed; null or this object is ignored.
  void FreeNotification(TElComponent* component);
  // Ends the watching in both directions.
  void RemoveFreeNotification(TElComponent* component);

 protected:
  // Called while `component` is being destroyed: it is no longer safe to use, only to compare.
  virtual void Notification(TElComponent* /*component*/, TSBOperation /*operation*/) {}

 private:
  void Link(TElComponent* other);
  void Unlink(TElComponent* other);

  std::vector<TElComponent*> FFreeNotifies;
};

}  // namespace selvaro
