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
// The global settings and the MSRP event route of a relay on `port`; with a
// TLS port, sessions that authenticate over TLS get an "msrps" Use-Path on
// that port.
std::string relayConfig(int port, int tlsPort = 0);

// kamailio's TLS listener on 127.0.0.1:`tlsPort` with the certificate and
// key files (PEM); the "tls" module goes with it.
std::string tlsConfig(int tlsPort, const std::string& certificateFile, const std::string& keyFile);

// An account's relay settings for the relay on `port`: the user with the
// relay's password, one shared connection; over TLS the relay is named
// "localhost", the name its certificate carries.
Msrp::Core::RelaySettings relayAccount(int port, const std::string& user, bool tls = false);

// kamailio as registrar and record-routing proxy over UDP as well: tm
// first, since the modules that use it look for it as they load.
std::vector<std::string> proxyModules();
// The relay, then a request route that registers, follows routes in
// dialogs and relays the rest to the registered contact; `extra` lines go
// before the lookup.
std::string proxyConfig(int port, const std::string& extra = "", int tlsPort = 0);

}  // namespace msrp_kamailio_test
