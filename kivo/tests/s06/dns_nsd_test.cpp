// Recursion from the root through real authoritative servers: three nsd
// instances on 127.0.0.2-4 port 53 (root, "test" and "example", and the
// leaf zones), the client's root hints pointing at the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dns_support.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace dns = kivo::network::dns;

bool port53_free(const char* ip) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  inet_pton(AF_INET, ip, &a.sin_addr);
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

struct zone {
  std::string name, file, text;
};

class nsd_instance {
 public:
  nsd_instance(const fs::path& dir, int n, const std::vector<zone>& zones) {
    const std::string d = dir.string();
    std::ofstream conf(dir / ("nsd" + std::to_string(n) + ".conf"));
    conf << "server:\n  ip-address: 127.0.0." << n << "\n  port: 53\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" << d
         << "\"\n  database: \"\"\n  pidfile: \"" << d << "/nsd" << n << ".pid\"\n  xfrdfile: \"" << d << "/xfrd" << n
         << ".state\"\n  zonelistfile: \"" << d << "/zl" << n << "\"\n  logfile: \"" << d << "/nsd" << n
         << ".log\"\n  server-count: 1\nremote-control:\n  control-enable: no\n";
    for (const zone& z : zones) {
      conf << "zone:\n  name: \"" << z.name << "\"\n  zonefile: \"" << z.file << "\"\n";
      std::ofstream(dir / z.file) << z.text;
    }
    conf.close();
    std::vector<std::string> args = {"nsd", "-d", "-c", (dir / ("nsd" + std::to_string(n) + ".conf")).string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "nsd", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~nsd_instance() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

const char* soa(const std::string& origin) {
  static std::string s;
  const std::string suffix = origin == "." ? "root." : origin;
  s = "$TTL 60\n" + origin + " IN SOA ns." + suffix + " host." + suffix + " 1 3600 600 86400 60\n";
  return s.c_str();
}

// True when the server answers the zone's SOA query without an error.
bool serves(uint32_t ip, const char* zone_name) {
  kivo::array<uint8_t> q;
  dns::build_query(q, zone_name, dns::type_soa, false);
  q[0] = 0x12;
  q[1] = 0x34;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(ip);
  sendto(s, q.data(), size_t(q.count()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint8_t buf[1500];
  const ssize_t n = recv(s, buf, sizeof buf, 0);
  close(s);
  return n >= 12 && (buf[3] & 0x0F) == 0;
}


class DnsNsd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v nsd >/dev/null 2>&1") != 0) GTEST_SKIP() << "nsd is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "nsd on port 53 needs root";
    for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
      if (!port53_free(ip)) GTEST_SKIP() << "port 53 on " << ip << " is taken";
    dir_ = fs::temp_directory_path() / ("dns_nsd_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    servers_.push_back(std::make_unique<nsd_instance>(dir_, 2, std::vector<zone>{
        {".", "root.zone", std::string(soa(".")) + ". IN NS ns.root.\nns.root. IN A 127.0.0.2\n"
                                                   "test. IN NS ns.test.\nns.test. IN A 127.0.0.3\n"
                                                   "example. IN NS ns.example.\nns.example. IN A 127.0.0.3\n"}}));
    servers_.push_back(std::make_unique<nsd_instance>(dir_, 3, std::vector<zone>{
        {"test.", "test.zone", std::string(soa("test.")) + "test. IN NS ns.test.\nns.test. IN A 127.0.0.3\n"
                                                          "ex.test. IN NS ns.ex.test.\nns.ex.test. IN A 127.0.0.4\n"
                                                          "noglue.test. IN NS ns.host.example.\n"},
        {"example.", "example.zone", std::string(soa("example.")) + "example. IN NS ns.example.\n"
                                                                   "ns.example. IN A 127.0.0.3\nns.host.example. IN A 127.0.0.4\n"}}));
    servers_.push_back(std::make_unique<nsd_instance>(dir_, 4, std::vector<zone>{
        {"ex.test.", "ex.zone", std::string(soa("ex.test.")) + "ex.test. IN NS ns.ex.test.\nns.ex.test. IN A 127.0.0.4\n"
                                                              "www.ex.test. IN A 192.0.2.80\nalias.ex.test. IN CNAME www.noglue.test.\n"},
        {"noglue.test.", "noglue.zone", std::string(soa("noglue.test.")) + "noglue.test. IN NS ns.host.example.\n"
                                                                          "www.noglue.test. IN A 192.0.2.81\n"}}));
    for (auto& s : servers_) ASSERT_TRUE(s->running());
    // Wait until every server answers for its first zone.
    for (auto [ip, zone_name] : {std::pair{0x7F000002u, ""}, std::pair{0x7F000003u, "test"}, std::pair{0x7F000004u, "ex.test"}}) {
      bool ready = false;
      for (int i = 0; i < 150 && !ready; ++i) {
        ready = serves(ip, zone_name);
        if (!ready) usleep(20000);
      }
      ASSERT_TRUE(ready) << "nsd on " << (ip & 0xFF) << " did not load " << zone_name;
    }
  }
  void TearDown() override {
    servers_.clear();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::vector<std::unique_ptr<nsd_instance>> servers_;
};

std::vector<uint32_t> resolve(dns::client& c, const char* name, bool& done) {
  std::vector<uint32_t> out;
  kivo::auto_ptr<dns::request> r(new dns::request());
  r->name = kivo::stable_string(name);
  done = false;
  auto h = c.query<dns::a::record>(std::move(r), dns::client::completion<dns::a::record>(
      [&](kivo::auto_ptr<dns::request>, kivo::auto_ptr<kivo::array<dns::a::record>> recs) {
        if (recs)
          for (const auto& x : *recs) out.push_back(x.address);
        done = true;
      }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (!done && std::chrono::steady_clock::now() < until) platform::pump_run_for(1);
  return out;
}

TEST_F(DnsNsd, RecursionFromInjectedRootHints) {
  while (platform::pending_window_messages() > 0) platform::pump_pending();
  kivo::message_loop loop;
  dns_test::real_host host;
  dns::client c(host);
  kivo::array<kivo::network::address> hints;
  kivo::network::address root;
  root.host = "ns.root";
  root.ipv4 = 0x7F000002;
  root.port = 53;
  hints.push_back(root);
  c.set_root_hints(hints);
  struct {
    const char* name;
    std::vector<uint32_t> expected;
  } cases[] = {
      {"www.ex.test", {0xC0000250}},      // referrals with glue
      {"www.noglue.test", {0xC0000251}},  // the zone's nameserver looked up under another TLD
      {"alias.ex.test", {0xC0000251}},    // a CNAME into the other zone, resolved from the root again
      {"nothing.ex.test", {}},            // NXDOMAIN from the last server: no records
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    bool done = false;
    EXPECT_EQ(resolve(c, k.name, done), k.expected);
    EXPECT_TRUE(done);
  }
}

}  // namespace
