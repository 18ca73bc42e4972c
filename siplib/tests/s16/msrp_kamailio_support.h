#pragma once
// kamailio as an MSRP relay for the tests: AUTH with a digest challenge,
// then SENDs and REPORTs forwarded to the connection whose session
// authenticated.
#include <string>
#include <vector>

namespace msrp_kamailio_test {

// The modules the relay route needs.
const std::vector<std::string>& relayModules();
// The global settings and the MSRP event route of a relay on `port`.
std::string relayConfig(int port);

}  // namespace msrp_kamailio_test
