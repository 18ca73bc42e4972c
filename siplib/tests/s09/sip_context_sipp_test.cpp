// The account context answering a sipp UAC over loopback UDP: the answers
// the context gives itself, with their exact codes and phrases.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kivo_net_sip_layer_transaction.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "test_peers.h"

using namespace sip_context_test;
namespace layer = kivo::network::sip::layer;

namespace {

std::string sipp_request(const std::string& method, int cseq, const std::string& to, const std::string& extra) {
  return "  <send>\n    <![CDATA[\n" + method +
         " sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
         "To: " + to + "\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(cseq) + " " + method + "\n"
         "Max-Forwards: 70\n" + extra +
         "Content-Length: 0\n\n    ]]>\n  </send>\n";
}

std::string sipp_expect(const std::string& code, const std::string& phrase, int n) {
  return "  <recv response=\"" + code + "\">\n    <action>\n      <ereg regexp=\"SIP/2.0 " + code + " " + phrase +
         "\" search_in=\"msg\" check_it=\"true\" assign_to=\"m" + std::to_string(n) + "\"/>\n    </action>\n  </recv>\n";
}

class SipContextSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() / ("sip_context_sipp_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (shared) shared->releaseReference();
    peer.reset();
    if (sink >= 0) close(sink);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  layer::peer_registry registry;
  std::filesystem::path dir;
  std::unique_ptr<test_peers::child_process> peer;
  Sip::Shared* shared = nullptr;
  int sink = -1;
};

}  // namespace

TEST_F(SipContextSipp, OwnAnswersWithExactCodesAndPhrases) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  // The route leads to a socket of the test; the discovery OPTIONS sent
  // there opens the context's UDP channel on a known port.
  sink = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = test_peers::free_loopback_port();
  layer::abstract_transport::settings ts;
  ts.desired_local_address = sip_channel_test::addr(("127.0.0.1:" + std::to_string(port)).c_str());
  ts.enable_udp_messages_from_unknown_addresses = 1;
  kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
  s->UserName = "alice";
  s->Domain = "127.0.0.1";
  s->Optional.EnableToHeaderMismatch = false;
  s->RouteSet.push_back(route("127.0.0.1", std::to_string(ntohs(a.sin_port)).c_str(), "udp"));
  auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
  shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s), "Peer");
  shared->addReference();
  auto query = shared->channelAddresses([](const Sip::Shared::ChannelAddresses&) {});
  ASSERT_TRUE(comm.pump([&] { return comm.socket != nullptr && comm.socket->endpoints().local.port == port; }, 5000));

  const std::string own = "<sip:alice@127.0.0.1>";
  std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uac\">\n";
  scenario += sipp_request("OPTIONS", 1, own, "") + sipp_expect("501", "Not Implemented", 1);
  scenario += sipp_request("PING", 2, own, "") + sipp_expect("501", "Not Implemented", 2);
  scenario += sipp_request("OPTIONS", 3, "<sip:mallory@192.0.2.99>", "") + sipp_expect("410", "Gone", 3);
  scenario += sipp_request("BYE", 4, own + ";tag=stray", "") + sipp_expect("481", "Call Does Not Exist", 4);
  scenario += sipp_request("SUBSCRIBE", 5, own, "Event: no-such-package\nContact: <sip:sipp@[local_ip]:[local_port]>\n") +
              sipp_expect("489", "Bad Event", 5);
  scenario += "  <Reference variables=\"m1,m2,m3,m4,m5\"/>\n</scenario>\n";
  std::ofstream(dir / "uac.xml") << scenario;
  peer = std::make_unique<test_peers::child_process>(
      std::vector<std::string>{"sipp", "-sf", (dir / "uac.xml").string(), "-i", "127.0.0.1", "-p",
                               std::to_string(test_peers::free_loopback_port()), "-m", "1", "-nostdin", "-timeout",
                               "15", "-trace_msg", "-message_file", (dir / "messages.log").string(),
                               "127.0.0.1:" + std::to_string(port)},
      (dir / "sipp.out").string());
  ASSERT_TRUE(comm.pump_timed([&] { return peer->exited(); }, 20000)) << read(dir / "sipp.out") << read(dir / "messages.log");
  EXPECT_EQ(peer->exit_code(), 0) << read(dir / "sipp.out") << read(dir / "messages.log");
}

namespace {

const char kVerifyingUas[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="verifying uas">
  <recv request="REGISTER"/>
  <send>
    <![CDATA[
SIP/2.0 401 Unauthorized
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
WWW-Authenticate: Digest realm="sipp.example", nonce="47ebe028cda119c35d4877b383027d28da013815", qop="auth"
Content-Length: 0

    ]]>
  </send>
  <recv request="REGISTER">
    <action>
      <verifyauth assign_to="authvalid" username="alice" password="secret"/>
    </action>
  </recv>
  <nop hide="true" test="authvalid" next="good"/>
  <send next="end">
    <![CDATA[
SIP/2.0 403 Bad Credentials
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
  <label id="good"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]SIPpTag01[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
  <label id="end"/>
</scenario>
)";

}  // namespace

TEST_F(SipContextSipp, VerifyingUasAcceptsOurDigest) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  std::ofstream(dir / "uas.xml") << kVerifyingUas;
  const int port = test_peers::free_loopback_port();
  peer = std::make_unique<test_peers::child_process>(
      std::vector<std::string>{"sipp", "-sf", (dir / "uas.xml").string(), "-i", "127.0.0.1", "-p",
                               std::to_string(port), "-m", "1", "-nostdin", "-timeout", "15", "-trace_msg",
                               "-message_file", (dir / "messages.log").string()},
      (dir / "sipp.out").string());
  ASSERT_TRUE(test_peers::wait_udp_bound(port, 5000));
  kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
  s->UserName = "alice";
  s->Domain = "sipp.example";
  s->ProxyUserName = "alice";
  s->ProxyPassword = "secret";
  s->RouteSet.push_back(route("127.0.0.1", std::to_string(port).c_str(), "udp"));
  layer::abstract_transport::settings ts;
  auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
  shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s), "Peer");
  shared->addReference();
  Owned r = shared->newRequest("REGISTER");
  r->attributes.set("uri", "sip:sipp.example");
  Sip::Address(shared->getSettings()).writeNameAddr((*r)["Headers"]["To"], "sip");
  (*r)["Headers"]["Call-ID"].data = kivo::stable_string(kivo::string_ref(shared->newCallId()));
  std::string code;
  uint32_t cseq = 1;
  auto id = shared->writeClientRequest(
      std::move(r), [&cseq] { return cseq++; },
      [&code](Owned q, Owned response) {
        if (q) code = attr(*response, "code");
      },
      [&code](Sip::Shared::ErrorStack) { code = "error"; });
  ASSERT_TRUE(comm.pump_timed([&] { return !code.empty(); }, 10000)) << read(dir / "messages.log");
  EXPECT_EQ(code, "200") << read(dir / "messages.log");
  EXPECT_TRUE(peer->exited(5000));
  EXPECT_EQ(peer->exit_code(), 0) << read(dir / "sipp.out");
}
