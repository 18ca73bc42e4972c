// The low-latency backend over scripted datagram sockets (the worker's
// callback is run by the test) and over real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "Rtp_UdpSocket_LowLatencyBackend.h"
#include "kivo_format.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"
#include "rtp_udp_socket_support.h"

namespace {

using namespace s13;
namespace ll = kivo::network::low_latency;
using Backend = Rtp::Private::UdpSocketLowLatencyBackend;
using State = Rtp::Bridge::IUdpSocket::State;

// What the test scripts of one datagram socket.
struct Script {
  std::mutex mutex;
  std::deque<std::pair<address, std::vector<uint8_t>>> incoming;
  int32_t writeStatus = ll::send_error::no_error;
  uint32_t flags = 0;
  int writes = 0;
  ll::flags_changed_callback callback;
};

struct ScriptedSocket {
  explicit ScriptedSocket(std::shared_ptr<Script> s) : script(std::move(s)) {}
  uint32_t flags() { return script->flags; }
  ll::transfer_result read(kivo::array_ref<uint8_t> buffer, address* source) {
    std::lock_guard<std::mutex> g(script->mutex);
    ll::transfer_result r;
    if (script->incoming.empty()) {
      r.status = ll::receive_error::would_block;
      return r;
    }
    auto d = script->incoming.front();
    script->incoming.pop_front();
    const size_t n = std::min(d.second.size(), size_t(buffer.size()));
    std::copy(d.second.begin(), d.second.begin() + n, buffer.begin());
    if (source) *source = d.first;
    r.count = uint32_t(n);
    r.status = n < d.second.size() ? ll::receive_error::message_too_long : ll::receive_error::no_error;
    return r;
  }
  ll::transfer_result write(kivo::array_const_ref<uint8_t> data, const address*) {
    ++script->writes;
    ll::transfer_result r;
    r.status = script->writeStatus;
    r.count = r.status == 0 ? uint32_t(data.size()) : 0;
    return r;
  }
  uint32_t set_flags_changed_callback(ll::flags_changed_callback cb) {
    script->callback = std::move(cb);
    return script->flags;
  }
  void set_would_block(uint32_t) {}
  ll::endpoints_result endpoints() { return ll::endpoints_result(); }
  void errors(kivo::error_stack&) {}
  void set_errors(kivo::error_stack) {}
  void post_flags_changed() {}
  void construct_background_object(ll::background_object::holder&) {}
  void add_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
  void remove_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
  std::shared_ptr<Script> script;
};

// Hands out scripted sockets; a refused open gives a null socket.
class ScriptedSockets final : public ll::communicator {
 public:
  ll::stream_socket connect_stream(const kivo::optional<address>&, const address&,
                                   const kivo::network::stream_socket_options&, const kivo::string&) override {
    return {};
  }
  ll::stream_socket::listener listen_stream(const address&, const kivo::network::stream_socket_options&,
                                            const kivo::string&) override {
    return {};
  }
  ll::datagram_socket connect_datagram(const kivo::optional<address>&, const kivo::optional<address>&,
                                       const kivo::network::datagram_socket_options&, const kivo::string&) override {
    return {};
  }
  ll::datagram_socket listen_datagram(const address& local, const kivo::network::datagram_socket_options& o,
                                      const kivo::string& group) override {
    opened.push_back(local);
    groups.push_back(std::string(group.data(), size_t(group.size())));
    trafficClass = o.traffic_class;
    if (refuse > 0) {
      --refuse;
      return {};
    }
    auto s = std::make_shared<Script>();
    scripts.push_back(s);
    return ll::datagram_socket(kivo::auto_ptr<ll::datagram_socket::abstract_concept>(
        new ll::datagram_socket::model<ScriptedSocket>(s)));
  }
  void construct_background_object(ll::background_object::holder&, const kivo::string&) override {}

