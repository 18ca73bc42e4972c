// The nameserver transport over a stand-in of the communicator (dispatcher,
// communication-desired notice, datagram sockets) and a fake datagram
// socket, in virtual time.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "dns_support.h"
#include "s02/loop_support.h"

namespace {

using namespace dns_test;

constexpr uint32_t ns_a = 0xC0000201, ns_b = 0xC0000202, ns_c = 0xC0000203;

struct outcome {
  bool done = false;
  dns::result result = dns::success;
  bytes response;
  address responder;
  std::vector<uint32_t> answered;
};

class DnsTransport : public loop_test::loop_fixture {
 protected:
  void SetUp() override {
    loop_fixture::SetUp();
    host_ = std::make_unique<fake_host>(net_);
    transport_ = std::make_unique<dns::client::transport2>(*host_);
  }
  void TearDown() override {
    transport_.reset();
    host_.reset();
    loop_fixture::TearDown();
  }
  // Advances in ticks of 100 ms, handling what became due after each.
  void run_ms(int ms) {
    for (int i = 0; i < ms / 100; ++i) {
      advance(100);
      net_.now_ms += 100;
      settle();
    }
  }
  kivo::auto_ptr<dns::client::transport::transaction> make(const char* name, std::vector<address> servers, int type = 1) {
    kivo::auto_ptr<dns::client::transport::transaction> t(new dns::client::transport::transaction());
    t->name = kivo::stable_string(name);
    t->type = type;
    EXPECT_EQ(dns::build_query(t->query, name, type, false), dns::success);
    for (auto& s : servers) t->nameservers.push_back(s);
    return t;
  }
  void start(kivo::auto_ptr<dns::client::transport::transaction> t, outcome& o) {
    transport_->start(std::move(t), dns::client::transport::completion([&o](kivo::auto_ptr<dns::client::transport::transaction> tr) {
      o.done = true;
      o.result = tr->result;
      o.response.assign(tr->response.begin(), tr->response.end());
      o.responder = tr->responder;
      o.answered.assign(tr->answered_ipv4.begin(), tr->answered_ipv4.end());
    }));
  }
  // The answer to a sent query: its bytes with QR set (the question echoed).
  static bytes answer_to(const bytes& query, uint8_t extra_flags = 0) {
    bytes a = query;
    a[2] = uint8_t(0x81 | extra_flags);
    a[3] = 0x80;
    return a;
  }
  std::vector<std::pair<int64_t, uint32_t>> sends() const {
    std::vector<std::pair<int64_t, uint32_t>> v;
    for (auto& d : net_.sent) v.emplace_back(d.at_ms, d.peer.ipv4);
    return v;
  }

  fake_net net_;
  std::unique_ptr<fake_host> host_;
  std::unique_ptr<dns::client::transport2> transport_;
};

TEST_F(DnsTransport, StaggeredScheduleAndTimeout) {
  outcome o;
  start(make("ex.test", {v4(ns_a), v4(ns_b), v4(ns_c)}), o);
  transport_->poll();
  ASSERT_EQ(net_.sent.size(), 1u);  // the first packet leaves at once
  EXPECT_EQ(net_.sent[0].peer.ipv4, ns_a);
  run_ms(1500);
  // A in every 500 ms window, B from 500 ms, C from 1000 ms, at most once per
  // window (within one tick in the order of the nameserver table).
  auto got = sends();
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<int64_t, uint32_t>> expected = {
      {0, ns_a}, {500, ns_a}, {500, ns_b}, {1000, ns_a}, {1000, ns_b}, {1000, ns_c},
      {1500, ns_a}, {1500, ns_b}, {1500, ns_c}};
  EXPECT_EQ(got, expected);
  const uint16_t id = uint16_t(net_.sent[0].data[0] << 8 | net_.sent[0].data[1]);
  EXPECT_NE(id, 0);
  for (auto& d : net_.sent) EXPECT_EQ(d.data, net_.sent[0].data);  // the same packet each time
  run_ms(8400);
  EXPECT_FALSE(o.done);
  run_ms(200);
  ASSERT_TRUE(o.done);
  EXPECT_EQ(o.result, dns::timeout);
  EXPECT_TRUE(o.response.empty());
  const size_t total = net_.sent.size();
  EXPECT_EQ(total, 20u + 19u + 18u);  // windows 0..9.5 s: A 20, B 19, C 18
  run_ms(1000);
  EXPECT_EQ(net_.sent.size(), total);
}

TEST_F(DnsTransport, OnlyTheAskedServerAndQuestionCount) {
  address ns = v4(ns_a, 5353);
  outcome o;
  start(make("Www.Ex.test.", {ns}), o);
  transport_->poll();
  ASSERT_EQ(net_.sent.size(), 1u);
  const bytes q = net_.sent[0].data;
  bytes other_type = answer_to(q);
  other_type[12 + 4 + 3 + 5 + 1 + 1] = 28;  // QTYPE low byte: AAAA instead of A
  bytes other_name = answer_to(q);
  other_name[13] = 'x';
  bytes unknown_id = answer_to(q);
  unknown_id[0] ^= 0xFF;
  struct {
    bytes data;
    address from;
    const char* reason;
  } ignored[] = {
      {answer_to(q), v4(ns_b, 5353), "Unexpected remote address."},
      {answer_to(q), v4(ns_a, 53), "Unexpected remote address."},
      {other_type, ns, "Question mismatch."},
      {other_name, ns, "Question mismatch."},
      {bytes(q.begin(), q.begin() + 12), ns, "Question mismatch."},
      {unknown_id, ns, "Matching transaction not found."},
      {bytes{q[0]}, ns, "Malformed packet."},
      {answer_to(q), address(), "Unexpected remote address family."},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.reason);
    net_.inbound.push_back({c.data, c.from});
    run_ms(100);
    EXPECT_FALSE(o.done);
    EXPECT_EQ(std::string(transport_->last_ignored_reason().data(), size_t(transport_->last_ignored_reason().count())), c.reason);
  }
  // A 0-byte datagram ends the pass: what follows waits for the next one.
  net_.inbound.push_back({{}, ns});
  net_.inbound.push_back({answer_to(q, 0x02), ns});  // TC set: delivered like any answer
  transport_->poll();
  settle();
  EXPECT_FALSE(o.done);
  EXPECT_EQ(net_.inbound.size(), 1u);
  run_ms(100);
  ASSERT_TRUE(o.done);
  EXPECT_EQ(o.result, dns::success);
  EXPECT_EQ(o.response, answer_to(q, 0x02));
  EXPECT_EQ(o.responder.ipv4, ns_a);
  EXPECT_EQ(o.answered, std::vector<uint32_t>{ns_a});
}

