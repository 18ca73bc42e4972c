#include "Xmpp_Jingle.h"

#include "Xmpp_JingleSdp.h"
#include "Xmpp_JingleTransports.h"
#include "Xmpp_JingleXml.h"
#include "kivo_incident.h"
#include "kivo_net_sip_layer_message.h"

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
using namespace Xmpp::JingleXml;

namespace Xmpp {

namespace {

// Stanza error conditions (indices of the condition table).
constexpr int32_t BadRequest = 0;
constexpr int32_t Conflict = 1;
constexpr int32_t FeatureNotImplemented = 2;
constexpr int32_t ItemNotFound = 6;
constexpr int32_t NotAcceptable = 8;
constexpr int32_t ResourceConstraint = 17;

bool isSessionContent(const tree& t) { return t.name == "jin:content"; }
std::string key(string_ref s) { return std::string(s.view()); }

bool sameJid(const Jid& a, const Jid& b) {
  return a.node == b.node && a.domain == b.domain && a.resource == b.resource;
}

// Replaces the content of the same name and creator, or appends a copy.
tree& putContent(tree& jingle, const tree& content) {
  const int32_t i = findContent(jingle, attr(content, "name"), attr(content, "creator"));
  if (i < jingle.child_count()) {
    jingle.child(i) = content;
    return jingle.child(i);
  }
  return jingle.add(content);
}

const tree* contentOf(const tree& jingle, const tree& like) {
  const int32_t i = findContent(jingle, attr(like, "name"), attr(like, "creator"));
  return i < jingle.child_count() ? &jingle.child(i) : nullptr;
}

tree bareJingle(string_ref sid, const char* action) {
  tree t(string_ref("jin:jingle"));
  setAttr(t, "xmlns:jin", string_ref("urn:xmpp:jingle:1"));
  setAttr(t, "action", string_ref(action));
  setAttr(t, "sid", sid);
  return t;
}

bool liveBeforeEstablished(const Call* c) { return c && (c->state() == Call::Trying || c->state() == Call::Ringing); }
bool established(const Call* c) { return c && c->state() == Call::Established; }

// A kind word of the RTP info namespace: ours are written with a prefix of
// that namespace; a peer's arrive qualified by the namespace URI.
constexpr const char* InfoNamespace = "urn:xmpp:jingle:apps:rtp:info:1";

string_ref infoKind(const tree& child) {
  const string_ref n = child.name.ref();
  const string_ref ns(InfoNamespace);
  if (n.size() > ns.size() + 1 && n.starts_with(ns) && n[ns.size()] == ':')
    return string_ref(n.data() + ns.size() + 1, n.size() - ns.size() - 1);
  if (n.starts_with(string_ref("rtpinfo:"))) return string_ref(n.data() + 8, n.size() - 8);
  return n;
}

}  // namespace

// ---- requests -----------------------------------------------------------------

class Jingle::Request final : public Iq {
 public:
  enum Kind : int32_t {
    SessionInitiate, SessionAccept, ContentAdd, ContentRemove, ContentReplace, ContentModify, ContentAccept,
    ContentReject, TransportInfo, SessionTerminate
  };
  Request(Jingle& service, Kind kind, string_ref sid, kivo::auto_ptr<tree> element, JingleReason reason = {})
      : Iq(Set), service_(service), alive_(service.alive_), kind_(kind), sid_(sid), element_(std::move(element)),
        reason_(reason) {}

  Kind kind() const noexcept { return kind_; }
  const string& sid() const noexcept { return sid_; }

  void doPrepare(tree& iq, Shared&) override {
    Session* s = service_.findSession(sid_);
    if (s) iq.attributes.set(string_ref("to"), s->remote.toString(s->remote.resource).ref());
    if (kind_ == TransportInfo) {
      if (s) iq.add(s->ourTransports);
    } else if (kind_ == SessionTerminate) {
      iq.add(makeSessionTerminate(sid_, reason_));
    } else if (element_) {
      iq.add(std::move(element_));
    }
  }

