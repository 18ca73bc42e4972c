// Calls from the account context to a sipp UAS over loopback UDP: 180 then
// 200 (our ACK keeps the INVITE's branch on the wire and sipp takes it; the
// released dialog's BYE is answered); a reliable 183 answered with PRACK; a
// 401 answered with credentials; a cancel asked before any provisional
// response (the CANCEL waits for the 180); a retransmitted 200 that gets
// our stored ACK again; and the same call through kamailio recording the
// route (the dialog's route set in the order that reaches sipp through the
// proxy, the ACK of the 2xx and the BYE routed by it). sipp fails its call
// on any message it does not expect, so a wrong message from us shows as
// its exit code.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "kivo_net_sip_layer_transaction.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "test_peers.h"

using namespace sip_context_test;
namespace layer = kivo::network::sip::layer;

namespace {

// A response of the scenario. `headers` name the sources of Via, From, To,
// Call-ID and CSeq: "last" takes them from the message just received,
// "invite" from the values kept from the INVITE (kInviteCapture).
std::string sipp_response(const std::string& status, const std::string& from, bool add_tag,
                          const std::string& extra = "", bool contact = true) {
  const bool invite = from == "invite";
  const std::string tag = add_tag ? ";tag=[pid]SIPpTag01[call_number]" : "";
  return "  <send>\n    <![CDATA[\nSIP/2.0 " + status + "\n" +
         (invite ? "Via: [$via]\n[last_From:]\nTo: [$to]" + tag + "\n[last_Call-ID:]\nCSeq: [$cseq]\n"
                 : "[last_Via:]\n[last_From:]\n[last_To:]" + tag + "\n[last_Call-ID:]\n[last_CSeq:]\n") +
         (contact ? "Contact: <sip:sipp@[local_ip]:[local_port]>\n" : "") + extra +
         "Content-Length: 0\n\n    ]]>\n  </send>\n";
}

// Keeps the INVITE's Via, To and CSeq for answers sent after other messages.
const char kInviteCapture[] = R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="via"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" assign_to="cseq"/>
    </action>
  </recv>
)";

std::string scenario(const std::string& name, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" + body + "</scenario>\n";
}

const std::string kByeAnswered = "  <recv request=\"BYE\"/>\n" + sipp_response("200 OK", "last", false, "", false);

std::string read(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The requests sipp received or sent, in order: method and top Via branch.
struct logged_request {
  std::string method, branch, cseq, text;
  std::string own_branch;  // of the last Via: the sender's own, behind any proxy's
  int vias = 0;
};
std::vector<logged_request> logged_requests(const std::string& log) {
  std::vector<logged_request> out;
  const std::regex start("\n([A-Z]+) sip:[^\n]* SIP/2.0\r?\n");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), start); it != std::sregex_iterator(); ++it) {
    const size_t from = size_t(it->position(0)) + 1;
    const size_t end = log.find("\n\r\n", from);
    logged_request r;
    r.method = (*it)[1].str();
    r.text = log.substr(from, end == std::string::npos ? std::string::npos : end - from);
    std::smatch m;
    const std::regex via("\nVia:[^\n]*branch=([A-Za-z0-9.!%*_+`'~-]+)");
    for (auto v = std::sregex_iterator(r.text.begin(), r.text.end(), via); v != std::sregex_iterator(); ++v) {
      if (r.vias++ == 0) r.branch = (*v)[1].str();
      r.own_branch = (*v)[1].str();
    }
    if (std::regex_search(r.text, m, std::regex("\nCSeq: *([^\r\n]*)"))) r.cseq = m[1].str();
    out.push_back(r);
  }
  return out;
}

std::vector<logged_request> only(const std::vector<logged_request>& all, const std::string& method) {
  std::vector<logged_request> out;
  for (const auto& r : all)
    if (r.method == method) out.push_back(r);
  return out;
}

class SipDialogSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() /
          ("sip_dialog_sipp_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    handle.reset();
    dialog.reset();
    if (shared) shared->releaseReference();
    peer.reset();
    proxy.reset();
    capture.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Starts sipp with the scenario as the UAS of one call and a context that
  // routes to it, directly or through `proxy` when one was started.
  void start(const std::string& scenario_text, bool early_sessions = false) {
    std::ofstream(dir / "uas.xml") << scenario_text;
    const int port = sipp_port ? sipp_port : test_peers::free_loopback_port();
    uri = "sip:sipp@127.0.0.1:" + std::to_string(port);
    peer = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"sipp", "-sf", (dir / "uas.xml").string(), "-i", "127.0.0.1", "-p",
                                 std::to_string(port), "-m", "1", "-nostdin", "-timeout", "30", "-trace_msg",
                                 "-message_file", (dir / "messages.log").string()},
        (dir / "sipp.out").string());
    ASSERT_TRUE(test_peers::wait_udp_bound(port, 10000)) << read(dir / "sipp.out");
    if (test_peers::tool_on_path("tshark")) capture = std::make_unique<test_peers::tshark_capture>(dir, port);
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "sipp.example";
    s->ProxyUserName = "alice";
    s->ProxyPassword = "secret";
    s->Optional.EnableEarlySessionUpdates = early_sessions;
    s->RouteSet.push_back(route("127.0.0.1", std::to_string(proxy ? proxy->port() : port).c_str(), "udp"));
    layer::abstract_transport::settings ts;
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
    shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s),
                             "Peer");
    shared->addReference();
  }

  // kamailio recording the route of dialog-forming requests and routing
  // in-dialog ones by their Route; false with `skip` set when it is not
  // installed, with `failure` when it did not start.
  bool start_proxy() {
    const std::vector<std::string> modules = {"pv", "tm", "sl", "rr", "siputils", "textops"};
    const std::string missing = test_peers::kamailio_server::missing_module(modules);
    if (!missing.empty()) {
      skip = "kamailio's " + missing + " is not installed";
      return false;
    }
    sipp_port = test_peers::free_loopback_port();
    for (int attempt = 0; attempt < 3; ++attempt) {
      proxy.reset();
      proxy = std::make_unique<test_peers::kamailio_server>(
          dir, test_peers::free_loopback_port(), modules,
          "request_route {\n"
          "  if (has_totag()) {\n"
          "    if (loose_route()) { t_relay(); exit; }\n"
          "    if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
          "    sl_send_reply(\"404\", \"Not Here\");\n"
          "    exit;\n"
          "  }\n"
          "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
          "  if (is_method(\"OPTIONS\")) { sl_send_reply(\"200\", \"Alive\"); exit; }\n"
          "  loose_route();\n"
          "  if (is_method(\"INVITE\")) { record_route(); }\n"
          "  t_relay();\n"
          "}\n");
      if (proxy->running()) return true;
    }
    failure = proxy->output();
    return false;
  }

  // Sends the INVITE with a prepared BYE; the callbacks keep the codes, the
  // dialog and the final request and response.
  void invite() {
    Owned q = shared->newRequest("INVITE");
    q->attributes.set("uri", kivo::string_ref(uri.c_str()));
    tree& to = (*q)["Headers"]["To"]["Uri"];
    to.attributes.set("scheme", "sip");
    to.attributes.set("user", "sipp");
    to.attributes.set("host", "127.0.0.1");
    handle = shared->createDialog(
        std::move(q), shared->newRequest("BYE"),
        [this](kivo::auto_ptr<Sip::Dialog> d, Owned request, Owned response) {
          codes.push_back(attr(*response, "code"));
          if (d) dialog = std::move(d);
          if (request) {
            final_request = std::move(request);
            final_response = std::move(response);
          }
        },
        [this](Sip::Shared::ErrorStack) { codes.push_back("error"); });
  }

  bool wait_final() {
    return comm.pump_timed([&] { return bool(final_response) || (!codes.empty() && codes.back() == "error"); }, 20000);
  }
  void acknowledge() {
    Owned ack = shared->createACK(*dialog, *final_request, *final_response);
    dialog->writeACK(Owned(new tree(*final_response)), std::move(ack));
  }
  // Waits for sipp to end its call; its exit code tells whether the call
  // went as its scenario says.
  void expect_sipp_passed() {
    ASSERT_TRUE(comm.pump_timed([&] { return peer->exited(); }, 40000)) << read(dir / "sipp.out") << log();
    EXPECT_EQ(peer->exit_code(), 0) << read(dir / "sipp.out") << log();
  }
  std::string log() { return read(dir / "messages.log"); }
  // Ends the capture of sipp's port; false (and said) when tshark could not
  // capture here.
  bool wire_captured() {
    if (!capture || !capture->ready()) {
      std::printf("tshark cannot capture on lo here: wire check skipped\n");
      return false;
    }
    capture->stop();
    EXPECT_EQ(capture->count("_ws.malformed"), 0);
    return true;
  }
  // Frames on the wire that the display filter keeps.
  int wire(const std::string& filter) { return capture->count(filter); }

  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  layer::peer_registry registry;
  std::filesystem::path dir;
  std::string uri;
  std::unique_ptr<test_peers::child_process> peer;
  std::unique_ptr<test_peers::kamailio_server> proxy;
  std::unique_ptr<test_peers::tshark_capture> capture;
  int sipp_port = 0;
  std::string skip, failure;
  Sip::Shared* shared = nullptr;
  kivo::auto_ptr<Sip::Shared::DialogCreationHandle> handle;
  std::vector<std::string> codes;
  kivo::auto_ptr<Sip::Dialog> dialog;
  Owned final_request, final_response;
};

}  // namespace

