// The account's connection and login against scripted servers on loopback,
// and the IQ routing rules.
#include <gtest/gtest.h>

#include <string>

#include "XmppShared.h"
#include "http_support.h"

using kivo::string_ref;
using kivo::xml::tree;

namespace {

Xmpp::Settings accountFor(uint16_t port, const char* password = "secret") {
  Xmpp::Settings s;
  s.accountId = "acc";
  s.userName = "chris";
  s.password = password;
  s.domain = "example.com";
  s.proxyHost = "127.0.0.1";
  s.proxyPort = std::to_string(port).c_str();
  return s;
}

struct ScriptedServer {
  uint16_t port = http_test::free_port();
  std::string log = http_test::temp_dir() + "/received.txt";
  std::unique_ptr<http_test::child> process;
  explicit ScriptedServer(const std::string& mode) {
    http_test::write_file(log, "");
    process = std::make_unique<http_test::child>("exec python3 " SOFTPHONE_TEST_DATA_DIR "/xmpp_script_server.py " +
                                                 std::to_string(port) + " " + mode + " " + log);
  }
  std::string received() const { return http_test::read_file(log); }
};

struct Outcome {
  Xmpp::Shared::State state;
  Xmpp::Shared::ErrorKind kind;
  std::string received;
  std::string jid;
};

Outcome loginAgainst(const std::string& mode) {
  ScriptedServer server(mode);
  EXPECT_TRUE(http_test::wait_for_port(server.port));
  http_test::comm_fixture t;
  Xmpp::Shared shared(t.comm, accountFor(server.port), "test");
  int notifications = 0;
  shared.setStateCallback(kivo::callback<void()>([&] { ++notifications; }));
  shared.registerWithServer();
  EXPECT_EQ(shared.state(), Xmpp::Shared::Registering);
  EXPECT_TRUE(http_test::pump_until([&] {
    return shared.state() != Xmpp::Shared::Registering;
  }, 20000)) << mode;
  EXPECT_GT(notifications, 0);
  // What the client wrote last may still be on its way to the server's log.
  if (mode == "bad-proof") http_test::pump_until([&] { return server.received().find("<abort") != std::string::npos; });
  return {shared.state(), shared.errorKind(), server.received(), std::string(shared.boundJid.toString(shared.boundJid.resource).view())};
}

TEST(XmppShared, LoginAgainstScriptedServers) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  struct Case {
    const char* mode;
    Xmpp::Shared::State state;
    Xmpp::Shared::ErrorKind kind;
  } cases[] = {
      {"login", Xmpp::Shared::Registered, Xmpp::Shared::NoError},
      {"unexpected", Xmpp::Shared::Error, Xmpp::Shared::Protocol},
      {"close", Xmpp::Shared::Error, Xmpp::Shared::Protocol},
      {"plain-only", Xmpp::Shared::Error, Xmpp::Shared::Protocol},
      {"failure", Xmpp::Shared::Unauthorized, Xmpp::Shared::NoError},
      {"bad-proof", Xmpp::Shared::Error, Xmpp::Shared::Protocol},
      {"bind-error", Xmpp::Shared::Error, Xmpp::Shared::Protocol},
  };
  for (const auto& c : cases) {
    const Outcome o = loginAgainst(c.mode);
    EXPECT_EQ(o.state, c.state) << c.mode;
    EXPECT_EQ(o.kind, c.kind) << c.mode << "\n" << o.received;
    // The password never leaves in the clear on this unencrypted stream.
    EXPECT_EQ(o.received.find("PLAIN"), std::string::npos) << c.mode;
    EXPECT_EQ(o.received.find("secret"), std::string::npos) << c.mode;
    EXPECT_EQ(o.received.rfind("<stream:stream to=\"127.0.0.1\" xml:lang=\"en\" version=\"1.0\"", 0), 0u) << o.received;
    if (c.state == Xmpp::Shared::Registered) {
      EXPECT_EQ(o.jid, "chris@example.com/Vantrel");
      EXPECT_NE(o.received.find("<resource>Vantrel</resource>"), std::string::npos) << o.received;
      // The binding request goes to our own account: no "to" at all.
      EXPECT_EQ(o.received.find("to=\"\""), std::string::npos) << o.received;
    }
    if (std::string(c.mode) == "bad-proof") {
      EXPECT_NE(o.received.find("<abort"), std::string::npos) << o.received;
    }
  }
}

TEST(XmppShared, RefusedConnectionIsANetworkError) {
  http_test::comm_fixture t;
  Xmpp::Shared shared(t.comm, accountFor(http_test::free_port()), "test");
  shared.registerWithServer();
  ASSERT_EQ(shared.candidates().size(), 1);
  EXPECT_TRUE(shared.candidates()[0].host.empty()) << shared.candidates()[0].host.view();
  ASSERT_TRUE(http_test::pump_until([&] { return shared.state() == Xmpp::Shared::Error; }));
  EXPECT_EQ(shared.errorKind(), Xmpp::Shared::Network);
  // The first failure's kind stays.
  shared.setStateError(Xmpp::Shared::Protocol, "later");
  EXPECT_EQ(shared.errorKind(), Xmpp::Shared::Network);
  shared.reset(false);
  EXPECT_EQ(shared.state(), Xmpp::Shared::NotRegistered);
  EXPECT_EQ(shared.errorKind(), Xmpp::Shared::NoError);
}

