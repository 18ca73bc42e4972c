#include "Sip_RegistrationDefault.h"

#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_net_platform.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_time.h"
#include "kivo_time_uptime.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;
namespace sip_error = kivo::network::sip::error;
using kivo::network::socket_error;

namespace {

constexpr uint32_t kRetryDelayMs = 2000;
constexpr int32_t kMaxRetries = 3;

// A decimal number of at most 18 digits and nothing else (so that sums of
// two of them stay within 64 bits).
bool parseDecimal(string_ref text, uint64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (int32_t i = 0; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + uint64_t(text[i] - '0');
  }
  return true;
}

int64_t nowUnixSeconds() { return kivo::time::now_utc() / 1000000; }

// "T+D": granted at Unix second T for D seconds.
void writeExpiryRecord(tree& contact, uint32_t milliseconds) {
  string text(kivo::convert::int64_to_text(nowUnixSeconds()));
  text.append('+');
  text.append(kivo::convert::uint_to_text(milliseconds / 1000));
  contact["Params"].attributes.set("expires", string_ref(text));
}

bool expiryRecordPassed(const tree& contact) {
  const string_ref text = text::attr(contact["Params"], "expires");
  int32_t plus = -1;
  for (int32_t i = 0; i < text.size(); ++i)
    if (text[i] == '+') {
      if (plus >= 0) return false;  // three parts
      plus = i;
    }
  if (plus < 0) return false;
  uint64_t granted = 0, seconds = 0;
  if (!parseDecimal(string_ref(text.data(), plus), granted) ||
      !parseDecimal(string_ref(text.data() + plus + 1, text.size() - plus - 1), seconds))
    return false;
  const int64_t age = nowUnixSeconds() - int64_t(granted);
  return age > 0 && seconds < uint64_t(age);
}

string responseText(const tree& response) {
  string wireText;
  layer::message::write_message(wireText, response, nullptr);
  string out;
  for (int32_t i = 0; i < wireText.size(); ++i) {
    if (wireText[i] == '\r' && i + 1 < wireText.size() && wireText[i + 1] == '\n') continue;
    out.append(wireText[i]);
  }
  return out;
}

}  // namespace

// ---- construction

RegistrationDefault::RegistrationDefault(Shared& s, RegistrationHandle& h)
    : shared(&s), stateChanged(s.dispatcher()), timers(s.dispatcher()), listener(s), handle(&h) {
  shared->addReference();
  constructorBody();
}

RegistrationDefault::~RegistrationDefault() {
  presenceObserver.attached.reset();
  timers.cancel_all();
  stateChanged.reset();
  refreshTicket.reset();
  requestInFlight.reset();
  listener.onNetworkParametersChanged.reset();
  listener.onTransportError.reset();
  listener.onRegisterPreSend.reset();
  shared->releaseReference();
}

void RegistrationDefault::constructorBody() {
  history.clear();
  enter("Sip::RegistrationDefault::constructorBody");
  requestedExpires = shared->preferredRegistrationExpires(300);
  actualExpiresDeadline = kivo::time::uptime_ms();
  loadRecord(shared->getSettings().Optional.RegistrationState, true);
  listener.onNetworkParametersChanged = [this] { networkParametersChanged(); };
  listener.onTransportError = [this](Shared::ErrorStack e,
                                     kivo::shared_ptr<const layer::abstract_transport::error_info> notice) {
    onTransportError(e, *notice);
  };
  listener.onRegisterPreSend = [this](Tree& request) { registerRequestPreSend(request); };
  presenceObserver.attached = [this] { updateMyServiceStatus(); };
}

const Settings& RegistrationDefault::settings() const { return shared->getSettings(); }

kivo::shared_ptr<kivo::message::dispatcher> RegistrationDefault::dispatcher() const { return shared->dispatcher(); }

bool RegistrationDefault::isUnregisterStaleContactsEnabled() const {
  return !shared->getSettings().Optional.Capabilities.find("sip.instance");
}

