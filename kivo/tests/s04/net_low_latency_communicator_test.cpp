// The communicator: groups by name, the type-of-service table and QoS
// flows, and a listener that outlives a shortage of descriptors.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_ll_support.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "platform/qos.h"
#include "platform/socket_calls.h"
#include "platform/system_error.h"
#include "platform/thread.h"

namespace {

namespace ll = kivo::network::low_latency;
namespace llp = kivo::network::low_latency::platform;
using kivo::network::address;
using ll_test::loopback4;
using ll_test::pump_until;

llp::socket_state* state_of(const ll::datagram_socket& s) {
  auto* m = dynamic_cast<ll::datagram_socket::model<llp::datagram_socket>*>(s.get());
  return m ? m->object.state() : nullptr;
}

kivo::array_const_ref<uint8_t> llc_bytes(const std::string& s) {
  return kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

uint32_t worker_of(llp::communicator& c, const char* name) {
  uint32_t id = 0;
  for (int i = 0; i < 5000 && id == 0; ++i) {
    id = c.group(kivo::string(name)).get()->worker_thread_id();
    if (id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return id;
}

class LowLatencyCommunicator : public ::testing::Test {
 protected:
  void SetUp() override {
    while (platform::pending_window_messages() > 0) platform::pump_pending();
  }
  kivo::message_loop loop_;
  llp::communicator comm_;
  kivo::network::datagram_socket_options udp_;
};

TEST_F(LowLatencyCommunicator, StartsWithVersionsButNoSuitesOrCurves) {
  const kivo::network::tls_options& t = comm_.tls_options();
  EXPECT_EQ(t.min_version, kivo::protocol::tls::tls_1_0);
  EXPECT_EQ(t.max_version, kivo::protocol::tls::tls_1_2);
  EXPECT_EQ(t.min_rsa_modulus_size_in_bits, 1024);
  EXPECT_EQ(t.min_dh_modulus_size_in_bits, 1024);
  EXPECT_EQ(t.dh_modulus_is_prime_test_iteration_count, 0);
  EXPECT_TRUE(t.cipher_suites.empty());
  EXPECT_TRUE(t.elliptic_curves.empty());
}

TEST_F(LowLatencyCommunicator, GroupsByName) {
  ll::datagram_socket a1 = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  ll::datagram_socket a2 = comm_.connect_datagram(kivo::optional<address>(), kivo::optional<address>(loopback4(9)),
                                                  udp_, kivo::string("a"));
  ll::datagram_socket b = comm_.listen_datagram(loopback4(0), udp_, kivo::string("b"));
  EXPECT_EQ(comm_.group_count(), 2);
  uint32_t wa = worker_of(comm_, "a"), wb = worker_of(comm_, "b");
  EXPECT_NE(wa, 0u);
  EXPECT_NE(wa, wb);
  EXPECT_EQ(comm_.group(kivo::string("a")).get().get(), comm_.group(kivo::string("a")).get().get());
}

TEST_F(LowLatencyCommunicator, UnusedGroupsArePurgedByTheLookupOfAnotherName) {
  ll::datagram_socket a = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  a.reset();
  (void)comm_.group(kivo::string("a"));
  EXPECT_EQ(comm_.group_count(), 1) << "a lookup of the name itself keeps it";
  (void)comm_.group(kivo::string("b"));
  EXPECT_EQ(comm_.group_count(), 1) << "group a went, b came";
  ll::datagram_socket keep = comm_.listen_datagram(loopback4(0), udp_, kivo::string("b"));
  (void)comm_.group(kivo::string("c"));
  EXPECT_EQ(comm_.group_count(), 2) << "b is still referenced by its socket";
}

TEST_F(LowLatencyCommunicator, ListenStreamUsesTheUnnamedAndTheNamedGroup) {
  kivo::network::stream_socket_options o;
  ll::stream_socket::listener l = comm_.listen_stream(loopback4(0), o, kivo::string("x"));
  ASSERT_FALSE(l.is_null());
  EXPECT_EQ(comm_.group_count(), 2);
  (void)comm_.group(kivo::string("y"));
  EXPECT_EQ(comm_.group_count(), 3) << "the listener keeps the unnamed group, the accept group is kept by it";
}

TEST_F(LowLatencyCommunicator, LookupOnAGroupsOwnThreadNeverPurgesThatGroup) {
  auto* s = new ll::datagram_socket(comm_.listen_datagram(loopback4(0), udp_, kivo::string("a")));
  std::atomic<bool> done{false};
  s->set_flags_changed_callback(ll::flags_changed_callback([&, s](const ll::flags_changed_parameters&) {
    if (done.load()) return;
    delete s;  // the group's last socket: only the map refers to it now
    {
      ll::datagram_socket other = comm_.listen_datagram(loopback4(0), udp_, kivo::string("b"));
    }
    // Only once the other socket is gone: the lookup below may purge b then.
    done = true;
  }));
  s->post_flags_changed();
  ASSERT_TRUE(pump_until([&] { return done.load(); }, 10000)) << "a purge of the caller's own group would hang";
  EXPECT_EQ(comm_.group_count(), 2);
  (void)comm_.group(kivo::string("c"));  // from here both may go
  EXPECT_EQ(comm_.group_count(), 1);
}

TEST_F(LowLatencyCommunicator, TypeOfServiceTableAndQosFlows) {
  comm_.set_type_of_service_table(kivo::array<ll::communicator::type_of_service_entry>{{7, 0xB8}, {2, 0x68}, {3, 0}});
  struct row {
    uint32_t traffic_class;
    int tos;
    bool flow;
    platform::qos::traffic_type type;
  };
  const row rows[] = {
      {7, 0xB8, true, platform::qos::traffic_audio_video},
      {2, 0x68, true, platform::qos::traffic_audio_video},
      {3, 0, false, platform::qos::traffic_best_effort},
      {99, 0, false, platform::qos::traffic_best_effort},
  };
  for (const row& r : rows) {
    kivo::network::datagram_socket_options o;
    o.traffic_class = r.traffic_class;
    ll::datagram_socket s = comm_.connect_datagram(kivo::optional<address>(loopback4(0)),
                                                   kivo::optional<address>(loopback4(9)), o, kivo::string("q"));
    llp::socket_state* st = state_of(s);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(int_option(st->socket, IPPROTO_IP, IP_TOS), r.tos) << r.traffic_class;
    EXPECT_EQ(bool(st->qos), r.flow) << r.traffic_class;
    if (st->qos) {
      EXPECT_EQ(st->qos->manager.traffic_type, r.type);
      EXPECT_NE(st->qos->manager.flow_id, 0u) << "joined a flow when it connected";
    }
  }
  struct tos_row {
    uint32_t tos;
    platform::qos::traffic_type type;
  };
  for (const tos_row& t : {tos_row{0x00, platform::qos::traffic_best_effort}, tos_row{0x20, platform::qos::traffic_background},
                           tos_row{0x40, platform::qos::traffic_audio_video}, tos_row{0xA0, platform::qos::traffic_audio_video},
                           tos_row{0xC0, platform::qos::traffic_control}, tos_row{0xE8, platform::qos::traffic_control}})
    EXPECT_EQ(llp::qos_manager::traffic_type_of(t.tos), t.type) << t.tos;
}

TEST_F(LowLatencyCommunicator, QosFlowStaysWithTheFirstDestination) {
  comm_.set_type_of_service_table(kivo::array<ll::communicator::type_of_service_entry>{{1, 0xB8}});
  kivo::network::datagram_socket_options o;
  o.traffic_class = 1;
  ll::datagram_socket s = comm_.listen_datagram(loopback4(0), o, kivo::string("q"));
  llp::socket_state* st = state_of(s);
  ASSERT_TRUE(st && st->qos);
  EXPECT_EQ(st->qos->manager.flow_id, 0u);
  address first = loopback4(9), second = loopback4(10);
  s.write(llc_bytes("x"), &first);
  uint32_t flow = st->qos->manager.flow_id;
  EXPECT_NE(flow, 0u);
  s.write(llc_bytes("y"), &second);
  EXPECT_EQ(st->qos->manager.flow_id, flow);
}

TEST_F(LowLatencyCommunicator, RefusedDscpIsLoggedWithTheNoteAndTheSocketWorksOn) {
  comm_.set_type_of_service_table(kivo::array<ll::communicator::type_of_service_entry>{{1, 0xB8}});
  kivo::network::datagram_socket_options o;
  o.traffic_class = 1;
  ll_test::log_recorder rec;
  platform::qos::fail_next(platform::qos::call_set, platform::win_error::access_denied);
  ll::datagram_socket s = comm_.connect_datagram(kivo::optional<address>(loopback4(0)),
                                                 kivo::optional<address>(loopback4(9)), o, kivo::string("q"));
  EXPECT_FALSE(s.flags() & ll::datagram_socket_flags::error);
  EXPECT_EQ(int_option(state_of(s)->socket, IPPROTO_IP, IP_TOS), 0xB8) << "the type-of-service byte stays";
  EXPECT_EQ(rec.count({"\nFailed to set TOS byte for socket.", "Reason=QOSSetFlow(QOSSetOutgoingDSCPValue) failed",
                       "Note=Setting QOSSetOutgoingDSCPValue requires"}),
            1);
  platform::qos::fail_next(platform::qos::call_create, 10055);
  ll::datagram_socket t = comm_.connect_datagram(kivo::optional<address>(loopback4(0)),
                                                 kivo::optional<address>(loopback4(9)), o, kivo::string("q"));
  EXPECT_FALSE(t.is_null());
  EXPECT_EQ(state_of(t)->qos->manager.handle, nullptr);
  EXPECT_EQ(rec.count({"\nFailed to create QOS handle."}), 1);
}

TEST_F(LowLatencyCommunicator, ListenerPausesAfterADescriptorShortageAndResumesASecondLater) {
  platform::scoped_virtual_time vt;
  ll_test::log_recorder rec;
  kivo::network::stream_socket_options o;
  ll::stream_socket::listener l = comm_.listen_stream(loopback4(0), o, kivo::string("x"));
  uint16_t port = l.endpoint().local->port;
  int accepted = 0;
  int would_block = 0;
  auto sub = ll::simple_flags_changed::notify_flags_changed(l, nullptr, kivo::callback<void()>([&] {
    for (;;) {
      ll::accept_result r = l.accept();
      if (r.status == ll::stream_error::no_error) {
        ++accepted;
        continue;
      }
      if (r.status == ll::stream_error::would_block) ++would_block;
      break;
    }
  }));
  platform::socket_calls::fail_next_accepts(EMFILE, 1);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(pump_until([&] { return would_block >= 1; }));
  // The resume timer is set on the listener's worker: let it get there
  // (a procedure queued after it has run then) before time moves.
  for (int i = 0; i < 2; ++i) {
    std::atomic<bool> synced{false};
    comm_.group(kivo::string("")).get()->post_procedure(kivo::callback<void()>([&] { synced = true; }));
    ASSERT_TRUE(pump_until([&] { return synced.load(); }));
  }
  platform::pump_run_for(50);
  EXPECT_EQ(accepted, 0) << "paused";
  EXPECT_FALSE(l.flags() & ll::stream_socket_flags::error) << "a shortage does not fail the listener";
  EXPECT_EQ(rec.count({"Pausing accepting connections.", "Error Code=WINSOCK(10024)"}), 1);
  vt.time().advance_ms(999);
  platform::pump_run_for(50);
  EXPECT_EQ(accepted, 0);
  vt.time().advance_ms(1);
  EXPECT_TRUE(pump_until([&] { return accepted == 1; })) << "accepting again after a second";
  ::close(c);
}

TEST_F(LowLatencyCommunicator, GoneConnectionsDoNotFailTheListener) {
  kivo::network::stream_socket_options o;
  ll::stream_socket::listener l = comm_.listen_stream(loopback4(0), o, kivo::string("x"));
  for (int err : {ECONNABORTED, EPROTO}) {
    platform::socket_calls::fail_next_accepts(err, 1);
    EXPECT_EQ(l.accept().status, ll::stream_error::would_block) << err;
  }
  platform::socket_calls::fail_next_accepts(EINVAL, 1);
  EXPECT_EQ(l.accept().status, ll::stream_error::general);
  EXPECT_TRUE(l.flags() & ll::stream_socket_flags::error) << "other failures stay failures";
}

// DSCP 46 on the wire, as a capture sees it.
TEST_F(LowLatencyCommunicator, TypeOfServiceB8IsDscp46OnTheWire) {
  if (!ll_test::have_tool("tshark")) GTEST_SKIP() << "tshark is not installed";
  comm_.set_type_of_service_table(kivo::array<ll::communicator::type_of_service_entry>{{1, 0xB8}});
  kivo::network::datagram_socket_options o;
  o.traffic_class = 1;
  uint16_t port = ll_test::free_port(false);
  std::string out = (std::filesystem::temp_directory_path() / ("dscp_" + std::to_string(::getpid()) + ".txt")).string();
  std::string cmd = "exec tshark -i lo -l -c 1 -f 'udp dst port " + std::to_string(port) +
                    "' -T fields -e ip.dsfield.dscp > " + out + " 2>/dev/null";
  ll_test::child_process capture(cmd);
  ll::datagram_socket s = comm_.connect_datagram(kivo::optional<address>(loopback4(0)),
                                                 kivo::optional<address>(loopback4(port)), o, kivo::string("q"));
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) {  // until the capture runs
    s.write(llc_bytes("dscp"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(out);
    std::getline(in, got);
  }
  std::remove(out.c_str());
  if (got.empty()) GTEST_SKIP() << "tshark could not capture on the loopback interface here";
  EXPECT_EQ(got, "46");
}

}  // namespace
