// One server of a server group: its REGISTER, un-REGISTER, keep-alive ping
// and token request, and the one result each answer gives, over the real
// transaction layer in virtual time.
#include "Sip_RegistrationCisco.h"
#include "kivo_time_uptime.h"
#include "sip_registration_support.h"

using namespace sip_registration_test;
using Server = Sip::ServerGroupServer;
using Reg = Server::RegisterResult;
using Tok = Server::RequestTokenResult;

namespace {

class ServerGroupServer : public RegistrationFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings->Optional.Capabilities.set(Sip::kServerGroupDeviceModelTag, "TRUE"));
    make_context();
    Sip::RouteList own;
    own.push_back(route("192.0.2.20", "5060"));
    server = std::make_unique<Server>(*shared, own);
    server->requestedExpires = "300";
  }
  void TearDown() override { server.reset(); }
  void arm() {
    server->onRegister = [this](Reg::Enum r) { results.push_back(std::string("register ") + Reg::word(r).data()); };
    server->onPing = [this](Reg::Enum r) { results.push_back(std::string("ping ") + Reg::word(r).data()); };
    server->onToken = [this](Tok::Enum r) { results.push_back(std::string("token ") + Tok::word(r).data()); };
  }
  const tree* last_request() const {
    const tree* found = nullptr;
    for (auto& s : transport->sent)
      if (s.message->name == kivo::string_ref("Request")) found = s.message.get();
    return found;
  }
  void answer(const std::string& code, const std::string& phrase, const std::string& extra = "") {
    respond_to(*last_request(), code, phrase, extra);
  }
  std::unique_ptr<Server> server;
  std::vector<std::string> results;
};

std::string h(const tree& m, const char* name) { return header_line(m, name); }

}  // namespace

TEST_F(ServerGroupServer, RequestsAndTheirRoutes) {
  arm();
  server->sendRegister();
  run();
  const tree reg = *last_request();
  EXPECT_EQ(attr(reg, "uri"), "sip:example.com");
  EXPECT_EQ(attr(reg, "host"), "192.0.2.10");  // the context's current route set
  EXPECT_EQ(h(reg, "Expires"), "Expires: 300");
  EXPECT_EQ(h(reg, "To"), "To: <sip:alice@example.com>");
  EXPECT_EQ(attr(reg["Headers"]["Contact-List"]["Contact"]["Uri"]["Params"], "rinstance"),
            std::string(server->instance.view()));
  EXPECT_EQ(h(reg, "CSeq"), "CSeq: 1 REGISTER");
  server->sendPing();
  run();
  const tree ping = *last_request();
  EXPECT_EQ(attr(ping, "host"), "192.0.2.20");  // its own route
  EXPECT_EQ(h(ping, "Expires"), "Expires: 0");
  EXPECT_NE(h(ping, "Contact").find(";cisco-keep-alive"), std::string::npos) << h(ping, "Contact");
  EXPECT_EQ(h(ping, "Call-ID"), h(reg, "Call-ID"));
  EXPECT_EQ(h(ping, "CSeq"), "CSeq: 2 REGISTER");
  server->sendUnregister([this](Reg::Enum r) { results.push_back(std::string("unregister ") + Reg::word(r).data()); },
                         Sip::Warning(kivo::string_ref("bye")));
  run();
  const tree un = *last_request();
  EXPECT_EQ(h(un, "Expires"), "Expires: 0");
  EXPECT_NE(h(un, "Warning").find("399"), std::string::npos);
  EXPECT_EQ(h(un, "CSeq"), "CSeq: 3 REGISTER");
  EXPECT_EQ(h(un, "Call-ID"), h(reg, "Call-ID"));
  std::string token_call_id;
  for (int i = 0; i < 2; ++i) {
    server->sendTokenRequest();
    run();
    const tree refer = *last_request();
    EXPECT_EQ(attr(refer, "method"), "REFER");
    EXPECT_EQ(attr(refer, "host"), "192.0.2.20");
    EXPECT_EQ(h(refer, "Refer-To"), "Refer-To: <urn:X-cisco-remotecc:token-registration>");
    EXPECT_EQ(h(refer, "CSeq"), "CSeq: 1 REFER");
    EXPECT_EQ(h(refer, "Expires"), "");
    EXPECT_NE(h(refer, "Call-ID"), h(reg, "Call-ID"));
    EXPECT_NE(h(refer, "Call-ID"), token_call_id);  // a new one each time
    token_call_id = h(refer, "Call-ID");
  }
  EXPECT_TRUE(results.empty());  // nothing answered yet
}

