#include "Sip_Subscription.h"

#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_net_sip_layer_message.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;
namespace sip_error = kivo::network::sip::error;

namespace {

string joinedItems(const kivo::array<string>& items, string_ref separator) {
  string out;
  for (int32_t i = 0; i < items.size(); ++i) {
    if (i) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

}  // namespace

string_ref Subscription::stateName(int32_t state) noexcept {
  switch (state) {
    case NotSubscribed: return "NotSubscribed";
    case Subscribing: return "Subscribing";
    case Subscribed: return "Subscribed";
    case Refreshing: return "Refreshing";
    case Terminated: return "Terminated";
    case Error: return "Error";
    default: return "!!!";
  }
}

// ---- construction

Subscription::Subscription(Shared& s, kivo::auto_ptr<Parameters> p, TreeNotifyCallback onNotify,
                           RefreshSchedulerFactory* schedulers)
    : shared_(&s),
      stateChanged_(s.dispatcher()),
      parameters_(std::move(p)),
      onTreeNotify_(std::move(onNotify)),
      listener_(s),
      refreshSource_(s.dispatcher()),
      notifySource_(s.dispatcher()) {
  constructorBody(schedulers);
}

Subscription::Subscription(Shared& s, kivo::auto_ptr<Parameters> p, TextNotifyCallback onNotify,
                           RefreshSchedulerFactory* schedulers)
    : shared_(&s),
      stateChanged_(s.dispatcher()),
      parameters_(std::move(p)),
      onTextNotify_(std::move(onNotify)),
      listener_(s),
      refreshSource_(s.dispatcher()),
      notifySource_(s.dispatcher()) {
  constructorBody(schedulers);
}

void Subscription::constructorBody(RefreshSchedulerFactory* schedulers) {
  shared_->addReference();
  logName_ = text::identityName(shared_->correlationId(), "SipSubscription", this);
  enter("Sip::Subscription::Subscription");
  expires_ = shared_->preferredSubscriptionExpires(300);
  state_ = Subscribing;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    tree request(string_ref("Request"));
    request.attributes.set("Package", string_ref(parameters_->event));
    request.attributes.set("Accept", string_ref(joinedItems(parameters_->accept, ", ")));
    request.attributes.set("Supported", string_ref(joinedItems(parameters_->supported, ", ")));
    parameters_->target.writeUri(request.add("Uri"), shared_->sipScheme());
    parameters_->to.writeNameAddr(request.add("To"), shared_->sipScheme());
    r.append_message("Sip::Subscription::Subscription");
    r.add_field("Request", string_ref(tree::to_string(request)));
  }
  listener_.onNetworkParametersChanged = [this] { networkParametersChanged(); };
  if (schedulers) {
    refreshScheduler_ = schedulers->create(*this);
    if (refreshScheduler_) {
      state_ = NotSubscribed;
      refreshTicket_ = refreshScheduler_->schedule(0);
      return;
    }
  }
  createDialog();
}

Subscription::~Subscription() {
  enter("Sip::Subscription::~Subscription");
  logDebug("Sip::Subscription::~Subscription", "");
  reset();
  listener_.onNetworkParametersChanged.reset();
  refreshTicket_.reset();
  refreshScheduler_.reset();
  shared_->releaseReference();
}

void Subscription::logDebug(string_ref method, string_ref event,
                            std::initializer_list<std::pair<const char*, string_ref>> fields) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message(method);
    r.append_message(event);
    r.add_field("State", stateName(state_));
    for (const auto& f : fields) r.add_field(f.first, f.second);
  }
}

// ---- requests