TEST_F(SipDialogSipp, RingingThenOkAckKeepsTheInviteBranchAndTheByeIsAnswered) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  ASSERT_NO_FATAL_FAILURE(start(scenario("ringing uas", "  <recv request=\"INVITE\"/>\n" + sipp_response("180 Ringing", "last", true) +
                                    sipp_response("200 OK", "last", true) + "  <recv request=\"ACK\"/>\n" +
                                    kByeAnswered)));
  invite();
  ASSERT_TRUE(wait_final()) << log();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(codes, (std::vector<std::string>{"180", "200"}));
  acknowledge();
  dialog.reset();  // sends the prepared BYE
  expect_sipp_passed();
  const auto requests = logged_requests(log());
  const auto invites = only(requests, "INVITE");
  ASSERT_EQ(invites.size(), 1u) << log();
  EXPECT_FALSE(invites[0].branch.empty());
  ASSERT_EQ(only(requests, "ACK").size(), 1u) << log();
  EXPECT_EQ(only(requests, "ACK")[0].branch, invites[0].branch) << log();
  ASSERT_EQ(only(requests, "BYE").size(), 1u) << log();
  EXPECT_NE(only(requests, "BYE")[0].branch, invites[0].branch) << log();
  if (!wire_captured()) return;
  EXPECT_EQ(wire("sip.Method == \"ACK\""), 1);
  EXPECT_EQ(wire("sip.Method == \"ACK\" && sip.CSeq.seq == 1 && sip.CSeq.method == \"ACK\" && sip.Max-Forwards == 70 && "
                 "sip.Via.branch == \"" + invites[0].branch + "\""),
            1);
}

