#pragma once
// A SIP call: one INVITE dialog usage of an account, placed by us or made
// from an answered incoming INVITE, with its call state, the SDP
// offer/answer state, the 2xx retransmission until the ACK, re-INVITE and
// UPDATE handling and the end of the call; and the incoming call that
// rings, is answered, turned down, redirected or given up by the caller.
//
// Everything runs on the account's loop. Changes reach the owner as
// one-shot messages it installs (notify...) and withdraws (cancel...);
// several changes before a delivery give one delivery, and the owner reads
// the current values through the accessors.
#include <cstdint>

#include "SipAddress.h"
#include "SipWarning.h"
#include "Sip_Shared.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::sdp {
struct session_description;
}
namespace kivo::mime {
class multipart;
}

namespace Sip {

class IncomingCall;

class Call {
 public:
  using Tree = kivo::xml::tree;
  using OwnedTree = kivo::auto_ptr<Tree>;
  using Sdp = kivo::sdp::session_description;

  enum State : int32_t {
    Trying = 0,
    Ringing = 1,
    Established = 2,
    Terminated = 3,
    Unauthorized = 4,
    CalledPartyBusy = 5,
    RedirectedToAlternativeService = 6,
    Error = 7,
  };
  enum InviteState : int32_t { Idle = 0, Offering = 1, ForcingTheirOffer = 2, BeingOffered = 3, BeingForcedToOffer = 4 };
  static kivo::string_ref stateName(int32_t state) noexcept;
  static kivo::string_ref inviteStateName(int32_t state) noexcept;

  // The call's own error family ("SIP-CALL"): code 0 is a refused INVITE.
  struct ErrorDomain final : kivo::error_domain {
    enum : int32_t { OurOfferRejected = 0 };
    constexpr ErrorDomain() = default;
    kivo::string_ref name() const override;
    void describe(int32_t code, kivo::string& out) const override;
  };
  static const ErrorDomain& errorDomain() noexcept;

  // What the engine gives for an outgoing call.
  struct Parameters {
    Parameters();
    ~Parameters();
    Address target;
    kivo::array<Tree> extraHeaders;
    kivo::auto_ptr<Sdp> offer;  // null: their offer comes in the 2xx
    bool hasIdentities = false;
    CallerIds identities;
    kivo::string callId;
    kivo::string pelcorTag;
    kivo::string fromTag;
  };

  // A received SDP with the headers of the message that carried it.
  struct ReceivedSdp {
    ReceivedSdp();
    ~ReceivedSdp();
    Tree headers{kivo::string_ref("Headers")};
    kivo::auto_ptr<Sdp> sdp;
  };

  // Lets others see whether the call still exists.
  struct Handle {
    Call* call = nullptr;
  };

  // What an accepted transfer hands to the call it starts.
  struct TransferContext {
    kivo::shared_ptr<Handle> referringCall;
    Address referredBy;
    Tree replaces;
  };

  // An outgoing call: sends its INVITE at once.
  Call(Shared& shared, kivo::auto_ptr<Parameters> parameters, kivo::string_ref correlation,
       TransferContext transferContext = TransferContext());
  // The call of an accepted incoming INVITE; `our200` was sent already.
  Call(Shared& shared, kivo::auto_ptr<Dialog> dialog, kivo::auto_ptr<ReceivedSdp> theirOffer, OwnedTree our200,
       const Tree& invite, kivo::string_ref correlation);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  // Cancels an unanswered INVITE; the dialog sends its BYE if it holds one.
  ~Call();

  // The owner ends the call with a warning in its BYE (or CANCEL).
  static void end(kivo::auto_ptr<Call> call, const Warning& warning);
  // The owner drops the call without sending a BYE.
  static void discard(kivo::auto_ptr<Call> call);
  // Keeps the warning for the end of the dialog: destroying the call then
  // sends a BYE carrying it (or abandons an unanswered INVITE with it).
  void endDialog(const Warning& warning);

  // ---- accessors
  State state();
  kivo::error_stack error();
  const Sdp* theirOffer();
  const Sdp* theirAnswer();
  kivo::string inviteResponseStatusLine();
  kivo::string reinviteResponseStatusLine();
  const Tree& sipHeaders();
  const Tree* findSipHeader(kivo::string_ref name);
  const kivo::string& callId();
  bool usesEncryptedChannel();
  bool canMakeOffer();
  // INFO goes only in an established dialog.
  bool canWriteINFO() const noexcept { return state_ == Established; }
  InviteState inviteState() const noexcept { return negotiation.inviteState; }
  const Address& getRemoteContact() const noexcept { return remoteContact; }
  const CallerIds& getRemoteIds() const noexcept { return remoteIds; }
  kivo::shared_ptr<Handle> makeHandle();

