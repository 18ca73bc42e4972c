// fuzz-label: s15
// link: siplib
// Arbitrary Jingle IQs (requests and responses) into a logged-in account's
// Jingle service that holds sessions in every state: an outgoing call
// waiting for its answer, one established, one making an offer, an
// incoming session still settling and one whose call was accepted. Nothing
// crashes; the settle timers and posted steps run for sessions that may be
// gone by then.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "XmppShared.h"
#include "XmppUserAgent.h"
#include "Xmpp_Jingle.h"
#include "kivo_msg_loop.h"
#include "kivo_sdp.h"
#include "platform/message_window.h"

namespace {

const char Audio[] = "v=0\r\no=- 7 7 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\n";
const char AudioVideo[] =
    "v=0\r\no=- 7 7 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\n"
    "m=video 6000 RTP/AVP 31\r\nc=IN IP4 10.0.0.2\r\n";

kivo::sdp::session_description sdpOf(const char* text) {
  kivo::sdp::session_description d;
  kivo::sdp::parse(d, kivo::string_ref(text));
  return d;
}

void feed(Xmpp::Shared& shared, const std::string& text) {
  shared.stream().feed(kivo::string_ref(text.data(), int32_t(text.size())));
  while (platform::pump_pending() > 0) {
  }
}

std::string accept(const std::string& sid, const char* from) {
  return "<iq type='set' id='a" + sid + "' from='" + from + "'><jingle xmlns='urn:xmpp:jingle:1' "
         "action='session-accept' sid='" + sid + "'><content creator='initiator' name='audio'><description "
         "xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'><payload-type id='0'/></description><transport "
         "xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' generation='0' id='c1' "
         "ip='10.0.0.7' port='7000'/></transport></content></jingle></iq>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 15)) return 0;
  static kivo::message_loop loop;
  static kivo::network::communicator2 comm;
  kivo::auto_ptr<Xmpp::Settings> settings(new Xmpp::Settings);
  settings->accountId = "acc";
  settings->userName = "user";
  settings->domain = "example.com";
  Xmpp::UserAgent ua(comm, std::move(settings), "fuzz");
  Xmpp::Jingle jingle(ua.sharedRef());
  ua.setJingle(&jingle);
  Xmpp::Shared& shared = ua.shared();
  shared.enterRegisteredForTest("user@example.com/Vantrel");
  feed(shared, "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
               "version='1.0'>");

  auto call = [&](const char* to) {
    kivo::auto_ptr<Xmpp::CallTarget> target(new Xmpp::CallTarget);
    target->jid.parse(to);
    target->offer = sdpOf(Audio);
    return ua.newCall(std::move(target), "fuzz");
  };
  // Initiating, Idle and MakingOffer outgoing sessions.
  kivo::auto_ptr<Xmpp::Call> trying = call("bob@example.com/pc");
  kivo::auto_ptr<Xmpp::Call> established = call("bob@example.com/pc");
  feed(shared, accept(std::string(established->sessionId().view()), "bob@example.com/pc"));
  kivo::auto_ptr<Xmpp::Call> offering = call("dora@example.com/pc");
  feed(shared, accept(std::string(offering->sessionId().view()), "dora@example.com/pc"));
  if (offering->canMakeOffer()) offering->makeOffer(sdpOf(AudioVideo), {});
  // An incoming session settling, one offered and accepted.
  feed(shared, "<iq type='set' id='i1' from='bob@example.com/pc'><jingle xmlns='urn:xmpp:jingle:1' "
               "action='session-initiate' sid='in1'><content creator='initiator' name='audio'><description "
               "xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'><payload-type id='0'/></description><transport "
               "xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='u' pwd='p'/></content></jingle></iq>");
  feed(shared, "<iq type='set' id='i2' from='bob@example.com/pc'><jingle xmlns='urn:xmpp:jingle:1' "
               "action='session-initiate' sid='in2'><content creator='initiator' name='audio'><description "
               "xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'><payload-type id='0'/></description><transport "
               "xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' generation='0' id='c1' "
               "ip='10.0.0.7' port='7000'/></transport></content></jingle></iq>");
  kivo::auto_ptr<Xmpp::Call> answered;
  if (kivo::auto_ptr<Xmpp::IncomingCall> in = ua.nextIncomingCall()) answered = in->accept(sdpOf(Audio), "fuzz");

  // The input may name the sessions: "$1" ... "$3" stand for the outgoing
  // ones' random ids.
  std::string input(reinterpret_cast<const char*>(data), size);
  const std::string ids[] = {std::string(trying->sessionId().view()), std::string(established->sessionId().view()),
                             std::string(offering->sessionId().view())};
  for (int k = 0; k < 3; ++k) {
    const std::string mark = "$" + std::to_string(k + 1);
    for (size_t at = input.find(mark); at != std::string::npos; at = input.find(mark, at + ids[k].size()))
      input.replace(at, mark.size(), ids[k]);
  }
  feed(shared, input);
  // Deliver what the input armed.
  for (int i = 0; i < 3; ++i) {
    platform::pump_run_for(1);
    while (platform::pump_pending() > 0) {
    }
  }
  if (jingle.sessionCount() > Xmpp::Jingle::MaxSettlingSessions + 8) abort();
  return 0;
}
