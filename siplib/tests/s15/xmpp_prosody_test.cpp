// The login against real servers on loopback: prosody for the stream,
// STARTTLS and SASL, dnsmasq for the server discovery.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "XmppContacts.h"
#include "XmppShared.h"
#include "http_support.h"
#include "kivo_incident_dispatch.h"
#include "test_peers.h"
#include "xmpp_prosody_support.h"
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

Xmpp::Settings account(const char* user, const char* password, const char* domain, uint16_t port) {
  Xmpp::Settings s;
  s.accountId = user;
  s.userName = user;
  s.password = password;
  s.domain = domain;
  s.proxyPort = std::to_string(port).c_str();
  return s;
}

// A server that would take PLAIN over plain TCP: the client still never
// sends the password in the clear and gives up on the mechanisms.
TEST(XmppProsody, NoPlainOverUnencryptedStream) {
  if (!http_test::have_tool("prosody")) GTEST_SKIP() << "prosody missing";
  Prosody server("c2s_require_encryption = false\nallow_unencrypted_plain_auth = true\n");
  ASSERT_TRUE(http_test::wait_for_port(server.port, 15000)) << server.log();
  // The clear stream is also read by a dissector.
  const bool dissect = test_peers::tool_on_path("tshark");
  const std::string capture = server.dir + "/capture.pcapng";
  std::unique_ptr<test_peers::child_process> tshark;
  if (dissect) {
    tshark = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(server.port), "-w", capture},
        server.dir + "/tshark.out");
    for (int i = 0; i < 500 && !(std::filesystem::exists(capture) && std::filesystem::file_size(capture) > 0); ++i)
      usleep(20000);
    ASSERT_TRUE(std::filesystem::exists(capture)) << http_test::read_file(server.dir + "/tshark.out");
  }
  http_test::comm_fixture t;
  Xmpp::Shared shared(t.comm, account("chris", "secret", "127.0.0.1", server.port), "test");
  shared.registerWithServer();
  ASSERT_TRUE(http_test::pump_until([&] { return shared.state() != Xmpp::Shared::Registering; }, 20000));
  EXPECT_EQ(shared.state(), Xmpp::Shared::Error);
  EXPECT_EQ(shared.errorKind(), Xmpp::Shared::Protocol);
  const std::string log = server.log();
  EXPECT_NE(log.find("PLAIN"), std::string::npos) << "the server offered PLAIN:\n" << log;
  EXPECT_EQ(log.find("<auth"), std::string::npos) << log;
  if (!dissect) return;
  auto count = [&](const std::string& filter) {
    const std::string cmd = "tshark -r " + capture + " -d tcp.port==" + std::to_string(server.port) + ",xmpp -Y '" +
                            filter + "' -T fields -e frame.number 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
    int n = 0;
    char buf[256];
    while (f && fgets(buf, sizeof buf, f.get())) ++n;
    return n;
  };
  // Our stream header and the server's (with its features) on file.
  EXPECT_TRUE(http_test::pump_until([&] { return count("xmpp.stream") >= 2; }, 10000))
      << http_test::read_file(server.dir + "/tshark.out");
  tshark->stop();
  EXPECT_EQ(count("_ws.malformed"), 0);
}

