// Calls against sipp over loopback UDP: outgoing calls answered by a sipp
// UAS with each kind of final answer, redirection through an outbound
// proxy or straight to the target, and incoming calls from a sipp UAC
// that cancels, sends an unreadable offer or withholds its ACK.
#include <filesystem>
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