Shared::OwnedTree Subscription::newSubscribeRequest(uint32_t expires) const {
  OwnedTree request = shared_->newRequest(shared_->getCurrentRouteSet(), "SUBSCRIBE");
  tree& q = *request;
  tree uri(string_ref("Uri"));
  parameters_->target.writeUri(uri, shared_->sipScheme());
  q.attributes.set("uri", string_ref(shared_->formatUri(uri)));
  tree& headers = q["Headers"];
  tree& to = headers["To"];
  to = tree(string_ref("To"));
  parameters_->to.writeNameAddr(to, shared_->sipScheme());
  if (!parameters_->accept.empty()) headers["Accept"].data = kivo::stable_string(string_ref(joinedItems(parameters_->accept, ", ")));
  if (!parameters_->supported.empty()) {
    tree& supported = headers["Supported-List"];
    for (const string& item : parameters_->supported) supported.add(string_ref(item));
  }
  headers["Event"].attributes.set("package", string_ref(parameters_->event));
  headers["Expires"].data = kivo::stable_string(string_ref(kivo::convert::uint_to_text(expires)));
  if (expires != 0 && !currentBody_.empty()) {
    currentType_.write(headers["Content-Type"]);
    q["Body"].data = kivo::stable_string(string_ref(currentBody_));
  }
  return request;
}

void Subscription::createDialog() {
  enter("Sip::Subscription::createDialog");
  pendingDialog_ = shared_->createDialog(
      newSubscribeRequest(expires_), newSubscribeRequest(0),
      [this](kivo::auto_ptr<Dialog> d, OwnedTree q, OwnedTree r) { responseHandler(std::move(d), std::move(q), std::move(r)); },
      [this](Shared::ErrorStack e) { errorHandler(std::move(e)); });
}

void Subscription::refresh() {
  enter("Sip::Subscription::refresh");
  if (!dialog_) return;
  setState(Refreshing);
  dialog_->writeClientRequest(
      requestInFlight_, newSubscribeRequest(expires_),
      [this](OwnedTree q, OwnedTree r) { refreshResponseHandler(std::move(q), std::move(r)); },
      [this](Shared::ErrorStack e) { refreshErrorHandler(std::move(e)); });
}

void Subscription::scheduleRefresh(const tree& response) {
  enter("Sip::Subscription::scheduleRefresh");
  currentType_ = pendingType_;
  currentBody_ = pendingBody_;
  pendingType_ = ContentType();
  pendingBody_.clear();
  if (!currentType_.type.empty() || !currentType_.parameters.empty() || !currentBody_.empty()) {
    // The body set meanwhile goes out now.
    refresh();
    return;
  }
  const uint32_t e = secondsToMilliseconds(parseExpires(response["Headers"]["Expires"].data, 300));
  if (refreshScheduler_) {
    string line;
    kivo::append_formatted(line, "After %{} ms, on %{}", e, stateName(state_));
    logDebug("Sip::Subscription::scheduleRefresh", "\nUsing coordinator to schedule refresh.", {{"Expires", string_ref(line)}});
    refreshTicket_ = refreshScheduler_->schedule(e);
    return;
  }
  const uint32_t t = shared_->timeoutFromExpires(e);
  string expiresLine, refreshLine;
  kivo::append_formatted(expiresLine, "After %{} ms, on %{}", e, stateName(state_));
  kivo::append_formatted(refreshLine, "After %{} ms, on %{}", t, stateName(state_));
  logDebug("Sip::Subscription::scheduleRefresh", "\nUsing timed message to schedule refresh.",
           {{"Expires", string_ref(expiresLine)}, {"Refresh", string_ref(refreshLine)}});
  refreshSource_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { refresh(); }), t);
}

// ---- state

void Subscription::releaseRefresh() {
  refreshTicket_.reset();
  refreshSource_.cancel_all();
}

void Subscription::clearClosingRequest() {
  if (dialog_) dialog_->closingRequest.reset();
}

void Subscription::setState(State next) {
  enter("Sip::Subscription::setState");
  logDebug("Sip::Subscription::setState", "", {{"Next State", stateName(next)}});
  if (next == state_) return;
  if (state_ == NotSubscribed || state_ == Subscribed) releaseRefresh();
  state_ = next;
  stateChanged_.post();
  if (next == Terminated || next == Error) {
    pendingDialog_.reset();
    clearClosingRequest();
    dialog_.reset();
    requestInFlight_.reset();
  }
}

void Subscription::setStateError(const kivo::error_stack& e) {
  if (state_ == Error) return;
  errors_.append(e);
  setState(Error);
}

void Subscription::setStateError(int32_t code, const kivo::location& at, string text) {
  if (state_ == Error) return;
  errors_.push(code, sip_error::domain(), at, std::move(text));
  setState(Error);
}

