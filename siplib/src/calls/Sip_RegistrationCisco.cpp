#include "Sip_RegistrationCisco.h"

#include "SipText.h"
#include "kivo_incident.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_convert.h"
#include "kivo_format.h"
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
  lastErrors.clear();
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
    lastErrors.clear();
    result = RegisterResult::Ok;
  } else {
    lastErrors.clear();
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
      string note("Missing or invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: ");
      note.append(minExpires);
      lastErrors.push(sip_error::protocol_violation, sip_error::domain(), KIVO_HERE, std::move(note));
      result = RegisterResult::Error;
    } else if (shared->isUnauthorizedCode(code)) {
      result = RegisterResult::Unauthorized;
    } else {
      log("Sip::RegistrationCisco::SipServer::onRegisterResponse", "\nUnexpected response.",
          string_ref(lastResponseText), string_ref(messageText(r)));
      lastErrors.push(sip_error::general, sip_error::domain(), KIVO_HERE, messageText(r));
      result = RegisterResult::Error;
    }
  }
  postRegisterResult(registerSlot, onRegister, result, "Sip::RegistrationCisco::SipServer::onRegisterResponse");
}

void ServerGroupServer::onRegisterRequestError(Shared::ErrorStack e) {
  registerSlot.request.reset();
  lastErrors.clear();
  if (e) lastErrors.append(*e);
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

// ======== the server-group registration

namespace Sip {

using Result = ServerGroupServer::RegisterResult;
using TokenResult = ServerGroupServer::RequestTokenResult;

string_ref RegistrationCisco::controllerStateName(int32_t v) noexcept {
  static const char* const names[] = {"Idle",          "Selecting Active Server", "Selecting Active Server Paused",
                                      "Failing Over",  "Failing Over Paused",     "Falling Back",
                                      "Updating"};
  return v >= 0 && v < 7 ? string_ref(names[v]) : string_ref("!!!");
}

string_ref RegistrationCisco::failoverStateName(int32_t v) noexcept {
  static const char* const names[] = {"No Standby Server", "Selecting Standby Server", "Selecting Standby Server Paused",
                                      "Got Standby Server", "Verifying Standby Server"};
  return v >= 0 && v < 5 ? string_ref(names[v]) : string_ref("!!!");
}

string_ref RegistrationCisco::fallbackStateName(int32_t v) noexcept {
  static const char* const names[] = {"No Fallback Server", "Selecting Fallback Server",
                                      "Selecting Fallback Server Paused", "Got Fallback Server"};
  return v >= 0 && v < 4 ? string_ref(names[v]) : string_ref("!!!");
}

RegistrationCisco::RegistrationCisco(Shared& s, RegistrationHandle& h)
    : shared(&s),
      controllerTimer(s.dispatcher()),
      failoverTimer(s.dispatcher()),
      fallbackTimer(s.dispatcher()),
      registeredFlag(s.dispatcher()),
      stateChanged(s.dispatcher()),
      listener(s),
      handle(&h) {
  shared->addReference();
  history.clear();
  enter("Sip::RegistrationCisco::constructorBody");
  const Settings& settings = shared->getSettings();
  servers.push_back(std::make_unique<SipServer>(s, settings.RouteSet));
  for (const RouteList& routes : settings.Optional.Cisco.RedundantRouteSets)
    servers.push_back(std::make_unique<SipServer>(s, routes));
  listener.onNetworkParametersChanged = [this] { networkParametersChanged(); };
  listener.onTransportError = [this](Shared::ErrorStack,
                                     kivo::shared_ptr<const layer::abstract_transport::error_info> notice) {
    onTransportError(*notice);
  };
}

RegistrationCisco::~RegistrationCisco() {
  enter("Sip::RegistrationCisco::~RegistrationCisco");
  listener.onNetworkParametersChanged.reset();
  listener.onTransportError.reset();
  servers.clear();
  refreshTicket.reset();
  shared->releaseReference();
}

const Settings& RegistrationCisco::settings() const { return shared->getSettings(); }
kivo::shared_ptr<kivo::message::dispatcher> RegistrationCisco::dispatcher() const { return shared->dispatcher(); }
const RegistrationRecord& RegistrationCisco::doRegistrationState() const {
  return shared->getSettings().Optional.RegistrationState;
}
void RegistrationCisco::doError(kivo::error_stack& out) const { out.append(errors); }

IRegistration::State RegistrationCisco::doState() const {
  const bool wanted = desired == Registered;
  switch (controller) {
    case Idle: return registrationState;
    case Updating:
      if (registrationState == Registering) return wanted ? Registered : Unregistering;
      if (registrationState == Unregistering) return wanted ? Registering : Unregistering;
      return Error;
    default: return wanted ? Registering : Unregistering;
  }
}

uint32_t RegistrationCisco::doActualExpires() const {
  if (registrationState != Registered || active == None) return 0;
  return servers[active]->millisecondsUntilExpiry();
}

void RegistrationCisco::doNotifyStateChanged(kivo::auto_ptr<kivo::message> message) {
  enter("Sip::RegistrationCisco::doNotifyStateChanged");
  stateChanged.reset();
  stateChanged.set(std::move(message));
}

void RegistrationCisco::doCancelStateChanged() {
  enter("Sip::RegistrationCisco::doCancelStateChanged");
  stateChanged.reset();
}

void RegistrationCisco::log(string_ref method, string_ref result) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared->correlationId()); r.entry) {
    r.append_message(method);
    string states;
    kivo::append_formatted(states, "%{} * %{} * %{} * %{}", stateName(registrationState),
                           controllerStateName(controller), failoverStateName(failover), fallbackStateName(fallback));
    r.add_field("State", states);
    string indices;
    kivo::append_formatted(indices, "Active     Standby    Fallback\n%{-10d} %{-10d} %{-10d}", active, standby,
                           fallbackServer);
    r.add_field("Index Of Server", indices);
    string wanted;
    kivo::append_formatted(wanted, "%{-10d} %{-10d} %{-10d}", desiredActive, desiredStandby, desiredFallback);
    r.add_field("Index Of Desired Server", wanted);
    if (!result.empty()) r.add_field("Result", result);
  }
}

