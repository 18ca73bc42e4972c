// The channels on the real networking core against real peers on loopback:
// sipp answering OPTIONS over UDP and TCP, kamailio over UDP, TCP and TLS,
// coturn and stund answering STUN, socat as a stranger and as a TCP peer
// that hangs up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../s03/cert_trust_test_support.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_net_platform.h"
#include "kivo_net_sip_layer_transport_network.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_time_uptime.h"
#include "platform/message_window.h"
#include "platform/winsock.h"
#include "sip_channel_support.h"
#include "sip_tree_text.h"

using namespace sip_channel_test;
using kivo::xml::tree;

namespace {

using namespace sip_tree_text;

bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The transport's view of the networking core: the system's low-latency
// sockets and interface detector under a communicator2, messages on this
// thread's loop.
struct real_stack {
  kivo::message_loop loop;
  kivo::network::communicator2 network;
  io::network_communicator io{network};

  // Runs the loop until done or the wall-clock limit.
  template <class Done>
  bool pump(Done done, int limit_ms = 5000) {
    return platform::pump_run_until([&] { return bool(done()); }, limit_ms);
  }
};

uint16_t free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

pid_t spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that its children stop with it
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

class SipPeer : public ::testing::Test {
 protected:
  void make() {
    transport.reset(new layer::transport2(stack.io, registry, settings, "Peer"));
    transport->response_callback = [this](kivo::auto_ptr<tree> t) { responses.push_back(std::move(t)); };
    transport->request_callback = [this](kivo::auto_ptr<tree> t) { requests.push_back(std::move(t)); };
    transport->error_callback = [this](kivo::auto_ptr<layer::error_info> e) { errors.push_back(std::move(e)); };
  }
  kivo::auto_ptr<tree> options(uint16_t port, const char* transport_text = "udp") {
    kivo::auto_ptr<tree> m = parse_sip(
        "OPTIONS sip:peer@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKpeer1\r\n"
        "From: <sip:me@127.0.0.1>;tag=f1\r\nTo: <sip:peer@127.0.0.1>\r\nCall-ID: peer-1@127.0.0.1\r\n"
        "CSeq: 1 OPTIONS\r\nContact: <sip:me@127.0.0.1>\r\nContent-Length: 0\r\n\r\n");
    tree& via = (*m)["Headers"]["Via-List"].child(0);
    via.attributes.remove(via.attributes.find_index("host"));
    m->attributes.set("host", "127.0.0.1");
    m->attributes.set("port", std::to_string(port).c_str());
    m->attributes.set("transport", transport_text);
    return m;
  }

  layer::transport2::udp_channel2* udp() const {
    return static_cast<layer::transport2::udp_channel2*>(transport->channels()[0].get());
  }
  // The UDP channel's socket is bound and running.
  bool udp_running() const {
    return transport && !transport->channels().empty() &&
           udp()->socket_state() == layer::transport2::udp_channel2::running;
  }

