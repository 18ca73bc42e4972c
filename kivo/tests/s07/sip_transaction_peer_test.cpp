// Transactions over the real transport and loopback sockets against sipp and
// kamailio. Our timers run in virtual time, so a 32 s time-out takes a moment;
// the peers see every retransmission as it is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo_net_platform.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_time_uptime.h"
#include "sip_channel_support.h"
#include "test_peers.h"

namespace sip = kivo::network::sip;
using namespace sip_channel_test;
using kivo::xml::tree;

namespace {

std::string tp_text(kivo::string_ref r) { return std::string(r.data(), size_t(r.length())); }

std::string tp_read(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The SIP messages of a sipp message log (-trace_msg), in order, as texts.
std::vector<std::string> sipp_messages(const std::filesystem::path& log, const char* direction) {
  std::vector<std::string> out;
  const std::string text = tp_read(log);
  const std::string marker = std::string("message ") + direction;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    size_t from = text.find('\n', at);
    if (from == std::string::npos) break;
    const size_t end = text.find("\n-----", from);
    std::string m = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
    const size_t first = m.find_first_not_of("\r\n ");
    out.push_back(first == std::string::npos ? "" : m.substr(first));
  }
  return out;
}

std::string header_line(const std::string& message, const std::string& name) {
  std::istringstream in(message);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

std::string param(const std::string& line, const std::string& name) {
  const size_t at = line.find(";" + name + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return line.substr(from, line.find_first_of(";>\r ", from) - from);
}

using tp_capture = test_peers::tshark_capture;

class SipTransactionPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() / ("sip_transaction_peer_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    start = kivo::time::uptime_ms();
  }
  void TearDown() override {
    layer_.reset();
    close_sink();
    peer.reset();
    std::filesystem::remove_all(dir);
  }

  void make() {
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, settings, "Peer");
    layer_ = std::make_unique<layer::transaction>(kivo::shared_ptr<layer::abstract_transport>(transport), nullptr,
                                                  "Peer");
    layer_->request_callback = [](unsigned long, kivo::auto_ptr<tree>) {};
    layer_->request_error_callback = [](unsigned long, kivo::shared_ptr<const kivo::error_stack>) {};
    layer_->response_callback = [this](unsigned long, kivo::auto_ptr<tree> r) {
      responses.push_back(tp_text(r->attributes["code"].value.ref()));
    };
    layer_->response_error_callback = [this](unsigned long, kivo::shared_ptr<const kivo::error_stack> e) {
      failures.push_back({kivo::time::uptime_ms() - start, e->top().code});
    };
    layer_->outgoing_hook = [](tree&) {};
    layer_->pre_send_callback = [this](tree& m) {
      const char* what = m.name == kivo::string_ref("Response") ? "code" : "method";
      sent.push_back({kivo::time::uptime_ms() - start, tp_text(m.attributes[kivo::string_ref(what)].value.ref())});
    };
  }

  // The layer as a harness that hears requests on a fixed local port: its
  // UDP channel is opened by an OPTIONS to a socket of the test.
  int listen() {
    const int port = test_peers::free_loopback_port();
    settings.desired_local_address = addr(("127.0.0.1:" + std::to_string(port)).c_str());
    settings.enable_udp_messages_from_unknown_addresses = 1;
    make();
    sink_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(sink_, reinterpret_cast<sockaddr*>(&a), &len);
    layer_->start_client_transaction(request("OPTIONS", ntohs(a.sin_port), "udp"));
    comm.pump([&] { return comm.socket != nullptr && comm.socket->endpoints().local.port == port; }, 2000);
    return comm.socket ? comm.socket->endpoints().local.port : 0;
  }
  void close_sink() {
    if (sink_ >= 0) close(sink_);
    sink_ = -1;
  }

  kivo::auto_ptr<tree> request(const char* method, int port, const char* transport_text) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string t = std::string(method) + " sip:peer@" + host + " SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n" +
                          "From: <sip:me@127.0.0.1>;tag=tp1\r\nTo: <sip:peer@" + host + ">\r\nCall-ID: tp-" +
                          method + "@127.0.0.1\r\nCSeq: 1 " + method +
                          "\r\nContact: <sip:me@127.0.0.1>;expires=60\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    kivo::auto_ptr<tree> m = parse_sip(t);
    tree& via = (*m)["Headers"]["Via-List"].child(0);
    via.attributes.remove(via.attributes.find_index("host"));
    m->attributes.set("host", "127.0.0.1");
    m->attributes.set("port", std::to_string(port).c_str());
    m->attributes.set("transport", transport_text);
    return m;
  }

