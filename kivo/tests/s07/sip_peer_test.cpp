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

class no_subscription final : public io::subscription {};

class posix_udp final : public io::datagram_socket {
 public:
  posix_udp(int fd, kivo::shared_ptr<kivo::message::dispatcher> route) : fd_(fd), source_(std::move(route)) {}
  ~posix_udp() override { close(fd_); }
  int fd() const { return fd_; }
  uint32_t flags() override { return flags_; }
  io::transfer read(kivo::array_ref<uint8_t> buffer, kivo::network::address& sender) override {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer.begin(), size_t(buffer.size()), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return io::transfer{0, io::would_block};
    sender.reset();
    sender.ipv4 = ntohl(from.sin_addr.s_addr);
    sender.port = ntohs(from.sin_port);
    if (n > buffer.size()) return io::transfer{buffer.size(), io::message_too_long};
    return io::transfer{int32_t(n), io::no_error};
  }
  io::transfer write(kivo::array_const_ref<uint8_t> payload, const kivo::network::address& to) override {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    a.sin_addr.s_addr = htonl(to.ipv4);
    const ssize_t n = sendto(fd_, payload.begin(), size_t(payload.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return n < 0 ? io::transfer{0, io::general} : io::transfer{int32_t(n), io::no_error};
  }
  void set_would_block(uint32_t bits) override { flags_ |= bits; }
  io::socket_endpoints endpoints() override {
    io::socket_endpoints e;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    e.local.ipv4 = ntohl(a.sin_addr.s_addr);
    e.local.port = ntohs(a.sin_port);
    e.status = io::no_error;
    return e;
  }
  void errors(kivo::error_stack&) override {}
  void post_flags_changed() override { notify(); }
  kivo::auto_ptr<io::subscription> subscribe(kivo::callback<void()> cb) override {
    on_ = cb;
    notify();
    return kivo::auto_ptr<io::subscription>(new no_subscription);
  }
  void notify() {
    flags_ &= ~uint32_t(read_would_block);
    kivo::callback<void()> cb = on_;
    source_.post(kivo::make_fun_message(KIVO_HERE, [cb]() mutable { cb(); }));
  }

 private:
  int fd_;
  kivo::message::source source_;
  uint32_t flags_ = 0;
  kivo::callback<void()> on_;
};

// A TCP connection on a plain socket; connecting blocks (loopback only).
class posix_tcp final : public io::connection {
 public:
  explicit posix_tcp(kivo::shared_ptr<kivo::message::dispatcher> route) : source_(std::move(route)) {}
  ~posix_tcp() override { close(); }
  void connect(const kivo::network::address& local, const kivo::network::address& remote, const io::stream_options&) override {
    if (fd_ >= 0) ::close(fd_);
    errors_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in l{};
    l.sin_family = AF_INET;
    l.sin_port = htons(local.port);
    l.sin_addr.s_addr = htonl(local.ipv4);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l);
    sockaddr_in r{};
    r.sin_family = AF_INET;
    r.sin_port = htons(remote.port);
    r.sin_addr.s_addr = htonl(remote.ipv4);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&r), sizeof r) != 0) {
      state_ = not_connected;
      reason_ = error_reason;
      errors_.push(kivo::network::socket_error::cannot_connect, kivo::network::socket_error::domain(), KIVO_HERE);
    } else {
      state_ = connected;
    }
    post(state_cb_);
  }
  void close() override {
    source_.cancel_all();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    state_ = not_connected;
    reason_ = disconnected;
    errors_.clear();
    state_cb_.reset();
    read_cb_.reset();
  }
  int32_t state() override { return state_; }
  int32_t reason() override { return reason_; }
  void errors(kivo::error_stack& out) override { out = errors_; }
  kivo::network::address local_endpoint() override {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    kivo::network::address out;
    out.ipv4 = ntohl(a.sin_addr.s_addr);
    out.port = ntohs(a.sin_port);
    return out;
  }
  int32_t read(kivo::array_ref<uint8_t> buffer) override {
    if (state_ != connected) return 0;
    const ssize_t n = recv(fd_, buffer.begin(), size_t(buffer.size()), MSG_DONTWAIT);
    if (n > 0) return int32_t(n);
    if (n == 0) {
      state_ = not_connected;
      reason_ = disconnected_by_peer;
      post(state_cb_);
    }
    return 0;
  }
  int32_t write(kivo::string_ref bytes) override {
    if (state_ != connected) return 0;
    const ssize_t n = send(fd_, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n > 0 ? int32_t(n) : 0;
  }
  void on_state_changed(kivo::callback<void()> cb) override { state_cb_ = std::move(cb); }
  void withdraw_state_notification() override { state_cb_.reset(); }
  void on_can_read(kivo::callback<void()> cb) override { read_cb_ = std::move(cb); }
  void notify_can_write(kivo::callback<void()> cb) override { post(cb); }
  void set_traffic_callback(kivo::callback<void(int, int)>) override {}

  // Wakes the reader when the socket has data (or the peer closed).
  void poll_once(int ms) {
    if (fd_ < 0 || !read_cb_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) post(read_cb_);
  }

 private:
  void post(kivo::callback<void()>& cb) {
    if (!cb) return;
    kivo::callback<void()> once = std::move(cb);
    cb.reset();
    source_.post(kivo::make_fun_message(KIVO_HERE, [once]() mutable { once(); }));
  }
  int fd_ = -1;
  int32_t state_ = not_connected;
  int32_t reason_ = disconnected;
  kivo::error_stack errors_;
  kivo::message::source source_;
  kivo::callback<void()> state_cb_, read_cb_;
};

