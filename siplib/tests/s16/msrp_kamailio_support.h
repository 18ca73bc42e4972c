#pragma once
// kamailio as an MSRP relay for the tests: AUTH with a digest challenge,
// then SENDs and REPORTs forwarded to the connection whose session
// authenticated.
#include <string>
#include <vector>

#include "MsrpCore.h"

namespace msrp_kamailio_test {

// The modules the relay route needs.
const std::vector<std::string>& relayModules();
// The global settings and the MSRP event route of a relay on `port`.
std::string relayConfig(int port);

// An account's relay settings for the relay on `port`: the user with the
// relay's password, one shared connection.
Msrp::Core::RelaySettings relayAccount(int port, const std::string& user);

// kamailio as registrar and record-routing proxy over UDP as well: tm
// first, since the modules that use it look for it as they load.
std::vector<std::string> proxyModules();
// The relay, then a request route that registers, follows routes in
// dialogs and relays the rest to the registered contact; `extra` lines go
// before the lookup.
std::string proxyConfig(int port, const std::string& extra = "");

}  // namespace msrp_kamailio_test
