// Calls against sipp over loopback UDP: outgoing calls answered by a sipp
// UAS with each kind of final answer, redirection through an outbound
// proxy or straight to the target, and incoming calls from a sipp UAC
// that cancels, sends an unreadable offer or withholds its ACK.
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "kivo_net_sip_layer_transaction.h"
#include "sip_call_support.h"
#include "sip_channel_support.h"
#include "test_peers.h"

using namespace sip_call_test;
namespace layer = kivo::network::sip::layer;

namespace {

const char* const kSdp =
    "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 0\n";

// One response of a sipp UAS to the last request; `extra` lines end in \n.
std::string uas_send(const std::string& status, const std::string& extra = "", const std::string& body = "",
                     const std::string& contact = "<sip:sipp@[local_ip]:[local_port]>") {
  return "  <send>\n    <![CDATA[\nSIP/2.0 " + status +
         "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Contact: " + contact + "\n" +
         extra + (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
         "    ]]>\n  </send>\n";
}

std::string scenario(const std::string& steps) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"test\">\n" + steps + "</scenario>\n";
}

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SipCallSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() / ("sip_call_sipp_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    call.reset();
    incoming.clear();
    handler.reset();
    if (shared) shared->releaseReference();
    peers.clear();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // A sipp instance on a free port running the scenario; returns its port.
  int start_sipp(const std::string& name, const std::string& text, int calls = 1, int port = 0) {
    std::ofstream(dir / (name + ".xml")) << text;
    if (!port) port = test_peers::free_loopback_port();
    std::vector<std::string> args{"sipp", "-sf", (dir / (name + ".xml")).string(), "-i", "127.0.0.1", "-p",
                                  std::to_string(port), "-m", std::to_string(calls), "-nostdin", "-timeout", "60",
                                  "-trace_msg", "-message_file", (dir / (name + ".log")).string()};
    peers.push_back(std::make_unique<test_peers::child_process>(args, (dir / (name + ".out")).string()));
    return port;
  }
  std::string logs() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".log" || e.path().extension() == ".out") out += e.path().filename().string() + ":\n" + read(e.path());
    return out;
  }
  // The account: its first route is the given port, an outbound proxy or not.
  void make_account(int route_port, bool outbound_proxy, int local_port = 0) {
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "sipp.example";
    s->Optional.EnableToHeaderMismatch = false;
    s->RouteSet.push_back(route("127.0.0.1", std::to_string(route_port).c_str(), "udp", outbound_proxy));
    layer::abstract_transport::settings ts;
    if (local_port) {
      ts.desired_local_address = sip_channel_test::addr(("127.0.0.1:" + std::to_string(local_port)).c_str());
      ts.enable_udp_messages_from_unknown_addresses = 1;
    }
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
    shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s), "Peer");
    shared->addReference();
  }
  void place(int port) {
    auto p = kivo::auto_ptr<Sip::Call::Parameters>(new Sip::Call::Parameters);
    p->target.user = kivo::stable_string(kivo::string_ref("sipp"));
    p->target.host = kivo::stable_string(kivo::string_ref("127.0.0.1"));
    p->target.port = kivo::stable_string(kivo::string_ref(std::to_string(port).c_str()));
    p->offer = sdp(5000);
    call.reset(new Sip::Call(*shared, std::move(p), "Test"));
  }
  bool final_state() {
    const auto s = call->state();
    return s != Sip::Call::Trying && s != Sip::Call::Ringing;
  }
  bool all_exited() {
    for (auto& p : peers)
      if (!p->exited()) return false;
    return true;
  }

  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  layer::peer_registry registry;
  std::filesystem::path dir;
  std::vector<std::unique_ptr<test_peers::child_process>> peers;
  Sip::Shared* shared = nullptr;
  kivo::auto_ptr<Sip::Call> call;
  kivo::shared_ptr<Sip::Shared::DialogRequestInfo> handler;
  std::vector<kivo::auto_ptr<Sip::IncomingCall>> incoming;
};

}  // namespace

