#pragma once
// The phone-engine call of an XMPP account: the protocol-independent call
// (states, reasons, media session, notices) over one Jingle session. An
// outgoing call makes its offer at once and hands it to the account's
// Jingle service; an incoming one waits with the offered session until the
// engine answers or declines it.
//
// Jingle has no early media, no caller identities and no signalling error
// stack: a failed session ends the call with "Signaling error.". Declining
// an offered session leaves the call's state alone (the engine deletes the
// call); a caller who gives up before the answer ends it as missed.
#include <cstdint>

#include "SiphoneCall.h"
#include "XmppCommon.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_handle.h"
#include "kivo_xml_tree.h"

namespace Xmpp {
class Call;
class IncomingCall;
}  // namespace Xmpp

namespace Siphone {

template <>
class Call<Xmpp> : public Private::BasicCall {
 public:
  using Core = Private::UserAgentCore<Xmpp>;

  // Outgoing: prepares our offer at once; the session starts with it.
  Call(Core& core, kivo::auto_ptr<::Xmpp::Jid> remote, int32_t holdState, int32_t desiredMedia);
  // Incoming: waits in IncomingActive for the engine.
  Call(Core& core, kivo::auto_ptr<::Xmpp::IncomingCall> offer, int32_t holdState, int32_t desiredMedia);
  ~Call();

  // ---- engine operations (the headers are SIP's; a Jingle answer has none)
  void acceptIncoming(int32_t holdState, int32_t desiredMedia, const kivo::array<kivo::xml::tree>& extraHeaders);
  // Tells the caller that the user is being alerted.
  void ringing();
  // Decline the offered session with the Jingle reason busy /
  // failed-application; the call's state does not change.
  void rejectBusy();
  void rejectNotAcceptable();
  // Whether the offer of the waiting session or the last one of the Jingle
  // call has that media.
  bool theirOfferHasMedia(int32_t kind);

  // ---- what the engine and the user agent read
  Core& core() const noexcept { return *core_; }
  const ::Xmpp::Jid& remoteParty() const noexcept { return remote_; }
  ::Xmpp::IncomingCall* incomingCall() const noexcept { return incoming.get(); }
  ::Xmpp::Call* jingleCall() const noexcept { return jingle.get(); }

  // The user agent's part of its own teardown.
  void withdrawIncomingNotice();
  void incomingCallStateChanged();

 private:
  kivo::string_ref signallingStateText() override;
  void signallingError(kivo::error_stack& out) override;
  bool makeOffer(const MediaSession::Sdp& ourOffer) override;
  void signalEarlyProgress(const MediaSession::Sdp* earlyAnswer) override;
  void answerTheirOffer(const MediaSession::Sdp* answer) override;
  void releaseSignalling(TerminateReason reason) override;

  void construct(const char* direction);
  void acceptWith(const MediaSession::Sdp& sdp);
  void adoptJingleCall(kivo::auto_ptr<::Xmpp::Call> call);
  void armIncoming();
  void callStateChanged();
  void callOurOfferAnswered();
  void theirOfferChanged();

  Core* core_;
  ::Xmpp::Jid remote_;
  kivo::auto_ptr<::Xmpp::IncomingCall> incoming;
  kivo::auto_ptr<::Xmpp::Call> jingle;
  kivo::handle2 registration;
};

}  // namespace Siphone
