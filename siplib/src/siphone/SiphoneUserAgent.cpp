#include "SiphoneUserAgent.h"

#include "MsrpCore.h"
#include "RtpSettingsDump.h"
#include "SiphoneFileTransfer.h"
#include "SipText.h"
#include "kivo_incident.h"
#include "kivo_net_communicator2.h"

namespace Siphone {

UserAgent<Sip>::Settings::Settings() = default;
UserAgent<Sip>::Settings::Settings(const Settings& o) : sip(o.sip), rtp(o.rtp) {
  if (o.msrp) msrp.reset(new Msrp::Core::RelaySettings(*o.msrp));
}
UserAgent<Sip>::Settings::~Settings() = default;

namespace Private {

UserAgentCore<Sip>::UserAgentCore(Shared& shared, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> transport,
                                  kivo::auto_ptr<UserAgent<Sip>::Settings> settings, kivo::string_ref name)
    : shared_(&shared), logName_(::Sip::text::identityName(name, "SiphoneUserAgent", this)), settings_(std::move(settings)) {
  kivo::auto_ptr<::Sip::Settings> sip(new ::Sip::Settings(settings_->sip));
  if (transport)
    stack_.reset(new ::Sip::UserAgent(&shared.network(), &shared.addressList(), std::move(transport), std::move(sip), logName_));
  else
    stack_.reset(new ::Sip::UserAgent(shared.network(), &shared.addressList(), std::move(sip), logName_));
  if (settings_->msrp) msrp_.reset(new Msrp::Core::UserAgent(shared.network(), *settings_->msrp, logName_));
}

UserAgentCore<Sip>::~UserAgentCore() {
  msrp_.reset();
  stack_.reset();
}

void UserAgentCore<Sip>::releaseReference() noexcept {
  if (--referenceCount <= 0) delete this;
}

}  // namespace Private

// ---------------------------------------------------------------- creation

kivo::auto_ptr<UserAgent<Sip>> UserAgent<Sip>::create(Engine& engine, kivo::auto_ptr<Settings> settings,
                                                      kivo::string_ref name) {
  return kivo::auto_ptr<UserAgent>(new UserAgent(engine, {}, std::move(settings), name));
}

kivo::auto_ptr<UserAgent<Sip>> UserAgent<Sip>::create(
    Engine& engine, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> transport,
    kivo::auto_ptr<Settings> settings, kivo::string_ref name) {
  return kivo::auto_ptr<UserAgent>(new UserAgent(engine, std::move(transport), std::move(settings), name));
}

UserAgent<Sip>::UserAgent(Engine& engine, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> transport,
                          kivo::auto_ptr<Settings> settings, kivo::string_ref name)
    : shared(&engine.shared()),
      core_(new Private::UserAgentCore<Sip>(engine.shared(), std::move(transport), std::move(settings), name)),
      incomingCall(engine.shared().network().dispatcher()),
      incomingBinaryMessage(engine.shared().network().dispatcher()),
      retryTimer(engine.shared().network().dispatcher()) {
  core_->addReference();
  armIncomingCall();
  if (core_->msrp()) {
    retryTimer.set(kivo::make_fun_message(KIVO_HERE, &UserAgent::retryMsrpConnections, this));
    watchMsrpState();
  }
}

UserAgent<Sip>::~UserAgent() {
  ::Sip::UserAgent& sip = core_->stack();
  sip.notifyIncomingCall(kivo::auto_ptr<kivo::message>());
  sip.textMessages().cancelIncomingTextMessage();
  if (core_->msrp()) core_->msrp()->connectionNotification.reset();
  while (calls.count()) {
    kivo::auto_ptr<Call<Sip>> call = calls.pop();
    if (Private::BasicCall::isIncomingActive(call->state())) {
      call->withdrawIncomingNotice();
      if (::Sip::IncomingCall* invite = call->incomingCall(); invite && invite->state() == ::Sip::IncomingCall::Incoming)
        invite->ignore();
      call->incomingCallStateChanged();
    }
  }
  while (binaryMessages.count()) {
    kivo::auto_ptr<IncomingBinaryMessage<Sip>> offer = binaryMessages.pop();
    if (offer->invite() && offer->invite()->state() == ::Sip::IncomingCall::Incoming) offer->invite()->ignore();
  }
  incomingBinaryMessage.reset();
  retryTimer.reset();
  incomingCall.reset();
  core_->releaseReference();
}

// ------------------------------------------------------------------- calls

kivo::auto_ptr<Call<Sip>> UserAgent<Sip>::newCall(kivo::auto_ptr<::Sip::Address> target, int32_t holdState,
                                                  int32_t desiredMedia, const kivo::array<kivo::xml::tree>& extraHeaders,
                                                  const kivo::optional<::Sip::CallerIds>& identities) {
  return kivo::auto_ptr<Call<Sip>>(
      new Call<Sip>(*core_, std::move(target), holdState, desiredMedia, extraHeaders, identities));
}

kivo::auto_ptr<Call<Sip>> UserAgent<Sip>::nextIncomingCall() {
  return calls.count() ? calls.pop() : kivo::auto_ptr<Call<Sip>>();
}

Call<Sip>* UserAgent<Sip>::peekIncomingCall() {
  kivo::auto_ptr<Call<Sip>>* p = calls.peek();
  return p ? p->get() : nullptr;
}

void UserAgent<Sip>::notifyIncomingCall(kivo::auto_ptr<kivo::message> m) {
  incomingCall.reset();
  incomingCall.set(std::move(m));
  if (calls.count()) incomingCall.post();
}

void UserAgent<Sip>::armIncomingCall() {
  core_->stack().notifyIncomingCall(kivo::make_fun_message(KIVO_HERE, &UserAgent::onIncomingCall, this));
}

void UserAgent<Sip>::onIncomingCall() {
  kivo::auto_ptr<::Sip::IncomingCall> invite = core_->stack().takeIncomingCall();
  armIncomingCall();
  if (!invite) return;
  if (queueFileTransferOffer(invite)) return;
  // Refused before any media is set up for it: untaken calls are bounded.
  if (calls.count() >= maxQueuedCalls) {
    if (invite->state() == ::Sip::IncomingCall::Incoming) invite->rejectBusy(::Sip::Warning(), kivo::array<kivo::xml::tree>());
    return;
  }
  kivo::auto_ptr<Call<Sip>> call(new Call<Sip>(*core_, std::move(invite), 0, 0));
  if (Private::BasicCall::isIncomingActive(call->state()) && call->incomingCall()) {
    const kivo::string key = call->incomingCall()->replaces();
    // Only this account's calls are candidates: an INVITE must not take
    // over a call of another account.
    const kivo::array<Call<Sip>*>& list = shared->sipCalls();
    for (int32_t i = key.empty() ? -1 : list.size() - 1; i >= 0; --i) {
      Call<Sip>* candidate = list[i];
      if (candidate == call.get() || &candidate->core() != core_ || !candidate->replacesMatch(key)) continue;
      call->withdrawIncomingNotice();
      if (call->incomingCall()->state() != ::Sip::IncomingCall::Incoming) {
        call->incomingCallStateChanged();
      } else {
        kivo::auto_ptr<::Sip::IncomingCall> taken = call->takeIncomingCall();
        kivo::auto_ptr<::Sip::Address> remote(new ::Sip::Address(call->remoteParty()));
        candidate->replaceWithIncomingCall(std::move(remote), std::move(taken));
        call->terminate(Private::BasicCall::ReasonIncomingReplacedAnotherCall);
      }
      return;
    }
  }
  calls.push(std::move(call));
  incomingCall.post();
}

// ---------------------------------------------------------- file transfers

bool UserAgent<Sip>::queueFileTransferOffer(kivo::auto_ptr<::Sip::IncomingCall>& invite) {
  if (invite->state() != ::Sip::IncomingCall::Incoming || !BinaryMessage<Sip>::isFileTransferOffer(*invite)) return false;
  kivo::auto_ptr<IncomingBinaryMessage<Sip>> offer(new IncomingBinaryMessage<Sip>(*core_, std::move(invite)));
  const int32_t state = offer->invite()->state();
  if (state == ::Sip::IncomingCall::Incoming || state == ::Sip::IncomingCall::Missed) {
    binaryMessages.push(std::move(offer));
    incomingBinaryMessage.post();
  }
  return true;
}

kivo::auto_ptr<BinaryMessage<Sip>> UserAgent<Sip>::newBinaryMessage(kivo::auto_ptr<::Sip::Address> target,
                                                                    const Msrp::BinaryMessage::FileAttributes& attributes,
                                                                    kivo::auto_ptr<Msrp::BinaryMessage::Storage> storage) {
  return kivo::auto_ptr<BinaryMessage<Sip>>(new BinaryMessage<Sip>(*core_, std::move(target), attributes, std::move(storage)));
}

kivo::auto_ptr<IncomingBinaryMessage<Sip>> UserAgent<Sip>::nextIncomingBinaryMessage() {
  return binaryMessages.count() ? binaryMessages.pop() : kivo::auto_ptr<IncomingBinaryMessage<Sip>>();
}

void UserAgent<Sip>::notifyIncomingBinaryMessage(kivo::auto_ptr<kivo::message> m) {
  incomingBinaryMessage.reset();
  incomingBinaryMessage.set(std::move(m));
  if (binaryMessages.count()) incomingBinaryMessage.post();
}

// ----------------------------------------------------------- text messages

kivo::auto_ptr<::Sip::OutgoingTextMessage> UserAgent<Sip>::createOutgoingTextMessage(
    kivo::auto_ptr<::Sip::TextMessage> message) {
  return core_->stack().textMessages().createOutgoingTextMessage(std::move(message));
}

kivo::auto_ptr<::Sip::TextMessage> UserAgent<Sip>::nextIncomingTextMessage() {
  ::Sip::TextMessageManager& m = core_->stack().textMessages();
  return m.hasIncomingTextMessage() ? m.nextIncomingTextMessage() : kivo::auto_ptr<::Sip::TextMessage>();
}

void UserAgent<Sip>::respondToIncomingTextMessage(kivo::string_ref code, kivo::string_ref phrase,
                                                  const ::Sip::Warning& warning) {
  ::Sip::TextMessageManager& m = core_->stack().textMessages();
  if (m.hasIncomingTextMessage()) m.respondToIncomingTextMessage(code, phrase, warning, kivo::array<kivo::xml::tree>());
}

const ::Sip::TextMessage* UserAgent<Sip>::peekIncomingTextMessage() {
  ::Sip::TextMessageManager& m = core_->stack().textMessages();
  return m.hasIncomingTextMessage() ? &m.peekIncomingTextMessage() : nullptr;
}

void UserAgent<Sip>::notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m) {
  core_->stack().textMessages().notifyIncomingTextMessage(std::move(m));
}