// ---- states

void RegistrationCisco::entered() {
  stateChanged.post();
}

void RegistrationCisco::setState(ControllerState s) {
  if (s == controller) return;
  if (controller == Idle || controller == SelectingActiveServerPaused || controller == FailingOverPaused) {
    controllerTimer.cancel_all();
    refreshTicket.reset();
  } else {
    desiredActive = None;
  }
  history.enter(controllerStateName(controller).data());
  history.enter(controllerStateName(s).data());
  controller = s;
  if (s == SelectingActiveServer || s == FailingOver) controllerCycleStart = kivo::time::uptime_ms();
  entered();
  registeredFlag.post(kivo::make_fun_message(KIVO_HERE, [this] { shared->setRegistered(doState() == Registered); }));
  log("Sip::RegistrationCisco::setState (Controller)");
}

void RegistrationCisco::setState(FailoverState s) {
  if (s == failover) return;
  if (failover == SelectingStandbyServer || failover == VerifyingStandbyServer) desiredStandby = None;
  if (failover == SelectingStandbyServerPaused || failover == GotStandbyServer) failoverTimer.cancel_all();
  history.enter(failoverStateName(failover).data());
  history.enter(failoverStateName(s).data());
  failover = s;
  if (s == SelectingStandbyServer) failoverCycleStart = kivo::time::uptime_ms();
  entered();
  log("Sip::RegistrationCisco::setState (Failover)");
}

void RegistrationCisco::setState(FallbackState s) {
  if (s == fallback) return;
  if (fallback == SelectingFallbackServer) desiredFallback = None;
  if (fallback == SelectingFallbackServerPaused) fallbackTimer.cancel_all();
  history.enter(fallbackStateName(fallback).data());
  history.enter(fallbackStateName(s).data());
  fallback = s;
  entered();
  log("Sip::RegistrationCisco::setState (Fallback)");
}