void RegistrationDefault::logDebug(string_ref method, string_ref event,
                                   std::initializer_list<std::pair<const char*, string_ref>> fields) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared->correlationId()); r.entry) {
    r.append_message(method);
    r.append_message(event);
    for (const auto& f : fields) r.add_field(f.first, layer::message::mask_secrets(f.second));
  }
}

// ---- interface

IRegistration::State RegistrationDefault::doState() const {
  return realState == Registering && preState == Registered ? Registered : realState;
}

void RegistrationDefault::doError(kivo::error_stack& out) const { out.append(errors); }

uint32_t RegistrationDefault::doActualExpires() const {
  const int64_t left = actualExpiresDeadline - kivo::time::uptime_ms();
  if (left <= 0) return 0;
  return left > 2147483647 ? 2147483647u : uint32_t(left);
}

void RegistrationDefault::doNotifyStateChanged(kivo::auto_ptr<kivo::message> message) {
  enter("Sip::RegistrationDefault::doNotifyStateChanged");
  stateChanged.reset();
  stateChanged.set(std::move(message));
}

void RegistrationDefault::doCancelStateChanged() {
  enter("Sip::RegistrationDefault::doCancelStateChanged");
  stateChanged.reset();
}

void RegistrationDefault::doRegisterWithServer(Hint h) {
  enter("Sip::RegistrationDefault::doRegisterWithServer");
  hint = h;
  const bool now = !(realState == Registering && requestInFlight);
  logDebug("Sip::RegistrationDefault::doRegisterWithServer", "",
           {{"State", stateName(realState)},
            {"Request In Progress", requestInFlight ? "Yes" : "No"},
            {"Register Now", now ? "Yes" : "No"},
            {"Registered Contacts", string_ref(tree::to_string(record.RegisteredContacts))}});
  if (!now) return;
  if (realState == Registering)
    cancelReregistrationAndReconnectionTimers();
  else
    setState(Registering);
  writeRegisterRequest();
}

void RegistrationDefault::doUnregisterFromServer(const Warning& warning) {
  unregisterWarning = warning;
  doUnregisterFromServer();
}

void RegistrationDefault::doUnregisterFromServer() {
  enter("Sip::RegistrationDefault::doUnregisterFromServer");
  const bool now = realState == Registered || !requestInFlight;
  logDebug("Sip::RegistrationDefault::doUnregisterFromServer", "",
           {{"State", stateName(realState)},
            {"Request In Progress", requestInFlight ? "Yes" : "No"},
            {"Unregister Now", now ? "Yes" : "No"}});
  setState(Unregistering);
  if (now) writeRegisterRequest();
}

void RegistrationDefault::doReset(const RegistrationRecord& saved) {
  enter("Sip::RegistrationDefault::doReset");
  doCancelStateChanged();
  privateReset(saved);
  retryCount = 0;
}

void RegistrationDefault::doReset() {
  enter("Sip::RegistrationDefault::doReset");
  doCancelStateChanged();
  privateReset();
  retryCount = 0;
}

// ---- state

void RegistrationDefault::setState(State state) {
  enter("Sip::RegistrationDefault::setState");
  logDebug("Sip::RegistrationDefault::setState", "",
           {{"Current State", stateName(realState)}, {"Next State", stateName(state)}});
  if (state == realState) return;
  if (realState == Registering || realState == Registered || realState == Unregistering)
    cancelReregistrationAndReconnectionTimers();
  if (realState == Unregistering) unregisterWarning = Warning();
  history.enter(stateName(realState).data());
  history.enter(stateName(state).data());
  preState = realState;
  realState = state;
  stateChanged.post();
  if (state == Error) {
    cancelReregistrationAndReconnectionTimers();
    requestInFlight.reset();
  }
  shared->setRegistered(doState() == Registered);
  updateMyServiceStatus();
}

