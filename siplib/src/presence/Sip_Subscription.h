#pragma once
// The client side of one SIP event subscription: the dialog-forming
// SUBSCRIBE, its refresh before expiry, the NOTIFY requests of the dialog
// (answered here, their bodies handed to the owner as posted messages) and
// the un-SUBSCRIBE when the subscription is reset or destroyed.
#include <cstdint>

#include "SipAddress.h"
#include "Sip_ExecutionHistory.h"
#include "Sip_RefreshScheduler.h"
#include "Sip_Shared.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_string.h"

namespace Sip {

class Subscription {
 public:
  enum State : int32_t { NotSubscribed = 0, Subscribing = 1, Subscribed = 2, Refreshing = 3, Terminated = 4, Error = 5 };

  struct Parameters {
    Address target;  // the Request-URI
    Address to;      // the To header
    kivo::string event;
    kivo::array<kivo::string> accept;
    kivo::array<kivo::string> supported;
  };

  // NOTIFY bodies: the Content-Type header node (a copy) and the body, or
  // the media type text and the body.
  using TreeNotifyCallback = kivo::callback<void(Shared::OwnedTree contentType, kivo::string body)>;
  using TextNotifyCallback = kivo::callback<void(kivo::string contentType, kivo::string body)>;

  // With a factory the refresh scheduler decides when `subscribe` runs;
  // without one the SUBSCRIBE goes out at once.
  Subscription(Shared& shared, kivo::auto_ptr<Parameters> parameters, TreeNotifyCallback onNotify,
               RefreshSchedulerFactory* schedulers = nullptr);
  Subscription(Shared& shared, kivo::auto_ptr<Parameters> parameters, TextNotifyCallback onNotify,
               RefreshSchedulerFactory* schedulers = nullptr);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  void subscribe();
  // The body of the next SUBSCRIBE with a non-zero expiry.
  void setBody(const ContentType& contentType, kivo::string_ref body);
  // Back to NotSubscribed without notification; an established dialog sends
  // its un-SUBSCRIBE (not so with resetSilently).
  void reset();
  void resetSilently();
  // One-shot: the message is posted at the next state change.
  void notifyStateChanged(kivo::auto_ptr<kivo::message> message);
  void cancelStateChanged();

  State state() const noexcept { return state_; }
  const kivo::error_stack& error() const noexcept { return errors_; }
  const kivo::string& lastResponseCode() const noexcept { return lastCode_; }
  const kivo::string& lastResponsePhrase() const noexcept { return lastPhrase_; }
  const Parameters& parameters() const noexcept { return *parameters_; }
  uint32_t expires() const noexcept { return expires_; }
  static kivo::string_ref stateName(int32_t state) noexcept;
  kivo::xml::tree& toLoggingXml(kivo::xml::tree& node) const;

 private:
  using Tree = kivo::xml::tree;
  using OwnedTree = Shared::OwnedTree;

  void constructorBody(RefreshSchedulerFactory* schedulers);
  OwnedTree newSubscribeRequest(uint32_t expires) const;
  void createDialog();
  void refresh();
  void scheduleRefresh(const Tree& response);
  void setState(State next);
  void setStateError(const kivo::error_stack& errors);
  void setStateError(int32_t code, const kivo::location& at, kivo::string text);
  void responseHandler(kivo::auto_ptr<Dialog> dialog, OwnedTree request, OwnedTree response);
  void errorHandler(Shared::ErrorStack errors);
  void refreshResponseHandler(OwnedTree request, OwnedTree response);
  void refreshErrorHandler(Shared::ErrorStack errors);
  void serverRequestHandler();
  void serverRequestNOTIFY(uint32_t id, OwnedTree request);
  void networkParametersChanged();
  void armDialogNotice();
  void clearClosingRequest();
  void releaseRefresh();
  void enter(const char* method) { history_.enter(method); }
  void logDebug(kivo::string_ref method, kivo::string_ref event,
                std::initializer_list<std::pair<const char*, kivo::string_ref>> fields = {}) const;

  // Fields, in order.
  Shared* shared_;
  kivo::string logName_;
  State state_ = Subscribing;
  kivo::error_stack errors_;
  kivo::message::holder stateChanged_;
  kivo::auto_ptr<Parameters> parameters_;
  kivo::auto_ptr<Shared::ClientRequestId> requestInFlight_;
  kivo::auto_ptr<Dialog> dialog_;
  kivo::auto_ptr<Shared::DialogCreationHandle> pendingDialog_;
  ContentType currentType_;
  kivo::string currentBody_;
  ContentType pendingType_;
  kivo::string pendingBody_;
  uint32_t expires_ = 300;
  kivo::string lastCode_;
  kivo::string lastPhrase_;
  TextNotifyCallback onTextNotify_;
  TreeNotifyCallback onTreeNotify_;
  kivo::shared_ptr<RefreshScheduler::Ticket> refreshTicket_;
  kivo::auto_ptr<RefreshScheduler> refreshScheduler_;
  Shared::Listener listener_;
  kivo::message::source refreshSource_;
  kivo::message::source notifySource_;
  ExecutionHistory history_;
};

}  // namespace Sip
