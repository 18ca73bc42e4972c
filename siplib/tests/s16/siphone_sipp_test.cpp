// The phone-engine call over the real SIP stack against sipp on loopback
// UDP: an outgoing call answered with 180, 183 with SDP and 200; an
// incoming call the caller cancels; a pending call the engine deletes.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_time_uptime.h"
#include "sip_channel_support.h"
#include "siphone_support.h"
#include "test_peers.h"

using namespace siphone_test;
using Basic = Siphone::Private::BasicCall;
namespace layer = kivo::network::sip::layer;

namespace {

const char* const kSdp = "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 6000 RTP/AVP 0\n";

std::string scenario(const std::string& steps) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"siphone\">\n" + steps + "</scenario>\n";
}

// A response of a sipp UAS to the last request.
std::string uas_send(const std::string& status, const std::string& body = "") {
  return "  <send>\n    <![CDATA[\nSIP/2.0 " + status +
         "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\n" +
         (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
         "    ]]>\n  </send>\n";
}

// A response in the dialog: the To header already has its tag.
std::string uas_reply(const std::string& status, const std::string& body = "") {
  return "  <send>\n    <![CDATA[\nSIP/2.0 " + status +
         "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\n" +
         (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
         "    ]]>\n  </send>\n";
}

// A request of a sipp UAC; `branch` may name an earlier message's branch.
std::string uac_send(const std::string& method, const std::string& body = "", const std::string& branch = "branch") {
  return "  <send>\n    <![CDATA[\n" + method +
         " sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[" + branch + "]\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
         "To: <sip:alice@[remote_ip]:[remote_port]>\nCall-ID: [call_id]\nCSeq: 1 " + method + "\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n" +
         (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
         "    ]]>\n  </send>\n";
}

const char* const kAckOfFailure =
    "  <send>\n    <![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n"
    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n[last_To:]\nCall-ID: [call_id]\n"
    "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n    ]]>\n  </send>\n";

class SiphoneSipp : public ::testing::Test {
 protected:
  SiphoneSipp()
      : network(kivo::shared_ptr<kivo::network::low_latency::communicator>(
                    new kivo::network::low_latency::platform::communicator),
                kivo::maybe_owned_ptr<kivo::network::interface_detector_base>::make_borrowed(&detector),
                comm.dispatcher()),
        factory(new FakeMediaFactory(comm.dispatcher())),
        engine(network, {}, {}, kivo::auto_ptr<Siphone::MediaFactory>(factory)) {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() / ("siphone_sipp_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  ~SiphoneSipp() override {
    query = kivo::handle2();
    agent.reset();
    peers.clear();
    proxy.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  int start_sipp(const std::string& name, const std::string& steps, const std::vector<std::string>& extra = {},
                 int calls = 1) {
    std::ofstream(dir / (name + ".xml")) << scenario(steps);
    const int port = test_peers::free_loopback_port();
    std::vector<std::string> args{"sipp", "-sf", (dir / (name + ".xml")).string(), "-i", "127.0.0.1", "-p",
                                  std::to_string(port), "-m", std::to_string(calls), "-nostdin", "-timeout", "60", "-trace_msg",
                                  "-message_file", (dir / (name + ".log")).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    peers.push_back(std::make_unique<test_peers::child_process>(args, (dir / (name + ".out")).string()));
    return port;
  }
  std::string logs() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      std::ifstream f(e.path());
      std::stringstream s;
      s << f.rdbuf();
      out += e.path().filename().string() + ":\n" + s.str();
    }
    return out;
  }
  bool all_exited() {
    for (auto& p : peers)
      if (!p->exited()) return false;
    return true;
  }
  // The account routes through `route_port`; it listens on `local_port`
  // when one is given.
  void make_agent(int route_port, int local_port = 0) {
    kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
    s->sip.UserName = "alice";
    s->sip.Domain = "sipp.example";
    s->sip.Optional.EnableToHeaderMismatch = false;
    s->sip.RouteSet.push_back(sip_context_test::route("127.0.0.1", std::to_string(route_port).c_str(), "udp", true));
    layer::abstract_transport::settings ts;
    if (local_port) {
      ts.desired_local_address = sip_channel_test::addr(("127.0.0.1:" + std::to_string(local_port)).c_str());
      ts.enable_udp_messages_from_unknown_addresses = 1;
    }
    auto transport = kivo::make_shared<layer::transport2>(comm, engine.shared().addressList(), ts, "Peer");
    agent = Siphone::UserAgent<Siphone::Sip>::create(engine, kivo::shared_ptr<layer::abstract_transport>(transport),
                                                     std::move(s), "");
    if (local_port) {
      query = agent->stack().shared().channelAddresses([](const Sip::Shared::ChannelAddresses&) {});
      EXPECT_TRUE(comm.pump([&] { return comm.socket != nullptr && comm.socket->endpoints().local.port == local_port; }, 5000));
    }
  }

  // A call to a sipp UAS that runs `after_invite` once our INVITE came.
  // The account first learns its channel's addresses with an OPTIONS,
  // which sipp sees as a call of its own. `route` gives the port of a proxy
  // between the account and sipp (given sipp's port); none when it is null.
  kivo::auto_ptr<Siphone::Call<Siphone::Sip>> dial_uas(const std::string& after_invite,
                                                       const std::string& invite_recv = "  <recv request=\"INVITE\"/>\n",
                                                       const std::function<int(int)>& route = nullptr) {
    const std::string steps = "  <recv request=\"OPTIONS\" optional=\"true\" next=\"options\"/>\n" +
                              invite_recv + after_invite +
                              "  <nop hide=\"true\" next=\"end\"/>\n  <label id=\"options\"/>\n" + uas_send("200 OK") +
                              "  <label id=\"end\"/>\n";
    const int port = start_sipp("uas", steps, {}, 2);
    EXPECT_TRUE(test_peers::wait_udp_bound(port, 5000));
    make_agent(route ? route(port) : port);
    return agent->newCall(agent->parseAddress(kivo::string_ref(("sip:sipp@127.0.0.1:" + std::to_string(port)).c_str())),
                          0, 1, kivo::array<kivo::xml::tree>());
  }

  // kamailio between the account and sipp: our requests go to sipp, sipp's
  // to their Request-URI (our contact). Its port; 0 when it did not start.
  int start_proxy(int sipp_port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      proxy = std::make_unique<test_peers::kamailio_server>(
          dir, test_peers::free_loopback_port(), std::vector<std::string>{"pv", "tm", "sl"},
          "request_route {\n"
          "  if ($sp == " + std::to_string(sipp_port) + ") { t_relay(); exit; }\n"
          "  $du = \"sip:127.0.0.1:" + std::to_string(sipp_port) + "\";\n"
          "  t_relay();\n"
          "}\n");
      if (proxy->running()) return proxy->port();
    }
    ADD_FAILURE() << proxy->output();
    return 0;
  }

  std::unique_ptr<test_peers::kamailio_server> proxy;
  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  FakeDetector detector;
  kivo::network::communicator2 network;
  FakeMediaFactory* factory;
  Siphone::Engine engine;
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>> agent;
  kivo::handle2 query;
  std::filesystem::path dir;
  std::vector<std::unique_ptr<test_peers::child_process>> peers;
};

TEST_F(SiphoneSipp, AnOutgoingCallPassesTryingRingingEstablished) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  auto call = dial_uas(uas_send("180 Ringing") + "  <pause milliseconds=\"300\"/>\n" +
                       uas_send("183 Session Progress", kSdp) + "  <pause milliseconds=\"300\"/>\n" +
                       uas_send("200 OK", kSdp) + "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
                       uas_send("200 OK"));
  std::vector<int32_t> states;
  Siphone::Call<Siphone::Sip>* c = call.get();
  notice_counter notices;
  notices.arm = [&states, c](kivo::auto_ptr<kivo::message> m) {
    states.push_back(c->state());
    c->notifyStateChanged(std::move(m));
  };
  call->notifyStateChanged(notices.make());
  EXPECT_EQ(call->state(), Basic::Trying);
  ASSERT_TRUE(comm.pump_timed([&] { return call->state() == Basic::Established || Basic::isFinal(call->state()); }, 20000))
      << logs();
  EXPECT_EQ(call->state(), Basic::Established) << logs();
  EXPECT_EQ(states, (std::vector<int32_t>{Basic::Ringing, Basic::Established}));
  EXPECT_EQ(factory->live.back()->state(), Siphone::MediaSession::NotInTransaction);
  call.reset();  // the BYE
  ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
  EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
}

// One slow run in real time: sipp answers our re-INVITE 491, and the call
// that we placed offers again after 2.1 to 4 s.
TEST_F(SiphoneSipp, ARefusedReofferIsRepeatedAfterTheBackOff) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  auto call = dial_uas(uas_send("200 OK", kSdp) + "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
                       uas_reply("491 Request Pending") + "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\"/>\n" +
                       uas_reply("200 OK", kSdp) + "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
                       uas_reply("200 OK"));
  ASSERT_TRUE(comm.pump_timed([&] { return call->state() == Basic::Established || Basic::isFinal(call->state()); }, 20000))
      << logs();
  ASSERT_EQ(call->state(), Basic::Established) << logs();
  FakeMediaSession& media = *factory->live.back();
  const int32_t offers = media.offersStarted;
  media.forceOurOffer();
  ASSERT_TRUE(comm.pump_timed([&] { return media.failedOffers == 1; }, 20000)) << logs();
  const int64_t refused = kivo::time::uptime_ms();
  ASSERT_TRUE(comm.pump_timed([&] { return media.offersStarted == offers + 2; }, 20000)) << logs();
  const int64_t waited = kivo::time::uptime_ms() - refused;
  EXPECT_GE(waited, 2100 - 20);
  EXPECT_LE(waited, 4000 + 20);
  ASSERT_TRUE(comm.pump_timed([&] { return media.state() == Siphone::MediaSession::NotInTransaction; }, 20000)) << logs();
  EXPECT_EQ(call->state(), Basic::Established);
  call.reset();
  ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
  EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
}

TEST_F(SiphoneSipp, ACancelledCallIsMissedAndADeletedPendingCallGets486) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "delete");
    const int local = test_peers::free_loopback_port();
    agent.reset();
    query = kivo::handle2();
    make_agent(test_peers::free_loopback_port(), local);
    const std::string warning =
        "  <recv response=\"486\">\n    <action>\n      <ereg regexp=\"Warning: 399 [^ ]+ \\&quot;Call object "
        "destroyed.\\&quot;\" search_in=\"msg\" check_it=\"true\" assign_to=\"w\"/>\n    </action>\n  </recv>\n" +
        std::string(kAckOfFailure) + "  <Reference variables=\"w\"/>\n";
    const std::string steps =
        uac_send("INVITE", kSdp) + "  <recv response=\"100\" optional=\"true\"/>\n" +
        (cancel ? "  <recv response=\"180\"/>\n" + uac_send("CANCEL", "", "branch-3") +
                      "  <recv response=\"487\"/>\n  <recv response=\"200\"/>\n" + kAckOfFailure
                : warning);
    peers.clear();
    start_sipp("uac", steps, {"127.0.0.1:" + std::to_string(local)});
    ASSERT_TRUE(comm.pump_timed([&] { return agent->queuedCallCount() > 0; }, 10000)) << logs();
    auto call = agent->nextIncomingCall();
    EXPECT_EQ(call->state(), Basic::IncomingActive);
    if (cancel) {
      call->incomingCall()->ringing();
      ASSERT_TRUE(comm.pump_timed([&] { return Basic::isFinal(call->state()); }, 20000)) << logs();
      EXPECT_EQ(call->state(), Basic::IncomingMissed);
    } else {
      call.reset();
    }
    ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
    EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
  }
}

}  // namespace

