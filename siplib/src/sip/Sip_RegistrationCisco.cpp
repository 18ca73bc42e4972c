#include "Sip_RegistrationCisco.h"

#include "SipText.h"
#include "kivo_incident.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_time_uptime.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;
namespace sip_error = kivo::network::sip::error;

namespace {

constexpr int32_t kMaxRetryAfterSeconds = 600;

uint32_t millisecondsUntil(int64_t deadline) {
  const int64_t left = deadline - kivo::time::uptime_ms();
  if (left <= 0) return 0;
  return left > 2147483647 ? 2147483647u : uint32_t(left);
}

string messageText(const tree& message) {
  string out;
  layer::message::write_message(out, message, nullptr);
  return out;
}

string codeAndPhrase(const tree& response) {
  string out(text::attr(response, "code"));
  out.append(' ');
  out.append(text::attr(response, "phrase"));
  return out;
}

}  // namespace

string_ref ServerGroupServer::RegisterResult::word(int32_t v) noexcept {
  switch (v) {
    case Ok: return "Ok";
    case Unauthorized: return "Unauthorized";
    case Error: return "Error";
    case Timeout: return "Timeout";
    default: return "!!!";
  }
}

string_ref ServerGroupServer::RequestTokenResult::word(int32_t v) noexcept {
  switch (v) {
    case Token: return "Token";
    case TryLater: return "Try Later";
    case Error: return "Error";
    default: return "!!!";
  }
}

ServerGroupServer::ServerGroupServer(Shared& s, const RouteList& r)
    : shared(&s), routes(r), registerSlot(s), unregisterSlot(s), pingSlot(s), tokenSlot(s) {
  shared->addReference();
  callId = shared->newCallId();
  const string_ref saved = shared->getSettings().Optional.RegistrationState.Rinstance;
  instance = shared->isValidRinstance(saved) ? string(saved) : shared->newRinstance();
  expiryDeadline = tryLaterDeadline = kivo::time::uptime_ms();
}

ServerGroupServer::~ServerGroupServer() {
  cancel();
  shared->releaseReference();
}

uint32_t ServerGroupServer::millisecondsUntilExpiry() const noexcept { return millisecondsUntil(expiryDeadline); }
uint32_t ServerGroupServer::millisecondsUntilTryLater() const noexcept { return millisecondsUntil(tryLaterDeadline); }

void ServerGroupServer::log(string_ref method, string_ref event, string_ref code, string_ref extra) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared->correlationId()); r.entry) {
    r.append_message(method);
    r.append_message(event);
    if (!code.empty()) r.add_field("Code", code);
    string route;
    for (const tree& t : routes) route.append(tree::to_string(t));
    r.add_field("Route Set", route);
    if (!extra.empty()) r.add_field("Message", layer::message::mask_secrets(extra));
  }
}

// ---- requests

void ServerGroupServer::writeRequestUriAndTo(tree& request) const {
  const Settings& s = shared->getSettings();
  tree uri(string_ref("Uri"));
  uri.attributes.set("scheme", shared->sipScheme());
  uri.attributes.set("host", string_ref(s.Domain));
  if (!s.Optional.DomainPort.empty()) uri.attributes.set("port", string_ref(s.Optional.DomainPort));
  request.attributes.set("uri", string_ref(shared->formatUri(uri)));
  Address(s).writeNameAddr(request["Headers"]["To"], shared->sipScheme());
}

void ServerGroupServer::setContactInstance(tree& request) const {
  tree& contact = request["Headers"]["Contact-List"]["Contact"];
  if (shared->getSettings().Optional.Capabilities.find("sip.instance"))
    contact["Params"].attributes.set("reg-id", string_ref(instance));
  else
    contact["Uri"]["Params"].attributes.set("rinstance", string_ref(instance));
}

void ServerGroupServer::fillRegister(tree& request, string_ref expires) const {
  writeRequestUriAndTo(request);
  tree& headers = request["Headers"];
  headers["Expires"].data = kivo::stable_string(expires);
  headers["Call-ID"].data = kivo::stable_string(string_ref(callId));
  setContactInstance(request);
  headers["Contact-List"]["Contact"]["Params"].attributes.set("expires", expires);
}

void ServerGroupServer::sendRegister() {
  OwnedTree request = shared->newRequest(shared->getCurrentRouteSet(), "REGISTER");
  fillRegister(*request, requestedExpires);
  registerSlot.request = shared->writeClientRequest(
      shared->getCurrentRouteSet(), std::move(request), [this] { return registerSeqNo++; },
      [this](OwnedTree, OwnedTree response) { onRegisterResponse(std::move(response)); },
      [this](Shared::ErrorStack e) { onRegisterRequestError(e); });
}

