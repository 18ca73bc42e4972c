#include "Sip_Publication.h"

#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_net_platform.h"
#include "kivo_net_sip_layer_message.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;
namespace sip_error = kivo::network::sip::error;
using kivo::network::socket_error;

namespace {

constexpr uint32_t kPublicationRetryDelayMs = 2000;
constexpr int32_t kPublicationMaxRetries = 3;

}  // namespace

string_ref Publication::stateName(int32_t s) noexcept {
  switch (s) {
    case NotPublished: return "NotPublished";
    case Publishing: return "Publishing";
    case Published: return "Published";
    case Unpublishing: return "Unpublishing";
    case Unauthorized: return "Unauthorized";
    case Error: return "Error";
    default: return "!!!";
  }
}

Publication::Publication(Shared& s, kivo::auto_ptr<Parameters> p)
    : shared_(&s), parameters_(std::move(p)), timers_(s.dispatcher()), listener_(s) {
  shared_->addReference();
  logName_ = text::identityName(shared_->correlationId(), "SipPublication", this);
  listener_.onTransportError = [this](Shared::ErrorStack e,
                                      kivo::shared_ptr<const layer::abstract_transport::error_info> notice) {
    onTransportError(e, *notice);
  };
  requestedExpires_ = settingExpires();
  if (parameters_->callId.empty()) parameters_->callId = shared_->newCallId();
  if (!parameters_->cseq.empty()) {
    uint64_t n = 0;
    string_ref rest;
    bool digits = true;
    for (char c : parameters_->cseq.view()) digits = digits && c >= '0' && c <= '9';
    if (digits && kivo::convert::parse_uint(n, 1, 0xFFFFFFFFu, parameters_->cseq, &rest) && rest.empty())
      cseqCounter_ = uint32_t(n);
    else
      parameters_->cseq = string(kivo::convert::uint_to_text(cseqCounter_));
  }
}

Publication::~Publication() {
  listener_.onTransportError.reset();
  timers_.cancel_all();
  pending_.reset();
  shared_->releaseReference();
}

// The account's subscription expiry serves event publications too.
uint32_t Publication::settingExpires() const {
  return parseExpires(shared_->getSettings().Optional.PreferredSubscriptionExpires, 300);
}

void Publication::logDebug(string_ref method, std::initializer_list<std::pair<const char*, string_ref>> fields) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message(method);
    r.add_field("State", stateName(state));
    for (const auto& f : fields) r.add_field(f.first, f.second);
  }
}

uint32_t Publication::nextCSeq() {
  const uint32_t n = cseqCounter_++;
  parameters_->cseq = string(kivo::convert::uint_to_text(cseqCounter_));
  return n;
}

// ---- owner's operations

void Publication::publish(string_ref contentType, string_ref body) {
  logDebug("Sip::Publication::publish", {{"Content Type", contentType}, {"Body", body}});
  desiredType_ = contentType;
  desiredBody_ = body;
  publish();
}

void Publication::publish() {
  const bool inFlight = bool(pending_);
  const bool now = !(state == Publishing && inFlight);
  logDebug("Sip::Publication::publish",
           {{"Request In Progress", inFlight ? "Yes" : "No"}, {"Publish Now", now ? "Yes" : "No"}});
  if (!now) return;
  if (state == Publishing)
    timers_.cancel_all();
  else
    setState(Publishing);
  writePublishRequest();
}

void Publication::unpublish() {
  const State before = state;
  const bool now = before == Published || !pending_;
  logDebug("Sip::Publication::unpublish",
           {{"Request In Progress", pending_ ? "Yes" : "No"}, {"Unpublish Now", now ? "Yes" : "No"}});
  setState(Unpublishing);
  if (now) writePublishRequest();
}

void Publication::reset() {
  logDebug("Sip::Publication::reset");
  privateReset();
  desiredType_.clear();
  desiredBody_.clear();
  sentType_.clear();
  sentBody_.clear();
  publishedType_.clear();
  publishedBody_.clear();
  transportRetries_ = 0;
}

// ---- state

void Publication::privateReset() {
  setState(NotPublished);
  previousState = NotPublished;
  requestedExpires_ = settingExpires();
  grantedExpires_ = 0;
  pending_.reset();
}

void Publication::setState(State next) {
  logDebug("Sip::Publication::setState", {{"Current State", stateName(state)}, {"Next State", stateName(next)}});
  if (next == state) return;
  if (state == Publishing || state == Published || state == Unpublishing) timers_.cancel_all();
  previousState = state;
  state = next;
  if (next == Error) {
    timers_.cancel_all();
    pending_.reset();
  }
}

void Publication::setError(const kivo::error_stack& e) {
  if (state != Error) errors_.append(e);
  setState(Error);
}

// ---- requests