  void doFinish(const tree& response, Shared&) override {
    if (!*alive_) return;
    const bool ok = response.attributes[string_ref("type")].value == string_ref("result");
    Jingle& j = service_;
    Session* s = j.findSession(sid_);
    switch (kind_) {
      case SessionTerminate: j.eraseSession(sid_); return;
      case TransportInfo:
      case ContentModify:
        if (s && s->state == Session::MakingOffer) j.finishOurOfferPhase(*s);
        return;
      case ContentAccept:
      case ContentReject: return;
      default: break;
    }
    static const char* const Names[] = {"session-initiate", "session-accept", "content-add", "content-remove",
                                        "content-replace"};
    static const char* const Methods[] = {"IqSessionInitiate", "IqSessionAccept", "IqContentAdd", "IqContentRemove",
                                          "IqContentReplace"};
    Call* call = j.findCall(sid_);
    const Call::State wanted = kind_ == SessionInitiate ? Call::Trying : Call::Established;
    const Session::State wantedSession = kind_ == SessionInitiate  ? Session::Initiating
                                         : kind_ == SessionAccept ? Session::Accepting
                                                                  : Session::MakingOffer;
    string reason;
    if (!call) reason = "Call not found.";
    else if (!s) reason = "Session not found.";
    else if (call->state() != wanted)
      reason = kind_ == SessionInitiate ? "Call not in Trying state." : "Call not in Established state.";
    else if (s->state != wantedSession)
      reason = wantedSession == Session::Initiating  ? "Session not in Initiating state."
               : wantedSession == Session::Accepting ? "Session not in Accepting state."
                                                     : "Session not in MakingOffer state.";
    else if (!ok) {
      reason = "Unsuccessful ";
      reason.append(Names[kind_]);
      reason.append('.');
    }
    if (reason.empty()) {
      if (kind_ == SessionAccept) s->state = Session::Idle;
      else if (kind_ == ContentRemove) j.finishOurOfferPhase(*s);
      return;
    }
    string method("Xmpp::Jingle::");
    method.append(Methods[kind_]);
    method.append("::doFinish");
    string text("Bailing out in response to our ");
    text.append(Names[kind_]);
    text.append('.');
    j.log(sid_, method, text, reason);
    if (call && call->state() == wanted) call->setStateError(reason);
    j.eraseSession(sid_);
  }

