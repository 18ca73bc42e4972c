#pragma once
// SIP text messages (MESSAGE requests): the message record that travels
// between the engine, the text message manager and the senders, the
// abstract sender whose state the engine follows, and the plain sender that
// sends one MESSAGE through the account context, follows up to three
// redirections and turns the final response into a delivery state.
#include <cstdint>

#include "SipAddress.h"
#include "Sip_Shared.h"
#include "kivo_auto_ptr.h"
#include "kivo_charset.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Sip {

struct TextMessage {
  // Times carried for the push-registration server: decimal seconds as
  // text, possibly with a fraction after ".".
  struct Pelcor {
    kivo::string Timestamp;
    kivo::string TimestampNow;
    kivo::string Serial;
  };

  Address peer;           // target of an outgoing message, sender of an incoming one
  int64_t timestamp = 0;  // microseconds since 1970 (incoming messages)
  ContentType contentType;
  kivo::xml::tree headers{kivo::string_ref("Headers")};
  kivo::string body;
  Pelcor pelcor;

  static kivo::auto_ptr<TextMessage> create();
  // The "charset" parameter, "UTF-8" when there is none.
  kivo::string charset() const;
  // text/plain in the target encoding; returns the converter's count of
  // replaced characters.
  int32_t setText(kivo::convert::charset target, kivo::string_ref text, kivo::convert::charset source);
  kivo::xml::tree& toLoggingXml(kivo::xml::tree& node) const;
};

class OutgoingTextMessage {
 public:
  enum State : int32_t { Trying = 0, Delivered = 1, Unauthorized = 2, Error = 3 };
  static kivo::string_ref stateName(int32_t state) noexcept;

  OutgoingTextMessage() = default;
  OutgoingTextMessage(const OutgoingTextMessage&) = delete;
  OutgoingTextMessage& operator=(const OutgoingTextMessage&) = delete;
  virtual ~OutgoingTextMessage();

  virtual int32_t state() const = 0;
  virtual kivo::error_stack error() const = 0;
  // The message is posted at the next state change, then the sender holds
  // none until the owner installs one again.
  virtual void notifyStateChanged(kivo::auto_ptr<kivo::message> m) = 0;
  virtual void cancelStateChanged() = 0;
  virtual const TextMessage* message() const = 0;
  // Status code of the last response, provisional ones included.
  virtual kivo::string responseCodeText() const = 0;
  virtual const kivo::xml::tree* responseHeader(kivo::string_ref name) const = 0;
  virtual const kivo::xml::tree& responseHeaders() const = 0;
  virtual kivo::xml::tree& toLoggingXml(kivo::xml::tree& node) const = 0;

  class Standard;
};

class OutgoingTextMessage::Standard final : public OutgoingTextMessage {
 public:
  // Sends at once through the context; an identity becomes the From of the
  // request instead of the account's own.
  Standard(Shared& shared, kivo::auto_ptr<TextMessage> message, kivo::auto_ptr<Address> identity);
  ~Standard() override;
  // The sender of relay-layer short messages to and from a service centre:
  // no caller identities, no push-server time headers, no rerouting
  // towards another domain, and a rejection reported as its status line.
  static kivo::auto_ptr<Standard> relay(Shared& shared, kivo::auto_ptr<TextMessage> message);

  int32_t state() const override { return state_; }
  kivo::error_stack error() const override { return errors_; }
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) override;
  void cancelStateChanged() override;
  const TextMessage* message() const override { return message_.get(); }
  kivo::string responseCodeText() const override { return code_; }
  const kivo::xml::tree* responseHeader(kivo::string_ref name) const override { return headers_.find(name); }
  const kivo::xml::tree& responseHeaders() const override { return headers_; }
  kivo::xml::tree& toLoggingXml(kivo::xml::tree& node) const override;

 private:
  struct Relay {
    explicit Relay(int) {}
  };
  Standard(Shared& shared, kivo::auto_ptr<TextMessage> message, Relay);
  void start();
  kivo::auto_ptr<kivo::xml::tree> createMESSAGE(const kivo::xml::tree& uri, bool towardsTarget);
  void send(kivo::auto_ptr<kivo::xml::tree> request);
  uint32_t nextSequenceNumber() { return nextSeq_++; }
  void responseHandler(kivo::auto_ptr<kivo::xml::tree> request, kivo::auto_ptr<kivo::xml::tree> response);
  void errorHandler(kivo::shared_ptr<const kivo::error_stack> errors);
  void setError(int32_t code, const kivo::location& at, kivo::string text);
  void keepHeaders(kivo::xml::tree& response);
  void setState(int32_t state);

  Shared& shared_;
  kivo::auto_ptr<TextMessage> message_;
  kivo::auto_ptr<CallerIds> ids_;
  kivo::string code_;
  kivo::string phrase_;
  kivo::xml::tree headers_{kivo::string_ref("Headers")};
  int32_t state_ = Trying;
  kivo::error_stack errors_;
  kivo::message::holder stateChanged_;
  uint32_t nextSeq_ = 1;
  int32_t redirectionCount_ = 0;
  bool relay_ = false;
  kivo::auto_ptr<Shared::ClientRequestId> request_;  // the request in progress
};

}  // namespace Sip