TEST_F(SipCallSipp, TheUasAnswersLeadToTheirStates) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const std::string invite = "  <recv request=\"INVITE\"/>\n";
  const std::string ack = "  <recv request=\"ACK\"/>\n";
  // Each INVITE of ours is a new sipp call (a fresh Call-ID).
  struct row {
    const char* name;
    std::string steps;
    int calls;
    Sip::Call::State state;
    const char* error;
  };
  const row rows[] = {
      {"183 with sdp then 200 without",
       invite + uas_send("183 Session Progress", "", kSdp) + uas_send("200 OK") + ack +
           "  <recv request=\"BYE\"/>\n" + uas_send("200 OK"),
       1, Sip::Call::Established, ""},
      {"302 four times", invite + uas_send("302 Moved Temporarily") + ack, 4, Sip::Call::Error,
       "Too many redirections."},
      {"500 retry-after 0", invite + uas_send("500 Server Internal Error", "Retry-After: 0\n") + ack, 2,
       Sip::Call::Trying, ""},
      {"500 retry-after 31", invite + uas_send("500 Server Internal Error", "Retry-After: 31\n") + ack, 1,
       Sip::Call::Error, "*"},
      {"486", invite + uas_send("486 Busy Here") + ack, 1, Sip::Call::CalledPartyBusy, ""},
      {"600", invite + uas_send("600 Busy Everywhere") + ack, 1, Sip::Call::CalledPartyBusy, ""},
      {"603", invite + uas_send("603 Decline") + ack, 1, Sip::Call::CalledPartyBusy, ""},
      {"380", invite + uas_send("380 Alternative Service") + ack, 1, Sip::Call::RedirectedToAlternativeService, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const int port = start_sipp("uas", scenario(r.steps), r.calls);
    ASSERT_TRUE(test_peers::wait_udp_bound(port, 5000));
    make_account(port, true);
    place(port);
    // A call whose INVITE is resent at once stays Trying: the uas ends
    // after its two calls.
    ASSERT_TRUE(comm.pump_timed([&] { return r.state == Sip::Call::Trying ? all_exited() : final_state(); }, 20000))
        << logs();
    EXPECT_EQ(call->state(), r.state) << logs();
    const kivo::error_stack e = call->error();
    if (std::string(r.error) == "*")
      EXPECT_EQ(e.empty() ? std::string() : std::string(e[0].note.view()).substr(0, 33), "SIP/2.0 500 Server Internal Error");
    else
      EXPECT_EQ(e.empty() ? std::string() : std::string(e[0].note.view()), r.error);
    call.reset();  // an established call ends with its BYE
    ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
    EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
    shared->releaseReference();
    shared = nullptr;
    peers.clear();
  }
}

TEST_F(SipCallSipp, ARedirectedInviteGoesThroughTheOutboundProxyOrStraightToTheTarget) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  for (const bool proxy : {true, false}) {
    SCOPED_TRACE(proxy);
    const int target = test_peers::free_loopback_port();
    const std::string target_uri = "sip:carol@127.0.0.1:" + std::to_string(target);
    // The redirected INVITE names the target in its Request-URI wherever
    // it goes; the proxy tells the two apart by it.
    const std::string steps =
        "  <recv request=\"INVITE\">\n    <action>\n      <ereg regexp=\"^INVITE " + target_uri +
        " \" search_in=\"msg\" check_it=\"false\" assign_to=\"redirected\"/>\n    </action>\n  </recv>\n"
        "  <nop hide=\"true\" test=\"redirected\" next=\"answer\"/>\n" +
        uas_send("302 Moved Temporarily", "", "", "<" + target_uri + ">") +
        "  <recv request=\"ACK\" next=\"end\"/>\n  <label id=\"answer\"/>\n" + uas_send("486 Busy Here") +
        "  <recv request=\"ACK\"/>\n  <label id=\"end\"/>\n";
    const int first = start_sipp("proxy", scenario(steps), proxy ? 2 : 1);
    ASSERT_TRUE(test_peers::wait_udp_bound(first, 5000));
    if (!proxy) {
      start_sipp("target", scenario(steps), 1, target);
      ASSERT_TRUE(test_peers::wait_udp_bound(target, 5000));
    }
    make_account(first, proxy);
    place(first);
    ASSERT_TRUE(comm.pump_timed([&] { return final_state(); }, 20000)) << logs();
    EXPECT_EQ(call->state(), Sip::Call::CalledPartyBusy) << logs();
    ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
    for (auto& p : peers) EXPECT_EQ(p->exit_code(), 0) << logs();
    call.reset();
    shared->releaseReference();
    shared = nullptr;
    peers.clear();
  }
}

