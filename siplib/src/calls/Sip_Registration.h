#pragma once
// The registration of one SIP account with its registrar, as the engine
// sees it: the operations every registration offers, its states and hints,
// the "SIP-REGISTRATION" error domain, the handle that owns it together
// with the optional refresh scheduler, and the factory that picks the kind
// of registration from the account's Contact feature tags.
#include <cstdint>

#include "SipSettings.h"
#include "SipWarning.h"
#include "Sip_ExecutionHistory.h"
#include "Sip_RefreshScheduler.h"
#include "kivo_auto_ptr.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}
class Presence;

namespace Sip {

class Shared;
struct RegistrationHandle;

// The Contact feature tag that marks an account of a call-control server
// group: such accounts register through the server-group registration.
inline constexpr const char* kServerGroupDeviceModelTag = "u.sip!devicemodel.callcontrol";

class IRegistration {
 public:
  enum State : int32_t { NotRegistered = 0, Registering = 1, Registered = 2, Unregistering = 3, Unauthorized = 4, Error = 5 };
  enum Hint : int32_t { Unknown = 0, Foreground = 1, Background = 2 };

  struct ErrorCodes {
    enum : int32_t { MovedPermanently = 0, ForbiddenSipServer = 1 };
  };
  class ErrorDomain final : public kivo::error_domain {
   public:
    constexpr ErrorDomain() = default;
    kivo::string_ref name() const override;  // "SIP-REGISTRATION"
    void describe(int32_t code, kivo::string& out) const override;
  };
  static const ErrorDomain& errorDomain() noexcept;

  IRegistration() = default;
  IRegistration(const IRegistration&) = delete;
  IRegistration& operator=(const IRegistration&) = delete;
  virtual ~IRegistration() = default;

  virtual const Settings& settings() const = 0;
  virtual kivo::shared_ptr<kivo::message::dispatcher> dispatcher() const = 0;
  virtual State doRealState() const = 0;
  virtual State doPreState() const = 0;
  virtual State doState() const = 0;
  virtual void doError(kivo::error_stack& errors) const = 0;
  virtual kivo::string doLastResponseCodeAndPhrase() const = 0;
  virtual const kivo::xml::tree& doRedirectionContact() const = 0;
  virtual uint32_t doActualExpires() const = 0;
  virtual void doNotifyStateChanged(kivo::auto_ptr<kivo::message> message) = 0;
  virtual void doCancelStateChanged() = 0;
  virtual void doRegisterWithServer() = 0;
  virtual void doRegisterWithServer(Hint hint) = 0;
  virtual void doUnregisterFromServer(const Warning& warning) = 0;
  virtual void doUnregisterFromServer() = 0;
  virtual void doReset(const RegistrationRecord& record) = 0;
  virtual void doReset() = 0;
  virtual const RegistrationRecord& doRegistrationState() const = 0;
  // Links the registration to the presence store (or none); registrations
  // that carry presence keep the account's tuple open while registered.
  virtual void doSetPresence(Presence*) {}
  virtual void doToLoggingXml(kivo::xml::tree& tree) const = 0;

  // Fills the handle with the registration the account's feature tags ask
  // for and, when a factory is given, with its refresh scheduler.
  static RegistrationHandle& create(Shared& shared, RegistrationHandle& handle,
                                    RefreshSchedulerFactory* refreshSchedulerFactory = nullptr);
  static kivo::string_ref stateName(int32_t state) noexcept;
  static kivo::string_ref hintName(int32_t hint) noexcept;
};

// Owns the account's registration and its optional refresh scheduler; the
// registration points back here to reach the scheduler.
struct RegistrationHandle {
  RegistrationHandle() = default;
  RegistrationHandle(const RegistrationHandle&) = delete;
  RegistrationHandle& operator=(const RegistrationHandle&) = delete;
  ~RegistrationHandle();

  void reset();

  kivo::auto_ptr<IRegistration> registration;
  kivo::auto_ptr<RefreshScheduler> refreshScheduler;
};

// Which Contact of a registrar's 2xx is our binding. Ours carry `key` (as
// "reg-id" with the instance `instance` when that is not empty, else as the
// URI's "rinstance"); among several the longest-lived wins, ties keep the
// earlier. Without one, a Contact that names no device and asks no more than
// `requestedSeconds` stands in. Another device's Contact never does, even
// alone. Expiries default to the 2xx's Expires text, then to
// `defaultSeconds`. Returns the list's size when none is ours.
int32_t indexOfOurBinding(const kivo::xml::tree& contacts, kivo::string_ref expires, uint32_t defaultSeconds,
                          uint32_t requestedSeconds, kivo::string_ref key, kivo::string_ref instance);

}  // namespace Sip
