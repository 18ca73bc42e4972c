// The Jingle session service over accounts without a socket: stanzas fed
// as the server writes them, sent stanzas recorded, settle timers in
// virtual time; and two accounts calling each other through a relay of
// their stanzas.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "XmppUserAgent.h"
#include "Xmpp_Jingle.h"
#include "http_support.h"
#include "kivo_incident_dispatch.h"
#include "kivo_xml_parser.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "xmpp_jingle_support.h"

using jingle_test::attr;
using jingle_test::readSdp;
using jingle_test::xmlText;
using kivo::xml::tree;
using Session = Xmpp::Jingle::Session;

namespace {

struct World {
  platform::scoped_virtual_time vt;
  http_test::comm_fixture t;
  void pump() {
    while (platform::pump_pending() > 0) {
    }
  }
  void advance(int64_t ms) {
    for (int64_t done = 0; done < ms;) {
      const int64_t step = std::min<int64_t>(ms - done, 100);
      vt.time().advance_ms(step);
      done += step;
      for (int i = 0; i < 3; ++i) {
        platform::pump_run_for(1);
        pump();
      }
    }
  }
};

// One account with the Jingle service installed (or not) and a queue of
// the incoming calls its user agent was offered.
struct Phone {
  World& w;
  std::string jid;
  std::unique_ptr<Xmpp::UserAgent> ua;
  std::unique_ptr<Xmpp::Jingle> jingle;
  std::vector<std::unique_ptr<tree>> out;
  bool headerFed = false;

  Phone(World& world, const std::string& user, bool installed = true) : w(world), jid(user + "@example.com/Vantrel") {
    kivo::auto_ptr<Xmpp::Settings> s(new Xmpp::Settings);
    s->accountId = "acc";
    s->userName = user.c_str();
    s->domain = "example.com";
    ua = std::make_unique<Xmpp::UserAgent>(w.t.comm, std::move(s), "test");
    jingle = std::make_unique<Xmpp::Jingle>(ua->sharedRef());
    if (installed) ua->setJingle(jingle.get());
    ua->shared().setSentStanzaTapForTest(
        kivo::callback<void(const tree&)>([this](const tree& t) { out.push_back(std::make_unique<tree>(t)); }));
    ua->shared().enterRegisteredForTest(jid.c_str());
    w.pump();
  }
  ~Phone() {
    jingle.reset();
    ua.reset();
  }

