// INFO and NOTIFY in a call, remote call control and the hold indications
// of our offers, and transfer by REFER in both roles, over the real
// transaction layer in virtual time.
#include "SipText.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_sdp.h"
#include "sip_call_support.h"

using namespace sip_call_test;

namespace {

const char* const contact = "Contact: <sip:bob@192.0.2.30:5070>\r\n";
const char* const sdp_type = "Content-Type: application/sdp\r\n";

class SipCallInDialog : public SipCallFixture {
 protected:
  std::vector<int> outcomes;  // 1 success, 0 failure
  Sip::Call::TransferDone record_outcome() {
    return [this](bool ok) { outcomes.push_back(ok ? 1 : 0); };
  }
  void sipfrag_notify(int cseq, const std::string& status) {
    receive_in_dialog("NOTIFY", cseq, "SIP/2.0 " + status + "\r\n",
                      "Event: refer\r\nSubscription-State: active\r\nContent-Type: message/sipfrag\r\n");
  }
};

}  // namespace

TEST_F(SipCallInDialog, InfoGoesOutWithOrWithoutBodyAndReceivedInfoReachesTheCallback) {
  auto call = established();
  call->writeINFO("", "ignored");
  call->writeINFO("application/dtmf-relay", "Signal=5\r\nDuration=160\r\n");
  run();
  const auto infos = sent("INFO");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(header_line(*infos[0], "Content-Type"), "");
  EXPECT_EQ(body_of(*infos[0]), "");
  EXPECT_EQ(header_line(*infos[1], "Content-Type"), "Content-Type: application/dtmf-relay");
  EXPECT_EQ(body_of(*infos[1]), "Signal=5\r\nDuration=160\r\n");
  respond_to(*infos[0], "200", "OK", "X-Seen: yes\r\n");
  ASSERT_NE(call->findSipHeader("X-Seen"), nullptr);

  std::vector<std::string> received;
  receive_in_dialog("INFO", 2, "", "X-Dropped: 1\r\n");
  EXPECT_EQ(answer_code(2, "INFO"), "200");
  call->notifyINFO([&](Owned q) { received.push_back(header_line(*q, "CSeq")); });
  receive_in_dialog("INFO", 3, "picture_fast_update", "Content-Type: application/media_control+xml\r\n");
  EXPECT_EQ(answer_code(3, "INFO"), "200");
  EXPECT_EQ(received, std::vector<std::string>{"CSeq: 3 INFO"});
  call->cancelINFO();
  receive_in_dialog("INFO", 4);
  EXPECT_EQ(received.size(), 1u);
}

TEST_F(SipCallInDialog, NotifyPackagesAndRemoteControl) {
  struct row {
    const char* event;
    bool remote_control;
    const char* code;
    int holds, unholds;
  };
  const row rows[] = {
      {"Event: HoLd\r\n", true, "200", 1, 0},
      {"Event: talk\r\n", true, "200", 0, 1},
      {"Event: hold\r\n", false, "489", 0, 0},
      {"Event: presence\r\n", true, "489", 0, 0},
      {"", true, "489", 0, 0},
      {"Event: refer\r\n", true, "200", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.event);
    renew();
    settings->Optional.EnableBroadsoftRemoteControl = r.remote_control;
    auto call = established();
    notice_counter holds, unholds;
    call->notifyRemoteControlHoldRequest(holds.make());
    call->notifyRemoteControlUnholdRequest(unholds.make());
    receive_in_dialog("NOTIFY", 2, "", r.event);
    EXPECT_EQ(answer_code(2, "NOTIFY"), r.code);
    // A second one before the owner installs the notice again reaches nobody.
    receive_in_dialog("NOTIFY", 3, "", r.event);
    EXPECT_EQ(answer_code(3, "NOTIFY"), r.code);
    EXPECT_EQ(holds.count, r.holds);
    EXPECT_EQ(unholds.count, r.unholds);
  }
}

TEST_F(SipCallInDialog, OurOffersCarryHoldResumeAndSessionPersistenceIndications) {
  renew();
  settings->Optional.Cisco.EnableFeatureHold = true;
  settings->Optional.Cisco.EnableSessionPersistency = true;
  auto call = established();
  struct step {
    std::string sdp_extra;  // after the first audio line
    bool network_change;
    const char* call_info;  // the Call-Info lines of the re-INVITE
  };
  const step steps[] = {
      {"a=sendonly\r\n", false, "Call-Info: <urn:X-cisco-remotecc:hold>"},
      {"a=inactive\r\n", false, ""},
      {"a=sendrecv\r\n", true,
       "Call-Info: <urn:X-cisco-remotecc:resume>\r\nCall-Info: <urn:X-cisco-remotecc:callinfo>;sessionpersist"},
      {"a=sendrecv\r\n", false, ""},
  };
  int n = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(n++);
    if (s.network_change) {
      shared->networkParametersChanged();
      run();
    }
    auto offer = sdp(5100, s.sdp_extra);
    call->makeOffer(*offer, kivo::auto_ptr<kivo::message>());
    run();
    const tree& reinvite = *last("INVITE");
    const std::string text = wire(reinvite);
    std::string lines;
    for (size_t at = text.find("\r\nCall-Info:"); at != std::string::npos; at = text.find("\r\nCall-Info:", at + 2)) {
      if (!lines.empty()) lines += "\r\n";
      lines += text.substr(at + 2, text.find("\r\n", at + 2) - at - 2);
    }
    EXPECT_EQ(lines, s.call_info);
    respond("INVITE", "200", "OK", std::string(contact) + sdp_type, "peer-tag", true, sdp_text(6000));
    ASSERT_EQ(call->inviteState(), Sip::Call::Idle);
  }
}