  // Starts sipp as a UAS with the scenario on a free UDP port.
  int start_sipp(const std::string& scenario) {
    const std::filesystem::path file = dir / "uas.xml";
    std::ofstream(file) << scenario;
    const int port = test_peers::free_loopback_port();
    message_log = dir / "messages.log";
    peer = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"sipp", "-sf", file.string(), "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
                                 "1", "-nostdin", "-timeout", "20", "-trace_msg", "-message_file",
                                 message_log.string()},
        (dir / "sipp.out").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return port;
  }

  // Moves virtual time in steps, letting datagrams in between.
  void run_virtual(int64_t ms, int64_t step = 50) {
    for (int64_t t = 0; t < ms; t += step) {
      comm.loop->run_for(step);
      comm.poll_socket(1);
      comm.loop->run();
    }
  }

  struct stamp {
    int64_t at;
    std::string what;
  };
  struct failure {
    int64_t at;
    int32_t code;
  };

  platform::scoped_virtual_time vt;
  loopback_communicator comm;
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  std::unique_ptr<layer::transaction> layer_;
  std::unique_ptr<test_peers::child_process> peer;
  std::filesystem::path dir, message_log;
  int64_t start = 0;
  std::vector<stamp> sent;
  std::vector<std::string> responses;
  std::vector<failure> failures;
  int sink_ = -1;
};

const char kSilentUas[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="silent uas">
  <recv request="INVITE"/>
  <recv request="CANCEL" timeout="15000" ontimeout="end"/>
  <label id="end"/>
</scenario>
)";

TEST_F(SipTransactionPeer, SilentUasSeesTheInviteRetransmittedUntilTheTimeOut) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const int port = start_sipp(kSilentUas);
  make();
  layer_->start_client_transaction(request("INVITE", port, "udp"));
  run_virtual(33000);
  std::vector<int64_t> invites;
  for (const auto& s : sent)
    if (s.what == "INVITE") invites.push_back(s.at);
  EXPECT_EQ(invites, (std::vector<int64_t>{0, 2000, 6000, 14000, 30000}));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].at, 32000);
  EXPECT_EQ(failures[0].code, sip::error::transaction_timed_out);
  EXPECT_TRUE(responses.empty());
  // sipp heard every one of them.
  for (int i = 0; i < 100 && sipp_messages(message_log, "received").size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto heard = sipp_messages(message_log, "received");
  ASSERT_EQ(heard.size(), 5u);
  for (const auto& m : heard) EXPECT_EQ(m.rfind("INVITE sip:peer@127.0.0.1", 0), 0u) << m;
}

const char kBusyUas[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="busy uas">
  <recv request="INVITE"/>
  <send>
    <![CDATA[
SIP/2.0 486 Busy Here
[last_Via:]
[last_From:]
[last_To:];tag=uas486
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
  <recv request="ACK"/>
</scenario>
)";

TEST_F(SipTransactionPeer, BusyUasGetsAnAckWithTheInviteBranchAndItsTag) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const int port = start_sipp(kBusyUas);
  std::unique_ptr<tp_capture> capture;
  if (test_peers::tool_on_path("tshark")) capture = std::make_unique<tp_capture>(dir, port);
  make();
  layer_->start_client_transaction(request("INVITE", port, "udp"));
  for (int i = 0; i < 200 && !peer->exited(); ++i) run_virtual(100, 50);
  ASSERT_TRUE(peer->exited(2000)) << "sipp did not see its ACK";
  EXPECT_EQ(peer->exit_code(), 0);
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses[0], "486");
  const auto heard = sipp_messages(message_log, "received");
  const auto said = sipp_messages(message_log, "sent");
  ASSERT_GE(heard.size(), 2u);
  size_t busy = 0, acks = 0;
  for (const auto& m : said) busy += m.rfind("SIP/2.0 486", 0) == 0;
  for (const auto& m : heard) {
    if (m.rfind("ACK ", 0) != 0) continue;
    ++acks;
    EXPECT_EQ(param(header_line(m, "Via"), "branch"), param(header_line(heard[0], "Via"), "branch"));
    EXPECT_EQ(param(header_line(m, "To"), "tag"), "uas486");
  }
  EXPECT_EQ(acks, busy) << "one ACK per 486";
  if (!capture || !capture->ready()) {
    std::printf("tshark cannot capture on lo here: wire check skipped\n");
    return;
  }
  capture->stop();
  EXPECT_EQ(capture->count("sip.Method == \"INVITE\""), 1);
  EXPECT_EQ(capture->count("sip.Method == \"ACK\""), int(acks));
  EXPECT_EQ(capture->count("_ws.malformed || _ws.expert.severity >= \"Warning\""), 0);
}

