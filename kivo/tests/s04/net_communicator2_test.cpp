// communicator2: numbered sockets over loopback TCP, observers and the
// decisions on server certificates.
#include "kivo_net_communicator2.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../s03/cert_trust_test_support.h"
#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_c2_support.h"
#include "net_ll_support.h"
#include "platform/winsock.h"
#include "platform/message_window.h"

namespace {

namespace net = kivo::network;
namespace pkc = kivo::public_key_cryptography;
using state = net::socket_state;

// An interface detector with a fixed snapshot that keeps its message.
class fake_detector final : public net::interface_detector_base {
 public:
  net::interface_snapshot snapshot;
  kivo::auto_ptr<kivo::message> held;
  bool enabled = false;
  net::interface_snapshot do_get_all_interfaces() override { return snapshot; }
  net::address do_get_local_address(const net::address&) override { return net::address(); }
  bool do_is_notify_network_parameters_changed_enabled() override { return enabled; }
  void do_enable_notify_network_parameters_changed(bool e) override { enabled = e; }
  void do_set_network_parameters_changed_message(kivo::auto_ptr<kivo::message> m) override { held = std::move(m); }
  void do_clear_network_parameters_changed_message() override { held.reset(); }
  // What the detector does after a burst of changes.
  void fire() {
    kivo::auto_ptr<kivo::message> m = std::move(held);
    if (m) m->handle();
  }
};

struct fixture {
  kivo::message_loop loop;
  fake_detector detector;
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>::make_borrowed(&detector)};
};

using c2_test::listener;

kivo::array_const_ref<uint8_t> bytes_of(const char* s) {
  return kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(s), int32_t(strlen(s)));
}

TEST(Communicator2Sockets, IdsAreNotReusedButSlotsAre) {
  fixture t;
  EXPECT_EQ(t.comm.create_socket(net::stream_socket_options{}), 0);
  EXPECT_EQ(t.comm.create_socket(net::stream_socket_options{}), 1);
  EXPECT_TRUE(t.comm.close_socket(0));
  EXPECT_EQ(t.comm.create_socket(net::stream_socket_options{}), 2);
  EXPECT_EQ(t.comm.slot_count(), 2);
  EXPECT_FALSE(t.comm.close_socket(0));
  net::datagram_socket_options icmp;
  icmp.protocol = net::datagram_protocol::icmp;
  EXPECT_EQ(t.comm.create_socket(icmp), -1);
  // Unknown ids.
  kivo::error_stack e;
  t.comm.errors(7, e);
  ASSERT_EQ(e.size(), 1);
  EXPECT_EQ(e[0].note, kivo::string("Bad socket id."));
  EXPECT_EQ(t.comm.socket_state(7), state::invalid);
  uint8_t b[4];
  EXPECT_EQ(t.comm.read(7, kivo::array_ref<uint8_t>(b, 4)), -1);
  EXPECT_EQ(t.comm.write(7, bytes_of("x")), -1);
  EXPECT_FALSE(t.comm.connect(7, ll_test::loopback4(1), kivo::callback<void(int)>()));
}

