// The account context against kamailio over loopback UDP: a registrar that
// authenticates from a db_text subscriber table (MD5 and SHA-256), and a
// proxy that challenges a MESSAGE with 407; sanity checks every request we
// send (a failed check answers 400, which the tests would see).
#include <filesystem>
#include <fstream>

#include "SipText.h"
#include "kivo_net_sip_layer_transaction.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "test_peers.h"

using namespace sip_context_test;
namespace layer = kivo::network::sip::layer;

namespace {

class SipContextKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() / ("sip_context_peer_" + std::to_string(getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / "db");
    std::ofstream(dir / "db" / "version") << "table_name(str) table_version(int)\nsubscriber:7\nlocation:9\n";
    std::ofstream(dir / "db" / "subscriber")
        << "id(int,auto) username(str) domain(str) password(str) ha1(str,null) ha1b(str,null)\n"
        << "1:alice:example.com:secret:::\n";
  }
  void TearDown() override {
    if (shared) shared->releaseReference();
    shared = nullptr;
    kamailio.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  bool start(const char* algorithm) {
    const std::vector<std::string> modules = {"tm", "sl", "sanity", "db_text", "auth", "auth_db", "usrloc", "registrar"};
    const std::string missing = test_peers::kamailio_server::missing_module(modules);
    if (!missing.empty()) {
      skip = "kamailio's " + missing + " is not installed";
      return false;
    }
    port = test_peers::free_loopback_port();
    const std::string url = "text://" + (dir / "db").string();
    kamailio = std::make_unique<test_peers::kamailio_server>(
        dir, port, modules,
        "modparam(\"usrloc\", \"db_mode\", 0)\n"
        "modparam(\"auth\", \"algorithm\", \"" + std::string(algorithm) + "\")\n"
        "modparam(\"auth_db\", \"db_url\", \"" + url + "\")\n"
        "modparam(\"auth_db\", \"calculate_ha1\", 1)\n"
        "modparam(\"auth_db\", \"password_column\", \"password\")\n"
        "modparam(\"auth_db\", \"use_domain\", 0)\n"
        "request_route {\n"
        "  if (!sanity_check(\"17895\", \"7\")) { exit; }\n"
        "  if (method == \"REGISTER\") {\n"
        "    if (!auth_check(\"example.com\", \"subscriber\", \"1\")) { auth_challenge(\"example.com\", \"1\"); exit; }\n"
        "    if (!save(\"location\")) { sl_reply_error(); }\n"
        "    exit;\n"
        "  }\n"
        "  if (method == \"MESSAGE\") {\n"
        "    if (!auth_check(\"example.com\", \"subscriber\", \"1\")) { auth_challenge(\"example.com\", \"1\"); exit; }\n"
        "    sl_send_reply(\"200\", \"Delivered\");\n"
        "    exit;\n"
        "  }\n"
        "  sl_send_reply(\"404\", \"Not Here\");\n"
        "}\n");
    if (!kamailio->running()) {
      failure = kamailio->output();
      return false;
    }
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "example.com";
    s->ProxyUserName = "alice";
    s->ProxyPassword = "secret";
    s->RouteSet.push_back(route("127.0.0.1", std::to_string(port).c_str(), "udp"));
    layer::abstract_transport::settings ts;
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
    shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s),
                             "Peer");
    shared->addReference();
    return true;
  }

  // Sends an out-of-dialog request to the domain through the route set and
  // waits for its final answer.
  kivo::auto_ptr<Sip::Shared::ClientRequestId> send(const char* method) {
    Owned r = shared->newRequest(method);
    r->attributes.set("uri", std::string(method) == "REGISTER" ? "sip:example.com" : "sip:bob@example.com");
    tree& h = (*r)["Headers"];
    Sip::Address to(shared->getSettings());
    if (std::string(method) != "REGISTER") to.user = kivo::stable_string(kivo::string_ref("bob"));
    to.writeNameAddr(h["To"], "sip");
    h["Call-ID"].data = kivo::stable_string(kivo::string_ref(shared->newCallId()));
    if (std::string(method) == "MESSAGE") {
      h["Content-Type"].attributes.set("type", "text/plain");
      (*r)["Body"].data = kivo::stable_string(kivo::string_ref("hello"));
    } else {
      h["Expires"].data = kivo::stable_string(kivo::string_ref("60"));
    }
    return shared->writeClientRequest(
        std::move(r), [this] { return cseq++; },
        [this](Owned q, Owned response) {
          if (q) finals.push_back({std::move(q), std::move(response)});
        },
        [this](Sip::Shared::ErrorStack) { ++errors; });
  }
  bool wait_final(size_t n) {
    return comm.pump_timed([&] { return finals.size() >= n || errors > 0; }, 8000);
  }

  struct final_answer {
    Owned request, response;
  };
  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  layer::peer_registry registry;
  std::filesystem::path dir;
  std::unique_ptr<test_peers::kamailio_server> kamailio;
  Sip::Shared* shared = nullptr;
  int port = 0;
  uint32_t cseq = 1;
  std::vector<final_answer> finals;
  int errors = 0;
  std::string skip, failure;
};

}  // namespace

TEST_F(SipContextKamailio, RegisterWithDigestMd5AndSha256) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  for (const char* algorithm : {"MD5", "SHA-256"}) {
    SCOPED_TRACE(algorithm);
    finals.clear();
    cseq = 1;
    if (!start(algorithm)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      FAIL() << failure;
    }
    {
      // The REGISTER as each transmission leaves: the second carries the
      // credentials of the server's algorithm.
      std::vector<std::string> wires;
      Sip::Shared::Listener listener(*shared);
      listener.onRegisterPreSend = [&wires](tree& r) { wires.push_back(header_line(r, "Authorization")); };
      auto id = send("REGISTER");
      ASSERT_TRUE(wait_final(1)) << kamailio->output();
      ASSERT_EQ(errors, 0);
      EXPECT_EQ(attr(*finals[0].response, "code"), "200") << kamailio->output();
      ASSERT_EQ(wires.size(), 2u);
      EXPECT_EQ(wires[0], "");
      EXPECT_NE(wires[1].find(std::string("algorithm=") + algorithm), std::string::npos) << wires[1];
      EXPECT_EQ(std::string((*finals[0].request)["Headers"]["CSeq"].data.view()), "2");
    }
    shared->releaseReference();
    shared = nullptr;
    kamailio.reset();
    comm.socket = nullptr;
  }
}

TEST_F(SipContextKamailio, MessageChallengedWith407IsResentAndDelivered) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  if (!start("MD5")) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  auto id = send("MESSAGE");
  ASSERT_TRUE(wait_final(1)) << kamailio->output();
  ASSERT_EQ(errors, 0);
  EXPECT_EQ(attr(*finals[0].response, "code"), "200") << kamailio->output();
  EXPECT_EQ(attr(*finals[0].response, "phrase"), "Delivered");
  EXPECT_EQ(std::string((*finals[0].request)["Headers"]["CSeq"].data.view()), "2");
}