 private:
  Jingle& service_;
  std::shared_ptr<bool> alive_;
  Kind kind_;
  string sid_;
  kivo::auto_ptr<tree> element_;
  JingleReason reason_;
};

// ---- service ------------------------------------------------------------------

Jingle::Session::Session(const kivo::shared_ptr<kivo::message::dispatcher>& route)
    : phaseStep(route), settleShort(route), settleLong(route) {}

Jingle::Jingle(kivo::shared_ptr<Shared> shared) : shared_(std::move(shared)) { shared_->addService(this); }

Jingle::~Jingle() {
  *alive_ = false;
  shared_->removeService(this);
  if (shared_->jingle() == this) shared_->setJingle(nullptr);
  deferred_.clear();
  sessions_.clear();
  calls_.clear();
  incomingCalls_.clear();
  incomingCallHandler_ = {};
}

string Jingle::generateSessionId() { return Xmpp::generateSessionId(); }

void Jingle::registerCall(string_ref sid, Call* call) { calls_[key(sid)] = call; }
void Jingle::unregisterCall(string_ref sid) { calls_.erase(key(sid)); }
void Jingle::registerIncomingCall(string_ref sid, IncomingCall* call) { incomingCalls_[key(sid)] = call; }
void Jingle::unregisterIncomingCall(string_ref sid) { incomingCalls_.erase(key(sid)); }
void Jingle::setIncomingCallHandler(kivo::callback<void(kivo::auto_ptr<IncomingCall>)> handler) {
  incomingCallHandler_ = std::move(handler);
}

Call* Jingle::findCall(string_ref sid) const {
  auto i = calls_.find(key(sid));
  return i == calls_.end() ? nullptr : i->second;
}

Jingle::Session* Jingle::findSession(string_ref sid) const {
  auto i = sessions_.find(key(sid));
  return i == sessions_.end() ? nullptr : i->second.get();
}

void Jingle::eraseSession(string_ref sid) { sessions_.erase(key(sid)); }

int32_t Jingle::settlingSessions() const {
  int32_t n = 0;
  for (const auto& [id, s] : sessions_)
    if (s->state == Session::Accepting && !s->offered) ++n;
  return n;
}

void Jingle::log(string_ref sid, string_ref method, string_ref text, string_ref reason, const tree* element,
                 const SessionDescription* sdp) const {
  auto r = kivo::incident::report::debug(KIVO_HERE, shared_->logTag());
  if (!r.entry) return;
  string m(method);
  if (!text.empty()) {
    m.append('\n');
    m.append(text);
  }
  if (element) {
    tree shown(*element);
    maskSecrets(shown);
    m.append('\n');
    m.append(tree::to_string(shown, 2, 0));
  }
  if (sdp) {
    m.append('\n');
    m.append(kivo::network::sip::layer::message::mask_secrets(kivo::sdp::to_text(*sdp)));
  }
  r.append_message(m.ref());
  r.add_field("Session Id", sid);
  if (!reason.empty()) r.add_field("Reason", reason);
}

void Jingle::reject(tree& reply, const tree& iq, string_ref sid, string_ref method, string_ref text, string_ref reason,
                    int32_t condition) {
  string m("Xmpp::Jingle::");
  m.append(method);
  log(sid, m, text, reason);
  makeErrorReply(reply, iq, condition, *shared_);
}

bool Jingle::fromPeer(const tree& iq, string_ref sid) const {
  Jid from;
  from.parse(iq.attributes[string_ref("from")].value);
  if (const Session* s = findSession(sid)) return sameJid(from, s->remote);
  if (const Call* c = findCall(sid)) return sameJid(from, c->peer());
  return true;
}

bool Jingle::doHandleIq(const tree& iq) {
  const tree* found = iq.find(string_ref("jin:jingle"));
  if (!found) return false;
  const tree jingle(*found);
  tree reply;
  const string sid(attr(jingle, "sid"));
  const string_ref action = attr(jingle, "action");
  static const struct {
    const char* action;
    Handler handler;
  } Handlers[] = {
      {"content-accept", &Jingle::actionContentAccept},   {"content-add", &Jingle::actionContentAdd},
      {"content-modify", &Jingle::actionContentModify},   {"content-reject", &Jingle::actionContentReject},
      {"content-remove", &Jingle::actionContentRemove},   {"content-replace", &Jingle::actionContentReplace},
      {"session-accept", &Jingle::actionSessionAccept},   {"session-info", &Jingle::actionSessionInfo},
      {"session-initiate", &Jingle::actionSessionInitiate}, {"session-terminate", &Jingle::actionSessionTerminate},
      {"transport-info", &Jingle::actionTransportInfo},
  };
  Handler handler = nullptr;
  for (const auto& h : Handlers)
    if (action == string_ref(h.action)) handler = h.handler;
  if (!handler) {
    makeErrorReply(reply, iq, FeatureNotImplemented, *shared_);
  } else if (action != string_ref("session-initiate") && !fromPeer(iq, sid)) {
    // Only the session's peer may act on it: anyone else who learnt the
    // session id could end the call or steer its media.
    string text("Rejecting their ");
    text.append(action);
    text.append('.');
    reject(reply, iq, sid, "doHandleIq", text, "Not from the session's peer.", ItemNotFound);
  } else {
    (this->*handler)(reply, iq, jingle, sid);
  }
  shared_->sendStanza(reply);
  sendDeferred();
  return true;
}

void Jingle::sendDeferred() {
  while (!deferred_.empty()) send(deferred_.take_front());
}

void Jingle::send(kivo::auto_ptr<Request> request) {
  if (!findSession(request->sid())) {
    // Its session ended before it could leave: it completes as if refused.
    log(request->sid(), "Xmpp::Jingle::send", "Not sending a request of a session that is gone.");
    tree error(string_ref("iq"));
    setAttr(error, "type", string_ref("error"));
    request->doFinish(error, *shared_);
    return;
  }
  shared_->sendIq(kivo::auto_ptr<Iq>(request.release()));
}

void Jingle::sendElement(int32_t kind, Session& s, kivo::auto_ptr<tree> element) {
  send(kivo::auto_ptr<Request>(new Request(*this, Request::Kind(kind), s.sid, std::move(element))));
}

void Jingle::sendTransportInfo(Session& s) { sendElement(Request::TransportInfo, s, {}); }

void Jingle::terminate(string_ref sid, string_ref reason) {
  JingleReason r = JingleReason::GeneralError;
  parseReasonWord(reason, r);
  terminate(sid, r);
}

void Jingle::terminate(string_ref sid, JingleReason reason) {
  if (!findSession(sid)) return;
  send(kivo::auto_ptr<Request>(new Request(*this, Request::SessionTerminate, sid, {}, reason)));
}

void Jingle::sendSessionInfo(string_ref sid, string_ref info) {
  JingleSessionInfo kind = JingleSessionInfo::Ringing;
  bool known = false;
  for (int32_t i = 0; i <= int32_t(JingleSessionInfo::Ringing); ++i)
    if (sessionInfoWord(JingleSessionInfo(i)) == info) {
      kind = JingleSessionInfo(i);
      known = true;
    }
  if (!known) return;
  Jid peer;
  if (const Session* s = findSession(sid)) peer = s->remote;
  else if (auto i = incomingCalls_.find(key(sid)); i != incomingCalls_.end()) peer = i->second->caller();
  else if (const Call* c = findCall(sid)) peer = c->peer();
  else return;
  Xmpp::sendSessionInfo(*shared_, sid, peer, kind, string_ref());
}

// ---- received actions -------------------------------------------------------------

void Jingle::actionSessionInitiate(tree& reply, const tree& iq, const tree& jingle, string_ref sid) {
  const string_ref text("Rejecting their session-initiate.");
  if (findSession(sid))
    return reject(reply, iq, sid, "actionSessionInitiate", text, "Session with the same sid already exists.",
                  Conflict);
  if (!incomingCallHandler_)
    return reject(reply, iq, sid, "actionSessionInitiate", text, "Incoming call handler not installed.",
                  StanzaError::ServiceUnavailable);
  if (settlingSessions() >= MaxSettlingSessions)
    return reject(reply, iq, sid, "actionSessionInitiate", text, "Too many sessions settling.", ResourceConstraint);
  kivo::auto_ptr<Session> s(new Session(shared_->dispatcher()));
  s->sid = sid;
  s->role = "responder";
  s->state = Session::Accepting;
  s->remote.parse(iq.attributes[string_ref("from")].value);
  s->theirs = jingle;
  s->agreed = bareJingle(sid, "description-info");
  s->ourTransports = bareJingle(sid, "transport-info");
  s->theirTransportsSeen = bareJingle(sid, "transport-info");
  s->theirTransports = bareJingle(sid, "transport-info");
  Session& session = *s;
  sessions_[key(sid)] = std::move(s);
  processTheirSessionInitiateOrAccept(reply, iq, session);
}

void Jingle::actionSessionAccept(tree& reply, const tree& iq, const tree& jingle, string_ref sid) {
  Call* call = findCall(sid);
  Session* s = findSession(sid);
  Jid from;
  from.parse(iq.attributes[string_ref("from")].value);
  const char* reason = nullptr;
  if (!call) reason = "Call not found.";
  else if (!s) reason = "Session not found.";
  else if (!liveBeforeEstablished(call)) reason = "Call not in Trying or Ringing state.";
  else if (s->state != Session::Initiating) reason = "Session not in Initiating state.";
  else if (!sameJid(from, s->remote)) reason = "Remote contact mismatch.";
  if (!reason) {
    s->theirs = jingle;
    return processTheirSessionInitiateOrAccept(reply, iq, *s);
  }
  reject(reply, iq, sid, "actionSessionAccept", "Rejecting their session-accept.", reason, ItemNotFound);
  if (liveBeforeEstablished(call)) call->setStateError(reason);
  eraseSession(sid);
}

void Jingle::actionSessionInfo(tree& reply, const tree& iq, const tree& jingle, string_ref sid) {
  Call* call = findCall(sid);
  if (!call)
    return reject(reply, iq, sid, "actionSessionInfo", "Rejecting their session-info.", "Call not found.",
                  ItemNotFound);
  if (jingle.child_count() == 0) return makeErrorReply(reply, iq, BadRequest, *shared_);
  if (infoKind(jingle.child(0)) == string_ref("ringing") && call->state() == Call::Trying)
    call->setState(Call::Ringing);
  makeResultReply(reply, iq, *shared_);
}

void Jingle::actionSessionTerminate(tree& reply, const tree& iq, const tree&, string_ref sid) {
  if (!findSession(sid)) {
    reject(reply, iq, sid, "actionSessionTerminate", "Rejecting their session-terminate.", "Session not found.",
           ItemNotFound);
  } else {
    makeResultReply(reply, iq, *shared_);
    eraseSession(sid);
    // An offered session that nobody answered yet: the one ringing in
    // must learn that the caller is gone.
    if (auto i = incomingCalls_.find(key(sid)); i != incomingCalls_.end() && i->second->state() == IncomingCall::Pending)
      i->second->setState(IncomingCall::Cancelled);
  }
  Call* call = findCall(sid);
  if (liveBeforeEstablished(call)) call->setStateError("Call rejected by the other party.");
  else if (established(call)) call->terminated("Call terminated by the other party.");
}

void Jingle::actionTransportInfo(tree& reply, const tree& iq, const tree& jingle, string_ref sid) {
  Session* s = findSession(sid);
  if (!s)
    return reject(reply, iq, sid, "actionTransportInfo", "Rejecting their transport-info.", "Session not found.",
                  ItemNotFound);
  mergeTransportInfo(s->theirTransports, jingle);
  makeResultReply(reply, iq, *shared_);
  if (s->settleShortArmed) return;
  if (s->settleLongArmed) {
    if (allCandidatesReceived(s->theirTransports)) {
      s->settleLong.cancel_all();
      s->settleLongArmed = false;
      theirJingleChanged(*s);
    }
    return;
  }
  if (anyTransportChanged(s->theirTransportsSeen, s->theirTransports)) {
    if (allCandidatesReceived(s->theirTransports)) theirJingleChanged(*s);
    else armLongSettleTimer(*s);
  }
}

void Jingle::actionContentAccept(tree& reply, const tree& iq, const tree& jingle, string_ref sid) {
  Session* s = findSession(sid);
  if (!s || s->state != Session::MakingOffer)
    return reject(reply, iq, sid, "actionContentAccept", "Rejecting their content-accept.",
                  s ? "Session not in MakingOffer state." : "Session not found.", ItemNotFound);
  makeResultReply(reply, iq, *shared_);
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    const tree& c = jingle.child(i);
    const int32_t at = findContent(s->theirs, attr(c, "name"), attr(c, "creator"));
    if (at < s->theirs.child_count()) s->theirs.child(at) = c;
  }
  finishOurOfferPhase(*s);
}