// The connection entries of the client's log.
class ConnectionLog : public kivo::incident::consumer {
 public:
  ConnectionLog()
      : kivo::incident::consumer(kivo::string("xmpp-login"), kivo::make_shared<const kivo::incident::filter>(
                                                                 [](const kivo::incident::filter_input& in) {
                                                                   return in.origin.starts_with("XmppShared") ? 2u : 0u;
                                                                 })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(std::string(e->message.view()));
  }
  size_t count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto& m : messages) n += m.find(what) != std::string::npos;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST(XmppProsody, StartTlsLoginWrongPasswordAndUnregister) {
  if (!http_test::have_tool("prosody") || !http_test::have_tool("prosodyctl") || !http_test::have_tool("openssl"))
    GTEST_SKIP() << "prosody or openssl missing";
  xmpp_test::TlsProsody server;
  ASSERT_TRUE(server.ok && http_test::wait_for_port(server.port, 15000)) << server.dir << "\n" << server.log();
  http_test::comm_fixture t;
  server.trustedBy(t);

  // TCP, then the same connection again after STARTTLS; SASL over TLS,
  // bound to our resource.
  {
    ConnectionLog log;
    Xmpp::Shared alice(t.comm, account("alice", "secret", "127.0.0.1", server.port), "test");
    alice.registerWithServer();
    ASSERT_TRUE(http_test::pump_until([&] { return alice.state() != Xmpp::Shared::Registering; }, 30000))
        << server.log();
    ASSERT_EQ(alice.state(), Xmpp::Shared::Registered) << server.log();
    EXPECT_EQ(std::string(alice.boundJid.resource.view()), Xmpp::Shared::DefaultResource);
    EXPECT_EQ(std::string(alice.boundJid.node.view()), "alice");
    EXPECT_EQ(log.count("\nConnected."), 2u);
    const std::string text = server.log();
    EXPECT_NE(text.find("TLS"), std::string::npos) << text;

    alice.unregisterFromServer();
    EXPECT_TRUE(http_test::pump_until([&] { return alice.state() == Xmpp::Shared::NotRegistered; }, 20000))
        << alice.state();
  }
  // A wrong password is the server refusing us, not a network failure.
  {
    Xmpp::Shared bob(t.comm, account("bob", "wrong", "127.0.0.1", server.port), "test");
    bob.registerWithServer();
    ASSERT_TRUE(http_test::pump_until([&] { return bob.state() != Xmpp::Shared::Registering; }, 30000));
    EXPECT_EQ(bob.state(), Xmpp::Shared::Unauthorized);
  }
  // Given up while still logging in: nothing remains.
  {
    Xmpp::Shared bob(t.comm, account("bob", "secret", "127.0.0.1", server.port), "test");
    bob.registerWithServer();
    bob.unregisterFromServer();
    EXPECT_TRUE(http_test::pump_until([&] { return bob.state() == Xmpp::Shared::NotRegistered; }, 20000))
        << bob.state();
  }
}