TEST(Communicator2Sockets, LoopbackRoundTripAndOrderlyClose) {
  fixture t;
  listener l;
  const int id = t.comm.create_socket(net::stream_socket_options{});
  ASSERT_GE(id, 0);
  std::vector<int> notes;
  ASSERT_TRUE(t.comm.connect(id, ll_test::loopback4(l.port), kivo::callback<void(int)>([&](int i) { notes.push_back(i); })));
  EXPECT_FALSE(t.comm.connect(id, ll_test::loopback4(l.port), kivo::callback<void(int)>()));  // already running
  ASSERT_TRUE(ll_test::pump_until([&] { return !notes.empty(); }));
  EXPECT_EQ(t.comm.socket_state(id), state::connected);
  EXPECT_EQ(notes, std::vector<int>{id});
  net::address local;
  ASSERT_TRUE(t.comm.local_address(id, local));
  EXPECT_EQ(local.ipv4, 0x7F000001u);

  const int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  int written = 0, traffic = 0;
  t.comm.set_callback(id, kivo::callback<void(int, int)>([&](int w, int r) { traffic += w + r; }));
  bool can_write = false;
  ASSERT_TRUE(t.comm.notify_can_write(id, kivo::callback<void(int)>([&](int) { can_write = true; })));
  ASSERT_TRUE(ll_test::pump_until([&] { return can_write; }));
  written = t.comm.write(id, bytes_of("ping"));
  EXPECT_EQ(written, 4);
  char got[8] = {};
  ASSERT_EQ(::recv(peer, got, sizeof got, 0), 4);
  EXPECT_EQ(std::string(got, 4), "ping");

  ASSERT_EQ(::send(peer, "pong!", 5, 0), 5);
  std::string in;
  bool readable = false;
  ASSERT_TRUE(t.comm.notify_can_read(id, kivo::callback<void(int)>([&](int) { readable = true; })));
  ASSERT_TRUE(ll_test::pump_until([&] { return readable; }));
  uint8_t buf[16];
  // Timing events feed the random generator, but never from one-byte reads.
  const int32_t pool = t.comm.entropy_pool();
  ASSERT_EQ(t.comm.read(id, kivo::array_ref<uint8_t>(buf, 1)), 1);
  EXPECT_EQ(t.comm.entropy_pool(), pool);
  const int n = t.comm.read(id, kivo::array_ref<uint8_t>(buf + 1, 15));
  ASSERT_GT(n, 0);
  EXPECT_NE(t.comm.entropy_pool(), pool);
  in.assign(reinterpret_cast<char*>(buf), size_t(n + 1));
  EXPECT_EQ(in, std::string("pong!").substr(0, size_t(n + 1)));
  EXPECT_EQ(traffic, 4 + n + 1);

  // The peer closes: a read request is answered, the read reports the end.
  ::close(peer);
  readable = false;
  ASSERT_TRUE(t.comm.notify_can_read(id, kivo::callback<void(int)>([&](int) { readable = true; })));
  ASSERT_TRUE(ll_test::pump_until([&] {
    if (readable && t.comm.socket_state(id) == state::connected) {
      readable = false;
      t.comm.read(id, kivo::array_ref<uint8_t>(buf, 16));
      if (t.comm.socket_state(id) == state::connected)
        t.comm.notify_can_read(id, kivo::callback<void(int)>([&](int) { readable = true; }));
    }
    return t.comm.socket_state(id) == state::disconnected;
  }));
  EXPECT_TRUE(t.comm.close_socket(id));
  EXPECT_EQ(t.comm.socket_state(id), state::invalid);
}

// Everything a buffered stream accepted reaches the peer, even when the
// owner closes the socket right after writing.
TEST(Communicator2Sockets, BufferedStreamDeliversEverythingBeforeClosing) {
  fixture t;
  listener l;
  net::stream_socket_options o;
  o.buffered = true;
  const int id = t.comm.create_socket(o);
  int notes = 0;
  ASSERT_TRUE(t.comm.connect(id, ll_test::loopback4(l.port), kivo::callback<void(int)>([&](int) { ++notes; })));
  ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }));
  ASSERT_EQ(t.comm.socket_state(id), state::connected);
  const int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + (i >> 12));
  ASSERT_EQ(t.comm.write(id, kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), int32_t(data.size()))),
            int(data.size()));
  EXPECT_TRUE(t.comm.close_socket(id));
  EXPECT_EQ(t.comm.socket_state(id), state::invalid);  // closing: no longer found by id
  EXPECT_EQ(t.comm.slot_count(), 1);
  std::string got;
  bool ended = false;
  ASSERT_TRUE(ll_test::pump_until([&] {
    char b[65536];
    for (;;) {
      const ssize_t n = ::recv(peer, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) {
        got.append(b, size_t(n));
        continue;
      }
      if (n == 0) ended = true;
      break;
    }
    return ended;
  }, 20000));
  ::close(peer);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // The record goes with the disconnection's notification: its slot is free again.
  platform::pump_run_for(50);
  EXPECT_EQ(t.comm.create_socket(net::stream_socket_options{}), id + 1);
  EXPECT_EQ(t.comm.slot_count(), 1);
}