void Jingle::actionContentReject(tree& reply, const tree& iq, const tree&, string_ref sid) {
  Session* s = findSession(sid);
  if (!s || s->state != Session::MakingOffer)
    return reject(reply, iq, sid, "actionContentReject", "Rejecting their content-reject.",
                  s ? "Session not in MakingOffer state." : "Session not found.", ItemNotFound);
  makeResultReply(reply, iq, *shared_);
  finishOurOfferPhase(*s);
}

void Jingle::actionContentAdd(tree& reply, const tree& iq, const tree& jingle, string_ref sid) {
  contentAddOrReplace(reply, iq, jingle, sid, false);
}

void Jingle::actionContentReplace(tree& reply, const tree& iq, const tree& jingle, string_ref sid) {
  contentAddOrReplace(reply, iq, jingle, sid, true);
}

void Jingle::contentAddOrReplace(tree& reply, const tree& iq, const tree& jingle, string_ref sid, bool replace) {
  const char* method = replace ? "actionContentReplace" : "actionContentAdd";
  const char* text = replace ? "Rejecting their content-replace." : "Rejecting their content-add.";
  Session* s = findSession(sid);
  if (!s) return reject(reply, iq, sid, method, text, "Session not found.", ItemNotFound);
  makeResultReply(reply, iq, *shared_);
  if (s->state != Session::Idle) {
    string m("Xmpp::Jingle::");
    m.append(method);
    log(sid, m, text, "Session not in Idle state.");
    kivo::array<kivo::auto_ptr<tree>> contents;
    for (int32_t i = 0; i < jingle.child_count(); ++i)
      if (isSessionContent(jingle.child(i))) contents.push_back(kivo::auto_ptr<tree>(new tree(jingle.child(i))));
    deferred_.push_back(kivo::auto_ptr<Request>(
        new Request(*this, Request::ContentReject, sid, makeContentReject(sid, std::move(contents)))));
    return;
  }
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    const tree& c = jingle.child(i);
    if (!isSessionContent(c)) continue;
    putContent(s->theirs, c);
    (replace ? s->theirReplaced : s->theirAdded).push_back(c);
  }
  mergeTransportInfo(s->theirTransports, s->theirs);
  restartSettleTimer(*s);
}