void Publication::writePublishRequest() {
  const bool publishing = state == Publishing;
  const bool samePair = desiredType_ == publishedType_ && desiredBody_ == publishedBody_;
  const bool inPlace = publishing && previousState == Published && !parameters_->etag.empty();
  const bool withBody = publishing && !(inPlace && samePair);
  OwnedTree request = shared_->newRequest(shared_->getCurrentRouteSet(), "PUBLISH");
  tree& q = *request;
  tree uri(string_ref("Uri"));
  parameters_->address.writeUri(uri, shared_->sipScheme());
  q.attributes.set("uri", string_ref(shared_->formatUri(uri)));
  tree& headers = q["Headers"];
  tree& to = headers["To"];
  to = tree(string_ref("To"));
  parameters_->address.writeNameAddr(to, shared_->sipScheme());
  headers["Expires"].data =
      kivo::stable_string(publishing ? string_ref(kivo::convert::uint_to_text(requestedExpires_)) : string_ref("0"));
  headers["Call-ID"].data = kivo::stable_string(string_ref(parameters_->callId));
  headers.remove_all("Contact-List");
  headers.remove_all("Contact");
  headers["Event"].attributes.set("package", string_ref(parameters_->event));
  if (inPlace || !publishing) headers["SIP-If-Match"].data = kivo::stable_string(string_ref(parameters_->etag));
  if (withBody) {
    sentType_ = desiredType_;
    sentBody_ = desiredBody_;
    headers["Content-Type"].attributes.set("type", string_ref(sentType_));
    q["Body"].data = kivo::stable_string(string_ref(sentBody_));
  }
  nextHop_ = tree(string_ref("Request"));
  for (const char* a : {"host-name", "host", "port", "transport"}) nextHop_.attributes.set(a, text::attr(q, a));
  auto id = shared_->writeClientRequest(
      std::move(request), [this] { return nextCSeq(); },
      [this](OwnedTree sent, OwnedTree response) { onResponse(std::move(sent), std::move(response)); },
      [this](Shared::ErrorStack e) { onRequestError(std::move(e)); });
  pending_ = std::move(id);
}

// ---- responses

void Publication::failFinal(const tree& response) {
  const string_ref code = text::attr(response, "code");
  if (shared_->isUnauthorizedCode(code)) {
    setState(Unauthorized);
    return;
  }
  kivo::error_stack e;
  e.push(sip_error::general, sip_error::domain(), KIVO_HERE, Shared::responseErrorText(response));
  setError(e);
}

void Publication::onResponse(OwnedTree, OwnedTree response) {
  transportRetries_ = 0;
  const tree& r = *response;
  string code(text::attr(r, "code"));
  string codeText(code);
  codeText.append(' ');
  codeText.append(text::attr(r, "phrase"));
  logDebug("Sip::Publication::onResponse", {{"Code", string_ref(codeText)}});
  if (!code.starts_with("1")) pending_.reset();
  const bool publishingAnswer = state == Publishing || (state == Unpublishing && previousState == Publishing);
  const tree& headers = r["Headers"];
  if (code.starts_with("1")) return;
  if (!publishingAnswer) {
    if (code.starts_with("2"))
      privateReset();
    else
      failFinal(r);
    return;
  }
  if (code.starts_with("2")) {
    publishedType_ = sentType_;
    publishedBody_ = sentBody_;
    grantedExpires_ = parseExpires(headers["Expires"].data, int32_t(requestedExpires_));
    parameters_->etag = headers["SIP-ETag"].data;
    if (state == Unpublishing) {
      setState(Published);
      unpublish();
    } else if (sentType_ == desiredType_ && sentBody_ == desiredBody_) {
      setState(Published);
      timers_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { publish(); }),
                           shared_->timeoutFromExpires(secondsToMilliseconds(grantedExpires_)));
    } else {
      writePublishRequest();
    }
    return;
  }
  if (code == "423") {
    const uint32_t m = parseExpires(headers["Min-Expires"].data, int32_t(requestedExpires_));
    if (m == requestedExpires_) {
      kivo::error_stack e;
      string text("Missing or invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: ");
      text.append(headers["Min-Expires"].data);
      e.push(sip_error::protocol_violation, sip_error::domain(), KIVO_HERE, std::move(text));
      setError(e);
      return;
    }
    requestedExpires_ = m;
    writePublishRequest();
    return;
  }
  if (code == "412") {
    parameters_->etag.clear();
    if (state == Unpublishing) {
      privateReset();
    } else {
      previousState = NotPublished;
      writePublishRequest();
    }
    return;
  }
  failFinal(r);
}

void Publication::onRequestError(Shared::ErrorStack e) {
  logDebug("Sip::Publication::onRequestError", {{"Error", string_ref(e ? e->to_string() : string())}});
  pending_.reset();
  if (!e) return setError(kivo::error_stack());
  if (e->contains(sip_error::domain(), sip_error::transport_disconnected) ||
      e->contains(socket_error::domain(), socket_error::cannot_connect))
    return;
  setError(*e);
}

void Publication::onTransportError(Shared::ErrorStack e, const layer::abstract_transport::error_info& notice) {
  const RouteList& routes = shared_->getCurrentRouteSet();
  const bool ours = (!routes.empty() && Shared::concernsNextHop(notice, routes[0], true)) ||
                    (!nextHop_.is_empty() && Shared::concernsNextHop(notice, nextHop_, false));
  if (!ours) return;
  const bool disconnected = e->contains(sip_error::domain(), sip_error::transport_disconnected);
  bool retry = false;
  if ((state == Publishing || state == Published) && transportRetries_ < kPublicationMaxRetries) {
    if (disconnected)
      retry = true;
    else if (e->contains(socket_error::domain(), socket_error::cannot_connect))
      retry = Settings::routeTransport(shared_->getSettings().RouteSet, 0) != string_ref("udp");
  }
  logDebug("Sip::Publication::onTransportError",
           {{"Retry", retry ? "Yes" : "No"}, {"Error", string_ref(e->to_string())}});
  if (!retry) {
    setError(*e);
    return;
  }
  ++transportRetries_;
  privateReset();
  setState(Publishing);
  if (disconnected) {
    writePublishRequest();
    return;
  }
  logDebug("\nWaiting for next publication attempt...");
  timers_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { writePublishRequest(); }), kPublicationRetryDelayMs);
}

}  // namespace Sip
