#include "Xmpp_JingleContents.h"

#include "XmppShared.h"
#include "Xmpp_JingleTransports.h"
#include "Xmpp_JingleXml.h"
#include "kivo_random_fortuna.h"

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
using namespace Xmpp::JingleXml;

namespace Xmpp {

namespace {


bool isContent(const tree& t) { return t.name == "jin:content"; }

bool hasKnownTransport(const tree& content) {
  return content.find(string_ref("p2p:transport")) || content.find(string_ref("iudp:transport")) ||
         content.find(string_ref("rudp:transport"));
}

}  // namespace

int32_t findContent(const tree& jingle, string_ref name, string_ref creator) {
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    const tree& c = jingle.child(i);
    if (isContent(c) && attr(c, "name") == name && attr(c, "creator") == creator) return i;
  }
  return jingle.child_count();
}

void normalizeTheirJingle(tree& jingle) {
  for (int32_t i = jingle.child_count() - 1; i >= 0; --i) {
    const tree& c = jingle.child(i);
    const bool otherDisposition =
        c.attributes.find_index(string_ref("disposition")) < c.attributes.count() &&
        attr(c, "disposition") != string_ref("session");
    if (!isContent(c) || otherDisposition || !hasKnownTransport(c)) jingle.remove(i);
  }
  bool audio = false, video = false;
  for (int32_t i = 0; i < jingle.child_count();) {
    const tree* d = jingle.child(i).find(string_ref("rtp:description"));
    const string_ref media = d ? attr(*d, "media") : string_ref();
    bool keep = false;
    if (d && media == string_ref("audio") && !audio) keep = audio = true;
    else if (d && media == string_ref("video") && !video) keep = video = true;
    if (keep) ++i;
    else jingle.remove(i);
  }
}

void keepOnlyDescriptions(tree& jingle) {
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    tree& c = jingle.child(i);
    if (!isContent(c) || hasPlaceholderTransport(c)) continue;
    for (int32_t k = c.child_count() - 1; k >= 0; --k)
      if (c.child(k).name != "rtp:description") c.remove(k);
  }
}

void removePlaceholderContents(tree& jingle) {
  for (int32_t i = jingle.child_count() - 1; i >= 0; --i)
    if (isContent(jingle.child(i)) && hasPlaceholderTransport(jingle.child(i))) jingle.remove(i);
}

kivo::auto_ptr<tree> makeJingleElement(string_ref sessionId, string_ref action) {
  kivo::auto_ptr<tree> j = tree::make(string_ref("jin:jingle"));
  j->attributes.set(string_ref("xmlns:jin"), string_ref("urn:xmpp:jingle:1"));
  j->attributes.set(string_ref("action"), action);
  j->attributes.set(string_ref("sid"), sessionId);
  return j;
}

namespace {

const char* const ReasonWords[] = {
    "alternative-session", "busy", "cancel", "connectivity-error", "decline", "expired", "failed-application",
    "failed-transport", "general-error", "gone", "incompatible-parameters", "media-error", "security-error",
    "success", "timeout", "unsupported-applications", "unsupported-transports"};
const char* const InfoWords[] = {"active", "hold", "unhold", "mute", "unmute", "ringing"};

template <int32_t N>
string_ref wordOf(const char* const (&table)[N], int32_t i) noexcept {
  return i >= 0 && i < N ? string_ref(table[i]) : string_ref();
}

}  // namespace

string_ref reasonWord(JingleReason reason) noexcept { return wordOf(ReasonWords, int32_t(reason)); }
string_ref sessionInfoWord(JingleSessionInfo kind) noexcept { return wordOf(InfoWords, int32_t(kind)); }

bool parseReasonWord(string_ref word, JingleReason& out) noexcept {
  for (int32_t i = 0; i < int32_t(sizeof ReasonWords / sizeof ReasonWords[0]); ++i)
    if (word == string_ref(ReasonWords[i])) {
      out = JingleReason(i);
      return true;
    }
  return false;
}

kivo::auto_ptr<tree> makeSessionTerminate(string_ref sessionId, JingleReason reason) {
  kivo::auto_ptr<tree> j = makeJingleElement(sessionId, string_ref("session-terminate"));
  tree& r = j->add(string_ref("jin:reason"));
  if (reasonWord(reason).empty()) return j;
  string condition("jin:");
  condition.append(reasonWord(reason));
  r.add(condition.ref());
  return j;
}

kivo::auto_ptr<tree> makeSessionInfo(string_ref sessionId, JingleSessionInfo kind, string_ref contentName) {
  kivo::auto_ptr<tree> j = makeJingleElement(sessionId, string_ref("session-info"));
  // The kind is an element of the RTP info namespace: bound to a prefix of
  // its own, it leaves the stream in that namespace.
  string name("rtpinfo:");
  name.append(sessionInfoWord(kind));
  tree& info = j->add(name.ref());
  setAttr(info, "xmlns:rtpinfo", string_ref("urn:xmpp:jingle:apps:rtp:info:1"));
  if (!contentName.empty()) setAttr(info, "name", contentName);
  return j;
}

namespace {

class IqSessionInfo final : public Iq {
 public:
  IqSessionInfo(string_ref sessionId, const Jid& peer, JingleSessionInfo kind, string_ref contentName)
      : Iq(Set), sessionId_(sessionId), peer_(peer), kind_(kind), contentName_(contentName) {}
  void doPrepare(tree& iq, Shared&) override {
    iq.attributes.set(string_ref("to"), peer_.toString(peer_.resource).ref());
    iq.add(makeSessionInfo(sessionId_, kind_, contentName_));
  }
  void doFinish(const tree&, Shared&) override {}

 private:
  string sessionId_;
  Jid peer_;
  JingleSessionInfo kind_;
  string contentName_;
};

}  // namespace

void sendSessionInfo(Shared& shared, string_ref sessionId, const Jid& peer, JingleSessionInfo kind,
                     string_ref contentName) {
  shared.sendIq(kivo::auto_ptr<Iq>(new IqSessionInfo(sessionId, peer, kind, contentName)));
}

string generateSessionId() {
  static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char drawn[SessionIdLength];
  kivo::random::fortuna::fill_from_alphabet(kivo::array_ref<char>(drawn, SessionIdLength),
                                            kivo::array_const_ref<char>(Alphabet, int32_t(sizeof Alphabet) - 1));
  return string(string_ref(drawn, SessionIdLength));
}

kivo::auto_ptr<tree> makeContentReject(string_ref sessionId, kivo::array<kivo::auto_ptr<tree>> contents) {
  kivo::auto_ptr<tree> j = makeJingleElement(sessionId, string_ref("content-reject"));
  for (kivo::auto_ptr<tree>& c : contents) {
    if (!c) continue;
    for (int32_t k = c->child_count() - 1; k >= 0; --k) {
      tree& e = c->child(k);
      const string_ref n = e.name.ref();
      if (n == string_ref("transport") || n == string_ref("rtp:description") || n.ends_with(string_ref(":transport")))
        e.children.clear();
      else
        c->remove(k);
    }
    j->add(std::move(c));
  }
  tree& reason = (*j)[string_ref("jin:reason")];
  reason[string_ref("jin:failed-application")];
  return j;
}

}  // namespace Xmpp