TEST_F(DnsTransport, CaseOfTheNameDoesNotMatter) {
  outcome o;
  start(make("www.ex.test", {v4(ns_a)}), o);
  transport_->poll();
  bytes a = answer_to(net_.sent.at(0).data);
  a[13] = 'W';
  net_.inbound.push_back({a, v4(ns_a)});
  run_ms(100);
  ASSERT_TRUE(o.done);
  EXPECT_EQ(o.result, dns::success);
}

TEST_F(DnsTransport, ImpossibleTransactionsAndPostedCallbacks) {
  outcome no_servers, short_query, only_names;
  start(make("ex.test", {}), no_servers);
  auto t = make("ex.test", {v4(ns_a)});
  t->query.erase(1, t->query.count() - 1);
  start(std::move(t), short_query);
  EXPECT_FALSE(no_servers.done) << "never inside start";
  settle();
  EXPECT_TRUE(no_servers.done && short_query.done);
  EXPECT_EQ(no_servers.result, dns::logic_error);
  EXPECT_EQ(short_query.result, dns::logic_error);

  address named;
  named.host = "ns.ex.test";
  named.port = 53;
  start(make("ex.test", {named}), only_names);
  run_ms(100);
  EXPECT_TRUE(only_names.done);
  EXPECT_EQ(only_names.result, dns::timeout);
  EXPECT_TRUE(net_.sent.empty());
}

TEST_F(DnsTransport, RankingOfAddresses) {
  // Both families of one address: equal priority, IPv4 first. The same IP
  // with two ports shares one nameserver (the later address creates it).
  address both = v4(ns_a);
  both.ipv6.groups[0] = 0x2001;
  both.ipv6.groups[7] = 1;
  outcome o;
  start(make("ex.test", {both, v4(ns_b, 5300), v4(ns_b, 5301)}), o);
  transport_->poll();
  run_ms(500);
  ASSERT_GE(net_.sent.size(), 3u);
  EXPECT_EQ(net_.sent[0].peer.ipv4, ns_a);  // IPv4 first
  EXPECT_EQ(net_.sent[1].peer.ipv4, ns_a);
  bool v6_sent = false;
  int b_sends = 0;
  for (auto& d : net_.sent) {
    v6_sent |= d.peer.ipv4 == 0 && d.peer.ipv6.groups[0] == 0x2001;
    if (d.peer.ipv4 == ns_b) {
      ++b_sends;
      EXPECT_EQ(d.peer.port, 5301);
    }
  }
  EXPECT_TRUE(v6_sent);
  EXPECT_EQ(b_sends, 0) << "rank 2 waits for 1000 ms";
  run_ms(500);
  b_sends = 0;
  for (auto& d : net_.sent) b_sends += d.peer.ipv4 == ns_b;
  EXPECT_EQ(b_sends, 1);
  // An answer from the second port of the same IP was never asked: ignored.
  net_.inbound.push_back({answer_to(net_.sent[0].data), v4(ns_b, 5300)});
  run_ms(100);
  EXPECT_FALSE(o.done);
}

