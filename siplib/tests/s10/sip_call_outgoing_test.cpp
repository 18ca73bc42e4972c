// Outgoing calls over the real transaction layer: every response to the
// INVITE and the state it leads to, the ACK and the BYE of an unusable 2xx,
// redirection, the resend after 500, the INVITE without offer, ending the
// call before and after the answer, and network changes.
#include "SipText.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_sdp.h"
#include "sip_call_support.h"

using namespace sip_call_test;

namespace {

const char* const contact = "Contact: <sip:bob@192.0.2.30:5070>\r\n";
const char* const sdp_type = "Content-Type: application/sdp\r\n";

class SipOutgoingCalls : public SipCallFixture {};

std::string first_error_text(Sip::Call& call) {
  const kivo::error_stack e = call.error();
  return e.empty() ? std::string() : std::string(e[0].note.view());
}

}  // namespace

TEST_F(SipOutgoingCalls, EachFinalResponseLeadsToItsState) {
  struct row {
    const char* name;
    std::vector<std::string> codes;  // responses in order ("302" with Contact)
    Sip::Call::State state;
    const char* error;  // first error's text ("" none, "*" the response)
    size_t invites;
  };
  const row rows[] = {
      {"486", {"486"}, Sip::Call::CalledPartyBusy, "", 1},
      {"600", {"180", "600"}, Sip::Call::CalledPartyBusy, "", 1},
      {"603", {"603"}, Sip::Call::CalledPartyBusy, "", 1},
      {"403", {"403"}, Sip::Call::Unauthorized, "", 1},
      {"380", {"380"}, Sip::Call::RedirectedToAlternativeService, "", 1},
      {"404", {"404"}, Sip::Call::Error, "*", 1},
      {"3xx x4", {"302", "302", "302", "302"}, Sip::Call::Error, "Too many redirections.", 4},
      {"3xx no contact", {"301-"}, Sip::Call::Error, "Missing Contact header.", 1},
      {"500 ra 31", {"500:31"}, Sip::Call::Error, "*", 1},
      {"500 ra x", {"500:x"}, Sip::Call::Error, "*", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    renew();
    make();
    auto call = place();
    for (const std::string& c : r.codes) {
      std::string extra;
      std::string code = c;
      if (code == "302") extra = "Contact: <sip:carol@192.0.2.40>\r\n";
      if (code == "301-") code = "301";
      if (code.rfind("500:", 0) == 0) {
        extra = "Retry-After: " + code.substr(4) + "\r\n";
        code = "500";
      }
      respond("INVITE", code, "Phrase", extra);
    }
    EXPECT_EQ(call->state(), r.state);
    EXPECT_EQ(count("INVITE"), r.invites);
    EXPECT_EQ(count("CANCEL") + count("BYE"), 0u);
    const std::string text = first_error_text(*call);
    if (std::string(r.error) == "*") {
      ASSERT_EQ(call->error().size(), 1);
      EXPECT_EQ(call->error()[0].domain, &Sip::Call::errorDomain());
      EXPECT_EQ(text.find("SIP/2.0 " + std::string(r.codes.back().substr(0, 3)) + " Phrase\n"), 0u) << text;
      EXPECT_EQ(text.find('\r'), std::string::npos);
    } else {
      EXPECT_EQ(text, r.error);
    }
    EXPECT_EQ(call->inviteResponseStatusLine(), r.codes.back().substr(0, 3) + " Phrase");
  }
}

TEST_F(SipOutgoingCalls, RedirectionsGoToTheContactThroughTheOutboundProxyOrDirectly) {
  for (const bool proxy : {true, false}) {
    SCOPED_TRACE(proxy);
    renew();
    settings->RouteSet[0] = route("192.0.2.10", "5060", "udp", proxy);
    make();
    auto call = place();
    respond("INVITE", "302", "Moved Temporarily", "Contact: <sip:carol@192.0.2.40:5080>\r\n");
    ASSERT_EQ(count("INVITE"), 2u);
    const tree& second = *last("INVITE");
    EXPECT_EQ(attr(second, "uri"), "sip:carol@192.0.2.40:5080");
    EXPECT_EQ(attr(second, "host"), proxy ? "192.0.2.10" : "192.0.2.40");
    EXPECT_EQ(header_line(second, "To"), "To: <sip:carol@192.0.2.40:5080>");
    EXPECT_EQ(call->state(), Sip::Call::Trying);
  }
}

TEST_F(SipOutgoingCalls, A500WithRetryAfterSendsAFreshInviteAfterThatManySeconds) {
  make();
  auto call = place();
  const std::string first_call_id(last("INVITE")->operator[]("Headers")["Call-ID"].data.view());
  respond("INVITE", "500", "Server Internal Error", "Retry-After: 3\r\n");
  EXPECT_EQ(count("INVITE"), 1u);
  run_for(2999);
  EXPECT_EQ(count("INVITE"), 1u);
  run_for(1);
  ASSERT_EQ(count("INVITE"), 2u);
  EXPECT_NE(std::string((*last("INVITE"))["Headers"]["Call-ID"].data.view()), first_call_id);
  EXPECT_EQ(call->state(), Sip::Call::Trying);
  EXPECT_EQ(state_notices.count, 0);
  respond("INVITE", "500", "Server Internal Error", "Retry-After: 0\r\n");
  EXPECT_EQ(count("INVITE"), 3u);
}

TEST_F(SipOutgoingCalls, AnEarlyAnswerStandsForA2xxWithoutBodyAndRingingPostsAgain) {
  make();
  auto call = place();
  respond("INVITE", "181", "Call Is Being Forwarded", std::string(contact) + sdp_type, "peer-tag", true, sdp_text(6000));
  EXPECT_EQ(call->state(), Sip::Call::Trying);
  EXPECT_EQ(call->theirAnswer(), nullptr);
  respond("INVITE", "183", "Session Progress", std::string(contact) + sdp_type, "peer-tag", true, sdp_text(6002));
  EXPECT_EQ(call->state(), Sip::Call::Ringing);
  EXPECT_EQ(state_notices.count, 1);
  respond("INVITE", "180", "Ringing", contact);
  EXPECT_EQ(state_notices.count, 2);
  ASSERT_NE(call->theirAnswer(), nullptr);
  EXPECT_EQ(std::string(call->theirAnswer()->media[0]->line.port.view()), "6002");
  respond("INVITE", "200", "OK", contact);
  EXPECT_EQ(call->state(), Sip::Call::Established);
  EXPECT_EQ(count("ACK"), 1u);
  EXPECT_EQ(count("BYE"), 0u);
  EXPECT_FALSE(call->callId().empty());
  EXPECT_NE(call->findSipHeader("Contact-List"), nullptr);
  // Ending it with a warning: the BYE carries it.
  Sip::Call::end(std::move(call), Sip::Warning(kivo::string_ref("Going away")));
  run();
  ASSERT_EQ(count("BYE"), 1u);
  EXPECT_EQ(header_line(*last("BYE"), "Warning").find("Warning: 399"), 0u);
}

TEST_F(SipOutgoingCalls, AnUnusable2xxIsAcknowledgedThenEndedAndTheMaskedTextIsTheError) {
  struct row {
    std::string body;
    const char* text_start;
  };
  const row rows[] = {
      {"", "Their answer is missing SDP body."},
      {"garbage\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n",
       "Their answer contains ill-formed SDP body:\ngarbage\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text_start);
    renew();
    make();
    auto call = place();
    respond("INVITE", "200", "OK", std::string(contact) + (r.body.empty() ? "" : sdp_type), "peer-tag", true, r.body);
    EXPECT_EQ(call->state(), Sip::Call::Error);
    const std::string text = first_error_text(*call);
    EXPECT_EQ(text.find(r.text_start), 0u) << text;
    EXPECT_EQ(text.find("WVNfX19"), std::string::npos);
    const std::vector<std::string> want = {"INVITE", "ACK", "BYE"};
    std::vector<std::string> methods;
    for (auto& s : transport->sent) methods.push_back(attr(*s.message, "method"));
    EXPECT_EQ(methods, want);
  }
}

TEST_F(SipOutgoingCalls, AnInviteWithoutOfferTakesTheirOfferFromThe2xxAndAnswersInTheAck) {
  make();
  auto call = place(false);
  EXPECT_EQ(body_of(*last("INVITE")), "");
  EXPECT_EQ(call->inviteState(), Sip::Call::ForcingTheirOffer);
  respond("INVITE", "183", "Session Progress", std::string(contact) + sdp_type, "peer-tag", true, sdp_text(6000));
  EXPECT_EQ(call->theirAnswer(), nullptr);
  EXPECT_EQ(call->theirOffer(), nullptr);
  respond("INVITE", "200", "OK", std::string(contact) + sdp_type, "peer-tag", true, sdp_text(6004));
  EXPECT_EQ(call->state(), Sip::Call::Ringing);
  EXPECT_EQ(offer_notices.count, 1);
  ASSERT_NE(call->theirOffer(), nullptr);
  EXPECT_EQ(count("ACK"), 0u);
  call->acceptTheirOffer(*sdp(5002));
  run();
  EXPECT_EQ(call->state(), Sip::Call::Established);
  ASSERT_EQ(count("ACK"), 1u);
  EXPECT_NE(body_of(*last("ACK")).find("m=audio 5002"), std::string::npos);
  EXPECT_EQ(header_line(*last("ACK"), "Content-Type"), "Content-Type: application/sdp");
}

TEST_F(SipOutgoingCalls, RejectingTheirOfferFromThe2xxSendsABareAckAndEndsTheCall) {
  make();
  auto call = place(false);
  respond("INVITE", "200", "OK", std::string(contact) + sdp_type, "peer-tag", true, sdp_text(6004));
  call->rejectTheirOffer();
  run();
  ASSERT_EQ(count("ACK"), 1u);
  EXPECT_EQ(body_of(*last("ACK")), "");
  EXPECT_EQ(call->state(), Sip::Call::Error);
  EXPECT_EQ(first_error_text(*call), "The remote party's offer was rejected.");
  EXPECT_EQ(count("BYE"), 1u);
}

TEST_F(SipOutgoingCalls, DestroyingAnUnansweredCallCancelsItAndA2xxCrossingTheCancelIsAckedAndEnded) {
  make();
  auto call = place();
  respond("INVITE", "180", "Ringing", contact);
  call.reset();
  run();
  ASSERT_EQ(count("CANCEL"), 1u);
  respond("CANCEL", "200", "OK");
  respond("INVITE", "200", "OK", std::string(contact) + sdp_type, "peer-tag", true, sdp_text(6000));
  const std::vector<std::string> want = {"INVITE", "CANCEL", "ACK", "BYE"};
  std::vector<std::string> methods;
  for (auto& s : transport->sent) methods.push_back(attr(*s.message, "method"));
  EXPECT_EQ(methods, want);
  EXPECT_EQ(shared->getActiveCallCount(), 0u);
}

TEST_F(SipOutgoingCalls, ARemoteByeIsAnsweredAndNothingIsSentBack) {
  make();
  auto call = place();
  respond("INVITE", "200", "OK", std::string(contact) + sdp_type, "peer-tag", true, sdp_text(6000));
  ASSERT_EQ(call->state(), Sip::Call::Established);
  receive_in_dialog("BYE", 1);
  ASSERT_NE(last("200"), nullptr);
  EXPECT_EQ(header_line(*last("200"), "CSeq"), "CSeq: 1 BYE");
  EXPECT_EQ(call->state(), Sip::Call::Terminated);
  call.reset();
  run();
  EXPECT_EQ(count("BYE"), 0u);
  // Any method the call does not know is refused and changes nothing.
}

TEST_F(SipOutgoingCalls, UnknownMethodsInTheDialogGet501) {
  make();
  auto call = place();
  respond("INVITE", "200", "OK", std::string(contact) + sdp_type, "peer-tag", true, sdp_text(6000));
  for (const char* method : {"MESSAGE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    receive_in_dialog(method, 2);
    ASSERT_NE(last("501"), nullptr);
    EXPECT_EQ(header_line(*last("501"), "CSeq"), std::string("CSeq: 2 ") + method);
  }
  EXPECT_EQ(call->state(), Sip::Call::Established);
}

TEST_F(SipOutgoingCalls, ANetworkChangeDuringTheInviteRetriesOrFails) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry);
    renew();
    settings->Optional.EnableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall = retry;
    make();
    auto call = place();
    respond("INVITE", "180", "Ringing", contact);
    shared->networkParametersChanged();
    run();
    if (retry) {
      EXPECT_EQ(call->state(), Sip::Call::Ringing);
      ASSERT_EQ(count("CANCEL"), 1u);
      EXPECT_EQ(header_line(*last("CANCEL"), "Reason"),
                "Reason: SIP;cause=200;text=\"Network parameters changed here. Will try again.\"");
      EXPECT_EQ(count("INVITE"), 2u);
    } else {
      EXPECT_EQ(call->state(), Sip::Call::Error);
      EXPECT_EQ(first_error_text(*call), "Network parameters changed in the middle of INVITE transaction.");
    }
  }
}

