#pragma once
// kamailio as the registrar of the end-to-end tests: digest authentication
// from a db_text subscriber table (MD5 or SHA-256), UDP and TCP on one
// loopback port and TLS on another with a certificate for 127.0.0.1 from a
// test CA, then proxying to the registered contacts; plus phone-engine
// accounts routed to it over a chosen transport.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "s16/siphone_rtp_support.h"
#include "test_peers.h"

namespace e2e_register {

// Every user of the subscriber table has this password.
constexpr const char* kPassword = "secret";

class Registrar {
 public:
  struct Options {
    std::string algorithm;  // the challenge's digest: "" (MD5) or "SHA-256"
    bool tls = false;
    std::vector<std::string> modules;  // beyond the registrar's own
    std::vector<std::string> tables;   // kamailio's db_text tables to copy beside the subscribers
    std::string parameters;            // module parameters; "PORT" becomes the UDP/TCP port, "DBURL" the tables' URL
    std::string requests;              // route lines before the dialog handling; "PORT" likewise
    std::string invite;                // route lines for an initial INVITE after its record_route()
  };
  explicit Registrar(const std::string& name);
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  // "" once it runs; else why the test is skipped, or "!" and why it failed.
  std::string start(const Options& options);
  // Stops it and starts it again on the same ports with empty tables.
  std::string restart();
  void stop();
  std::string output() const;
  // The lines logged with the given mark ("REGISTERED ...").
  std::vector<std::string> logged(const std::string& mark) const;
  // The test CA's certificate (PEM), for the account's trust store.
  std::string caPem() const;

  int port = 0;
  int tlsPort = 0;
  std::filesystem::path dir;

 private:
  std::string launch();
  Options options_;
  std::unique_ptr<test_peers::kamailio_server> server_;
};

// An account "user" (password kPassword) of `phones` routed to 127.0.0.1:port
// over the transport ("udp", "tcp", "tls").
// `more` sees the settings last.
siphone_rtp_test::Account& addAccount(siphone_rtp_test::Phones& phones, const std::string& user, int port,
                                      const std::string& transport,
                                      const std::function<void(Siphone::UserAgent<Siphone::Sip>::Settings&)>& more = {});
// Asks the account to register and waits until it is registered or failed.
bool registers(siphone_rtp_test::Phones& phones, siphone_rtp_test::Account& account, int limitMs = 20000);
// The state and last response of the account's registration, for failure messages.
std::string describe(siphone_rtp_test::Account& account);

}  // namespace e2e_register
