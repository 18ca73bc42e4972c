// Offer/answer of an established call: their re-INVITE and UPDATE in each
// invite state, glare, our re-INVITE and its answers, the resend after
// 500, and the re-INVITE queued behind the ACK of our 200.
#include "SipText.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_sdp.h"
#include "sip_call_support.h"

using namespace sip_call_test;

namespace {

const char* const contact = "Contact: <sip:bob@192.0.2.30:5070>\r\n";
const char* const sdp_type = "Content-Type: application/sdp\r\n";

class SipCallOffers : public SipCallFixture {
 protected:
  // Brings the call into an invite state.
  void enter(Sip::Call& call, Sip::Call::InviteState s, int& cseq) {
    switch (s) {
      case Sip::Call::Idle:
        break;
      case Sip::Call::Offering:
        call.makeOffer(*sdp(5010), completed());
        run();
        break;
      case Sip::Call::BeingOffered:
        receive_in_dialog("INVITE", cseq++, sdp_text(6010));
        break;
      case Sip::Call::BeingForcedToOffer:
        receive_in_dialog("INVITE", cseq++);
        break;
      default:
        break;
    }
    ASSERT_EQ(call.inviteState(), s);
  }
  kivo::auto_ptr<kivo::message> completed() { return completed_notices.make(); }
};

}  // namespace

TEST_F(SipCallOffers, TheirRequestsInEachInviteState) {
  struct row {
    Sip::Call::InviteState from;
    const char* method;
    bool body;
    const char* transport;
    const char* code;  // "" no answer yet (or none at all)
    Sip::Call::InviteState to;
    int offer_notices;
  };
  using C = Sip::Call;
  const row rows[] = {
      {C::Idle, "INVITE", true, "udp", "", C::BeingOffered, 1},
      {C::Idle, "INVITE", false, "udp", "", C::BeingForcedToOffer, 1},
      {C::Idle, "UPDATE", true, "udp", "", C::BeingOffered, 1},
      {C::Idle, "UPDATE", false, "udp", "200", C::Idle, 0},
      {C::Offering, "INVITE", true, "udp", "491", C::Offering, 0},
      {C::Offering, "INVITE", false, "udp", "491", C::Offering, 0},
      {C::Offering, "UPDATE", true, "udp", "491", C::Offering, 0},
      {C::Offering, "UPDATE", false, "udp", "200", C::Offering, 0},
      {C::BeingOffered, "INVITE", true, "tcp", "500", C::BeingOffered, 1},
      {C::BeingOffered, "UPDATE", true, "udp", "500", C::BeingOffered, 1},
      {C::BeingForcedToOffer, "INVITE", true, "udp", "500", C::BeingForcedToOffer, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(C::inviteStateName(r.from).view()) + " " + r.method + (r.body ? " sdp " : " ") + r.transport);
    renew();
    offer_notices.count = 0;
    auto call = established();
    int cseq = 2;
    enter(*call, r.from, cseq);
    run();
    const int before = offer_notices.count;
    receive_in_dialog(r.method, cseq, r.body ? sdp_text(6020) : "", "", r.transport);
    EXPECT_EQ(answer_code(cseq, r.method), r.code);
    EXPECT_EQ(call->inviteState(), r.to);
    EXPECT_EQ(offer_notices.count - before + (r.from == C::BeingOffered || r.from == C::BeingForcedToOffer ? 1 : 0),
              r.offer_notices);
    if (std::string(r.code) == "500") {
      const std::string ra = header_line(*last("500"), "Retry-After");
      ASSERT_EQ(ra.size(), std::string("Retry-After: 1").size()) << ra;
      EXPECT_GE(ra.back(), '1');
      EXPECT_LE(ra.back(), '9');
    }
    EXPECT_EQ(call->state(), C::Established);
  }
}

TEST_F(SipCallOffers, AnUnreadableOfferIsRefusedWith415AndAccept) {
  for (const char* method : {"INVITE", "UPDATE"}) {
    SCOPED_TRACE(method);
    renew();
    auto call = established();
    receive_in_dialog(method, 2, "not sdp");
    ASSERT_NE(last("415"), nullptr);
    EXPECT_EQ(header_line(*last("415"), "Accept"), "Accept: application/sdp");
    EXPECT_EQ(call->inviteState(), Sip::Call::Idle);
  }
}

TEST_F(SipCallOffers, AcceptingTheirReinviteRetransmitsUntilTheAckAndASecondOneOverUdpIsIgnored) {
  auto call = established();
  receive_in_dialog("INVITE", 2, sdp_text(6020));
  ASSERT_NE(call->theirOffer(), nullptr);
  call->acceptTheirOffer(*sdp(5020));
  run();
  EXPECT_EQ(answer_code(2, "INVITE"), "200");
  EXPECT_FALSE(call->canMakeOffer() == false);  // answered, ACK pending: an offer may be queued
  // Their second re-INVITE over UDP before our ACK: no answer at all.
  receive_in_dialog("INVITE", 3, sdp_text(6022));
  EXPECT_EQ(answer_code(3, "INVITE"), "");
  // Our offer waits for their ACK.
  call->makeOffer(*sdp(5030), completed());
  run();
  const size_t invites = count("INVITE");
  start = 0;
  run_for(2000);
  EXPECT_EQ(count("INVITE"), invites);
  receive_in_dialog("ACK", 2);
  EXPECT_EQ(count("INVITE"), invites + 1);
  EXPECT_EQ(call->inviteState(), Sip::Call::Offering);
  EXPECT_NE(body_of(*last("INVITE")).find("m=audio 5030"), std::string::npos);
}