TEST_F(SipTransactionPeer, KamailioRegistrarAcceptsRegisterOverUdpAndTcp) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  const std::string missing = test_peers::kamailio_server::missing_module({"sl", "usrloc", "registrar"});
  if (!missing.empty()) GTEST_SKIP() << "kamailio's " << missing << " is not installed";
  const int port = test_peers::free_loopback_port();
  test_peers::kamailio_server kamailio(dir, port, {"sl", "usrloc", "registrar"},
                                       "modparam(\"usrloc\", \"db_mode\", 0)\n"
                                       "request_route {\n  if (method == \"REGISTER\") {\n"
                                       "    if (!save(\"location\")) { sl_reply_error(); }\n    exit;\n  }\n"
                                       "  sl_send_reply(\"404\", \"Not Here\");\n}\n");
  ASSERT_TRUE(kamailio.running()) << kamailio.output();
  for (const char* transport_text : {"udp", "tcp"}) {
    SCOPED_TRACE(transport_text);
    responses.clear();
    make();
    layer_->start_client_transaction(request("REGISTER", port, transport_text));
    // Virtual time follows the wall clock, so a lost first datagram is
    // retransmitted after 2 s.
    const bool answered = std::string(transport_text) == "udp"
                              ? comm.pump_timed([&] { return !responses.empty(); }, 5000)
                              : comm.pump_tcp([&] { return !responses.empty(); }, 5000);
    ASSERT_TRUE(answered) << kamailio.output();
    EXPECT_EQ(responses.back(), "200");
    EXPECT_TRUE(failures.empty());
    layer_.reset();
    comm.socket = nullptr;
    comm.tcp = nullptr;
  }
}