// ---------------------------------------------------- settings, forwarding

UserAgent<Sip>::Settings& UserAgent<Sip>::settings() noexcept { return core_->settings(); }
::Sip::UserAgent& UserAgent<Sip>::stack() noexcept { return core_->stack(); }

void UserAgent<Sip>::setAudioCodecs(int32_t networkType, kivo::array_const_ref<Rtp::Settings::Codec> codecs) {
  if (networkType < 0 || networkType >= Rtp::Settings::NetworkType::Count) return;
  auto& list = core_->settings().rtp.PerNetworkType[networkType].Codecs.Audio;
  list.clear();
  for (const Rtp::Settings::Codec& c : codecs) list.push_back(c);
}

void UserAgent<Sip>::setVideoCodecs(int32_t networkType, kivo::array_const_ref<Rtp::Settings::Codec> codecs) {
  if (networkType < 0 || networkType >= Rtp::Settings::NetworkType::Count) return;
  auto& list = core_->settings().rtp.PerNetworkType[networkType].Codecs.Video;
  list.clear();
  for (const Rtp::Settings::Codec& c : codecs) list.push_back(c);
}

void UserAgent<Sip>::enableKeepAlive(bool enable, uint32_t intervalMs) { core_->stack().enableKeepAlive(enable, intervalMs); }

