#pragma once
// The SIP user agent of one account: it builds and owns the account's SIP
// context, presence package, text message manager, registration and
// capability service; answers INVITE (queueing the incoming calls for the
// engine), CANCEL and OPTIONS; parses typed addresses and makes outgoing
// calls and subscriptions.
#include <cstdint>

#include "Sip_Call.h"
#include "Sip_PeerCapabilities.h"
#include "Sip_PresencePackage.h"
#include "Sip_Registration.h"
#include "Sip_Shared.h"
#include "Sip_Subscription.h"
#include "Sip_TextMessageManager.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"

namespace Sip {

class UserAgent {
 public:
  // Incoming calls not yet taken beyond this are refused with 486.
  static constexpr int32_t maxQueuedCalls = 64;

  UserAgent(kivo::network::communicator2& network, GlobalContext* global, kivo::auto_ptr<Settings> settings,
            kivo::string_ref correlation, RefreshSchedulerFactory* schedulers = nullptr);
  // Over a given transport (the push-registration path).
  UserAgent(kivo::network::communicator2* network, GlobalContext* global,
            kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> transport, kivo::auto_ptr<Settings> settings,
            kivo::string_ref correlation, RefreshSchedulerFactory* schedulers = nullptr);
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;
  ~UserAgent();

  // Always true; an address that does not parse keeps the text as its user.
  bool parseAddress(Address& out, kivo::string_ref text) const;
  kivo::auto_ptr<Call> newCall(kivo::auto_ptr<Call::Parameters> parameters, kivo::string_ref correlation,
                               Call::TransferContext transfer = Call::TransferContext());
  kivo::auto_ptr<Subscription> newSubscription(kivo::auto_ptr<Subscription::Parameters> parameters,
                                               Subscription::TreeNotifyCallback onNotify);
  kivo::auto_ptr<Subscription> newSubscription(kivo::auto_ptr<Subscription::Parameters> parameters,
                                               Subscription::TextNotifyCallback onNotify);
  // One-shot: posted at once when calls wait, else when the next is queued.
  void notifyIncomingCall(kivo::auto_ptr<kivo::message> message);
  // The oldest queued call; the queue must not be empty.
  kivo::auto_ptr<IncomingCall> takeIncomingCall();
  int32_t queuedCallCount() const noexcept { return tail_ - head_; }

  const Settings& settings() const { return shared_->getSettings(); }
  const Shared::ChannelAddresses& channelAddresses() const { return shared_->getChannelAddresses(); }
  kivo::handle2 channelAddresses(kivo::callback<void(const Shared::ChannelAddresses&)> callback);
  void enableKeepAlive(bool on, uint32_t value) { shared_->enableKeepAlive(on, value); }
  void setNonStandardHeaders(kivo::shared_ptr<NonStandardHeaders> headers);
  void setPresence(Presence* presence);
  void networkParametersChanged() { shared_->networkParametersChanged(); }
  kivo::shared_ptr<Shared::MultiCallbackInfo::CallbackInfo> registerBodyCallback(kivo::string_ref type,
                                                                                  Shared::BodyCallback cb);
  kivo::shared_ptr<Shared::MultiCallbackInfo::CallbackInfo> registerHeaderCallback(kivo::string_ref header,
                                                                                    Shared::HeaderCallback cb);

  Shared& shared() noexcept { return *shared_; }
  PresencePackage* presencePackage() noexcept { return presence_.get(); }
  TextMessageManager& textMessages() noexcept { return *textMessages_; }
  IRegistration* registration() noexcept { return registration_.registration.get(); }
  PeerCapabilities& peerCapabilities() noexcept { return *capabilities_; }

 private:
  void build(RefreshSchedulerFactory* schedulers);
  void inviteHandler(kivo::auto_ptr<Dialog> dialog, uint32_t id, Shared::OwnedTree request);
  void cancelHandler(uint32_t id, Shared::OwnedTree request);
  void optionsHandler(uint32_t id, Shared::OwnedTree request);

  // Fields, in order.
  Shared* shared_ = nullptr;
  kivo::array<kivo::auto_ptr<IncomingCall>> ring_;
  int32_t head_ = 0;
  int32_t tail_ = 0;
  kivo::message::holder incomingCall_;
  kivo::shared_ptr<IncomingCall::Monikers> monikers_;
  kivo::shared_ptr<Shared::DialogRequestInfo> inviteRegistration_;
  kivo::shared_ptr<Shared::ServerRequestInfo> cancelRegistration_;
  kivo::shared_ptr<Shared::ServerRequestInfo> optionsRegistration_;
  kivo::auto_ptr<PresencePackage> presence_;
  kivo::auto_ptr<TextMessageManager> textMessages_;
  RegistrationHandle registration_;
  kivo::auto_ptr<PeerCapabilities> capabilities_;
};

}  // namespace Sip