void RegistrationCisco::setState(State s) {
  if (s == registrationState) return;
  if (registrationState == Unregistering) unregisterWarning = Warning();
  history.enter(stateName(registrationState).data());
  history.enter(stateName(s).data());
  registrationPreState = registrationState;
  registrationState = s;
  entered();
  registeredFlag.post(kivo::make_fun_message(KIVO_HERE, [this] { shared->setRegistered(doState() == Registered); }));
  log("Sip::RegistrationCisco::setState (Registration)");
}

void RegistrationCisco::setDesiredActiveServer(int32_t index) {
  desiredActive = index;
  if (index != None) shared->setCurrentRouteSet(servers[index]->routeSet());
}

void RegistrationCisco::privateReset() {
  enter("Sip::RegistrationCisco::privateReset");
  shared->setRegistered(false);
  desired = registrationState = registrationPreState = NotRegistered;
  controller = Idle;
  failover = NoStandbyServer;
  fallback = NoFallbackServer;
  active = standby = fallbackServer = desiredActive = desiredStandby = desiredFallback = None;
  controllerTimer.cancel_all();
  failoverTimer.cancel_all();
  fallbackTimer.cancel_all();
  registeredFlag.cancel_all();
  stateChanged.reset();
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) (*it)->cancel();
  lastResponseText = string();
  refreshTicket.reset();
  redirectionContact = tree();
  unregisterWarning = Warning();
  errors.clear();
}

// ---- building blocks

void RegistrationCisco::startTimer(kivo::message::source& timer, uint32_t ms, void (RegistrationCisco::*handler)()) {
  timer.cancel_all();
  timer.post_delayed(kivo::make_fun_message(KIVO_HERE, [this, handler] { (this->*handler)(); }), ms);
}

uint32_t RegistrationCisco::cyclePause(int32_t configured, bool afterTimeout, int64_t cycleStart) const {
  int64_t pause = afterTimeout ? 0 : (configured > 0 ? configured : 0);
  const int64_t spacing = MinimumCycleSpacingMs - (kivo::time::uptime_ms() - cycleStart);
  if (pause < spacing) pause = spacing;
  return uint32_t(pause);
}

void RegistrationCisco::pauseController(bool afterTimeout) {
  startTimer(controllerTimer,
             cyclePause(shared->getSettings().Optional.Cisco.PauseBetweenActiveServerSelectionCyclesInMilliseconds,
                        afterTimeout, controllerCycleStart),
             &RegistrationCisco::controllerStateExpired);
}

void RegistrationCisco::privateRegisterWithServer() {
  enter("Sip::RegistrationCisco::privateRegisterWithServer");
  log("Sip::RegistrationCisco::privateRegisterWithServer");
  setState(Registering);
  SipServer& server = *servers[desiredActive];
  server.onRegister = [this](Result::Enum r) { registerFinished(r); };
  server.requestedExpires = shared->getSettings().Optional.PreferredRegistrationExpires;
  server.sendRegister();
}

void RegistrationCisco::privateUnregisterFromServer() {
  enter("Sip::RegistrationCisco::privateUnregisterFromServer");
  log("Sip::RegistrationCisco::privateUnregisterFromServer");
  setState(Unregistering);
  servers[active]->sendUnregister([this](Result::Enum r) { unregisterFinished(r); }, unregisterWarning);
}

void RegistrationCisco::pingStandbyServer() {
  enter("Sip::RegistrationCisco::pingStandbyServer");
  log("Sip::RegistrationCisco::pingStandbyServer");
  SipServer& server = *servers[desiredStandby];
  server.onPing = [this](Result::Enum r) { pingFinished(r); };
  server.sendPing();
}

void RegistrationCisco::requestTokenFromFallbackServer() {
  enter("Sip::RegistrationCisco::requestTokenFromFallbackServer");
  log("Sip::RegistrationCisco::requestTokenFromFallbackServer");
  SipServer& server = *servers[desiredFallback];
  server.onToken = [this](TokenResult::Enum r) { requestTokenFinished(r); };
  server.sendTokenRequest();
}

