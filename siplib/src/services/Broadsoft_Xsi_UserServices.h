#pragma once
// The services the XSI server assigns to the user, read with one action and
// mapped onto the system's enumeration of XSI user services.
#include <cstdint>

#include "Broadsoft_Xsi_Shared.h"
#include "kivo_array.h"
#include "kivo_message.h"
#include "kivo_optional.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace Broadsoft::Xsi {

// One XSI user service: 0 is the unspecified service, 1 to 71 the known ones.
struct KnownUserService {
  static constexpr int32_t count = 71;
  int32_t value = 0;

  constexpr KnownUserService() noexcept = default;
  constexpr explicit KnownUserService(int32_t v) noexcept : value(v) {}

  // The service's name ("CallWaiting"); "Unspecified" outside 1 to 71.
  static kivo::string_ref name(KnownUserService s) noexcept;
  // "/services/" followed by the name.
  static kivo::string toPath(KnownUserService s);
  // The first value whose path ends the uri (ASCII case ignored).
  static kivo::optional<KnownUserService> fromUri(kivo::string_ref uri);

  friend constexpr bool operator==(KnownUserService a, KnownUserService b) noexcept { return a.value == b.value; }
  friend constexpr bool operator<(KnownUserService a, KnownUserService b) noexcept { return a.value < b.value; }
};

using KnownUserServices = kivo::array_set<KnownUserService>;

class UserServices {
 public:
  enum State : int32_t { Idle = 0, Loading = 1, Ready = 2, Failed = 3 };
  struct Service {
    kivo::stable_string name;
    kivo::stable_string uri;
  };

  explicit UserServices(const Hidden::SharedRef& shared);
  UserServices(const UserServices&) = delete;
  UserServices& operator=(const UserServices&) = delete;
  ~UserServices();

  // Reads the list again; only in Idle or Ready.
  void refresh();
  KnownUserServices knownServices() const;

  State state() const noexcept { return state_; }
  // Sorted by uri (ASCII case ignored), one entry per uri.
  const kivo::array<Service>& services() const noexcept { return services_; }
  // The owner's message, posted on every state change.
  kivo::message::holder& notification() noexcept { return notification_; }

 private:
  void onServicesRead(kivo::auto_ptr<Hidden::Action> action);
  void setState(State s);

  Hidden::SharedRef shared_;
  State state_ = Idle;
  kivo::message::holder notification_;
  kivo::array<Service> services_;
  Hidden::Shared::Request request_;
};

}  // namespace Broadsoft::Xsi
