#pragma once
// The user's busy lamp field on the XSI server: the list URI, the monitored
// users and the users that may be monitored. Local additions and removals
// are merged into a fresh read of the server's list and written back.
// At most one request is in flight; everything runs on the engine loop.
#include <cstdint>

#include "Broadsoft_Xsi_Shared.h"
#include "kivo_array.h"
#include "kivo_message.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace Broadsoft::Xsi {

class Blf {
 public:
  enum State : int32_t { Idle = 0, Loading = 1, Ready = 2, Failed = 3 };

  struct Detail {
    kivo::stable_string name;
    kivo::stable_string value;
  };
  struct User {
    // Names unique without regard to ASCII case.
    kivo::array<Detail> details;
    kivo::string userId;
  };
  // Kept in user-id order (see compareUserIds), no two equal ids.
  using Users = kivo::array<User>;

  explicit Blf(const Hidden::SharedRef& shared);
  Blf(const Blf&) = delete;
  Blf& operator=(const Blf&) = delete;
  ~Blf();

  // Only in Idle.
  void start();
  // Back to Idle without a notification, everything dropped.
  void stop();
  void addUsers(const kivo::array<kivo::string>& ids);
  void removeUsers(const kivo::array<kivo::string>& ids);

  State state() const noexcept { return state_; }
  const Users& availableUsers() const noexcept { return availableUsers_; }
  const kivo::string& listUri() const noexcept { return listUri_; }
  const Users& monitoredUsers() const noexcept { return monitoredUsers_; }
  const kivo::array<kivo::string>& pendingAdditions() const noexcept { return pendingAdditions_; }
  const kivo::array<kivo::string>& pendingRemovals() const noexcept { return pendingRemovals_; }
  bool requestInFlight() const noexcept { return bool(request_); }

  kivo::message::holder& stateNotification() noexcept { return stateNotification_; }
  kivo::message::holder& availableUsersNotification() noexcept { return availableUsersNotification_; }
  kivo::message::holder& monitoredUsersNotification() noexcept { return monitoredUsersNotification_; }

  // User-id order: when one id has no "@", the parts before the last "@"
  // are compared; otherwise the whole ids; ASCII case is ignored and a
  // shorter text sorts first.
  static int compareUserIds(kivo::string_ref a, kivo::string_ref b) noexcept;
  // The users of the "userDetails" children of an element.
  static Users readUsers(const kivo::xml::tree& element);
  static bool equalUsers(const Users& a, const Users& b) noexcept;
  // The value of the detail "extension", empty when there is none.
  static kivo::string_ref extension(const User& user) noexcept;
  // The index of the first user with that extension; the size when none.
  static int32_t findByExtension(const Users& users, kivo::string_ref extension) noexcept;

 private:
  void setState(State s);
  void queue(const char* method, kivo::string_ref suffix, kivo::string body, void (Blf::*done)(kivo::auto_ptr<Hidden::Action>));
  void startAvailableUsersRead();
  void startListRead();
  void startListWrite();
  void installSyncTrigger();
  void onAvailableUsersRead(kivo::auto_ptr<Hidden::Action> action);
  void onListRead(kivo::auto_ptr<Hidden::Action> action);
  void onListWritten(kivo::auto_ptr<Hidden::Action> action);

  Hidden::SharedRef shared_;
  State state_ = Idle;
  kivo::message::holder stateNotification_;
  Users availableUsers_;
  kivo::message::holder availableUsersNotification_;
  kivo::string listUri_;
  Users monitoredUsers_;
  kivo::message::holder monitoredUsersNotification_;
  kivo::array<kivo::string> pendingAdditions_;
  kivo::array<kivo::string> pendingRemovals_;
  kivo::message::holder syncTrigger_;
  Hidden::Shared::Request request_;
};

}  // namespace Broadsoft::Xsi