void RegistrationCisco::switchToStandbyServer() {
  enter("Sip::RegistrationCisco::switchToStandbyServer");
  setDesiredActiveServer(standby);
  standby = None;
  setState(NoStandbyServer);
}

void RegistrationCisco::switchToFallbackServer() {
  enter("Sip::RegistrationCisco::switchToFallbackServer");
  setDesiredActiveServer(fallbackServer);
  fallbackServer = None;
  setState(NoFallbackServer);
}

bool RegistrationCisco::canFallback() {
  if (fallback != GotFallbackServer) return false;
  if (shared->getActiveCallCount() == 0) return true;
  fallbackServer = None;
  setState(SelectingFallbackServerPaused);
  startTimer(fallbackTimer, uint32_t(std::max(0, shared->getSettings().Optional.Cisco.PauseBetweenFallbackServerSelectionCyclesInMilliseconds)),
             &RegistrationCisco::fallbackStateExpired);
  return false;
}

void RegistrationCisco::startSelectingFallbackServerIfPossible() {
  enter("Sip::RegistrationCisco::startSelectingFallbackServerIfPossible");
  if (shared->getActiveCallCount() == 0) {
    setState(SelectingFallbackServer);
    desiredFallback = 0;
    requestTokenFromFallbackServer();
    return;
  }
  setState(SelectingFallbackServerPaused);
  startTimer(fallbackTimer, uint32_t(std::max(0, shared->getSettings().Optional.Cisco.PauseBetweenFallbackServerSelectionCyclesInMilliseconds)),
             &RegistrationCisco::fallbackStateExpired);
}

void RegistrationCisco::startStandbySearch() {
  setState(SelectingStandbyServer);
  desiredStandby = active + 1;
  pingStandbyServer();
}

void RegistrationCisco::scheduleRefresh() {
  const uint32_t left = servers[active]->millisecondsUntilExpiry();
  if (handle && handle->refreshScheduler) {
    refreshTicket = handle->refreshScheduler->schedule(shared->effectiveExpires(left));
    return;
  }
  startTimer(controllerTimer, shared->timeoutFromExpires(left), &RegistrationCisco::controllerStateExpired);
}

// The common tail of a REGISTER that made the registration.
void RegistrationCisco::settle() {
  scheduleRefresh();
  setState(Idle);
}

// ---- interface operations

void RegistrationCisco::doRegisterWithServer(Hint) {
  enter("Sip::RegistrationCisco::doRegisterWithServer");
  desired = Registered;
  log("Sip::RegistrationCisco::doRegisterWithServer");
  switch (controller) {
    case Idle:
      if (active == None) {
        setState(SelectingActiveServer);
        setDesiredActiveServer(0);
      } else if (canFallback()) {
        setState(FallingBack);
        switchToFallbackServer();
      } else {
        setState(failover != NoStandbyServer ? Updating : FailingOver);
        setDesiredActiveServer(active);
      }
      privateRegisterWithServer();
      break;
    case SelectingActiveServerPaused:
    case FailingOverPaused: controllerStateExpired(); break;
    default: break;
  }
}

void RegistrationCisco::doUnregisterFromServer(const Warning& warning) {
  unregisterWarning = warning;
  doUnregisterFromServer();
}

void RegistrationCisco::doUnregisterFromServer() {
  enter("Sip::RegistrationCisco::doUnregisterFromServer");
  desired = NotRegistered;
  log("Sip::RegistrationCisco::doUnregisterFromServer");
  switch (controller) {
    case Idle:
      if (registrationState == Registered) {
        setState(Updating);
        privateUnregisterFromServer();
      } else if (registrationState != Registering && registrationState != Unregistering) {
        setState(NotRegistered);
      }
      break;
    case SelectingActiveServerPaused:
    case FailingOverPaused:
      setState(NotRegistered);
      setState(Idle);
      break;
    case FailingOver:
      if (failover == SelectingStandbyServer || failover == VerifyingStandbyServer) {
        setState(NotRegistered);
        setState(Idle);
      }
      break;
    default: break;
  }
}