  void receive(const std::string& xml) {
    std::string bytes;
    if (!headerFed) {
      bytes = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' id='s' "
              "from='example.com' version='1.0'>";
      headerFed = true;
    }
    bytes += xml;
    ua->shared().stream().feed(kivo::string_ref(bytes.data(), int32_t(bytes.size())));
    w.pump();
  }
  const tree* last() const { return out.empty() ? nullptr : out.back().get(); }
  // The sent IQ requests with a Jingle element of the action, oldest first.
  std::vector<const tree*> sentActions(const std::string& action) const {
    std::vector<const tree*> found;
    for (const auto& s : out)
      if (const tree* j = s->find("jin:jingle"); j && attr(*j, "action") == action && attr(*s, "type") == "set")
        found.push_back(s.get());
    return found;
  }
  // Answers our request with a result (or an error) from its recipient.
  void respond(const tree& request, const char* type = "result") {
    receive("<iq type='" + std::string(type) + "' id='" + attr(request, "id") + "' from='" + attr(request, "to") +
            "'/>");
  }
  kivo::auto_ptr<Xmpp::Call> call(const char* to, const std::string& sdp) {
    kivo::auto_ptr<Xmpp::CallTarget> target(new Xmpp::CallTarget);
    target->jid.parse(to);
    target->offer = readSdp(sdp);
    return ua->newCall(std::move(target), "test");
  }
  Session* session(const char* sid) const { return jingle->findSession(sid); }
};

const std::string Head = "v=0\r\no=- 7 7 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n";
const std::string Audio = Head + "m=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\n";
const std::string AudioVideo = Audio + "m=video 6000 RTP/AVP 31\r\nc=IN IP4 10.0.0.2\r\n";

const char* const Bob = "bob@example.com/pc";

std::string jingleIq(const std::string& id, const std::string& from, const std::string& action, const std::string& sid,
                     const std::string& body) {
  return "<iq type='set' id='" + id + "' from='" + from + "' to='chris@example.com/Vantrel'>"
         "<jingle xmlns='urn:xmpp:jingle:1' action='" + action + "' sid='" + sid + "'>" + body + "</jingle></iq>";
}

// An audio content with a raw-UDP candidate (complete at once) or an
// ICE-UDP one that may still be followed by more.
std::string audioContent(const std::string& creator, const std::string& port, bool complete = true) {
  std::string c = "<content creator='" + creator + "' name='audio'>"
                  "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
                  "<payload-type id='0' name='PCMU' clockrate='8000'/></description>";
  if (complete)
    c += "<transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' generation='0' id='c1' "
         "ip='10.0.0.7' port='" + port + "'/></transport>";
  else
    c += "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='uf' pwd='pw'><candidate component='1' "
         "foundation='1' generation='0' id='c1' ip='10.0.0.7' network='0' port='" + port +
         "' priority='2130706431' protocol='udp' type='host'/></transport>";
  return c + "</content>";
}

std::string errorCondition(const tree& reply) {
  if (attr(reply, "type") != "error") return "(" + attr(reply, "type") + ")";
  const tree* e = reply.find("error");
  if (!e || e->child_count() == 0) return "(no condition)";
  return std::string(e->child(0).name.view()) + "/" + attr(*e, "type");
}

// An outgoing call to Bob, answered and established.
kivo::auto_ptr<Xmpp::Call> establishedCall(Phone& p, std::string& sid) {
  kivo::auto_ptr<Xmpp::Call> call = p.call(Bob, Audio);
  sid = std::string(call->sessionId().view());
  p.respond(*p.sentActions("session-initiate").back());
  p.receive(jingleIq("a1", Bob, "session-accept", sid, audioContent("initiator", "7000")));
  return call;
}

TEST(JingleSession, OutgoingCallFromInitiateToHangUp) {
  World w;
  Phone p(w, "chris");
  kivo::auto_ptr<Xmpp::Call> call = p.call(Bob, Audio);
  const std::string sid(call->sessionId().view());
  EXPECT_EQ(sid.size(), 12u);
  auto initiates = p.sentActions("session-initiate");
  ASSERT_EQ(initiates.size(), 1u);
  EXPECT_EQ(attr(*initiates[0], "to"), Bob);
  const tree& j = *initiates[0]->find("jin:jingle");
  EXPECT_EQ(attr(j, "initiator"), "chris@example.com/Vantrel");
  EXPECT_EQ(attr(j, "sid"), sid);
  ASSERT_EQ(p.session(sid.c_str())->state, Session::Initiating);
  p.respond(*initiates[0]);
  EXPECT_EQ(call->state(), Xmpp::Call::Trying);

  // Ringing as a standard peer writes it, in the RTP info namespace.
  p.receive(jingleIq("r1", Bob, "session-info", sid, "<ringing xmlns='urn:xmpp:jingle:apps:rtp:info:1'/>"));
  EXPECT_EQ(attr(*p.last(), "type"), "result");
  EXPECT_EQ(call->state(), Xmpp::Call::Ringing);

  p.receive(jingleIq("a1", Bob, "session-accept", sid, audioContent("initiator", "7000")));
  EXPECT_EQ(attr(*p.last(), "type"), "result");
  EXPECT_EQ(call->state(), Xmpp::Call::Established);
  ASSERT_NE(call->theirAnswer(), nullptr);
  const std::string answer(kivo::sdp::to_text(*call->theirAnswer()).view());
  EXPECT_NE(answer.find("m=audio 7000 RTP/AVP 0"), std::string::npos) << answer;
  EXPECT_NE(answer.find("c=IN IP4 10.0.0.7"), std::string::npos) << answer;
  EXPECT_EQ(p.session(sid.c_str())->state, Session::Idle);

  call.reset();
  auto terminates = p.sentActions("session-terminate");
  ASSERT_EQ(terminates.size(), 1u);
  EXPECT_NE(xmlText(*terminates[0]).find("<jin:success/>"), std::string::npos);
  EXPECT_EQ(p.jingle->sessionCount(), 1);
  p.respond(*terminates[0], "error");
  EXPECT_EQ(p.jingle->sessionCount(), 0);
}

TEST(JingleSession, ActionTable) {
  World w;
  Phone p(w, "chris");
  std::string sid;
  kivo::auto_ptr<Xmpp::Call> call = establishedCall(p, sid);
  ASSERT_EQ(call->state(), Xmpp::Call::Established);
  // An incoming session that is being offered to the user.
  p.receive(jingleIq("i0", Bob, "session-initiate", "in1", audioContent("initiator", "7100")));
  p.receive(jingleIq("i1", Bob, "session-initiate", "in2", audioContent("initiator", "7100")));
  ASSERT_NE(p.session("in1"), nullptr);
  ASSERT_NE(p.session("in2"), nullptr);

  struct Row {
    const char* what;
    std::string stanza;
    const char* expected;
  };
  const Row rows[] = {
      {"duplicate session id", jingleIq("x1", "dora@example.com/a", "session-initiate", "in1",
                                        audioContent("initiator", "7200")), "conflict/cancel"},
      {"transport-info without a session", jingleIq("x2", Bob, "transport-info", "nosuch", ""),
       "item-not-found/cancel"},
      {"session-terminate without a session", jingleIq("x3", Bob, "session-terminate", "nosuch", ""),
       "item-not-found/cancel"},
      {"content-add without a session", jingleIq("x4", Bob, "content-add", "nosuch", ""), "item-not-found/cancel"},
      {"content-accept while Idle", jingleIq("x5", Bob, "content-accept", sid, ""), "item-not-found/cancel"},
      {"content-reject while Idle", jingleIq("x6", Bob, "content-reject", sid, ""), "item-not-found/cancel"},
      {"session-accept for a session without a call (erases it)", jingleIq("x7", Bob, "session-accept", "in1", ""),
       "item-not-found/cancel"},
      {"session-info for a session without a call", jingleIq("x8", Bob, "session-info", "in2", "<hold/>"),
       "item-not-found/cancel"},
      {"empty session-info", jingleIq("x9", Bob, "session-info", sid, ""), "bad-request/modify"},
      {"hold is acknowledged", jingleIq("x10", Bob, "session-info", sid,
                                        "<hold xmlns='urn:xmpp:jingle:apps:rtp:info:1'/>"), "(result)"},
      {"transport-replace", jingleIq("x11", Bob, "transport-replace", sid, ""), "feature-not-implemented/cancel"},
      {"description-info", jingleIq("x12", Bob, "description-info", sid, ""), "feature-not-implemented/cancel"},
      {"no action", "<iq type='set' id='x13' from='bob@example.com/pc'><jingle xmlns='urn:xmpp:jingle:1' sid='a'/></iq>",
       "feature-not-implemented/cancel"},
      {"content-modify without a session", jingleIq("x14", Bob, "content-modify", "nosuch", ""),
       "item-not-found/cancel"},
      {"content-remove repeating a change", jingleIq("x15", Bob, "content-modify", sid,
                                                     "<content creator='initiator' name='audio'/>"), "(result)"},
  };
  for (const Row& r : rows) {
    const size_t before = p.out.size();
    p.receive(r.stanza);
    ASSERT_EQ(p.out.size(), before + 1) << r.what;
    EXPECT_EQ(errorCondition(*p.last()), r.expected) << r.what;
  }
  // None of them touched the call or the sessions.
  EXPECT_EQ(call->state(), Xmpp::Call::Established);
  EXPECT_EQ(p.session(sid.c_str())->state, Session::Idle);
  EXPECT_EQ(p.session("in1"), nullptr);
  EXPECT_EQ(p.jingle->sessionCount(), 2);
  EXPECT_TRUE(p.jingle->canMakeOffer(*call));

  // A request that is no Jingle one goes on to the next service.
  p.receive("<iq type='get' id='d1' from='bob@example.com/pc'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>");
  EXPECT_NE(p.last()->find("disco:query"), nullptr);
}

TEST(JingleSession, WithoutIncomingCallHandlerSessionInitiateIsUnavailable) {
  World w;
  Phone p(w, "chris", false);
  p.receive(jingleIq("i1", Bob, "session-initiate", "in1", audioContent("initiator", "7100")));
  EXPECT_EQ(errorCondition(*p.last()), "service-unavailable/cancel");
  EXPECT_EQ(p.jingle->sessionCount(), 0);
}

TEST(JingleSession, OnlyTheSessionsPeerActsOnIt) {
  World w;
  Phone p(w, "chris");
  std::string sid;
  kivo::auto_ptr<Xmpp::Call> call = establishedCall(p, sid);
  ASSERT_EQ(call->state(), Xmpp::Call::Established);
  const tree transportsBefore = p.session(sid.c_str())->theirTransports;
  const std::string candidate = "<content creator='initiator' name='audio'>"
                                "<transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' "
                                "generation='0' id='c9' ip='203.0.113.5' port='9999'/></transport></content>";
  for (const char* from : {"eve@example.com/pc", "bob@example.com/other", "bob@example.org/pc", "example.com"}) {
    p.receive(jingleIq("t1", from, "transport-info", sid, candidate));
    EXPECT_EQ(errorCondition(*p.last()), "item-not-found/cancel") << from;
    p.receive(jingleIq("t2", from, "session-terminate", sid, "<reason><success/></reason>"));
    EXPECT_EQ(errorCondition(*p.last()), "item-not-found/cancel") << from;
    p.receive(jingleIq("t3", from, "session-accept", sid, audioContent("initiator", "9999")));
    EXPECT_EQ(errorCondition(*p.last()), "item-not-found/cancel") << from;
  }
  EXPECT_EQ(call->state(), Xmpp::Call::Established);
  ASSERT_NE(p.session(sid.c_str()), nullptr);
  EXPECT_TRUE(p.session(sid.c_str())->theirTransports == transportsBefore);
  EXPECT_TRUE(p.sentActions("session-terminate").empty());

  // The peer itself still ends it.
  p.receive(jingleIq("t4", Bob, "session-terminate", sid, "<reason><success/></reason>"));
  EXPECT_EQ(attr(*p.last(), "type"), "result");
  EXPECT_EQ(call->state(), Xmpp::Call::Terminated);
  EXPECT_EQ(p.session(sid.c_str()), nullptr);
}

TEST(JingleSession, TerminateWhileRingingIsARejection) {
  World w;
  Phone p(w, "chris");
  kivo::auto_ptr<Xmpp::Call> call = p.call(Bob, Audio);
  const std::string sid(call->sessionId().view());
  p.respond(*p.sentActions("session-initiate").back());
  p.receive(jingleIq("r1", Bob, "session-info", sid, "<ringing xmlns='urn:xmpp:jingle:apps:rtp:info:1'/>"));
  ASSERT_EQ(call->state(), Xmpp::Call::Ringing);
  p.receive(jingleIq("t1", Bob, "session-terminate", sid, "<reason><decline/></reason>"));
  EXPECT_EQ(attr(*p.last(), "type"), "result");
  EXPECT_EQ(call->state(), Xmpp::Call::Error);
  EXPECT_TRUE(p.sentActions("session-terminate").empty());
  // A second one finds no session but the call is left as it is.
  p.receive(jingleIq("t2", Bob, "session-terminate", sid, ""));
  EXPECT_EQ(errorCondition(*p.last()), "item-not-found/cancel");
  EXPECT_EQ(call->state(), Xmpp::Call::Error);
}

TEST(JingleSession, RejectedSessionAcceptEndsTheCall) {
  World w;
  Phone p(w, "chris");
  kivo::auto_ptr<Xmpp::Call> call = p.call(Bob, Audio);
  const std::string sid(call->sessionId().view());
  p.respond(*p.sentActions("session-initiate").back());
  // A second session-accept after the first settled: the call is Established.
  p.receive(jingleIq("a1", Bob, "session-accept", sid, audioContent("initiator", "7000")));
  ASSERT_EQ(call->state(), Xmpp::Call::Established);
  p.receive(jingleIq("a2", Bob, "session-accept", sid, audioContent("initiator", "7002")));
  EXPECT_EQ(errorCondition(*p.last()), "item-not-found/cancel");
  EXPECT_EQ(call->state(), Xmpp::Call::Established);
  EXPECT_EQ(p.session(sid.c_str()), nullptr);
}

TEST(JingleSession, ContentAddWhileWeOfferIsRejectedAfterTheResult) {
  World w;
  Phone p(w, "chris");
  std::string sid;
  kivo::auto_ptr<Xmpp::Call> call = establishedCall(p, sid);
  ASSERT_TRUE(call->canMakeOffer());
  call->makeOffer(readSdp(AudioVideo), {});
  ASSERT_EQ(p.session(sid.c_str())->state, Session::MakingOffer);
  ASSERT_EQ(p.sentActions("content-add").size(), 1u);
  const tree theirsBefore = p.session(sid.c_str())->theirs;
  const size_t before = p.out.size();
  p.receive(jingleIq("c1", Bob, "content-add", sid,
                     "<content creator='responder' name='video2'><description xmlns='urn:xmpp:jingle:apps:rtp:1' "
                     "media='video'><payload-type id='31' name='H261' clockrate='90000'/></description>"
                     "<transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' "
                     "generation='0' id='c1' ip='10.0.0.7' port='8000'/></transport></content>"));
  ASSERT_EQ(p.out.size(), before + 2);
  EXPECT_EQ(attr(*p.out[before], "type"), "result");
  const tree& reject = *p.out[before + 1];
  EXPECT_EQ(attr(reject, "to"), Bob);
  EXPECT_EQ(xmlText(*reject.find("jin:jingle")),
            "<jin:jingle xmlns:jin=\"urn:xmpp:jingle:1\" action=\"content-reject\" sid=\"" + sid + "\">"
            "<jin:content creator=\"responder\" name=\"video2\"><rtp:description "
            "media=\"video\" xmlns:rtp=\"urn:xmpp:jingle:apps:rtp:1\"/><rudp:transport "
            "xmlns:rudp=\"urn:xmpp:jingle:transports:raw-udp:1\"/></jin:content>"
            "<jin:reason><jin:failed-application/></jin:reason></jin:jingle>");
  EXPECT_TRUE(p.session(sid.c_str())->theirs == theirsBefore);
  EXPECT_EQ(p.session(sid.c_str())->state, Session::MakingOffer);
}

std::string videoContent(const std::string& port) {
  return "<content creator='initiator' name='video'><description xmlns='urn:xmpp:jingle:apps:rtp:1' "
         "media='video'><payload-type id='31' name='H261' clockrate='90000'/></description>"
         "<transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' "
         "generation='0' id='c1' ip='10.0.0.7' port='" + port + "'/></transport></content>";
}

TEST(JingleSession, OurOfferCountsItsPhases) {
  World w;
  Phone p(w, "chris");
  std::string sid;
  kivo::auto_ptr<Xmpp::Call> call = establishedCall(p, sid);
  int answered = 0;
  // Video added (content-add); the audio description differs from the
  // peer's agreed one (content-replace): two phases.
  call->makeOffer(readSdp(AudioVideo), kivo::callback<void()>([&] { ++answered; }));
  Session* s = p.session(sid.c_str());
  EXPECT_EQ(s->pendingPhases, 2);
  auto adds = p.sentActions("content-add");
  auto replaces = p.sentActions("content-replace");
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_EQ(replaces.size(), 1u);
  EXPECT_FALSE(call->canMakeOffer());
  p.respond(*adds[0]);  // results change nothing: the peer's content-accept follows
  p.respond(*replaces[0]);
  EXPECT_EQ(s->pendingPhases, 2);
  p.receive(jingleIq("c1", Bob, "content-accept", sid, videoContent("8000")));
  EXPECT_EQ(attr(*p.last(), "type"), "result");
  EXPECT_EQ(s->pendingPhases, 1);
  EXPECT_EQ(s->state, Session::MakingOffer);
  p.receive(jingleIq("c2", Bob, "content-accept", sid, audioContent("initiator", "7000")));
  EXPECT_EQ(s->state, Session::Idle);
  EXPECT_EQ(s->pendingPhases, 0);
  w.pump();
  EXPECT_EQ(answered, 1);
  const std::string answer(kivo::sdp::to_text(*call->theirAnswer()).view());
  EXPECT_NE(answer.find("m=audio 7000 RTP/AVP 0"), std::string::npos) << answer;
  EXPECT_NE(answer.find("m=video 8000 RTP/AVP 31"), std::string::npos) << answer;

  // An offer without a usable medium needs no request and completes from
  // the loop.
  call->makeOffer(readSdp(Head + "m=text 5004 RTP/AVP 98\r\nc=IN IP4 10.0.0.2\r\na=rtpmap:98 t140/1000\r\n"),
                  kivo::callback<void()>([&] { ++answered; }));
  const size_t sent = p.out.size();
  EXPECT_EQ(s->state, Session::MakingOffer);
  EXPECT_EQ(s->pendingPhases, 1);
  w.pump();
  EXPECT_EQ(p.out.size(), sent);
  EXPECT_EQ(s->state, Session::Idle);
  EXPECT_EQ(answered, 2);
  // A caller that wants no notification of the answer.
  call->makeOffer(readSdp(Head + "m=text 5004 RTP/AVP 98\r\nc=IN IP4 10.0.0.2\r\na=rtpmap:98 t140/1000\r\n"), {});
  w.pump();
  EXPECT_EQ(s->state, Session::Idle);
  EXPECT_TRUE(call->canMakeOffer());
}

TEST(JingleSession, AnsweredCallsOfferTransportsAlone) {
  World w;
  Phone p(w, "chris");
  p.receive(jingleIq("i1", Bob, "session-initiate", "in1", audioContent("initiator", "7100")));
  kivo::auto_ptr<Xmpp::IncomingCall> in = p.ua->nextIncomingCall();
  ASSERT_TRUE(in);
  kivo::auto_ptr<Xmpp::Call> call = in->accept(readSdp(Audio), "test");
  auto accepts = p.sentActions("session-accept");
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(attr(*accepts[0]->find("jin:jingle"), "responder"), "chris@example.com/Vantrel");
  EXPECT_EQ(p.session("in1")->state, Session::Accepting);
  p.respond(*accepts[0]);
  EXPECT_EQ(p.session("in1")->state, Session::Idle);
  // The same medium again: the agreed contents keep no transports, so only
  // a transport-info goes; its error response still finishes the phase.
  int answered = 0;
  call->makeOffer(readSdp(Audio), kivo::callback<void()>([&] { ++answered; }));
  EXPECT_EQ(p.session("in1")->pendingPhases, 1);
  auto infos = p.sentActions("transport-info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(p.sentActions("content-replace").empty());
  p.respond(*infos[0], "error");
  EXPECT_EQ(p.session("in1")->state, Session::Idle);
  w.pump();
  EXPECT_EQ(answered, 1);
}

TEST(JingleSession, ErrorOnOurContentAddEndsTheCall) {
  World w;
  Phone p(w, "chris");
  std::string sid;
  kivo::auto_ptr<Xmpp::Call> call = establishedCall(p, sid);
  call->makeOffer(readSdp(AudioVideo), {});
  auto adds = p.sentActions("content-add");
  ASSERT_EQ(adds.size(), 1u);
  p.respond(*adds[0], "error");
  EXPECT_EQ(call->state(), Xmpp::Call::Error);
  EXPECT_EQ(p.session(sid.c_str()), nullptr);
  // setStateError sent one session-terminate while the session still existed.
  auto terminates = p.sentActions("session-terminate");
  ASSERT_EQ(terminates.size(), 1u);
  EXPECT_NE(xmlText(*terminates[0]).find("<jin:general-error/>"), std::string::npos);
  // The response to the replace finds no session: nothing more is sent.
  const size_t sent = p.out.size();
  p.respond(*p.sentActions("content-replace")[0]);
  EXPECT_EQ(p.out.size(), sent);
}

TEST(JingleSession, UnusableOffersOfThePeer) {
  World w;
  Phone p(w, "chris");
  // No content we handle: "not-acceptable"; the session stays, nobody is told.
  p.receive(jingleIq("i1", Bob, "session-initiate", "bad1",
                     "<content creator='initiator' name='chat'><description xmlns='urn:example:chat'/></content>"));
  EXPECT_EQ(errorCondition(*p.last()), "not-acceptable/modify");
  ASSERT_NE(p.session("bad1"), nullptr);
  EXPECT_EQ(p.ua->peekIncomingCall(), nullptr);
  // Understood in form but giving no medium: the result, then a
  // session-terminate "failed-application"; its response ends the session.
  const size_t before = p.out.size();
  p.receive(jingleIq("i2", Bob, "session-initiate", "bad2",
                     "<content creator='initiator' name='audio'><description xmlns='urn:xmpp:jingle:apps:rtp:1' "
                     "media='audio'/><transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate "
                     "component='1' generation='0' id='c1' ip='10.0.0.7' port='7000'/></transport></content>"));
  ASSERT_EQ(p.out.size(), before + 2);
  EXPECT_EQ(attr(*p.out[before], "type"), "result");
  const tree& terminate = *p.out[before + 1];
  EXPECT_EQ(attr(terminate, "to"), Bob);
  EXPECT_NE(xmlText(terminate).find("<jin:failed-application/>"), std::string::npos) << xmlText(terminate);
  EXPECT_EQ(p.ua->peekIncomingCall(), nullptr);
  ASSERT_NE(p.session("bad2"), nullptr);
  p.respond(terminate);
  EXPECT_EQ(p.session("bad2"), nullptr);
}

// The service's log entries: message and reason.
class JingleLog : public kivo::incident::consumer {
 public:
  JingleLog()
      : kivo::incident::consumer(kivo::string("jingle"), kivo::make_shared<const kivo::incident::filter>(
                                                             [](const kivo::incident::filter_input& in) {
                                                               return in.origin.starts_with("Xmpp_Jingle") ? 2u : 0u;
                                                             })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override {
    std::string line(e->message.view());
    if (const kivo::stable_string* r = e->find_field("Reason")) line += " | " + std::string(r->view());
    text += line + "\n";
  }
  std::string text;
};

TEST(JingleSession, LogsKeepSecretsOut) {
  World w;
  JingleLog log;
  Phone p(w, "chris");
  const std::string key = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  kivo::auto_ptr<Xmpp::Call> call =
      p.call(Bob, Head + "m=audio 5004 RTP/SAVP 0\r\nc=IN IP4 10.0.0.2\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                      key + "\r\na=ice-ufrag:uf\r\na=ice-pwd:icepasswordsecret\r\n"
                      "a=candidate:1 1 UDP 2130706431 10.0.0.2 5004 typ host\r\n");
  const std::string sid(call->sessionId().view());
  p.respond(*p.sentActions("session-initiate").back());
  p.receive(jingleIq("a1", Bob, "session-accept", sid,
                     "<content creator='initiator' name='audio'><description xmlns='urn:xmpp:jingle:apps:rtp:1' "
                     "media='audio'><payload-type id='0'/><encryption><crypto tag='1' "
                     "crypto-suite='AES_CM_128_HMAC_SHA1_80' key-params='inline:THEIRKEYTHEIRKEYTHEIRKEY'/>"
                     "</encryption></description><transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' "
                     "ufrag='u2' pwd='theirpasswordsecret' xmlns:v='urn:vantrel:jingle:transports:ice:1' "
                     "v:expect-more-candidates='false'><candidate component='1' foundation='1' generation='0' "
                     "id='c1' ip='10.0.0.7' network='0' port='7000' priority='1' protocol='udp' type='host'/>"
                     "</transport></content>"));
  p.receive(jingleIq("t1", "eve@example.com/x", "session-terminate", sid, ""));
  EXPECT_NE(log.text.find("Our offer in SDP format:"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find("Their answer:"), std::string::npos) << log.text;
  EXPECT_NE(log.text.find("Rejecting their session-terminate. | Not from the session's peer."), std::string::npos)
      << log.text;
  for (const std::string& secret : {key, std::string("icepasswordsecret"), std::string("THEIRKEYTHEIRKEYTHEIRKEY"),
                                    std::string("theirpasswordsecret")})
    EXPECT_EQ(log.text.find(secret), std::string::npos) << secret << "\n" << log.text;
}

TEST(JingleSession, ResponsesAfterTheServiceWentDoNothing) {
  World w;
  Phone p(w, "chris");
  kivo::auto_ptr<Xmpp::Call> call = p.call(Bob, Audio);
  const tree initiate = *p.sentActions("session-initiate").back();
  call.reset();
  p.jingle.reset();
  // The connection lives on; the response finds its request but no service.
  const size_t before = p.out.size();
  p.respond(initiate, "error");
  EXPECT_EQ(p.out.size(), before);
  EXPECT_EQ(p.ua->shared().pendingIqCount(), 1);  // the unanswered session-terminate
}

TEST(JingleSession, SettlingSessionsAreBounded) {
  World w;
  Phone p(w, "chris");
  for (int i = 0; i < Xmpp::Jingle::MaxSettlingSessions; ++i) {
    p.receive(jingleIq("i" + std::to_string(i), Bob, "session-initiate", "s" + std::to_string(i),
                       audioContent("initiator", "7100", false)));
    ASSERT_EQ(attr(*p.last(), "type"), "result") << i;
  }
  p.receive(jingleIq("over", Bob, "session-initiate", "over", audioContent("initiator", "7100", false)));
  EXPECT_EQ(errorCondition(*p.last()), "resource-constraint/wait");
  EXPECT_EQ(p.jingle->sessionCount(), Xmpp::Jingle::MaxSettlingSessions);
  EXPECT_EQ(p.session("over"), nullptr);
  EXPECT_EQ(p.ua->peekIncomingCall(), nullptr);
  // The long settle timer offers them; then there is room again.
  w.advance(Xmpp::Jingle::SettleLongMs - 100);
  EXPECT_EQ(p.ua->peekIncomingCall(), nullptr);
  w.advance(100);
  int offered = 0;
  while (p.ua->nextIncomingCall()) ++offered;
  EXPECT_EQ(offered, Xmpp::Jingle::MaxSettlingSessions);
  p.receive(jingleIq("again", Bob, "session-initiate", "again", audioContent("initiator", "7100")));
  EXPECT_EQ(attr(*p.last(), "type"), "result");
}

TEST(JingleSession, TransportInfoCompletingCandidatesSettlesAtOnce) {
  World w;
  Phone p(w, "chris");
  p.receive(jingleIq("i1", Bob, "session-initiate", "in1", audioContent("initiator", "7100", false)));
  EXPECT_TRUE(p.session("in1")->settleLongArmed);
  w.advance(5000);
  EXPECT_EQ(p.ua->peekIncomingCall(), nullptr);
  p.receive(jingleIq("t1", Bob, "transport-info", "in1",
                     "<content creator='initiator' name='audio'><transport "
                     "xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='uf' pwd='pw' "
                     "xmlns:v='urn:vantrel:jingle:transports:ice:1' v:expect-more-candidates='false'/></content>"));
  EXPECT_EQ(attr(*p.last(), "type"), "result");
  EXPECT_FALSE(p.session("in1")->settleLongArmed);
  ASSERT_NE(p.ua->peekIncomingCall(), nullptr);
}

TEST(JingleSession, TheirUpdatedOfferSettlesAfterTheShortTimer) {
  World w;
  Phone p(w, "chris");
  std::string sid;
  kivo::auto_ptr<Xmpp::Call> call = establishedCall(p, sid);
  const std::string modify = "<content creator='initiator' name='audio' senders='initiator'/>";
  p.receive(jingleIq("m1", Bob, "content-modify", sid, modify));
  EXPECT_EQ(attr(*p.last(), "type"), "result");
  EXPECT_TRUE(p.session(sid.c_str())->settleShortArmed);
  EXPECT_FALSE(call->canMakeOffer());
  w.advance(Xmpp::Jingle::SettleShortMs - 100);
  EXPECT_FALSE(call->theirOfferPending());
  w.advance(100);
  EXPECT_TRUE(call->theirOfferPending());
  EXPECT_EQ(p.session(sid.c_str())->state, Session::AnsweringOffer);
  call->rejectTheirOffer();
  EXPECT_EQ(p.session(sid.c_str())->state, Session::Idle);
  // The same change again after the refusal is a change again (the agreed
  // contents were restored); repeated while Idle it is not.
  p.receive(jingleIq("m2", Bob, "content-modify", sid, modify));
  EXPECT_TRUE(p.session(sid.c_str())->settleShortArmed);
  w.advance(Xmpp::Jingle::SettleShortMs);
  call->acceptTheirOffer(readSdp(Audio));
  EXPECT_EQ(p.session(sid.c_str())->state, Session::Idle);
}

// Two accounts whose stanzas are passed to each other as the server would.
struct Pair {
  World w;
  Phone alice{w, "alice"};
  Phone bob{w, "bob"};
  size_t aliceRead = 0, bobRead = 0;

  static void relay(Phone& from, size_t& read, Phone& to) {
    while (read < from.out.size()) {
      tree copy(*from.out[read++]);
      if (attr(copy, "to") != to.jid) continue;
      copy.attributes.set("from", kivo::string_ref(from.jid.c_str()));
      kivo::xml::normalize_namespaces(copy);
      to.receive(std::string(tree::to_string(copy).view()));
    }
  }
  void run() {
    for (int i = 0; i < 20 && (aliceRead < alice.out.size() || bobRead < bob.out.size()); ++i) {
      relay(alice, aliceRead, bob);
      relay(bob, bobRead, alice);
    }
  }
};

TEST(JingleSession, TwoAccountsExchangeAFakeSessionsSdp) {
  Pair p;
  const std::string aliceOffer = Head + "m=audio 5004 RTP/AVP 0 8\r\nc=IN IP4 10.0.0.2\r\n";
  kivo::auto_ptr<Xmpp::Call> out = p.alice.call("bob@example.com/Vantrel", aliceOffer);
  p.run();
  kivo::auto_ptr<Xmpp::IncomingCall> in = p.bob.ua->nextIncomingCall();
  ASSERT_TRUE(in);
  EXPECT_EQ(std::string(in->caller().toString(in->caller().resource).view()), p.alice.jid);
  const std::string offered(kivo::sdp::to_text(*in->theirOffer()).view());
  EXPECT_NE(offered.find("m=audio 5004 RTP/AVP 0 8"), std::string::npos) << offered;
  EXPECT_NE(offered.find("c=IN IP4 10.0.0.2"), std::string::npos) << offered;
  in->ringing();
  p.run();
  EXPECT_EQ(out->state(), Xmpp::Call::Ringing);
  kivo::auto_ptr<Xmpp::Call> answered =
      in->accept(readSdp(Head + "m=audio 6004 RTP/AVP 0\r\nc=IN IP4 10.0.0.3\r\n"), "test");
  p.run();
  EXPECT_EQ(out->state(), Xmpp::Call::Established);
  ASSERT_NE(out->theirAnswer(), nullptr);
  const std::string answer(kivo::sdp::to_text(*out->theirAnswer()).view());
  EXPECT_NE(answer.find("m=audio 6004 RTP/AVP 0"), std::string::npos) << answer;
  EXPECT_NE(answer.find("c=IN IP4 10.0.0.3"), std::string::npos) << answer;
  EXPECT_EQ(p.bob.session(std::string(answered->sessionId().view()).c_str())->state, Session::Idle);

  // Hang-up: "success", and the other side ends Terminated.
  out.reset();
  p.run();
  EXPECT_EQ(answered->state(), Xmpp::Call::Terminated);
  EXPECT_EQ(p.alice.jingle->sessionCount(), 0);
  EXPECT_EQ(p.bob.jingle->sessionCount(), 0);
}

}  // namespace
