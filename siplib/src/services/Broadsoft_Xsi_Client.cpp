#include "Broadsoft_Xsi_Client.h"

namespace Broadsoft::Xsi {

Client::Client(kivo::network::communicator2& communicator, const Settings& settings, kivo::string_ref label)
    : shared_(new Hidden::Shared(label, communicator, settings)),
      anywhere(shared_),
      blf(shared_),
      dormant1_(shared_),
      dormant2_(shared_),
      dormant3_(shared_),
      onOffServices(shared_),
      userServices(shared_) {}

}  // namespace Broadsoft::Xsi