  real_stack stack;
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  std::unique_ptr<layer::transport2> transport;
  std::vector<kivo::auto_ptr<tree>> responses, requests;
  std::vector<kivo::auto_ptr<layer::error_info>> errors;
};

TEST_F(SipPeer, SippAnswersOptions) {
  if (!have("sipp")) GTEST_SKIP() << "sipp is not installed";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sip_udp_peer_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path scenario = dir / "options_uas.xml";
  std::ofstream(scenario) << R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options uas">
  <recv request="OPTIONS"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=uas1
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
</scenario>
)";
  const uint16_t port = free_udp_port();
  pid_t sipp = spawn({"sipp", "-sf", scenario.string(), "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1",
                      "-nostdin", "-timeout", "10"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  make();
  transport->do_send(options(port));
  // UDP may lose the first request while sipp starts; the transaction layer
  // would retransmit, so the test does too.
  bool answered = false;
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    if (attempt > 0) transport->do_send(options(port));
    answered = stack.pump([&] { return !responses.empty(); }, 1000);
  }
  stop(sipp);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(answered) << "no 200 from sipp";
  const tree& r = *responses[0];
  EXPECT_EQ(attr(r, "code"), "200");
  EXPECT_EQ(attr(r, "host"), "127.0.0.1");
  EXPECT_EQ(attr(r, "port"), std::to_string(port));
  EXPECT_EQ(attr(r, "transport"), "udp");
  EXPECT_EQ(attr(r, "localhost"), "127.0.0.1");
  EXPECT_FALSE(attr(r, "localport").empty());
  const tree* d = r.find("IdenticalDestinations", "Destination");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(attr(*d, "host"), "127.0.0.1");
  EXPECT_EQ(s(r["Headers"]["Call-ID"].data.ref()), "peer-1@127.0.0.1");
}

TEST_F(SipPeer, DatagramFromAStrangerIsIgnored) {
  if (!have("socat")) GTEST_SKIP() << "socat is not installed";
  const uint16_t port = free_udp_port();
  make();
  transport->do_send(options(port));
  ASSERT_TRUE(stack.pump([&] { return udp_running(); }, 2000));
  const uint16_t ours = udp()->local_address().port;
  const std::string request =
      "OPTIONS sip:me@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.3;branch=z9hG4bKx\r\nFrom: <sip:x@127.0.0.3>;tag=1\r\n"
      "To: <sip:me@127.0.0.1>\r\nCall-ID: stranger\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("sip_stranger_" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary) << request;
  // Same port as the peer, other address: the port plays no part.
  const std::string cmd = "socat -u FILE:" + file.string() + " UDP-SENDTO:127.0.0.1:" + std::to_string(ours) +
                          ",bind=127.0.0.3:" + std::to_string(port) + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string cmd_known = "socat -u FILE:" + file.string() + " UDP-SENDTO:127.0.0.1:" + std::to_string(ours) +
                                ",bind=127.0.0.1:0 2>/dev/null";
  ASSERT_EQ(std::system(cmd_known.c_str()), 0);
  stack.pump([&] { return !requests.empty(); }, 2000);
  std::filesystem::remove(file);
  ASSERT_EQ(requests.size(), 1u) << "only the known address is heard";
  EXPECT_EQ(attr(*requests[0], "host"), "127.0.0.1");
}

TEST_F(SipPeer, CoturnGivesTheMappedAddress) {
  if (!have("turnserver")) GTEST_SKIP() << "turnserver (coturn) is not installed";
  const uint16_t stun_port = free_udp_port();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sip_coturn_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  pid_t turn = spawn({"turnserver", "--stun-only", "-n", "--no-cli", "--listening-ip=127.0.0.1",
                      "--listening-port=" + std::to_string(stun_port), "--no-tls", "--no-dtls",
                      "--userdb=" + (dir / "turndb").string(), "--log-file=stdout"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  settings.stun_server = addr(("127.0.0.1:" + std::to_string(stun_port)).c_str());
  std::vector<kivo::network::address> mapped;
  make();
  transport->channel_addresses_callback = [&](kivo::auto_ptr<layer::abstract_transport::channel_addresses_info> a) {
    mapped.push_back(a->addresses.mapped);
  };
  transport->do_send(options(free_udp_port()));
  const bool learnt = stack.pump([&] { return layer::is_known(udp()->public_address()); }, 3000);
  if (learnt) {
    EXPECT_EQ(s(udp()->public_address().to_string()), s(udp()->local_address().to_string()));
    EXPECT_EQ(s(udp()->stun_server_in_use().to_string()), s(settings.stun_server.to_string()));
    stack.pump([&] { return !mapped.empty() && layer::is_known(mapped.back()); }, 500);
    ASSERT_FALSE(mapped.empty());
    EXPECT_EQ(s(mapped.back().to_string()), s(udp()->local_address().to_string()));
  }
  // The server by name: its address comes from the communicator's lookup.
  settings.stun_server = addr(("localhost:" + std::to_string(stun_port)).c_str());
  make();
  transport->do_send(options(free_udp_port()));
  const bool learnt_by_name = stack.pump([&] { return layer::is_known(udp()->public_address()); }, 3000);
  stop(turn);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(learnt) << "no Binding answer from coturn";
  ASSERT_TRUE(learnt_by_name) << "no Binding answer when the server is named";
  EXPECT_EQ(s(udp()->public_address().to_string()), s(udp()->local_address().to_string()));
  EXPECT_EQ(s(udp()->stun_server_in_use().to_string()), "127.0.0.1:" + std::to_string(stun_port));
}

TEST_F(SipPeer, StundChangedAddressTestFindsNoSymmetricNat) {
  if (!have("stund")) GTEST_SKIP() << "stund (stun-server) is not installed";
  const uint16_t primary = free_udp_port();
  uint16_t secondary = free_udp_port();
  if (secondary == primary) secondary = uint16_t(primary + 1);
  pid_t server = spawn({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(primary), "-o",
                        std::to_string(secondary)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  settings.stun_server = addr(("127.0.0.1:" + std::to_string(primary)).c_str());
  make();
  transport->do_send(options(free_udp_port()));
  bool changed_seen = false;
  const bool cleared = stack.pump(
      [&] {
        if (layer::is_known(udp()->stun_changed_address())) changed_seen = true;
        return changed_seen && !layer::is_known(udp()->stun_changed_address());
      },
      3000);
  stop(server);
  ASSERT_TRUE(changed_seen) << "no CHANGED-ADDRESS from stund";
  EXPECT_TRUE(cleared) << "the answer from the changed address did not clear the test";
  EXPECT_TRUE(layer::is_known(udp()->public_address()));
  EXPECT_TRUE(layer::is_known(udp()->stun_server())) << "no symmetric NAT on loopback";
  EXPECT_EQ(s(udp()->public_address().to_string()), s(udp()->local_address().to_string()));
}

uint16_t free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether something listens on the loopback TCP port, read from the
// kernel's table rather than by connecting (a one-shot peer would take the
// probe for its one connection). Waits up to five seconds.
bool wait_until_listening(uint16_t port) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ":%04X 00000000:0000 0A", unsigned(port));
  for (int i = 0; i < 500; ++i) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line))
      if (line.find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(SipPeer, SippAnswersOptionsOverTcp) {
  if (!have("sipp")) GTEST_SKIP() << "sipp is not installed";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sip_tcp_peer_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path scenario = dir / "options_uas.xml";
  std::ofstream(scenario) << R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options uas">
  <recv request="OPTIONS"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=uas1
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
  <pause milliseconds="500"/>
</scenario>
)";
  const uint16_t port = free_tcp_port();
  pid_t sipp = spawn({"sipp", "-sf", scenario.string(), "-t", "t1", "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
                      "1", "-nostdin", "-timeout", "10"});
  EXPECT_TRUE(wait_until_listening(port)) << "sipp does not listen";
  make();
  int sent = 0, received = 0;
  transport->set_traffic_callback(kivo::callback<void(int, int)>([&](int w, int r) {
    sent += w;
    received += r;
  }));
  transport->do_send(options(port, "tcp"));
  const bool answered = stack.pump([&] { return !responses.empty(); }, 4000);
  EXPECT_GT(sent, 100) << "the connection counts what it writes";
  EXPECT_GT(received, 100) << "and what it reads";
  stop(sipp);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(answered) << "no 200 from sipp over TCP";
  const tree& r = *responses[0];
  EXPECT_EQ(attr(r, "code"), "200");
  EXPECT_EQ(attr(r, "transport"), "tcp");
  EXPECT_EQ(attr(r, "host"), "127.0.0.1");
  EXPECT_EQ(attr(r["Headers"]["Via-List"].child(0), "transport"), "TCP");
}

TEST_F(SipPeer, TcpPeerThatClosesAfterOneReply) {
  if (!have("socat")) GTEST_SKIP() << "socat is not installed";
  const uint16_t port = free_tcp_port();
  const std::filesystem::path reply = std::filesystem::temp_directory_path() / ("sip_tcp_reply_" + std::to_string(getpid()));
  std::ofstream(reply, std::ios::binary) << "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bKpeer1\r\n"
                                            "Call-ID: peer-1@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  pid_t peer = spawn({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                      "SYSTEM:sleep 0.2; cat " + reply.string()});
  EXPECT_TRUE(wait_until_listening(port)) << "socat does not listen";
  make();
  transport->do_send(options(port, "tcp"));
  const bool ended = stack.pump([&] { return !errors.empty(); }, 4000);
  stop(peer);
  std::filesystem::remove(reply);
  EXPECT_EQ(responses.size(), 1u);
  ASSERT_TRUE(ended) << "no report after the peer closed";
  EXPECT_TRUE(errors[0]->errors.contains(kivo::network::sip::error::domain(), kivo::network::sip::error::transport_disconnected))
      << errors[0]->errors.to_string().c_str();
  kivo::network::address peer_address = addr(("127.0.0.1:" + std::to_string(port)).c_str());
  EXPECT_TRUE(registry.failed.find(peer_address, kivo::time::uptime_ms()));
}

bool tcp_port_open(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// kamailio on free loopback ports (UDP and TCP on one, TLS on another) with
// a certificate for 127.0.0.1 from a test CA; every request it takes passes
// its sanity checks and is answered 200 "Sane", any other is dropped.
class SipKamailio : public SipPeer {
 protected:
  static constexpr const char* modules = "/usr/lib/x86_64-linux-gnu/kamailio/modules";

  void SetUp() override {
    if (!have("kamailio")) GTEST_SKIP() << "kamailio is not installed";
    for (const char* m : {"sanity.so", "sl.so", "tls.so"})
      if (!std::filesystem::exists(std::filesystem::path(modules) / m))
        GTEST_SKIP() << "kamailio's " << m << " module is not installed";
    if (!pki.ready()) GTEST_SKIP() << "the openssl tool is missing";
    ASSERT_TRUE(pki.root("sip_kam_ca", "sip_kam_ca_key", "/CN=SIP Peer Test CA") &&
                pki.issue("sip_kam_leaf", "sip_kam_leaf_key", "/CN=127.0.0.1", "sip_kam_ca", "sip_kam_ca_key",
                          cert_trust_test::test_pki::default_leaf_extensions) &&
                pki.root("sip_kam_other_ca", "sip_kam_other_key", "/CN=Another SIP Test CA"))
        << pki.dir().log();
    // The ports are only probed free: another test may take one (the UDP
    // port's TCP twin is never probed) before kamailio binds it, and then
    // kamailio exits. Such a start is retried on fresh ports.
    for (int attempt = 0; attempt < 3 && !(pid > 0 && tcp_port_open(tls_port)); ++attempt) {
      if (pid > 0) stop(pid);
      pid = -1;
      port = free_udp_port();
      tls_port = free_tcp_port();
      dir = std::filesystem::temp_directory_path() / ("sip_kamailio_" + std::to_string(getpid()));
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "tls.cfg") << "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                     << "require_certificate = no\nprivate_key = " << pki.file("sip_kam_leaf_key.key")
                                     << "\ncertificate = " << pki.file("sip_kam_leaf.pem") << "\n";
      std::ofstream(dir / "k.cfg") << "#!KAMAILIO\nlog_stderror=yes\nfork=yes\nchildren=1\nenable_tls=yes\n"
                                   << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port << "\n"
                                   << "listen=tls:127.0.0.1:" << tls_port << "\n"
                                   << "mpath=\"" << modules << "/\"\n"
                                   << "loadmodule \"tls.so\"\nloadmodule \"sl.so\"\nloadmodule \"sanity.so\"\n"
                                   << "modparam(\"tls\", \"config\", \"" << (dir / "tls.cfg").string() << "\")\n"
                                   << "request_route {\n  if (!sanity_check(\"4095\", \"7\")) { exit; }\n"
                                   << "  sl_send_reply(\"200\", \"Sane\");\n}\n";
      pid = spawn({"kamailio", "-f", (dir / "k.cfg").string(), "-DD", "-E", "-Y", dir.string(), "-w", dir.string()});
      for (int i = 0; i < 1000 && !tcp_port_open(tls_port); ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(pid > 0 && tcp_port_open(tls_port)) << "kamailio did not start";
  }
  void TearDown() override {
    transport.reset();
    if (pid > 0) stop(pid);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  void trust(const char* ca) {
    const std::string pem = pki.pem(ca);
    stack.network.set_certificate_store(
        kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(pem.data(), int32_t(pem.size()))));
  }
  kivo::auto_ptr<tree> request(const char* method, const char* transport_text, int n) {
    const std::string call = std::string("kam-") + method + "-" + transport_text + "@127.0.0.1";
    const std::string text = std::string(method) + " sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKkam" +
                             std::to_string(n) + "\r\nFrom: <sip:me@127.0.0.1>;tag=f1\r\nTo: <sip:me@127.0.0.1>\r\n" +
                             "Call-ID: " + call + "\r\nCSeq: " + std::to_string(n) + " " + method +
                             "\r\nContact: <sip:me@127.0.0.1>;expires=60\r\n" +
                             (std::string(method) == "REGISTER" ? "Expires: 60\r\n" : "") + "Content-Length: 0\r\n\r\n";
    kivo::auto_ptr<tree> m = parse_sip(text);
    tree& via = (*m)["Headers"]["Via-List"].child(0);
    via.attributes.remove(via.attributes.find_index("host"));
    m->attributes.set("host", "127.0.0.1");
    const bool tls = std::string(transport_text) == "tls";
    m->attributes.set("port", std::to_string(tls ? tls_port : port).c_str());
    m->attributes.set("transport", transport_text);
    return m;
  }

  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  uint16_t port = 0, tls_port = 0;
  std::filesystem::path dir;
  pid_t pid = -1;
};

TEST_F(SipKamailio, SanityPassesWhatWeSendOverUdpTcpAndTls) {
  trust("sip_kam_ca");
  int n = 0;
  for (const char* transport_text : {"udp", "tcp", "tls"}) {
    responses.clear();
    errors.clear();
    make();
    for (const char* method : {"REGISTER", "OPTIONS"}) {
      const size_t before = responses.size();
      // UDP may lose the first request while kamailio starts; the
      // transaction layer would retransmit, so the test does too.
      bool answered = false;
      for (int attempt = 0; attempt < 3 && !answered && errors.empty(); ++attempt) {
        transport->do_send(request(method, transport_text, ++n));
        answered = stack.pump([&] { return responses.size() > before || !errors.empty(); }, 3000) &&
                   responses.size() > before;
      }
      ASSERT_TRUE(answered) << transport_text << " " << method << ": no answer (dropped by the sanity check?)"
                            << (errors.empty() ? "" : errors[0]->errors.to_string().c_str());
      const tree& r = *responses.back();
      EXPECT_EQ(attr(r, "code"), "200") << transport_text << " " << method;
      EXPECT_EQ(attr(r, "phrase"), "Sane") << transport_text << " " << method;
      EXPECT_EQ(attr(r, "transport"), transport_text);
      EXPECT_EQ(attr(r, "host"), "127.0.0.1");
      EXPECT_FALSE(attr(r, "localport").empty());
    }
    EXPECT_EQ(transport->channels().size(), 1u) << transport_text << ": both requests share one channel";
    transport.reset();
  }
}

TEST_F(SipKamailio, TlsWithACertificateFromAnotherCaIsRefused) {
  trust("sip_kam_other_ca");
  make();
  transport->do_send(request("OPTIONS", "tls", 1));
  // An upper bound only: the refused handshake under ASan on a loaded machine.
  ASSERT_TRUE(stack.pump([&] { return !errors.empty() || !responses.empty(); }, 30000)) << "no report";
  EXPECT_TRUE(responses.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0]->errors.contains(kivo::network::socket_error::domain(),
                                         kivo::network::socket_error::bad_server_certificate))
      << errors[0]->errors.to_string().c_str();
  EXPECT_EQ(s(errors[0]->transport), "tls");
}

TEST_F(SipPeer, CommunicationNoLongerDesiredDropsTheChannels) {
  make();
  transport->do_send(options(free_udp_port()));
  ASSERT_TRUE(stack.pump([&] { return udp_running(); }, 2000));
  stack.network.set_communication_desired(false);
  EXPECT_TRUE(stack.pump([&] { return transport->channels().empty(); }, 2000));
  EXPECT_TRUE(errors.empty()) << "channels go without a report";
}

TEST(SipNetworkCommunicator, Nat64DetectorSeenThroughTheAdapter) {
  kivo::message_loop loop;
  kivo::network::communicator2 network(
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>());
  int queries = 0;
  kivo::network::nat64_detector detector(kivo::network::nat64_detector::query_function(
      [&](kivo::auto_ptr<kivo::network::dns::request>, kivo::network::nat64_detector::completion) {
        ++queries;
        return kivo::handle2();  // no query: the detector settles on the well-known prefix
      }));
  io::network_communicator comm(network, kivo::maybe_owned_ptr<kivo::network::nat64_detector>::make_borrowed(&detector));
  int changes = 0;
  kivo::auto_ptr<io::subscription> sub = comm.nat64().subscribe(kivo::callback<void()>([&] { ++changes; }));
  EXPECT_EQ(comm.nat64().state(), io::nat64_detector::default_state);
  comm.nat64().start();
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(comm.nat64().state(), io::nat64_detector::ready);
  EXPECT_EQ(changes, 0) << "delivered as a message, not from inside start";
  platform::pump_run_until([&] { return changes > 0; }, 1000);
  EXPECT_EQ(changes, 1);
  std::string rule = s(comm.nat64().translation_rule().ref());
  for (char& c : rule) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(rule.rfind("64:ff9b:", 0), 0u) << rule;
  EXPECT_EQ(rule.substr(rule.size() - 3), "/96") << rule;
  const kivo::network::ipv6_address six = comm.nat64().synthesize(0xC0000221);
  const uint16_t want[8] = {0x64, 0xFF9B, 0, 0, 0, 0, 0xC000, 0x0221};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(six.groups[i], want[i]) << i;
  // Dropped: the next change reaches nobody.
  sub.reset();
  comm.nat64().reset();
  platform::pump_run_for(20);
  EXPECT_EQ(changes, 1);
}

// A destination named only in the hosts file, with no DNS server configured:
// the transport's lookups go through the communicator's name resolution,
// which answers from the hosts file it read when it was made.
TEST(SipNetworkCommunicator, HostsFileNameReachesTheDestinationWithoutDnsServers) {
  const std::filesystem::path hosts =
      std::filesystem::temp_directory_path() / ("sip_hosts_" + std::to_string(getpid()));
  std::ofstream(hosts) << "127.0.0.1 sip-hosts-only.test\n";
  platform::winsock::set_hosts_file_path(hosts.string());
  struct restore_hosts {
    std::filesystem::path path;
    ~restore_hosts() {
      platform::winsock::set_hosts_file_path(std::string());
      std::filesystem::remove(path);
    }
  } restore{hosts};

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string first_line;
  auto arrived = [&] {
    char buf[8192];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) first_line = std::string(buf, size_t(n)).substr(0, std::string(buf, size_t(n)).find("\r\n"));
    return !first_line.empty();
  };

  real_stack stack;
  ASSERT_EQ(stack.network.current_settings().nameservers.size(), 0);
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  std::vector<kivo::auto_ptr<layer::error_info>> errors;
  layer::transport2 transport(stack.io, registry, settings, "Hosts");
  transport.error_callback = [&](kivo::auto_ptr<layer::error_info> e) { errors.push_back(std::move(e)); };
  kivo::auto_ptr<tree> m = parse_sip(
      "OPTIONS sip:peer@sip-hosts-only.test SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKhosts1\r\n"
      "From: <sip:me@127.0.0.1>;tag=f1\r\nTo: <sip:peer@sip-hosts-only.test>\r\nCall-ID: hosts-1@127.0.0.1\r\n"
      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  tree& via = (*m)["Headers"]["Via-List"].child(0);
  via.attributes.remove(via.attributes.find_index("host"));
  m->attributes.set("host", "sip-hosts-only.test");
  m->attributes.set("port", std::to_string(ntohs(a.sin_port)).c_str());
  m->attributes.set("transport", "udp");
  transport.do_send(std::move(m));
  const bool reached = stack.pump(arrived, 5000);
  close(fd);
  ASSERT_TRUE(reached) << "nothing reached 127.0.0.1 (" << errors.size() << " transport errors)";
  EXPECT_EQ(first_line, "OPTIONS sip:peer@sip-hosts-only.test SIP/2.0");
  EXPECT_TRUE(errors.empty());
}

}  // namespace
