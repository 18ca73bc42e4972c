#pragma once
// SMS over IP, the mobile side: on accounts of the IP multimedia subsystem
// variant texts travel to and from a short message service centre as
// relay-layer messages (RP) carrying transfer-layer PDUs (TP) in MESSAGE
// bodies of type "application/vnd.3gpp.sms". Outgoing texts are split into
// SMS-SUBMIT segments sent one RP-DATA at a time, each answered by RP-ACK or
// RP-ERROR within 44 s; received RP-DATA is acknowledged on the relay layer,
// concatenated parts are reassembled, and texts and delivery reports reach
// the text message manager through a ready queue. Runs on the account's
// dispatcher thread.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Sip_TextMessageManager.h"
#include "kivo_handle.h"
#include "kivo_protocol_umts_short_message_pdu.h"

namespace Sip {

class TextMessageManager::UmtsSms {
 public:
  using OutgoingRelayMessage = Sip::OutgoingTextMessage::Standard;
  class OutgoingTextMessage;
  struct DataMessage;
  class Handle;
  enum SendState : int32_t { Idle = 0, WaitingForRpAck = 1 };

  // Incomplete concatenated messages kept at most; a new one beyond drops
  // the oldest.
  static constexpr int32_t MaxReassemblies = 64;
  static constexpr uint32_t ReplyTimeoutMs = 44000;

  static kivo::shared_ptr<UmtsSms> create(Shared& shared, TextMessageManager* manager);
  ~UmtsSms();
  UmtsSms(const UmtsSms&) = delete;
  UmtsSms& operator=(const UmtsSms&) = delete;

  // The request back when it is no short message; otherwise answered 200
  // and consumed.
  Shared::OwnedTree messageRequestHandler(uint32_t id, Shared::OwnedTree request);
  kivo::auto_ptr<Sip::OutgoingTextMessage> createOutgoingTextMessage(kivo::auto_ptr<TextMessage> message,
                                                                     kivo::auto_ptr<Address> identity);
  // Queues the text in segments; the last holder of the handle stops its
  // outcome from reaching the sender (the text is still sent).
  kivo::handle2 outgoingDataMessage(const TextMessage& message, int32_t language, OutgoingTextMessage* sender);

  // The oldest received text; the ready queue must not be empty.
  kivo::auto_ptr<TextMessage> takeReadyMessage();
  // Posted at once when texts are ready, else at the next one; a post
  // empties the holder until the manager installs the message again.
  void notifyMessageReady(kivo::auto_ptr<kivo::message> m);

  int32_t sendState() const noexcept { return sendState_; }
  int32_t readyCount() const noexcept { return int32_t(ready_.size()); }
  int32_t reassemblyCount() const noexcept;

 private:
  struct Reassembly {
    kivo::protocol::umts::short_message::codec::deliver first;
    std::vector<kivo::protocol::umts::short_message::codec::message_part> fragments;
    uint64_t created = 0;
  };
  using OriginatorKey = std::string;  // type of number, numbering plan, digits
  using Reassemblies = std::map<uint32_t, Reassembly>;

  UmtsSms(Shared& shared, TextMessageManager* manager);
  const Settings::ShortMessageService& settings() const;
  kivo::protocol::umts::short_message::codec::address numberAddress(kivo::string_ref text) const;

  // Sending.
  void sendNextDataMessage();
  void outgoingDataMessageStateChanged();
  void incomingRpMtAck(kivo::bytes_ref body);
  void incomingRpMtError(kivo::bytes_ref body);
  // Whether an RP-ACK or RP-ERROR carries the reference of the RP-DATA in
  // flight.
  bool answersOutstanding(const char* operation, kivo::bytes_ref body) const;
  // Short messages are taken only from the configured service centre.
  bool fromServiceCentre(const kivo::xml::tree& request) const;
  void outgoingDataMessageTimedOut();
  void setSendState(int32_t state);
  // Removes the first text and hands its sender the outcome.
  void finishFirst(int32_t state, const kivo::error_stack& errors);
  void logSendFailure(const char* operation, const kivo::error_stack& errors);