TEST_F(SipOutgoingCalls, TheInviteCarriesTheParametersAndExtraHeadersOnlyWhereNoneExists) {
  make();
  auto p = kivo::auto_ptr<Sip::Call::Parameters>(new Sip::Call::Parameters);
  p->target.user = kivo::stable_string(kivo::string_ref("bob"));
  p->target.host = kivo::stable_string(kivo::string_ref("EXAMPLE.com"));
  p->offer = sdp(5000);
  p->callId = "preset-call";
  p->fromTag = "preset-tag";
  p->pelcorTag = "pt";
  tree subject(kivo::string_ref("Subject"), kivo::string_ref("hello"));
  tree maxf(kivo::string_ref("Max-Forwards"), kivo::string_ref("3"));
  p->extraHeaders.push_back(subject);
  p->extraHeaders.push_back(maxf);
  auto call = kivo::auto_ptr<Sip::Call>(new Sip::Call(*shared, std::move(p), "Test"));
  run();
  const tree& invite = *last("INVITE");
  EXPECT_EQ(attr(invite, "host"), "192.0.2.10");  // the account's domain keeps the route
  EXPECT_EQ(attr(invite, "uri"), "sip:bob@EXAMPLE.com");
  EXPECT_EQ(header_line(invite, "Call-ID"), "Call-ID: preset-call");
  EXPECT_EQ(header_line(invite, "From").find(";tag=preset-tag") != std::string::npos, true);
  EXPECT_NE(header_line(invite, "To").find("pelcor-tag=pt"), std::string::npos);
  EXPECT_EQ(header_line(invite, "Subject"), "Subject: hello");
  EXPECT_EQ(header_line(invite, "Max-Forwards"), "Max-Forwards: 70");
  EXPECT_NE(body_of(invite).find("m=audio 5000"), std::string::npos);
}

TEST_F(SipOutgoingCalls, SdesKeysAreNotOfferedOverPlainSignalling) {
  const std::string crypto = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
  struct row {
    bool allow;
    const char* ports;
  };
  for (const row r : {row{false, "0,0"}, row{true, "5000,5002"}}) {
    SCOPED_TRACE(r.allow);
    renew();
    settings->Optional.EnableSdesOverUnencryptedChannel = r.allow;
    make();
    auto d = sdp(5000, crypto + "m=video 5002 RTP/AVP 96\r\n" + crypto);
    Sip::Call::disableSdesIfNecessary(*d, *shared, "Test");
    std::string ports = std::string(d->media[0]->line.port.view()) + "," + std::string(d->media[1]->line.port.view());
    EXPECT_EQ(ports, r.ports);
  }
}