void RegistrationDefault::doSetPresence(Presence* presence) {
  enter("Sip::RegistrationDefault::doSetPresence");
  presenceObserver.link(presence);
}

void RegistrationDefault::updateMyServiceStatus() {
  Presence* presence = presenceObserver.presence();
  if (!presence) return;
  const bool visible = realState == Registered ||
                       (preState == Registered && (realState == Registering || realState == Unregistering));
  const int32_t closed = visible ? 0 : 1;
  const string& id = shared->getSettings().AccountId;
  if (presence->basicStatus(id) == closed) return;
  tree uri(string_ref("Uri"));
  Address(shared->getSettings()).writeUri(uri, shared->sipScheme());
  presence->setTupleStatus(id, closed, shared->formatUri(uri));
}

void RegistrationDefault::setStateError(const kivo::error_stack& e) {
  if (realState == Error) return;
  errors.append(e);
  setState(Error);
}

void RegistrationDefault::setStateError(int32_t code, const kivo::error_domain& domain, const kivo::location& at,
                                        string text) {
  if (realState == Error) return;
  errors.push(code, domain, at, std::move(text));
  setState(Error);
}

void RegistrationDefault::cancelReregistrationAndReconnectionTimers() {
  timers.cancel_all();
  refreshTicket.reset();
}

void RegistrationDefault::privateReset() {
  enter("Sip::RegistrationDefault::privateReset");
  errors.clear();
  setState(NotRegistered);
  preState = NotRegistered;
  staleUnregister = false;
  lastResponseText = string();
  shared->resetCurrentContact();
  currentContact = tree();
  redirectionContact = tree();
  requestedExpires = shared->preferredRegistrationExpires(300);
  actualExpiresDeadline = kivo::time::uptime_ms();
  unregisterWarning = Warning();
  refreshTicket.reset();
  requestInFlight.reset();
}

void RegistrationDefault::privateReset(const RegistrationRecord& saved) {
  privateReset();
  loadRecord(saved, false);
}

void RegistrationDefault::loadRecord(const RegistrationRecord& saved, bool keepValidSeqText) {
  record.Rinstance = shared->isValidRinstance(saved.Rinstance) ? saved.Rinstance : shared->newRinstance();
  record.CallId = saved.CallId.empty() ? shared->newCallId() : saved.CallId;
  if (!saved.SeqNo.empty()) {
    uint64_t n = 0;
    const bool valid = parseDecimal(saved.SeqNo, n) && n != 0 && n <= 0xFFFFFFFFu;
    if (valid) seqNo = uint32_t(n);
    record.SeqNo = valid && keepValidSeqText ? saved.SeqNo : string(kivo::convert::uint_to_text(seqNo));
  } else if (keepValidSeqText) {
    record.SeqNo = string(kivo::convert::uint_to_text(seqNo));
  }
  if (isUnregisterStaleContactsEnabled()) {
    record.RegisteredContacts = saved.RegisteredContacts;
    record.RegisteredContacts.name = kivo::stable_string(string_ref("Contact-List"));
  } else {
    record.RegisteredContacts = tree(string_ref("Contact-List"));
  }
}

// ---- timers

void RegistrationDefault::reregisterWithServer() {
  enter("Sip::RegistrationDefault::reregisterWithServer");
  doRegisterWithServer(hint);
}

void RegistrationDefault::delayedWriteRegisterRequest() {
  enter("Sip::RegistrationDefault::delayedWriteRegisterRequest");
  writeRegisterRequest();
}

void RegistrationDefault::scheduleRefresh() {
  if (handle && handle->refreshScheduler) {
    refreshTicket = handle->refreshScheduler->schedule(shared->effectiveExpires(doActualExpires()));
    return;
  }
  timers.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { reregisterWithServer(); }),
                      shared->timeoutFromExpires(doActualExpires()));
}

// ---- responses and failures

bool RegistrationDefault::registerMode() const {
  return realState == Registering || (realState == Unregistering && preState == Registering);
}

