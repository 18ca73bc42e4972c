// Transactions over the real transport and loopback sockets against sipp and
// kamailio. Our timers run in virtual time, so a 32 s time-out takes a moment;
// the peers see every retransmission as it is sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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

// tshark capturing one UDP port on the loopback interface.
class tp_capture {
 public:
  tp_capture(const std::filesystem::path& dir, int port) : file_(dir / "capture.pcapng"), port_(port) {
    process_ = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"tshark", "-i", "lo", "-f", "udp port " + std::to_string(port), "-w", file_.string()},
        (dir / "tshark.out").string());
    // Capturing once the file has its header.
    for (int i = 0; i < 250 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool ready() const {
    std::error_code e;
    return std::filesystem::exists(file_, e) && std::filesystem::file_size(file_, e) > 0;
  }
  void stop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    process_->stop();
  }
  // Frames of the capture, decoded as SIP, that the display filter keeps.
  int count(const std::string& filter) const {
    const std::string cmd = "tshark -r " + file_.string() + " -d udp.port==" + std::to_string(port_) + ",sip -Y '" +
                            filter + "' -T fields -e frame.number 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
    int n = 0;
    char buf[256];
    while (f && fgets(buf, sizeof buf, f.get())) ++n;
    return n;
  }

 private:
  std::filesystem::path file_;
  int port_;
  std::unique_ptr<test_peers::child_process> process_;
};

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
      sent.push_back({kivo::time::uptime_ms() - start, tp_text(m.attributes["method"].value.ref())});
    };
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
  const std::filesystem::path modules = "/usr/lib/x86_64-linux-gnu/kamailio/modules";
  for (const char* m : {"registrar.so", "usrloc.so", "sl.so"})
    if (!std::filesystem::exists(modules / m)) GTEST_SKIP() << "kamailio's " << m << " is not installed";
  const int port = test_peers::free_loopback_port();
  std::ofstream(dir / "k.cfg") << "#!KAMAILIO\nlog_stderror=yes\nfork=yes\nchildren=1\ntcp_children=1\n"
                               << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port << "\n"
                               << "mpath=\"" << modules.string() << "/\"\n"
                               << "loadmodule \"sl.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
                               << "modparam(\"usrloc\", \"db_mode\", 0)\n"
                               << "request_route {\n  if (is_method(\"REGISTER\")) {\n"
                               << "    if (!save(\"location\")) { sl_reply_error(); }\n    exit;\n  }\n"
                               << "  sl_send_reply(\"404\", \"Not Here\");\n}\n";
  peer = std::make_unique<test_peers::child_process>(
      std::vector<std::string>{"kamailio", "-f", (dir / "k.cfg").string(), "-DD", "-E", "-Y", dir.string(), "-w",
                               dir.string()},
      (dir / "kamailio.out").string());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_FALSE(peer->exited()) << tp_read(dir / "kamailio.out");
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
    ASSERT_TRUE(answered) << tp_read(dir / "kamailio.out");
    EXPECT_EQ(responses.back(), "200");
    EXPECT_TRUE(failures.empty());
    layer_.reset();
    comm.socket = nullptr;
    comm.tcp = nullptr;
  }
}

}  // namespace
