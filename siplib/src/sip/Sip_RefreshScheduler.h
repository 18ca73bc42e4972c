#pragma once
// Where the engine takes over the refresh timing of registrations and
// subscriptions. The owner keeps the returned handle while the refresh is
// wanted and releases it to give the refresh up.
#include <cstdint>

#include "kivo_auto_ptr.h"
#include "kivo_shared_ptr.h"

namespace Sip {

class Subscription;
struct RegistrationHandle;

class RefreshScheduler {
 public:
  struct Ticket {
    virtual ~Ticket() = default;
  };
  virtual ~RefreshScheduler() = default;
  virtual kivo::shared_ptr<Ticket> schedule(uint32_t milliseconds) = 0;
};

class RefreshSchedulerFactory {
 public:
  virtual ~RefreshSchedulerFactory() = default;
  virtual kivo::auto_ptr<RefreshScheduler> create(Subscription& subscription) = 0;
  virtual kivo::auto_ptr<RefreshScheduler> create(RegistrationHandle& handle) = 0;
};

}  // namespace Sip
