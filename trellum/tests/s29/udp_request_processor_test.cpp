// The reliable UDP request client: the retransmission schedule and the
// failure in virtual time, the link's states, and real exchanges with a
// python3 server on loopback that drops, forges and oversizes answers or
// goes away and comes back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "UdpRequestProcessor.h"
#include "http_support.h"
#include "kivo_incident_dispatch.h"
#include "net_namespace_support.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

namespace udp = Softphone::UdpClient;
using State = udp::LinkBase::State;

std::string s(kivo::string_ref r) { return std::string(r.data(), size_t(r.count())); }

struct packet : udp::AbstractPacket {
  kivo::string id, payload;
  packet(kivo::string_ref i, kivo::string_ref p) : id(i), payload(p) {}
  const kivo::string& requestId() const override { return id; }
  kivo::string serialize() const override { return id + kivo::string_ref("|") + payload; }
};

// "id|payload"; anything without "|" is not a packet.
struct parser {
  static kivo::auto_ptr<udp::AbstractPacket> parse(kivo::array_const_ref<char> d) {
    const int32_t bar = d.find('|');
    if (bar == kivo::npos) return {};
    return kivo::auto_ptr<udp::AbstractPacket>(new packet(d.first(bar), d.skip(bar + 1)));
  }
};

kivo::network::address loopback(uint16_t port) {
  kivo::network::address a;
  a.ipv4 = 0x7F000001;
  a.port = port;
  return a;
}

// A bound UDP socket that only counts what reaches it.
struct counting_server {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
  int received = 0;
  counting_server() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~counting_server() { ::close(fd); }
  int count() {
    char b[4096];
    while (::recv(fd, b, sizeof b, 0) > 0) ++received;
    return received;
  }
};

// The loop's messages handled up to now (a fired timer included).
void drain() { platform::pump_run_until([] { return platform::pending_window_messages() == 0; }, 5000); }

struct outcome {
  bool done = false;
  bool failed = false;
  std::string id, payload;
};

kivo::auto_ptr<udp::RequestProcessor> start(const kivo::shared_ptr<udp::LinkBase>& link, const char* id,
                                            outcome& o) {
  kivo::auto_ptr<udp::RequestProcessor> p(
      new udp::RequestProcessor(link, kivo::auto_ptr<udp::AbstractPacket>(new packet(id, "hello"))));
  p->completion = kivo::one_shot_callback<void(kivo::string, const udp::AbstractPacket*)>(
      [&o](kivo::string rid, const udp::AbstractPacket* answer) {
        o.done = true;
        o.id = s(rid);
        o.failed = !answer;
        if (answer) o.payload = s(static_cast<const packet*>(answer)->payload);
      });
  p->sendAttempt();
  return p;
}

// A link to a counting server in virtual time, with the states it went
// through since it was made.
struct virtual_link {
  platform::scoped_virtual_time vt;
  http_test::comm_fixture t;
  counting_server server;
  kivo::shared_ptr<udp::LinkBase> link;
  std::vector<State::Type> states;
  explicit virtual_link(bool enabled) : link(new udp::Link<parser>(t.comm, enabled, loopback(server.port))) {
    link->addStateObserver(this, kivo::callback<void(State::Type)>([this](State::Type st) { states.push_back(st); }));
  }
  ~virtual_link() { link->removeStateObserver(this); }
  bool up() {
    return http_test::pump_until([&] { return link->state() == State::Up; });
  }
};

TEST(UdpRequestClient, ResendsOnAFixedScheduleAndFailsAfterTheSixth) {
  virtual_link v(true);
  ASSERT_TRUE(v.up());
  platform::virtual_time& vt = v.vt.time();
  counting_server& server = v.server;
  auto& link = v.link;
  outcome o;
  auto p = start(link, "r1", o);
  ASSERT_TRUE(http_test::pump_until([&] { return server.count() == 1; }));
  int64_t now = 0;
  int expected = 1;
  for (int64_t at : {500, 1500, 3000, 5000, 7500}) {
    SCOPED_TRACE(at);
    vt.advance_ms(at - 1 - now);
    drain();
    EXPECT_EQ(server.count(), expected);
    vt.advance_ms(1);
    now = at;
    ASSERT_TRUE(http_test::pump_until([&] { return server.count() == expected + 1; }));
    ++expected;
  }
  vt.advance_ms(10499 - now);
  drain();
  EXPECT_FALSE(o.done);
  vt.advance_ms(1);
  ASSERT_TRUE(http_test::pump_until([&] { return o.done; }));
  EXPECT_TRUE(o.failed);
  EXPECT_EQ(o.id, "r1");
  EXPECT_EQ(p->attempts(), 6);
  vt.advance_ms(60000);
  drain();
  EXPECT_EQ(server.count(), 6);
}