TEST_F(SipCallInDialog, AnAudioStreamWithPortZeroIsSkippedWhenTellingHold) {
  renew();
  settings->Optional.Cisco.EnableFeatureHold = true;
  auto call = established();
  auto offer = sdp(0, "m=audio 5102 RTP/AVP 0\r\na=sendonly\r\n");
  call->makeOffer(*offer, kivo::auto_ptr<kivo::message>());
  run();
  EXPECT_EQ(header_line(*last("INVITE"), "Call-Info"), "Call-Info: <urn:X-cisco-remotecc:hold>");
}

TEST_F(SipCallInDialog, OurTransferReportsTheOutcomeOfTheReferAndTheTransfereesNotify) {
  struct row {
    const char* name;
    bool wait;
    std::vector<std::string> steps;  // "refer:<code>", "notify:<status>", "wait:<ms>"
    std::vector<int> outcomes;
  };
  const row rows[] = {
      {"no wait, 202", false, {"refer:202", "notify:503 Service Unavailable"}, {1}},
      {"no wait, 603", false, {"refer:603"}, {0}},
      {"100 then 200", true, {"refer:202", "notify:100 Trying", "notify:200 OK"}, {1}},
      {"no final notify", true, {"refer:202", "wait:29999", "notify:180 Ringing", "wait:1"}, {0}},
      {"notify first", true, {"notify:200 OK", "refer:202"}, {1}},
      {"401 ignored, 407 fails", true, {"refer:202", "notify:401 Unauthorized", "notify:407 Proxy"}, {0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    settings->Optional.WaitForTransferConfirmation = r.wait;
    auto call = established();
    outcomes.clear();
    Sip::Address target;
    target.user = kivo::stable_string(kivo::string_ref("carol"));
    target.host = kivo::stable_string(kivo::string_ref("example.com"));
    call->transferTo(target, "", record_outcome());
    run();
    const tree& refer = *last("REFER");
    EXPECT_EQ(header_line(refer, "Refer-To"), "Refer-To: <sip:carol@example.com>");
    EXPECT_EQ(header_line(refer, "Referred-By"), "Referred-By: <sip:alice@example.com>");
    int cseq = 2;
    for (const std::string& s : r.steps) {
      const std::string arg = s.substr(s.find(':') + 1);
      if (s.rfind("refer:", 0) == 0) respond_to(refer, arg, "Phrase");
      if (s.rfind("notify:", 0) == 0) sipfrag_notify(cseq++, arg);
      if (s.rfind("wait:", 0) == 0) run_for(std::stoi(arg));
    }
    run();
    EXPECT_EQ(outcomes, r.outcomes);
    run_for(60000);
    EXPECT_EQ(outcomes, r.outcomes);
  }
}

TEST_F(SipCallInDialog, ASecondTransferWithdrawsTheFirstOnesConfirmationTimeOut) {
  auto call = established();
  Sip::Address target;
  target.user = kivo::stable_string(kivo::string_ref("carol"));
  target.host = kivo::stable_string(kivo::string_ref("example.com"));
  std::vector<int> first;
  call->transferTo(target, "", [&](bool ok) { first.push_back(ok); });
  run();
  respond("REFER", "202", "Accepted");
  run_for(20000);
  call->transferTo(target, "", record_outcome());
  run();
  respond("REFER", "202", "Accepted");
  run_for(10000);  // 30 s after the first 202
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(first.empty());
  run_for(15000);  // 45 s
  sipfrag_notify(2, "200 OK");
  EXPECT_EQ(outcomes, std::vector<int>{1});
  EXPECT_TRUE(first.empty());
}

TEST_F(SipCallInDialog, AMultipartNotifyUsesItsLastSipfragPart) {
  auto call = established();
  Sip::Address target;
  target.user = kivo::stable_string(kivo::string_ref("carol"));
  target.host = kivo::stable_string(kivo::string_ref("example.com"));
  call->transferTo(target, "", record_outcome());
  run();
  respond("REFER", "202", "Accepted");
  const std::string body =
      "--b1\r\nContent-Type: message/sipfrag\r\n\r\nSIP/2.0 200 OK\r\n"
      "--b1\r\nContent-Type: message/sipfrag\r\n\r\nSIP/2.0 486 Busy Here\r\n--b1--\r\n";
  receive_in_dialog("NOTIFY", 2, body, "Event: refer\r\nContent-Type: multipart/mixed;boundary=b1\r\n");
  EXPECT_EQ(outcomes, std::vector<int>{0});
}

TEST_F(SipCallInDialog, AnAttendedTransferNamesTheOtherCallsDialogInTheReferTo) {
  auto call = established();
  auto consultation = place();
  respond("INVITE", "200", "OK", std::string(contact) + sdp_type, "consult-tag", true, sdp_text(6100));
  ASSERT_EQ(consultation->state(), Sip::Call::Established);
  const std::string value(consultation->replacesValue().view());
  const std::string call_id(consultation->callId().view());
  EXPECT_EQ(value, call_id + ";to-tag=consult-tag;from-tag=" + our_tag);
  Sip::Address target;
  target.user = kivo::stable_string(kivo::string_ref("carol"));
  target.host = kivo::stable_string(kivo::string_ref("example.com"));
  call->transferTo(target, *consultation, record_outcome());
  run();
  const std::string refer_to = header_line(*last("REFER"), "Refer-To");
  EXPECT_EQ(refer_to.find("Refer-To: <sip:carol@example.com?Replaces="), 0u) << refer_to;
  EXPECT_NE(refer_to.find("to-tag%3Dconsult-tag"), std::string::npos) << refer_to;
  EXPECT_LT(refer_to.find("to-tag"), refer_to.find("from-tag"));
}

TEST_F(SipCallInDialog, AnIncomingReferIsCheckedOfferedAndAcceptedAndTheNewCallReportsBack) {
  auto call = established();
  const char* good = "Refer-To: <sip:carol@example.com?REPLACES=abc%40host%3Bto-tag%3DT1%3Bfrom-tag%3DF1>\r\n"
                     "Referred-By: <sip:bob@example.org>\r\n";
  receive_in_dialog("REFER", 2, "", good);
  EXPECT_EQ(answer_code(2, "REFER"), "488");  // nobody listens
  notice_counter offered;
  call->notifyTransferOffered(offered.make());
  receive_in_dialog("REFER", 3, "", "Refer-To: <sip:example.com>\r\nReferred-By: <sip:bob@example.org>\r\n");
  EXPECT_EQ(answer_code(3, "REFER"), "400");
  receive_in_dialog("REFER", 4, "", "Refer-To: <sip:carol@example.com>\r\n");
  EXPECT_EQ(answer_code(4, "REFER"), "400");
  receive_in_dialog("REFER", 5, "", good);
  EXPECT_EQ(answer_code(5, "REFER"), "");
  EXPECT_EQ(offered.count, 1);
  receive_in_dialog("REFER", 6, "", good);
  EXPECT_EQ(answer_code(6, "REFER"), "491");
  EXPECT_EQ(std::string(call->transferOffer().user.view()), "carol");

  Sip::Call::TransferContext context;
  call->acceptTransferOffer(context);
  run();
  EXPECT_EQ(answer_code(5, "REFER"), "202");
  ASSERT_TRUE(context.referringCall);
  EXPECT_EQ(context.referringCall->call, call.get());
  EXPECT_EQ(std::string(context.replaces.data.view()), "abc@host;to-tag=T1;from-tag=F1");

  auto p = kivo::auto_ptr<Sip::Call::Parameters>(new Sip::Call::Parameters);
  p->target = call->transferOffer();
  p->offer = sdp(5200);
  auto transferred = kivo::auto_ptr<Sip::Call>(new Sip::Call(*shared, std::move(p), "Test", std::move(context)));
  run();
  const tree& invite = *last("INVITE");
  EXPECT_EQ(header_line(invite, "Referred-By"), "Referred-By: <sip:bob@example.org>");
  EXPECT_EQ(header_line(invite, "Replaces"), "Replaces: abc@host;to-tag=T1;from-tag=F1");
  respond("INVITE", "180", "Ringing", contact, "new-tag");
  respond("INVITE", "200", "OK", std::string(contact) + sdp_type, "new-tag", true, sdp_text(6200));
  const auto notifies = sent("NOTIFY");
  ASSERT_EQ(notifies.size(), 2u);
  EXPECT_EQ(header_line(*notifies[0], "Event"), "Event: refer");
  EXPECT_EQ(header_line(*notifies[0], "Subscription-State"), "Subscription-State: active");
  EXPECT_EQ(header_line(*notifies[0], "Content-Type"), "Content-Type: message/sipfrag");
  EXPECT_EQ(body_of(*notifies[0]), "SIP/2.0 180 Ringing\r\n");
  EXPECT_EQ(header_line(*notifies[1], "Subscription-State"), "Subscription-State: terminated");
  EXPECT_EQ(body_of(*notifies[1]), "SIP/2.0 200 OK\r\n");
  EXPECT_EQ(transferred->state(), Sip::Call::Established);
  EXPECT_EQ(call->state(), Sip::Call::Terminated);
  // The transferor's call is gone: the new call's handle sees it.
  auto handle = call->makeHandle();
  call.reset();
  EXPECT_EQ(handle->call, nullptr);
}