// In-call requests against sipp: our DTMF and fast-update INFO with their
// exact bodies, the peer's fast-update INFO asking the session for a key
// frame, our blind REFER (202 and the transferee's NOTIFY), and the peer's
// REFER refused with 488 while the engine has no transfer notification.
namespace {

const char* const kFastUpdate =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><media_control><vc_primitive><to_encoder><picture_fast_update/>"
    "</to_encoder></vc_primitive></media_control>";

// The INVITE's From (with our tag) and Contact, kept for sipp's own
// requests in the dialog.
const char* const kKeepDialog =
    "  <recv request=\"INVITE\">\n    <action>\n"
    "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" assign_to=\"peer\"/>\n"
    "      <ereg regexp=\"sip:[^;[:space:]]*[0-9]\" search_in=\"hdr\" header=\"Contact:\" check_it=\"true\" "
    "assign_to=\"contact\"/>\n"
    "    </action>\n  </recv>\n";

// sipp's scenario reader takes no angle brackets in attributes: "." stands
// for them in the regular expressions.
// A request of the sipp UAS in the dialog.
std::string uas_request(const std::string& method, int cseq, const std::string& headers, const std::string& body) {
  return "  <send>\n    <![CDATA[\n" + method + " [$contact] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\nTo: [$peer]\nCall-ID: [call_id]\n"
         "CSeq: " + std::to_string(cseq) + " " + method + "\nContact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n" +
         headers + "Content-Length: [len]\n\n" + body + "\n    ]]>\n  </send>\n";
}

// A received message (request="INFO", response="183") whose whole text must
// match the regular expression.
std::string recv_matching(const std::string& what, const std::string& regexp, const std::string& name) {
  return "  <recv " + what + ">\n    <action>\n      <ereg regexp=\"" + regexp +
         "\" search_in=\"msg\" check_it=\"true\" assign_to=\"" + name + "\"/>\n    </action>\n  </recv>\n"
         "  <Reference variables=\"" + name + "\"/>\n";
}
std::string recv_checked(const std::string& method, const std::string& regexp, const std::string& name) {
  return recv_matching("request=\"" + method + "\"", regexp, name);
}
std::string recv_checked_response(const std::string& code, const std::string& regexp, const std::string& name) {
  return recv_matching("response=\"" + code + "\"", regexp, name);
}

TEST_F(SiphoneSipp, InCallInfoAndReferReachThePeerAndComeBack) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const std::string missing = test_peers::kamailio_server::missing_module({"pv", "tm", "sl"});
  if (!test_peers::tool_on_path("kamailio") || !missing.empty()) GTEST_SKIP() << "kamailio or its module " << missing << " is missing";
  for (const bool proxied : {false, true}) {
    SCOPED_TRACE(proxied ? "through kamailio" : "direct");
    agent.reset();
    query = kivo::handle2();
    peers.clear();
    proxy.reset();
    const std::string steps =
        uas_send("200 OK", kSdp) + "  <recv request=\"ACK\"/>\n" +
        recv_checked("INFO", "Content-Type: application/dtmf-relay.*Signal=#..Duration=160..$", "dtmf") + uas_reply("200 OK") +
        recv_checked("INFO",
                       "Content-Type: application/media_control[+]xml.*Content-Length: 146.*[?]..media_control."
                       ".vc_primitive..to_encoder..picture_fast_update/...to_encoder...vc_primitive...media_control.$",
                       "fast") + uas_reply("200 OK") +
        uas_request("INFO", 1, "Content-Type: application/media_control+xml\n", kFastUpdate) +
        "  <recv response=\"200\"/>\n" +
        uas_request("INFO", 2, "Content-Type: Application/Media_Control+XML\n", kFastUpdate) +
        "  <recv response=\"200\"/>\n" +
        recv_checked("REFER", "Refer-To: .sip:carol@example\\.com.", "refer") + uas_reply("202 Accepted") +
        uas_request("NOTIFY", 3, "Event: refer\nSubscription-State: terminated;reason=noresource\nContent-Type: message/sipfrag\n",
                    "SIP/2.0 200 OK") +
        "  <recv response=\"200\"/>\n" +
        uas_request("REFER", 4, "Refer-To: <sip:dave@example.com>\nReferred-By: <sip:sipp@[local_ip]:[local_port]>\n", "") +
        "  <recv response=\"488\"/>\n" +
        uas_request("INFO", 5, "Content-Type: application/media_control+xml\n", kFastUpdate) +
        "  <recv response=\"200\"/>\n  <recv request=\"BYE\"/>\n" + uas_reply("200 OK");
    auto call = dial_uas(steps, kKeepDialog, proxied ? std::function<int(int)>([this](int p) { return start_proxy(p); })
                                                    : std::function<int(int)>());
    ASSERT_TRUE(comm.pump_timed([&] { return call->state() == Basic::Established || Basic::isFinal(call->state()); }, 20000))
        << logs();
    ASSERT_EQ(call->state(), Basic::Established) << logs();
    FakeMediaSession& media = *factory->live.back();
    ASSERT_TRUE(call->canSendInfo());
    call->sendDtmf('#', 160);
    call->requestVideoFastUpdate();
    // The exact fast-update INFO asks for one key frame. The SIP codec reads
    // media types in lower case, so the one in other letters does too.
    ASSERT_TRUE(comm.pump_timed([&] { return media.keyFrameRequests == 2; }, 20000)) << logs();
    std::vector<bool> results;
    call->transferTo(*agent->parseAddress("sip:carol@example.com"), [&](bool ok) { results.push_back(ok); });
    ASSERT_TRUE(comm.pump_timed([&] { return media.keyFrameRequests == 3; }, 20000)) << logs();
    EXPECT_EQ(results, std::vector<bool>{true}) << "202 and the transferee's 200";
    EXPECT_EQ(call->state(), Basic::Established);
    call.reset();
    ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
    EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
    // The bodies as they went over the wire.
    const std::string log = logs();
    EXPECT_NE(log.find("\r\n\r\nSignal=#\r\nDuration=160\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Content-Length: 146\r\n\r\n" + std::string(kFastUpdate)), std::string::npos) << log;
    if (proxied) {
      EXPECT_NE(log.find("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(proxy->port()) + ";branch="), std::string::npos)
          << "the requests passed the proxy: " << log;
    }
  }
}

}  // namespace

// Answers to a sipp caller: an early session whose 183 carries our answer
// while the ring-back source plays, then the 200; and a redirection that
// sends 302 with the target and ends the call as forwarded.
namespace {

const char* const kAckOf2xx =
    "  <send>\n    <![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n[last_To:]\nCall-ID: [call_id]\n"
    "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n    ]]>\n  </send>\n";

struct RingBack final : ToneGenerator::IndependentAudioSourceAdapter {
  int32_t audioDataSourceRead(int32_t, short*, int32_t, int32_t, kivo::time::ntp_timestamp) override { return 0; }
  void audioDataSourceReset() override {}
};

TEST_F(SiphoneSipp, AnEarlySessionAnswersIn183AndARedirectionSends302) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "early session" : "redirect");
    const int local = test_peers::free_loopback_port();
    agent.reset();
    query = kivo::handle2();
    make_agent(test_peers::free_loopback_port(), local);
    const std::string steps =
        uac_send("INVITE", kSdp) + "  <recv response=\"100\" optional=\"true\"/>\n" +
        (early ? recv_checked_response("183", "m=audio [1-9]", "early") + recv_checked_response("200", "m=audio", "ok") +
                     kAckOf2xx + "  <recv request=\"BYE\"/>\n" + uas_reply("200 OK")
               : recv_checked_response("302", "Contact: .sip:carol@example\\.com", "moved") + kAckOfFailure);
    peers.clear();
    start_sipp("uac", steps, {"127.0.0.1:" + std::to_string(local)});
    ASSERT_TRUE(comm.pump_timed([&] { return agent->queuedCallCount() > 0; }, 10000)) << logs();
    auto call = agent->nextIncomingCall();
    ASSERT_EQ(call->state(), Basic::IncomingActive);
    if (early) {
      RingBack* tone = new RingBack;
      call->startEarlySession(0, 1, kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter>(tone));
      EXPECT_EQ(factory->live.back()->rbt.get(), tone) << "the session plays the ring-back source";
      ASSERT_TRUE(comm.pump_timed([&] { return call->state() == Basic::IncomingActiveWithEarlySession; }, 10000)) << logs();
      call->acceptIncoming(0, 1, kivo::array<kivo::xml::tree>());
      ASSERT_TRUE(comm.pump_timed([&] { return call->state() == Basic::Established || Basic::isFinal(call->state()); },
                                  10000))
          << logs();
      EXPECT_EQ(call->state(), Basic::Established);
      call.reset();  // the BYE
    } else {
      call->redirectIncoming(*agent->parseAddress("sip:carol@example.com"));
      EXPECT_EQ(call->state(), Basic::IncomingForwarded);
    }
    ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
    EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
  }
}

}  // namespace