const char kInviteUac[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="invite uac">
  <send retrans="500">
    <![CDATA[
INVITE sip:harness@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
To: <sip:harness@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <recv response="100"/>
  <recv response="486"/>
  <pause milliseconds="10000"/>
  <send>
    <![CDATA[
ACK sip:harness@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
[last_From:]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
</scenario>
)";

TEST_F(SipTransactionPeer, UacGetsTryingAtOnceThenOurBusyRetransmittedUntilItsAck) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const int port = listen();
  ASSERT_NE(port, 0);
  unsigned long invite = 0;
  layer_->request_callback = [&](unsigned long id, kivo::auto_ptr<tree> r) {
    if (tp_text(r->attributes["method"].value.ref()) != "INVITE") return;
    invite = id;
    kivo::auto_ptr<tree> busy = layer::transaction::make_bad_request_response("Busy Here", *r);
    busy->attributes.set("code", "486");
    (*busy)["Headers"]["To"]["Params"].attributes.set("tag", "harness486");
    layer_->send_server_response(uint32_t(id), std::move(busy));
  };
  const std::filesystem::path file = dir / "uac.xml";
  std::ofstream(file) << kInviteUac;
  message_log = dir / "messages.log";
  peer = std::make_unique<test_peers::child_process>(
      std::vector<std::string>{"sipp", "127.0.0.1:" + std::to_string(port), "-sf", file.string(), "-i", "127.0.0.1",
                               "-p", std::to_string(test_peers::free_loopback_port()), "-m", "1", "-nostdin",
                               "-timeout", "60", "-trace_msg", "-message_file", message_log.string()},
      (dir / "sipp.out").string());
  ASSERT_TRUE(comm.pump([&] { return invite != 0; }, 5000)) << "no INVITE from sipp";
  const int64_t answered = kivo::time::uptime_ms() - start;
  // The ACK comes 10 s of wall-clock time after the first 486; our timers
  // run through 15 s of virtual time meanwhile, which takes far less than
  // that even on a loaded machine (with a pause of 1.5 s the ACK overtook
  // the last retransmission under load).
  run_virtual(15000, 50);
  ASSERT_TRUE(comm.pump([&] { return peer->exited(); }, 30000)) << "sipp did not finish";
  EXPECT_EQ(peer->exit_code(), 0) << tp_read(dir / "sipp.out");
  std::vector<int64_t> trying, busy;
  for (const auto& m : sent) {
    if (m.what == "100") trying.push_back(m.at - answered);
    if (m.what == "486") busy.push_back(m.at - answered);
  }
  EXPECT_EQ(trying, (std::vector<int64_t>{0}));
  EXPECT_EQ(busy, (std::vector<int64_t>{0, 2000, 6000, 10000, 14000}));
  // After the ACK nothing more.
  run_virtual(20000, 500);
  size_t after = 0;
  for (const auto& m : sent) after += m.what == "486";
  EXPECT_EQ(after, busy.size());
  EXPECT_EQ(layer_->server_transaction_count(), 0u);
}

TEST_F(SipTransactionPeer, StrangersIncompleteRequestsGetABadRequestButAnAckNothing) {
  if (!test_peers::tool_on_path("socat")) GTEST_SKIP() << "socat is not installed";
  const int port = listen();
  ASSERT_NE(port, 0);
  const struct {
    const char* what;
    const char* text;
    bool answered;
  } cases[] = {
      {"OPTIONS without Call-ID and Via",
       "OPTIONS sip:h@127.0.0.1 SIP/2.0\r\nFrom: <sip:x@127.0.0.1>;tag=s1\r\nTo: <sip:h@127.0.0.1>\r\n"
       "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
       true},
      {"ACK without Call-ID",
       "ACK sip:h@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKs2\r\n"
       "From: <sip:x@127.0.0.1>;tag=s2\r\nTo: <sip:h@127.0.0.1>\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path file = dir / "request.txt";
    std::ofstream(file, std::ios::binary) << c.text;
    std::string reply;
    std::atomic<bool> finished{false};
    std::thread asker([&] {
      const std::string cmd = "socat -t 2 -T 3 - UDP:127.0.0.1:" + std::to_string(port) + " < " + file.string();
      std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
      char buf[4096];
      size_t n = 0;
      while (f && (n = fread(buf, 1, sizeof buf, f.get())) > 0) reply.append(buf, n);
      f.reset();
      finished = true;
    });
    comm.pump([&] { return finished.load(); }, 6000);
    asker.join();
    if (!c.answered) {
      EXPECT_TRUE(reply.empty()) << reply;
      continue;
    }
    EXPECT_EQ(reply.rfind("SIP/2.0 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Call-ID: ThisFieldWasMissing\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Via: SIP/2.0/UDP missing:5060;this-field-was=missing\r\n"), std::string::npos) << reply;
  }
}

}  // namespace

namespace {

const char kOptionsUac[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options load">
  <send retrans="500">
    <![CDATA[
OPTIONS sip:harness@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]
To: <sip:harness@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 OPTIONS
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
</scenario>
)";

// A measurement: the OPTIONS rate that sipp sustains against the layer over
// UDP, with the retransmissions it needed. Only completion is checked.
TEST_F(SipTransactionPeer, SippOptionsLoadOverUdp) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const int port = listen();
  ASSERT_NE(port, 0);
  int answered = 0;
  layer_->request_callback = [&](unsigned long id, kivo::auto_ptr<tree> r) {
    if (tp_text(r->attributes["method"].value.ref()) != "OPTIONS") return;
    kivo::auto_ptr<tree> ok = layer::transaction::make_bad_request_response("OK", *r);
    ok->attributes.set("code", "200");
    (*ok)["Headers"]["To"]["Params"].attributes.set("tag", "load");
    layer_->send_server_response(uint32_t(id), std::move(ok));
    ++answered;
  };
  const std::filesystem::path file = dir / "options.xml";
  std::ofstream(file) << kOptionsUac;
  const int calls = 2000;
  const auto began = std::chrono::steady_clock::now();
  // sipp's own port is chosen free but can be taken by another test before
  // sipp binds it: then sipp ends at once without sending, and runs again on
  // another port. Retransmissions are allowed far beyond the default so that
  // a process starved for seconds on a loaded machine still completes.
  for (int attempt = 0; attempt < 5; ++attempt) {
    peer = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"sipp", "127.0.0.1:" + std::to_string(port), "-sf", file.string(), "-i",
                                 "127.0.0.1", "-p", std::to_string(test_peers::free_loopback_port()), "-m",
                                 std::to_string(calls), "-r", "400", "-nostdin", "-timeout", "300",
                                 "-max_non_invite_retrans", "40", "-trace_screen", "-screen_file",
                                 (dir / "screen.log").string()},
        (dir / "sipp.out").string());
    // About 5 s on a quiet machine; the bound is for a machine running many
    // test processes at once, where this one gets a small share of it.
    ASSERT_TRUE(comm.pump([&] { return peer->exited(); }, 300000)) << "sipp did not finish";
    if (answered > 0 || tp_read(dir / "sipp.out").find("bind") == std::string::npos) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // "OPTIONS ---------->   <messages>   <retransmissions>   <timeouts>"
  std::istringstream screen(tp_read(dir / "screen.log"));
  long messages = -1, retransmissions = -1;
  for (std::string line; std::getline(screen, line);)
    if (line.find("OPTIONS ---") != std::string::npos) {
      std::istringstream fields(line.substr(line.find('>') + 1));
      fields >> messages >> retransmissions;
    }
  std::printf("sipp OPTIONS over UDP: %d answered in %.2f s (%.0f/s offered 400/s), %ld sent, %ld retransmitted\n",
              answered, seconds, answered / seconds, messages, retransmissions);
  EXPECT_GE(answered, calls);
}

}  // namespace
