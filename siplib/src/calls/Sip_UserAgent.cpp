#include "Sip_UserAgent.h"

#include "SipText.h"
#include "kivo_incident.h"
#include "kivo_net_sip_feature_tags.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

UserAgent::UserAgent(kivo::network::communicator2& network, GlobalContext* global, kivo::auto_ptr<Settings> settings,
                     string_ref correlation, RefreshSchedulerFactory* schedulers)
    : shared_(new Shared(network, global, std::move(settings), correlation)), incomingCall_(shared_->dispatcher()) {
  shared_->addReference();
  build(schedulers);
}

UserAgent::UserAgent(kivo::network::communicator2* network, GlobalContext* global,
                     kivo::shared_ptr<kivo::network::sip::layer::abstract_transport> transport,
                     kivo::auto_ptr<Settings> settings, string_ref correlation, RefreshSchedulerFactory* schedulers)
    : shared_(new Shared(network, global, std::move(transport), std::move(settings), correlation)),
      incomingCall_(shared_->dispatcher()) {
  shared_->addReference();
  build(schedulers);
}

void UserAgent::build(RefreshSchedulerFactory* schedulers) {
  monikers_ = kivo::make_shared<IncomingCall::Monikers>();
  switch (shared_->getSettings().Optional.Presence) {
    case Settings::PresenceMode::Publish: presence_.reset(new PublishPresencePackage(*shared_)); break;
    case Settings::PresenceMode::P2P: presence_.reset(new P2PPresencePackage(*shared_)); break;
    default: break;
  }
  textMessages_.reset(new TextMessageManager(*shared_));
  IRegistration::create(*shared_, registration_, schedulers);
  capabilities_.reset(new PeerCapabilities(*shared_));
  inviteRegistration_ = shared_->registerDialogRequestHandler(
      "INVITE", [this](kivo::auto_ptr<Dialog> d, uint32_t id, Shared::OwnedTree q) {
        inviteHandler(std::move(d), id, std::move(q));
      });
  cancelRegistration_ = shared_->registerServerRequestHandler(
      "CANCEL", [this](uint32_t id, Shared::OwnedTree q) { cancelHandler(id, std::move(q)); });
  optionsRegistration_ = shared_->registerServerRequestHandler(
      "OPTIONS", [this](uint32_t id, Shared::OwnedTree q) { optionsHandler(id, std::move(q)); });
}

UserAgent::~UserAgent() {
  for (int32_t i = head_; i < tail_; ++i) {
    kivo::auto_ptr<IncomingCall>& call = ring_[i % ring_.size()];
    if (call && call->state() == IncomingCall::Incoming) call->ignore();
    call.reset();
  }
  capabilities_.reset();
  registration_.reset();
  textMessages_.reset();
  presence_.reset();
  optionsRegistration_.reset();
  cancelRegistration_.reset();
  inviteRegistration_.reset();
  monikers_.reset();
  incomingCall_.reset();
  ring_.clear();
  shared_->releaseReference();
}

// ---- incoming calls

void UserAgent::inviteHandler(kivo::auto_ptr<Dialog> dialog, uint32_t id, Shared::OwnedTree request) {
  if (queuedCallCount() >= maxQueuedCalls) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_->correlationId()); r.entry)
      r.append_message("Sip::UserAgent::inviteHandler\nToo many incoming calls wait: INVITE refused.");
    dialog->writeServerResponse(id, shared_->createServerResponse("486", "Busy Here", *request));
    return;
  }
  auto call = kivo::auto_ptr<IncomingCall>(new IncomingCall(*shared_, monikers_, std::move(dialog), id, std::move(request)));
  // The ring in arrival order from head_: grown by one slot at the head's
  // position when full, so no call is dropped.
  if (tail_ - head_ == ring_.size()) {
    const int32_t n = ring_.size();
    const int32_t at = n == 0 ? 0 : head_ % n;
    kivo::array<kivo::auto_ptr<IncomingCall>> grown;
    for (int32_t i = 0; i < n; ++i) grown.push_back(std::move(ring_[(at + i) % n]));
    grown.push_back(kivo::auto_ptr<IncomingCall>());
    ring_.swap(grown);
    tail_ = tail_ - head_;
    head_ = 0;
  }
  ring_[tail_ % ring_.size()] = std::move(call);
  ++tail_;
  incomingCall_.post();
}

void UserAgent::notifyIncomingCall(kivo::auto_ptr<kivo::message> message) {
  incomingCall_.reset();
  incomingCall_.set(std::move(message));
  if (tail_ > head_) incomingCall_.post();
}

kivo::auto_ptr<IncomingCall> UserAgent::takeIncomingCall() {
  if (tail_ == head_) return {};
  kivo::auto_ptr<IncomingCall> call = std::move(ring_[head_ % ring_.size()]);
  ++head_;
  if (head_ == tail_) head_ = tail_ = 0;
  return call;
}