TEST_F(SipDialogSipp, AReliable183MakesTheEarlyDialogAndIsAnsweredWithPrack) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  ASSERT_NO_FATAL_FAILURE(start(scenario("reliable provisional uas",
                 kInviteCapture +
                     sipp_response("183 Session Progress", "last", true, "Require: 100rel\nRSeq: 1\n") +
                     "  <recv request=\"PRACK\">\n    <action>\n"
                     "      <ereg regexp=\"1 1 INVITE\" search_in=\"hdr\" header=\"RAck:\" check_it=\"true\" "
                     "assign_to=\"rack\"/>\n      <log message=\"[$rack]\"/>\n    </action>\n  </recv>\n" +
                     sipp_response("200 OK", "last", false) + sipp_response("200 OK", "invite", true) +
                     "  <recv request=\"ACK\"/>\n" + kByeAnswered),
        true));
  invite();
  ASSERT_TRUE(wait_final()) << log();
  EXPECT_EQ(codes, (std::vector<std::string>{"183", "200"}));
  ASSERT_TRUE(dialog);  // the early dialog, made by the 183
  EXPECT_EQ(shared->dialogs.size(), 1u);
  acknowledge();
  dialog.reset();
  expect_sipp_passed();
  const auto requests = logged_requests(log());
  const auto pracks = only(requests, "PRACK");
  ASSERT_EQ(pracks.size(), 1u) << log();
  EXPECT_NE(pracks[0].text.find("RAck: 1 1 INVITE"), std::string::npos) << pracks[0].text;
  EXPECT_EQ(pracks[0].cseq, "2 PRACK");
  ASSERT_EQ(only(requests, "ACK").size(), 1u) << log();
  EXPECT_EQ(only(requests, "ACK")[0].cseq, "1 ACK");
  EXPECT_EQ(only(requests, "BYE")[0].cseq, "3 BYE");
  if (!wire_captured()) return;
  EXPECT_EQ(wire("sip.Method == \"PRACK\""), 1);
  EXPECT_EQ(wire("sip.Method == \"PRACK\" && sip.RAck.RSeq.seq == 1 && sip.RAck.CSeq.seq == 1 && "
                 "sip.RAck == \"1 1 INVITE\""),
            1);
  EXPECT_EQ(wire("sip.Method == \"ACK\" && sip.CSeq.seq == 1 && sip.Max-Forwards == 70"), 1);
}

TEST_F(SipDialogSipp, A401IsAnsweredWithCredentialsAndOnlyThe200IsDelivered) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  // An INVITE whose credentials sipp cannot verify waits for a message that
  // never comes, which fails the call.
  ASSERT_NO_FATAL_FAILURE(start(scenario("digest uas",
                 "  <recv request=\"INVITE\"/>\n" +
                     sipp_response("401 Unauthorized", "last", true,
                                   "WWW-Authenticate: Digest realm=\"sipp.example\", nonce=\"[pid]n[call_number]\", "
                                   "algorithm=MD5\n",
                                   false) +
                     "  <recv request=\"ACK\"/>\n"
                     "  <recv request=\"INVITE\">\n    <action>\n"
                     "      <verifyauth assign_to=\"authok\" username=\"alice\" password=\"secret\"/>\n"
                     "    </action>\n  </recv>\n"
                     "  <nop hide=\"true\" test=\"authok\" next=\"good\"/>\n"
                     "  <recv request=\"NOTIFY\" timeout=\"500\"/>\n"
                     "  <label id=\"good\"/>\n" +
                     sipp_response("200 OK", "last", true) + "  <recv request=\"ACK\"/>\n" + kByeAnswered)));
  invite();
  ASSERT_TRUE(wait_final()) << log();
  EXPECT_EQ(codes, (std::vector<std::string>{"200"}));
  ASSERT_TRUE(dialog);
  acknowledge();
  dialog.reset();
  expect_sipp_passed();
  const auto invites = only(logged_requests(log()), "INVITE");
  ASSERT_EQ(invites.size(), 2u) << log();
  EXPECT_EQ(invites[0].text.find("Authorization:"), std::string::npos);
  EXPECT_NE(invites[1].text.find("Authorization: Digest"), std::string::npos) << invites[1].text;
  EXPECT_NE(invites[0].branch, invites[1].branch);
}