void UserAgent<Sip>::setPresence(Presence* presence) { core_->stack().setPresence(presence); }

void UserAgent<Sip>::setNonStandardHeaders(kivo::shared_ptr<::Sip::NonStandardHeaders> headers) {
  core_->stack().setNonStandardHeaders(std::move(headers));
}

kivo::handle2 UserAgent<Sip>::registerBodyCallback(kivo::string_ref contentType, ::Sip::Shared::BodyCallback callback) {
  return kivo::handle2(core_->stack().registerBodyCallback(contentType, std::move(callback)));
}

kivo::handle2 UserAgent<Sip>::registerHeaderCallback(kivo::string_ref header, ::Sip::Shared::HeaderCallback callback) {
  return kivo::handle2(core_->stack().registerHeaderCallback(header, std::move(callback)));
}

kivo::auto_ptr<::Sip::Subscription> UserAgent<Sip>::createSubscription(
    kivo::auto_ptr<::Sip::Subscription::Parameters> parameters, ::Sip::Subscription::TreeNotifyCallback onNotify) {
  return core_->stack().newSubscription(std::move(parameters), std::move(onNotify));
}

kivo::auto_ptr<::Sip::Subscription> UserAgent<Sip>::createSubscription(
    kivo::auto_ptr<::Sip::Subscription::Parameters> parameters, ::Sip::Subscription::TextNotifyCallback onNotify) {
  return core_->stack().newSubscription(std::move(parameters), std::move(onNotify));
}