// Time from connecting to the roster in hand, ours beside another client
// of the same server (the figure goes to the test's output).
TEST(XmppProsody, TimeToOnlineBesideAnotherClient) {
  if (!http_test::have_tool("prosody") || !http_test::have_tool("prosodyctl") || !http_test::have_tool("openssl") ||
      std::system("/usr/bin/python3 -c 'import slixmpp' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "prosody, openssl or python3-slixmpp missing";
  xmpp_test::TlsProsody server;
  ASSERT_TRUE(server.ok && http_test::wait_for_port(server.port, 15000)) << server.dir << "\n" << server.log();
  http_test::comm_fixture t;
  server.trustedBy(t);
  constexpr int kRuns = 3;
  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    xmpp_test::FakePresence presence;
    Xmpp::Shared alice(t.comm, account("alice", "secret", "127.0.0.1", server.port), "test");
    alice.setPresence(&presence);
    alice.contacts().setPresence(&presence);
    const auto started = std::chrono::steady_clock::now();
    alice.registerWithServer();
    ASSERT_TRUE(http_test::pump_until(
        [&] { return alice.contacts().rosterState() == Xmpp::Contacts::Roster::Loaded; }, 30000))
        << alice.state() << "\n" << server.log();
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    alice.unregisterFromServer();
    ASSERT_TRUE(http_test::pump_until([&] { return alice.state() == Xmpp::Shared::NotRegistered; }, 20000));

    const std::string out = server.dir + "/online.txt";
    const std::string command = "timeout 60 /usr/bin/python3 " SOFTPHONE_TEST_DATA_DIR "/xmpp_slix_online.py bob@127.0.0.1 secret " +
                                std::to_string(server.port) + " >" + out + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << http_test::read_file(out);
    const std::string text = http_test::read_file(out);
    const size_t at = text.find("online_ms ");
    ASSERT_NE(at, std::string::npos) << text;
    theirs.push_back(std::stod(text.substr(at + 10)));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::printf("time to online (median of %d): ours %.1f ms, slixmpp %.1f ms, ratio %.2fx\n", kRuns, ours[kRuns / 2],
              theirs[kRuns / 2], theirs[kRuns / 2] / ours[kRuns / 2]);
}

// Loopback TCP listeners that take each connection and end it, noting
// which listener it came to.
class Acceptors {
 public:
  explicit Acceptors(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        ADD_FAILURE() << "listener " << i;
      fds_.push_back(fd);
      ports.push_back(ntohs(a.sin_port));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Acceptors() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  std::vector<int> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }
  std::vector<uint16_t> ports;

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back(pollfd{fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        const int c = accept(fds_[i], nullptr, nullptr);
        if (c < 0) continue;
        // The client's stream header first: closing with it unread would
        // reset the connection instead of ending it.
        pollfd in{c, POLLIN, 0};
        char header[4096];
        for (int wait = 10000; poll(&in, 1, wait) > 0 && read(c, header, sizeof header) > 0; wait = 100) {
        }
        close(c);
        std::lock_guard<std::mutex> lock(mutex_);
        order_.push_back(int(i));
      }
    }
  }
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> order_;
};

// The DNS server's log: the questions it was asked.
size_t srvQueries(const std::string& log) {
  size_t n = 0;
  for (size_t at = log.find("query[SRV]"); at != std::string::npos; at = log.find("query[SRV]", at + 1)) ++n;
  return n;
}

// Server discovery: the SRV targets in their order, a target named twice
// tried once, then the configured server; without SRV records only the
// configured server; an address literal asks no DNS at all.
TEST(XmppProsody, ServerDiscoveryThroughSrv) {
  if (!test_peers::tool_on_path("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  Acceptors servers(3);  // A, B, the configured one
  const std::string a = std::to_string(servers.ports[0]), b = std::to_string(servers.ports[1]);
  const std::string log = http_test::temp_dir() + "/dnsmasq.log";
  test_peers::dnsmasq_server dns(test_peers::free_loopback_port(),
                                 {"--host-record=a.xmpp.test,127.0.0.1", "--host-record=b.xmpp.test,127.0.0.1",
                                  "--host-record=xmpp.test,127.0.0.1", "--host-record=bare.test,127.0.0.1",
                                  "--srv-host=_xmpp-client._tcp.xmpp.test,a.xmpp.test," + a + ",10,0",
                                  "--srv-host=_xmpp-client._tcp.xmpp.test,b.xmpp.test," + b + ",20,0",
                                  "--srv-host=_xmpp-client._tcp.xmpp.test,a.xmpp.test," + a + ",30,0",
                                  "--local=/test/"},
                                 log);
  ASSERT_TRUE(dns.running());
  for (int i = 0; i < 250 && http_test::read_file(log).find("started") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  http_test::comm_fixture t;
  kivo::array<kivo::network::address> nameservers;
  kivo::network::address ns;
  ns.ipv4 = 0x7F000001;
  ns.port = uint16_t(dns.port());
  nameservers.push_back(ns);
  t.comm.set_dns_servers(nameservers);

  const struct {
    const char* domain;
    std::vector<int> tried;
    size_t srvQueries;
  } cases[] = {
      {"xmpp.test", {0, 1, 2}, 1},
      {"bare.test", {2}, 1},
      {"127.0.0.1", {2}, 0},
  };
  size_t queriesBefore = 0, acceptedBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    Xmpp::Shared shared(t.comm, account("chris", "secret", c.domain, servers.ports[2]), "test");
    shared.registerWithServer();
    ASSERT_TRUE(http_test::pump_until([&] { return shared.state() != Xmpp::Shared::Registering; }, 30000));
    EXPECT_EQ(shared.state(), Xmpp::Shared::Error);
    EXPECT_EQ(shared.errorKind(), Xmpp::Shared::Network);
    ASSERT_TRUE(http_test::pump_until([&] { return servers.order().size() >= acceptedBefore + c.tried.size(); }, 10000));
    const std::vector<int> all = servers.order();
    EXPECT_EQ(std::vector<int>(all.begin() + long(acceptedBefore), all.end()), c.tried);
    acceptedBefore = all.size();
    const size_t queries = srvQueries(http_test::read_file(log));
    EXPECT_EQ(queries - queriesBefore, c.srvQueries);
    queriesBefore = queries;
  }
}

}  // namespace
