#pragma once
// Device feature key synchronisation: keeps an account's do-not-disturb and
// call-forwarding settings in step with the server over one "as-feature-event"
// subscription to the user's own address. The server reports its values in
// NOTIFY bodies; changes go out as CSTA requests in SUBSCRIBE bodies.
#include <cstdint>

#include "Sip_Shared.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace Sip {
class Subscription;
}

namespace Broadsoft {

class Dfks {
 public:
  enum Status : int32_t { Unset = 0, On = 1, Off = 2 };
  enum State : int32_t { Idle = 0, Subscribing = 1, Synchronized = 2, Updating = 3 };

  struct Forwarding {
    Status status = Unset;
    kivo::string number;
    friend bool operator==(const Forwarding& a, const Forwarding& b) noexcept {
      return a.status == b.status && a.number.ref() == b.number.ref();
    }
  };

  // Timers and notifications are posted through that route (the creating
  // thread's loop).
  explicit Dfks(kivo::shared_ptr<kivo::message::dispatcher> route);
  Dfks(const Dfks&) = delete;
  Dfks& operator=(const Dfks&) = delete;
  ~Dfks();

  void start(Sip::Shared& shared);
  void setDoNotDisturb(Status status);
  void setForwardImmediate(const Forwarding& forwarding);
  void setForwardBusy(const Forwarding& forwarding);
  void setForwardNoAnswer(const Forwarding& forwarding);

  // One-shot notices: posted at the next state change / change of values.
  void notifyStateChanged(kivo::auto_ptr<kivo::message> message) { stateChanged_.set(std::move(message)); }
  void notifyValuesChanged(kivo::auto_ptr<kivo::message> message) { valuesChanged_.set(std::move(message)); }

  State state() const noexcept { return state_; }
  Status doNotDisturb() const noexcept { return doNotDisturb_; }
  const Forwarding& forwardImmediate() const noexcept { return current_[0]; }
  const Forwarding& forwardBusy() const noexcept { return current_[1]; }
  const Forwarding& forwardNoAnswer() const noexcept { return current_[2]; }

  // The NOTIFY handler: the Content-Type header node and the body.
  void notify(const kivo::xml::tree& contentType, kivo::string_ref body);

 private:
  using OwnedTree = Sip::Shared::OwnedTree;

  void subscriptionStateChanged();
  void restart();
  void setState(State next);
  void processDocument(kivo::string_ref text);
  void updateValues();
  void sendPending();
  void sendRequest(const kivo::xml::tree& document);
  void requestForwarding(int32_t kind, const Forwarding& forwarding);

  State state_ = Idle;
  Status doNotDisturb_ = Unset;
  Forwarding current_[3];
  Status requestedDoNotDisturb_ = Unset;
  Forwarding requested_[3];
  OwnedTree doNotDisturbEvent_;
  OwnedTree forwardingEvent_[3];
  kivo::auto_ptr<Sip::Subscription> subscription_;
  int32_t retries_ = 0;
  kivo::message::holder stateChanged_;
  kivo::message::holder valuesChanged_;
  kivo::message::source timers_;
};

}  // namespace Broadsoft