void UserAgent<Sip>::toLoggingXml() {
  auto r = kivo::incident::report::debug(KIVO_HERE, core_->logName());
  if (!r.entry) return;
  kivo::xml::tree root(kivo::string_ref("UserAgentSettings"));
  core_->settings().sip.toLoggingXml(root.add(kivo::string_ref("Sip")));
  Rtp::toXml(core_->settings().rtp, root.add(kivo::string_ref("Rtp")));
  if (core_->msrp()) core_->msrp()->dumpSettings(root.add(kivo::string_ref("Msrp")));
  r.append_message("Siphone::UserAgent<Sip>::toLoggingXml").add_field("Settings", kivo::xml::tree::to_string(root, 2, 0));
}

int32_t UserAgent<Sip>::unfinishedClientTransactionCount() const {
  return core_->stack().shared().unfinishedClientTransactionCount();
}

kivo::auto_ptr<::Sip::Address> UserAgent<Sip>::parseAddress(kivo::string_ref text) const {
  kivo::auto_ptr<::Sip::Address> out(new ::Sip::Address);
  if (!core_->stack().parseAddress(*out, text)) return {};
  return out;
}

// --------------------------------------------------------- network changes

namespace {
// Equal IPv4 addresses (not zero), or, when the first has none, equal
// IPv6 addresses (not unspecified); ports and host texts play no part.
bool sameIp(const kivo::network::address& a, const kivo::network::address& b) noexcept {
  if (a.ipv4) return a.ipv4 == b.ipv4;
  return !a.ipv6.is_unspecified() && a.ipv6 == b.ipv6;
}
}  // namespace

bool UserAgent<Sip>::canIgnoreNetworkChange(const kivo::array<kivo::network::interface_description>& interfaces,
                                            kivo::network::change_policy policy) const {
  using kivo::network::change_policy;
  if (policy == change_policy::always || interfaces.empty()) return false;
  const ::Sip::Shared::ChannelAddresses& channel = core_->stack().channelAddresses();
  bool onUsableInterface = false;
  for (int32_t i = interfaces.size() - 1; i >= 0 && !onUsableInterface; --i)
    onUsableInterface = (interfaces[i].flags & 1) != 0 && sameIp(interfaces[i].address, channel.local);
  if (!onUsableInterface) return false;
  if (policy == change_policy::if_needed) return true;
  kivo::network::interface_detector_base* detector = shared->network().detector();
  return detector && sameIp(detector->do_get_local_address(channel.remote), channel.local);
}

void UserAgent<Sip>::networkParametersChanged(const kivo::array<kivo::network::interface_description>& interfaces,
                                              kivo::network::change_policy policy) {
  const bool ignore = canIgnoreNetworkChange(interfaces, policy);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, core_->logName()); r.entry)
    r.append_message("Siphone::UserAgent<Sip>::networkParametersChanged")
        .add_field("Active Call Count", shared->activeCallCount())
        .add_field("Can Ignore", ignore ? "Yes" : "No");
  if (!ignore) core_->stack().networkParametersChanged();
  const kivo::array<Call<Sip>*>& list = shared->sipCalls();
  for (int32_t i = list.size() - 1; i >= 0; --i)
    if (&list[i]->core() == core_) list[i]->networkParametersChanged();
}

// ------------------------------------------------- MSRP relay connections

void UserAgent<Sip>::watchMsrpState() {
  Msrp::Core::UserAgent* msrp = core_->msrp();
  msrp->connectionNotification.set(kivo::make_fun_message(KIVO_HERE, &UserAgent::watchMsrpState, this));
  const int32_t state = msrp->state();
  if (state == Msrp::Core::Shared::Connected) retryDelay = 0;
  // While a retry is pending the holder is empty and nothing more is posted.
  else if (state == Msrp::Core::Shared::Error) retryTimer.post_delayed(uint32_t(retryDelay));
}

void UserAgent<Sip>::retryMsrpConnections() {
  retryDelay = retryDelay + 10000 < 60000 ? retryDelay + 10000 : 60000;
  retryTimer.set(kivo::make_fun_message(KIVO_HERE, &UserAgent::retryMsrpConnections, this));
  core_->msrp()->maintain();
}

}  // namespace Siphone