void RegistrationDefault::removeFirstRegisteredContact() {
  if (record.RegisteredContacts.child_count() > 0) record.RegisteredContacts.remove(0);
}

void RegistrationDefault::failFinalResponse(const tree& response) {
  const string_ref code = text::attr(response, "code");
  if (shared->isUnauthorizedCode(code)) {
    if (code == string_ref("403") && text::attr(response, "phrase") == string_ref("Forbidden SIP Server"))
      setStateError(ErrorCodes::ForbiddenSipServer, errorDomain(), KIVO_HERE, string());
    else
      setState(Unauthorized);
    return;
  }
  setStateError(sip_error::general, sip_error::domain(), KIVO_HERE, responseText(response));
}

void RegistrationDefault::onResponse(OwnedTree, OwnedTree response) {
  enter("Sip::RegistrationDefault::onResponse");
  const tree& r = *response;
  const bool reg = registerMode();
  const State entry = realState;
  const string_ref code = text::attr(r, "code");
  lastResponseText = string(code);
  lastResponseText.append(' ');
  lastResponseText.append(text::attr(r, "phrase"));
  logDebug("Sip::RegistrationDefault::onResponse", "", {{"State", stateName(realState)}, {"Code", code}});
  if (code.starts_with("1")) return;
  requestInFlight.reset();
  const tree& headers = r["Headers"];
  if (!reg) {
    if (code.starts_with("2")) {
      if (isUnregisterStaleContactsEnabled()) removeFirstRegisteredContact();
      privateReset();
    } else {
      failFinalResponse(r);
    }
    return;
  }
  if (staleUnregister) {
    removeFirstRegisteredContact();
    staleUnregister = false;
    if (entry == Unregistering)
      privateReset();
    else
      writeRegisterRequest();
    return;
  }
  if (code.starts_with("2")) {
    retryCount = 0;
    setState(Registered);
    const tree& contacts = headers["Contact-List"];
    const int32_t at = indexOfMostRecentMatchingContact(contacts, headers["Expires"].data, currentContact);
    const tree* ours = at < contacts.child_count() ? &contacts.child(at) : nullptr;
    shared->setCurrentContact(ours ? *ours : currentContact);
    bool message = false;
    for (const auto& m : headers["Allow-List"].children)
      if (m->name == string_ref("MESSAGE")) message = true;
    shared->setServiceCapabilities(message ? 1 : 0);
    updateActualExpires(headers, ours);
    if (isUnregisterStaleContactsEnabled() && record.RegisteredContacts.child_count() > 0)
      writeExpiryRecord(record.RegisteredContacts.child(0), doActualExpires());
    if (entry == Unregistering)
      doUnregisterFromServer();
    else
      scheduleRefresh();
    return;
  }
  if (isUnregisterStaleContactsEnabled()) removeFirstRegisteredContact();
  currentContact = tree();
  shared->resetCurrentContact();
  if (code == string_ref("301")) {
    const tree* redirect = headers.find("Contact-List", "Contact");
    redirectionContact = redirect ? *redirect : tree();
    setStateError(ErrorCodes::MovedPermanently, errorDomain(), KIVO_HERE, tree::to_string(redirectionContact));
    return;
  }
  if (code == string_ref("423")) {
    const string_ref minExpires = headers["Min-Expires"].data;
    const uint32_t m = parseExpires(minExpires, int32_t(requestedExpires));
    if (m == requestedExpires) {
      string text("Missing or invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: ");
      text.append(minExpires);
      setStateError(sip_error::protocol_violation, sip_error::domain(), KIVO_HERE, std::move(text));
      return;
    }
    requestedExpires = m;
    writeRegisterRequest();
    return;
  }
  failFinalResponse(r);
}