class RecordingIq : public Xmpp::Iq {
 public:
  RecordingIq(const char* to, int* finished) : Iq(Get), to_(to), finished_(finished) {}
  void doPrepare(tree& iq, Xmpp::Shared&) override {
    if (*to_) iq.attributes.set("to", string_ref(to_));
    iq.add("query").attributes.set("xmlns", string_ref("jabber:iq:roster"));
  }
  void doFinish(const tree&, Xmpp::Shared&) override { ++*finished_; }

 private:
  const char* to_;
  int* finished_;
};

// Ids are predictable: a response counts only from where the request went.
TEST(XmppShared, IqResponsesOnlyFromTheRecipient) {
  http_test::comm_fixture t;
  Xmpp::Shared shared(t.comm, accountFor(1), "test");
  shared.boundJid.parse("chris@example.com/Vantrel");
  struct Case {
    const char* to;
    const char* from;  // nullptr: no "from"
    bool counts;
  } cases[] = {
      {"", nullptr, true},
      {"", "chris@example.com", true},
      {"", "chris@example.com/Vantrel", true},
      {"", "mallory@example.com", false},
      {"", "example.com", false},
      {"", "chris@example.com/other", false},
      {"alice@example.com/pc", "alice@example.com/pc", true},
      {"alice@example.com/pc", nullptr, false},
      {"alice@example.com/pc", "mallory@example.com", false},
  };
  for (const auto& c : cases) {
    int finished = 0;
    auto iq = kivo::auto_ptr<Xmpp::Iq>(new RecordingIq(c.to, &finished));
    const std::string id(iq->id().view());
    const int pending = shared.pendingIqCount();
    shared.sendIq(std::move(iq));  // kept pending although nothing is sent
    EXPECT_EQ(shared.pendingIqCount(), pending + 1);
    tree response("iq");
    response.attributes.set("type", string_ref("result"));
    response.attributes.set("id", string_ref(id.c_str()));
    if (c.from) response.attributes.set("from", string_ref(c.from));
    response.add("query");
    shared.iqRead(response);
    EXPECT_EQ(finished, c.counts ? 1 : 0) << c.to << " / " << (c.from ? c.from : "(none)");
    EXPECT_EQ(shared.pendingIqCount(), c.counts ? pending : pending + 1);
  }
}

TEST(XmppShared, IqIdsCountUp) {
  int finished = 0;
  RecordingIq a("", &finished), b("", &finished);
  EXPECT_EQ(std::stoi(std::string(b.id().view())), std::stoi(std::string(a.id().view())) + 1);
}

TEST(XmppShared, ErrorReplies) {
  http_test::comm_fixture t;
  Xmpp::Shared shared(t.comm, accountFor(1), "test");
  tree request("iq");
  request.attributes.set("type", string_ref("get"));
  request.attributes.set("id", string_ref("q1"));
  request.attributes.set("from", string_ref("alice@example.com/pc"));
  request.add("query");
  tree reply;
  Xmpp::makeErrorReply(reply, request, Xmpp::StanzaError::ServiceUnavailable, shared);
  EXPECT_EQ(std::string(tree::to_string(reply).view()),
            "<iq to=\"alice@example.com/pc\" id=\"q1\" type=\"error\"><error type=\"cancel\">"
            "<service-unavailable xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>");
  shared.boundJid.parse("chris@example.com/Vantrel");
  request.attributes.set("to", string_ref("chris@example.com"));
  Xmpp::makeResultReply(reply, request, shared);
  EXPECT_EQ(std::string(tree::to_string(reply).view()),
            "<iq from=\"chris@example.com\" to=\"alice@example.com/pc\" id=\"q1\" type=\"result\"/>");
  request.attributes.remove(request.attributes.find_index("to"));
  Xmpp::makeResultReply(reply, request, shared);
  EXPECT_EQ(reply.attributes["from"].value.view(), "chris@example.com/Vantrel");
}

}  // namespace

namespace {

// Logout from Registered, and logout asked for while the login still runs:
// both send the unavailable presence and end in NotRegistered through the
// graceful disconnect, without error.
TEST(XmppShared, UnregisterFromRegisteredAndRegistering) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  for (bool duringLogin : {false, true}) {
    ScriptedServer server("login");
    ASSERT_TRUE(http_test::wait_for_port(server.port));
    http_test::comm_fixture t;
    Xmpp::Shared shared(t.comm, accountFor(server.port), "test");
    shared.setStateCallback(kivo::callback<void()>([&] {}));
    shared.registerWithServer();
    if (duringLogin) {
      shared.unregisterFromServer();
      EXPECT_EQ(shared.state(), Xmpp::Shared::Unregistering);
    } else {
      ASSERT_TRUE(http_test::pump_until([&] { return shared.state() == Xmpp::Shared::Registered; }, 20000));
      shared.unregisterFromServer();
    }
    ASSERT_TRUE(http_test::pump_until([&] {
      return shared.state() == Xmpp::Shared::NotRegistered;
    }, 20000)) << duringLogin << " state " << shared.state();
    EXPECT_EQ(shared.errorKind(), Xmpp::Shared::NoError);
    // The goodbye left before the disconnect.
    EXPECT_TRUE(http_test::pump_until([&] {
      return server.received().find("<presence type=\"unavailable\"/>\n</stream:stream>") != std::string::npos;
    })) << "during login " << duringLogin << "\n" << server.received();
  }
}

}  // namespace
