#include "SiphoneXmppUserAgent.h"

#include "MsrpCore.h"
#include "SipText.h"
#include "SiphonePresenceAdapter.h"
#include "XmppMessaging.h"
#include "XmppShared.h"
#include "XmppUserAgent.h"
#include "Xmpp_Jingle.h"
#include "kivo_incident.h"
#include "kivo_net_communicator2.h"

namespace Siphone {

UserAgent<Xmpp>::Settings::Settings() = default;
UserAgent<Xmpp>::Settings::Settings(const Settings& o) : xmpp(o.xmpp), rtp(o.rtp) {
  if (o.msrp) msrp.reset(new Msrp::Core::RelaySettings(*o.msrp));
}
UserAgent<Xmpp>::Settings::~Settings() = default;

namespace Private {

UserAgentCore<Xmpp>::UserAgentCore(Shared& shared, kivo::auto_ptr<UserAgent<Xmpp>::Settings> settings,
                                   kivo::string_ref name)
    : shared_(&shared),
      logName_(::Sip::text::identityName(name, "SiphoneUserAgent", this)),
      settings_(std::move(settings)) {
  kivo::auto_ptr<::Xmpp::Settings> xmpp(new ::Xmpp::Settings(settings_->xmpp));
  stack_.reset(new ::Xmpp::UserAgent(shared.network(), std::move(xmpp), logName_));
  jingle_.reset(new ::Xmpp::Jingle(stack_->sharedRef()));
  stack_->setJingle(jingle_.get());
  if (settings_->msrp) msrp_.reset(new Msrp::Core::UserAgent(shared.network(), *settings_->msrp, logName_));
}

UserAgentCore<Xmpp>::~UserAgentCore() {
  msrp_.reset();
  setPresence(nullptr);
  stack_->setJingle(nullptr);
  jingle_.reset();
  stack_.reset();
}

void UserAgentCore<Xmpp>::releaseReference() noexcept {
  if (--referenceCount <= 0) delete this;
}

void UserAgentCore<Xmpp>::setPresence(Presence* presence) {
  // The stack lets go of the old adapter before it goes.
  kivo::auto_ptr<XmppPresenceAdapter> adapter(presence ? new XmppPresenceAdapter(*presence) : nullptr);
  stack_->setPresence(adapter.get());
  presence_ = std::move(adapter);
}

}  // namespace Private

// ---------------------------------------------------------------- creation

kivo::auto_ptr<UserAgent<Xmpp>> UserAgent<Xmpp>::create(Engine& engine, kivo::auto_ptr<Settings> settings,
                                                        kivo::string_ref name) {
  return kivo::auto_ptr<UserAgent>(new UserAgent(engine, std::move(settings), name));
}

UserAgent<Xmpp>::UserAgent(Engine& engine, kivo::auto_ptr<Settings> settings, kivo::string_ref name)
    : shared(&engine.shared()),
      core_(new Private::UserAgentCore<Xmpp>(engine.shared(), std::move(settings), name)),
      incomingCall(engine.shared().network().dispatcher()) {
  core_->addReference();
  armIncomingCall();
}

UserAgent<Xmpp>::~UserAgent() {
  ::Xmpp::UserAgent& xmpp = core_->stack();
  xmpp.notifyIncomingCall(kivo::auto_ptr<kivo::message>());
  xmpp.shared().messaging().notifyIncomingTextMessage(kivo::auto_ptr<kivo::message>());
  while (calls.count()) {
    kivo::auto_ptr<Call<Xmpp>> call = calls.pop();
    if (Private::BasicCall::isIncomingActive(call->state())) {
      call->withdrawIncomingNotice();
      // Dropped, not declined: nothing is sent to the caller.
      if (::Xmpp::IncomingCall* offer = call->incomingCall(); offer && offer->state() == ::Xmpp::IncomingCall::Pending)
        offer->setState(::Xmpp::IncomingCall::Dropped);
      call->incomingCallStateChanged();
    }
  }
  incomingCall.reset();
  core_->releaseReference();
}

// ------------------------------------------------------------------- calls

kivo::auto_ptr<Call<Xmpp>> UserAgent<Xmpp>::newCall(kivo::auto_ptr<::Xmpp::Jid> remote, int32_t holdState,
                                                    int32_t desiredMedia) {
  return kivo::auto_ptr<Call<Xmpp>>(new Call<Xmpp>(*core_, std::move(remote), holdState, desiredMedia));
}

kivo::auto_ptr<Call<Xmpp>> UserAgent<Xmpp>::nextIncomingCall() {
  return calls.count() ? calls.pop() : kivo::auto_ptr<Call<Xmpp>>();
}

Call<Xmpp>* UserAgent<Xmpp>::peekIncomingCall() {
  kivo::auto_ptr<Call<Xmpp>>* p = calls.peek();
  return p ? p->get() : nullptr;
}

void UserAgent<Xmpp>::notifyIncomingCall(kivo::auto_ptr<kivo::message> m) {
  incomingCall.reset();
  incomingCall.set(std::move(m));
  if (calls.count()) incomingCall.post();
}

void UserAgent<Xmpp>::armIncomingCall() {
  core_->stack().notifyIncomingCall(kivo::make_fun_message(KIVO_HERE, &UserAgent::onIncomingCall, this));
}

void UserAgent<Xmpp>::onIncomingCall() {
  kivo::auto_ptr<::Xmpp::IncomingCall> offer = core_->stack().nextIncomingCall();
  if (!offer) return armIncomingCall();
  // Declined before any media is set up for it: untaken calls are bounded.
  if (calls.count() >= maxQueuedCalls) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, core_->logName()); r.entry)
      r.append_message("Siphone::UserAgent<Xmpp>::onIncomingCall\nToo many untaken calls: declined busy.")
          .add_field("Queued Call Count", calls.count());
    offer->rejectBusy();
    return armIncomingCall();
  }
  kivo::auto_ptr<Call<Xmpp>> call(new Call<Xmpp>(*core_, std::move(offer), 0, 0));
  armIncomingCall();
  calls.push(std::move(call));
  incomingCall.post();
}