void Jingle::actionContentModify(tree& reply, const tree& iq, const tree& jingle, string_ref sid) {
  contentModifyOrRemove(reply, iq, jingle, sid, false);
}

void Jingle::actionContentRemove(tree& reply, const tree& iq, const tree& jingle, string_ref sid) {
  contentModifyOrRemove(reply, iq, jingle, sid, true);
}

void Jingle::contentModifyOrRemove(tree& reply, const tree& iq, const tree& jingle, string_ref sid, bool remove) {
  const char* method = remove ? "actionContentRemove" : "actionContentModify";
  const char* ignoring = remove ? "Ignoring their content-remove." : "Ignoring their content-modify.";
  string m("Xmpp::Jingle::");
  m.append(method);
  Session* s = findSession(sid);
  if (!s)
    return reject(reply, iq, sid, method,
                  remove ? "Rejecting their content-remove." : "Rejecting their content-modify.",
                  "Session not found.", ItemNotFound);
  makeResultReply(reply, iq, *shared_);
  if (s->state != Session::Idle) return log(sid, m, ignoring, "Session not in Idle state.");
  bool changed = false;
  for (int32_t i = 0; i < jingle.child_count(); ++i) {
    const tree& c = jingle.child(i);
    if (!isSessionContent(c)) continue;
    const int32_t at = findContent(s->theirs, attr(c, "name"), attr(c, "creator"));
    if (at >= s->theirs.child_count()) continue;
    tree& match = s->theirs.child(at);
    if (remove) {
      if (!hasPlaceholderTransport(match)) {
        setPlaceholderTransport(match);
        changed = true;
      }
    } else if (hasAttr(c, "senders")) {
      if (!hasAttr(match, "senders") || attr(match, "senders") != attr(c, "senders")) {
        setAttr(match, "senders", attr(c, "senders"));
        changed = true;
      }
    } else if (hasAttr(match, "senders")) {
      match.attributes.remove(match.attributes.find_index(string_ref("senders")));
      changed = true;
    }
  }
  if (changed) restartSettleTimer(*s);
  else log(sid, m, ignoring, "No changes detected.");
}

// ---- settling -------------------------------------------------------------------

void Jingle::restartSettleTimer(Session& s) {
  s.settleShort.cancel_all();
  s.settleLong.cancel_all();
  s.settleShortArmed = s.settleLongArmed = false;
  if (allCandidatesReceived(s.theirTransports)) {
    s.settleShort.post_delayed(kivo::make_fun_message(KIVO_HERE, [this, sid = s.sid] { theirJingleSettled(sid); }),
                               SettleShortMs);
    s.settleShortArmed = true;
  } else {
    armLongSettleTimer(s);
  }
}

void Jingle::armLongSettleTimer(Session& s) {
  s.settleLong.cancel_all();
  s.settleLong.post_delayed(kivo::make_fun_message(KIVO_HERE, [this, sid = s.sid] { theirJingleSettled(sid); }),
                            SettleLongMs);
  s.settleLongArmed = true;
}

void Jingle::theirJingleSettled(string sid) {
  Session* s = findSession(sid);
  if (!s) return;
  s->settleShortArmed = s->settleLongArmed = false;
  theirJingleChanged(*s);
  sendDeferred();
}

// ---- offer/answer flow ------------------------------------------------------------

void Jingle::processTheirSessionInitiateOrAccept(tree& reply, const tree& iq, Session& s) {
  normalizeTheirJingle(s.theirs);
  if (s.theirs.child_count() == 0) {
    string text("Rejecting their ");
    text.append(attr(s.theirs, "action"));
    text.append('.');
    log(s.sid, "Xmpp::Jingle::processTheirSessionInitiateOrAccept", text,
        "Could not understand their jingle content.");
    makeErrorReply(reply, iq, NotAcceptable, *shared_);
    return;
  }
  makeResultReply(reply, iq, *shared_);
  mergeTransportInfo(s.theirTransports, s.theirs);
  if (allCandidatesReceived(s.theirTransports)) theirJingleChanged(s);
  else armLongSettleTimer(s);
}