TEST(Communicator2Sockets, ClosedPortFailsWithOneNotification) {
  fixture t;
  const uint16_t port = ll_test::free_port(true);
  struct row {
    bool buffered;
  };
  for (const row r : {row{false}, row{true}}) {
    SCOPED_TRACE(r.buffered);
    net::stream_socket_options o;
    o.buffered = r.buffered;
    const int id = t.comm.create_socket(o);
    ASSERT_GE(id, 0);
    int notes = 0;
    ASSERT_TRUE(t.comm.connect(id, ll_test::loopback4(port), kivo::callback<void(int)>([&](int) { ++notes; })));
    ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }));
    platform::pump_run_for(50);
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(t.comm.socket_state(id), state::error);
    kivo::error_stack e;
    t.comm.errors(id, e);
    EXPECT_TRUE(e.contains(net::socket_error::code(net::socket_error::cannot_connect))) << e.to_string().c_str();
    EXPECT_TRUE(t.comm.close_socket(id));
  }
}

TEST(Communicator2Sockets, UnsatisfiableConstraintReadsAsError) {
  fixture t;
  net::interface_constraints only_cable;
  only_cable.kinds.push_back(net::interface_cable);
  t.comm.set_interface_constraint(only_cable);  // the snapshot has no interface at all
  const int id = t.comm.create_socket(net::stream_socket_options{});
  int notes = 0;
  ASSERT_TRUE(t.comm.connect(id, ll_test::loopback4(9), kivo::callback<void(int)>([&](int) { ++notes; })));
  ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }));
  EXPECT_EQ(t.comm.socket_state(id), state::error);
  kivo::error_stack e;
  t.comm.errors(id, e);
  ASSERT_EQ(e.size(), 1);
  EXPECT_TRUE(e.contains(net::socket_error::code(net::socket_error::unsatisfiable_interface_constraint)));
}

TEST(Communicator2Observers, EachNoticePostsItsOwnHolderOnce) {
  fixture t;
  EXPECT_TRUE(t.comm.communication_desired());
  EXPECT_TRUE(t.detector.enabled);
  struct counts {
    int network = 0, constraint = 0, desired = 0;
  };
  counts a, b;
  auto arm = [](net::communicator2::observer& o, counts& c) {
    o.network_parameters_changed.set(kivo::make_fun_message(KIVO_HERE, [&c] { ++c.network; }));
    o.interface_constraint_changed.set(kivo::make_fun_message(KIVO_HERE, [&c] { ++c.constraint; }));
    o.communication_desired_changed.set(kivo::make_fun_message(KIVO_HERE, [&c] { ++c.desired; }));
  };
  net::communicator2::observer oa(t.comm), ob(t.comm);
  arm(oa, a);
  arm(ob, b);
  t.detector.fire();
  ASSERT_TRUE(ll_test::drain_queue());
  EXPECT_EQ(a.network, 1);
  EXPECT_EQ(b.network, 1);
  EXPECT_EQ(a.constraint + a.desired, 0);
  // Not re-armed: no second notice; the detector was given a new message.
  ASSERT_TRUE(bool(t.detector.held));
  t.detector.fire();
  ASSERT_TRUE(ll_test::drain_queue());
  EXPECT_EQ(a.network, 1);

  t.comm.set_interface_constraint(net::interface_constraints{});
  ASSERT_TRUE(ll_test::drain_queue());
  EXPECT_EQ(a.constraint, 1);
  EXPECT_EQ(a.network, 1);

  t.comm.set_communication_desired(true);  // no change, no notice
  ASSERT_TRUE(ll_test::drain_queue());
  EXPECT_EQ(a.desired, 0);
  t.comm.set_communication_desired(false);
  ASSERT_TRUE(ll_test::drain_queue());
  EXPECT_EQ(a.desired, 1);
  EXPECT_EQ(b.desired, 1);
  EXPECT_FALSE(t.detector.enabled);
  EXPECT_FALSE(bool(t.detector.held));

  {
    // A removed observer is not posted; the others keep their order.
    counts c;
    net::communicator2::observer oc(t.comm);
    arm(oc, c);
  }
  arm(oa, a);
  t.comm.set_communication_desired(true);
  ASSERT_TRUE(ll_test::drain_queue());
  EXPECT_EQ(a.desired, 2);
}

