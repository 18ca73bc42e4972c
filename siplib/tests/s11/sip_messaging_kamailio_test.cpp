// Text messaging against kamailio over loopback UDP: plain MESSAGEs through
// it as outbound proxy with digest authentication and redirections, and SMS
// over IP with its short message operations as the service centre, which
// decodes our RP-DATA and SMS-SUBMIT (logged field by field) and answers
// each segment with its own RP-ACK in a MESSAGE of its own.
#include <filesystem>
#include <fstream>
#include <regex>

#include "Sip_PeerCapabilities.h"
#include "Sip_TextMessageManager.h"
#include "Sip_TextMessageManager_UmtsSms.h"
#include "kivo_net_sip_layer_transport.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "test_peers.h"

namespace layer = kivo::network::sip::layer;

namespace {

// kamailio with a subscriber alice/secret in a db_text table, and an
// account context for alice routed through it as outbound proxy.
class MessagingKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() /
          ("messaging_kamailio_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / "db");
    std::ofstream(dir / "db" / "version") << "table_name(str) table_version(int)\nsubscriber:7\n";
    std::ofstream(dir / "db" / "subscriber")
        << "id(int,auto) username(str) domain(str) password(str) ha1(str,null) ha1b(str,null)\n"
        << "1:alice:example.com:secret:::\n";
  }
  void TearDown() override {
    manager.reset();
    if (shared) shared->releaseReference();
    kamailio.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // False (with `skip` set) when a module is missing.
  bool start(const std::string& route, bool sms = false) {
    std::vector<std::string> modules = {"tm", "sl", "rr", "pv", "textops", "xlog", "db_text", "auth", "auth_db"};
    if (sms) modules.insert(modules.end(), {"smsops", "uac"});
    const std::string missing = test_peers::kamailio_server::missing_module(modules);
    if (!missing.empty()) {
      skip = "kamailio's " + missing + " is not installed";
      return false;
    }
    // A port taken by another test between our choice and kamailio's bind
    // costs one more attempt on another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = test_peers::free_loopback_port();
      std::string text = route;
      for (size_t at; (at = text.find("PORT")) != std::string::npos;) text.replace(at, 4, std::to_string(port));
      kamailio = std::make_unique<test_peers::kamailio_server>(
          dir, port, modules,
          "modparam(\"auth_db\", \"db_url\", \"text://" + (dir / "db").string() + "\")\n"
          "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
          "modparam(\"auth_db\", \"password_column\", \"password\")\n"
          "modparam(\"auth_db\", \"use_domain\", 0)\n" + text);
      if (kamailio->running() || kamailio->output().find("Address already in use") == std::string::npos) break;
    }
    EXPECT_TRUE(kamailio->running()) << kamailio->output();
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "example.com";
    s->ProxyUserName = "alice";
    s->ProxyPassword = "secret";
    s->RouteSet.push_back(sip_context_test::route("127.0.0.1", std::to_string(port).c_str()));
    s->Optional.Allow.Message = true;
    if (sms) {
      s->Optional.InteropVariant = Sip::Settings::InteropVariant::IpMultimediaSubsystem;
      s->Optional.IpMultimediaSubsystem.ServiceCentreUri = "sip:+4915550000@127.0.0.1:" + std::to_string(port);
      s->Optional.IpMultimediaSubsystem.ServiceCentreNumber = "+4915550000";
    }
    layer::abstract_transport::settings ts;
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Messaging");
    shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s),
                             "Messaging");
    shared->addReference();
    manager.reset(new Sip::TextMessageManager(*shared));
    return true;
  }
  kivo::auto_ptr<Sip::OutgoingTextMessage> send(const char* user, const std::string& text = "hello") {
    kivo::auto_ptr<Sip::TextMessage> m = Sip::TextMessage::create();
    m->peer.user = kivo::stable_string(user);
    m->peer.host = kivo::stable_string("example.com");
    m->setText(kivo::convert::utf_8, kivo::string_ref(text.data(), int32_t(text.size())), kivo::convert::utf_8);
    kivo::auto_ptr<Sip::OutgoingTextMessage> sender = manager->createOutgoingTextMessage(std::move(m));
    EXPECT_TRUE(comm.pump_timed([&] { return sender->state() != Sip::OutgoingTextMessage::Trying; }, 20000));
    return sender;
  }
  // The lines kamailio logged for the MESSAGEs it let through.
  std::vector<std::string> logged(const char* pattern = "MESSAGE ruri=[^\\n]*END") {
    const std::string log = kamailio->output();
    std::vector<std::string> lines;
    const std::regex line(pattern);
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
      lines.push_back(it->str());
    return lines;
  }

  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  layer::peer_registry registry;
  std::filesystem::path dir;
  std::unique_ptr<test_peers::kamailio_server> kamailio;
  Sip::Shared* shared = nullptr;
  kivo::auto_ptr<Sip::TextMessageManager> manager;
  int port = 0;
  std::string skip;
};