void RegistrationDefault::updateActualExpires(const tree& headers, const tree* ours) {
  uint32_t e = parseExpires(headers["Expires"].data, int32_t(requestedExpires));
  if (ours) e = parseExpires(text::attr((*ours)["Params"], "expires"), int32_t(e));
  actualExpiresDeadline = kivo::time::uptime_ms() + int64_t(secondsToMilliseconds(e));
}

void RegistrationDefault::onRequestError(Shared::ErrorStack e) {
  enter("Sip::RegistrationDefault::onRequestError");
  logDebug("Sip::RegistrationDefault::onRequestError", "",
           {{"State", stateName(realState)}, {"Error", string_ref(e->to_string())}});
  requestInFlight.reset();
  if (e->contains(sip_error::domain(), sip_error::transaction_timed_out) && registerMode() && staleUnregister) {
    record.RegisteredContacts.clear();
    record.RegisteredContacts.name = kivo::stable_string(string_ref("Contact-List"));
    staleUnregister = false;
    writeRegisterRequest();
    return;
  }
  if (e->contains(sip_error::domain(), sip_error::transport_disconnected) ||
      e->contains(socket_error::domain(), socket_error::cannot_connect))
    return;
  setStateError(*e);
}

bool RegistrationDefault::concernsUs(const layer::abstract_transport::error_info& notice) const {
  const RouteList& routes = shared->getCurrentRouteSet();
  if (!routes.empty() && Shared::concernsNextHop(notice, routes[0], true)) return true;
  return !registerNextHop.is_empty() && Shared::concernsNextHop(notice, registerNextHop, false);
}

void RegistrationDefault::onTransportError(Shared::ErrorStack e, const layer::abstract_transport::error_info& notice) {
  enter("Sip::RegistrationDefault::onTransportError");
  logDebug("Sip::RegistrationDefault::onTransportError", "",
           {{"State", stateName(realState)}, {"Error", string_ref(e->to_string())}});
  if (!concernsUs(notice)) return;
  bool retry;
  const bool disconnected = e->contains(sip_error::domain(), sip_error::transport_disconnected);
  if ((handle && handle->refreshScheduler) || (realState != Registering && realState != Registered))
    retry = false;
  else if (disconnected)
    retry = retryCount < kMaxRetries;
  else if (Settings::routeTransport(shared->getSettings().RouteSet, 0) == string_ref("udp"))
    retry = false;
  else
    retry = e->contains(socket_error::domain(), socket_error::cannot_connect) && retryCount < kMaxRetries;
  logDebug("Sip::RegistrationDefault::onTransportError", "",
           {{"State", stateName(realState)}, {"Retry", retry ? "Yes" : "No"}, {"Error", string_ref(e->to_string())}});
  if (retry) {
    ++retryCount;
    privateReset();
    setState(Registering);
    if (disconnected) {
      writeRegisterRequest();
    } else {
      logDebug("Sip::RegistrationDefault::onTransportError", "\nWaiting for next registration attempt...");
      timers.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { delayedWriteRegisterRequest(); }), kRetryDelayMs);
    }
    return;
  }
  if (realState != NotRegistered) setStateError(*e);
}

void RegistrationDefault::networkParametersChanged() {
  enter("Sip::RegistrationDefault::networkParametersChanged");
  const bool unstable = realState == Registering || realState == Unregistering;
  logDebug("Sip::RegistrationDefault::networkParametersChanged", "",
           {{"State", stateName(realState)},
            {"Unstable", unstable ? "Yes" : "No"},
            {"Registered Contacts", string_ref(tree::to_string(record.RegisteredContacts))}});
  if (unstable || (handle && handle->refreshScheduler)) {
    setStateError(sip_error::general, sip_error::domain(), KIVO_HERE,
                  string("Network parameters changed while in unstable state."));
    return;
  }
  if (realState != Registered) return;
  setState(NotRegistered);
  timers.cancel_all();
  timers.post(kivo::make_fun_message(KIVO_HERE, [this] { reregisterWithServer(); }));
}

// ---- requests