// ---- timers and context events

void RegistrationCisco::controllerStateExpired() {
  enter("Sip::RegistrationCisco::controllerStateExpired");
  log("Sip::RegistrationCisco::controllerStateExpired");
  switch (controller) {
    case Idle:
      setState(Updating);
      setDesiredActiveServer(active);
      break;
    case SelectingActiveServerPaused:
      setState(SelectingActiveServer);
      setDesiredActiveServer(0);
      break;
    case FailingOverPaused:
      setState(FailingOver);
      setDesiredActiveServer(active);
      break;
    default: return;
  }
  if (desiredActive != None) privateRegisterWithServer();
}

void RegistrationCisco::failoverStateExpired() {
  enter("Sip::RegistrationCisco::failoverStateExpired");
  log("Sip::RegistrationCisco::failoverStateExpired");
  if (failover == SelectingStandbyServerPaused) {
    startStandbySearch();
  } else if (failover == GotStandbyServer) {
    setState(VerifyingStandbyServer);
    desiredStandby = active + 1;
    pingStandbyServer();
  }
}

void RegistrationCisco::fallbackStateExpired() {
  enter("Sip::RegistrationCisco::fallbackStateExpired");
  startSelectingFallbackServerIfPossible();
}

void RegistrationCisco::networkParametersChanged() {
  enter("Sip::RegistrationCisco::networkParametersChanged");
  log("Sip::RegistrationCisco::networkParametersChanged");
  switch (controller) {
    case Idle:
      if (registrationState == Registered) controllerStateExpired();
      break;
    case SelectingActiveServerPaused:
    case FailingOverPaused: controllerStateExpired(); break;
    default:
      if (registrationState == Registering && desiredActive != None) {
        const int32_t again = desiredActive;
        servers[again]->cancel();
        setState(Error);
        desiredActive = again;
        privateRegisterWithServer();
      } else if (registrationState == Unregistering && active != None) {
        servers[active]->cancel();
        unregisterFinished(Result::Ok);
      }
      break;
  }
}

void RegistrationCisco::onTransportError(const layer::abstract_transport::error_info& notice) {
  enter("Sip::RegistrationCisco::onTransportError");
  // Only a failure towards the server we are registered with is ours.
  const RouteList& routes = shared->getCurrentRouteSet();
  if (routes.empty() || !Shared::concernsNextHop(notice, routes[0], true)) return;
  if (controller == Idle && registrationState == Registered) networkParametersChanged();
}

// ---- results