TEST(UdpRequestClient, ALinkComingUpSendsAtOnce) {
  virtual_link v(false);
  auto& link = v.link;
  auto& states = v.states;
  counting_server& server = v.server;
  EXPECT_EQ(link->state(), State::Disabled);
  outcome o;
  auto p = start(link, "r1", o);  // refused by the link: the attempt counts
  EXPECT_EQ(p->attempts(), 1);
  v.vt.time().advance_ms(200);
  link->setEnabled(true);
  ASSERT_TRUE(http_test::pump_until([&] { return server.count() == 1; }));
  EXPECT_EQ(p->attempts(), 2);
  EXPECT_EQ(states, (std::vector<State::Type>{State::Connecting, State::Up}));

  // Disabled while up: observers are told, nothing goes out any more, and
  // the request fails on its schedule.
  link->setEnabled(false);
  EXPECT_EQ(states.back(), State::Disabled);
  for (int i = 0; i < 12 && !o.done; ++i) {
    v.vt.time().advance_ms(1000);
    drain();
  }
  EXPECT_TRUE(o.done && o.failed);
  EXPECT_EQ(server.count(), 1);
}

TEST(UdpRequestClient, AnswersReachTheirRequestOnly) {
  http_test::comm_fixture t;
  counting_server server;
  kivo::shared_ptr<udp::LinkBase> link(new udp::Link<parser>(t.comm, true, loopback(server.port)));
  ASSERT_TRUE(http_test::pump_until([&] { return link->state() == State::Up; }));
  outcome first, second, other;
  auto a = start(link, "same", first);
  auto b = start(link, "same", second);  // the second registration of an id is ignored
  auto c = start(link, "other", other);
  link->receive("same|one");
  link->receive("nobody|x");   // no longer valid: dropped
  link->receive("no bar here");  // corrupt: dropped
  EXPECT_TRUE(first.done);
  EXPECT_EQ(first.payload, "one");
  EXPECT_FALSE(second.done);
  EXPECT_FALSE(other.done);
  link->receive("same|again");  // the completion runs once
  EXPECT_EQ(first.payload, "one");
  a.reset();
  link->receive("same|after");  // its processor is gone
  EXPECT_FALSE(second.done);
}

// A python3 server: drop the first answers, forge some from another port,
// send an oversized one, go away and come back.
struct answerer {
  std::string dir = http_test::temp_dir();
  uint16_t port;
  std::unique_ptr<http_test::child> process;
  answerer(int drop, const std::string& mode, uint16_t p = 0) : port(p ? p : http_test::free_port()) { start(drop, mode); }
  ~answerer() {
    process.reset();
    std::system(("rm -rf " + dir).c_str());
  }
  void start(int drop, const std::string& mode) {
    std::remove((dir + "/log").c_str());
    process = std::make_unique<http_test::child>(std::string("exec ") + SOFTPHONE_PYTHON3 + " " +
                                                 SOFTPHONE_TEST_DATA_DIR + "/udp_answerer.py " + std::to_string(port) +
                                                 " " + std::to_string(drop) + " " + mode + " " + dir + "/log");
  }
  void stop() { process.reset(); }
  // Lines logged: every datagram; requests: those with "|".
  int received(bool requests_only = false) {
    std::istringstream log(http_test::read_file(dir + "/log"));
    int n = 0;
    for (std::string line; std::getline(log, line);) n += !requests_only || line.find('|') != std::string::npos;
    return n;
  }
  // Ready once a probe datagram has been logged.
  bool ready() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = false;
    for (int i = 0; i < 3000 && !ok; ++i) {
      ::sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ok = http_test::pump_until([&] { return received() > 0; }, 20);
    }
    ::close(fd);
    return ok;
  }
};

#define PRIVATE_LOOPBACK()                                             \
  NET_NAMESPACE_TEST_PROLOGUE();                                       \
  if (!net_namespace::have("ip")) GTEST_SKIP() << "ip is not installed"; \
  ASSERT_EQ(net_namespace::shell("ip link set lo up"), 0)