TEST(Communicator2Observers, SettingsReachTheLowLatencyCommunicator) {
  fixture t;
  kivo::shared_ptr<net::low_latency::communicator> ll(new net::low_latency::platform::communicator);
  net::communicator2 c(ll, kivo::maybe_owned_ptr<net::interface_detector_base>());
  kivo::array<net::communicator2::type_of_service_pair> table;
  table.push_back({3, 0xB8});
  table.push_back({1, 0x68});
  c.set_type_of_service_table(std::move(table));
  EXPECT_EQ(ll->type_of_service(3), 0xB8u);
  EXPECT_EQ(ll->type_of_service(1), 0x68u);
  net::tls_options o;
  o.min_version = kivo::protocol::tls::tls_1_2;
  c.set_tls_options(o);
  EXPECT_EQ(ll->tls_options().min_version, kivo::protocol::tls::tls_1_2);
  EXPECT_EQ(ll->tls_options().cipher_suites.size(), o.cipher_suites.size());
}

// ---- certificates

struct cert_fixture {
  kivo::message_loop loop;
  fake_detector detector;
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>::make_borrowed(&detector)};
};

kivo::array<uint8_t> to_array(const std::vector<uint8_t>& v) {
  return kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(v.data(), int32_t(v.size())));
}

// Runs the communicator's certificate callback as a TLS layer would and
// returns the delivered info.
kivo::shared_ptr<net::certificate_async_operation::info> run_check(net::communicator2& comm,
                                                                    const net::stream_socket_options& options,
                                                                    const std::vector<std::vector<uint8_t>>& chain,
                                                                    const char* host, bool client_requested) {
  auto info = kivo::make_shared<net::certificate_async_operation::info>();
  auto ders = kivo::make_shared<kivo::array<kivo::array<uint8_t>>>();
  for (const auto& c : chain) ders->push_back(to_array(c));
  info->certificate_chain = ders;
  if (host) {
    net::address a = ll_test::loopback4(5061);
    a.host = kivo::string(host);
    info->remote_address = a;
  }
  info->client_certificate_requested = client_requested;
  kivo::shared_ptr<net::certificate_async_operation::info> pending = info;
  info->waiter = &pending;
  kivo::shared_ptr<net::certificate_async_operation::info> delivered;
  info->on_complete = kivo::callback<void(kivo::shared_ptr<net::certificate_async_operation::info>)>(
      [&delivered](kivo::shared_ptr<net::certificate_async_operation::info> i) { delivered = i; });
  comm.make_certificate_async_callback(options)(net::certificate_async_operation(info));
  ll_test::pump_until([&] { return bool(delivered); }, 2000);
  EXPECT_FALSE(bool(pending));
  return delivered;
}