void RegistrationCisco::registerFinished(Result::Enum result) {
  enter("Sip::RegistrationCisco::registerFinished");
  log("Sip::RegistrationCisco::registerFinished", Result::word(result));
  const int32_t asked = desiredActive;
  if (asked != None) {
    // What the user sees is the answer of the server asked last.
    lastResponseText = servers[asked]->lastResponseText;
    errors.clear();
    errors.append(servers[asked]->lastErrors);
  }
  const State outcome = result == Result::Ok ? Registered : result == Result::Unauthorized ? Unauthorized : Error;
  const bool timeout = result == Result::Timeout;
  setState(outcome);
  const bool wanted = desired == Registered;
  const bool selecting = controller == SelectingActiveServer || controller == FailingOver || controller == FallingBack;
  if (!selecting && controller != Updating) return;
  if (outcome == Unauthorized) {
    // Refused credentials stop the controller: no fail-over, pause or refresh.
    if (selecting) active = asked;
    if (!wanted) setState(NotRegistered);
    setState(Idle);
    return;
  }
  if (outcome == Error && !wanted) {
    setState(NotRegistered);
    setState(Idle);
    return;
  }
  if (outcome == Registered) {
    const ControllerState was = controller;
    if (selecting) active = asked;
    settle();
    const bool refreshOrFailOver = was == FailingOver || was == Updating;
    if (wanted && refreshOrFailOver && canFallback()) {
      setState(FallingBack);
      privateUnregisterFromServer();
    } else if (!wanted) {
      setState(Updating);
      privateUnregisterFromServer();
    } else if (was == SelectingActiveServer) {
      if (follows(active)) startStandbySearch();
      if (active != 0) startSelectingFallbackServerIfPossible();
    } else if (was == FallingBack) {
      if (failover == NoStandbyServer && follows(active)) startStandbySearch();
      if (active != 0) startSelectingFallbackServerIfPossible();
    } else {
      if ((was == FailingOver || failover == NoStandbyServer) && follows(active)) startStandbySearch();
      if (fallback == NoFallbackServer && active != 0) startSelectingFallbackServerIfPossible();
    }
    return;
  }
  // Error while the registration is wanted.
  if (controller != SelectingActiveServer && controller != FallingBack && canFallback()) {
    setState(FallingBack);
    switchToFallbackServer();
    privateRegisterWithServer();
    return;
  }
  switch (controller) {
    case SelectingActiveServer:
    case FailingOver:
      if (follows(asked)) {
        setDesiredActiveServer(asked + 1);
        privateRegisterWithServer();
      } else {
        setState(controller == FailingOver ? FailingOverPaused : SelectingActiveServerPaused);
        pauseController(timeout);
      }
      break;
    case FallingBack:
      // Back to the server held before.
      setState(failover != NoStandbyServer ? Updating : FailingOver);
      setDesiredActiveServer(active);
      privateRegisterWithServer();
      break;
    default:  // Updating
      setState(FailingOver);
      if (failover == NoStandbyServer || failover == SelectingStandbyServerPaused) {
        setState(NoStandbyServer);
        setDesiredActiveServer(active);
        privateRegisterWithServer();
      } else if (failover == GotStandbyServer) {
        switchToStandbyServer();
        privateRegisterWithServer();
      }
      break;
  }
}

void RegistrationCisco::unregisterFinished(Result::Enum result) {
  enter("Sip::RegistrationCisco::unregisterFinished");
  log("Sip::RegistrationCisco::unregisterFinished", Result::word(result));
  setState(result == Result::Ok ? NotRegistered : result == Result::Unauthorized ? Unauthorized : Error);
  const bool wanted = desired == Registered;
  if (controller == FallingBack) {
    if (wanted) {
      switchToFallbackServer();
      privateRegisterWithServer();
    } else {
      setState(Idle);
    }
  } else if (controller == Updating) {
    if (wanted) {
      setDesiredActiveServer(active);
      privateRegisterWithServer();
    } else {
      setState(Idle);
    }
  }
}

void RegistrationCisco::pingFinished(Result::Enum result) {
  enter("Sip::RegistrationCisco::pingFinished");
  log("Sip::RegistrationCisco::pingFinished", Result::word(result));
  if (failover != SelectingStandbyServer && failover != VerifyingStandbyServer) return;
  const int32_t candidate = desiredStandby;
  const bool last = !follows(candidate);
  if (result == Result::Ok) {
    standby = candidate;
    setState(GotStandbyServer);
    startTimer(failoverTimer,
               uint32_t(std::max(0, shared->getSettings().Optional.Cisco.PauseBetweenStandbyServerVerificationCyclesInMilliseconds)),
               &RegistrationCisco::failoverStateExpired);
    if (controller == FailingOver) {
      switchToStandbyServer();
      privateRegisterWithServer();
    }
    return;
  }
  const bool timeout = result == Result::Timeout;
  auto failOverPast = [&] {
    setDesiredActiveServer(last ? active : candidate + 1);
    setState(NoStandbyServer);
    privateRegisterWithServer();
  };
  if (failover == SelectingStandbyServer) {
    if (controller == FailingOver) {
      failOverPast();
    } else if (!last) {
      desiredStandby = candidate + 1;
      pingStandbyServer();
    } else {
      setState(SelectingStandbyServerPaused);
      startTimer(failoverTimer,
                 cyclePause(shared->getSettings().Optional.Cisco.PauseBetweenStandbyServerSelectionCyclesInMilliseconds,
                            timeout, failoverCycleStart),
                 &RegistrationCisco::failoverStateExpired);
    }
    return;
  }
  // Verifying.
  if (standby == None || candidate >= standby) {
    standby = None;
    if (controller == FailingOver) {
      failOverPast();
    } else {
      setState(SelectingStandbyServer);
      desiredStandby = last ? active + 1 : candidate + 1;
      pingStandbyServer();
    }
  } else if (controller == FailingOver) {
    setState(GotStandbyServer);
    switchToStandbyServer();
    privateRegisterWithServer();
  } else {
    desiredStandby = candidate + 1;
    pingStandbyServer();
  }
}

