// The channels against real peers on loopback: sipp answering OPTIONS over
// UDP and TCP, coturn and stund answering STUN, socat as a stranger and as a
// TCP peer that hangs up. Sockets are plain non-blocking ones polled here.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo_net_platform.h"
#include "kivo_time_uptime.h"
#include "sip_channel_support.h"

using namespace sip_channel_test;
using kivo::xml::tree;

namespace {

std::string s(kivo::string_ref r) { return std::string(r.data(), size_t(r.length())); }
std::string attr(const tree& t, const char* n) { return s(t.attributes[kivo::string_ref(n)].value.ref()); }

bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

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
  void SetUp() override { comm.loop->clock = &vt.time(); }
  void make() {
    transport.reset(new layer::transport2(comm, registry, settings, "Peer"));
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

  platform::scoped_virtual_time vt;
  loopback_communicator comm;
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
    answered = comm.pump([&] { return !responses.empty(); }, 1000);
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
  comm.pump([&] { return comm.socket != nullptr; }, 1000);
  ASSERT_NE(comm.socket, nullptr);
  const uint16_t ours = comm.socket->endpoints().local.port;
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
  comm.pump([&] { return !requests.empty(); }, 2000);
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
  auto udp = [&] { return static_cast<layer::transport2::udp_channel2*>(transport->channels()[0].get()); };
  const bool learnt = comm.pump_timed([&] { return layer::is_known(udp()->public_address()); }, 3000);
  stop(turn);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(learnt) << "no Binding answer from coturn";
  ASSERT_NE(comm.socket, nullptr);
  EXPECT_EQ(s(udp()->public_address().to_string()), s(comm.socket->endpoints().local.to_string()));
  EXPECT_EQ(s(udp()->stun_server_in_use().to_string()), s(settings.stun_server.to_string()));
  comm.pump_timed([&] { return !mapped.empty() && layer::is_known(mapped.back()); }, 500);
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(s(mapped.back().to_string()), s(comm.socket->endpoints().local.to_string()));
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
  auto udp = [&] { return static_cast<layer::transport2::udp_channel2*>(transport->channels()[0].get()); };
  bool changed_seen = false;
  const bool cleared = comm.pump_timed(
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
  EXPECT_EQ(s(udp()->public_address().to_string()), s(comm.socket->endpoints().local.to_string()));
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
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  make();
  transport->do_send(options(port, "tcp"));
  const bool answered = comm.pump_tcp([&] { return !responses.empty(); }, 4000);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  make();
  transport->do_send(options(port, "tcp"));
  const bool ended = comm.pump_tcp([&] { return !errors.empty(); }, 4000);
  stop(peer);
  std::filesystem::remove(reply);
  EXPECT_EQ(responses.size(), 1u);
  ASSERT_TRUE(ended) << "no report after the peer closed";
  EXPECT_TRUE(errors[0]->errors.contains(kivo::network::sip::error::domain(), kivo::network::sip::error::transport_disconnected));
  kivo::network::address peer_address = addr(("127.0.0.1:" + std::to_string(port)).c_str());
  EXPECT_TRUE(registry.failed.find(peer_address, kivo::time::uptime_ms()));
}

TEST_F(SipPeer, KamailioSanityPassesWhatWeSend) {
  if (!have("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  const std::filesystem::path modules = "/usr/lib/x86_64-linux-gnu/kamailio/modules";
  if (!std::filesystem::exists(modules / "sanity.so")) GTEST_SKIP() << "kamailio's sanity module is not installed";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sip_kamailio_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const uint16_t port = free_udp_port();
  std::ofstream(dir / "k.cfg") << "#!KAMAILIO\nlog_stderror=yes\nfork=yes\nchildren=1\n"
                               << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port << "\n"
                               << "mpath=\"" << modules.string() << "/\"\n"
                               << "loadmodule \"sl.so\"\nloadmodule \"sanity.so\"\n"
                               << "request_route {\n  if (!sanity_check(\"4095\", \"7\")) { exit; }\n"
                               << "  sl_send_reply(\"200\", \"Sane\");\n}\n";
  struct stopper {
    pid_t pid;
    std::filesystem::path dir;
    ~stopper() {
      stop(pid);
      std::filesystem::remove_all(dir);
    }
  } k{spawn({"kamailio", "-f", (dir / "k.cfg").string(), "-DD", "-E", "-Y", dir.string(), "-w", dir.string()}), dir};
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (const char* transport_text : {"udp", "tcp"}) {
    responses.clear();
    make();
    kivo::auto_ptr<tree> m = parse_sip(
        "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKkam1\r\n"
        "From: <sip:me@127.0.0.1>;tag=f1\r\nTo: <sip:me@127.0.0.1>\r\nCall-ID: kam-1@127.0.0.1\r\n"
        "CSeq: 1 REGISTER\r\nContact: <sip:me@127.0.0.1>;expires=60\r\nExpires: 60\r\nContent-Length: 0\r\n\r\n");
    tree& via = (*m)["Headers"]["Via-List"].child(0);
    via.attributes.remove(via.attributes.find_index("host"));
    m->attributes.set("host", "127.0.0.1");
    m->attributes.set("port", std::to_string(port).c_str());
    m->attributes.set("transport", transport_text);
    transport->do_send(std::move(m));
    const bool answered = std::string(transport_text) == "udp" ? comm.pump([&] { return !responses.empty(); }, 2000)
                                                               : comm.pump_tcp([&] { return !responses.empty(); }, 2000);
    ASSERT_TRUE(answered) << transport_text << ": kamailio's sanity check refused the request";
    EXPECT_EQ(attr(*responses[0], "phrase"), "Sane");
    transport.reset();
    comm.socket = nullptr;
    comm.tcp = nullptr;
  }
}

}  // namespace
