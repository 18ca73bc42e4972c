// The peer-to-peer presence package serving a sipp watcher over loopback
// UDP: the SUBSCRIBE is accepted pending, the rules that allow the watcher
// make it active, a refresh asking 5 s is granted 30 s, and one asking 0 s
// ends it with a terminated NOTIFY.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Presence.h"
#include "Sip_PresencePackage.h"
#include "kivo_net_sip_layer_transaction.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "sipp_peer_support.h"
#include "test_peers.h"

using namespace sip_context_test;
namespace layer = kivo::network::sip::layer;
using sipp_peer_test::read_file;

namespace {

std::string sippSubscribe(int cseq, int expires, bool inDialog) {
  return std::string("  <send retrans=\"500\">\n    <![CDATA[\nSUBSCRIBE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
                     "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                     "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
                     "To: <sip:alice@[remote_ip]:[remote_port]>") +
         (inDialog ? "[peer_tag_param]" : "") +
         "\nCall-ID: [call_id]\n"
         "CSeq: " + std::to_string(cseq) + " SUBSCRIBE\n"
         "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
         "Max-Forwards: 70\nEvent: presence\nAccept: application/pidf+xml\n"
         "Expires: " + std::to_string(expires) + "\nContent-Length: 0\n\n    ]]>\n  </send>\n";
}

std::string sippResponse(const std::string& code, const std::string& state, int n) {
  return "  <recv response=\"" + code + "\" timeout=\"20000\">\n    <action>\n      <ereg regexp=\"Subscription-State: " +
         state + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"r" + std::to_string(n) +
         "\"/>\n    </action>\n  </recv>\n";
}

// A NOTIFY whose Subscription-State matches, answered 200.
std::string sippNotify(const std::string& state, int n) {
  return "  <recv request=\"NOTIFY\" timeout=\"20000\">\n    <action>\n      <ereg regexp=\"Subscription-State: " + state +
         "\" search_in=\"msg\" check_it=\"true\" assign_to=\"n" + std::to_string(n) +
         "\"/>\n    </action>\n  </recv>\n"
         "  <send>\n    <![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
         "Content-Length: 0\n\n    ]]>\n  </send>\n";
}

}  // namespace

TEST(P2PPresenceSipp, PendingActiveRefreshAndEnd) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  comm.loop->clock = &vt.time();
  layer::peer_registry registry;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sip_p2p_presence_sipp_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  const int port = test_peers::free_loopback_port();
  const int sippPort = test_peers::free_loopback_port();
  layer::abstract_transport::settings ts;
  ts.desired_local_address = sip_channel_test::addr(("127.0.0.1:" + std::to_string(port)).c_str());
  ts.enable_udp_messages_from_unknown_addresses = 1;
  kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
  s->AccountId = "acc";
  s->UserName = "alice";
  s->Domain = "127.0.0.1";
  s->Optional.EnableToHeaderMismatch = false;
  const sipp_peer_test::udp_sink sink;
  s->RouteSet.push_back(route("127.0.0.1", std::to_string(sink.port()).c_str(), "udp"));
  auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
  Sip::Shared* shared =
      new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s), "Peer");
  shared->addReference();
  {
    Presence store("vantrel", shared->dispatcher());
    const std::string watcher = "sip:sipp@127.0.0.1:" + std::to_string(sippPort);
    kivo::mime::content_type rules;
    rules.parse("application/auth-policy+xml");
    const std::string allow =
        "<cp:ruleset xmlns:cp=\"urn:ietf:params:xml:ns:common-policy\" xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\">"
        "<cp:rule id=\"a\"><cp:conditions><cp:identity><cp:one id=\"" + watcher +
        "\"/></cp:identity></cp:conditions><cp:actions><pr:sub-handling>allow</pr:sub-handling></cp:actions>"
        "</cp:rule></cp:ruleset>";
    store.processBody("acc", rules, kivo::string_ref(allow.c_str()));
    Sip::P2PPresencePackage package(*shared);
    package.setPresence(&store);
    store.setTupleStatus("acc", 0, "sip:alice@127.0.0.1");
    auto query = shared->channelAddresses([](const Sip::Shared::ChannelAddresses&) {});
    ASSERT_TRUE(comm.pump([&] { return comm.socket != nullptr && comm.socket->endpoints().local.port == port; }, 5000));

    std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"watcher\">\n";
    scenario += sippSubscribe(1, 3600, false) + sippResponse("202", "pending;expires=3600", 1);
    scenario += sippNotify("pending;expires=3600", 1) + sippNotify("active;expires=3600", 2);
    scenario += sippSubscribe(2, 5, true) + sippResponse("200", "active;expires=30", 2) + sippNotify("active;expires=30", 3);
    scenario += sippSubscribe(3, 0, true) + sippResponse("200", "active;expires=0", 3) + sippNotify("terminated", 4);
    scenario += "  <Reference variables=\"r1,r2,r3,n1,n2,n3,n4\"/>\n</scenario>\n";
    std::ofstream(dir / "watcher.xml") << scenario;
    test_peers::child_process peer(
        {"sipp", "-sf", (dir / "watcher.xml").string(), "-i", "127.0.0.1", "-p", std::to_string(sippPort), "-m", "1",
         "-nostdin", "-timeout", "40", "-trace_msg", "-message_file", (dir / "messages.log").string(),
         "127.0.0.1:" + std::to_string(port)},
        (dir / "sipp.out").string());
    ASSERT_TRUE(comm.pump_timed([&] { return peer.exited(); }, 40000)) << read_file(dir / "sipp.out");
    EXPECT_EQ(peer.exit_code(), 0) << read_file(dir / "sipp.out") << read_file(dir / "messages.log");
    // The terminated NOTIFY was answered: the subscription is gone.
    EXPECT_TRUE(comm.pump_timed([&] { return package.watcherCount() == 0; }, 5000));
    const std::string log = read_file(dir / "messages.log");
    EXPECT_NE(log.find("entity=\"sip:alice@127.0.0.1\""), std::string::npos) << log;
  }
  shared->releaseReference();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