  int refuse = 0;
  uint32_t trafficClass = 0;
  std::vector<address> opened;
  std::vector<std::string> groups;
  std::vector<std::shared_ptr<Script>> scripts;
};

kivo::array<kivo::network::interface_description> interfaces(std::vector<address> addresses) {
  kivo::array<kivo::network::interface_description> out;
  for (size_t i = 0; i < addresses.size(); ++i) {
    kivo::network::interface_description d;
    d.name = kivo::format("if%{}", int64_t(i));
    d.address = addresses[i];
    out.push_back(d);
  }
  return out;
}

struct Fixture {
  Fixture() { platform::install_time_source(&clock); }
  ~Fixture() {
    backend.reset();
    drain();
    platform::install_time_source(nullptr);
  }
  void make(std::vector<address> locals, int32_t kind = 1) {
    backend.reset(new Backend(sockets, kind, interfaces(locals), 40000, &sink, &result, "T"));
  }
  void drain() {
    for (int i = 0; i < 100 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
  }
  // Runs the worker's callback of socket i after queueing a datagram.
  void deliver(int i, const address& from, std::vector<uint8_t> data) {
    {
      std::lock_guard<std::mutex> g(sockets.scripts[size_t(i)]->mutex);
      sockets.scripts[size_t(i)]->incoming.emplace_back(from, std::move(data));
    }
    sockets.scripts[size_t(i)]->callback(ll::flags_changed_parameters());
  }
  int32_t send(const address& local, const address& to, size_t size = 10) {
    std::vector<uint8_t> d(size, 0x80);
    return backend->outgoingUdpDataSinkWrite(local, to, d.data(), uint32_t(d.size()));
  }

  platform::virtual_time clock;
  kivo::message_loop loop;
  ScriptedSockets sockets;
  RecordingSink sink;
  int result = -1;
  std::unique_ptr<Backend> backend;
};

const address kA = v4("127.0.0.1", 40000);
const address kPeer = v4("127.0.0.2", 5000);

TEST(RtpUdpSocketBackend, KindsNameTheGroupAndTheTrafficCode) {
  const struct {
    int32_t kind;
    const char* text;
    const char* group;
    uint32_t code;
  } cases[] = {{1, "Audio RTP", "Rtp-Audio", 8}, {2, "Audio RTCP", "Rtp-Audio", 5}, {3, "Video RTP", "Rtp-Video", 9},
               {4, "Video RTCP", "Rtp-Video", 6}, {0, "Other", "Rtp-Other", 10},     {9, "!!!", "Rtp-Other", 10}};
  for (const auto& c : cases) {
    Fixture f;
    f.make({kA}, c.kind);
    EXPECT_STREQ(Backend::kindText(c.kind), c.text);
    EXPECT_EQ(f.sockets.groups.at(0), c.group);
    EXPECT_EQ(f.sockets.trafficClass, c.code);
  }
  EXPECT_STREQ(Rtp::Bridge::IUdpSocket::stateText(3), "Error");
  EXPECT_STREQ(Rtp::Bridge::IUdpSocket::stateText(4), "!!!");
}

TEST(RtpUdpSocketBackend, NoSocketMeansError) {
  {
    Fixture f;
    f.make({});
    EXPECT_EQ(f.backend->udpSocketState(), State::Error);
    EXPECT_EQ(f.result, 1);
  }
  {
    Fixture f;
    f.sockets.refuse = 1;
    f.make({kA, v4("127.0.0.3", 0)});
    EXPECT_EQ(f.backend->udpSocketState(), State::Ready);
    EXPECT_EQ(f.result, 0);
    kivo::array<Rtp::Bridge::IUdpSocket::LocalAddress> locals;
    f.backend->udpSocketLocalAddresses(locals);
    ASSERT_EQ(locals.size(), 1) << "a refused interface is not kept";
    EXPECT_EQ(locals[0].localAddress.ipv4, v4("127.0.0.3", 0).ipv4);
    EXPECT_EQ(locals[0].localAddress.port, 40000);
    EXPECT_EQ(std::string(locals[0].interfaceLabel.data(), size_t(locals[0].interfaceLabel.size())),
              "if1 [127.0.0.3:40000]");
  }
}

TEST(RtpUdpSocketBackend, SendingNeedsStartAndAMatchingSocket) {
  Fixture f;
  f.make({kA});
  EXPECT_EQ(f.send(kA, kPeer), 1) << "before start";
  int posted = 0;
  f.backend->setUdpSocketStateMessage(kivo::make_fun_message(KIVO_HERE, [&] { ++posted; }));
  f.backend->udpSocketStart();
  f.backend->udpSocketStart();
  f.drain();
  EXPECT_EQ(posted, 1) << "the state message goes once";
  EXPECT_EQ(f.send(v4("127.0.0.1", 40001), kPeer), 1) << "another port";
  EXPECT_EQ(f.send(v4("127.0.0.5", 40000), kPeer), 1) << "another IP";
  EXPECT_EQ(f.sockets.scripts[0]->writes, 0);
  EXPECT_EQ(f.send(kA, kPeer), 0);
  EXPECT_EQ(f.sockets.scripts[0]->writes, 1);
}

TEST(RtpUdpSocketBackend, PacketLogsThinOutAfterTheFirstHundred) {
  LogCapture log;
  Fixture f;
  f.make({kA});
  f.backend->udpSocketStart();
  for (int i = 0; i < 300; ++i) f.send(kA, kPeer);
  EXPECT_EQ(log.count({"Sent Audio RTP packet #"}), 102);
  EXPECT_EQ(log.count({"Sent Audio RTP packet #100\n"}), 1);
  EXPECT_EQ(log.count({"Sent Audio RTP packet #150\n"}), 0);
  EXPECT_EQ(log.count({"Sent Audio RTP packet #200\n"}), 1);
  EXPECT_EQ(log.count({"Sent Audio RTP packet #300\n"}), 1);
}

TEST(RtpUdpSocketBackend, UnreachableNetworkClosesAndRecoversAfter300Ms) {
  LogCapture log;
  Fixture f;
  f.make({kA});
  f.backend->udpSocketStart();
  f.sockets.scripts[0]->writeStatus = ll::send_error::network_unreachable;
  EXPECT_EQ(f.send(kA, kPeer), 2);
  EXPECT_EQ(f.backend->openSocketCount(), 0);
  EXPECT_EQ(f.send(kA, kPeer), 1);
  EXPECT_EQ(log.count({"Didn't send Audio RTP packet", "Still recovering from earlier socket failure."}), 1);
  f.drain();  // the recovery request reaches the loop
  f.clock.advance_ms(299);
  f.drain();
  EXPECT_EQ(f.backend->openSocketCount(), 0);
  f.clock.advance_ms(1);
  f.drain();
  EXPECT_EQ(f.backend->openSocketCount(), 1);
  EXPECT_EQ(f.sockets.opened.size(), 2u);
  EXPECT_EQ(f.send(kA, kPeer), 0);
}

TEST(RtpUdpSocketBackend, FailedRecoveryIsRetried) {
  Fixture f;
  f.make({kA});
  f.backend->udpSocketStart();
  f.sockets.scripts[0]->writeStatus = ll::send_error::general;
  EXPECT_EQ(f.send(kA, kPeer), 1);
  f.drain();
  f.sockets.refuse = 2;
  for (int i = 0; i < 3; ++i) {
    f.clock.advance_ms(300);
    f.drain();
  }
  EXPECT_EQ(f.sockets.opened.size(), 4u) << "two refused attempts, then success";
  EXPECT_EQ(f.backend->openSocketCount(), 1);
}

TEST(RtpUdpSocketBackend, ReceivesAndWatchesForSuddenLoss) {
  LogCapture log;
  Fixture f;
  f.make({kA});
  f.backend->udpSocketStart();
  f.deliver(0, kPeer, {0x80, 1, 2});
  std::vector<RecordingSink::Datagram> got = f.sink.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].local, kA);
  EXPECT_EQ(got[0].remote, kPeer);
  // Receiving for 20 s, then 2 s of silence while sending: re-created once.
  for (int i = 0; i < 20; ++i) {
    f.clock.advance_ms(1000);
    f.deliver(0, kPeer, {0x80});
  }
  f.clock.advance_ms(1999);
  EXPECT_EQ(f.send(kA, kPeer), 0);
  f.clock.advance_ms(1);
  EXPECT_EQ(f.send(kA, kPeer), 1);
  EXPECT_EQ(log.count({"detected sudden incoming packet loss."}), 1);
  f.drain();
  f.clock.advance_ms(300);
  f.drain();
  ASSERT_EQ(f.backend->openSocketCount(), 1);
  // The same silence later does nothing.
  f.deliver(1, kPeer, {0x80});
  f.clock.advance_ms(30000);
  EXPECT_EQ(f.send(kA, kPeer), 0);
  EXPECT_EQ(log.count({"detected sudden incoming packet loss."}), 1);
}

