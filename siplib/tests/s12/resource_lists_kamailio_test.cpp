// The store's synchronisation against kamailio's XCAP server (xcap_server on
// db_text) over loopback HTTP: documents the server lacks are created and
// fetched again, the server's lists are merged with a local file's, element
// writes and deletes land in the server's document, which equals ours after
// each step; a refused pres-rules write ends that document's
// synchronisation until the lists are fetched again. The server's module
// cannot evaluate the query part of a node selector, so its route drops it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../../kivo/tests/s03/cert_trust_test_support.h"
#include "Presence.h"
#include "ResourceLists_Storage.h"
#include "ResourceLists_Storage_Rcs.h"
#include "http_support.h"
#include "kivo_xml_parser.h"
#include "test_peers.h"

using ResourceLists::Storage::Store;
using ResourceLists::Storage::XcapRequest;
using ResourceLists::Storage::XcapSettings;
using ResourceLists::Storage::XcapStorage;

namespace {

const char* const kAccount = "acc-1";

kivo::wstring widen(const std::string& ascii) {
  std::u16string u(ascii.begin(), ascii.end());
  return kivo::wstring(u.c_str());
}

// Element name, attributes other than namespace declarations, text that is
// not only white space, children; attributes and children sorted (entries
// are keyed, and each side appends what it learns of the other).
std::string canon(const kivo::xml::tree& t) {
  std::string out = "<" + std::string(t.name.view());
  std::vector<std::string> attributes;
  for (int32_t i = 0; i < t.attributes.size(); ++i) {
    const std::string name(t.attributes.at(i).name.view());
    if (name == "xmlns" || name.rfind("xmlns:", 0) == 0) continue;
    attributes.push_back(name + "=\"" + std::string(t.attributes.at(i).value.view()) + "\"");
  }
  std::sort(attributes.begin(), attributes.end());
  for (const std::string& a : attributes) out += " " + a;
  out += ">";
  const std::string data(t.data.view());
  if (data.find_first_not_of(" \t\r\n") != std::string::npos) out += data;
  std::vector<std::string> children;
  for (const auto& c : t.children) children.push_back(canon(*c));
  std::sort(children.begin(), children.end());
  for (const std::string& c : children) out += c;
  return out + "</" + std::string(t.name.view()) + ">";
}

std::string canon(const std::string& text) {
  kivo::xml::tree t;
  if (!kivo::xml::parse(t, kivo::string_ref(text.c_str()))) return "unparsable: " + text;
  return canon(t);
}

class ResourceListsKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
    const std::vector<std::string> modules = {"sl", "pv", "xlog", "db_text", "xhttp", "xcap_server"};
    const std::string missing = test_peers::kamailio_server::missing_module(modules);
    if (!missing.empty()) GTEST_SKIP() << "kamailio's " << missing << " is not installed";
    dir = std::filesystem::temp_directory_path() /
          ("rl_kamailio_" + std::to_string(getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir / "db");
    for (const char* table : {"version", "xcap"})
      std::filesystem::copy_file(std::filesystem::path("/usr/share/kamailio/dbtext/kamailio") / table,
                                 dir / "db" / table);
    const std::string route =
        "tcp_accept_no_cl=yes\n"
        "modparam(\"xcap_server\", \"db_url\", \"text://" + (dir / "db").string() + "\")\n"
        "request_route { sl_send_reply(\"404\", \"Not Here\"); }\n"
        "event_route[xhttp:request] {\n"
        "  if ($hu =~ \"^/xcap-root/\") {\n"
        "    $var(path) = $(hu{s.select,0,?});\n"
        "    $xcapuri(u=>data) = $var(path);\n"
        "    $var(uri) = $xcapuri(u=>xuid);\n"
        // The module cannot address pres-rules elements: such writes conflict.
        "    if ($rm == \"PUT\" && $var(path) =~ \"^/xcap-root/pres-rules/.*/~~/\") {\n"
        "      xhttp_reply(\"409\", \"Conflict\", \"text/plain\", \"\"); exit;\n"
        "    }\n"
        "    if ($rm == \"PUT\") { xcaps_put(\"$var(uri)\", \"$var(path)\", \"$rb\"); exit; }\n"
        "    if ($rm == \"GET\") { xcaps_get(\"$var(uri)\", \"$var(path)\"); exit; }\n"
        "    if ($rm == \"DELETE\") { xcaps_del(\"$var(uri)\", \"$var(path)\"); exit; }\n"
        "  }\n"
        "  xhttp_reply(\"404\", \"Not Found\", \"text/plain\", \"\");\n"
        "}\n";
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = test_peers::free_loopback_port();
      kamailio = std::make_unique<test_peers::kamailio_server>(dir, port, modules, route);
      if (kamailio->running()) break;
      kamailio.reset();
    }
    ASSERT_TRUE(kamailio) << "kamailio did not start";
    // Listening on UDP comes first; wait until HTTP is answered too.
    ASSERT_TRUE(http_test::wait_for_port(uint16_t(port), 10000)) << kamailio->output();
    bool answering = false;
    for (int i = 0; i < 50 && !answering; ++i) answering = exchange("xcap-caps", XcapRequest::makeGet()).first != "none";
    ASSERT_TRUE(answering) << kamailio->output();
  }
  void TearDown() override {
    store.reset();
    presence.reset();
    if (kamailio) kamailio->stop();
    kamailio.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }

  kivo::auto_ptr<XcapSettings> settings(const char* auid) {
    kivo::auto_ptr<XcapSettings> s(new XcapSettings);
    s->root = ("http://127.0.0.1:" + std::to_string(port) + "/xcap-root").c_str();
    s->auid = auid;
    s->xui = "sip:alice@example.com";
    s->document = "index";
    return s;
  }

  // One request outside the store; the status and body of the answer.
  std::pair<std::string, std::string> exchange(const char* auid, const XcapRequest& request) {
    kivo::auto_ptr<XcapSettings> s = settings(auid);
    XcapStorage client(c.comm, kAccount, *s, "Test");
    int32_t last = -1;
    std::function<void()> arm = [&] {
      client.stateMessage().set(kivo::make_fun_message(KIVO_HERE, [&] {
        last = client.state();
        arm();
      }));
    };
    arm();
    client.start(request);
    EXPECT_TRUE(http_test::pump_until([&] { return last == XcapStorage::Done; }, 20000));
    kivo::auto_ptr<XcapStorage::Result> r = client.takeResult();
    if (!r || !r->response) return {"none", ""};
    return {std::string(r->response->status_code.view()),
            std::string(reinterpret_cast<const char*>(r->response->body.data()), r->response->body.count())};
  }
  std::string serverDocument(const char* auid) {
    const auto [status, body] = exchange(auid, XcapRequest::makeGet());
    return status == "200" ? canon(body) : status;
  }

  void startStore(const std::string& localFile) {
    ResourceLists::Storage::Settings s;
    s.accountId = kAccount;
    s.listName = "buddies";
    s.listUri = "sip:alice-buddies@example.com";
    const std::filesystem::path file = dir / "lists.xml";
    std::ofstream(file) << localFile;
    s.localFilePath = widen(file.string());
    s.resourceListsXcap = settings("resource-lists");
    s.presRulesXcap = settings("pres-rules");
    s.rlsServicesXcap = settings("rls-services");
    presence = std::make_unique<Presence>("vantrel");
    store = std::make_unique<Store>(c.comm, std::move(s), "Test", [](Store& st, int32_t v) {
      return ResourceLists::Storage::makeVariant(st, v);
    });
    presence->setTupleStatus(kAccount, 0, "sip:alice@example.com");
    store->setPresence(presence.get());
  }

  bool quiet() {
    for (int32_t slot = 0; slot < 3; ++slot) {
      const Store::XcapDocument& d = store->document(slot);
      if (!d.queue.empty() || (d.storage && d.storage->state() != XcapStorage::Idle)) return false;
    }
    return true;
  }
  // What the store's documents are doing and every log message (failures).
  std::string state(cert_trust_test::log_capture& log) {
    std::string out;
    for (int32_t slot = 0; slot < 3; ++slot) {
      const Store::XcapDocument& d = store->document(slot);
      out += "slot " + std::to_string(slot) + ": queue " + std::to_string(d.queue.size()) + ", client " +
             (d.storage ? std::string(XcapStorage::stateName(d.storage->state()).view()) : "none") + "\n";
    }
    log.with("");
    for (const auto& e : log.entries) {
      out += std::string(e->message.view());
      for (const auto& f : e->fields) out += " | " + std::string(f.name.view()) + "=" + std::string(f.value.view());
      out += "\n";
    }
    return out;
  }
  bool settle() { return http_test::pump_until([&] { return quiet(); }, 30000); }

  // Method and URI (decoded, after the document) of each request sent.
  std::vector<std::string> sent(cert_trust_test::log_capture& log) {
    std::vector<std::string> out;
    for (const auto& e : log.with("ResourceLists::Storage::XcapStorage::restart\nStarting XCAP request.")) {
      std::string uri(e->find_field("Uri")->view());
      uri = uri.substr(uri.find("/xcap-root/") + 11);
      out.push_back(std::string(e->find_field("Method")->view()) + " " + uri);
    }
    log.clear();
    return out;
  }

  Presence::ListEntry::Path path(std::initializer_list<const char*> items) {
    Presence::ListEntry::Path p;
    p.push_back(kivo::string(kAccount));
    for (const char* i : items) p.push_back(kivo::string(i));
    return p;
  }

  http_test::comm_fixture c;
  std::filesystem::path dir;
  int port = 0;
  std::unique_ptr<test_peers::kamailio_server> kamailio;
  std::unique_ptr<Presence> presence;
  std::unique_ptr<Store> store;
};