TEST(Communicator2Certificates, DecisionsFollowStoreCallbackAndName) {
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  if (!pki.ready()) GTEST_SKIP() << "the openssl tool is missing";
  const std::string leaf_ext =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:sip.example.test\n";
  ASSERT_TRUE(pki.root("c2_ca", "c2_ca_key", "/CN=Communicator Test CA"));
  ASSERT_TRUE(pki.issue("c2_mid", "c2_mid_key", "/CN=Communicator Test Intermediate", "c2_ca", "c2_ca_key",
                        cert_trust_test::test_pki::default_ca_extensions));
  ASSERT_TRUE(pki.issue("c2_leaf", "c2_leaf_key", "/CN=sip.example.test", "c2_mid", "c2_mid_key", leaf_ext));
  ASSERT_TRUE(pki.root("c2_self", "c2_leaf_key", "/CN=sip.example.test", leaf_ext));
  const std::vector<std::vector<uint8_t>> trusted_chain = {pki.der("c2_leaf"), pki.der("c2_mid")};
  const std::vector<std::vector<uint8_t>> self_signed = {pki.der("c2_self")};
  const std::string ca_pem = pki.pem("c2_ca");
  net::communicator2::store_ptr store = pkc::make_trusted_store(kivo::array_const_ref<char>(ca_pem.data(), int32_t(ca_pem.size())));

  struct row {
    const char* name;
    bool with_store;
    int decision;  // -1 none, 0 no, 1 yes
    bool self;
    const char* host;
    bool accepted;
    bool decision_asked;
  };
  const row rows[] = {
      {"trusted chain, no callback needed", true, 0, false, "sip.example.test", true, false},
      {"self-signed, callback says yes", true, 1, true, "sip.example.test", true, true},
      {"self-signed, callback says no", true, 0, true, "sip.example.test", false, true},
      {"self-signed, no callback", true, -1, true, "sip.example.test", false, false},
      {"wrong name", true, -1, false, "other.example.test", false, false},
      {"no remote address: the chain check fails", true, -1, false, nullptr, false, false},
      {"no store, no callback", false, -1, false, "sip.example.test", false, false},
      {"no store, callback says yes", false, 1, false, "sip.example.test", true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cert_fixture t;
    if (r.with_store) t.comm.set_certificate_store(store);
    bool asked = false;
    if (r.decision >= 0)
      t.comm._certificate_decision = net::communicator2::certificate_decision(
          [&asked, &r](const net::address&, const kivo::array<kivo::array_const_ref<uint8_t>>& views) {
            asked = true;
            EXPECT_EQ(views.size(), r.self ? 1 : 2);
            return r.decision == 1;
          });
    auto info = run_check(t.comm, net::stream_socket_options{}, r.self ? self_signed : trusted_chain, r.host, false);
    ASSERT_TRUE(bool(info));
    EXPECT_EQ(info->accepted, r.accepted);
    EXPECT_EQ(asked, r.decision_asked);
  }

  {
    SCOPED_TRACE("an owner's verifier replaces the store and the callback");
    cert_fixture t;
    t.comm.set_certificate_store(store);
    bool asked = false;
    t.comm._certificate_decision = net::communicator2::certificate_decision(
        [&asked](const net::address&, const kivo::array<kivo::array_const_ref<uint8_t>>&) { return asked = true; });
    t.comm._certificate_verifier =
        net::communicator2::certificate_verifier([](net::certificate_async_operation op) { op.complete(false, nullptr); });
    auto info = run_check(t.comm, net::stream_socket_options{}, trusted_chain, "sip.example.test", false);
    ASSERT_TRUE(bool(info));
    EXPECT_FALSE(info->accepted);
    EXPECT_FALSE(asked);
  }
  {
    SCOPED_TRACE("client certificates: the stream's own before the provider's; none for a rejected server");
    cert_fixture t;
    t.comm.set_certificate_store(store);
    auto own = kivo::make_shared<pkc::pem::binary_data>();
    own->push_back(pkc::pem::block{kivo::string("CERTIFICATE"), to_array(pki.der("c2_leaf"))});
    auto provided = kivo::make_shared<pkc::pem::binary_data>();
    int provider_calls = 0;
    t.comm._client_certificate_provider = net::communicator2::client_certificate_provider(
        [&](const net::address*) -> kivo::shared_ptr<const pkc::pem::binary_data> {
          ++provider_calls;
          return provided;
        });
    net::stream_socket_options with_own;
    with_own.client_certificate = own;
    auto a = run_check(t.comm, with_own, trusted_chain, "sip.example.test", true);
    ASSERT_TRUE(bool(a));
    EXPECT_EQ(a->client_certificate.get(), own.get());
    EXPECT_EQ(provider_calls, 0);
    auto b = run_check(t.comm, net::stream_socket_options{}, trusted_chain, "sip.example.test", true);
    ASSERT_TRUE(bool(b));
    EXPECT_EQ(b->client_certificate.get(), provided.get());
    auto c = run_check(t.comm, net::stream_socket_options{}, trusted_chain, "sip.example.test", false);
    EXPECT_FALSE(bool(c->client_certificate));
    auto d = run_check(t.comm, net::stream_socket_options{}, trusted_chain, "other.example.test", true);
    EXPECT_FALSE(d->accepted);
    EXPECT_FALSE(bool(d->client_certificate));
    EXPECT_EQ(provider_calls, 1);
  }
}

TEST(Communicator2Certificates, DroppedOperationCompletesAsRejectedOnlyWhileAwaited) {
  kivo::message_loop loop;
  for (bool layer_gone : {false, true}) {
    SCOPED_TRACE(layer_gone);
    auto info = kivo::make_shared<net::certificate_async_operation::info>();
    kivo::shared_ptr<net::certificate_async_operation::info> pending = info;
    info->waiter = &pending;
    info->accepted = true;
    int calls = 0;
    info->on_complete = kivo::callback<void(kivo::shared_ptr<net::certificate_async_operation::info>)>(
        [&calls](kivo::shared_ptr<net::certificate_async_operation::info>) { ++calls; });
    { net::certificate_async_operation op(info); }
    if (layer_gone) info->waiter = nullptr;
    platform::pump_run_for(20);
    EXPECT_FALSE(info->accepted);
    EXPECT_EQ(calls, layer_gone ? 0 : 1);
  }
}

// ---- name resolution

using c2_test::answers;
using c2_test::hosts_file;
using c2_test::question;

TEST(Communicator2Names, HostsFileAnswersOneRecordOfTheAskedFamily) {
  hosts_file hosts(
      "::1 c2-only6.test\n"
      "127.0.0.5 c2-dup.test\n"
      "127.0.0.6 c2-dup.test\n"
      "# 127.0.0.7 c2-comment.test\n");
  fixture t;
  struct row {
    const char* name;
    bool aaaa;
    bool answered;
    std::string first;
  };
  const row rows[] = {
      {"C2-ONLY6.TEST", true, true, "0:0:0:0:0:0:0:1"},
      {"c2-dup.test", false, true, "127.0.0.5"},
      {"c2-comment.test", false, false, ""},
      {"C2-ONLY6.TEST", false, false, ""},  // the IPv6 line does not answer A
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.aaaa ? " AAAA" : " A"));
    answers got;
    kivo::handle2 h = r.aaaa ? t.comm.dns_query_aaaa(question(r.name, 42), got.aaaa())
                             : t.comm.dns_query_a(question(r.name, 42), got.a());
    ASSERT_TRUE(bool(h));
    EXPECT_FALSE(got.done);  // never delivered inside the query
    ASSERT_TRUE(ll_test::pump_until([&] { return got.done; }, 10000));
    ASSERT_TRUE(bool(got.request));
    EXPECT_EQ(got.request->context, 42);
    if (!r.answered) {
      EXPECT_TRUE(got.empty || (got.v4.empty() && got.v6.empty()));
      continue;
    }
    ASSERT_EQ(got.ttl.size(), 1u);
    EXPECT_EQ(got.ttl[0], 300000);
    if (r.aaaa) {
      EXPECT_EQ(got.v6[0], r.first);
    } else {
      net::address a;
      a.ipv4 = got.v4[0];
      EXPECT_EQ(std::string(a.ip_text().c_str()), r.first);
    }
  }
  {
    SCOPED_TRACE("a dropped handle withdraws the answer");
    answers got;
    kivo::handle2 h = t.comm.dns_query_a(question("c2-dup.test"), got.a());
    h.reset();
    platform::pump_run_for(30);
    EXPECT_FALSE(got.done);
  }
}