// ---- responses of the dialog-forming SUBSCRIBE

void Subscription::responseHandler(kivo::auto_ptr<Dialog> dialog, OwnedTree, OwnedTree response) {
  enter("Sip::Subscription::responseHandler");
  const tree& r = *response;
  const string_ref code = text::attr(r, "code");
  logDebug("Sip::Subscription::responseHandler", "", {{"Code", code}});
  if (code.empty() || code.starts_with("1")) return;
  pendingDialog_.reset();
  lastCode_ = code;
  lastPhrase_ = text::attr(r, "phrase");
  if (code.starts_with("2")) {
    if (!dialog) return setStateError(sip_error::general, KIVO_HERE, string("No dialog was formed by the 2xx response."));
    dialog_ = std::move(dialog);
    armDialogNotice();
    setState(Subscribed);
    scheduleRefresh(r);
    return;
  }
  if (code == string_ref("423")) {
    const string_ref minExpires = r["Headers"]["Min-Expires"].data;
    if (minExpires.empty()) {
      string text("Missing Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: ");
      text.append(minExpires);
      return setStateError(sip_error::protocol_violation, KIVO_HERE, std::move(text));
    }
    const uint32_t m = parseExpires(minExpires, int32_t(expires_));
    if (m == expires_) {
      string text("Invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: ");
      text.append(minExpires);
      return setStateError(sip_error::protocol_violation, KIVO_HERE, std::move(text));
    }
    expires_ = m;
    createDialog();
    return;
  }
  setStateError(sip_error::general, KIVO_HERE, Shared::responseErrorText(r));
}

void Subscription::errorHandler(Shared::ErrorStack e) {
  enter("Sip::Subscription::errorHandler");
  dialog_.reset();
  pendingDialog_.reset();
  setStateError(e ? *e : kivo::error_stack());
}

// ---- responses of the refresh

void Subscription::refreshResponseHandler(OwnedTree, OwnedTree response) {
  enter("Sip::Subscription::refreshResponseHandler");
  const tree& r = *response;
  const string_ref code = text::attr(r, "code");
  logDebug("Sip::Subscription::refreshResponseHandler", "", {{"Code", code}});
  if (code.empty() || code.starts_with("1")) return;
  requestInFlight_.reset();
  lastCode_ = code;
  lastPhrase_ = text::attr(r, "phrase");
  if (code.starts_with("2")) {
    setState(Subscribed);
    scheduleRefresh(r);
    return;
  }
  clearClosingRequest();
  if (code == string_ref("481")) {
    setState(NotSubscribed);
    if (refreshScheduler_)
      refreshTicket_ = refreshScheduler_->schedule(0);
    else
      subscribe();
    return;
  }
  setStateError(sip_error::general, KIVO_HERE, Shared::responseErrorText(r));
}

void Subscription::refreshErrorHandler(Shared::ErrorStack e) {
  enter("Sip::Subscription::refreshErrorHandler");
  requestInFlight_.reset();
  clearClosingRequest();
  dialog_.reset();
  setStateError(e ? *e : kivo::error_stack());
}

// ---- requests in the dialog

void Subscription::armDialogNotice() {
  dialog_->notifyServerRequest(kivo::make_fun_message(KIVO_HERE, [this] { serverRequestHandler(); }));
}

void Subscription::serverRequestHandler() {
  enter("Sip::Subscription::serverRequestHandler");
  if (!dialog_ || dialog_->serverRequests.empty()) return;
  Shared::ServerRequest request = dialog_->readServerRequest();
  armDialogNotice();
  const string method(text::attr(*request.request, "method"));
  logDebug("Sip::Subscription::serverRequestHandler", "",
           {{"Request Id", string_ref(kivo::convert::uint_to_text(request.id))}, {"Method", string_ref(method)}});
  if (method == "NOTIFY") return serverRequestNOTIFY(request.id, std::move(request.request));
  dialog_->writeServerResponse(request.id, shared_->createServerResponse("501", "Not Implemented", *request.request));
}