  // ---- offer/answer
  void makeOffer(const Sdp& offer, kivo::auto_ptr<kivo::message> completion);
  void acceptTheirOffer(const Sdp& answer);
  void rejectTheirOffer();
  void rejectTheirOffer(kivo::string_ref code, kivo::string_ref phrase);

  // ---- owner's notices
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m);
  void cancelStateChanged();
  void notifyTheirOfferChanged(kivo::auto_ptr<kivo::message> m);
  void cancelTheirOfferChanged();
  void notifyRemoteContactChanged(kivo::auto_ptr<kivo::message> m);
  void cancelRemoteContactChanged();
  void notifyRemoteControlHoldRequest(kivo::auto_ptr<kivo::message> m);
  void cancelRemoteControlHoldRequest();
  void notifyRemoteControlUnholdRequest(kivo::auto_ptr<kivo::message> m);
  void cancelRemoteControlUnholdRequest();

  // ---- INFO and NOTIFY in the dialog
  using RequestCallback = kivo::callback<void(OwnedTree request)>;
  // Sends an INFO; without a content type it carries no body.
  Call& writeINFO(kivo::string_ref contentType, kivo::string_ref body);
  Call& notifyINFO(RequestCallback callback);
  Call& cancelINFO();
  Call& cancelNOTIFY();

  // ---- transfer
  using TransferDone = kivo::callback<void(bool success)>;
  // REFER to the target; a non-empty `replaces` rides in the Refer-To URI.
  Call& transferTo(const Address& target, kivo::string_ref replaces, TransferDone done);
  // Attended: the other call's dialog is the one the target replaces.
  Call& transferTo(const Address& target, Call& other, TransferDone done);
  Call& notifyTransferOffered(kivo::auto_ptr<kivo::message> m);
  Call& cancelTransferOffered();
  const Address& transferOffer() const noexcept { return transfer.referTo; }
  TransferContext& acceptTransferOffer(TransferContext& out);
  Call& rejectTransferOffer();
  bool replacesMatch(kivo::string_ref key) const;
  // A response to the INVITE of the call this one's accepted REFER
  // started, reported to the transferor.
  void notifyInviteResponse(const Tree& response);
  // "callid;to-tag=<remote>;from-tag=<local>" of this call's dialog.
  kivo::string replacesValue() const;

  // Ends the referenced call when it is established.
  static void terminate(Handle* handle);
  // Ports of SDES-keyed media to 0 unless the signalling is encrypted or
  // the account allows keys in the clear.
  static void disableSdesIfNecessary(Sdp& sdp, const Shared& shared, kivo::string_ref logTag);
  // Reads the SDP of a message (application/sdp, or the last such part of
  // a multipart body); false when there is none or it does not parse.
  static bool readSdp(const Tree& message, const Shared& shared, kivo::string_ref logTag, ReceivedSdp& out);
  // The body of the last part of that media type, empty when none.
  static kivo::string lastPartOfType(const kivo::mime::multipart& parts, kivo::string_ref type,
                                     kivo::string_ref subtype);
  // The response of a call or an incoming call to one of its requests.
  static OwnedTree createResponse(Shared& shared, kivo::string_ref code, kivo::string_ref phrase, const Tree& request);
  // Error text of an SDP we could not use (their answer, offer or ACK).
  static kivo::string unusableSdpText(const Tree& message);

 private:
  friend class IncomingCall;
  struct Negotiation {
    Negotiation();
    ~Negotiation();
    InviteState inviteState = Idle;
    OwnedTree theirRequest;
    uint32_t theirRequestId = 0;
    OwnedTree our2xx;
    kivo::auto_ptr<kivo::message::source> ackTimeout, retransmission;
    uint32_t retransmissionInterval = 0;
    OwnedTree stored2xx, storedAck;
    OwnedTree queuedReinvite;
    kivo::auto_ptr<ReceivedSdp> theirOffer, theirAnswer;
    kivo::auto_ptr<kivo::message::holder> theirOfferChanged;
    kivo::auto_ptr<kivo::message::holder> offerCompleted;
    kivo::auto_ptr<kivo::message::source> retrySource;
    kivo::auto_ptr<Shared::ClientRequestId> reinviteId;
    bool onHold = false;
    bool networkChanged = false;
  };

