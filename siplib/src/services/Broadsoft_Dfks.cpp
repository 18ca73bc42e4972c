#include "Broadsoft_Dfks.h"

#include "Broadsoft_Xsi_Namespaces.h"
#include "SipAddress.h"
#include "Sip_Subscription.h"
#include "kivo_mime_multipart.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace Broadsoft {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

constexpr char kEventType[] = "application/x-as-feature-event+xml";
constexpr const char* kForwardingTypes[3] = {"forwardImmediate", "forwardBusy", "forwardNoAns"};
constexpr uint32_t kFirstNotifyTimeoutMs = 30000;

// "true" and "false" exactly; the server writes them in lower case.
Dfks::Status readStatus(const tree& document, string_ref child) {
  const string_ref text = document[child].data.ref();
  if (text == string_ref("true")) return Dfks::On;
  if (text == string_ref("false")) return Dfks::Off;
  return Dfks::Unset;
}

const char* flag(Dfks::Status status) { return status == Dfks::On ? "true" : "false"; }

tree requestRoot(const char* name) {
  tree root{kivo::stable_string(string_ref(name))};
  root.attributes.set("xmlns", string_ref(cstaNamespace));
  root.add(string_ref("device"), string_ref(cstaDevice));
  return root;
}

}  // namespace

Dfks::Dfks(kivo::shared_ptr<kivo::message::dispatcher> route)
    : stateChanged_(route), valuesChanged_(route), timers_(std::move(route)) {}

Dfks::~Dfks() {
  timers_.cancel_all();
  stateChanged_.reset();
  valuesChanged_.reset();
  subscription_.reset();
}

void Dfks::setState(State next) {
  state_ = next;
  stateChanged_.post();
}

void Dfks::start(Sip::Shared& shared) {
  if (state_ != Idle) return;
  setState(Subscribing);
  kivo::auto_ptr<Sip::Subscription::Parameters> p(new Sip::Subscription::Parameters);
  p->target = Sip::Address(shared.getSettings());
  p->to = p->target;
  p->event = "as-feature-event";
  subscription_.reset(new Sip::Subscription(
      shared, std::move(p),
      Sip::Subscription::TreeNotifyCallback([this](OwnedTree type, string body) {
        if (type) notify(*type, body.ref());
      })));
  subscriptionStateChanged();
}

void Dfks::subscriptionStateChanged() {
  subscription_->notifyStateChanged(
      kivo::make_fun_message(KIVO_HERE, [this] { subscriptionStateChanged(); }));
  switch (subscription_->state()) {
    case Sip::Subscription::Subscribed:
      retries_ = 0;
      if (state_ == Subscribing) {
        timers_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { restart(); }), kFirstNotifyTimeoutMs);
      } else if (state_ == Updating) {
        setState(Synchronized);
        sendPending();
      }
      break;
    case Sip::Subscription::Terminated:
    case Sip::Subscription::Error: {
      if (state_ != Subscribing) setState(Subscribing);
      if (retries_ != INT32_MAX) ++retries_;
      timers_.cancel_all();
      const int32_t steps = retries_ - 1 < 10 ? retries_ - 1 : 10;
      timers_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { restart(); }),
                           static_cast<uint32_t>(steps) * 1000u);
      break;
    }
    default:
      break;
  }
}

void Dfks::restart() {
  // The reset drops the dialog, the one-shot notice and any request body
  // that had not gone out: the server's next NOTIFY tells the real values.
  subscription_->reset();
  subscription_->notifyStateChanged(
      kivo::make_fun_message(KIVO_HERE, [this] { subscriptionStateChanged(); }));
  subscription_->subscribe();
}

