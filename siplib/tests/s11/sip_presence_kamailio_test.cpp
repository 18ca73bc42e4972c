// Publication and subscriptions against kamailio's presence modules
// (presence, presence_xml on db_text) over loopback UDP: the publishing
// package's PUBLISH and its watcher-information subscription, a presence
// subscription that receives the published document, refresh, modify and
// removal of the publication, and a restarted server that has forgotten
// the entity tag (412, then a new initial PUBLISH).
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Presence.h"
#include "Sip_PresencePackage.h"
#include "Sip_Publication.h"
#include "Sip_Subscription.h"
#include "kivo_net_sip_layer_transaction.h"
#include "sip_channel_support.h"
#include "sip_context_support.h"
#include "test_peers.h"

using namespace sip_context_test;
namespace layer = kivo::network::sip::layer;

namespace {

class PresenceKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    comm.loop->clock = &vt.time();
    dir = std::filesystem::temp_directory_path() / ("sip_presence_kamailio_" + std::to_string(getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    kamailio.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // A fresh server (with empty tables) on the port.
  bool start() {
    const std::vector<std::string> modules = {"tm", "sl", "pv", "xlog", "db_text", "presence", "presence_xml"};
    const std::string missing = test_peers::kamailio_server::missing_module(modules);
    if (!missing.empty()) {
      skip = "kamailio's " + missing + " is not installed";
      return false;
    }
    const std::filesystem::path db = dir / "db";
    std::error_code ignored;
    std::filesystem::remove_all(db, ignored);
    std::filesystem::create_directories(db);
    for (const char* table : {"version", "presentity", "active_watchers", "watchers", "xcap"})
      std::filesystem::copy_file(std::filesystem::path("/usr/share/kamailio/dbtext/kamailio") / table, db / table);
    if (!port) port = test_peers::free_loopback_port();
    const std::string url = "text://" + db.string();
    kamailio = std::make_unique<test_peers::kamailio_server>(
        dir, port, modules,
        "modparam(\"presence\", \"db_url\", \"" + url + "\")\n"
        "modparam(\"presence\", \"server_address\", \"sip:127.0.0.1:" + std::to_string(port) + "\")\n"
        "modparam(\"presence_xml\", \"db_url\", \"" + url + "\")\n"
        "modparam(\"presence_xml\", \"force_active\", 1)\n"
        "request_route {\n"
        "  if (method == \"PUBLISH\" || method == \"SUBSCRIBE\") {\n"
        "    if (!t_newtran()) { sl_reply_error(); exit; }\n"
        "    if (method == \"PUBLISH\") {\n"
        "      xlog(\"L_ERR\", \"PUBLISH if-match=[$hdr(SIP-If-Match)] expires=$hdr(Expires) length=$cl\\n\");\n"
        "      handle_publish();\n"
        "    } else {\n"
        "      handle_subscribe();\n"
        "    }\n"
        "    t_release();\n"
        "    exit;\n"
        "  }\n"
        "  sl_send_reply(\"404\", \"Not Here\");\n"
        "}\n");
    if (!kamailio->running()) {
      failure = kamailio->output();
      return false;
    }
    return true;
  }

  void startAccount() {
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->AccountId = "acc";
    s->UserName = "alice";
    s->Domain = "example.com";
    s->RouteSet.push_back(route("127.0.0.1", std::to_string(port).c_str(), "udp"));
    layer::abstract_transport::settings ts;
    auto transport = kivo::make_shared<layer::transport2>(comm, registry, ts, "Peer");
    shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<layer::abstract_transport>(transport), std::move(s),
                             "Peer");
    shared->addReference();
    listener = std::make_unique<Sip::Shared::Listener>(*shared);
  }
  void stopAccount() {
    listener.reset();
    if (shared) shared->releaseReference();
    shared = nullptr;
  }
  template <class Done>
  bool wait(Done done) {
    return comm.pump_timed(done, 10000);
  }

  platform::scoped_virtual_time vt;
  sip_channel_test::loopback_communicator comm;
  layer::peer_registry registry;
  std::filesystem::path dir;
  std::unique_ptr<test_peers::kamailio_server> kamailio;
  Sip::Shared* shared = nullptr;
  std::unique_ptr<Sip::Shared::Listener> listener;
  int port = 0;
  std::string skip, failure;
};

}  // namespace