// The loss watch measures in 64 bits: a call past 2^31 ms (24.8 days) of
// receiving goes on.
TEST(RtpUdpSocketBackend, LossWatchOutlastsThirtyTwoBitMilliseconds) {
  Fixture f;
  f.make({kA});
  f.backend->udpSocketStart();
  f.deliver(0, kPeer, {0x80});
  f.clock.advance_ms(25LL * 24 * 3600 * 1000);
  f.deliver(0, kPeer, {0x80});
  f.clock.advance_ms(1000);
  EXPECT_NO_THROW(EXPECT_EQ(f.send(kA, kPeer), 0));
  f.clock.advance_ms(1000);
  EXPECT_NO_THROW(EXPECT_EQ(f.send(kA, kPeer), 1)) << "2 s of silence after 25 days of media";
}

TEST(RtpUdpSocketBackend, ReadErrorsCloseTheSocket) {
  Fixture f;
  f.make({kA});
  f.backend->udpSocketStart();
  f.sockets.scripts[0]->flags = ll::datagram_socket_flags::error;
  f.deliver(0, kPeer, {1});
  EXPECT_EQ(f.backend->openSocketCount(), 0);
  f.drain();
  f.clock.advance_ms(300);
  f.drain();
  EXPECT_EQ(f.backend->openSocketCount(), 1);
}

