#pragma once
// Keeps 22 of the user's XSI services in step with a local record: whether
// each is active and, for nine of them, their further fields. Reads with GET
// and writes changed services back with PUT through the XSI action layer.
#include <cstdint>

#include "Broadsoft_Xsi_Shared.h"
#include "Broadsoft_Xsi_UserServices.h"
#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_message.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace Broadsoft::Xsi {

class OnOffServicesManager {
 public:
  static constexpr int32_t serviceCount = 22;

  enum ServiceStatus : uint8_t { NotRead = 0, Active = 1, Inactive = 2, Error = 3, Error4410 = 4 };
  enum State : int32_t { Idle = 0, Loading = 1, Saving = 2, Ready = 3 };

  struct Services {
    ServiceStatus status[serviceCount] = {};
    int32_t recallTimerSeconds = 60;
    kivo::string alwaysForwardToPhoneNumber;
    bool alwaysRingSplash = false;
    kivo::string busyForwardToPhoneNumber;
    kivo::string noAnswerForwardToPhoneNumber;
    int32_t noAnswerNumberOfRings = 5;
    kivo::string notReachableForwardToPhoneNumber;
    bool doNotDisturbRingSplash = false;
    kivo::string faxPhoneNumber;
    kivo::string faxExtension;
    kivo::string mobilePhoneNumber;
    kivo::string remoteOfficeNumber;
  };

  // The fields a service carries beside "active", and how they travel:
  // one element each, a text, a 32-bit number or a flag.
  struct ExtraFields {
    struct Field {
      const char* element;
      kivo::string Services::*text;
      int32_t Services::*number;
      bool Services::*flag;
    };
    Field fields[2];
    int32_t count;

    // Texts compare byte for byte.
    bool equal(const Services& current, const Services& desired) const;
    void copy(Services& current, const Services& desired) const;
    // Appends the elements, in order; an empty text is a nil element.
    void write(const Services& record, kivo::xml::tree& root) const;
    // A missing text reads as empty; a number or flag changes only when
    // the element holds one.
    bool read(Services& record, const kivo::xml::tree& root) const;
  };

  struct ServiceEntry {
    const char* pathSuffix;
    int32_t index;
    KnownUserService service;
    const ExtraFields* extra;
    const char* rootName;  // null: the suffix without its "/"
  };
  static const ServiceEntry table[serviceCount];

  explicit OnOffServicesManager(const Hidden::SharedRef& shared);
  OnOffServicesManager(const OnOffServicesManager&) = delete;
  OnOffServicesManager& operator=(const OnOffServicesManager&) = delete;
  ~OnOffServicesManager();

  // In Idle or Ready only: the filter becomes membership in the set.
  void setServiceFilter(KnownUserServices services);
  // Reads every admitted service; in Idle or Ready only.
  void refresh();
  // Writes every admitted service whose desired state differs; in Ready or
  // Saving only.
  void update(const Services& desired);

  State state() const noexcept { return state_; }
  const Services& services() const noexcept { return services_; }
  kivo::message::holder& notification() noexcept { return notification_; }
  int32_t pendingRequests() const noexcept { return pending_.size(); }

 private:
  bool admits(const ServiceEntry& row) const;
  void onServiceRead(kivo::auto_ptr<Hidden::Action> action);
  void onServiceWritten(kivo::auto_ptr<Hidden::Action> action);
  const ServiceEntry* takeRequestOf(const Hidden::Action& action);
  void readStatus(const ServiceEntry& row, const kivo::xml::tree& document);
  void setState(State s);
  kivo::string path(const ServiceEntry& row) const;

  Hidden::SharedRef shared_;
  State state_ = Idle;
  kivo::message::holder notification_;
  Services services_;
  kivo::callback<bool(KnownUserService)> filter_;
  kivo::array<Hidden::Shared::Request> pending_;
};

}  // namespace Broadsoft::Xsi