void Subscription::serverRequestNOTIFY(uint32_t id, OwnedTree request) {
  enter("Sip::Subscription::serverRequestNOTIFY");
  const tree& q = *request;
  const tree& headers = q["Headers"];
  const string_ref body = q["Body"].data;
  if (!body.empty()) {
    const tree* contentType = headers.find("Content-Type");
    if (onTextNotify_) {
      const string_ref type = contentType ? text::attr(*contentType, "type") : string_ref();
      if (!type.empty())
        notifySource_.post(kivo::make_fun_message(
            KIVO_HERE, [this, t = string(type), b = string(body)]() mutable { onTextNotify_(std::move(t), std::move(b)); }));
    } else if (onTreeNotify_ && contentType) {
      notifySource_.post(kivo::make_fun_message(
          KIVO_HERE, [this, t = OwnedTree(new tree(*contentType)), b = string(body)]() mutable {
            onTreeNotify_(std::move(t), std::move(b));
          }));
    }
  }
  dialog_->writeServerResponse(id, shared_->createServerResponse("200", "OK", q));
  if (kivo::equals_ignore_case(text::attr(headers["Subscription-State"], "state"), "terminated")) setState(Terminated);
}

// ---- owner's operations

void Subscription::subscribe() {
  enter("Sip::Subscription::subscribe");
  logDebug("Sip::Subscription::subscribe", "");
  if (state_ == NotSubscribed || state_ == Terminated) {
    setState(Subscribing);
    createDialog();
  } else if (state_ == Subscribed) {
    refresh();
  }
}

void Subscription::setBody(const ContentType& type, string_ref body) {
  enter("Sip::Subscription::setBody");
  pendingType_ = type;
  pendingBody_ = body;
  if (state_ == NotSubscribed || state_ == Subscribed || state_ == Terminated) {
    std::swap(pendingType_, currentType_);
    pendingBody_.swap(currentBody_);
  }
  subscribe();
}

void Subscription::networkParametersChanged() {
  enter("Sip::Subscription::networkParametersChanged");
  const bool unstable = state_ == Subscribing || state_ == Refreshing;
  logDebug("Sip::Subscription::networkParametersChanged", "", {{"Unstable", unstable ? "Yes" : "No"}});
  if (unstable || refreshScheduler_) {
    setStateError(sip_error::general, KIVO_HERE, string("Network parameters changed while in unstable state."));
    return;
  }
  if (state_ == Subscribed) {
    refreshSource_.cancel_all();
    refreshSource_.post(kivo::make_fun_message(KIVO_HERE, [this] { refresh(); }));
  }
}

void Subscription::notifyStateChanged(kivo::auto_ptr<kivo::message> message) {
  stateChanged_.reset();
  stateChanged_.set(std::move(message));
}

void Subscription::cancelStateChanged() { stateChanged_.reset(); }

void Subscription::reset() {
  enter("Sip::Subscription::reset");
  state_ = NotSubscribed;
  errors_ = kivo::error_stack();
  stateChanged_.reset();
  requestInFlight_.reset();
  dialog_.reset();  // a closing request still set is the un-SUBSCRIBE
  pendingDialog_.reset();
  currentType_ = ContentType();
  currentBody_.clear();
  pendingType_ = ContentType();
  pendingBody_.clear();
  expires_ = shared_->preferredSubscriptionExpires(300);
  releaseRefresh();
  notifySource_.cancel_all();
}

void Subscription::resetSilently() {
  enter("Sip::Subscription::resetSilently");
  clearClosingRequest();
  reset();
}

tree& Subscription::toLoggingXml(tree& node) const {
  node.attributes.set("State", stateName(state_));
  node.attributes.set("StateChanged", stateChanged_.has_message() ? "armed" : "not armed");
  node.attributes.set("Expires", string_ref(kivo::convert::uint_to_text(expires_)));
  node.attributes.set("LastResponse", string_ref(lastCode_));
  node.attributes.set("RequestInProgress", requestInFlight_ ? "Yes" : "No");
  node.attributes.set("Dialog", dialog_ ? "Yes" : "No");
  node.add(string_ref("Error"), string_ref(errors_.to_string()));
  history_.toLoggingXml(node);
  return node;
}

}  // namespace Sip