void Jingle::theirJingleChanged(Session& s) {
  for (int32_t i = s.theirs.child_count() - 1; i >= 0; --i) {
    tree& c = s.theirs.child(i);
    if (!isSessionContent(c) || !hasPlaceholderTransport(c)) continue;
    if (!hasAttr(c, "creator")) setAttr(c, "creator", string_ref());
    if (!hasAttr(c, "name")) setAttr(c, "name", string_ref());
    const int32_t at = findContent(s.theirTransports, attr(c, "name"), attr(c, "creator"));
    if (at < s.theirTransports.child_count()) s.theirTransports.remove(at);
  }
  mergeTransportInfo(s.theirs, s.theirTransports);
  const char* what = s.state == Session::Accepting ? "offer" : s.state == Session::Idle ? "updated offer" : "answer";
  string title("Their ");
  title.append(what);
  title.append(':');
  log(s.sid, "Xmpp::Jingle::theirJingleChanged", title, {}, &s.theirs);
  kivo::auto_ptr<SessionDescription> sdp(new SessionDescription);
  const bool made = sdpFromJingle(*sdp, s.theirs);
  const string sid = s.sid;
  Call* call = findCall(sid);
  switch (s.state) {
    case Session::Accepting:
      if (made) {
        log(sid, "Xmpp::Jingle::theirJingleChanged", "Their offer in SDP format:", {}, nullptr, sdp.get());
        s.offered = true;
        if (incomingCallHandler_)
          incomingCallHandler_(kivo::auto_ptr<IncomingCall>(new IncomingCall(shared_, s.remote, std::move(sdp), sid)));
      } else {
        log(sid, "Xmpp::Jingle::theirJingleChanged", "Rejecting their session-initiate.",
            "Could not understand their jingle content.");
        deferred_.push_back(kivo::auto_ptr<Request>(
            new Request(*this, Request::SessionTerminate, sid, {}, JingleReason::FailedApplication)));
      }
      return;
    case Session::Initiating: {
      const char* reason = !call                          ? "Call not found."
                           : !liveBeforeEstablished(call) ? "Call not in Trying or Ringing state."
                           : !made                        ? "Could not understand their jingle content."
                                                          : nullptr;
      if (!reason) {
        s.state = Session::Idle;
        log(sid, "Xmpp::Jingle::theirJingleChanged", "Their answer in SDP format:", {}, nullptr, sdp.get());
        mergeTransportInfo(s.theirTransportsSeen, s.theirs);
        s.agreed = s.theirs;
        keepOnlyDescriptions(s.agreed);
        call->setTheirAnswer(std::move(sdp));
        return;
      }
      log(sid, "Xmpp::Jingle::theirJingleChanged", "Rejecting their session-accept.", reason);
      if (liveBeforeEstablished(call)) call->setStateError(reason);
      eraseSession(sid);
      return;
    }
    case Session::Idle: {
      const char* reason = !call               ? "Call not found."
                           : !established(call) ? "Call not in Established state."
                           : !made              ? "Could not understand their jingle content."
                                                : nullptr;
      if (!reason) {
        s.state = Session::AnsweringOffer;
        log(sid, "Xmpp::Jingle::theirJingleChanged", "Their updated offer in SDP format:", {}, nullptr, sdp.get());
        call->setTheirOffer(std::move(sdp));
        return;
      }
      log(sid, "Xmpp::Jingle::theirJingleChanged", "Rejecting their updated offer.", reason);
      if (established(call)) call->setStateError(reason);
      eraseSession(sid);
      return;
    }
    default: return;
  }
}

void Jingle::sessionInitiate(Call& call, const SessionDescription& offer) {
  const string sid = call.sessionId();
  if (findSession(sid)) return call.setStateError("Session with the same sid already exists.");
  log(sid, "Xmpp::Jingle::sessionInitiate", "Our offer in SDP format:", {}, nullptr, &offer);
  kivo::auto_ptr<Session> s(new Session(shared_->dispatcher()));
  s->sid = sid;
  s->role = "initiator";
  s->state = Session::Initiating;
  s->remote = call.peer();
  s->agreed = bareJingle(sid, "description-info");
  s->ourTransports = bareJingle(sid, "transport-info");
  s->theirTransportsSeen = bareJingle(sid, "transport-info");
  s->theirTransports = bareJingle(sid, "transport-info");
  kivo::auto_ptr<tree> element = makeJingleElement(sid, "session-initiate");
  setAttr(*element, "initiator", shared_->boundJid.toString(shared_->boundJid.resource).ref());
  addContentsFromSdp(*element, offer, s->role, nullptr, 0);
  mergeTransportInfo(s->ourTransports, *element);
  Session& session = *s;
  sessions_[key(sid)] = std::move(s);
  const bool deferred = deferP2pCandidates(*element);
  sendElement(Request::SessionInitiate, session, std::move(element));
  if (deferred && findSession(sid)) sendTransportInfo(session);
}