TEST_F(DnsTransport, UnreachableNameserversAndSocketReset) {
  // 0.x.x.x is unreachable; a network-unreachable IPv4 write drops the IPv4
  // nameservers after it in that tick, while IPv6 is still sent to. (The
  // table holds nameservers in the order they were first ranked, which walks
  // each list from its end: zero, six, A, B.)
  address six;
  six.ipv6.groups[0] = 0x2001;
  six.ipv6.groups[7] = 7;
  six.port = 53;
  net_.write_status[ns_a] = ll::send_error::network_unreachable;
  outcome zero, o;
  start(make("zero.test", {v4(0x00000001)}), zero);
  start(make("ex.test", {v4(ns_b), v4(ns_a), six}), o);
  transport_->poll();
  settle();
  EXPECT_TRUE(zero.done);
  EXPECT_EQ(zero.result, dns::timeout);
  run_ms(1000);
  int to_b = 0, to_six = 0;
  for (auto& d : net_.sent) {
    to_b += d.peer.ipv4 == ns_b;
    to_six += d.peer.ipv4 == 0;
  }
  // B (ranked first) went out at once; A's first write at 500 ms fails and
  // takes B's retransmissions with it; six still goes out at 1000 ms.
  EXPECT_EQ(to_b, 1);
  EXPECT_GE(to_six, 1);
  EXPECT_FALSE(o.done);

  // Every write of a tick failing resets the socket; the next tick makes a new one.
  outcome g;
  net_.write_status[ns_c] = ll::send_error::general;
  start(make("g.test", {v4(ns_c)}), g);
  const int made = net_.sockets_made;
  run_ms(1000);
  EXPECT_GT(net_.sockets_made, made);
  EXPECT_EQ(net_.sockets_alive, 1);
  EXPECT_FALSE(g.done) << "other errors keep the entries queued";
}

TEST_F(DnsTransport, CommunicationNotDesired) {
  host_->set_desired(false);
  settle();
  outcome o;
  start(make("ex.test", {v4(ns_a)}), o);
  transport_->poll();
  run_ms(9900);
  EXPECT_TRUE(net_.sent.empty());
  EXPECT_EQ(net_.sockets_made, 0);
  run_ms(200);
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.result, dns::timeout);
  host_->set_desired(true);
  settle();
  outcome p;
  start(make("ex.test", {v4(ns_a)}), p);
  transport_->poll();
  EXPECT_EQ(net_.sent.size(), 1u);
  host_->set_desired(false);  // the listener was re-armed by its first run
  settle();
  EXPECT_EQ(net_.sockets_alive, 0);
}

TEST_F(DnsTransport, PacketIdsNeverZeroNorSharedInFlight) {
  std::vector<outcome> o(300);
  for (auto& x : o) start(make("ex.test", {v4(ns_a)}), x);
  transport_->poll();
  run_ms(2000);  // every transaction sent once (one per tick and nameserver)
  std::set<uint16_t> ids;
  int successors = 0;
  uint16_t previous = 0;
  for (auto& d : net_.sent) {
    const uint16_t id = uint16_t(d.data[0] << 8 | d.data[1]);
    EXPECT_NE(id, 0);
    ids.insert(id);
    successors += id == uint16_t(previous + 1);
    previous = id;
  }
  // 21 ticks with one send each: all first sends, all distinct, and not a
  // counter an off-path sender could follow.
  EXPECT_EQ(net_.sent.size(), 21u);
  EXPECT_EQ(ids.size(), net_.sent.size());
  EXPECT_LT(successors, 3);
}

// Every query goes out from a socket (an ephemeral port) of its own, made
// when it is first sent and closed when it ends; answers are still taken.
TEST_F(DnsTransport, EachQueryHasASocketOfItsOwn) {
  net_.server = [](const bytes& query, const address&) { return answer_to(query); };
  std::vector<outcome> o(3);
  for (auto& x : o) start(make("ex.test", {v4(ns_a)}), x);
  EXPECT_EQ(net_.sockets_made, 0);
  transport_->poll();
  run_ms(1000);
  EXPECT_EQ(net_.sent.size(), 3u);
  EXPECT_EQ(net_.sockets_made, 3);
  for (auto& x : o) {
    EXPECT_TRUE(x.done);
    EXPECT_EQ(x.result, dns::success);
  }
  EXPECT_EQ(net_.sockets_alive, 0);
  outcome later;
  start(make("ex.test", {v4(ns_a)}), later);
  transport_->poll();
  run_ms(200);
  EXPECT_TRUE(later.done);
  EXPECT_EQ(net_.sockets_made, 4);
}

TEST_F(DnsTransport, DestroyedWithPendingWorkInvokesNothing) {
  outcome o, p;
  start(make("ex.test", {v4(ns_a)}), o);
  transport_->poll();
  net_.inbound.push_back({answer_to(net_.sent.at(0).data), v4(ns_a)});
  start(make("ex.test", {}), p);  // its logic_error callback is queued
  transport_->poll();             // the answer is accepted and its callback queued
  transport_.reset();
  settle();
  EXPECT_FALSE(o.done);
  EXPECT_FALSE(p.done);
  EXPECT_EQ(net_.sockets_alive, 0);
}

}  // namespace