// ----------------------------------------------------------- text messages

kivo::auto_ptr<::Xmpp::OutgoingTextMessage> UserAgent<Xmpp>::sendTextMessage(kivo::auto_ptr<::Xmpp::TextMessage> message) {
  return kivo::auto_ptr<::Xmpp::OutgoingTextMessage>(new ::Xmpp::OutgoingTextMessage(connection(), std::move(message)));
}

kivo::auto_ptr<::Xmpp::TextMessage> UserAgent<Xmpp>::nextIncomingTextMessage() {
  return connection().messaging().nextIncomingTextMessage();
}

void UserAgent<Xmpp>::notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m) {
  connection().messaging().notifyIncomingTextMessage(std::move(m));
}

// ---------------------------------------------------- settings, forwarding

UserAgent<Xmpp>::Settings& UserAgent<Xmpp>::settings() noexcept { return core_->settings(); }
::Xmpp::UserAgent& UserAgent<Xmpp>::stack() noexcept { return core_->stack(); }
::Xmpp::Shared& UserAgent<Xmpp>::connection() noexcept { return core_->stack().shared(); }

void UserAgent<Xmpp>::setAudioCodecs(int32_t networkType, kivo::array_const_ref<Rtp::Settings::Codec> codecs) {
  if (networkType < 0 || networkType >= Rtp::Settings::NetworkType::Count) return;
  auto& list = core_->settings().rtp.PerNetworkType[networkType].Codecs.Audio;
  list.clear();
  for (const Rtp::Settings::Codec& c : codecs) list.push_back(c);
}

void UserAgent<Xmpp>::setVideoCodecs(int32_t networkType, kivo::array_const_ref<Rtp::Settings::Codec> codecs) {
  if (networkType < 0 || networkType >= Rtp::Settings::NetworkType::Count) return;
  auto& list = core_->settings().rtp.PerNetworkType[networkType].Codecs.Video;
  list.clear();
  for (const Rtp::Settings::Codec& c : codecs) list.push_back(c);
}

void UserAgent<Xmpp>::setPresence(Presence* presence) { core_->setPresence(presence); }

// --------------------------------------------------------- network changes

void UserAgent<Xmpp>::networkParametersChanged() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, core_->logName()); r.entry)
    r.append_message("Siphone::UserAgent<Xmpp>::networkParametersChanged")
        .add_field("Active Call Count", shared->activeCallCount());
  const kivo::array<Call<Xmpp>*>& list = shared->xmppCalls();
  for (int32_t i = list.size() - 1; i >= 0; --i)
    if (&list[i]->core() == core_) list[i]->networkParametersChanged();
}

}  // namespace Siphone