void Jingle::sessionAccept(Call& call, const SessionDescription& answer) {
  const string sid = call.sessionId();
  Session* s = findSession(sid);
  if (!s) return call.setStateError("Session not found.");
  kivo::auto_ptr<tree> element = makeJingleElement(sid, "session-accept");
  setAttr(*element, "responder", shared_->boundJid.toString(shared_->boundJid.resource).ref());
  addContentsFromSdp(*element, answer, s->role, &s->theirs, 0);
  log(sid, "Xmpp::Jingle::sessionAccept", "Our answer in SDP format:", {}, nullptr, &answer);
  mergeTransportInfo(s->ourTransports, *element);
  removePlaceholderContents(s->ourTransports);
  s->agreed = *element;
  keepOnlyDescriptions(s->agreed);
  s->theirs = s->agreed;
  const bool deferred = deferP2pCandidates(*element);
  sendElement(Request::SessionAccept, *s, std::move(element));
  if (deferred)
    if (Session* still = findSession(sid)) sendTransportInfo(*still);
}

bool Jingle::canMakeOffer(const Call& call) const {
  const Session* s = findSession(call.sessionId());
  return s && s->state == Session::Idle && !s->settleShortArmed && !s->settleLongArmed;
}

void Jingle::makeOffer(Call& call, const SessionDescription& offer) {
  const string sid = call.sessionId();
  Session* s = findSession(sid);
  if (!s) return;
  log(sid, "Xmpp::Jingle::makeOffer", "Our updated offer in SDP format:", {}, nullptr, &offer);
  tree fresh(string_ref("jin:jingle"));
  addContentsFromSdp(fresh, offer, s->role, &s->agreed, 0);
  enum { Add, Remove, Replace, Modify, Count };
  static const char* const Actions[Count] = {"content-add", "content-remove", "content-replace", "content-modify"};
  kivo::auto_ptr<tree> elements[Count];
  auto elementFor = [&](int32_t k) -> tree& {
    if (!elements[k]) elements[k] = makeJingleElement(sid, Actions[k]);
    return *elements[k];
  };
  bool transportInfo = false;
  for (int32_t i = 0; i < fresh.child_count(); ++i) {
    const tree& c = fresh.child(i);
    if (!isSessionContent(c)) continue;
    const tree* agreed = contentOf(s->agreed, c);
    const bool newDisabled = hasPlaceholderTransport(c);
    int32_t kase = Count;
    if (!agreed) kase = Add;
    else if (hasPlaceholderTransport(*agreed)) kase = newDisabled ? Count : Add;
    else if (newDisabled) kase = Remove;
    else {
      const tree* a = agreed->find(string_ref("rtp:description"));
      const tree* b = c.find(string_ref("rtp:description"));
      const bool sameDescription = (!a && !b) || (a && b && *a == *b);
      if (!sameDescription) kase = Replace;
      else {
        if (attr(*agreed, "senders") != attr(c, "senders")) {
          tree& m = elementFor(Modify).add(string_ref("jin:content"));
          m.attributes = c.attributes;
        }
        if (transportsDiffer(c, *agreed)) transportInfo = true;
      }
    }
    if ((kase == Remove || kase == Replace) &&
        findContent(s->theirs, attr(c, "name"), attr(c, "creator")) == s->theirs.child_count()) {
      // Nothing of theirs to take away or change: no request, no phase.
      log(sid, "Xmpp::Jingle::makeOffer", "Skipping a content they do not have.", attr(c, "name"));
      continue;
    }
    if (kase == Add || kase == Remove || kase == Replace) {
      elementFor(kase).add(c);
      setPlaceholderTransport(putContent(s->theirs, c));
    }
  }
  mergeTransportInfo(s->ourTransports, fresh);
  removePlaceholderContents(s->ourTransports);
  s->pendingPhases = 0;
  s->state = Session::MakingOffer;
  for (int32_t k = 0; k < Count; ++k) {
    if (!elements[k]) continue;
    if ((k == Add || k == Replace) && deferP2pCandidates(*elements[k])) transportInfo = true;
    static const Request::Kind Kinds[Count] = {Request::ContentAdd, Request::ContentRemove, Request::ContentReplace,
                                               Request::ContentModify};
    ++s->pendingPhases;
    sendElement(Kinds[k], *s, std::move(elements[k]));
    s = findSession(sid);
    if (!s) return;
  }
  if (transportInfo) {
    ++s->pendingPhases;
    sendTransportInfo(*s);
    s = findSession(sid);
    if (!s) return;
  }
  if (s->pendingPhases == 0) {
    s->pendingPhases = 1;
    finishOurOfferPhaseLater(*s);
  }
}

void Jingle::finishOurOfferPhaseLater(Session& s) {
  s.phaseStep.post(kivo::make_fun_message(KIVO_HERE, [this, sid = s.sid] {
    if (Session* found = findSession(sid)) finishOurOfferPhase(*found);
  }));
}