void RegistrationDefault::writeRegisterRequest() {
  enter("Sip::RegistrationDefault::writeRegisterRequest");
  const Settings& s = shared->getSettings();
  OwnedTree request = shared->newRequest(shared->getCurrentRouteSet(), "REGISTER");
  tree& q = *request;
  tree uri(string_ref("Uri"));
  uri.attributes.set("scheme", shared->sipScheme());
  uri.attributes.set("host", string_ref(s.Domain));
  if (!s.Optional.DomainPort.empty()) uri.attributes.set("port", string_ref(s.Optional.DomainPort));
  q.attributes.set("uri", string_ref(shared->formatUri(uri)));
  tree& headers = q["Headers"];
  Address(s).writeNameAddr(headers["To"], shared->sipScheme());
  const string expires(realState == Unregistering ? string("0") : string(kivo::convert::uint_to_text(requestedExpires)));
  headers["Expires"].data = kivo::stable_string(string_ref(expires));
  if (realState == Unregistering && !unregisterWarning.isEmpty()) unregisterWarning.write(q);
  headers["Call-ID"].data = kivo::stable_string(string_ref(record.CallId));
  if (hint == Background) headers["P-hint"].data = kivo::stable_string(string_ref("background"));
  if (realState == Unregistering && preState == Registered) {
    replaceContactAndViaWithContactToUnregister(q, currentContact);
  } else {
    tree& contact = headers["Contact-List"]["Contact"];
    if (!isUnregisterStaleContactsEnabled())
      contact["Params"].attributes.set("reg-id", string_ref(record.Rinstance));
    else
      contact["Uri"]["Params"].attributes.set("rinstance", string_ref(record.Rinstance));
    contact["Params"].attributes.set("expires", string_ref(expires));
  }
  requestInFlight = shared->writeClientRequest(
      std::move(request), [this] { return nextCSeq(); },
      [this](OwnedTree sent, OwnedTree response) { onResponse(std::move(sent), std::move(response)); },
      [this](Shared::ErrorStack e) { onRequestError(e); });
}

uint32_t RegistrationDefault::nextCSeq() {
  const uint32_t n = seqNo++;
  record.SeqNo = string(kivo::convert::uint_to_text(seqNo));
  return n;
}

void RegistrationDefault::registerRequestPreSend(tree& request) {
  enter("Sip::RegistrationDefault::registerRequestPreSend");
  registerNextHop = tree(string_ref("Request"));
  for (const char* a : {"host-name", "host", "port", "transport"})
    registerNextHop.attributes.set(a, text::attr(request, a));
  tree& outgoing = request["Headers"]["Contact-List"]["Contact"];
  if (!registerMode()) return;
  registeredContactsRemoveExpired();
  const int32_t count = record.RegisteredContacts.child_count();
  const tree* first = count > 0 ? &record.RegisteredContacts.child(0) : nullptr;
  const bool staleFirst =
      count > 1 ||
      (count == 1 && ((!currentContact.is_empty() && !contactsMatch(*first, currentContact)) || !contactsMatch(*first, outgoing)));
  staleUnregister = staleFirst;
  if (staleFirst) {
    logDebug("Sip::RegistrationDefault::registerRequestPreSend", "\nUnregistering a stale contact:",
             {{"Contact", string_ref(tree::to_string(*first))}});
    const tree stale(*first);
    replaceContactAndViaWithContactToUnregister(request, stale);
    return;
  }
  const bool stale = isUnregisterStaleContactsEnabled();
  if (currentContact.is_empty() || (stale && count == 0)) {
    currentContact = outgoing;
    if (stale && count == 0) record.RegisteredContacts.add(currentContact);
    if (stale)
      writeExpiryRecord(record.RegisteredContacts.child(0),
                        secondsToMilliseconds(parseExpires(request["Headers"]["Expires"].data, 300)));
    logDebug("Sip::RegistrationDefault::registerRequestPreSend", "\nRegistering with the following contact:",
             {{"Contact", string_ref(tree::to_string(currentContact))}});
  }
}