TEST(Communicator2Names, DnsServersGetPort53) {
  fixture t;
  kivo::array<net::address> servers;
  servers.push_back(net::address::from_string("192.0.2.53"));
  servers.push_back(net::address::from_string("192.0.2.54:5353"));
  t.comm.set_dns_servers(std::move(servers));
  ASSERT_EQ(t.comm.current_settings().nameservers.size(), 2);
  EXPECT_EQ(t.comm.current_settings().nameservers[0].port, 53);
  EXPECT_EQ(t.comm.current_settings().nameservers[1].port, 5353);
}

// A name with two A records (from the system resolver): the communicator's
// own hosts view is the empty file it was built with; the resolver's is
// switched to one with two lines for the name afterwards.
struct two_address_fixture {
  hosts_file own{""};
  c2_test::fake_comm* fake = nullptr;
  kivo::message_loop loop;
  fake_detector detector;
  std::unique_ptr<net::communicator2> comm;
  std::unique_ptr<hosts_file> resolvers_view;
  explicit two_address_fixture(bool fake_layer) {
    kivo::shared_ptr<net::low_latency::communicator> ll;
    if (fake_layer) {
      fake = new c2_test::fake_comm;
      ll = kivo::shared_ptr<net::low_latency::communicator>(fake);
    } else {
      ll = kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator);
    }
    comm = std::make_unique<net::communicator2>(ll, kivo::maybe_owned_ptr<net::interface_detector_base>::make_borrowed(&detector));
    resolvers_view = std::make_unique<hosts_file>("127.0.0.2 c2-two.test\n127.0.0.1 c2-two.test\n::1 c2-two.test\n");
  }
};

