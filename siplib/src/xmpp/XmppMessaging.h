#pragma once
// Text messages of an XMPP account: Xmpp::OutgoingTextMessage sends one
// message with a delivery-receipt request and reports whether it was
// delivered; Xmpp::Messaging receives every message stanza of the
// connection, settles receipts and errors of sent messages and queues the
// other messages for the consumer.
//
// A receipt or an error settles a sent message only when it comes from the
// message's peer (same bare address, ignoring case): message ids are
// predictable. The incoming queue holds at most MaxQueued messages; one
// more is answered with the error "resource-constraint".
//
// Everything runs on the thread of the account's loop.
#include <cstdint>

#include "XmppCommon.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_ring.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Xmpp {

class Shared;
class Messaging;

class OutgoingTextMessage {
 public:
  struct State {
    enum Enum : int32_t { Pending = 0, Delivered = 1, Failed = 3 };
  };
  // Without an answer within this time a written message counts as
  // delivered.
  static constexpr uint32_t DeliveryTimeoutMs = 2000;

  // Builds and sends the stanza; when the account is not registered nothing
  // is sent and the state becomes Failed on a later turn of the loop.
  OutgoingTextMessage(Shared& shared, kivo::auto_ptr<TextMessage> message);
  ~OutgoingTextMessage();
  OutgoingTextMessage(const OutgoingTextMessage&) = delete;
  OutgoingTextMessage& operator=(const OutgoingTextMessage&) = delete;

  const kivo::string& id() const noexcept { return id_; }
  State::Enum state() const noexcept { return state_; }
  const TextMessage& message() const noexcept { return *message_; }
  // One-shot: posted on every change of state.
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) { stateChanged_.set(std::move(m)); }

 private:
  friend class Messaging;
  void setState(State::Enum s);
  void deliveryTimeout();

  Shared* shared_;  // null once the connection is gone
  kivo::string id_;
  kivo::auto_ptr<TextMessage> message_;
  State::Enum state_ = State::Pending;
  kivo::message::holder stateChanged_;
  kivo::message::source self_;
};

class Messaging {
 public:
  static constexpr int32_t MaxQueued = 1024;

  explicit Messaging(Shared& shared);
  ~Messaging();
  Messaging(const Messaging&) = delete;
  Messaging& operator=(const Messaging&) = delete;

  // Every received "message" stanza, names in the canonical prefixed form.
  void handleMessageStanza(const kivo::xml::tree& stanza);

  // The oldest queued message, taken off the queue; empty when none.
  kivo::auto_ptr<TextMessage> nextIncomingTextMessage();
  const TextMessage* peekIncomingTextMessage() const noexcept;
  int32_t queuedCount() const noexcept { return incoming_.size(); }
  // Installs the one-shot notification; posted at once when messages wait.
  void notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m);

 private:
  friend class OutgoingTextMessage;
  OutgoingTextMessage* findPending(kivo::string_ref id) const noexcept;
  bool fromPeer(const OutgoingTextMessage& m, kivo::string_ref from) const;
  void queue(kivo::auto_ptr<TextMessage> m, const kivo::xml::tree& stanza);
  void log(kivo::string_ref text, kivo::string_ref entity) const;

  Shared& shared_;
  kivo::array<OutgoingTextMessage*> outgoing_;  // creation order
  kivo::ring<kivo::auto_ptr<TextMessage>> incoming_;
  kivo::message::holder incomingNotification_;
};

}  // namespace Xmpp