TEST_F(SipCallOffers, OurReinviteAndItsAnswers) {
  struct row {
    const char* code;
    const char* extra;
    bool answer;  // the answer to our INVITE stays while the re-INVITE is resent
    size_t invites_after_5s;
  };
  const row rows[] = {
      {"200", "", true, 2},
      {"488", "", false, 2},
      {"500", "Retry-After: 5\r\n", true, 3},
      {"500", "Retry-After: 40\r\n", false, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.code) + r.extra);
    renew();
    completed_notices.count = 0;
    auto call = established();
    ASSERT_TRUE(call->canMakeOffer());
    call->makeOffer(*sdp(5040), completed());
    run();
    EXPECT_FALSE(call->canMakeOffer());
    ASSERT_EQ(count("INVITE"), 2u);
    const std::string body = std::string(r.code) == "200" ? sdp_text(6040) : "";
    respond("INVITE", r.code, "Phrase", std::string(contact) + r.extra + (body.empty() ? "" : sdp_type), "peer-tag", true,
            body);
    const bool retrying = std::string(r.extra) == "Retry-After: 5\r\n";
    EXPECT_EQ(call->inviteState(), retrying ? Sip::Call::Offering : Sip::Call::Idle);
    EXPECT_EQ(completed_notices.count, retrying ? 0 : 1);
    EXPECT_EQ(call->theirAnswer() != nullptr, r.answer);
    EXPECT_EQ(call->reinviteResponseStatusLine(), std::string(r.code) + " Phrase");
    run_for(4999);
    EXPECT_EQ(count("INVITE"), 2u);
    run_for(1);
    EXPECT_EQ(count("INVITE"), r.invites_after_5s);
    // Our ACK of the 2xx, or the transaction layer's of a failure.
    ASSERT_EQ(count("ACK"), 2u);
    EXPECT_EQ(header_line(*last("ACK"), "CSeq"), "CSeq: 2 ACK");
    EXPECT_EQ(call->state(), Sip::Call::Established);
  }
}

TEST_F(SipCallOffers, OurOfferForTheirOfferlessReinviteIsAnsweredInTheAck) {
  auto call = established();
  receive_in_dialog("INVITE", 2);
  ASSERT_EQ(call->inviteState(), Sip::Call::BeingForcedToOffer);
  EXPECT_TRUE(call->canMakeOffer());
  call->makeOffer(*sdp(5050), completed());
  run();
  EXPECT_EQ(answer_code(2, "INVITE"), "200");
  EXPECT_EQ(call->inviteState(), Sip::Call::Offering);
  receive_in_dialog("ACK", 2, sdp_text(6050));
  EXPECT_EQ(call->inviteState(), Sip::Call::Idle);
  EXPECT_EQ(completed_notices.count, 1);
  ASSERT_NE(call->theirAnswer(), nullptr);
}

TEST_F(SipCallOffers, AnUpdateAnswerChangesTheRemoteContactOnlyWhenAllowed) {
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed);
    renew();
    settings->Optional.EnableChangingRemoteContactViaUpdateRequest = allowed;
    auto call = established();
    const Sip::Address before = call->getRemoteContact();
    receive_in_dialog("UPDATE", 2, sdp_text(6060), "P-Asserted-Identity: <sip:dave@example.org>\r\n");
    call->acceptTheirOffer(*sdp(5060));
    run();
    EXPECT_EQ(answer_code(2, "UPDATE"), "200");
    EXPECT_EQ(call->inviteState(), Sip::Call::Idle);
    EXPECT_EQ(!(call->getRemoteContact() == before), allowed);
  }
}

TEST_F(SipCallOffers, ANetworkChangeAbandonsOurReinviteButNotAnOfferAwaitingItsAck) {
  auto call = established();
  call->makeOffer(*sdp(5070), completed());
  run();
  shared->networkParametersChanged();
  run();
  EXPECT_EQ(call->inviteState(), Sip::Call::Idle);
  EXPECT_EQ(completed_notices.count, 1);
  EXPECT_EQ(call->theirAnswer(), nullptr);
  receive_in_dialog("INVITE", 2);
  call->makeOffer(*sdp(5072), completed());
  run();
  shared->networkParametersChanged();
  run();
  EXPECT_EQ(call->inviteState(), Sip::Call::Offering);
  EXPECT_EQ(completed_notices.count, 1);
}