const char* const kMessageRoute =
    "request_route {\n"
    "  if (method != \"MESSAGE\") { sl_send_reply(\"404\", \"Not Here\"); exit; }\n"
    "  if (!proxy_authorize(\"example.com\", \"subscriber\")) { proxy_challenge(\"example.com\", \"0\"); exit; }\n"
    "  xlog(\"L_ALERT\", \"MESSAGE ruri=$ru cseq=$cs END\\n\");\n"
    "  if ($rU == \"bob\") {\n"
    "    append_to_reply(\"Contact: <sip:carol@127.0.0.1:PORT>\\r\\n\");\n"
    "    sl_send_reply(\"302\", \"Moved Temporarily\"); exit;\n"
    "  }\n"
    "  if ($rU == \"loop\") {\n"
    "    append_to_reply(\"Contact: <sip:loop@127.0.0.1:PORT>\\r\\n\");\n"
    "    sl_send_reply(\"302\", \"Moved Temporarily\"); exit;\n"
    "  }\n"
    "  sl_send_reply(\"200\", \"OK\");\n"
    "}\n";

TEST_F(MessagingKamailio, AMessageIsAuthenticatedAfter407AndDelivered) {
  if (!start(kMessageRoute)) GTEST_SKIP() << skip;
  kivo::auto_ptr<Sip::OutgoingTextMessage> sender = send("dave");
  EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Delivered) << sender->error().to_string().c_str();
  const std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 1u) << kamailio->output();
  EXPECT_NE(lines[0].find("ruri=sip:dave@example.com cseq=2 "), std::string::npos) << lines[0];
}

TEST_F(MessagingKamailio, ARedirectedMessagePassesTheOutboundProxyAndFourRedirectionsAreTooMany) {
  if (!start(kMessageRoute)) GTEST_SKIP() << skip;
  kivo::auto_ptr<Sip::OutgoingTextMessage> sender = send("bob");
  EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Delivered) << sender->error().to_string().c_str();
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2u) << kamailio->output();
  EXPECT_NE(lines[1].find("ruri=sip:carol@127.0.0.1:" + std::to_string(port) + " "), std::string::npos) << lines[1];

  kivo::auto_ptr<Sip::OutgoingTextMessage> looping = send("loop");
  EXPECT_EQ(looping->state(), Sip::OutgoingTextMessage::Error);
  EXPECT_NE(looping->error().to_string().find("Too many redirections."), -1) << looping->error().to_string().c_str();
  EXPECT_EQ(logged().size(), 2u + 4u) << "the first request and three redirected ones";
}

