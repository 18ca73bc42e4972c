#pragma once
// Subscribers of one notification: each subscription's kivo::handle2 owns
// the callback, the list keeps only a weak reference, so dropping the handle
// unsubscribes. Notifying calls the live callbacks synchronously, in
// subscription order, and forgets the ones whose handle is gone. A callback
// may drop its own or another handle (one not reached yet is then not
// called), subscribe (the new callback is called from the next notification
// on) or notify the same list again. One thread at a time.
#include <utility>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_shared_ptr.h"

namespace Softphone {

template <class Signature>
class SubscriberList;

template <class... Args>
class SubscriberList<void(Args...)> {
 public:
  using Callback = kivo::callback<void(Args...)>;

  kivo::handle2 add(Callback callback) {
    kivo::shared_ptr<Callback> owned = kivo::make_shared<Callback>(std::move(callback));
    entries_.push_back(kivo::weak_ptr<Callback>(owned));
    return kivo::handle2(std::move(owned));
  }

  void notify(Args... args) {
    // The walk goes over a copy, so what the callbacks do to the list
    // cannot move the entries under it.
    const kivo::array<kivo::weak_ptr<Callback>> walk = entries_;
    for (const kivo::weak_ptr<Callback>& entry : walk)
      if (kivo::shared_ptr<Callback> live = entry.lock()) (*live)(args...);
    int32_t kept = 0;
    for (int32_t i = 0; i < entries_.size(); ++i)
      if (!entries_[i].expired()) {
        if (kept != i) entries_[kept] = std::move(entries_[i]);
        ++kept;
      }
    entries_.resize(kept);
  }

  // Entries still listed (dead ones go at the next notification).
  int32_t size() const noexcept { return entries_.size(); }

 private:
  kivo::array<kivo::weak_ptr<Callback>> entries_;
};

}  // namespace Softphone
