// The account's SIP context: building requests, sending them, answering
// digest challenges, holding traffic back for the global contact or the
// registration, and the discovery of the global contact.
#include "SipNonStandardHeaders.h"
#include "Sip_AuthenticationDigest.h"
#include "Sip_Shared.h"
#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_hash_md5.h"
#include "kivo_hash_sha.h"
#include "kivo_incident.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_random_fortuna.h"
#include "kivo_random_uniform.h"
#include "kivo_time.h"

namespace Sip {

using kivo::auto_ptr;
using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;

namespace {

template <size_t N>
string upper_hex(const uint8_t (&bytes)[N], int32_t count = int32_t(N)) {
  string out;
  for (int32_t i = 0; i < count; ++i) {
    out.append(kivo::convert::upper_digits[bytes[i] >> 4]);
    out.append(kivo::convert::upper_digits[bytes[i] & 15]);
  }
  return out;
}

void store_le(uint8_t* out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = uint8_t(v >> (8 * i));
}

int64_t unix_seconds() { return kivo::time::now_utc() / 1000000; }

// t (8 bytes) and 16 bytes of the cryptographic generator: Call-IDs and
// tags must not be guessable (RFC 3261 19.3).
void unique_input(uint8_t (&in)[24]) {
  store_le(in, uint64_t(unix_seconds()), 8);
  kivo::random::fortuna::generate(kivo::array_ref<uint8_t>(in + 8, 16));
}

bool is_request(const tree& m) { return m.name == string_ref("Request"); }

string next_hop_of(const tree& request) {
  const tree* route = request.find("Headers", "Route-List", "Route");
  string out;
  if (route) {
    const tree& uri = (*route)["Uri"];
    out.append(text::attr(uri, "host"));
    out.append('|');
    out.append(text::attr(uri, "port"));
    out.append('|');
    out.append(text::attr(uri["Params"], "transport"));
  } else {
    out.append(text::attr(request, "host"));
    out.append('|');
    out.append(text::attr(request, "port"));
    out.append('|');
    out.append(text::attr(request, "transport"));
  }
  text::lowerInPlace(out);
  return out;
}

// A finished in-dialog request's id is the owner's alone from now on: the
// dialog must not reach it when it closes.
void forget_request_id(Shared::DialogInfo* dialog, Shared::ClientRequestId* id) {
  for (int32_t i = 0; i < dialog->requestIds.size(); ++i)
    if (dialog->requestIds[i] == id) {
      dialog->requestIds.erase(i);
      return;
    }
}

string id_text(const void* p) {
  string out;
  kivo::convert::format_number(out, "Request", uint64_t(reinterpret_cast<uintptr_t>(p)));
  return out;
}

}  // namespace

// ---- request construction

string Shared::responseErrorText(const tree& response) {
  string wire;
  layer::message::write_message(wire, response, nullptr);
  string out = layer::message::mask_secrets(wire);
  out.replace_all("\r\n", "\n");
  return out;
}

auto_ptr<tree> Shared::newRequest(string_ref method, const CallerIds* ids) { return newRequest(currentRouteSet, method, ids); }

auto_ptr<tree> Shared::newRequest(const RouteList& routes, string_ref method, const CallerIds* ids) {
  auto request = auto_ptr<tree>(new tree(string_ref("Request")));
  tree& r = *request;
  r.attributes.set("method", method);
  r.attributes.set("version", "SIP/2.0");
  const tree& uri = routes.empty() ? tree::empty() : routes[0]["Uri"];
  for (const char* name : {"host-name", "host", "port", "transport"}) r.attributes.set(name, text::attr(uri, name));
  tree& headers = r["Headers"];
  headers["Max-Forwards"].data = kivo::stable_string(string_ref("70"));
  tree& from = headers["From"];
  if (ids) {
    ids->fromTo.writeNameAddr(from, sipScheme());
  } else {
    Address own(*settings);
    if (method == string_ref("INVITE") && !settings->Optional.InviteUserName.empty())
      own.user = kivo::stable_string(string_ref(settings->Optional.InviteUserName));
    own.writeNameAddr(from, sipScheme());
  }
  tree& via = headers["Via-List"]["Via"];
  const Settings::Options& o = settings->Optional;
  const bool message = method == string_ref("MESSAGE");
  if (method != string_ref("REGISTER") && currentContact.name == string_ref("Contact")) {
    if (!message) headers["Contact-List"]["Contact"] = currentContact;
    if (o.UseContactHostPortInVia) {
      const tree& cu = currentContact["Uri"];
      if (!text::attr(cu, "host").empty()) via.attributes.set("host", text::attr(cu, "host"));
      if (!text::attr(cu, "port").empty()) via.attributes.set("port", text::attr(cu, "port"));
    }
  } else {
    tree* contact = message ? nullptr : &headers["Contact-List"]["Contact"];
    if (contact) (*contact)["Uri"].attributes.set("user", string_ref(settings->UserName));
    if (!o.PreferredContact.Host.empty()) {
      if (o.UseContactHostPortInVia) via.attributes.set("host", string_ref(o.PreferredContact.Host));
      if (contact) (*contact)["Uri"].attributes.set("host", string_ref(o.PreferredContact.Host));
    }
    if (!o.PreferredContact.Port.empty()) {
      if (o.UseContactHostPortInVia) via.attributes.set("port", string_ref(o.PreferredContact.Port));
      if (contact) (*contact)["Uri"].attributes.set("port", string_ref(o.PreferredContact.Port));
    }
    if (contact) o.Capabilities.write_params(*contact);
  }
  addAllowList(r);
  addSupportedList(r);
  struct identity {
    const kivo::string* setting;
    const char* header;
    const Address* address;
  };
  const identity identities[] = {
      {&o.RemotePartyId, "Remote-Party-ID", ids ? &ids->remotePartyId : nullptr},
      {&o.AssertedIdentity, "P-Asserted-Identity", ids ? &ids->assertedIdentity : nullptr},
      {&o.PreferredIdentity, "P-Preferred-Identity", ids ? &ids->preferredIdentity : nullptr},
  };
  for (const identity& i : identities) {
    if (i.setting->empty()) continue;
    if (ids) {
      if (!i.address->isEmpty()) i.address->writeNameAddr(headers[i.header], sipScheme());
    } else if (auto parse = layer::message::find_header_parser(i.header)) {
      string value(*i.setting);
      tree scratch(string_ref("Headers"));
      if (parse(scratch, i.header, value))
        for (auto& child : scratch.children) headers.add(*child);
    }
  }
  if (nonStandardHeaders) nonStandardHeaders->applyToRequest(headers, method);
  return request;
}

string Shared::newCallId() {
  uint8_t in[24];
  unique_input(in);
  kivo::hash::sha1::computer_optimized h;
  h.put(kivo::array_const_ref<uint8_t>(in, 24));
  auto d = h.finish();
  return upper_hex(d.bytes);
}

string Shared::newTag() {
  uint8_t in[24];
  unique_input(in);
  kivo::hash::md5::computer_optimized h;
  h.put(kivo::array_const_ref<uint8_t>(in, 24));
  auto d = h.finish();
  return upper_hex(d.bytes);
}

string Shared::newRinstance() {
  const uint64_t t = uint64_t(unix_seconds());
  const uint32_t r = randomGenerator.next();
  if (settings->Optional.Capabilities.find("sip.instance")) {
    string out;
    out.append(kivo::convert::uint64_to_text((t + r) % 2147483647u + 1));
    return out;
  }
  uint8_t in[12];
  store_le(in, t, 8);
  store_le(in + 8, r, 4);
  kivo::hash::sha1::computer_optimized h;
  h.put(kivo::array_const_ref<uint8_t>(in, 12));
  auto d = h.finish();
  return upper_hex(d.bytes, 4);
}

bool Shared::isValidRinstance(string_ref text) const {
  if (text.empty()) return false;
  if (!settings->Optional.Capabilities.find("sip.instance")) return true;
  int64_t v = 0;
  return kivo::convert::parse_int(v, 1, INT32_MAX, text);
}

bool Shared::parseContact(Address& address, string_ref text) const {
  auto parse = layer::message::find_header_parser("Contact");
  if (!parse) return false;
  tree scratch(string_ref("Headers"));
  string value(text);
  if (!parse(scratch, "Contact", value)) return false;
  const tree* contact = scratch.find("Contact-List", "Contact");
  if (!contact) contact = scratch.find("Contact");
  if (!contact) return false;
  address.assignFromNameAddr(*contact, sipScheme());
  return true;
}

bool Shared::parseUri(Address& address, string_ref text) const {
  string enclosed("<");
  enclosed.append(text);
  enclosed.append('>');
  return parseContact(address, enclosed);
}

string_ref Shared::sipScheme() const noexcept {
  if (currentRouteSet.empty()) return "sip";
  return kivo::equals_ignore_case(text::attr(currentRouteSet[0]["Uri"], "transport"), "tls") ? string_ref("sips")
                                                                                       : string_ref("sip");
}

bool Shared::usesEncryptedChannel() const noexcept {
  if (currentRouteSet.empty()) return false;
  const string_ref t = text::attr(currentRouteSet[0]["Uri"], "transport");
  return t == string_ref("tls") || t == string_ref("tls+sip:");
}

void Shared::updateHostPortTransport(tree& request, const tree& uri) {
  const string_ref host = text::attr(uri, "host");
  if (text::indexOf(uri, "host") >= 0 && host != text::attr(request, "host")) {
    const int32_t hn = text::indexOf(uri, "host-name");
    if (hn >= 0)
      request.attributes.set("host-name", uri.attributes.at(hn).value);
    else if (int32_t i = text::indexOf(request, "host-name"); i >= 0)
      request.attributes.remove(i);
    request.attributes.set("host", host);
    request.attributes.set("port", text::attr(uri, "port"));
  } else if (text::indexOf(uri, "port") >= 0) {
    request.attributes.set("port", text::attr(uri, "port"));
  }
  const tree& params = uri["Params"];
  if (text::indexOf(params, "transport") >= 0) {
    string t(text::attr(params, "transport"));
    for (int32_t i = 0; i < t.size(); ++i)
      if (t[i] >= 'A' && t[i] <= 'Z') t.replace(i, 1, 1, char(t[i] - 'A' + 'a'));
    if (kivo::equals_ignore_case(text::attr(uri, "scheme"), "sips"))
      t = "tls";
    else if (t == "tls")
      t = "tls+sip:";
    request.attributes.set("transport", string_ref(t));
  }
}

uint32_t Shared::effectiveExpires(uint32_t e) const noexcept {
  const uint32_t p = uint32_t(settings->Optional.RegistrationRefreshFactorInPercents);
  return (e / 100) * p + ((e % 100) * p) / 100;
}

uint32_t Shared::timeoutFromExpires(uint32_t e) {
  const uint32_t x = effectiveExpires(e);
  const uint32_t j = 5000 + randomGenerator.draw(15000);
  return x - (j < x ? j : x);
}

uint32_t Shared::preferredRegistrationExpires(int32_t d) const {
  return parseExpires(settings->Optional.PreferredRegistrationExpires, d);
}

uint32_t Shared::preferredSubscriptionExpires(int32_t d) const {
  return parseExpires(settings->Optional.PreferredSubscriptionExpires, d);
}

bool Shared::isCalledPartyBusyCode(string_ref code) const {
  if (code == string_ref("486") || code == string_ref("600") || code == string_ref("603")) return true;
  for (const string& c : settings->Optional.AdditionalResponseCodes.CalledPartyBusy)
    if (c == code) return true;
  return false;
}

bool Shared::isUnauthorizedCode(string_ref code) const {
  if (code == string_ref("401") || code == string_ref("403") || code == string_ref("407")) return true;
  for (const string& c : settings->Optional.AdditionalResponseCodes.Unauthorized)
    if (c == code) return true;
  return false;
}

tree& Shared::setNodeParameters(tree& node, const Address::Parameters& parameters) {
  for (const Address::Parameter& p : parameters) node.attributes.set(p.name, p.value);
  return node;
}

string Shared::formatUri(const tree& uri) const {
  layer::message::writer_options options;
  options.unescaped_hash_in_user = settings->Optional.TransportLayer.MessageFormat.IsUserUnreservedOverride.Hash ? 1 : 0;
  string out;
  layer::message::write_uri(out, uri, &options);
  return out;
}

void Shared::addAllowList(tree& message) const {
  tree& list = message["Headers"].add("Allow-List");
  for (const char* m : {"ACK", "BYE", "CANCEL", "INFO", "INVITE"}) list.add(m);
  if (settings->Optional.Allow.Message) list.add("MESSAGE");
  for (const char* m : {"NOTIFY", "OPTIONS", "REFER"}) list.add(m);
}

void Shared::addSupportedList(tree& message) const {
  tree& list = message["Headers"].add("Supported-List");
  list.add("replaces");
  list.add("path");
  const Settings::Options& o = settings->Optional;
  const string_ref method = is_request(message) ? text::attr(message, "method") : string_ref();
  if ((o.Cisco.EnableFeatureHold || o.Cisco.EnableSessionPersistency) && method == string_ref("REGISTER"))
    list.add("X-cisco-callinfo");
  if (method == string_ref("SUBSCRIBE")) list.add("eventlist");
  if (o.Capabilities.find("sip.instance")) {
    list.add("gruu");
    list.add("outbound");
  }
}

bool Shared::isPassThroughHeader(const tree& header) {
  const string_ref n = header.name;
  if (n.size() < 2) return false;
  if ((n[0] == 'X' || n[0] == 'x') && n[1] == '-') return true;
  for (const char* name : {"Alert-Info", "Call-Info-List", "Diversion", "Min-SE", "P-Asserted-Identity",
                           "P-Preferred-Identity", "Remote-Party-ID", "Retry-After", "Session-Expires",
                           "Supported-List", "Unsupported-List"})
    if (kivo::equals_ignore_case(n, name)) return true;
  return false;
}

void Shared::mergePassThroughHeaders(tree& headers, const kivo::array<const tree*>& supplied) {
  for (const tree* s : supplied) {
    if (!isPassThroughHeader(*s)) continue;
    for (int32_t i = headers.child_count() - 1; i >= 0; --i)
      if (kivo::equals_ignore_case(headers.child(i).name, s->name)) headers.remove(i);
  }
  for (const tree* s : supplied)
    if (isPassThroughHeader(*s)) headers.add(*s);
}

// ---- sending

void Shared::fillClientRequestHeaders(const RouteList& routes, tree& request, const CSeqSource& cseq) {
  tree& headers = request["Headers"];
  headers["From"]["Params"].attributes.set("tag", string_ref(newTag()));
  tree& cs = headers["CSeq"];
  cs.data = kivo::stable_string(string_ref(kivo::convert::uint_to_text(cseq())));
  cs.attributes.set("method", text::attr(request, "method"));
  applyOutboundProxies(routes, request);
}

void Shared::applyOutboundProxies(const RouteList& routes, tree& request) {
  tree& headers = request["Headers"];
  kivo::array<const tree*> proxies;
  for (const tree& r : routes)
    if (text::attr(r, "role") == string_ref("outbound-proxy")) proxies.push_back(&r);
  if (proxies.empty()) return;
  headers.remove_all("Route-List");
  tree& list = headers.add("Route-List");
  if (text::indexOf((*proxies[0])["Uri"]["Params"], "lr") >= 0) {
    for (const tree* p : proxies) list.add(*p);
    return;
  }
  const string former(text::attr(request, "uri"));
  request.attributes.set("uri", string_ref(formatUri((*proxies[0])["Uri"])));
  for (int32_t i = 1; i < proxies.size(); ++i) list.add(*proxies[i]);
  tree& last = list.add("Route");
  layer::message::parse_uri(last["Uri"], former);
}

uint32_t Shared::startClientTransaction(const tree& request) {
  auto copy = auto_ptr<tree>(new tree(request));
  if (nonStandardHeaders) nonStandardHeaders->applyToRequest((*copy)["Headers"], text::attr(*copy, "method"));
  return transactionLayer->start_client_transaction(std::move(copy));
}

void Shared::sendClientRecord(auto_ptr<ClientRequestInfo> record) {
  updateContactHeader(*record->request, nullptr);
  const uint32_t tid = startClientTransaction(*record->request);
  pendingRequests[tid] = std::move(record);
}

auto_ptr<Shared::ClientRequestId> Shared::writeClientRequest(OwnedTree request, CSeqSource cseq, ResponseCallback r,
                                                             ErrorCallback e) {
  return writeClientRequest(currentRouteSet, std::move(request), std::move(cseq), std::move(r), std::move(e));
}

auto_ptr<Shared::ClientRequestId> Shared::writeClientRequest(const RouteList& routes, OwnedTree request, CSeqSource cseq,
                                                             ResponseCallback onResponse, ErrorCallback onError) {
  startGlobalContactDiscovery(0);
  auto id = auto_ptr<ClientRequestId>(new ClientRequestId(*this));
  const bool delaying = isDelayingRequestsWaitingForGlobalContact() || isDelayingRequestsWaitingForRegistration();
  logDebug("Sip::Shared::writeClientRequest", "",
           {{"Request Id", id_text(id.get())},
            {"Discovering Global Contact", isDelayingRequestsWaitingForGlobalContact() ? "Yes; delaying the request" : "No"}});
  fillClientRequestHeaders(routes, *request, cseq);
  auto record = auto_ptr<ClientRequestInfo>(new ClientRequestInfo);
  record->id = id.get();
  record->request = std::move(request);
  record->cseqSource = std::move(cseq);
  record->responseCallback = std::move(onResponse);
  record->errorCallback = std::move(onError);
  if (delaying) {
    delayedClientRequests.insert(0, std::move(record));
    processDelayedRequests();
  } else {
    sendClientRecord(std::move(record));
  }
  return id;
}

auto_ptr<Shared::ClientRequestId> Shared::writeClientRequest(Dialog& dialog, OwnedTree request, ResponseCallback onResponse,
                                                             ErrorCallback onError) {
  return writeDialogRequest(*findDialog(dialog), &dialog, std::move(request), std::move(onResponse), std::move(onError));
}

auto_ptr<Shared::ClientRequestId> Shared::writeDialogRequest(DialogInfo& dialogRecord, Dialog* dialog, OwnedTree request,
                                                             ResponseCallback onResponse, ErrorCallback onError) {
  DialogInfo* record = &dialogRecord;
  startGlobalContactDiscovery(0);
  tree& headers = (*request)["Headers"];
  headers["To"] = record->remoteUri;
  headers["From"] = record->localUri;
  headers["Call-ID"].data = kivo::stable_string(string_ref(record->callId));
  tree& cs = headers["CSeq"];
  cs.data = kivo::stable_string(string_ref(kivo::convert::uint_to_text(record->localSeqNo++)));
  cs.attributes.set("method", text::attr(*request, "method"));
  fillDialogRequestRoute(*record, *request);
  auto id = auto_ptr<ClientRequestId>(new ClientRequestId(*this));
  auto info = auto_ptr<ClientRequestInfo>(new ClientRequestInfo);
  info->id = id.get();
  if (dialog) {
    id->dialog = dialog;
    record->requestIds.push_back(id.get());
  }
  info->request = std::move(request);
  info->responseCallback = std::move(onResponse);
  info->errorCallback = std::move(onError);
  const string method(text::attr(*info->request, "method"));
  if (settings->Optional.HonorAllowHeader) {
    bool allowed = false;
    for (const string& m : record->allowList) allowed = allowed || m == method;
    if (!allowed) {
      logDebug("Sip::Shared::writeClientRequest", "\nIgnoring outgoing request.",
               {{"Reason", "The method is not in the dialog's allowed method list."}, {"Method", method}});
      auto response = layer::message::create_response("405", "Method Not Allowed", *info->request);
      postClientResponse(id.get(), info->responseCallback, std::move(info->request), std::move(response));
      forget_request_id(record, id.get());
      id->shared = nullptr;
      info->id = nullptr;
      return id;
    }
  }
  if (isDelayingRequestsWaitingForGlobalContact() || isDelayingRequestsWaitingForRegistration()) {
    record->delayedRequests.insert(0, std::move(info));
  } else {
    updateContactHeader(*info->request, nullptr);
    const uint32_t tid = startClientTransaction(*info->request);
    record->clientRequests[tid] = std::move(info);
  }
  return id;
}

void Shared::writeMessage(OwnedTree message) {
  startGlobalContactDiscovery(0);
  if (isDelayingRequestsWaitingForGlobalContact() || isDelayingRequestsWaitingForRegistration()) {
    delayedMessages.insert(0, std::move(message));
    return;
  }
  writeStateless(std::move(message));
}

void Shared::writeStateless(OwnedTree message) {
  updateContactHeader(*message, nullptr);
  transactionLayer->send_message(std::move(message));
}

void Shared::writeACK(Dialog& dialog, OwnedTree response, OwnedTree ack) {
  DialogInfo* record = findDialog(dialog);
  auto copy = OwnedTree(new tree(*ack));
  record->last2xx = std::move(response);
  record->ack = std::move(ack);
  writeAckKeepingBranch(std::move(copy));
}

void Shared::postClientResponse(ClientRequestId* id, ResponseCallback& cb, OwnedTree request, OwnedTree response) {
  if (!id || !cb) return;
  ResponseCallback copy = cb;
  id->source.post(kivo::make_fun_message(KIVO_HERE, [c = std::move(copy), q = std::move(request),
                                                     r = std::move(response)]() mutable { c(std::move(q), std::move(r)); }));
}

void Shared::postClientError(ClientRequestId* id, ErrorCallback& cb, ErrorStack errors) {
  if (!id || !cb) return;
  ErrorCallback copy = cb;
  id->source.post(kivo::make_fun_message(KIVO_HERE, [c = std::move(copy), errors]() { c(errors); }));
}

void Shared::cancelClientRequest(ClientRequestId* id) {
  for (auto it = pendingRequests.begin(); it != pendingRequests.end(); ++it) {
    if (it->second->id != id) continue;
    transactionLayer->stop_client_transaction(it->first);
    logDebug("Sip::Shared::cancelClientRequest", "\nRequest cancelled.", {{"Request Id", id_text(id)}});
    auto record = std::move(it->second);
    pendingRequests.erase(it);
    record->id = nullptr;
    requestFinished(*record->request);
    return;
  }
  for (int32_t i = 0; i < delayedClientRequests.size(); ++i) {
    if (delayedClientRequests[i]->id != id) continue;
    logDebug("Sip::Shared::cancelClientRequest", "\nDelayed request cancelled.", {{"Request Id", id_text(id)}});
    delayedClientRequests[i]->id = nullptr;
    delayedClientRequests.erase(i);
    return;
  }
}

void Shared::cancelClientRequest(Dialog& dialog, ClientRequestId* id) {
  DialogInfo* record = findDialog(dialog);
  if (!record) return;
  for (int32_t i = 0; i < record->requestIds.size(); ++i)
    if (record->requestIds[i] == id) {
      record->requestIds.erase(i);
      break;
    }
  for (auto it = record->clientRequests.begin(); it != record->clientRequests.end(); ++it) {
    if (it->second->id != id) continue;
    transactionLayer->stop_client_transaction(it->first);
    logDebug("Sip::Shared::cancelClientRequest", "\nRequest cancelled.", {{"Request Id", id_text(id)}});
    auto info = std::move(it->second);
    record->clientRequests.erase(it);
    info->id = nullptr;
    requestFinished(*info->request);
    return;
  }
  for (int32_t i = 0; i < record->delayedRequests.size(); ++i) {
    if (record->delayedRequests[i]->id != id) continue;
    logDebug("Sip::Shared::cancelClientRequest", "\nDelayed request cancelled.", {{"Request Id", id_text(id)}});
    record->delayedRequests[i]->id = nullptr;
    record->delayedRequests.erase(i);
    return;
  }
}

string Shared::authIdOf(const tree& message) { return string(message["Headers"]["Call-ID"].data); }

void Shared::requestFinished(const tree& request) {
  const string key = authIdOf(request);
  wwwAuthentications.erase(key);
  proxyAuthentications.erase(key);
}

bool Shared::unauthorizedHandler(const tree& request, const tree& response) {
  const bool server = text::attr(response, "code") == string_ref("401");
  auto& table = server ? wwwAuthentications : proxyAuthentications;
  auto& slot = table[authIdOf(request)];
  if (!slot) slot.reset(new AuthenticationSet(server ? 0 : 1, *settings, logName));
  return slot->processChallenges(request, response);
}

void Shared::authorizedHandler(const tree& request, const tree& response) {
  const string key = authIdOf(request);
  if (!settings->Optional.SendAuthenticationPreemptively) {
    wwwAuthentications.erase(key);
    proxyAuthentications.erase(key);
    return;
  }
  bool moved = false;
  for (auto* table : {&wwwAuthentications, &proxyAuthentications}) {
    auto it = table->find(key);
    if (it == table->end()) continue;
    auto set = std::move(it->second);
    table->erase(it);
    set->onAuthenticated(response);
    (*table)[string("*")] = std::move(set);
    moved = true;
  }
  if (moved) preemptiveNextHop = next_hop_of(request);
}

void Shared::messageAuthenticate(tree& message) {
  if (!is_request(message)) return;
  tree& headers = message["Headers"];
  const string callId = authIdOf(message);
  const string_ref method = text::attr(message, "method");
  if (method == string_ref("ACK")) {
    string key(callId);
    key.append('+');
    key.append(headers["CSeq"].data);
    auto it = inviteCredentials.find(key);
    if (it == inviteCredentials.end()) return;
    for (const char* name : {"Authorization-List", "Proxy-Authorization-List"}) {
      headers.remove_all(name);
      if (const tree* stored = it->second->find(name)) headers.add(*stored);
    }
    return;
  }
  for (auto* table : {&wwwAuthentications, &proxyAuthentications}) {
    auto it = table->find(callId);
    if (it != table->end()) {
      it->second->authenticate(message);
      continue;
    }
    auto star = table->find(string("*"));
    // Credentials earned at one next hop are never shown to another.
    if (star == table->end() || next_hop_of(message) != preemptiveNextHop) continue;
    auto set = std::move(star->second);
    table->erase(star);
    set->authenticate(message);
    (*table)[callId] = std::move(set);
  }
  if (method == string_ref("INVITE") && settings->Optional.SendAuthenticationPreemptively) {
    const tree* a = headers.find("Authorization-List");
    const tree* p = headers.find("Proxy-Authorization-List");
    if (a || p) {
      string key(callId);
      key.append('+');
      key.append(headers["CSeq"].data);
      auto stored = OwnedTree(new tree(string_ref("Headers")));
      if (a) stored->add(*a);
      if (p) stored->add(*p);
      inviteCredentials[key] = std::move(stored);
    }
  }
  if (settings->Optional.InteropVariant == Settings::InteropVariant::IpMultimediaSubsystem && method == string_ref("REGISTER") &&
      !headers.find("Authorization-List", "Authorization")) {
    tree& h = headers["Authorization-List"].add("Authorization");
    h.attributes.set("method", "Digest");
    tree& params = h.add("Params");
    params.attributes.set("username", string_ref(text::quoted(settings->ProxyUserName)));
    params.attributes.set("realm", string_ref(text::quoted(settings->Domain)));
    params.attributes.set("uri", string_ref(text::quoted(text::attr(message, "uri"))));
    params.attributes.set("nonce", "\"\"");
    params.attributes.set("response", "\"\"");
  }
}

void Shared::messagePreSend(tree& message) {
  if (!is_request(message) || text::attr(message, "method") != string_ref("REGISTER")) return;
  for (Listener* l = listeners; l;) {
    Listener* next = l->older;
    if (l->onRegisterPreSend) l->onRegisterPreSend(message);
    l = next;
  }
}

bool Shared::matchesRequiredPattern(string_ref value, string_ref pattern) {
  const int32_t n = pattern.size();
  if (n >= 2 && pattern[n - 1] == '%' && pattern[n - 2] == '%')
    return kivo::equals_ignore_case(value, string_ref(pattern.data(), n - 1));
  if (n >= 1 && pattern[n - 1] == '%') {
    const string_ref prefix(pattern.data(), n - 1);
    return value.size() >= prefix.size() && kivo::equals_ignore_case(string_ref(value.data(), prefix.size()), prefix);
  }
  return kivo::equals_ignore_case(value, pattern);
}

namespace {
// A header that is present and does not match a non-empty pattern.
bool refused_by(const Settings& s, const tree& message) {
  const tree& h = message["Headers"];
  const tree* ua = h.find("User-Agent");
  if (!s.Optional.RequiredRemoteUserAgent.empty() && ua &&
      !Shared::matchesRequiredPattern(ua->data, s.Optional.RequiredRemoteUserAgent))
    return true;
  const tree* server = h.find("Server");
  return !s.Optional.RequiredRemoteServer.empty() && server &&
         !Shared::matchesRequiredPattern(server->data, s.Optional.RequiredRemoteServer);
}
}  // namespace

bool Shared::refusedPeer(const tree& message) const { return refused_by(*settings, message); }

void Shared::responseHandler(uint32_t tid, OwnedTree response) {
  tree& r = *response;
  const bool provisional = text::attr(r, "code").view().starts_with("1");
  if (!provisional && refused_by(*settings, r)) {
    r.attributes.set("code", "403");
    r.attributes.set("phrase", "Forbidden SIP Server");
    r["Headers"].remove_all("Content-Type");
    r["Headers"]["Content-Length"].data = kivo::stable_string(string_ref("0"));
    r.remove_all("Body");
  }
  const string code(text::attr(r, "code"));
  const string key = responseDialogId(r);

  auto pending = pendingRequests.find(tid);
  auto creation = pendingDialogCreations.find(tid);
  DialogInfo* dialog = nullptr;
  if (auto d = dialogs.find(key); d != dialogs.end()) dialog = d->second.get();
  ClientRequestInfo* inDialog = nullptr;
  if (dialog)
    if (auto c = dialog->clientRequests.find(tid); c != dialog->clientRequests.end()) inDialog = c->second.get();

  tree* request = nullptr;
  int32_t* attempts = nullptr;
  if (pending != pendingRequests.end()) {
    request = pending->second->request.get();
    attempts = &pending->second->authenticationAttempts;
  } else if (creation != pendingDialogCreations.end() && creation->second->cancelState == 0) {
    request = creation->second->request.get();
    attempts = &creation->second->authenticationAttempts;
  } else if (inDialog) {
    request = inDialog->request.get();
    attempts = &inDialog->authenticationAttempts;
  }

  bool challengeFinal = false;
  if (request && (code == "401" || code == "407")) {
    if (++*attempts < 30 && unauthorizedHandler(*request, r)) {
      uint32_t cseq;
      if (pending != pendingRequests.end())
        cseq = pending->second->cseqSource ? pending->second->cseqSource() : 1;
      else if (creation != pendingDialogCreations.end())
        cseq = uint32_t(creation->second->nextCSeq++);
      else
        cseq = dialog->localSeqNo++;
      (*request)["Headers"]["CSeq"].data = kivo::stable_string(string_ref(kivo::convert::uint_to_text(cseq)));
      const uint32_t next = startClientTransaction(*request);
      if (pending != pendingRequests.end()) {
        auto record = std::move(pending->second);
        pendingRequests.erase(pending);
        pendingRequests[next] = std::move(record);
      } else if (creation != pendingDialogCreations.end()) {
        auto record = std::move(creation->second);
        pendingDialogCreations.erase(creation);
        pendingDialogCreations[next] = std::move(record);
      } else {
        auto record = std::move(dialog->clientRequests[tid]);
        dialog->clientRequests.erase(tid);
        dialog->clientRequests[next] = std::move(record);
      }
      return;
    }
    challengeFinal = true;
  }
  if (request && !provisional && !challengeFinal) authorizedHandler(*request, r);

  scheduleHeaderCallbacks(r);
  scheduleBodyCallbacks(r);

  if (pending != pendingRequests.end()) {
    requestResponseHandler(pending, std::move(response));
  } else if (creation != pendingDialogCreations.end()) {
    if (settings->Optional.EnableEarlySessionUpdates)
      createDialogResponseHandlerForEarlySessionUpdates(creation, std::move(response));
    else
      createDialogResponseHandler(creation, std::move(response));
  } else if (pendingCancels.count(tid)) {
    if (!provisional) pendingCancels.erase(tid);
  } else if (dialog && inDialog) {
    dialogResponseHandler(dialog, tid, std::move(response));
  } else if (dialog && dialog->last2xx && isSameResponse(*dialog->last2xx, r)) {
    writeAckKeepingBranch(OwnedTree(new tree(*dialog->ack)));
  } else if (!dialog && endForkedDialog(r)) {
  } else {
    logDebug("Sip::Shared::responseHandler", "\nWarning, response ignored.",
             {{"Reason", "The corresponding request was not found."}, {"Code", code}});
  }
}

void Shared::requestResponseHandler(std::map<uint32_t, auto_ptr<ClientRequestInfo>>::iterator at, OwnedTree response) {
  ClientRequestInfo& record = *at->second;
  if (text::attr(*response, "code").view().starts_with("1")) {
    postClientResponse(record.id, record.responseCallback, OwnedTree(), std::move(response));
    return;
  }
  auto owned = std::move(at->second);
  pendingRequests.erase(at);
  requestFinished(*owned->request);
  postClientResponse(owned->id, owned->responseCallback, std::move(owned->request), std::move(response));
}

void Shared::keepClosingRequest(DialogInfo& record, auto_ptr<ClientRequestId> id) {
  // The request's record keeps pointing at the id, which is how its outcome
  // is recognised; the id itself reaches nobody and cancels nothing.
  forget_request_id(&record, id.get());
  id->source.cancel_all();
  id->shared = nullptr;
  id->dialog = nullptr;
  record.closingRequest = std::move(id);
}

namespace {
// The close notification of a released dialog, when the request is the one
// that closed it and somebody still listens.
kivo::shared_ptr<Shared::DialogInfo::CloseNotification> close_listener(const Shared::DialogInfo& dialog,
                                                                      const Shared::ClientRequestInfo& request) {
  if (dialog.dialog || !request.id || request.id != dialog.closingRequest.get()) return {};
  return dialog.closeNotification.lock();
}
}  // namespace

void Shared::dialogResponseHandler(DialogInfo* dialog, uint32_t tid, OwnedTree response) {
  auto it = dialog->clientRequests.find(tid);
  ClientRequestInfo& info = *it->second;
  if (text::attr(*response, "code").view().starts_with("1")) {
    if (dialog->dialog) postClientResponse(info.id, info.responseCallback, OwnedTree(), std::move(response));
    return;
  }
  auto owned = std::move(it->second);
  dialog->clientRequests.erase(it);
  requestFinished(*owned->request);
  forget_request_id(dialog, owned->id);
  if (auto listener = close_listener(*dialog, *owned)) {
    if (ResponseCallback cb = listener->responseCallback)
      listener->source.post(kivo::make_fun_message(
          KIVO_HERE, [cb, q = std::move(owned->request), r = std::move(response)]() mutable { cb(std::move(q), std::move(r)); }));
  } else if (dialog->dialog) {
    postClientResponse(owned->id, owned->responseCallback, std::move(owned->request), std::move(response));
  }
  owned.reset();  // before the record, which may own its id
  eraseIfFinished(dialog);
}

void Shared::dialogResponseError(DialogInfo* dialog, uint32_t tid, ErrorStack errors) {
  auto it = dialog->clientRequests.find(tid);
  auto owned = std::move(it->second);
  dialog->clientRequests.erase(it);
  requestFinished(*owned->request);
  forget_request_id(dialog, owned->id);
  if (auto listener = close_listener(*dialog, *owned)) {
    if (ErrorCallback cb = listener->errorCallback)
      listener->source.post(kivo::make_fun_message(KIVO_HERE, [cb, errors]() { cb(errors); }));
  } else if (dialog->dialog) {
    postClientError(owned->id, owned->errorCallback, errors);
  }
  owned.reset();  // before the record, which may own its id
  eraseIfFinished(dialog);
}

void Shared::responseError(uint32_t tid, ErrorStack errors) {
  if (auto it = pendingRequests.find(tid); it != pendingRequests.end()) {
    auto owned = std::move(it->second);
    pendingRequests.erase(it);
    requestFinished(*owned->request);
    postClientError(owned->id, owned->errorCallback, errors);
    return;
  }
  if (auto it = pendingDialogCreations.find(tid); it != pendingDialogCreations.end())
    return createDialogResponseError(it, errors);
  if (pendingCancels.erase(tid)) return;
  for (auto& d : dialogs)
    if (d.second->clientRequests.count(tid)) {
      dialogResponseError(d.second.get(), tid, errors);
      return;
    }
}

void Shared::requestError(uint32_t, ErrorStack) {}

// ---- delaying and the global contact

bool Shared::isDelayingRequestsWaitingForGlobalContact() const noexcept {
  return settings->Optional.UseGlobalContact && globalContact.state == GlobalContact::Discovering;
}

bool Shared::isDelayingRequestsWaitingForRegistration() const noexcept {
  return settings->Optional.WaitForRegistrationBeforeOtherRequests && !registered;
}

void Shared::processDelayedRequests() {
  string counts;
  kivo::append_formatted(counts, "%{}+%{}", delayedClientRequests.size(), delayedDialogCreations.size());
  logDebug("Sip::Shared::processDelayedRequests", "",
           {{"Global Contact State", GlobalContact::stateText(globalContact.state)},
            {"Is Registered", registered ? "Yes" : "No"},
            {"Number of Delayed Messages", string_ref(kivo::convert::int_to_text(delayedMessages.size()))},
            {"Number of Delayed Responses", string_ref(kivo::convert::int_to_text(delayedResponses.size()))},
            {"Number of Delayed Requests", counts}});
  if (isDelayingRequestsWaitingForGlobalContact()) return;
  if (isDelayingRequestsWaitingForRegistration()) {
    for (int32_t i = 0; i < delayedClientRequests.size(); ++i) {
      if (text::attr(*delayedClientRequests[i]->request, "method") != string_ref("REGISTER")) continue;
      auto record = std::move(delayedClientRequests[i]);
      delayedClientRequests.erase(i);
      sendClientRecord(std::move(record));
      return;
    }
    return;
  }
  while (!delayedMessages.empty()) {
    auto m = std::move(delayedMessages.back());
    delayedMessages.pop_back();
    writeStateless(std::move(m));
  }
  while (!delayedResponses.empty()) {
    DelayedResponse d = std::move(delayedResponses.back());
    delayedResponses.pop_back();
    updateContactHeader(*d.response, nullptr);
    transactionLayer->send_server_response(d.id, std::move(d.response));
  }
  while (!delayedClientRequests.empty()) {
    auto record = std::move(delayedClientRequests.back());
    delayedClientRequests.pop_back();
    sendClientRecord(std::move(record));
  }
  while (!delayedDialogCreations.empty()) {
    auto record = std::move(delayedDialogCreations.back());
    delayedDialogCreations.pop_back();
    updateContactHeader(*record->request, nullptr);
    const uint32_t tid = startClientTransaction(*record->request);
    pendingDialogCreations[tid] = std::move(record);
  }
  for (auto d = dialogs.rbegin(); d != dialogs.rend(); ++d) {
    DialogInfo& record = *d->second;
    while (!record.delayedRequests.empty()) {
      auto info = std::move(record.delayedRequests.back());
      record.delayedRequests.pop_back();
      updateContactHeader(*info->request, nullptr);
      const uint32_t tid = startClientTransaction(*info->request);
      record.clientRequests[tid] = std::move(info);
    }
  }
}

void Shared::startGlobalContactDiscovery(int32_t purpose) {
  const bool use = settings->Optional.UseGlobalContact;
  logDebug("Sip::Shared::startGlobalContactDiscovery", "",
           {{"Purpose", purpose == 1 ? "Channel Addresses Discovery" : "Global Contact Discovery"},
            {"Use Global Contact", use ? "Yes" : "No"},
            {"Global Contact State", GlobalContact::stateText(globalContact.state)}});
  if (globalContact.state != GlobalContact::Off || !(purpose == 1 || use)) return;
  auto request = newRequest(currentRouteSet, "OPTIONS");
  tree uri(string_ref("Uri"));
  uri.attributes.set("scheme", sipScheme());
  uri.attributes.set("host", string_ref(settings->Domain));
  if (!settings->Optional.DomainPort.empty()) uri.attributes.set("port", string_ref(settings->Optional.DomainPort));
  request->attributes.set("uri", string_ref(formatUri(uri)));
  tree& headers = (*request)["Headers"];
  Address(*settings).writeNameAddr(headers["To"], sipScheme());
  headers["Call-ID"].data = kivo::stable_string(string_ref(newCallId()));
  auto id = auto_ptr<ClientRequestId>(new ClientRequestId(*this));
  auto record = auto_ptr<ClientRequestInfo>(new ClientRequestInfo);
  record->id = id.get();
  record->cseqSource = [this] { return globalContact.nextSequence(); };
  record->responseCallback = [this](OwnedTree q, OwnedTree r) { onGlobalContactDiscoveryResponse(std::move(q), std::move(r)); };
  record->errorCallback = [this](ErrorStack e) { onGlobalContactDiscoveryError(e); };
  fillClientRequestHeaders(currentRouteSet, *request, record->cseqSource);
  record->request = std::move(request);
  const uint32_t tid = startClientTransaction(*record->request);
  pendingRequests[tid] = std::move(record);
  globalContact.discovery = std::move(id);
  globalContact.state = GlobalContact::Discovering;
  logDebug("Sip::Shared::startGlobalContactDiscovery", "",
           {{"Updated Global Contact State", GlobalContact::stateText(globalContact.state)}});
}

void Shared::onGlobalContactDiscoveryResponse(OwnedTree, OwnedTree response) {
  string phrase(text::attr(*response, "code"));
  phrase.append(' ');
  phrase.append(text::attr(*response, "phrase"));
  logDebug("Sip::Shared::onGlobalContactDiscoveryResponse", "",
           {{"Use Global Contact", settings->Optional.UseGlobalContact ? "Yes" : "No"},
            {"Global Contact State", GlobalContact::stateText(globalContact.state)},
            {"Response", phrase}});
  if (text::attr(*response, "code").view().starts_with("1")) return;
  kivo::network::address a;
  const tree& params = (*response)["Headers"]["Via-List"]["Via"]["Params"];
  if (text::indexOf(params, "received") >= 0) a = kivo::network::address::from_string(text::attr(params, "received"));
  if (text::indexOf(params, "rport") >= 0) {
    uint16_t port = 0;
    a.port = kivo::network::parse_port(text::attr(params, "rport"), port) ? port : 0;
  }
  finishGlobalContactDiscovery(a);
}

void Shared::onGlobalContactDiscoveryError(ErrorStack) {
  logDebug("Sip::Shared::onGlobalContactDiscoveryError", "",
           {{"Use Global Contact", settings->Optional.UseGlobalContact ? "Yes" : "No"},
            {"Global Contact State", GlobalContact::stateText(globalContact.state)}});
  finishGlobalContactDiscovery(currentChannelAddresses.mapped);
}

void Shared::finishGlobalContactDiscovery(const kivo::network::address& a) {
  // The id may be the one whose posted result is running now: it is freed
  // on a later turn of the loop.
  if (globalContact.discovery) {
    auto old = std::move(globalContact.discovery);
    cancelClientRequest(old.get());
    old->shared = nullptr;
    messageSource->post(kivo::make_fun_message(KIVO_HERE, [o = std::move(old)]() mutable { o.reset(); }));
  }
  if (!settings->Optional.UseGlobalContact) {
    logDebug("Sip::Shared::finishGlobalContactDiscovery", "",
             {{"Global Contact State", GlobalContact::stateText(globalContact.state)}});
    globalContact.reset();
    return;
  }
  const bool ip = a.ipv4 != 0 || !a.ipv6.is_unspecified();
  if (ip && a.port != 0) {
    globalContact.host = a.ip_text();
    globalContact.port = string(string_ref(kivo::convert::uint_to_text(a.port)));
    globalContact.state = GlobalContact::Discovered;
  } else {
    globalContact.state = GlobalContact::Error;
  }
  logDebug("Sip::Shared::finishGlobalContactDiscovery", "",
           {{"Global Contact State", GlobalContact::stateText(globalContact.state)}});
  processDelayedRequests();
}

void Shared::failDelayedRequests(ErrorStack errors) {
  string counts;
  kivo::append_formatted(counts, "%{}+%{}", delayedClientRequests.size(), delayedDialogCreations.size());
  logDebug("Sip::Shared::failDelayedRequests", "",
           {{"Global Contact State", GlobalContact::stateText(globalContact.state)},
            {"Number of Delayed Messages", string_ref(kivo::convert::int_to_text(delayedMessages.size()))},
            {"Number of Delayed Responses", string_ref(kivo::convert::int_to_text(delayedResponses.size()))},
            {"Number of Delayed Requests", counts}});
  delayedMessages.clear();
  while (!delayedResponses.empty()) {
    transactionLayer->stop_server_transaction(delayedResponses.back().id);
    delayedResponses.pop_back();
  }
  while (!delayedClientRequests.empty()) {
    auto record = std::move(delayedClientRequests.back());
    delayedClientRequests.pop_back();
    postClientError(record->id, record->errorCallback, errors);
  }
  while (!delayedDialogCreations.empty()) {
    auto record = std::move(delayedDialogCreations.back());
    delayedDialogCreations.pop_back();
    if (record->handle && record->errorCallback) {
      ErrorCallback cb = record->errorCallback;
      record->handle->source.post(kivo::make_fun_message(KIVO_HERE, [cb, errors]() { cb(errors); }));
    }
  }
  kivo::array<DialogInfo*> records;
  for (auto d = dialogs.rbegin(); d != dialogs.rend(); ++d) records.push_back(d->second.get());
  for (DialogInfo* record : records) {
    while (!record->delayedRequests.empty()) {
      auto info = std::move(record->delayedRequests.back());
      record->delayedRequests.pop_back();
      if (record->dialog) postClientError(info->id, info->errorCallback, errors);
      forget_request_id(record, info->id);
    }
    eraseIfFinished(record);
  }
}

}  // namespace Sip