  // The id of one of our INFO or NOTIFY requests in flight.
  struct GenericRequestIdHolder {
    kivo::auto_ptr<Shared::ClientRequestId> id;
  };
  using HolderPool = kivo::array<kivo::auto_ptr<GenericRequestIdHolder>>;
  struct RequestDelivery {
    RequestCallback callback;
    kivo::auto_ptr<kivo::message::source> source;
  };
  static GenericRequestIdHolder& freeHolder(HolderPool& pool);
  void serverRequestINFO(uint32_t id, OwnedTree request);
  void serverRequestNOTIFY(uint32_t id, OwnedTree request);
  void infoErrorHandler(Shared::ErrorStack errors);
  // The hold and session-persistence indications of an offer of ours.
  void addRemoteControlHeaders(Tree& message, const Sdp& offer);

  struct Transfer {
    Transfer();
    ~Transfer();
    OwnedTree pendingRefer;
    uint32_t pendingReferId = 0;
    Address referTo, referredBy;
    Tree replaces;
    kivo::auto_ptr<kivo::message::holder> transferOffered;
    TransferDone completion;
    kivo::string referCode, notifyCode;
    kivo::auto_ptr<Shared::ClientRequestId> referId;
    kivo::auto_ptr<kivo::message::source> timer;
  };
  void serverRequestREFER(uint32_t id, OwnedTree request);
  void referResponseHandler(OwnedTree response);
  void referErrorHandler();
  void transferToTimeout();
  void completeTransfer();
  // The transferee's progress in a "refer" NOTIFY.
  void referNotification(const Tree& notify);

  void record(const char* method);
  void log(kivo::string_ref method, kivo::string_ref event,
           std::initializer_list<std::pair<const char*, kivo::string_ref>> fields = {}) const;
  void setState(State next);
  void enteredState();
  void setError(const kivo::error_stack& errors);
  void setError(const kivo::error_domain& domain, int32_t code, const kivo::location& at, kivo::string text);
  void saveHeaders(const Tree& headers);
  OwnedTree newRequest(kivo::string_ref method);
  OwnedTree response(kivo::string_ref code, kivo::string_ref phrase, const Tree& request);
  bool takeSdp(kivo::auto_ptr<ReceivedSdp>& slot, const Tree& message);
  void initialize(kivo::string_ref correlation);

  // The initial INVITE.
  void createDialog();
  OwnedTree createINVITE(const Tree& targetUri);
  void sendInvite(OwnedTree invite, bool earlySession);
  OwnedTree createBYE();
  void dialogResponseHandler(kivo::auto_ptr<Dialog> dialog, OwnedTree request, OwnedTree response);
  void dialogResponseHandlerForEarlySessionUpdates(kivo::auto_ptr<Dialog> dialog, OwnedTree request,
                                                   OwnedTree response);
  void dialogErrorHandler(Shared::ErrorStack errors);
  void readRemoteParty(const Tree& response);
  void takeDialog(kivo::auto_ptr<Dialog> dialog);
  // The parts both response handlers share.
  void acceptUsable2xx(const Tree& response, OwnedTree ack);
  void followRedirection(const Tree& response, bool earlySession);
  void finalFailure(const Tree& response);
  // Trying becomes Ringing; Ringing tells the owner again.
  void ringing();
  bool takeAnswerOf2xx(const Tree& response);
  void unusableAnswer(const Tree& message);

  // Requests in the dialog.
  void serverRequestHandler();
  void serverRequestBYE(uint32_t id, OwnedTree request);
  void serverRequestACK(OwnedTree ack);
  void serverRequestINVITE(uint32_t id, OwnedTree request);
  void serverRequestUPDATE(uint32_t id, OwnedTree request);
  // Their re-INVITE or UPDATE waits for the owner's answer or offer.
  void awaitOwner(uint32_t id, OwnedTree request);
  void answer(uint32_t id, const Tree& request, kivo::string_ref code, kivo::string_ref phrase);
  void answer500WithRetryAfter(uint32_t id, const Tree& request);
  void answer415(uint32_t id, const Tree& request);

  // Our offers and their offers after the INVITE.
  void privateMakeOffer(kivo::auto_ptr<Sdp> offer, kivo::auto_ptr<kivo::message> completion);
  void privateAcceptTheirOffer(kivo::auto_ptr<Sdp> answer);
  void sendReinvite(OwnedTree reinvite);
  void reinviteResponseHandler(OwnedTree request, OwnedTree response);
  void reinviteErrorHandler(Shared::ErrorStack errors);
  void updateRemoteParty(const Tree& request);