namespace {

// A request of a sipp UAC to our account; `extra` lines end in \n.
// `branch` names sipp's branch of this message or of an earlier one
// ("branch-3": three messages back, as a CANCEL needs its INVITE's).
std::string uac_send(const std::string& method, const std::string& extra = "", const std::string& body = "",
                     const std::string& branch = "branch") {
  return "  <send>\n    <![CDATA[\n" + method +
         " sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[" + branch + "]\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
         "To: <sip:alice@[remote_ip]:[remote_port]>\n"
         "Call-ID: [call_id]\n"
         "CSeq: 1 " + method + "\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\n" + extra +
         (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
         "    ]]>\n  </send>\n";
}

const char* const kAckOfFailure =
    "  <send>\n    <![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n"
    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n[last_To:]\nCall-ID: [call_id]\n"
    "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n    ]]>\n  </send>\n";

class SipIncomingCallSipp : public SipCallSipp {
 protected:
  // The account listens on a known port; sipp sends there.
  int listen() {
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = test_peers::free_loopback_port();
    make_account(ntohs(a.sin_port), false, port);
    query = shared->channelAddresses([](const Sip::Shared::ChannelAddresses&) {});
    EXPECT_TRUE(comm.pump([&] { return comm.socket != nullptr && comm.socket->endpoints().local.port == port; }, 5000));
    handler = shared->registerDialogRequestHandler("INVITE", [this](kivo::auto_ptr<Sip::Dialog> d, uint32_t id, Owned q) {
      incoming.push_back(kivo::auto_ptr<Sip::IncomingCall>(
          new Sip::IncomingCall(*shared, monikers, std::move(d), id, std::move(q))));
    });
    // What the user agent does with CANCEL.
    cancels = shared->registerServerRequestHandler("CANCEL", [this](uint32_t id, Owned q) {
      bool matched = false;
      for (auto& c : incoming) matched = c->cancelMatches(*q) || matched;
      shared->writeServerResponse(id, matched ? shared->createServerResponse("200", "OK", *q)
                                              : shared->createServerResponse("481", "Call Does Not Exist", *q));
    });
    return port;
  }
  void TearDown() override {
    cancels.reset();
    query = kivo::handle2();
    SipCallSipp::TearDown();
    if (sink >= 0) close(sink);
  }
  // Moves virtual time ten times faster than the wall clock.
  bool pump_fast(const std::function<bool()>& done, int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
      comm.loop->run_for(100);
      if (done()) return true;
      comm.poll_socket(10);
    }
    return done();
  }
  // A sipp UAC running the steps against our port.
  void start_uac(const std::string& steps, int port) {
    std::ofstream(dir / "uac.xml") << scenario(steps);
    peers.push_back(std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"sipp", "-sf", (dir / "uac.xml").string(), "-i", "127.0.0.1", "-p",
                                 std::to_string(test_peers::free_loopback_port()), "-m", "1", "-nostdin", "-timeout",
                                 "30", "-trace_msg", "-message_file", (dir / "uac.log").string(),
                                 "127.0.0.1:" + std::to_string(port)},
        (dir / "uac.out").string()));
  }
  int count_in_log(const std::string& log, const std::string& pattern) {
    int n = 0;
    for (size_t at = log.find(pattern); at != std::string::npos; at = log.find(pattern, at + 1)) ++n;
    return n;
  }

  int sink = -1;
  kivo::handle2 query;
  kivo::shared_ptr<Sip::Shared::ServerRequestInfo> cancels;
  kivo::shared_ptr<Sip::IncomingCall::Monikers> monikers = kivo::make_shared<Sip::IncomingCall::Monikers>();
};

}  // namespace

TEST_F(SipIncomingCallSipp, ACancelAfterRingingGets200AndThe487) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const int port = listen();
  const std::string steps = uac_send("INVITE", "", kSdp) +
                            "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\"/>\n" +
                            uac_send("CANCEL", "", "", "branch-3") +
                            // The call answers its INVITE 487 as it matches the CANCEL; the
                            // user agent then answers the CANCEL.
                            "  <recv response=\"487\"/>\n  <recv response=\"200\"/>\n" + kAckOfFailure;
  start_uac(steps, port);
  ASSERT_TRUE(comm.pump_timed([&] { return !incoming.empty(); }, 10000)) << logs();
  incoming[0]->ringing();
  ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
  EXPECT_EQ(peers[0]->exit_code(), 0) << logs();
  EXPECT_EQ(incoming[0]->state(), Sip::IncomingCall::Missed);
}