const std::string kRl = "xmlns=\"urn:ietf:params:xml:ns:resource-lists\"";

}  // namespace

TEST_F(ResourceListsKamailio, CreateMergeEditAndConflict) {
  cert_trust_test::log_capture log;
  const std::string rl = "resource-lists/users/sip:alice@example.com/index";
  ASSERT_EQ(exchange("resource-lists",
                     XcapRequest::makePut("", "application/resource-lists+xml",
                                          "<resource-lists " + kRl +
                                              "><list name=\"buddies\"><entry uri=\"sip:bob@x\"><display-name>Robert"
                                              "</display-name></entry><entry uri=\"sip:dave@x\"/></list>"
                                              "</resource-lists>",
                                          ""))
                .first,
            "200");
  log.clear();
  startStore("<ResourceListsData><resource-lists " + kRl +
             " xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\"><list name=\"buddies\"><entry uri=\"sip:bob@x\">"
             "<display-name>Bob</display-name></entry><entry uri=\"sip:carol@x\"/></list><list name=\"family\">"
             "<entry uri=\"sip:mum@x\"/></list></resource-lists><rls-services "
             "xmlns=\"urn:ietf:params:xml:ns:rls-services\"/></ResourceListsData>");
  ASSERT_TRUE(settle()) << state(log);
  ASSERT_TRUE(store->document(Store::ResourceListsDoc).storage) << "the lists are in step";
  const std::vector<std::string> first = sent(log);
  // The merge's writes, then the two missing documents created and fetched.
  const std::vector<std::string> expected = {
      "GET " + rl,
      "PUT " + rl + "/~~/resource-lists/list[@name=\"buddies\"]/entry[@uri=\"sip:bob@x\"]/display-name[1]",
      "PUT " + rl + "/~~/resource-lists/list[@name=\"buddies\"]/entry[@uri=\"sip:carol@x\"]",
      "PUT " + rl + "/~~/resource-lists/list[@name=\"family\"]",
      "GET rls-services/users/sip:alice@example.com/index",
      "GET pres-rules/users/sip:alice@example.com/index",
      "PUT rls-services/users/sip:alice@example.com/index",
      "PUT pres-rules/users/sip:alice@example.com/index",
      "GET rls-services/users/sip:alice@example.com/index",
      "GET pres-rules/users/sip:alice@example.com/index",
  };
  EXPECT_EQ(first.size(), expected.size());
  // The three queues run side by side: order holds within each document.
  for (const char* doc : {"resource-lists/", "rls-services/", "pres-rules/"}) {
    std::vector<std::string> a, b;
    for (const auto& s : first)
      if (s.find(doc) != std::string::npos) a.push_back(s);
    for (const auto& s : expected)
      if (s.find(doc) != std::string::npos) b.push_back(s);
    EXPECT_EQ(a, b) << doc;
  }
  EXPECT_NE(canon(std::string(kivo::xml::tree::to_string(store->resourceLists()).view())).find("Bob (Robert)"),
            std::string::npos);
  EXPECT_EQ(serverDocument("resource-lists"), canon(store->resourceLists()));
  EXPECT_EQ(serverDocument("rls-services"), canon(store->rlsServices()));
  EXPECT_EQ(serverDocument("pres-rules"), canon(store->presRules()));
  EXPECT_EQ(store->presRules().name.view(), "cp:ruleset");

  // A contact added, then its display name dropped.
  Presence::ListEntry erin;
  erin.id = "sip:erin@x";
  erin.displayName = "Erin";
  store->variant()->doPresenceListEntryCreated(path({"buddies", "sip:erin@x"}), erin);
  ASSERT_TRUE(settle());
  EXPECT_EQ(serverDocument("resource-lists"), canon(store->resourceLists()));
  Presence::ListEntry bob;
  bob.id = "sip:bob@x";
  bob.displayName = "sip:bob@x";
  store->variant()->doPresenceListEntryChanged(path({"buddies", "sip:bob@x"}), bob);
  ASSERT_TRUE(settle());
  EXPECT_EQ(sent(log).back(),
            "DELETE " + rl + "/~~/resource-lists/list[@name=\"buddies\"]/entry[@uri=\"sip:bob@x\"]/display-name[1]");
  EXPECT_EQ(serverDocument("resource-lists"), canon(store->resourceLists()));
  EXPECT_EQ(serverDocument("resource-lists").find("Bob"), std::string::npos);

  // A refused pres-rules write ends that synchronisation...
  Presence::Watcher w;
  w.id = "sip:watcher@x";
  w.state = Presence::Watcher::Allowed;
  store->variant()->doPresenceWatcherChanged(&w);
  ASSERT_TRUE(http_test::pump_until([&] { return !store->document(Store::PresRulesDoc).storage; }, 30000));
  EXPECT_TRUE(store->presRules().is_empty());
  EXPECT_TRUE(store->document(Store::PresRulesDoc).queue.empty());
  // ...until the next fetch of the lists.
  store->document(Store::ResourceListsDoc)
      .queue.push_back(kivo::auto_ptr<XcapRequest>(new XcapRequest(XcapRequest::makeGet())));
  store->xcapResourceListsStartNext();
  ASSERT_TRUE(http_test::pump_until([&] { return quiet() && !store->presRules().is_empty(); }, 30000));
  EXPECT_EQ(serverDocument("pres-rules"), canon(store->presRules()));
}

TEST_F(ResourceListsKamailio, AnAttributeWriteTheServerRefusesFallsBackToTheLocalFile) {
  cert_trust_test::log_capture log;
  ASSERT_EQ(exchange("resource-lists",
                     XcapRequest::makePut("", "application/resource-lists+xml",
                                          "<resource-lists " + kRl + "><list name=\"buddies\"/><list><entry "
                                          "uri=\"sip:zed@x\"/></list></resource-lists>",
                                          ""))
                .first,
            "200");
  log.clear();
  startStore("<ResourceListsData/>");
  ASSERT_TRUE(http_test::pump_until([&] { return !store->document(Store::ResourceListsDoc).storage; }, 30000));
  const std::vector<std::string> requests = sent(log);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1], "PUT resource-lists/users/sip:alice@example.com/index/~~/resource-lists/*[2]/@name");
  EXPECT_EQ(store->source(), ResourceLists::Storage::LocalStorage);
  EXPECT_NE(store->resourceLists().find_by_attribute("list", "name", "list-1"), nullptr);
}
