// The whole user agent of an account against kamailio (registrar and
// presence modules on db_text) over loopback UDP: it registers, its own
// tuple turns open and the publishing package publishes it, and a MESSAGE
// that a sipp UAC sends through kamailio reaches its text message manager.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Presence.h"
#include "Sip_UserAgent.h"
#include "kivo_net_sip_layer_transaction.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "test_peers.h"

using namespace sip_context_test;
namespace layer = kivo::network::sip::layer;

namespace {

std::string readText(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TEST(UserAgentKamailio, RegisterPublishAndReceiveAMessage) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const std::vector<std::string> modules = {"tm", "sl", "db_text", "usrloc", "registrar", "presence", "presence_xml"};
  const std::string missing = test_peers::kamailio_server::missing_module(modules);
  if (!missing.empty()) GTEST_SKIP() << "kamailio's " << missing << " is not installed";
  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  comm.loop->clock = &vt.time();
  layer::peer_registry registry;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sip_user_agent_kamailio_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "db");
  for (const char* table : {"version", "presentity", "active_watchers", "watchers", "xcap"})
    std::filesystem::copy_file(std::filesystem::path("/usr/share/kamailio/dbtext/kamailio") / table, dir / "db" / table,
                               std::filesystem::copy_options::overwrite_existing);
  const int port = test_peers::free_loopback_port();
  const std::string url = "text://" + (dir / "db").string();
  test_peers::kamailio_server kamailio(
      dir, port, modules,
      "modparam(\"usrloc\", \"db_mode\", 0)\n"
      "modparam(\"presence\", \"db_url\", \"" + url + "\")\n"
      "modparam(\"presence\", \"server_address\", \"sip:127.0.0.1:" + std::to_string(port) + "\")\n"
      "modparam(\"presence_xml\", \"db_url\", \"" + url + "\")\n"
      "modparam(\"presence_xml\", \"force_active\", 1)\n"
      "request_route {\n"
      "  if (method == \"REGISTER\") { if (!save(\"location\")) { sl_reply_error(); } exit; }\n"
      "  if (method == \"PUBLISH\" || method == \"SUBSCRIBE\") {\n"
      "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
      "    if (method == \"PUBLISH\") { handle_publish(); } else { handle_subscribe(); }\n"
      "    t_release();\n"
      "    exit;\n"
      "  }\n"
      "  if (method == \"MESSAGE\") {\n"
      "    if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
      "    t_relay();\n"
      "    exit;\n"
      "  }\n"
      "  sl_send_reply(\"404\", \"Not Here\");\n"
      "}\n");
  ASSERT_TRUE(kamailio.running()) << kamailio.output();

  kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
  s->AccountId = "acc";
  s->UserName = "alice";
  s->Domain = "example.com";
  s->Optional.Presence = Sip::Settings::PresenceMode::Publish;
  s->Optional.Allow.Message = true;
  s->Optional.EnableToHeaderMismatch = false;
  s->RouteSet.push_back(route("127.0.0.1", std::to_string(port).c_str(), "udp"));
  layer::abstract_transport::settings ts;
  ts.enable_udp_messages_from_unknown_addresses = 1;
  auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
  {
    Presence store("vantrel", comm.dispatcher());
    Sip::UserAgent agent(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s), "Peer");
    agent.setPresence(&store);
    agent.registration()->doRegisterWithServer();
    ASSERT_TRUE(comm.pump_timed([&] { return agent.registration()->doState() == Sip::IRegistration::Registered; }, 10000))
        << kamailio.output();
    EXPECT_EQ(store.basicStatus("acc"), 0);
    auto* package = dynamic_cast<Sip::PublishPresencePackage*>(agent.presencePackage());
    ASSERT_NE(package, nullptr);
    ASSERT_TRUE(comm.pump_timed([&] { return package->publication().state == Sip::Publication::Published; }, 10000))
        << kamailio.output();

    const std::string scenario =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"message\">\n"
        "  <send retrans=\"500\">\n    <![CDATA[\nMESSAGE sip:alice@example.com SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:bob@example.com>;tag=[pid]SIPpTag[call_number]\nTo: <sip:alice@example.com>\n"
        "Call-ID: [call_id]\nCSeq: 1 MESSAGE\nMax-Forwards: 70\nContent-Type: text/plain\n"
        "Content-Length: [len]\n\nhello alice\n    ]]>\n  </send>\n"
        "  <recv response=\"200\" timeout=\"20000\"/>\n</scenario>\n";
    std::ofstream(dir / "uac.xml") << scenario;
    test_peers::child_process peer(
        {"sipp", "-sf", (dir / "uac.xml").string(), "-i", "127.0.0.1", "-p",
         std::to_string(test_peers::free_loopback_port()), "-m", "1", "-nostdin", "-timeout", "30",
         "127.0.0.1:" + std::to_string(port)},
        (dir / "sipp.out").string());
    ASSERT_TRUE(comm.pump_timed([&] { return agent.textMessages().hasIncomingTextMessage(); }, 20000))
        << readText(dir / "sipp.out") << kamailio.output();
    // Taking the message answers it 200.
    kivo::auto_ptr<Sip::TextMessage> m = agent.textMessages().nextIncomingTextMessage();
    EXPECT_EQ(std::string(m->body.view()), "hello alice\r\n");
    ASSERT_TRUE(comm.pump_timed([&] { return peer.exited(); }, 20000)) << readText(dir / "sipp.out");
    EXPECT_EQ(peer.exit_code(), 0) << readText(dir / "sipp.out");
    agent.setPresence(nullptr);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
