#pragma once
// The objects through which the phone engine uses an XMPP account:
// Xmpp::UserAgent owns the account's connection and queues incoming call
// offers; Xmpp::IncomingCall is an offered Jingle session waiting for an
// answer; Xmpp::Call is one Jingle call. The Jingle signalling itself is
// the Jingle service's (Xmpp::JingleService); these objects store and
// forward session descriptions and keep the call state.
//
// Everything runs on the thread of the account's loop; notifications are
// posted, never called directly.
#include <cstdint>

#include "XmppCommon.h"
#include "XmppPresenceStore.h"
#include "XmppSettings.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_message.h"
#include "kivo_ring.h"
#include "kivo_sdp.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo::network {
class communicator2;
}

namespace Xmpp {

class Shared;
class Call;
class IncomingCall;

using SessionDescription = kivo::sdp::session_description;

// What the call objects need of the Jingle service. It keeps the table of
// calls and of offered sessions by session id; terminate sends only for a
// session it knows.
class JingleService {
 public:
  virtual ~JingleService();
  virtual kivo::string generateSessionId() = 0;
  virtual void registerCall(kivo::string_ref sessionId, Call* call) = 0;  // an existing entry is overwritten
  virtual void unregisterCall(kivo::string_ref sessionId) = 0;
  virtual void registerIncomingCall(kivo::string_ref sessionId, IncomingCall* call) = 0;
  virtual void unregisterIncomingCall(kivo::string_ref sessionId) = 0;
  // The user agent's queue takes the sessions it offers (none: removed).
  virtual void setIncomingCallHandler(kivo::callback<void(kivo::auto_ptr<IncomingCall>)> handler) = 0;

  virtual void sessionInitiate(Call& call, const SessionDescription& offer) = 0;
  virtual void sessionAccept(Call& call, const SessionDescription& answer) = 0;
  virtual void terminate(kivo::string_ref sessionId, kivo::string_ref reason) = 0;
  virtual void sendSessionInfo(kivo::string_ref sessionId, kivo::string_ref info) = 0;
  virtual void makeOffer(Call& call, const SessionDescription& offer) = 0;
  virtual bool canMakeOffer(const Call& call) const = 0;
  virtual void acceptTheirOffer(Call& call, const SessionDescription& answer) = 0;
  virtual void rejectTheirOffer(Call& call) = 0;
};

// What an outgoing call is made to; an empty resource asks for a resource
// of the contact that can take voice calls.
struct CallTarget {
  Jid jid;
  SessionDescription offer;
};

class Call {
 public:
  enum State : int32_t {
    Trying = 0, Ringing = 1, Established = 2, Terminated = 3, Unauthorized = 4, CalledPartyBusy = 5, Error = 6
  };
  // "Trying" ... "Error"; "!!!" for any other value.
  static kivo::string_ref stateText(int32_t state) noexcept;

  // Ends a live session: "cancel" before it is established, "success" after.
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void makeOffer(const SessionDescription& ours, kivo::callback<void()> answered);
  bool canMakeOffer() const;
  void acceptTheirOffer(const SessionDescription& ours);
  void rejectTheirOffer();
  void setStateCallback(kivo::callback<void()> cb);
  void setTheirOfferCallback(kivo::callback<void()> cb);

  State state() const noexcept { return state_; }
  const kivo::string& logTag() const noexcept { return logTag_; }
  const Jid& initiator() const noexcept { return initiator_; }
  const Jid& peer() const noexcept { return peer_; }
  const SessionDescription* theirDescription() const noexcept { return theirDescription_.get(); }
  const SessionDescription* theirAnswer() const noexcept { return theirAnswer_.get(); }
  bool theirOfferPending() const noexcept { return theirOfferPending_; }
  const kivo::string& sessionId() const noexcept { return sessionId_; }
  const CallTarget* target() const noexcept { return target_.get(); }

  // Entry points of the Jingle service.
  void setState(State s);
  void setStateError(kivo::string_ref text);
  void terminated(kivo::string_ref text);
  void setTheirOffer(kivo::auto_ptr<SessionDescription> d);
  void setTheirAnswer(kivo::auto_ptr<SessionDescription> d);
  void setTheirUpdatedAnswer(kivo::auto_ptr<SessionDescription> d);