class loopback_communicator final : public io::communicator {
 public:
  loopback_communicator() {
    loop = new fake_dispatcher;
    route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
  }
  kivo::shared_ptr<kivo::message::dispatcher> dispatcher() override { return route; }
  bool communication_desired() override { return true; }
  io::nat64_detector& nat64() override { return nat; }
  kivo::network::address local_address_to(const kivo::network::address&) override { return addr("127.0.0.1"); }
  kivo::auto_ptr<io::datagram_socket> listen_datagram(const kivo::network::address& local, const io::datagram_options&) override {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(local.port);
    a.sin_addr.s_addr = htonl(local.ipv4);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return {};
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    socket = new posix_udp(fd, route);
    return kivo::auto_ptr<io::datagram_socket>(socket);
  }
  kivo::auto_ptr<io::subscription> subscribe_desired(kivo::callback<void()>) override {
    return kivo::auto_ptr<io::subscription>(new no_subscription);
  }
  kivo::auto_ptr<io::connection> create_connection() override {
    tcp = new posix_tcp(route);
    return kivo::auto_ptr<io::connection>(tcp);
  }
  kivo::auto_ptr<io::subscription> query_dns(kivo::string_ref, int32_t,
                                             kivo::callback<void(kivo::array<kivo::network::address>)>) override {
    return {};
  }

  // Runs the loop, waking the stream channel when its connection has data.
  template <class Done>
  bool pump_tcp(Done done, int limit_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
      loop->run();
      if (done()) return true;
      if (tcp)
        tcp->poll_once(20);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  posix_tcp* tcp = nullptr;

  // Runs the loop, waking the channel when its socket has data, until done
  // or the wall-clock limit.
  template <class Done>
  bool pump(Done done, int limit_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
      loop->run();
      if (done()) return true;
      if (!socket) continue;
      pollfd p{socket->fd(), POLLIN, 0};
      if (poll(&p, 1, 20) > 0) socket->notify();
    }
    return done();
  }
  // The same with virtual time moving along with the wall clock, for the
  // discovery ticker.
  template <class Done>
  bool pump_timed(Done done, int limit_ms = 5000) {
    for (int waited = 0; waited < limit_ms; waited += 20) {
      loop->run_for(20);
      if (done()) return true;
      if (!socket) continue;
      pollfd p{socket->fd(), POLLIN, 0};
      if (poll(&p, 1, 20) > 0) socket->notify();
    }
    return done();
  }

  fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  fake_nat64 nat;
  posix_udp* socket = nullptr;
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
