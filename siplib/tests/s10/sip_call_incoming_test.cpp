// Incoming calls over the real transaction layer: the answers to the
// INVITE, the early dialog, CANCEL, the call an accepted INVITE becomes and
// its 2xx retransmitted until the ACK.
#include "SipText.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_sdp.h"
#include "sip_call_support.h"

using namespace sip_call_test;

namespace {

class SipIncomingCalls : public SipCallFixture {
 protected:
  Sip::IncomingCall& only() {
    EXPECT_EQ(incoming.size(), 1u);
    return *incoming.back();
  }
  notice_counter incoming_notices;
  void watch_incoming(Sip::IncomingCall& c) {
    incoming_notices.arm = [&c](kivo::auto_ptr<kivo::message> m) { c.notifyStateChanged(std::move(m)); };
    c.notifyStateChanged(incoming_notices.make());
  }
  // The ACK of our 200, with an optional body.
  void ack(const std::string& body = "") { receive_in_dialog("ACK", 1, body); }
};

}  // namespace

TEST_F(SipIncomingCalls, TheIncomingCallsStatesAndTheirResponses) {
  struct row {
    const char* name;
    std::string body;
    void (*act)(Sip::IncomingCall&);
    Sip::IncomingCall::State state;
    const char* code;  // last response to the INVITE ("" none)
  };
  const row rows[] = {
      {"ringing", sdp_text(), [](Sip::IncomingCall& c) { c.ringing(); }, Sip::IncomingCall::Incoming, "180"},
      {"busy", sdp_text(), [](Sip::IncomingCall& c) { c.rejectBusy(Sip::Warning(), {}); }, Sip::IncomingCall::Rejected,
       "486"},
      {"unavailable", "", [](Sip::IncomingCall& c) { c.rejectTemporarilyUnavailable(Sip::Warning()); },
       Sip::IncomingCall::Rejected, "480"},
      {"redirect", sdp_text(),
       [](Sip::IncomingCall& c) {
         Sip::Address a;
         a.user = kivo::stable_string(kivo::string_ref("carol"));
         c.redirect(a);
       },
       Sip::IncomingCall::Forwarded, "302"},
      {"ignore", sdp_text(), [](Sip::IncomingCall& c) { c.ignore(); }, Sip::IncomingCall::Ignored, ""},
      {"bad sdp", "no sdp at all", nullptr, Sip::IncomingCall::Failed, "488"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    settings->Optional.DomainPort = "5070";
    make_incoming();
    incoming_notices.count = 0;
    receive_invite(r.body);
    Sip::IncomingCall& call = only();
    watch_incoming(call);
    if (r.act) r.act(call);
    run();
    EXPECT_EQ(call.state(), r.state);
    EXPECT_EQ(incoming_notices.count, r.act && r.state != Sip::IncomingCall::Incoming ? 1 : 0);
    EXPECT_EQ(answer_code(1, "INVITE"), r.code);
    if (std::string(r.code) == "302")
      EXPECT_EQ(header_line(*last("302"), "Contact"), "Contact: <sip:carol@example.com:5070>");
    if (std::string(r.code) == "488")
      EXPECT_NE(header_line(*last("488"), "Warning")
                    .find(" \"Unable to parse the body. It is either a bug in our software or the body is not RFC "
                          "4566 compliant.\""),
                std::string::npos);
  }
}

TEST_F(SipIncomingCalls, CancelAndByeInTheEarlyDialogMissTheCall) {
  for (const bool by_bye : {false, true}) {
    SCOPED_TRACE(by_bye);
    renew();
    make_incoming();
    receive_invite(sdp_text());
    Sip::IncomingCall& call = only();
    call.ringing();
    run();
    if (by_bye) {
      receive_in_dialog("BYE", 2, "", "Reason: SIP;cause=200;text=\"elsewhere\"\r\n");
      EXPECT_EQ(header_line(*last("200"), "CSeq"), "CSeq: 2 BYE");
    } else {
      Owned cancel = sip_transaction_test::parse(
          "CANCEL sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=" + peer_branch_prefix +
          "1\r\nFrom: <sip:bob@example.org>;tag=peer-tag\r\nTo: <sip:alice@example.com>\r\nCall-ID: call-in-1\r\n"
          "CSeq: 1 CANCEL\r\nReason: SIP;cause=200;text=\"elsewhere\"\r\nContent-Length: 0\r\n\r\n",
          "udp", "192.0.2.20", "5060");
      Owned other(new tree(*cancel));
      (*other)["Headers"]["Via-List"]["Via"]["Params"].attributes.set("branch", "z9hG4bKother");
      EXPECT_FALSE(call.cancelMatches(*other));
      EXPECT_TRUE(call.cancelMatches(*cancel));
      run();
    }
    EXPECT_EQ(call.state(), Sip::IncomingCall::Missed);
    EXPECT_EQ(std::string(call.reason().text.view()), "elsewhere");
    EXPECT_EQ(answer_code(1, "INVITE"), "487");
  }
}

TEST_F(SipIncomingCalls, RequestsInTheEarlyDialogGetTheirAnswers) {
  struct row {
    const char* method;
    const char* extra;
    bool remote_control;
    const char* code;
    int talk;
  };
  const row rows[] = {
      {"UPDATE", "", false, "501", 0},
      {"INFO", "", false, "501", 0},
      {"INVITE", "", false, "500", 0},
      {"NOTIFY", "Event: TALK\r\n", true, "200", 1},
      {"NOTIFY", "Event: talk\r\n", false, "489", 0},
      {"NOTIFY", "Event: hold\r\n", true, "489", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + r.extra);
    renew();
    settings->Optional.EnableBroadsoftRemoteControl = r.remote_control;
    settings->Optional.EnableEarlySessionUpdates = true;
    make_incoming();
    receive_invite(sdp_text());
    Sip::IncomingCall& call = only();
    notice_counter talk;
    talk.arm = [&call](kivo::auto_ptr<kivo::message> m) { call.notifyTalkRequested(std::move(m)); };
    call.notifyTalkRequested(talk.make());
    call.ringing();
    run();
    receive_in_dialog(r.method, 2, "", r.extra);
    const tree* answer = last(r.code);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(header_line(*answer, "CSeq"), std::string("CSeq: 2 ") + r.method);
    if (std::string(r.code) == "500") {
      const std::string ra = header_line(*answer, "Retry-After");
      ASSERT_EQ(ra.size(), std::string("Retry-After: 1").size()) << ra;
      EXPECT_GE(ra.back(), '1');
      EXPECT_LE(ra.back(), '9');
    }
    EXPECT_EQ(talk.count, r.talk);
    EXPECT_EQ(call.state(), Sip::IncomingCall::Incoming);
    // The 180 advertises the early-session options and, with remote
    // control, the talk and hold events.
    EXPECT_NE(header_line(*last("180"), "Allow").find("UPDATE"), std::string::npos);
    EXPECT_EQ(header_line(*last("180"), "Allow-Events") == "Allow-Events: talk, hold", r.remote_control);
  }
}

TEST_F(SipIncomingCalls, AnAcceptedCallResendsIts200UntilTheAckAndEndsWithoutOne) {
  make_incoming();
  receive_invite(sdp_text(6000));
  tree supported(kivo::string_ref("Supported-List"));
  supported.add("timer");
  tree x1(kivo::string_ref("X-Extra"), kivo::string_ref("1"));
  tree x2(kivo::string_ref("X-Extra"), kivo::string_ref("2"));
  auto call = only().accept(*sdp(5000), "Test", {supported, x1, x2});
  ASSERT_TRUE(call);
  watch(*call);
  EXPECT_EQ(only().state(), Sip::IncomingCall::Accepted);
  EXPECT_EQ(call->state(), Sip::Call::Established);
  ASSERT_NE(call->theirOffer(), nullptr);
  run();
  const tree& ok = *last("200");
  EXPECT_EQ(header_line(ok, "Supported"), "Supported: timer");
  const std::string text = wire(ok);
  const size_t first = text.find("X-Extra: 1"), second = text.find("X-Extra: 2");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(body_of(ok).find("m=audio 5000"), std::string::npos);
  run_for(32000);
  EXPECT_EQ(sent_times("200"), (std::vector<int64_t>{0, 2000, 6000, 10000, 14000, 18000, 22000, 26000, 30000}));
  EXPECT_EQ(call->state(), Sip::Call::Terminated);
  ASSERT_EQ(count("BYE"), 1u);
  EXPECT_EQ(sent_times("BYE"), (std::vector<int64_t>{32000}));
}

TEST_F(SipIncomingCalls, TheAckStopsTheResendsAndCarriesTheAnswerToOurOffer) {
  struct row {
    const char* name;
    bool offer_in_invite;
    std::string ack_body;
    Sip::Call::State state;
    const char* error;
  };
  const row rows[] = {
      {"answered offer", true, "", Sip::Call::Established, ""},
      {"our offer answered", false, sdp_text(6006), Sip::Call::Established, ""},
      {"our offer unanswered", false, "", Sip::Call::Error, "Their answer is missing SDP body."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    make_incoming();
    receive_invite(r.offer_in_invite ? sdp_text(6000) : "");
    auto call = only().accept(*sdp(5000), "Test", {});
    EXPECT_EQ(call->state(), r.offer_in_invite ? Sip::Call::Established : Sip::Call::Trying);
    run_for(2500);
    ack(r.ack_body);
    ack(r.ack_body);  // a repeated ACK changes nothing
    run_for(40000);
    EXPECT_EQ(sent_times("200"), (std::vector<int64_t>{0, 2000}));
    EXPECT_EQ(call->state(), r.state);
    const kivo::error_stack e = call->error();
    EXPECT_EQ(e.empty() ? std::string() : std::string(e[0].note.view()), r.error);
    EXPECT_EQ(count("BYE") > 0, r.state == Sip::Call::Error);
    if (!r.ack_body.empty()) {
      ASSERT_NE(call->theirAnswer(), nullptr);
      EXPECT_EQ(std::string(call->theirAnswer()->media[0]->line.port.view()), "6006");
    }
  }
}

TEST_F(SipIncomingCalls, TheReplacesKeyNeedsAllThreePartsAndMatchesTheDialogInAnyCase) {
  make_incoming();
  receive_invite(sdp_text(), "Replaces: abc@host;to-tag=T1;from-tag=F1\r\n");
  peer_call_id = "call-in-2";
  peer_tag = "peer-2";
  receive_invite(sdp_text(), "Replaces: abc@host;to-tag=T1\r\n");
  ASSERT_EQ(incoming.size(), 2u);
  EXPECT_EQ(std::string(incoming[0]->replaces().view()), "abc@hostT1F1");
  EXPECT_EQ(std::string(incoming[1]->replaces().view()), "");
  const std::string key(shared->findDialog(*shared->dialogs.begin()->second->dialog)->key().view());
  std::string upper = key;
  for (char& c : upper) c = char(toupper(c));
  bool matched = false;
  for (auto& c : incoming) matched = matched || c->replacesMatch(kivo::string_ref(upper.c_str()));
  EXPECT_TRUE(matched);
  EXPECT_FALSE(incoming[0]->replacesMatch("nothing"));
  EXPECT_EQ(monikers->size(), 2);
  incoming.pop_back();
  EXPECT_EQ(monikers->size(), 1);
}