void RegistrationDefault::replaceContactAndViaWithContactToUnregister(tree& request, const tree& contact) const {
  tree& headers = request["Headers"];
  if (shared->getSettings().Optional.UseStaleViaWhenUnregisteringStaleContact) {
    tree& via = headers["Via-List"]["Via"];
    via.attributes.set("host", text::attr(contact["Uri"], "host"));
    via.attributes.set("port", text::attr(contact["Uri"], "port"));
  }
  tree& c = headers["Contact-List"]["Contact"];
  c = contact;
  c.name = kivo::stable_string(string_ref("Contact"));
  c["Params"].attributes.set("expires", "0");
  headers["Expires"].data = kivo::stable_string(string_ref("0"));
}

void RegistrationDefault::registeredContactsRemoveExpired() {
  tree& list = record.RegisteredContacts;
  for (int32_t i = list.child_count() - 1; i >= 0; --i) {
    if (!expiryRecordPassed(list.child(i))) continue;
    logDebug("Sip::RegistrationDefault::registeredContactsRemoveExpired", "\nRemoving stale but expired contact:",
             {{"Contact", string_ref(tree::to_string(list.child(i)))}});
    list.remove(i);
  }
}

bool RegistrationDefault::contactsMatch(const tree& a, const tree& b) {
  const tree& ua = a["Uri"];
  const tree& ub = b["Uri"];
  for (const char* n : {"scheme", "user", "host", "port"})
    if (text::attr(ua, n) != text::attr(ub, n)) return false;
  const string_ref regA = text::attr(a["Params"], "reg-id"), regB = text::attr(b["Params"], "reg-id");
  const string_ref instA = text::attr(a["Params"], "+sip.instance"), instB = text::attr(b["Params"], "+sip.instance");
  if (!regA.empty() && regA == regB && !instA.empty() && instA == instB) return true;
  return text::attr(ua["Params"], "rinstance") == text::attr(ub["Params"], "rinstance");
}

int32_t RegistrationDefault::indexOfMostRecentMatchingContact(const tree& list, string_ref expires,
                                                              const tree& ours) const {
  const string_ref instance = text::attr(ours["Params"], "+sip.instance");
  const string_ref key =
      instance.empty() ? text::attr(ours["Uri"]["Params"], "rinstance") : text::attr(ours["Params"], "reg-id");
  return indexOfOurBinding(list, expires, requestedExpires, requestedExpires, key, instance);
}

// ---- dump

void RegistrationDefault::doToLoggingXml(tree& t) const {
  t.attributes.set("State", stateName(realState));
  t.attributes.set("PrevState", stateName(preState));
  t.attributes.set("StateChanged", stateChanged.has_message() ? "armed" : "not armed");
  t.attributes.set("CodePhrase", string_ref(lastResponseText));
  t.attributes.set("Expires", string_ref(kivo::convert::uint_to_text(requestedExpires)));
  const uint32_t left = doActualExpires();
  string actual;
  kivo::append_formatted(actual, "%{}.%{03}", left / 1000, left % 1000);
  t.attributes.set("ActualExpires", string_ref(actual));
  t.attributes.set("Hint", hintName(hint));
  t.attributes.set("SeqNo", string_ref(kivo::convert::uint_to_text(seqNo)));
  t.attributes.set("RequestInProgress", requestInFlight ? "Yes" : "No");
  t.attributes.set("RetryCount", string_ref(kivo::convert::int_to_text(retryCount)));
  tree& current = t.add(currentContact);
  current.name = kivo::stable_string(string_ref("CurrentContact"));
  tree& redirect = t.add(redirectionContact);
  redirect.name = kivo::stable_string(string_ref("RedirectionContact"));
  record.toLoggingXml(t["RegistrationState"]);
  t.add(string_ref("Error"), string_ref(errors.to_string()));
  history.toLoggingXml(t);
}

}  // namespace Sip