// A second sipp caller whose INVITE replaces the established call of the
// first: answered without the engine, the call continues on the new dialog
// and the first caller's dialog ends with a BYE.
namespace {

TEST_F(SiphoneSipp, AReplacingInviteTakesOverAnEstablishedCall) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const int local = test_peers::free_loopback_port();
  make_agent(test_peers::free_loopback_port(), local);
  const std::string answered = "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\"/>\n" +
                               std::string(kAckOf2xx) + "  <recv request=\"BYE\"/>\n" + uas_reply("200 OK");
  start_sipp("first", uac_send("INVITE", kSdp) + answered, {"127.0.0.1:" + std::to_string(local)});
  ASSERT_TRUE(comm.pump_timed([&] { return agent->queuedCallCount() > 0; }, 10000)) << logs();
  auto call = agent->nextIncomingCall();
  call->acceptIncoming(0, 1, kivo::array<kivo::xml::tree>());
  ASSERT_TRUE(comm.pump_timed([&] { return call->state() == Basic::Established || Basic::isFinal(call->state()); }, 10000))
      << logs();
  ASSERT_EQ(call->state(), Basic::Established) << logs();
  ASSERT_NE(call->sipCall(), nullptr);
  const kivo::string firstCallId = call->callId();
  // The dialog as the replacing caller names it: our tag is its to-tag.
  const std::string ours = std::string(call->sipCall()->replacesValue().view());
  const size_t to = ours.find(";to-tag="), from = ours.find(";from-tag=");
  ASSERT_TRUE(to != std::string::npos && from != std::string::npos) << ours;
  const std::string replaces = ours.substr(0, to) + ";to-tag=" + ours.substr(from + 10) + ";from-tag=" +
                               ours.substr(to + 8, from - to - 8);
  std::string invite = uac_send("INVITE", kSdp);
  invite.insert(invite.find("Max-Forwards: 70\n"), "Replaces: [replaces]\n");
  const size_t queued = size_t(agent->queuedCallCount());
  start_sipp("second", invite + answered, {"127.0.0.1:" + std::to_string(local), "-key", "replaces", replaces});
  ASSERT_TRUE(comm.pump_timed([&] { return peers.front()->exited(); }, 20000)) << "the first dialog ends: " << logs();
  EXPECT_EQ(peers.front()->exit_code(), 0) << logs();
  EXPECT_EQ(call->state(), Basic::Established) << "answered without the engine";
  ASSERT_FALSE(call->error().empty());
  EXPECT_EQ(std::string(call->error()[0].note.view()), "Replaced by another call.");
  EXPECT_FALSE(call->callId() == firstCallId) << "the call runs on the new dialog";
  EXPECT_EQ(size_t(agent->queuedCallCount()), queued) << "the replacing INVITE is not queued";
  call.reset();  // the BYE to the second caller
  ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
  EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
}

}  // namespace