TEST(Communicator2Names, SecondAddressConnectsOnAFreshStackWithOneNotification) {
  two_address_fixture t(false);
  listener l;  // on 127.0.0.1 only: 127.0.0.2 refuses
  const int id = t.comm->create_socket(net::stream_socket_options{});
  net::address remote;
  remote.host = kivo::string("c2-two.test");
  remote.port = l.port;
  int notes = 0;
  ASSERT_TRUE(t.comm->connect(id, remote, kivo::callback<void(int)>([&](int) { ++notes; })));
  EXPECT_EQ(t.comm->socket_state(id), state::looking_up);
  EXPECT_FALSE(t.comm->connect(id, remote, kivo::callback<void(int)>()));  // the first connect keeps running
  ASSERT_TRUE(ll_test::pump_until([&] { return notes > 0; }, 10000));
  platform::pump_run_for(50);
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(t.comm->socket_state(id), state::connected);
  net::address local;
  ASSERT_TRUE(t.comm->local_address(id, local));
  EXPECT_EQ(local.ipv4, 0x7F000001u);
}

TEST(Communicator2Names, ErrorsOutsideTheRetriedFourEndTheConnect) {
  struct row {
    const char* name;
    bool refuse_first;  // a socket error "general": no second try
    int attempts;
    int32_t code;
  };
  const row rows[] = {
      {"general ends at once", true, 1, net::socket_error::general},
      {"cannot_connect moves on through A, then AAAA", false, 3, net::socket_error::cannot_connect},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    two_address_fixture t(true);
    t.fake->refuse_ipv4 = r.refuse_first ? 0x7F000002 : 0;
    const int id = t.comm->create_socket(net::stream_socket_options{});
    net::address remote;
    remote.host = kivo::string("c2-two.test");
    remote.port = 5060;
    int notes = 0;
    ASSERT_TRUE(t.comm->connect(id, remote, kivo::callback<void(int)>([&](int) { ++notes; })));
    ASSERT_TRUE(ll_test::pump_until([&] {
      // Every opened socket fails with an error flag while connecting.
      for (auto& f : t.fake->opened)
        if (f->alive && f->flags != 0x40) f->set(0x40);
      return notes > 0 || int(t.fake->asked.size()) > 3;
    }, 10000));
    platform::pump_run_for(50);
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(int(t.fake->asked.size()), r.attempts);
    kivo::error_stack e;
    t.comm->errors(id, e);
    ASSERT_GE(e.size(), 1);
    EXPECT_EQ(e[0].code, r.code);  // the first failed attempt's errors
    if (r.attempts == 3) {
      EXPECT_EQ(t.fake->asked[0].ipv4, 0x7F000002u);
      EXPECT_EQ(t.fake->asked[1].ipv4, 0x7F000001u);
      EXPECT_EQ(t.fake->asked[2].ipv4, 0u);
      EXPECT_EQ(t.fake->asked[2].ipv6.groups[7], 1);
    }
  }
}

}  // namespace
