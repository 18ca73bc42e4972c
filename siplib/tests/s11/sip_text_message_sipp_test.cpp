// The text message manager answering a sipp UAC over loopback UDP: each
// MESSAGE is answered only when the test takes or refuses it, with the
// code it chose.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Sip_TextMessageManager.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_time.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "sipp_peer_support.h"
#include "test_peers.h"

using namespace sip_context_test;
namespace layer = kivo::network::sip::layer;
using sipp_peer_test::read_file;

namespace {

std::string sippMessage(int cseq, const std::string& extra, const std::string& body) {
  return "  <send retrans=\"500\">\n    <![CDATA[\nMESSAGE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
         "To: <sip:alice@[remote_ip]:[remote_port]>\n"
         "Call-ID: [call_id]\n"
         "CSeq: " + std::to_string(cseq) + " MESSAGE\n"
         "Max-Forwards: 70\n"
         "Content-Type: text/plain\n" + extra +
         "Content-Length: [len]\n\n" + body + "\n    ]]>\n  </send>\n";
}

std::string sippExpect(const std::string& code, int n) {
  return "  <recv response=\"" + code + "\" timeout=\"20000\">\n    <action>\n      <ereg regexp=\"SIP/2.0 " + code +
         "\" search_in=\"msg\" check_it=\"true\" assign_to=\"m" + std::to_string(n) + "\"/>\n    </action>\n  </recv>\n";
}

}  // namespace

TEST(TextMessageSipp, EachMessageIsAnsweredWhenTakenOrRefused) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  comm.loop->clock = &vt.time();
  layer::peer_registry registry;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sip_text_message_sipp_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  const int port = test_peers::free_loopback_port();
  layer::abstract_transport::settings ts;
  ts.desired_local_address = sip_channel_test::addr(("127.0.0.1:" + std::to_string(port)).c_str());
  ts.enable_udp_messages_from_unknown_addresses = 1;
  kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
  s->UserName = "alice";
  s->Domain = "127.0.0.1";
  s->Optional.EnableToHeaderMismatch = false;
  s->Optional.Allow.Message = true;
  // The route leads to a socket of the test: the context's first request
  // there opens its UDP channel on the known port.
  const sipp_peer_test::udp_sink sink;
  s->RouteSet.push_back(route("127.0.0.1", std::to_string(sink.port()).c_str(), "udp"));
  auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
  Sip::Shared* shared =
      new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s), "Peer");
  shared->addReference();
  {
    Sip::TextMessageManager manager(*shared);
    int notices = 0;
    auto arm = [&] { manager.notifyIncomingTextMessage(kivo::make_fun_message(KIVO_HERE, [&notices] { ++notices; })); };
    arm();
    auto query = shared->channelAddresses([](const Sip::Shared::ChannelAddresses&) {});
    ASSERT_TRUE(comm.pump([&] { return comm.socket != nullptr && comm.socket->endpoints().local.port == port; }, 5000));

    std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uac\">\n";
    scenario += sippMessage(1, "X-Pelcor-Timestamp: 100\nX-Pelcor-Timestamp-Now: 160\n", "first") + sippExpect("200", 1);
    scenario += sippMessage(2, "", "second") + sippExpect("488", 2);
    scenario += "  <Reference variables=\"m1,m2\"/>\n</scenario>\n";
    std::ofstream(dir / "uac.xml") << scenario;
    test_peers::child_process peer(
        {"sipp", "-sf", (dir / "uac.xml").string(), "-i", "127.0.0.1", "-p",
         std::to_string(test_peers::free_loopback_port()), "-m", "1", "-nostdin", "-timeout", "30", "-trace_msg",
         "-message_file", (dir / "messages.log").string(), "127.0.0.1:" + std::to_string(port)},
        (dir / "sipp.out").string());

    ASSERT_TRUE(comm.pump_timed([&] { return manager.hasIncomingTextMessage(); }, 20000)) << read_file(dir / "sipp.out");
    EXPECT_EQ(notices, 1);
    const int64_t now = kivo::time::now_utc();
    kivo::auto_ptr<Sip::TextMessage> first = manager.nextIncomingTextMessage();
    EXPECT_EQ(std::string(first->body.view()), "first\r\n");  // sipp ends its body with a line break
    // 60 s spent at the push server (give the receive a few seconds' slack).
    EXPECT_LE(first->timestamp, now - 60 * 1000000LL);
    EXPECT_GE(first->timestamp, now - 70 * 1000000LL);
    arm();
    ASSERT_TRUE(comm.pump_timed([&] { return manager.hasIncomingTextMessage(); }, 20000)) << read_file(dir / "sipp.out");
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(std::string(manager.peekIncomingTextMessage().body.view()), "second\r\n");
    manager.respondToIncomingTextMessage("488", "Not Acceptable Here", Sip::Warning(), {});
    ASSERT_TRUE(comm.pump_timed([&] { return peer.exited(); }, 20000)) << read_file(dir / "sipp.out");
    EXPECT_EQ(peer.exit_code(), 0) << read_file(dir / "sipp.out") << read_file(dir / "messages.log");
  }
  shared->releaseReference();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