  // Receiving.
  void incomingRpMtData(Shared::OwnedTree request, kivo::bytes_ref body);
  void incomingTpDeliver(kivo::bytes_ref tpdu);
  void incomingTpStatusReport(kivo::bytes_ref tpdu);
  void sendRpAck();
  void sendRpError(uint8_t cause, int32_t tpFailureCause);
  void sendRpReply(kivo::protocol::umts::short_message::codec::byte_array body);
  void outgoingOtherMessageStateChanged(OutgoingRelayMessage* reply);
  void deliverText(const kivo::protocol::umts::short_message::codec::deliver& d, kivo::string text);
  void deliverStatusReport(const kivo::protocol::umts::short_message::codec::status_report& r, kivo::string text);
  void reassemble(const OriginatorKey& originator, uint32_t reference);
  void addReady(kivo::auto_ptr<TextMessage> message);
  // Whether one more untaken text fits (the manager's queue included).
  bool roomForText() const;
  void dropOldestReassembly();

  Shared& shared_;
  TextMessageManager* manager_;  // cleared when the manager goes first
  kivo::weak_ptr<UmtsSms> self_;

  int32_t sendState_ = Idle;
  std::deque<std::unique_ptr<DataMessage>> pending_;
  kivo::auto_ptr<OutgoingRelayMessage> current_;
  std::vector<std::unique_ptr<OutgoingRelayMessage>> replies_;
  uint8_t concatenationReference_ = 0;
  uint8_t tpReference_ = 0;
  uint8_t rpReference_ = 0;
  uint8_t outstandingRpReference_ = 0;
  kivo::message::source timeout_;

  Shared::OwnedTree lastRequest_;
  uint8_t lastRpReference_ = 0;
  std::deque<kivo::auto_ptr<TextMessage>> ready_;
  kivo::message::holder readyNotice_;
  std::map<OriginatorKey, Reassemblies> reassembly_;
  uint64_t reassemblySerial_ = 0;

  friend class TextMessageManager;
};

// One queued text: its SMS-SUBMIT segments in order.
struct TextMessageManager::UmtsSms::DataMessage {
  std::vector<kivo::protocol::umts::short_message::codec::byte_array> segments;
  uint8_t firstReference = 0;
  int32_t next = 0;
  OutgoingTextMessage* sender = nullptr;
};

class TextMessageManager::UmtsSms::Handle {
 public:
  Handle(kivo::shared_ptr<UmtsSms> sms, DataMessage* data) : sms_(std::move(sms)), data_(data) {}
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

 private:
  kivo::shared_ptr<UmtsSms> sms_;
  DataMessage* data_;
};

class TextMessageManager::UmtsSms::OutgoingTextMessage final : public Sip::OutgoingTextMessage {
 public:
  OutgoingTextMessage(kivo::shared_ptr<UmtsSms> sms, kivo::auto_ptr<TextMessage> message,
                      kivo::auto_ptr<Address> identity);
  ~OutgoingTextMessage() override;

  int32_t state() const override { return state_; }
  kivo::error_stack error() const override { return errors_; }
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) override { stateChanged_.set(std::move(m)); }
  void cancelStateChanged() override { stateChanged_.reset(); }
  const TextMessage* message() const override { return message_.get(); }
  kivo::string responseCodeText() const override { return kivo::string(); }
  const kivo::xml::tree* responseHeader(kivo::string_ref) const override { return nullptr; }
  const kivo::xml::tree& responseHeaders() const override { return headers_; }
  kivo::xml::tree& toLoggingXml(kivo::xml::tree& node) const override;

  void setState(int32_t state, const kivo::error_stack& errors);

 private:
  kivo::shared_ptr<UmtsSms> sms_;
  kivo::auto_ptr<TextMessage> message_;
  kivo::auto_ptr<Address> identity_;
  kivo::xml::tree headers_{kivo::string_ref("Headers")};
  int32_t state_ = Trying;
  kivo::error_stack errors_;
  kivo::message::holder stateChanged_;
  kivo::handle2 handle_;  // after sms_: released first
};

}  // namespace Sip