TEST_F(SipDialogSipp, ACancelAskedBeforeAnyProvisionalResponseWaitsForTheFirstOne) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  // A CANCEL before the 180 would be unexpected and fail sipp's call.
  ASSERT_NO_FATAL_FAILURE(start(scenario("cancelled uas", kInviteCapture + std::string("  <pause milliseconds=\"500\"/>\n") +
                                      sipp_response("180 Ringing", "last", true) + "  <recv request=\"CANCEL\"/>\n" +
                                      sipp_response("200 OK", "last", false, "", false) +
                                      sipp_response("487 Request Terminated", "invite", true, "", false) +
                                      "  <recv request=\"ACK\"/>\n")));
  invite();
  handle.reset();  // cancelled at once: nothing has been answered yet
  expect_sipp_passed();
  ASSERT_TRUE(comm.pump_timed([&] { return shared->pendingDialogCreations.empty(); }, 10000));
  EXPECT_TRUE(codes.empty());
  EXPECT_TRUE(shared->pendingDialogCreations.empty());
  const auto requests = logged_requests(log());
  const auto invites = only(requests, "INVITE");
  const auto cancels = only(requests, "CANCEL");
  ASSERT_EQ(invites.size(), 1u) << log();
  ASSERT_EQ(cancels.size(), 1u) << log();
  EXPECT_EQ(cancels[0].branch, invites[0].branch);
  EXPECT_EQ(cancels[0].cseq, "1 CANCEL");
  ASSERT_EQ(only(requests, "ACK").size(), 1u) << log();
  EXPECT_EQ(only(requests, "ACK")[0].branch, invites[0].branch);
  if (!wire_captured()) return;
  EXPECT_EQ(wire("sip.Method == \"CANCEL\""), 1);
  EXPECT_EQ(wire("sip.Method == \"CANCEL\" && sip.CSeq.seq == 1 && sip.Via.branch == \"" + invites[0].branch + "\""), 1);
}

TEST_F(SipDialogSipp, ARetransmitted200GetsTheStoredAckAgain) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  // sipp sends the 200 again after our ACK. Our second ACK is the stored
  // one, byte for byte, so sipp takes it for a retransmission of the first
  // and sends its 200 once more, and so on until the pause ends its call:
  // every 200 that reached us before then got the same ACK.
  ASSERT_NO_FATAL_FAILURE(start(scenario("retransmitting uas", kInviteCapture + sipp_response("200 OK", "last", true) +
                                                                   "  <recv request=\"ACK\"/>\n" +
                                                                   sipp_response("200 OK", "invite", true) +
                                                                   "  <pause milliseconds=\"300\"/>\n")));
  invite();
  ASSERT_TRUE(wait_final()) << log();
  ASSERT_TRUE(dialog);
  acknowledge();
  expect_sipp_passed();
  EXPECT_EQ(codes, (std::vector<std::string>{"200"}));
  const std::string text = log();
  const auto requests = logged_requests(text);
  const auto acks = only(requests, "ACK");
  ASSERT_GE(acks.size(), 2u) << text;
  for (const auto& ack : acks) EXPECT_EQ(ack.text, acks[0].text);
  EXPECT_EQ(acks[0].branch, only(requests, "INVITE")[0].branch);
  EXPECT_EQ(acks[0].cseq, "1 ACK");
  // No 200 went unanswered but perhaps the last, sent as sipp ended.
  size_t oks = 0;
  for (size_t at = text.find("\nSIP/2.0 200 OK"); at != std::string::npos; at = text.find("\nSIP/2.0 200 OK", at + 1)) ++oks;
  EXPECT_GE(acks.size() + 1, oks) << text;
  EXPECT_EQ(only(requests, "BYE").size(), 0u);
  if (!wire_captured()) return;
  const std::string branch = only(requests, "INVITE")[0].branch;
  // The storm of ACKs may outrun the capture on a loaded machine: what it
  // did keep must all be the stored ACK.
  const int on_wire = wire("sip.Method == \"ACK\"");
  EXPECT_EQ(wire("sip.Method == \"ACK\" && sip.CSeq.seq == 1 && sip.Max-Forwards == 70 && sip.Via.branch == \"" +
                 branch + "\""),
            on_wire);
}