void UserAgent::cancelHandler(uint32_t id, Shared::OwnedTree request) {
  bool matched = false;
  for (int32_t i = 0; i < monikers_->size() && !matched; ++i) {
    IncomingCall* call = (*monikers_)[i].call;
    matched = call && call->cancelMatches(*request);
  }
  shared_->writeServerResponse(id, matched ? shared_->createServerResponse("200", "OK", *request)
                                           : shared_->createServerResponse("481", "Call Does Not Exist", *request));
}

void UserAgent::optionsHandler(uint32_t id, Shared::OwnedTree request) {
  auto response = shared_->createServerResponse("200", "OK", *request);
  (*response)["Headers"]["Accept"].data = kivo::stable_string(string_ref("application/sdp"));
  shared_->writeServerResponse(id, std::move(response));
  const tree* contact = (*request)["Headers"].find("Contact-List", "Contact");
  if (!contact) return;
  kivo::network::sip::feature_tags tags;
  tags.read_params(*contact);
  if (tags.entries().empty()) return;
  Address remote;
  shared_->getRemoteContactForIncomingCall(remote, *request);
  tree uri(string_ref("Uri"));
  remote.writeUri(uri, shared_->sipScheme());
  const string text = shared_->formatUri(uri);
  if (!text.empty()) capabilities_->setCapabilities(text, tags);
}

// ---- the engine's operations

bool UserAgent::parseAddress(Address& out, string_ref typed) const {
  string text;
  if (typed.size() >= 2 && typed[0] == '<' && typed.back() == '>') {
    text = typed;
  } else {
    if (!text::startsWithIgnoreCase(typed, "sip:") && !text::startsWithIgnoreCase(typed, "sips:") &&
        !text::startsWithIgnoreCase(typed, "tel:")) {
      text = shared_->sipScheme();
      text.append(':');
    }
    text.append(typed);
    if (!text.starts_with("<")) text.insert(0, "<");
    if (!text.ends_with(">")) text.append('>');
  }
  Address a;
  if (!shared_->parseContact(a, text)) {
    a = Address();
    a.user = kivo::stable_string(typed);
  } else if (a.user.empty() && !a.host.empty()) {
    a.user = a.host;
    a.host = kivo::stable_string();
  }
  const Settings& s = shared_->getSettings();
  if (a.host.empty()) a.host = kivo::stable_string(string_ref(s.Domain));
  if (a.port.empty() && kivo::equals_ignore_case(a.host, s.Domain))
    a.port = kivo::stable_string(string_ref(s.Optional.DomainPort));
  out = a;
  return true;
}

kivo::auto_ptr<Call> UserAgent::newCall(kivo::auto_ptr<Call::Parameters> parameters, string_ref correlation,
                                        Call::TransferContext transfer) {
  return kivo::auto_ptr<Call>(new Call(*shared_, std::move(parameters), correlation, std::move(transfer)));
}

kivo::auto_ptr<Subscription> UserAgent::newSubscription(kivo::auto_ptr<Subscription::Parameters> parameters,
                                                        Subscription::TreeNotifyCallback onNotify) {
  return kivo::auto_ptr<Subscription>(new Subscription(*shared_, std::move(parameters), std::move(onNotify)));
}

kivo::auto_ptr<Subscription> UserAgent::newSubscription(kivo::auto_ptr<Subscription::Parameters> parameters,
                                                        Subscription::TextNotifyCallback onNotify) {
  return kivo::auto_ptr<Subscription>(new Subscription(*shared_, std::move(parameters), std::move(onNotify)));
}

kivo::handle2 UserAgent::channelAddresses(kivo::callback<void(const Shared::ChannelAddresses&)> callback) {
  return shared_->channelAddresses(std::move(callback));
}

void UserAgent::setNonStandardHeaders(kivo::shared_ptr<NonStandardHeaders> headers) {
  shared_->setNonStandardHeaders(std::move(headers));
}

void UserAgent::setPresence(Presence* presence) {
  if (registration_.registration) registration_.registration->doSetPresence(presence);
  if (presence_) presence_->setPresence(presence);
}

kivo::shared_ptr<Shared::MultiCallbackInfo::CallbackInfo> UserAgent::registerBodyCallback(string_ref type,
                                                                                         Shared::BodyCallback cb) {
  return shared_->registerBodyCallback(type, std::move(cb));
}

kivo::shared_ptr<Shared::MultiCallbackInfo::CallbackInfo> UserAgent::registerHeaderCallback(string_ref header,
                                                                                           Shared::HeaderCallback cb) {
  return shared_->registerHeaderCallback(header, std::move(cb));
}

}  // namespace Sip