  // Our 2xx to an INVITE until its ACK.
  void respStartRetransmission();
  void respRetransmit();
  void respAckTimeout();
  void stopRetransmission();

  void networkParametersChanged();

  Shared* shared;
  Shared::Listener observer;
  kivo::string logTag;
  State state_ = Trying;
  kivo::error_stack error_;
  Warning warning;
  int32_t redirectCount = 0;
  int32_t maxRedirections = 3;
  kivo::message::holder stateChanged;
  kivo::message::holder remoteControlHoldRequest, remoteControlUnholdRequest;
  kivo::auto_ptr<Parameters> parameters;
  kivo::string inviteResponseCode, inviteResponsePhrase;
  kivo::string reinviteResponseCode, reinviteResponsePhrase;
  kivo::shared_ptr<Handle> handle;
  TransferContext transferContext;
  Negotiation negotiation;
  kivo::auto_ptr<Dialog> dialog;
  kivo::auto_ptr<Shared::DialogCreationHandle> pendingInvite;
  CallerIds remoteIds;
  Address remoteContact;
  kivo::message::holder remoteContactChanged;
  Tree savedHeaders{kivo::string_ref("Headers")};
  kivo::string callId_;
  kivo::message::source messageSource;
  RequestDelivery info, notify;
  Transfer transfer;
  HolderPool infoHolders, notifyHolders;
  const char* recentCalls[128] = {};
  uint32_t recentCount = 0;
};

class IncomingCall {
 public:
  using Tree = kivo::xml::tree;
  using OwnedTree = kivo::auto_ptr<Tree>;
  using Sdp = kivo::sdp::session_description;

  enum State : int32_t { Incoming = 0, Accepted = 1, Rejected = 2, Missed = 3, Ignored = 4, Forwarded = 5, Failed = 6 };
  static kivo::string_ref stateName(int32_t state) noexcept;

  struct Moniker {
    IncomingCall* call = nullptr;
  };
  using Monikers = kivo::array<Moniker>;

  IncomingCall(Shared& shared, kivo::shared_ptr<Monikers> monikers, kivo::auto_ptr<Dialog> dialog, uint32_t requestId,
               OwnedTree invite);
  IncomingCall(const IncomingCall&) = delete;
  IncomingCall& operator=(const IncomingCall&) = delete;
  ~IncomingCall();

  State state() const noexcept { return state_; }
  const Reason& reason() const noexcept { return reason_; }
  const CallerVerification& callerVerification() const noexcept { return verification; }
  const kivo::string& callId() const noexcept { return callId_; }
  const Sdp* theirOffer() const noexcept;

  void notifyStateChanged(kivo::auto_ptr<kivo::message> m);
  void cancelStateChanged();
  void notifyTalkRequested(kivo::auto_ptr<kivo::message> m);
  void cancelTalkRequested();

  void ringing();
  void sessionProgress(const Sdp& sdp);
  kivo::auto_ptr<Call> accept(const Sdp& sdp, kivo::string_ref correlation, const kivo::array<Tree>& extraHeaders);
  void reject(kivo::string_ref code, kivo::string_ref phrase, const Warning& warning,
              const kivo::array<Tree>& extraHeaders);
  void rejectBusy(const Warning& warning, const kivo::array<Tree>& extraHeaders);
  void rejectNotAcceptable(const Warning& warning);
  void rejectTemporarilyUnavailable(const Warning& warning);
  void redirect(const Address& target);
  void ignore();
  bool cancelMatches(const Tree& cancel);
  kivo::string replaces() const;
  bool replacesMatch(kivo::string_ref key) const;
  bool isGoogleVoice() const;
  void remoteIdentity(CallerIds& out) const;
  void remoteContact(Address& out) const;
  Tree& headers();
  const Tree* findSipHeader(kivo::string_ref name);

  // Removes the headers named like the extra ones (ASCII case ignored),
  // then appends a copy of each extra header in order.
  static void mergeExtraHeaders(Tree& headers, const kivo::array<Tree>& extraHeaders);

 private:
  void setState(State next);
  void send(OwnedTree response);
  void serverRequestHandler();

  Shared* shared;
  kivo::string logTag;
  kivo::shared_ptr<Monikers> monikers;
  State state_ = Incoming;
  kivo::message::holder stateChanged;
  kivo::message::holder talkRequested;
  Reason reason_;
  CallerVerification verification;
  kivo::auto_ptr<Dialog> dialog;
  kivo::string callId_;
  uint32_t requestId;
  OwnedTree invite;
  kivo::auto_ptr<Call::ReceivedSdp> offer;
};

}  // namespace Sip
