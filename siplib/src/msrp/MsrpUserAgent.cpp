// The account's MSRP entry point: sessions on shared or own connections,
// the idle close of connections nobody needs, one aggregated state.
#include "MsrpCore.h"
#include "kivo_net_communicator2.h"
#include "kivo_xml_tree.h"

namespace Msrp::Core {

struct UserAgent::ConnectionInfo {
  ConnectionInfo(UserAgent& ua, Shared& shared) : owner(ua), observer(shared), idleTimer(ua.comm_.dispatcher()) {
    observer.onLeavingState = kivo::callback<void()>(this, &ConnectionInfo::leavingState);
    observer.onEnteredState = kivo::callback<void()>(this, &ConnectionInfo::enteredState);
    observer.onSessionStateChanged = kivo::callback<void()>(this, &ConnectionInfo::sessionStateChanged);
  }
  ~ConnectionInfo() { idleTimer.cancel_all(); }

  Shared& shared() const { return observer.shared(); }
  bool anyLiveSession() const {
    for (const PrivateSession* s : shared().sessions())
      if (s->state() != Session::Error) return true;
    return false;
  }
  void leavingState() {
    if (shared().state() == Shared::Connected) idleTimer.cancel_all();
  }
  void enteredState() { owner.connectionNotification.post(); }
  void sessionStateChanged() {
    switch (shared().state()) {
      case Shared::NotConnected:
        if (anyLiveSession()) shared().connConnect();
        break;
      case Shared::Connected:
        idleTimer.cancel_all();
        if (!anyLiveSession())
          idleTimer.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { shared().closeIdle(); }), IdleCloseMs);
        break;
      default: break;
    }
  }

  UserAgent& owner;
  Shared::Observer observer;
  kivo::message::source idleTimer;
};

UserAgent::UserAgent(kivo::network::communicator2& comm, RelaySettings settings, string_ref logName)
    : connectionNotification(comm.dispatcher()), comm_(comm), settings_(std::move(settings)), logName_(logName) {}

UserAgent::~UserAgent() {
  for (ConnectionInfo* c : connections_) delete c;
}

kivo::auto_ptr<Session> UserAgent::createSession() {
  if (connections_.empty() || !settings_.EnableConnectionSharing) {
    // The connection record's observer holds the only reference at first.
    Shared* shared = new Shared(comm_, settings_, logName_);
    connections_.push_back(new ConnectionInfo(*this, *shared));
  }
  return kivo::auto_ptr<Session>(new PrivateSession(connections_.back()->shared()));
}

Shared::State UserAgent::state() const {
  bool seen[6] = {};
  for (const ConnectionInfo* c : connections_) {
    const int32_t s = c->shared().state();
    if (s >= 0 && s < 6) seen[s] = true;
  }
  if (seen[Shared::Error]) return Shared::Error;
  if (seen[Shared::Connecting]) return Shared::Connecting;
  if (seen[Shared::Disconnecting]) return Shared::Disconnecting;
  if (seen[Shared::ConnectingPause]) return Shared::ConnectingPause;
  if (seen[Shared::Connected]) return Shared::Connected;
  return Shared::NotConnected;
}

void UserAgent::maintain() {
  for (int32_t i = connections_.size() - 1; i >= 0; --i) {
    ConnectionInfo* c = connections_[i];
    if (!settings_.EnableConnectionSharing && c->shared().sessions().empty()) {
      connections_.erase(i);
      delete c;
    } else if (c->shared().state() == Shared::Error) {
      c->idleTimer.cancel_all();
      c->shared().reset();
    }
  }
}

void UserAgent::dumpSettings(kivo::xml::tree& element) const {
  element.attributes.set("EnableConnectionSharing", string_ref(settings_.EnableConnectionSharing ? "Yes" : "No"));
  kivo::xml::tree* relays = element.find("Relays");
  if (!relays) relays = &element.add("Relays");
  for (const Relay& r : settings_.relays) {
    kivo::xml::tree& e = relays->add("Relay");
    e.attributes.set("UseTls", string_ref(r.UseTls ? "Yes" : "No"));
    e.attributes.set("Address", r.Address.ref());
    e.attributes.set("UserName", r.UserName.ref());
    // Never the password itself.
    e.attributes.set("Password", string_ref(r.Password.empty() ? "Empty" : "Not Empty"));
  }
}

}  // namespace Msrp::Core