void Dfks::notify(const tree& contentType, string_ref body) {
  const string_ref type = contentType.attributes["type"].value.ref();
  if (kivo::equals_ignore_case(type, string_ref(kEventType))) {
    processDocument(body);
  } else if (kivo::equals_ignore_case(type, string_ref("multipart/mixed"))) {
    const kivo::xml::attribute* boundary = nullptr;
    for (const auto& a : contentType["Params"].attributes.list())
      if (kivo::equals_ignore_case(a->name.ref(), string_ref("boundary"))) {
        boundary = a.get();
        break;
      }
    kivo::mime::multipart parts;
    if (!boundary || !parts.parse(kivo::as_bytes(body), boundary->value.ref())) return;
    for (const auto& part : parts.parts) {
      for (const auto& h : part->headers) {
        if (!kivo::equals_ignore_case(h->name.ref(), string_ref("Content-Type"))) continue;
        if (kivo::equals_ignore_case(h->value.ref(), string_ref(kEventType)))
          processDocument(string_ref(reinterpret_cast<const char*>(part->body.data()), part->body.size()));
        break;
      }
    }
  }
  if (state_ == Subscribing) {
    timers_.cancel_all();
    setState(Synchronized);
    sendPending();
  } else if (state_ == Synchronized) {
    updateValues();
  }
}

void Dfks::processDocument(string_ref text) {
  OwnedTree root(new tree);
  if (!kivo::xml::parse(*root, text)) return;
  const string_ref name = root->name.ref();
  if (name == string_ref("DoNotDisturbEvent")) {
    doNotDisturbEvent_ = std::move(root);
  } else if (name == string_ref("ForwardingEvent")) {
    const string_ref kind = (*root)["forwardingType"].data.ref();
    for (int i = 0; i < 3; ++i)
      if (kind == string_ref(kForwardingTypes[i])) {
        forwardingEvent_[i] = std::move(root);
        break;
      }
  }
}

void Dfks::updateValues() {
  const Status dnd = doNotDisturbEvent_ ? readStatus(*doNotDisturbEvent_, "doNotDisturbOn") : Unset;
  Forwarding next[3];
  for (int i = 0; i < 3; ++i) {
    if (!forwardingEvent_[i]) continue;
    next[i].status = readStatus(*forwardingEvent_[i], "forwardStatus");
    next[i].number.assign((*forwardingEvent_[i])["forwardTo"].data.ref());
  }
  if (dnd == doNotDisturb_ && next[0] == current_[0] && next[1] == current_[1] && next[2] == current_[2]) return;
  doNotDisturb_ = dnd;
  for (int i = 0; i < 3; ++i) current_[i] = next[i];
  valuesChanged_.post();
}

void Dfks::setDoNotDisturb(Status status) {
  if (status == Unset) return;
  requestedDoNotDisturb_ = status;
  sendPending();
}

void Dfks::requestForwarding(int32_t kind, const Forwarding& forwarding) {
  if (forwarding.status == Unset) return;
  requested_[kind] = forwarding;
  sendPending();
}

void Dfks::setForwardImmediate(const Forwarding& f) { requestForwarding(0, f); }
void Dfks::setForwardBusy(const Forwarding& f) { requestForwarding(1, f); }
void Dfks::setForwardNoAnswer(const Forwarding& f) { requestForwarding(2, f); }

void Dfks::sendPending() {
  if (state_ != Synchronized) return;
  if (requestedDoNotDisturb_ != Unset) {
    const Status wanted = requestedDoNotDisturb_;
    requestedDoNotDisturb_ = Unset;
    if (wanted != doNotDisturb_) {
      tree document = requestRoot("SetDoNotDisturb");
      document.add(string_ref("doNotDisturbOn"), string_ref(flag(wanted)));
      sendRequest(document);
    }
  }
  for (int i = 0; i < 3 && state_ == Synchronized; ++i) {
    if (requested_[i].status == Unset) continue;
    Forwarding wanted = std::move(requested_[i]);
    requested_[i] = Forwarding();
    if (wanted == current_[i]) continue;
    tree document = requestRoot("SetForwarding");
    document.add(string_ref("forwardingType"), string_ref(kForwardingTypes[i]));
    document.add(string_ref("activateForward"), string_ref(flag(wanted.status)));
    if (wanted.status == On) document.add(string_ref("forwardDN"), wanted.number.ref());
    sendRequest(document);
  }
}

void Dfks::sendRequest(const tree& document) {
  setState(Updating);
  Sip::ContentType type;
  type.type = kEventType;
  const string text = tree::to_string(document, 2, 0);
  subscription_->setBody(type, text.ref());
}

}  // namespace Broadsoft