TEST_F(SipIncomingCallSipp, AnUnreadableOfferGets488WithTheWarning) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const int port = listen();
  const std::string steps =
      uac_send("INVITE", "", "this is not a session description\n") +
      "  <recv response=\"100\" optional=\"true\"/>\n"
      "  <recv response=\"488\">\n    <action>\n      <ereg regexp=\"Warning: 399 [^ ]+ \\&quot;Unable to parse the "
      "body. It is either a bug in our software or the body is not RFC 4566 compliant.\\&quot;\" search_in=\"msg\" "
      "check_it=\"true\" assign_to=\"w\"/>\n    </action>\n  </recv>\n" +
      kAckOfFailure + "  <Reference variables=\"w\"/>\n";
  start_uac(steps, port);
  ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
  EXPECT_EQ(peers[0]->exit_code(), 0) << logs();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0]->state(), Sip::IncomingCall::Failed);
}

TEST_F(SipIncomingCallSipp, WithoutAckOur200IsResentAndTheCallEndsWithABye) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const int port = listen();
  const std::string steps = uac_send("INVITE", "", kSdp) +
                            "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\"/>\n"
                            "  <recv response=\"200\"/>\n  <recv request=\"BYE\"/>\n" +
                            uas_send("200 OK");
  start_uac(steps, port);
  ASSERT_TRUE(comm.pump_timed([&] { return !incoming.empty(); }, 10000)) << logs();
  incoming[0]->ringing();
  call = incoming[0]->accept(*sdp(5000), "Test", {});
  ASSERT_TRUE(pump_fast([&] { return all_exited(); }, 20000)) << logs();
  EXPECT_EQ(peers[0]->exit_code(), 0) << logs();
  EXPECT_EQ(call->state(), Sip::Call::Terminated);
  // Sent at 0, 2, 6, 10, ... 30 s: nine times before the BYE at 32 s.
  const std::string log = read(dir / "uac.log");
  const std::string before_bye = log.substr(0, log.find("BYE sip:"));
  EXPECT_EQ(count_in_log(before_bye, "SIP/2.0 200 OK\n") + count_in_log(before_bye, "SIP/2.0 200 OK\r\n"), 9) << log;
}

namespace {

// A request of the sipp UAS in the dialog of our call: From and To as our
// REFER had them (swapped), to our Contact.
std::string uas_request(const std::string& method, int cseq, const std::string& extra, const std::string& body,
                        const std::string& type) {
  return "  <send>\n    <![CDATA[\n" + method +
         " [$contact] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From:[$to]\nTo:[$from]\n[last_Call-ID:]\nCSeq: " +
         std::to_string(cseq) + " " + method + "\nContact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n" +
         extra + "Content-Type: " + type + "\nContent-Length: [len]\n\n" + body + "    ]]>\n  </send>\n";
}

}  // namespace

TEST_F(SipCallSipp, OurTransferSucceedsOnlyWithTheTransfereesFinalNotify) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const std::string grab =
      "    <action>\n"
      "      <ereg regexp=\"[^ ].*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"from\"/>\n"
      // Not "Refer-To:": the line that starts with "To:".
      "      <ereg regexp=\"\nTo: *([^\r\n]*)\" search_in=\"msg\" check_it=\"true\" assign_to=\"line,to\"/>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" assign_to=\"contact\"/>\n"
      "    </action>\n";
  const std::string event = "Event: refer\nSubscription-State: active\n";
  const std::string steps =
      "  <recv request=\"INVITE\"/>\n" + uas_send("200 OK", "", kSdp) + "  <recv request=\"ACK\"/>\n" +
      "  <recv request=\"REFER\">\n" + grab + "  </recv>\n" + uas_send("202 Accepted") +
      uas_request("NOTIFY", 1, event, "SIP/2.0 100 Trying\n", "message/sipfrag") + "  <recv response=\"200\"/>\n" +
      "  <pause milliseconds=\"300\"/>\n" +
      uas_request("NOTIFY", 2, event, "SIP/2.0 200 OK\n", "message/sipfrag") + "  <recv response=\"200\"/>\n" +
      "  <recv request=\"BYE\"/>\n" + uas_send("200 OK") + "  <Reference variables=\"from,to,contact,line\"/>\n";
  const int port = start_sipp("uas", scenario(steps));
  ASSERT_TRUE(test_peers::wait_udp_bound(port, 5000));
  make_account(port, true);
  place(port);
  ASSERT_TRUE(comm.pump_timed([&] { return final_state(); }, 20000)) << logs();
  ASSERT_EQ(call->state(), Sip::Call::Established) << logs();
  std::vector<int> outcomes;
  Sip::Address target;
  target.user = kivo::stable_string(kivo::string_ref("carol"));
  target.host = kivo::stable_string(kivo::string_ref("example.com"));
  call->transferTo(target, "", [&outcomes](bool ok) { outcomes.push_back(ok ? 1 : 0); });
  // The first NOTIFY (100 Trying) leaves the transfer open.
  ASSERT_TRUE(comm.pump_timed([&] { return read(dir / "uas.log").find("SIP/2.0 100 Trying") != std::string::npos; }, 10000))
      << logs();
  comm.pump_timed([] { return false; }, 100);
  EXPECT_TRUE(outcomes.empty());
  ASSERT_TRUE(comm.pump_timed([&] { return !outcomes.empty(); }, 10000)) << logs();
  EXPECT_EQ(outcomes, std::vector<int>{1});
  call.reset();
  ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
  EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
}