// Real sockets: datagrams of up to 2048 bytes arrive whole on the worker.
TEST(RtpUdpSocketBackend, LoopbackRoundTrip) {
  kivo::message_loop loop;
  ll::platform::communicator sockets;
  RecordingSink sinkA, sinkB;
  int result = -1;
  Backend a(sockets, 1, interfaces({v4("127.0.0.1", 0)}), 0, &sinkA, &result, "A");
  ASSERT_EQ(result, 0);
  Backend b(sockets, 1, interfaces({v4("127.0.0.1", 0)}), 0, &sinkB, &result, "B");
  ASSERT_EQ(result, 0);
  kivo::array<Rtp::Bridge::IUdpSocket::LocalAddress> la, lb;
  a.udpSocketLocalAddresses(la);
  b.udpSocketLocalAddresses(lb);
  ASSERT_NE(la[0].localAddress.port, 0) << "the port the system gave";
  a.udpSocketStart();
  b.udpSocketStart();
  std::vector<uint8_t> big(2048, 0x5A);
  ASSERT_EQ(a.outgoingUdpDataSinkWrite(la[0].localAddress, lb[0].localAddress, big.data(), 2048), 0);
  std::vector<RecordingSink::Datagram> got;
  ASSERT_TRUE(platform::pump_run_until(
      [&] {
        for (auto& d : sinkB.take()) got.push_back(d);
        return !got.empty();
      },
      20000));
  EXPECT_EQ(got[0].data, big);
  EXPECT_EQ(got[0].remote.port, la[0].localAddress.port);
}

}  // namespace