 private:
  friend class UserAgent;
  friend class IncomingCall;
  Call(kivo::shared_ptr<Shared> shared, kivo::string_ref parentTag, State state);
  void log(kivo::string_ref method, kivo::string_ref reason) const;
  JingleService* jingle() const;

  kivo::shared_ptr<Shared> shared_;
  kivo::string logTag_;
  State state_;
  kivo::callback<void()> stateCallback_;
  kivo::message::holder stateNotification_;
  kivo::auto_ptr<CallTarget> target_;
  Jid initiator_;
  Jid peer_;
  bool theirOfferPending_ = false;
  kivo::auto_ptr<SessionDescription> theirDescription_;
  kivo::auto_ptr<SessionDescription> theirAnswer_;
  kivo::callback<void()> theirOfferCallback_;
  kivo::message::holder theirOfferNotification_;
  kivo::message::holder theirAnswerNotification_;
  kivo::string sessionId_;
};

class IncomingCall {
 public:
  // Cancelled: the caller ended the session before it was answered.
  enum State : int32_t { Pending = 0, Accepted = 1, Rejected = 2, Cancelled = 3, Dropped = 4 };

  // Made by the Jingle service for a new session; registers itself under
  // the session id while it lives.
  IncomingCall(kivo::shared_ptr<Shared> shared, const Jid& caller, kivo::auto_ptr<SessionDescription> offer,
               kivo::string_ref sessionId);
  ~IncomingCall();
  IncomingCall(const IncomingCall&) = delete;
  IncomingCall& operator=(const IncomingCall&) = delete;

  // Answers: the returned call is Established from its first moment.
  kivo::auto_ptr<Call> accept(const SessionDescription& ours, kivo::string_ref parentTag);
  void rejectBusy();
  void rejectFailedApplication();
  void ringing();
  void setState(State s);
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) { stateNotification_.set(std::move(m)); }
  void cancelNotification() { stateNotification_.reset(); }

  State state() const noexcept { return state_; }
  const Jid& caller() const noexcept { return caller_; }
  const SessionDescription* theirOffer() const noexcept { return offer_.get(); }
  const kivo::string& sessionId() const noexcept { return sessionId_; }

 private:
  void reject(kivo::string_ref reason);

  kivo::shared_ptr<Shared> shared_;
  State state_ = Pending;
  kivo::message::holder stateNotification_;
  Jid caller_;
  kivo::auto_ptr<SessionDescription> offer_;
  kivo::string sessionId_;
};

class UserAgent {
 public:
  static constexpr const char* VoiceCapability = "voice-v1";

  UserAgent(kivo::network::communicator2& comm, kivo::auto_ptr<Settings> settings, kivo::string_ref parentLogTag);
  ~UserAgent();
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  kivo::auto_ptr<Call> newCall(kivo::auto_ptr<CallTarget> target, kivo::string_ref parentLogTag);
  // Links our own tuple and the roster service to the store (none: unlinks).
  void setPresence(PresenceStore* presence);
  // Installs the Jingle service (none: removes it) and takes its offers.
  void setJingle(JingleService* jingle);

  // The incoming-call queue: oldest first; the notification is posted once
  // per arrival, and at once when installed on a non-empty queue.
  kivo::auto_ptr<IncomingCall> nextIncomingCall();
  const IncomingCall* peekIncomingCall() const noexcept;
  void notifyIncomingCall(kivo::auto_ptr<kivo::message> m);

  Shared& shared() noexcept { return *shared_; }
  const kivo::shared_ptr<Shared>& sharedRef() const noexcept { return shared_; }

 private:
  void incomingCall(kivo::auto_ptr<IncomingCall> call);

  kivo::shared_ptr<Shared> shared_;
  kivo::ring<kivo::auto_ptr<IncomingCall>> incoming_;
  kivo::message::holder notification_;
};

}  // namespace Xmpp
