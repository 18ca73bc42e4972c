#pragma once
// Xmpp::Jingle: the Jingle signalling of one XMPP account. It takes every
// incoming IQ that carries a "jin:jingle" element, keeps one session per
// session id, sends the requests of the calls and moves offers and answers
// between the peer's Jingle contents and the SDP of the call.
//
// The peer's contents are turned into SDP only once its candidates have
// settled: at once when every transport is complete, otherwise after a
// settle timer. Everything runs on the connection's loop; nothing is locked.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "XmppShared.h"
#include "XmppUserAgent.h"
#include "Xmpp_JingleContents.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_message.h"
#include "kivo_ring.h"
#include "kivo_shared_ptr.h"
#include "kivo_xml_tree.h"

namespace Xmpp {

class Jingle final : public Service, public JingleService {
 public:
  static constexpr uint32_t SettleShortMs = 2000;
  static constexpr uint32_t SettleLongMs = 10000;
  // Sessions of the peer still settling (not yet offered to the user agent)
  // beyond which a new session-initiate is refused.
  static constexpr int32_t MaxSettlingSessions = 64;

  class Request;

  struct Session {
    enum State : int32_t { Idle = 0, Initiating = 1, Accepting = 2, MakingOffer = 3, AnsweringOffer = 4 };
    explicit Session(const kivo::shared_ptr<kivo::message::dispatcher>& route);

    kivo::string sid;
    kivo::string role;
    State state = Idle;
    Jid remote;
    kivo::xml::tree agreed;
    kivo::xml::tree ourTransports;
    kivo::xml::tree theirTransportsSeen;
    kivo::array<kivo::xml::tree> theirAdded;
    kivo::array<kivo::xml::tree> theirReplaced;
    kivo::xml::tree theirs;
    kivo::xml::tree theirTransports;
    int32_t pendingPhases = 0;
    bool offered = false;  // handed to the user agent as an incoming call
    bool settleShortArmed = false;
    bool settleLongArmed = false;
    // Last: destroying them withdraws what they posted.
    kivo::message::source phaseStep;
    kivo::message::source settleShort;
    kivo::message::source settleLong;
  };

  // Offered the account's IQ requests from now on; installed as the
  // account's Jingle service by the user agent.
  explicit Jingle(kivo::shared_ptr<Shared> shared);
  ~Jingle() override;
  Jingle(const Jingle&) = delete;
  Jingle& operator=(const Jingle&) = delete;

  // Service
  bool doHandleIq(const kivo::xml::tree& iq) override;
  void doReset() override {}  // sessions and calls outlive a reconnection

  // JingleService
  kivo::string generateSessionId() override;
  void registerCall(kivo::string_ref sessionId, Call* call) override;
  void unregisterCall(kivo::string_ref sessionId) override;
  void registerIncomingCall(kivo::string_ref sessionId, IncomingCall* call) override;
  void unregisterIncomingCall(kivo::string_ref sessionId) override;
  void setIncomingCallHandler(kivo::callback<void(kivo::auto_ptr<IncomingCall>)> handler) override;
  void sessionInitiate(Call& call, const SessionDescription& offer) override;
  void sessionAccept(Call& call, const SessionDescription& answer) override;
  void terminate(kivo::string_ref sessionId, kivo::string_ref reason) override;
  void sendSessionInfo(kivo::string_ref sessionId, kivo::string_ref info) override;
  void makeOffer(Call& call, const SessionDescription& offer) override;
  bool canMakeOffer(const Call& call) const override;
  void acceptTheirOffer(Call& call, const SessionDescription& answer) override;
  void rejectTheirOffer(Call& call) override;

  void terminate(kivo::string_ref sessionId, JingleReason reason);
  Call* findCall(kivo::string_ref sessionId) const;
  Session* findSession(kivo::string_ref sessionId) const;
  int32_t sessionCount() const noexcept { return int32_t(sessions_.size()); }

 private:
  friend class Request;
  using Handler = void (Jingle::*)(kivo::xml::tree& reply, const kivo::xml::tree& iq, const kivo::xml::tree& jingle,
                                   kivo::string_ref sid);

  void actionSessionInitiate(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionSessionAccept(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionSessionInfo(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionSessionTerminate(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionTransportInfo(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionContentAccept(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionContentReject(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionContentAdd(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionContentReplace(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionContentModify(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void actionContentRemove(kivo::xml::tree&, const kivo::xml::tree&, const kivo::xml::tree&, kivo::string_ref);
  void contentAddOrReplace(kivo::xml::tree& reply, const kivo::xml::tree& iq, const kivo::xml::tree& jingle,
                           kivo::string_ref sid, bool replace);
  void contentModifyOrRemove(kivo::xml::tree& reply, const kivo::xml::tree& iq, const kivo::xml::tree& jingle,
                             kivo::string_ref sid, bool remove);

  void reject(kivo::xml::tree& reply, const kivo::xml::tree& iq, kivo::string_ref sid, kivo::string_ref method,
              kivo::string_ref text, kivo::string_ref reason, int32_t condition);
  bool fromPeer(const kivo::xml::tree& iq, kivo::string_ref sid) const;
  int32_t settlingSessions() const;
  void eraseSession(kivo::string_ref sid);
  void restartSettleTimer(Session& s);
  void armLongSettleTimer(Session& s);
  void theirJingleSettled(kivo::string sid);
  void sendDeferred();
  void send(kivo::auto_ptr<Request> request);
  void sendTransportInfo(Session& s);
  void sendElement(int32_t kind, Session& s, kivo::auto_ptr<kivo::xml::tree> element);

  // Offer/answer flow.
  void processTheirSessionInitiateOrAccept(kivo::xml::tree& reply, const kivo::xml::tree& iq, Session& s);
  void theirJingleChanged(Session& s);
  void finishOurOfferPhase(Session& s);
  void finishOurOfferPhaseLater(Session& s);
  bool answerPendingContents(Session& s, const kivo::xml::tree& answer, kivo::array<kivo::xml::tree>& pending);
  void sendContentReject(Session& s, kivo::array<kivo::xml::tree>& pending);

  void log(kivo::string_ref sid, kivo::string_ref method, kivo::string_ref text, kivo::string_ref reason = {},
           const kivo::xml::tree* element = nullptr, const SessionDescription* sdp = nullptr) const;

  kivo::shared_ptr<Shared> shared_;
  kivo::callback<void(kivo::auto_ptr<IncomingCall>)> incomingCallHandler_;
  std::map<std::string, Call*> calls_;
  std::map<std::string, IncomingCall*> incomingCalls_;
  std::map<std::string, kivo::auto_ptr<Session>> sessions_;
  kivo::ring<kivo::auto_ptr<Request>> deferred_;
  // Cleared when the service goes: responses to our requests that arrive
  // later (the connection may outlive us) then do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace Xmpp
