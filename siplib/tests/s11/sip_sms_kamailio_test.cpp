// SMS over IP against kamailio's short message operations as the service
// centre, over loopback UDP: kamailio decodes our RP-DATA and SMS-SUBMIT
// (logged field by field) and answers each segment with its own RP-ACK in a
// MESSAGE of its own; the text is delivered after the last one.
#include <filesystem>
#include <fstream>
#include <regex>

#include "Sip_TextMessageManager.h"
#include "Sip_TextMessageManager_UmtsSms.h"
#include "kivo_net_sip_layer_transport.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "test_peers.h"

namespace layer = kivo::network::sip::layer;

namespace {

TEST(SmsOverIpKamailio, TheServiceCentreDecodesEverySegmentAndAcknowledgesIt) {
  const std::vector<std::string> modules = {"tm", "sl", "rr", "pv", "textops", "xlog", "smsops", "uac"};
  const std::string missing = test_peers::kamailio_server::missing_module(modules);
  if (!missing.empty()) GTEST_SKIP() << "kamailio's " << missing << " is not installed";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("sms_kamailio_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const int port = test_peers::free_loopback_port();
  test_peers::kamailio_server kamailio(
      dir, port, modules,
      "request_route {\n"
      "  if (method == \"MESSAGE\" && isRPDATA()) {\n"
      "    xlog(\"L_ALERT\", \"SUBMIT rp=$rpdata(reference) centre=$rpdata(destination) tp=$tpdu(reference) "
      "to=$tpdu(destination) validity=$tpdu(validity) part=$tpdu(mp_part_num)/$tpdu(mp_parts) "
      "text=$tpdu(payload) END\\n\");\n"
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
      "}\n");
  ASSERT_TRUE(kamailio.running()) << kamailio.output();

  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  comm.loop->clock = &vt.time();
  layer::peer_registry registry;
  kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
  s->UserName = "alice";
  s->Domain = "example.com";
  s->RouteSet.push_back(sip_context_test::route("127.0.0.1", std::to_string(port).c_str()));
  s->Optional.Allow.Message = true;
  s->Optional.InteropVariant = Sip::Settings::InteropVariant::IpMultimediaSubsystem;
  s->Optional.IpMultimediaSubsystem.ServiceCentreUri = "sip:+4915550000@127.0.0.1:" + std::to_string(port);
  s->Optional.IpMultimediaSubsystem.ServiceCentreNumber = "+4915550000";
  layer::abstract_transport::settings ts;
  auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Sms");
  Sip::Shared* shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport),
                                        std::move(s), "Sms");
  shared->addReference();
  {
    Sip::TextMessageManager manager(*shared);
    kivo::auto_ptr<Sip::TextMessage> m = Sip::TextMessage::create();
    m->peer.user = kivo::stable_string("+49-151-234567");
    m->peer.host = kivo::stable_string("example.com");
    const std::string text = std::string(150, 'a') + "0123456789" + std::string(40, 'z');
    m->setText(kivo::convert::utf_8, kivo::string_ref(text.data(), int32_t(text.size())), kivo::convert::utf_8);
    kivo::auto_ptr<Sip::OutgoingTextMessage> sender = manager.createOutgoingTextMessage(std::move(m));
    EXPECT_TRUE(comm.pump_timed([&] { return sender->state() != Sip::OutgoingTextMessage::Trying; }, 20000))
        << kamailio.output();
    EXPECT_EQ(sender->state(), Sip::OutgoingTextMessage::Delivered) << sender->error().to_string().c_str();

    const std::string log = kamailio.output();
    std::vector<std::string> lines;
    const std::regex submit("SUBMIT [^\\n]*END");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), submit); it != std::sregex_iterator(); ++it)
      lines.push_back(it->str());
    ASSERT_EQ(lines.size(), 2u) << log;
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
  shared->releaseReference();
  kamailio.stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