void ServerGroupServer::sendUnregister(RegisterCallback callback, const Warning& warning) {
  onUnregister = std::move(callback);
  OwnedTree request = shared->newRequest(shared->getCurrentRouteSet(), "REGISTER");
  fillRegister(*request, "0");
  if (!warning.isEmpty()) warning.write(*request);
  unregisterSlot.request = shared->writeClientRequest(
      shared->getCurrentRouteSet(), std::move(request), [this] { return registerSeqNo++; },
      [this](OwnedTree, OwnedTree response) { onUnregisterResponse(std::move(response)); },
      [this](Shared::ErrorStack e) { onUnregisterRequestError(e); });
}

void ServerGroupServer::sendPing() {
  OwnedTree request = shared->newRequest(routes, "REGISTER");
  fillRegister(*request, "0");
  (*request)["Headers"]["Contact-List"]["Contact"]["Params"].attributes.set("cisco-keep-alive", string_ref());
  pingSlot.request = shared->writeClientRequest(
      routes, std::move(request), [this] { return registerSeqNo++; },
      [this](OwnedTree, OwnedTree response) { onPingResponse(std::move(response)); },
      [this](Shared::ErrorStack e) { onPingRequestError(e); });
}

void ServerGroupServer::sendTokenRequest() {
  OwnedTree request = shared->newRequest(routes, "REFER");
  writeRequestUriAndTo(*request);
  tree& headers = (*request)["Headers"];
  headers["Call-ID"].data = kivo::stable_string(string_ref(shared->newCallId()));
  tree& referTo = headers["Refer-To"]["Uri"];
  referTo.attributes.set("scheme", "urn");
  referTo.attributes.set("host", "X-cisco-remotecc:token-registration");
  setContactInstance(*request);
  tokenSeqNo = 1;
  tokenSlot.request = shared->writeClientRequest(
      routes, std::move(request), [this] { return tokenSeqNo++; },
      [this](OwnedTree, OwnedTree response) { onRequestTokenResponse(std::move(response)); },
      [this](Shared::ErrorStack) { onRequestTokenRequestError({}); });
}

void ServerGroupServer::cancel() {
  lastResponseText = string();
  expiryDeadline = tryLaterDeadline = kivo::time::uptime_ms();
  for (Slot* slot : {&registerSlot, &unregisterSlot, &pingSlot, &tokenSlot}) {
    slot->request.reset();
    slot->source.cancel_all();
  }
  onRegister.reset();
  onUnregister.reset();
  onPing.reset();
  onToken.reset();
}

// ---- answers

void ServerGroupServer::postRegisterResult(Slot& slot, RegisterCallback& callback, RegisterResult::Enum result,
                                           string_ref handler) {
  log(handler, "", string_ref(), RegisterResult::word(result));
  if (!callback) return;
  slot.source.post(kivo::make_fun_message(KIVO_HERE, callback, result));
}

void ServerGroupServer::postTokenResult(RequestTokenResult::Enum result, string_ref handler) {
  log(handler, "", string_ref(), RequestTokenResult::word(result));
  if (!onToken) return;
  tokenSlot.source.post(kivo::make_fun_message(KIVO_HERE, onToken, result));
}

bool ServerGroupServer::answered(Slot& slot, const tree& response, string_ref handler) {
  log(handler, "", string_ref(codeAndPhrase(response)));
  if (text::attr(response, "code").starts_with("1")) return false;
  slot.request.reset();
  return true;
}

ServerGroupServer::RegisterResult::Enum ServerGroupServer::judge(const tree& response, string_ref handler) const {
  const string_ref code = text::attr(response, "code");
  if (code.starts_with("2")) return RegisterResult::Ok;
  if (shared->isUnauthorizedCode(code)) return RegisterResult::Unauthorized;
  log(handler, "\nUnexpected response.", string_ref(codeAndPhrase(response)), string_ref(messageText(response)));
  return RegisterResult::Error;
}

ServerGroupServer::RegisterResult::Enum ServerGroupServer::judgeError(const Shared::ErrorStack& e) const {
  return e && (e->contains(sip_error::domain(), sip_error::transaction_timed_out) ||
               e->contains(sip_error::domain(), sip_error::transport_dead_channel))
             ? RegisterResult::Timeout
             : RegisterResult::Error;
}

int32_t ServerGroupServer::findBinding(const tree& contacts, string_ref expires) const {
  const uint32_t requested = parseExpires(requestedExpires, 30);
  // Our "+sip.instance" as the Contact of our requests writes it.
  tree scratch(string_ref("Contact"));
  shared->getSettings().Optional.Capabilities.write_params(scratch);
  return indexOfOurBinding(contacts, expires, requested, requested, instance,
                           text::attr(scratch["Params"], "+sip.instance"));
}

void ServerGroupServer::updateExpiry(const tree& headers, const tree* binding) {
  uint32_t value = parseExpires(requestedExpires, 30);
  value = parseExpires(headers["Expires"].data, int32_t(value));
  if (binding) value = parseExpires(text::attr((*binding)["Params"], "expires"), int32_t(value));
  expiryDeadline = kivo::time::uptime_ms() + int64_t(value) * 1000;
}