// kamailio answers OPTIONS for bob with RFC 3840 feature tags in the
// Contact, for carol with a bare Contact.
TEST_F(MessagingKamailio, PeerCapabilitiesComeFromTheFeatureTagsOfTheAnswer) {
  if (!start("request_route {\n"
             "  if (method != \"OPTIONS\") { sl_send_reply(\"404\", \"Not Here\"); exit; }\n"
             "  xlog(\"L_ALERT\", \"OPTIONS ruri=$ru END\\n\");\n"
             "  if ($rU == \"bob\") append_to_reply(\"Contact: <sip:bob@127.0.0.1>;+sip.video;+g.3gpp.smsip\\r\\n\");\n"
             "  else append_to_reply(\"Contact: <sip:carol@127.0.0.1>\\r\\n\");\n"
             "  sl_send_reply(\"200\", \"OK\");\n"
             "}\n"))
    GTEST_SKIP() << skip;
  Sip::PeerCapabilities caps(*shared);
  for (const char* peer : {"sip:bob@example.com", "sip:carol@example.com", "sip:dave@example.com"}) caps.query(peer);
  using Caps = Sip::PeerCapabilities;
  EXPECT_TRUE(comm.pump_timed(
      [&] {
        for (const char* peer : {"sip:bob@example.com", "sip:carol@example.com", "sip:dave@example.com"})
          if (caps.stateOf(peer) == Caps::Querying || caps.stateOf(peer) == Caps::NoEntry) return false;
        return true;
      },
      20000))
      << kamailio->output();
  EXPECT_EQ(caps.stateOf("sip:bob@example.com"), Caps::Known);
  EXPECT_TRUE(caps.capabilitiesOf("sip:bob@example.com").has_boolean("sip.video", true));
  EXPECT_TRUE(caps.capabilitiesOf("sip:bob@example.com").has_boolean("g.3gpp.smsip", true));
  EXPECT_EQ(caps.stateOf("sip:carol@example.com"), Caps::NoCapabilities);
  EXPECT_EQ(logged("OPTIONS ruri=[^\\n]*END").size(), 3u);
}

TEST_F(MessagingKamailio, TheServiceCentreDecodesEverySegmentOfAShortMessageAndAcknowledgesIt) {
  if (!start("request_route {\n"
             "  if (method == \"MESSAGE\" && isRPDATA()) {\n"
             "    xlog(\"L_ALERT\", \"SUBMIT rp=$rpdata(reference) centre=$rpdata(destination) tp=$tpdu(reference) "
             "to=$tpdu(destination) part=$tpdu(mp_part_num)/$tpdu(mp_parts) text=$tpdu(payload) END\\n\");\n"
             "    sl_send_reply(\"200\", \"OK\");\n"
             "    $uac_req(method) = \"MESSAGE\";\n"
             "    $uac_req(ruri) = \"sip:alice@\" + $si + \":\" + $sp;\n"
             "    $uac_req(furi) = \"sip:+4915550000@smsc.example.com\";\n"
             "    $uac_req(turi) = \"sip:alice@example.com\";\n"
             "    $uac_req(hdrs) = \"Content-Type: application/vnd.3gpp.sms\\r\\n\";\n"
             "    $uac_req(body) = $smsack;\n"
             "    uac_req_send();\n"
             "    exit;\n"
             "  }\n"
             "  if (method == \"MESSAGE\") { sl_send_reply(\"200\", \"OK\"); exit; }\n"
             "  sl_send_reply(\"404\", \"Not Here\");\n"
             "}\n",
             true))
    GTEST_SKIP() << skip;
  const std::string text = std::string(150, 'a') + "0123456789" + std::string(40, 'z');
  kivo::auto_ptr<Sip::OutgoingTextMessage> sender = send("+49-151-234567", text);
  EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Delivered) << sender->error().to_string().c_str();
  const std::vector<std::string> lines = logged("SUBMIT [^\\n]*END");
  ASSERT_EQ(lines.size(), 2u) << kamailio->output();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find("rp=" + std::to_string(i) + " "), std::string::npos);
    EXPECT_NE(lines[i].find("centre=4915550000 "), std::string::npos);
    EXPECT_NE(lines[i].find("tp=" + std::to_string(i) + " "), std::string::npos);
    EXPECT_NE(lines[i].find("to=49151234567 "), std::string::npos);
    EXPECT_NE(lines[i].find("part=" + std::to_string(i + 1) + "/2 "), std::string::npos);
  }
  EXPECT_NE(lines[0].find("text=" + std::string(150, 'a') + "012 "), std::string::npos);
  EXPECT_NE(lines[1].find("text=3456789" + std::string(40, 'z') + " END"), std::string::npos);
}

}  // namespace