TEST_F(SipDialogSipp, ThroughARecordingProxyTheRouteSetLeadsAckAndByeThroughItInOrder) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  if (!start_proxy()) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "kamailio did not start: " << failure;
  }
  // sipp answers as if a second proxy (itself) had recorded the route
  // behind kamailio: Record-Route <sipp>, <kamailio>. Our route set is
  // their reverse, so what we send in the dialog goes to kamailio, which
  // takes itself off and passes it to sipp with the one Route left.
  const std::string sipp_route = "Record-Route: <sip:127.0.0.1:[local_port];lr>\n[last_Record-Route:]\n";
  ASSERT_NO_FATAL_FAILURE(start(scenario("routed uas", "  <recv request=\"INVITE\"/>\n" + sipp_response("180 Ringing", "last", true, sipp_route) +
                                   sipp_response("200 OK", "last", true, sipp_route) + "  <recv request=\"ACK\"/>\n" +
                                   kByeAnswered)));
  invite();
  ASSERT_TRUE(wait_final()) << log() << proxy->output();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(codes, (std::vector<std::string>{"100", "180", "200"}));  // the proxy's 100 first
  const Sip::Shared::DialogInfo& record = *shared->findDialog(*dialog);
  ASSERT_EQ(record.routeSet.child_count(), 2);
  const std::string proxy_port = std::to_string(proxy->port());
  EXPECT_EQ(attr(record.routeSet.child(0)["Uri"], "port"), proxy_port);
  EXPECT_EQ(attr(record.routeSet.child(1)["Uri"], "port"), std::to_string(sipp_port));
  acknowledge();
  dialog.reset();
  expect_sipp_passed();
  const auto requests = logged_requests(log());
  const auto invites = only(requests, "INVITE");
  ASSERT_EQ(invites.size(), 1u) << log();
  EXPECT_EQ(invites[0].vias, 2) << invites[0].text;
  for (const char* method : {"ACK", "BYE"}) {
    SCOPED_TRACE(method);
    const auto got = only(requests, method);
    ASSERT_EQ(got.size(), 1u) << log();
    // Through kamailio (its Via on top of ours), with only sipp's route left.
    EXPECT_EQ(got[0].vias, 2) << got[0].text;
    EXPECT_NE(got[0].text.find("\nRoute: <sip:127.0.0.1:" + std::to_string(sipp_port) + ";lr>"), std::string::npos)
        << got[0].text;
    EXPECT_EQ(got[0].text.find("Route: <sip:127.0.0.1:" + proxy_port), std::string::npos) << got[0].text;
  }
  // The ACK of the 2xx keeps the INVITE's branch, and kamailio passes it on.
  EXPECT_EQ(only(requests, "ACK")[0].own_branch, invites[0].own_branch);
  EXPECT_NE(only(requests, "BYE")[0].own_branch, invites[0].own_branch);
  if (!wire_captured()) return;
  // What kamailio passed to sipp: our ACK with the INVITE's branch under its own Via.
  EXPECT_EQ(wire("sip.Method == \"ACK\" && sip.Via.branch == \"" + invites[0].own_branch + "\""), 1);
}

