#pragma once
// The per-account hub of SIP text messages: received out-of-dialog MESSAGE
// requests wait in a queue as TextMessages until the engine takes or
// refuses them, and only then are they answered; outgoing messages get
// their sender here.
#include <cstdint>
#include <deque>

#include "SipWarning.h"
#include "Sip_OutgoingTextMessage.h"
#include "Sip_Shared.h"

namespace Sip {

class TextMessageManager {
 public:
  // Untaken incoming messages kept at most; a MESSAGE beyond is answered
  // 486 at once, so nothing acknowledged is ever dropped.
  static constexpr int32_t MaxQueuedMessages = 1024;

  explicit TextMessageManager(Shared& shared);
  TextMessageManager(const TextMessageManager&) = delete;
  TextMessageManager& operator=(const TextMessageManager&) = delete;
  ~TextMessageManager();

  kivo::auto_ptr<OutgoingTextMessage> createOutgoingTextMessage(kivo::auto_ptr<TextMessage> message,
                                                                kivo::auto_ptr<Address> identity = {});

  // The engine's notice: posted once when messages are waiting, then again
  // only after the engine installs it anew.
  void notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m);
  void cancelIncomingTextMessage();
  bool hasIncomingTextMessage() const noexcept { return !queue_.empty(); }
  // The oldest waiting message; the queue must not be empty.
  const TextMessage& peekIncomingTextMessage() const;
  // Takes the oldest message and answers its request 200.
  kivo::auto_ptr<TextMessage> nextIncomingTextMessage();
  // Discards the oldest message and answers its request with the code;
  // extra headers replace those of the same name (any case).
  void respondToIncomingTextMessage(kivo::string_ref code, kivo::string_ref phrase, const Warning& warning,
                                    const kivo::array<kivo::xml::tree>& extraHeaders);

  void messageRequestHandler(uint32_t id, Shared::OwnedTree request);

  // The SMS-over-IP side of accounts of the IP multimedia subsystem variant.
  class UmtsSms;
  UmtsSms* umtsSms() const noexcept { return sms_.get(); }

 private:
  // Short messages the SMS-over-IP side has ready join the same queue.
  void incomingShortMessageReady();
  void armShortMessageReady();

  struct Entry {
    uint32_t id = 0;
    Shared::OwnedTree request;
    kivo::auto_ptr<TextMessage> message;
  };

  Shared& shared_;
  std::deque<Entry> queue_;
  kivo::message::holder incoming_;
  kivo::shared_ptr<Shared::ServerRequestInfo> registration_;
  kivo::shared_ptr<UmtsSms> sms_;
};

// The receive time corrected by the time a push-registration server held
// the message: both texts decimal seconds, not negative, now >= stamp, and
// the difference finite and at most 30 days; otherwise receiveTime itself.
int64_t correctedReceiveTime(int64_t receiveTime, kivo::string_ref stamp, kivo::string_ref stampNow);

}  // namespace Sip