TEST_F(PresenceKamailio, PublishWatchAndRestart) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  if (!start()) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << failure;
  }
  startAccount();
  {
    Presence store("vantrel", shared->dispatcher());
    Sip::PublishPresencePackage package(*shared);
    package.setPresence(&store);
    store.setTupleStatus("acc", 0, "sip:alice@example.com");
    ASSERT_TRUE(wait([&] { return package.publication().state == Sip::Publication::Published; })) << kamailio->output();
    ASSERT_NE(package.watcherInfoSubscription(), nullptr);
    ASSERT_TRUE(wait([&] { return package.watcherInfoSubscription()->state() == Sip::Subscription::Subscribed; }))
        << kamailio->output();

    // A watcher of alice's presence (this account itself): it receives the
    // published document, and the winfo subscription learns of it.
    std::vector<std::string> bodies;
    auto p = kivo::auto_ptr<Sip::Subscription::Parameters>(new Sip::Subscription::Parameters);
    p->target.user = kivo::stable_string("alice");
    p->target.host = kivo::stable_string("example.com");
    p->to = p->target;
    p->event = "presence";
    p->accept.push_back(kivo::string("application/pidf+xml"));
    Sip::Subscription watcher(*shared, std::move(p),
                              Sip::Subscription::TextNotifyCallback([&](kivo::string, kivo::string b) {
                                bodies.push_back(std::string(b.view()));
                              }));
    ASSERT_TRUE(wait([&] {
      for (const auto& b : bodies)
        if (b.find("open") != std::string::npos && b.find("sip:alice@example.com") != std::string::npos) return true;
      return false;
    })) << kamailio->output();
    ASSERT_TRUE(wait([&] {
      const auto& lists = store.keyRecord("acc").watcherLists;
      for (const auto& [resource, list] : lists)
        for (const auto& item : list.watchers)
          if (item.element->data == kivo::string_ref("sip:alice@example.com")) return true;
      return false;
    })) << kamailio->output();
  }

  // The publication on its own: refresh, modify, remove.
  auto q = kivo::auto_ptr<Sip::Publication::Parameters>(new Sip::Publication::Parameters);
  q->address.user = kivo::stable_string("alice");
  q->address.host = kivo::stable_string("example.com");
  q->event = "presence";
  q->cseq = "1";
  auto publication = std::make_unique<Sip::Publication>(*shared, std::move(q));
  const std::string doc =
      "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:alice@example.com\">"
      "<tuple id=\"t\"><status><basic>open</basic></status></tuple></presence>";
  publication->publish("application/pidf+xml", kivo::string_ref(doc.c_str()));
  ASSERT_TRUE(wait([&] { return publication->state == Sip::Publication::Published; })) << kamailio->output();
  const std::string etag1(publication->parameters().etag.view());
  EXPECT_FALSE(etag1.empty());
  publication->publish();  // refresh: If-Match, no body
  ASSERT_TRUE(wait([&] { return publication->state == Sip::Publication::Published; }));
  EXPECT_EQ(publication->error().to_string().view(), "");
  std::string modified = doc;
  modified.replace(modified.find("open"), 4, "closed");
  publication->publish("application/pidf+xml", kivo::string_ref(modified.c_str()));
  ASSERT_TRUE(wait([&] { return publication->state == Sip::Publication::Published; }));
  publication->unpublish();
  ASSERT_TRUE(wait([&] { return publication->state == Sip::Publication::NotPublished; })) << kamailio->output();

  // Published again, then the server restarts without its state: the
  // refresh gets 412 and a new initial PUBLISH follows.
  publication->publish("application/pidf+xml", kivo::string_ref(doc.c_str()));
  ASSERT_TRUE(wait([&] { return publication->state == Sip::Publication::Published; }));
  const std::string etag2(publication->parameters().etag.view());
  kamailio.reset();
  ASSERT_TRUE(start());
  publication->publish();
  ASSERT_TRUE(wait([&] {
    return publication->state == Sip::Publication::Published &&
           std::string(publication->parameters().etag.view()) != etag2;
  })) << kamailio->output();
  // The restarted server saw the refresh with the old tag, then a new
  // initial PUBLISH without one, with the body.
  const std::string log = kamailio->output();
  const size_t refresh = log.find("PUBLISH if-match=[" + etag2 + "] expires=300 length=0");
  ASSERT_NE(refresh, std::string::npos) << log;
  const size_t initial = log.find("PUBLISH if-match=[<null>] expires=300 length=" + std::to_string(doc.size()), refresh);
  EXPECT_NE(initial, std::string::npos) << log;
  publication.reset();
  stopAccount();
}