TEST_F(ServerGroupServer, RegisterResults) {
  struct row {
    const char* code;
    const char* phrase;
    const char* extra;
    const char* result;
  };
  const row rows[] = {
      {"200", "OK", "", "register Ok"},
      {"403", "Forbidden", "", "register Unauthorized"},
      {"500", "Server Internal Error", "", "register Error"},
      {"423", "Interval Too Brief", "", "register Error"},
      {"423", "Interval Too Brief", "Min-Expires: 300\r\n", "register Error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    results.clear();
    arm();
    server->requestedExpires = "300";
    server->sendRegister();
    run();
    answer("100", "Trying");
    EXPECT_TRUE(results.empty());
    answer(r.code, r.phrase, r.extra);
    EXPECT_EQ(results, std::vector<std::string>{r.result});
  }
}

TEST_F(ServerGroupServer, IntervalTooBriefIsRepeatedOnceWithMinExpires) {
  arm();
  server->sendRegister();
  run();
  answer("423", "Interval Too Brief", "Min-Expires: 600\r\n");
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(h(*last_request(), "Expires"), "Expires: 600");
  answer("423", "Interval Too Brief", "Min-Expires: 600\r\n");
  EXPECT_EQ(results, std::vector<std::string>{"register Error"});
}

TEST_F(ServerGroupServer, GrantedExpiry) {
  struct row {
    const char* extra;
    uint32_t seconds;
  };
  const row rows[] = {
      {"", 300},
      {"Expires: 10\r\n", 30},
      {"Expires: 100000\r\n", 86400},
      // Another device's lone binding is not ours: its 40 s are not our expiry.
      {"Contact: <sip:alice@198.51.100.4;rinstance=OTHER>;expires=40\r\n", 300},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.extra);
    results.clear();
    arm();
    server->sendRegister();
    run();
    answer("200", "OK", r.extra);
    EXPECT_EQ(results, std::vector<std::string>{"register Ok"});
    EXPECT_EQ(server->millisecondsUntilExpiry(), r.seconds * 1000);
    EXPECT_NE(attr(shared->getCurrentContact()["Uri"], "host"), "198.51.100.4");
  }
  // Our own binding's parameter wins.
  arm();
  server->sendRegister();
  run();
  answer("200", "OK", echoed_contact(*last_request(), "1200") + "Expires: 600\r\n");
  EXPECT_EQ(server->millisecondsUntilExpiry(), 1200000u);
}

TEST_F(ServerGroupServer, PingAndUnregisterResults) {
  // Each result empties the slot: the callback is set anew before each ping.
  for (const char* code : {"403", "200", "404"}) {
    arm();
    server->sendPing();
    run();
    answer(code, "X");
  }
  server->sendPing();  // no callback set: the answer reaches nobody
  run();
  answer("200", "OK");
  arm();
  server->sendPing();
  run();
  run_for(32000);  // no answer: the transaction times out
  EXPECT_EQ(results, (std::vector<std::string>{"ping Unauthorized", "ping Ok", "ping Error", "ping Timeout"}));
}

TEST_F(ServerGroupServer, TokenResults) {
  struct row {
    const char* code;
    const char* extra;
    const char* result;
    uint32_t try_later_ms;
  };
  const row rows[] = {
      {"202", "", "token Token", 0},
      {"486", "Retry-After: 900\r\n", "token Try Later", 600000},
      {"486", "Retry-After: 30\r\n", "token Try Later", 30000},
      {"486", "", "token Error", 0},
      {"200", "", "token Error", 0},
      {"500", "", "token Error", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.code) + " " + r.extra);
    results.clear();
    server->cancel();
    arm();
    server->sendTokenRequest();
    run();
    answer(r.code, "X", r.extra);
    EXPECT_EQ(results, std::vector<std::string>{r.result});
    EXPECT_EQ(server->millisecondsUntilTryLater(), r.try_later_ms);
  }
  // A time-out is an error for the token request, a Timeout for REGISTER.
  results.clear();
  arm();
  server->sendTokenRequest();
  server->sendRegister();
  run();
  run_for(32000);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_NE(std::find(results.begin(), results.end(), "token Error"), results.end());
  EXPECT_NE(std::find(results.begin(), results.end(), "register Timeout"), results.end());
}

TEST_F(ServerGroupServer, CancelWithdrawsEverythingAndSendsNothing) {
  arm();
  server->sendRegister();
  server->sendPing();
  server->sendTokenRequest();
  run();
  server->cancel();
  run_for(64000);
  EXPECT_TRUE(results.empty());
  for (auto& s : transport->sent) EXPECT_NE(attr(*s.message, "method"), "CANCEL");
  EXPECT_EQ(server->millisecondsUntilExpiry(), 0u);
  EXPECT_EQ(std::string(server->lastResponseText.view()), "");
}