TEST_F(SipCallSipp, TheirReinviteWhileOursIsPendingGets491) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  // Our re-INVITE's lines, kept to answer it after the glare.
  const std::string grab =
      "    <action>\n"
      "      <ereg regexp=\"[^ ].*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"from\"/>\n"
      "      <ereg regexp=\"\nTo: *([^\r\n]*)\" search_in=\"msg\" check_it=\"true\" assign_to=\"line,to\"/>\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" assign_to=\"contact\"/>\n"
      "      <ereg regexp=\"\nVia: *([^\r\n]*)\" search_in=\"msg\" check_it=\"true\" assign_to=\"vline,via\"/>\n"
      "      <ereg regexp=\"\nCSeq: *([^\r\n]*)\" search_in=\"msg\" check_it=\"true\" assign_to=\"cline,cseq\"/>\n"
      "    </action>\n";
  const std::string steps =
      "  <recv request=\"INVITE\"/>\n" + uas_send("200 OK", "", kSdp) + "  <recv request=\"ACK\"/>\n" +
      "  <recv request=\"INVITE\">\n" + grab + "  </recv>\n" +
      uas_request("INVITE", 1, "", kSdp, "application/sdp") + "  <recv response=\"100\" optional=\"true\"/>\n" +
      "  <recv response=\"491\">\n    <action>\n      <ereg regexp=\"SIP/2.0 491 Request Pending\" search_in=\"msg\" "
      "check_it=\"true\" assign_to=\"m491\"/>\n    </action>\n  </recv>\n" +
      "  <send>\n    <![CDATA[\nACK [$contact] SIP/2.0\n[last_Via:]\nFrom:[$to]\nTo:[$from]\n[last_Call-ID:]\n"
      "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n    ]]>\n  </send>\n"
      "  <send>\n    <![CDATA[\nSIP/2.0 200 OK\nVia: [$via]\nFrom: [$from]\nTo: [$to]\n[last_Call-ID:]\nCSeq: [$cseq]\n"
      "Contact: <sip:sipp@[local_ip]:[local_port]>\nContent-Type: application/sdp\nContent-Length: [len]\n\n" +
      kSdp + "    ]]>\n  </send>\n  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + uas_send("200 OK") +
      "  <Reference variables=\"line,vline,cline,m491\"/>\n";
  const int port = start_sipp("uas", scenario(steps));
  ASSERT_TRUE(test_peers::wait_udp_bound(port, 5000));
  make_account(port, true);
  place(port);
  ASSERT_TRUE(comm.pump_timed([&] { return final_state(); }, 20000)) << logs();
  ASSERT_EQ(call->state(), Sip::Call::Established) << logs();
  int completed = 0;
  call->makeOffer(*sdp(5010, "a=sendonly\r\n"), kivo::make_fun_message(KIVO_HERE, [&completed] { ++completed; }));
  ASSERT_TRUE(comm.pump_timed([&] { return completed > 0; }, 10000)) << logs();
  EXPECT_NE(call->theirAnswer(), nullptr);
  EXPECT_EQ(call->inviteState(), Sip::Call::Idle);
  call.reset();
  ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
  EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
}