void Jingle::finishOurOfferPhase(Session& s) {
  if (--s.pendingPhases > 0) return;
  s.pendingPhases = 0;
  s.state = Session::Idle;
  // Their transports go in first: contents that kept only their
  // descriptions (an offer that changed transports alone) would otherwise
  // be dropped as unusable and end the call.
  mergeTransportInfo(s.theirs, s.theirTransports);
  normalizeTheirJingle(s.theirs);
  const string sid = s.sid;
  Call* call = findCall(sid);
  kivo::auto_ptr<SessionDescription> sdp(new SessionDescription);
  const char* reason = !call                ? "Call not found."
                       : !established(call) ? "Call not in Established state."
                       : !sdpFromJingle(*sdp, s.theirs) ? "Could not understand their jingle content."
                                                        : nullptr;
  if (!reason) {
    log(sid, "Xmpp::Jingle::finishOurOfferPhase", "All phases of our offer finished. Their answer:", {}, &s.theirs);
    log(sid, "Xmpp::Jingle::finishOurOfferPhase", "Their answer in SDP format:", {}, nullptr, sdp.get());
    mergeTransportInfo(s.theirTransportsSeen, s.theirs);
    s.agreed = s.theirs;
    keepOnlyDescriptions(s.agreed);
    call->setTheirUpdatedAnswer(std::move(sdp));
    return;
  }
  log(sid, "Xmpp::Jingle::finishOurOfferPhase", "All phases of our offer finished, but we are ignoring their answer:",
      reason, &s.theirs);
  if (established(call)) call->setStateError(reason);
  eraseSession(sid);
}

void Jingle::acceptTheirOffer(Call& call, const SessionDescription& answer) {
  const string sid = call.sessionId();
  log(sid, "Xmpp::Jingle::acceptTheirOffer", "Our answer in SDP format:", {}, nullptr, &answer);
  Session* s = findSession(sid);
  if (!s) return call.setStateError("Session not found.");
  kivo::auto_ptr<tree> element = makeJingleElement(sid, "session-accept");
  addContentsFromSdp(*element, answer, s->role, &s->theirs, 0);
  mergeTransportInfo(s->ourTransports, *element);
  removePlaceholderContents(s->ourTransports);
  s->agreed = *element;
  keepOnlyDescriptions(s->agreed);
  mergeTransportInfo(s->theirTransportsSeen, s->theirs);
  removePlaceholderContents(s->theirTransportsSeen);
  s->theirs = s->agreed;
  const bool added = answerPendingContents(*s, *element, s->theirAdded);
  if (!(s = findSession(sid))) return;
  const bool replaced = answerPendingContents(*s, *element, s->theirReplaced);
  if (!(s = findSession(sid))) return;
  if (added || replaced) {
    sendTransportInfo(*s);
    if (!(s = findSession(sid))) return;
  }
  s->state = Session::Idle;
}

bool Jingle::answerPendingContents(Session& s, const tree& answer, kivo::array<tree>& pending) {
  if (pending.empty()) return false;
  kivo::auto_ptr<tree> accept = makeJingleElement(s.sid, "content-accept");
  bool allDisabled = true;
  kivo::array<kivo::auto_ptr<tree>> copies;
  for (const tree& p : pending) {
    const tree* c = contentOf(answer, p);
    if (!c) {
      // Our answer has no such content at all: it is declined like a
      // disabled one.
      copies.push_back(kivo::auto_ptr<tree>(new tree(p)));
      continue;
    }
    if (!hasPlaceholderTransport(*c)) allDisabled = false;
    copies.push_back(kivo::auto_ptr<tree>(new tree(*c)));
  }
  pending.clear();
  if (allDisabled) {
    sendElement(Request::ContentReject, s, makeContentReject(s.sid, std::move(copies)));
    return false;
  }
  // The contents our answer declines are rejected on their own, so the peer
  // does not wait for them.
  kivo::array<kivo::auto_ptr<tree>> declined;
  for (kivo::auto_ptr<tree>& c : copies) {
    if (!hasPlaceholderTransport(*c) && contentOf(answer, *c)) accept->add(std::move(c));
    else declined.push_back(std::move(c));
  }
  const string sid = s.sid;
  const bool emptied = deferP2pCandidates(*accept);
  sendElement(Request::ContentAccept, s, std::move(accept));
  if (!declined.empty())
    if (Session* still = findSession(sid))
      sendElement(Request::ContentReject, *still, makeContentReject(sid, std::move(declined)));
  return emptied;
}

void Jingle::sendContentReject(Session& s, kivo::array<tree>& pending) {
  if (pending.empty()) return;
  kivo::array<kivo::auto_ptr<tree>> contents;
  for (const tree& p : pending) contents.push_back(kivo::auto_ptr<tree>(new tree(p)));
  pending.clear();
  sendElement(Request::ContentReject, s, makeContentReject(s.sid, std::move(contents)));
}

void Jingle::rejectTheirOffer(Call& call) {
  const string sid = call.sessionId();
  Session* s = findSession(sid);
  if (!s) return call.setStateError("Session not found.");
  sendContentReject(*s, s->theirAdded);
  if (!(s = findSession(sid))) return;
  sendContentReject(*s, s->theirReplaced);
  if (!(s = findSession(sid))) return;
  s->theirs = s->agreed;
  s->theirTransports = s->theirTransportsSeen;
  s->state = Session::Idle;
}

}  // namespace Xmpp
