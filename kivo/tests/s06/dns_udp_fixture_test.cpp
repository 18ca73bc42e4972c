// The DNS client over the system's datagram sockets against a nameserver in
// python3 that misbehaves on purpose (data/dns_udp_server.py): answers from
// the wrong port or to another question are ignored, runt datagrams do not
// stop the reading of the answer behind them, a truncated answer is used as
// it is, and looping or oversized answers end the request empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns_support.h"
#include "kivo_net_dns_client.h"
#include "platform/message_window.h"
#include "test_peers.h"

namespace {

namespace dns = kivo::network::dns;

std::string udp_fixture_read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The script on a port of its own choosing, known once it has bound it.
struct udp_fixture_server {
  std::string dir;
  std::unique_ptr<test_peers::child_process> process;
  int port = 0;

  udp_fixture_server() {
    char pattern[] = "/tmp/dns_udp_XXXXXX";
    if (const char* tmp = mkdtemp(pattern)) dir = tmp;
    process = std::make_unique<test_peers::child_process>(std::vector<std::string>{
        SOFTPHONE_PYTHON3, SOFTPHONE_TEST_DATA_DIR "/dns_udp_server.py", dir + "/ready", dir + "/log"},
        dir + "/stderr");
    // Real time, generous: a loaded machine may take seconds to start python.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (port == 0 && std::chrono::steady_clock::now() < until && !process->exited()) {
      port = std::atoi(udp_fixture_read(dir + "/ready").c_str());
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~udp_fixture_server() {
    process.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  int queries(const std::string& line) const {
    std::istringstream in(udp_fixture_read(dir + "/log"));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
};

struct udp_fixture_answer {
  bool done = false;
  bool null = false;
  std::vector<uint32_t> addresses;
};

TEST(DnsClientUdpFixture, MisbehavingNameserverOverRealSockets) {
  if (!test_peers::tool_on_path(SOFTPHONE_PYTHON3)) GTEST_SKIP() << "python3 is missing";
  udp_fixture_server server;
  ASSERT_NE(server.port, 0) << udp_fixture_read(server.dir + "/stderr");
  while (platform::pending_window_messages() > 0) platform::pump_pending();
  kivo::message_loop loop;
  dns_test::real_host host;
  dns::client c(host);
  c.set_options(dns_test::loopback_nameserver(server.port));

  struct row {
    const char* name;
    bool null;
    std::vector<uint32_t> addresses;
  } rows[] = {
      {"wrongport.fixture.test", false, {0xC0000201}},
      {"wrongq.fixture.test", false, {0xC0000202}},
      {"tiny.fixture.test", false, {0xC0000203}},
      {"tc.fixture.test", false, {0xC0000204}},
      {"loop.fixture.test", true, {}},
      // 16 kB in one datagram, cut to the client's 2 kB: unreadable, so the
      // request ends empty at its time-out.
      {"many.fixture.test", true, {}},
      {"plain.fixture.test", false, {0xC0000209}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    udp_fixture_answer got;
    kivo::auto_ptr<dns::request> q(new dns::request());
    q->name = kivo::stable_string(r.name);
    auto handle = c.query<dns::a::record>(
        std::move(q), dns::client::completion<dns::a::record>(
                          [&got](kivo::auto_ptr<dns::request>, kivo::auto_ptr<kivo::array<dns::a::record>> records) {
                            got.done = true;
                            got.null = !records;
                            if (records)
                              for (const auto& x : *records) got.addresses.push_back(x.address);
                          }));
    ASSERT_TRUE(platform::pump_run_until([&] { return got.done; }, 30000));
    EXPECT_EQ(got.null, r.null);
    EXPECT_EQ(got.addresses, r.addresses);
    const std::string label(r.name, std::string(r.name).find('.'));
    EXPECT_GE(server.queries(label + " 1"), 1);
  }
}

}  // namespace