void ServerGroupServer::onRegisterResponse(OwnedTree response) {
  const tree& r = *response;
  lastResponseText = codeAndPhrase(r);
  if (!answered(registerSlot, r, "Sip::RegistrationCisco::SipServer::onRegisterResponse")) return;
  const string_ref code = text::attr(r, "code");
  const tree& headers = r["Headers"];
  RegisterResult::Enum result;
  if (code.starts_with("2")) {
    const tree& contacts = headers["Contact-List"];
    const int32_t at = findBinding(contacts, headers["Expires"].data);
    const tree* binding = at < contacts.child_count() ? &contacts.child(at) : nullptr;
    if (binding) shared->setCurrentContact(*binding);
    updateExpiry(headers, binding);
    result = RegisterResult::Ok;
  } else {
    shared->resetCurrentContact();
    if (code == string_ref("423")) {
      const string_ref minExpires = headers["Min-Expires"].data;
      if (!minExpires.empty() && minExpires != string_ref(requestedExpires)) {
        requestedExpires = string(minExpires);
        sendRegister();
        return;
      }
      log("Sip::RegistrationCisco::SipServer::onRegisterResponse",
          "\nMissing or invalid Min-Expires header in \"423 Interval too brief\" response.", string_ref(lastResponseText),
          minExpires);
      result = RegisterResult::Error;
    } else if (shared->isUnauthorizedCode(code)) {
      result = RegisterResult::Unauthorized;
    } else {
      log("Sip::RegistrationCisco::SipServer::onRegisterResponse", "\nUnexpected response.",
          string_ref(lastResponseText), string_ref(messageText(r)));
      result = RegisterResult::Error;
    }
  }
  postRegisterResult(registerSlot, onRegister, result, "Sip::RegistrationCisco::SipServer::onRegisterResponse");
}

void ServerGroupServer::onRegisterRequestError(Shared::ErrorStack e) {
  registerSlot.request.reset();
  postRegisterResult(registerSlot, onRegister, judgeError(e), "Sip::RegistrationCisco::SipServer::onRegisterRequestError");
}

void ServerGroupServer::onUnregisterResponse(OwnedTree response) {
  const char* name = "Sip::RegistrationCisco::SipServer::onUnregisterResponse";
  if (!answered(unregisterSlot, *response, name)) return;
  postRegisterResult(unregisterSlot, onUnregister, judge(*response, name), name);
}

void ServerGroupServer::onUnregisterRequestError(Shared::ErrorStack e) {
  unregisterSlot.request.reset();
  postRegisterResult(unregisterSlot, onUnregister, judgeError(e),
                     "Sip::RegistrationCisco::SipServer::onUnregisterRequestError");
}

void ServerGroupServer::onPingResponse(OwnedTree response) {
  const char* name = "Sip::RegistrationCisco::SipServer::onPingResponse";
  if (!answered(pingSlot, *response, name)) return;
  postRegisterResult(pingSlot, onPing, judge(*response, name), name);
}

void ServerGroupServer::onPingRequestError(Shared::ErrorStack e) {
  pingSlot.request.reset();
  postRegisterResult(pingSlot, onPing, judgeError(e), "Sip::RegistrationCisco::SipServer::onPingRequestError");
}

void ServerGroupServer::onRequestTokenResponse(OwnedTree response) {
  const char* name = "Sip::RegistrationCisco::SipServer::onRequestTokenResponse";
  const tree& r = *response;
  if (!answered(tokenSlot, r, name)) return;
  const string_ref code = text::attr(r, "code");
  if (code == string_ref("202")) return postTokenResult(RequestTokenResult::Token, name);
  if (code == string_ref("486")) {
    int32_t seconds = 0;
    if (retryAfterSeconds(r, seconds) && seconds >= 0) {
      if (seconds > kMaxRetryAfterSeconds) seconds = kMaxRetryAfterSeconds;
      tryLaterDeadline = kivo::time::uptime_ms() + int64_t(seconds) * 1000;
      return postTokenResult(RequestTokenResult::TryLater, name);
    }
    log(name, "\nMissing or invalid Retry-After header in \"486 Busy here\" response.", string_ref(codeAndPhrase(r)),
        string_ref(messageText(r)));
    return postTokenResult(RequestTokenResult::Error, name);
  }
  log(name, "\nUnexpected response.", string_ref(codeAndPhrase(r)), string_ref(messageText(r)));
  postTokenResult(RequestTokenResult::Error, name);
}

void ServerGroupServer::onRequestTokenRequestError(Shared::ErrorStack) {
  tokenSlot.request.reset();
  postTokenResult(RequestTokenResult::Error, "Sip::RegistrationCisco::SipServer::onRequestTokenRequestError");
}

}  // namespace Sip
