#pragma once
// What the transfer, relay and XMPP end-to-end tests share: a kamailio
// registrar and proxy of their own, registration and two-party calls of
// phone-engine accounts with real RTP sessions, and RTP counted both ways.
#include <filesystem>
#include <memory>
#include <string>

#include "siphone_rtp_support.h"
#include "test_peers.h"

namespace e2e_net {

using siphone_rtp_test::Account;
using siphone_rtp_test::Basic;
using siphone_rtp_test::CountingSink;
using siphone_rtp_test::Phones;
using SipCall = Siphone::Call<Siphone::Sip>;

// A fresh folder under the temporary directory, removed with the object.
struct Folder {
  explicit Folder(const std::string& name);
  ~Folder();
  std::filesystem::path path;
};

// kamailio on loopback as registrar and record-routing proxy; `extra`
// routing lines go before the location lookup.
struct Registrar {
  explicit Registrar(const std::filesystem::path& dir) : dir(dir) {}
  // "" once it runs, else why the test is skipped ("!" first when it failed
  // to start).
  std::string start(const std::string& extra = "");
  std::string output() const { return server ? server->output() : ""; }
  std::filesystem::path dir;
  int port = 0;
  std::unique_ptr<test_peers::kamailio_server> server;
};

// PCMU as the only codec, audio only, on every kind of network.
void audioOnlyPcmu(Rtp::Settings& s);

// Registers the account with its route and waits for Registered.
bool registered(Phones& p, Account& a);

struct Established {
  kivo::auto_ptr<SipCall> caller;
  kivo::auto_ptr<SipCall> callee;
};
// `from` calls `target`; `to` answers its next incoming call. Both calls
// are returned as they stand once both are Established or one ended.
Established call(Phones& p, Account& from, Account& to, const std::string& target);
bool bothEstablished(const Established& e);

// RTP from each call reaches the other: counted by sinks put under both
// calls' audio streams.
bool talk(Phones& p, const Basic& a, const Basic& b, size_t packets = 10);

std::string readFile(const std::filesystem::path& p);

}  // namespace e2e_net