TEST_F(SipDialogSipp, CalledThroughARecordingProxyTheRouteSetKeepsTheRequestsOrder) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  if (!start_proxy()) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "kamailio did not start: " << failure;
  }
  // Our context listens on a known port; its discovery OPTIONS to the
  // proxy opens the channel.
  const int our_port = test_peers::free_loopback_port();
  layer::abstract_transport::settings ts;
  ts.desired_local_address = sip_channel_test::addr(("127.0.0.1:" + std::to_string(our_port)).c_str());
  ts.enable_udp_messages_from_unknown_addresses = 1;
  kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
  s->UserName = "alice";
  s->Domain = "127.0.0.1";
  s->Optional.EnableToHeaderMismatch = false;
  s->RouteSet.push_back(route("127.0.0.1", std::to_string(proxy->port()).c_str(), "udp"));
  auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
  shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s),
                           "Peer");
  shared->addReference();
  std::vector<uint32_t> invites;
  auto handler = shared->registerDialogRequestHandler("INVITE", [&](kivo::auto_ptr<Sip::Dialog> d, uint32_t id, Owned q) {
    invites.push_back(id);
    dialog = std::move(d);
    dialog->closingRequest = shared->newRequest("BYE");
    dialog->writeServerResponse(id, shared->createServerResponse("200", "OK", *q));
  });
  auto query = shared->channelAddresses([](const Sip::Shared::ChannelAddresses&) {});
  ASSERT_TRUE(comm.pump_timed([&] { return comm.socket != nullptr && comm.socket->endpoints().local.port == our_port; },
                              10000));

  // sipp calls through kamailio and records a route of its own first, as a
  // proxy on its side would: Record-Route <kamailio>, <sipp> reaches us.
  const std::string proxy_uri = "sip:127.0.0.1:" + std::to_string(proxy->port()) + ";lr";
  const std::string uac =
      "  <send retrans=\"500\">\n    <![CDATA[\n"
      "INVITE sip:alice@127.0.0.1:" + std::to_string(our_port) + " SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
      "To: <sip:alice@127.0.0.1>\n"
      "Call-ID: [call_id]\n"
      "CSeq: 1 INVITE\n"
      "Max-Forwards: 70\n"
      "Record-Route: <sip:127.0.0.1:[local_port];lr>\n"
      "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
      "Content-Length: 0\n\n    ]]>\n  </send>\n"
      "  <recv response=\"100\" optional=\"true\"/>\n"
      "  <recv response=\"200\" rrs=\"true\"/>\n"
      "  <send>\n    <![CDATA[\n"
      "ACK [next_url] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
      "CSeq: 1 ACK\n"
      "Max-Forwards: 70\n"
      "Route: <" + proxy_uri + ">\n"
      "Content-Length: 0\n\n    ]]>\n  </send>\n" +
      kByeAnswered;
  std::ofstream(dir / "uac.xml") << scenario("routed uac", uac);
  const int sipp_port = test_peers::free_loopback_port();
  peer = std::make_unique<test_peers::child_process>(
      std::vector<std::string>{"sipp", "-sf", (dir / "uac.xml").string(), "-i", "127.0.0.1", "-p",
                               std::to_string(sipp_port), "-m", "1", "-nostdin", "-timeout", "30", "-trace_msg",
                               "-message_file", (dir / "messages.log").string(),
                               "127.0.0.1:" + std::to_string(proxy->port())},
      (dir / "sipp.out").string());
  ASSERT_TRUE(comm.pump_timed([&] { return bool(dialog) || peer->exited(); }, 20000)) << log() << proxy->output();
  ASSERT_TRUE(dialog) << log();
  const Sip::Shared::DialogInfo& record = *shared->findDialog(*dialog);
  ASSERT_EQ(record.routeSet.child_count(), 2);
  EXPECT_EQ(attr(record.routeSet.child(0)["Uri"], "port"), std::to_string(proxy->port()));
  EXPECT_EQ(attr(record.routeSet.child(1)["Uri"], "port"), std::to_string(sipp_port));
  // Our BYE once sipp has sent its ACK.
  ASSERT_TRUE(comm.pump_timed([&] { return log().find("\nACK sip:") != std::string::npos || peer->exited(); }, 20000))
      << log();
  dialog.reset();
  expect_sipp_passed();
  EXPECT_EQ(invites.size(), 1u);  // a retransmitted INVITE makes no second dialog
  const auto requests = logged_requests(log());
  const auto byes = only(requests, "BYE");
  ASSERT_EQ(byes.size(), 1u) << log();
  // Through kamailio, which took itself off the route and left sipp's.
  EXPECT_EQ(byes[0].vias, 2) << byes[0].text;
  EXPECT_NE(byes[0].text.find("\nRoute: <sip:127.0.0.1:" + std::to_string(sipp_port) + ";lr>"), std::string::npos)
      << byes[0].text;
  EXPECT_EQ(byes[0].text.find("Route: <sip:127.0.0.1:" + std::to_string(proxy->port())), std::string::npos)
      << byes[0].text;
  // Our 200 gave the recorded route back in the order it came.
  const std::string text = log();
  const size_t ok = text.find("\nSIP/2.0 200 OK");
  ASSERT_NE(ok, std::string::npos);
  const size_t first = text.find(":" + std::to_string(proxy->port()) + ";lr", ok);
  const size_t second = text.find(":" + std::to_string(sipp_port) + ";lr", ok);
  EXPECT_LT(first, second) << text.substr(ok, 800);
}