void RegistrationCisco::requestTokenFinished(TokenResult::Enum result) {
  enter("Sip::RegistrationCisco::requestTokenFinished");
  log("Sip::RegistrationCisco::requestTokenFinished", TokenResult::word(result));
  const int32_t candidate = desiredFallback;
  const uint32_t pause =
      uint32_t(std::max(0, shared->getSettings().Optional.Cisco.PauseBetweenFallbackServerSelectionCyclesInMilliseconds));
  if (candidate == None) return;
  if (result == TokenResult::Token) {
    fallbackServer = candidate;
    setState(GotFallbackServer);
    if (!canFallback() || desired != Registered) return;
    if (controller == Idle) {
      setState(FallingBack);
      privateUnregisterFromServer();
    } else if ((controller == FailingOver &&
                (failover == SelectingStandbyServer || failover == VerifyingStandbyServer)) ||
               controller == FailingOverPaused) {
      setState(FallingBack);
      switchToFallbackServer();
      privateRegisterWithServer();
    }
    return;
  }
  if (result == TokenResult::TryLater) {
    uint32_t wait = servers[candidate]->millisecondsUntilTryLater();
    if (candidate != 0 && wait > pause) wait = pause;
    setState(SelectingFallbackServerPaused);
    startTimer(fallbackTimer, wait, &RegistrationCisco::fallbackStateExpired);
    return;
  }
  desiredFallback = candidate + 1;
  if (desiredFallback != active && desiredFallback < int32_t(servers.size()) && shared->getActiveCallCount() == 0) {
    requestTokenFromFallbackServer();
    return;
  }
  setState(SelectingFallbackServerPaused);
  startTimer(fallbackTimer, pause, &RegistrationCisco::fallbackStateExpired);
}

void RegistrationCisco::doToLoggingXml(tree& t) const {
  t.attributes.set("DesiredRegistrationState", stateName(desired));
  t.attributes.set("RegistrationState", stateName(registrationState));
  t.attributes.set("RegistrationPreState", stateName(registrationPreState));
  t.attributes.set("ControllerState", controllerStateName(controller));
  t.attributes.set("FailoverState", failoverStateName(failover));
  t.attributes.set("FallbackState", fallbackStateName(fallback));
  t.attributes.set("StateChanged", stateChanged.has_message() ? "armed" : "not armed");
  t.attributes.set("LastResponseCodeAndPhrase", string_ref(lastResponseText));
  tree& indices = t["IndexOf"];
  indices.attributes.set("ActiveServer", string_ref(kivo::convert::int_to_text(active)));
  indices.attributes.set("StandbyServer", string_ref(kivo::convert::int_to_text(standby)));
  indices.attributes.set("FallbackServer", string_ref(kivo::convert::int_to_text(fallbackServer)));
  tree& wanted = t["IndexOfDesired"];
  wanted.attributes.set("ActiveServer", string_ref(kivo::convert::int_to_text(desiredActive)));
  wanted.attributes.set("StandbyServer", string_ref(kivo::convert::int_to_text(desiredStandby)));
  wanted.attributes.set("FallbackServer", string_ref(kivo::convert::int_to_text(desiredFallback)));
  t.add(string_ref("Error"), string_ref(errors.to_string()));
  history.toLoggingXml(t);
}

}  // namespace Sip
