#pragma once
// One file moved over MSRP inside a SIP INVITE dialog: the offering side
// sends the file (push) or, after a broken-off download, asks for the rest
// (pull with a file range); the answering side is made from a queued
// incoming offer. The SIP dialog carries one "message" media line with the
// file-transfer attributes; the MSRP session carries the chunks, at most
// `Window` unanswered SENDs at a time.
//
// Everything runs on the account's message-loop thread; the SIP call, the
// MSRP session and the transfer reach this object through one-shot
// notifications that each handler re-arms before it reads the state.
#include <cstdint>

#include "MsrpBinaryMessage.h"
#include "MsrpCore.h"
#include "SipAddress.h"
#include "SiphoneShared.h"
#include "Sip_Call.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_sdp.h"
#include "kivo_string.h"

namespace Siphone {

namespace Private {
template <class P>
class UserAgentCore;
}

template <class P>
class IncomingBinaryMessage;
template <class P>
class BinaryMessage;

// A queued INVITE that offers a file transfer.
template <>
class IncomingBinaryMessage<Sip> {
 public:
  // Reads the remote target and the offer's file attributes; a pending
  // INVITE whose attributes do not read is refused with 488.
  IncomingBinaryMessage(Private::UserAgentCore<Sip>& core, kivo::auto_ptr<::Sip::IncomingCall> invite);
  IncomingBinaryMessage(const IncomingBinaryMessage&) = delete;
  IncomingBinaryMessage& operator=(const IncomingBinaryMessage&) = delete;
  ~IncomingBinaryMessage();

  Private::UserAgentCore<Sip>& core() const noexcept { return *core_; }
  ::Sip::IncomingCall* invite() const noexcept { return invite_.get(); }
  kivo::auto_ptr<::Sip::IncomingCall> takeInvite() noexcept { return std::move(invite_); }
  const ::Sip::Address& remoteTarget() const noexcept { return remoteTarget_; }
  // The peer's description of the file; the name is the peer's text as
  // sent and must not be used as a path.
  const Msrp::BinaryMessage::FileAttributes& attributes() const noexcept { return attributes_; }

 private:
  Private::UserAgentCore<Sip>* core_;
  kivo::auto_ptr<::Sip::IncomingCall> invite_;
  ::Sip::Address remoteTarget_;
  Msrp::BinaryMessage::FileAttributes attributes_;
};

template <>
class BinaryMessage<Sip> {
 public:
  enum State : int32_t { Trying = 0, Ringing = 1, Established = 2, Terminated = 4 };
  enum Reason : int32_t {
    Normal = 0,
    Unauthorized = 1,
    Declined = 2,
    Cancelled = 3,
    NotPending = 4,
    BadOfferPath = 5,
    BadAnswer = 6,
    MsrpFailed = 7,
    SipError = 8,
    UnexpectedTransition = 9,
  };
  // Unanswered SENDs at most.
  static constexpr uint32_t Window = 16;
  // The wait before a pull that brought nothing is offered again.
  static constexpr uint32_t RestartDelayMs = 2500;

  // Offering: sends the file (direction Send) or pulls it (Receive).
  BinaryMessage(Private::UserAgentCore<Sip>& core, kivo::auto_ptr<::Sip::Address> target,
                const Msrp::BinaryMessage::FileAttributes& attributes,
                kivo::auto_ptr<Msrp::BinaryMessage::Storage> storage);
  // Answering the offer with a storage opened for receiving (or for
  // sending, when the peer pulls).
  BinaryMessage(kivo::auto_ptr<IncomingBinaryMessage<Sip>> offer, kivo::auto_ptr<Msrp::BinaryMessage::Storage> storage);
  BinaryMessage(const BinaryMessage&) = delete;
  BinaryMessage& operator=(const BinaryMessage&) = delete;
  ~BinaryMessage();

  // Whether the INVITE offers an MSRP file transfer in its first media.
  static bool isFileTransferOffer(const ::Sip::IncomingCall& invite);
  static bool isFileTransferOffer(const kivo::sdp::session_description& offer);
  // The protocol test applied to the peer's answer (exact media name, a
  // protocol ending in "/MSRP" in any case).
  static bool isMsrpAnswerMedia(const kivo::sdp::media_description& media);
  // The path attribute of the first media description, every entry an
  // MSRP URI, in order; false (and `out` unchanged) otherwise.
  static bool readPathAttribute(const kivo::sdp::session_description& sdp, Msrp::Core::Path& out);

  void cancel();
  State state() const noexcept { return state_; }
  int32_t reason() const noexcept { return reason_; }
  // The transfer's total or expected size; -1 without a transfer.
  int64_t size() const;
  // Bytes handed to the peer or received; 0 without a transfer.
  int64_t transferredBytes() const;
  const Msrp::BinaryMessage::FileAttributes& attributes() const noexcept { return attributes_; }
  const kivo::sdp::session_description& ourSdp() const noexcept { return sdp_; }
  int32_t outstandingSends() const noexcept { return ring_.count(); }
  const ::Sip::Address& remoteParty() const noexcept { return remoteParty_; }

  kivo::message::holder stateChanged;
  kivo::message::holder progress;

 private:
  void initialize(kivo::auto_ptr<::Sip::IncomingCall> invite);
  void buildSessionLines();
  void newTransferId();
  void createMsrpSession();
  void msrpStateChanged();
  void makeOffer();
  void makeAnswer();
  void addFileMedia(kivo::sdp::media_description& media) const;
  void watchSipCall();
  void sipCallStateChanged();
  void establishedStep();
  void theirOfferChanged();
  void pump();
  void pumpResults();
  void pumpChunks();
  void pumpReceived();
  void watchTransfer();
  void cancelByReoffer();
  void reofferAnswered();
  void end(int32_t reason, const char* why = nullptr);
  void setState(State next);
  void endHandling();
  bool shouldResume() const;
  void resume();
  void restart();
  bool readRemotePath(const kivo::sdp::session_description& sdp);
  void log(const char* event, const char* detail = nullptr) const;

  Private::UserAgentCore<Sip>* core_;
  kivo::string logName_;
  ::Sip::Address remoteParty_;
  kivo::auto_ptr<::Sip::Call> sipCall_;
  kivo::auto_ptr<::Sip::IncomingCall> invite_;
  Msrp::BinaryMessage::FileAttributes attributes_;
  kivo::auto_ptr<Msrp::BinaryMessage::Storage> storage_;
  kivo::sdp::session_description sdp_;
  uint32_t sessionVersion_ = 1;
  bool cancelling_ = false;
  State state_ = Trying;
  int32_t reason_ = Normal;
  bool answerer_ = false;
  Msrp::Core::Path remotePath_;
  kivo::auto_ptr<Msrp::Core::Session> session_;
  kivo::auto_ptr<Msrp::BinaryMessage::StorageReceiver> receiver_;
  int64_t highestSent_ = -1;
  Ring<kivo::string> ring_;  // transaction ids of the unanswered SENDs, oldest first
  kivo::auto_ptr<Msrp::BinaryMessage::Sender> sender_;
  kivo::auto_ptr<Msrp::BinaryMessage::Transfer> transfer_;
  kivo::message::source restart_;
};

}  // namespace Siphone