TEST(UdpRequestClient, RealExchangesSurviveDropsForgeriesAndRestarts) {
  PRIVATE_LOOPBACK();
  if (!http_test::have_tool(SOFTPHONE_PYTHON3)) GTEST_SKIP() << "python3 is not installed";
  http_test::comm_fixture t;
  struct row {
    int drop;
    const char* mode;
    int sent;  // datagrams the server saw for the request, at least
    int64_t oversize;
  } rows[] = {{2, "plain", 3, 0}, {0, "spoof", 1, 0}, {0, "big", 1, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " drop " + std::to_string(r.drop));
    answerer server(r.drop, r.mode);
    ASSERT_TRUE(server.ready());
    kivo::shared_ptr<udp::LinkBase> link(new udp::Link<parser>(t.comm, true, loopback(server.port)));
    ASSERT_TRUE(http_test::pump_until([&] { return link->state() == State::Up; }));
    outcome o;
    auto p = start(link, "q1", o);
    ASSERT_TRUE(http_test::pump_until([&] { return o.done; }, 20000));
    EXPECT_FALSE(o.failed);
    EXPECT_EQ(o.payload, "ack:hello");  // never the forged answer from another port
    // At least: a slow server may see retransmissions too.
    EXPECT_GE(server.received(true), r.sent);
    EXPECT_GE(link->oversizeDatagrams(), r.oversize);
    if (!r.oversize) {
      EXPECT_EQ(link->oversizeDatagrams(), 0);
    }
  }

  // The server goes away and comes back. The sockets do not report
  // refused datagrams, so the link stays up, and a request made once the
  // server is back is answered on it.
  answerer server(0, "plain");
  ASSERT_TRUE(server.ready());
  kivo::shared_ptr<udp::LinkBase> link(new udp::Link<parser>(t.comm, true, loopback(server.port)));
  ASSERT_TRUE(http_test::pump_until([&] { return link->state() == State::Up; }));
  server.stop();
  outcome lost;
  auto into_the_void = start(link, "q2", lost);
  server.start(0, "plain");
  ASSERT_TRUE(server.ready());
  into_the_void.reset();
  outcome o;
  auto p = start(link, "q3", o);
  ASSERT_TRUE(http_test::pump_until([&] { return o.done; }, 20000));
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(link->state(), State::Up);
}

// A datagram the socket refuses to send takes the link through a reconnect.
TEST(UdpRequestClient, AFailedSendReconnects) {
  virtual_link v(true);
  auto& link = v.link;
  auto& states = v.states;
  ASSERT_TRUE(v.up());
  states.clear();
  EXPECT_FALSE(link->sendPacket(packet("big", kivo::string(70000, 'x'))));
  ASSERT_TRUE(v.up());
  EXPECT_EQ(states, (std::vector<State::Type>{State::Connecting, State::Up}));
  EXPECT_TRUE(link->sendPacket(packet("small", "x")));
}

// Counts the log entries whose message begins with a text.
struct line_counter : kivo::incident::consumer {
  std::vector<std::string> lines;
  line_counter()
      : kivo::incident::consumer(kivo::string("udp test"),
                                 kivo::make_shared<const kivo::incident::filter>(
                                     [](const kivo::incident::filter_input&) -> kivo::incident::filter_result {
                                       return kivo::incident::wants_dispatch;
                                     })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override {
    lines.emplace_back(e->message.view());
  }
  int count(const std::string& prefix) {
    platform::pump_run_until([] { return kivo::incident::hidden::waiting() == 0; }, 5000);
    drain();
    int n = 0;
    for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST(UdpRequestClient, AConnectThatFailsIsRetriedEveryTwoSeconds) {
  PRIVATE_LOOPBACK();  // no route beyond loopback: the connect fails
  platform::scoped_virtual_time vt;
  http_test::comm_fixture t;
  line_counter log;
  kivo::network::address unreachable;
  unreachable.ipv4 = 0xCB007101;  // 203.0.113.1
  unreachable.port = 5000;
  kivo::shared_ptr<udp::LinkBase> link(new udp::Link<parser>(t.comm, true, unreachable));
  ASSERT_TRUE(http_test::pump_until([&] { return log.count("UdpClient::Link - reconnect") == 1; }));
  EXPECT_EQ(link->state(), State::Connecting);
  for (int i = 2; i <= 4; ++i) {
    vt.time().advance_ms(1999);
    drain();
    EXPECT_EQ(log.count("UdpClient::Link - reconnect"), i - 1);
    vt.time().advance_ms(1);
    ASSERT_TRUE(http_test::pump_until([&] { return log.count("UdpClient::Link - reconnect") == i; }));
    EXPECT_EQ(link->state(), State::Connecting);
  }
}

}  // namespace