// An attended transfer to sipp: two calls to it, the REFER on the first
// names the second's dialog in its Replaces; sipp refuses it with 488 and
// the transfer reports false.
namespace {

TEST_F(SiphoneSipp, AnAttendedReferNamesTheOtherDialogAndA488FailsIt) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  // Every call of sipp runs the same steps: the first gets the REFER,
  // whose Refer-To must carry the other dialog's Replaces.
  const std::string steps =
      "  <recv request=\"OPTIONS\" optional=\"true\" next=\"options\"/>\n  <recv request=\"INVITE\"/>\n" +
      uas_send("200 OK", kSdp) + "  <recv request=\"ACK\"/>\n" +
      "  <recv request=\"REFER\" optional=\"true\" next=\"refer\">\n    <action>\n"
      "      <ereg regexp=\"Refer-To: .sip:sipp@127[.]0[.]0[.]1:[0-9]+[?]Replaces=[^%]+%3Bto-tag%3D[^%]+%3Bfrom-tag%3D\" "
      "search_in=\"msg\" check_it=\"true\" assign_to=\"r\"/>\n    </action>\n  </recv>\n"
      "  <recv request=\"BYE\"/>\n" + uas_reply("200 OK") + "  <nop hide=\"true\" next=\"end\"/>\n  <label id=\"refer\"/>\n"
      "  <Reference variables=\"r\"/>\n" + uas_reply("488 Not Acceptable Here") + "  <recv request=\"BYE\"/>\n" +
      uas_reply("200 OK") + "  <nop hide=\"true\" next=\"end\"/>\n  <label id=\"options\"/>\n" + uas_send("200 OK") +
      "  <label id=\"end\"/>\n";
  const int port = start_sipp("uas", steps, {}, 3);
  ASSERT_TRUE(test_peers::wait_udp_bound(port, 5000));
  make_agent(port);
  auto target = [&] { return agent->parseAddress(kivo::string_ref(("sip:sipp@127.0.0.1:" + std::to_string(port)).c_str())); };
  auto first = agent->newCall(target(), 0, 1, kivo::array<kivo::xml::tree>());
  auto second = agent->newCall(target(), 0, 1, kivo::array<kivo::xml::tree>());
  ASSERT_TRUE(comm.pump_timed(
      [&] { return first->state() == Basic::Established && second->state() == Basic::Established; }, 20000))
      << logs();
  std::vector<bool> results;
  first->transferTo(*second, [&](bool ok) { results.push_back(ok); });
  ASSERT_TRUE(comm.pump_timed([&] { return !results.empty(); }, 20000)) << logs();
  EXPECT_EQ(results, std::vector<bool>{false});
  first.reset();
  second.reset();
  ASSERT_TRUE(comm.pump_timed([&] { return all_exited(); }, 20000)) << logs();
  EXPECT_EQ(peers.back()->exit_code(), 0) << logs();
}

}  // namespace
