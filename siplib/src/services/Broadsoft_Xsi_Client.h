#pragma once
// The account's XSI client object: the action layer and the service
// objects that run on it. Each member holds its own reference to the layer;
// the owner reaches the members directly.
#include <cstdint>

#include "Broadsoft_Xsi_Anywhere.h"
#include "Broadsoft_Xsi_Blf.h"
#include "Broadsoft_Xsi_OnOffServices.h"
#include "Broadsoft_Xsi_Shared.h"
#include "Broadsoft_Xsi_UserServices.h"
#include "kivo_message.h"

namespace Broadsoft::Xsi {

class Client {
 public:
  Client(kivo::network::communicator2& communicator, const Settings& settings, kivo::string_ref label);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() = default;

  Hidden::Shared& shared() const noexcept { return *shared_; }

 private:
  // A service slot the system keeps with the client but runs nothing on.
  struct DormantService {
    explicit DormantService(const Hidden::SharedRef& s) : shared(s), notification(s->getMessageSource().route()) {}
    Hidden::SharedRef shared;
    int32_t state = 0;
    kivo::message::holder notification;
  };

  // Built in this order, destroyed in the reverse one.
  Hidden::SharedRef shared_;

 public:
  Anywhere anywhere;
  Blf blf;

 private:
  DormantService dormant1_;
  DormantService dormant2_;
  DormantService dormant3_;

 public:
  OnOffServicesManager onOffServices;
  UserServices userServices;
};

}  // namespace Broadsoft::Xsi
