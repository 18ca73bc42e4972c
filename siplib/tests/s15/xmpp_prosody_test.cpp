// The login against a real server on loopback.
#include <gtest/gtest.h>

#include <string>

#include "XmppShared.h"
#include "http_support.h"
#include "xmpp_services_support.h"

namespace {

// prosody on a free loopback port, run in the foreground with its own data
// directory; the virtual host is the loopback address itself.
struct Prosody {
  uint16_t port = http_test::free_port();
  std::string dir = http_test::temp_dir();
  std::unique_ptr<http_test::child> process;
  explicit Prosody(const std::string& extra) {
    http_test::write_file(dir + "/prosody.cfg.lua",
                          xmpp_test::prosodyConfig(dir, port, "\"roster\"; \"saslauth\"; \"disco\"", extra));
    process = std::make_unique<http_test::child>("exec prosody --config " + dir + "/prosody.cfg.lua >" + dir +
                                                 "/out.txt 2>&1");
  }
  std::string log() const { return http_test::read_file(dir + "/prosody.log"); }
};

// A server that would take PLAIN over plain TCP: the client still never
// sends the password in the clear and gives up on the mechanisms.
TEST(XmppProsody, NoPlainOverUnencryptedStream) {
  if (!http_test::have_tool("prosody")) GTEST_SKIP() << "prosody missing";
  Prosody server("c2s_require_encryption = false\nallow_unencrypted_plain_auth = true\n");
  ASSERT_TRUE(http_test::wait_for_port(server.port, 15000)) << server.log();
  http_test::comm_fixture t;
  Xmpp::Settings s;
  s.userName = "chris";
  s.password = "secret";
  s.domain = "127.0.0.1";
  s.proxyPort = std::to_string(server.port).c_str();
  Xmpp::Shared shared(t.comm, s, "test");
  shared.registerWithServer();
  ASSERT_TRUE(http_test::pump_until([&] { return shared.state() != Xmpp::Shared::Registering; }, 20000));
  EXPECT_EQ(shared.state(), Xmpp::Shared::Error);
  EXPECT_EQ(shared.errorKind(), Xmpp::Shared::Protocol);
  const std::string log = server.log();
  EXPECT_NE(log.find("PLAIN"), std::string::npos) << "the server offered PLAIN:\n" << log;
  EXPECT_EQ(log.find("<auth"), std::string::npos) << log;
}

}  // namespace
