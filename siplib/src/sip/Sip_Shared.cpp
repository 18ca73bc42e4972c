// The account's SIP context: construction, references, listeners and
// registries, transport events, own Contact and route set.
#include "Sip_Shared.h"
#include "SipText.h"

#include "SipNonStandardHeaders.h"
#include "Sip_AuthenticationDigest.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_msg_loop.h"
#include "kivo_net_sip_layer_dns.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"
#include "kivo_net_sip_layer_transport_network.h"
#include "kivo_random_uniform.h"

namespace Sip {

using kivo::auto_ptr;
using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;

namespace {

layer::abstract_transport::settings transport_settings(const Settings& s) {
  const Settings::TransportLayer& t = s.Optional.TransportLayer;
  layer::abstract_transport::settings out;
  out.writer_options.unescaped_hash_in_user = t.MessageFormat.IsUserUnreservedOverride.Hash ? 1 : 0;
  out.user_agent = t.UserAgent;
  out.stun_server = t.Stun.ServerAddress;
  out.ignore_symmetric_nat = t.Stun.IgnoreSymmetricNat ? 1 : 0;
  out.desired_local_address = t.LocalAddress;
  out.tls = t.Tls;
  out.connect_without_domain = t.UseDiscoveredNamesToVerifyCertificates ? 1 : 0;
  out.enable_udp_messages_from_unknown_addresses = t.EnableUdpMessagesFromUnknownAddresses ? 1 : 0;
  out.keep_alive_all_addresses = t.UdpPingsToAllKnownAddresses ? 1 : 0;
  out.allow_ipv6 = t.EnableDnsAaaa ? 1 : 0;
  return out;
}


// The route scheme rule: an empty scheme becomes "sips" for transport tls,
// else "sip".
void normalise_route_scheme(tree& route) {
  tree& uri = route["Uri"];
  if (text::indexOf(uri, "scheme") < 0) uri.attributes.set("scheme", string_ref());
  if (!uri.attributes["scheme"].value.empty()) return;
  if (text::indexOf(uri, "transport") < 0) uri.attributes.set("transport", string_ref());
  const bool tls = kivo::equals_ignore_case(uri.attributes["transport"].value, "tls");
  uri.attributes.set("scheme", tls ? string_ref("sips") : string_ref("sip"));
}

}  // namespace

void Shared::logDebug(string_ref method, string_ref event,
                      std::initializer_list<std::pair<const char*, string_ref>> fields) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName); r.entry) {
    r.append_message(method);
    r.append_message(event);
    for (const auto& f : fields) r.add_field(f.first, kivo::network::sip::layer::message::mask_secrets(f.second));
  }
}

void Shared::logDialogCreated(string_ref method, const DialogInfo& record) const {
  auto r = kivo::incident::report::debug(KIVO_HERE, logName);
  if (!r.entry) return;
  r.append_message(method);
  r.append_message("\nDialog created.");
  const string remoteSeqNo(record.hasRemoteSeqNo ? string_ref(kivo::convert::uint_to_text(record.remoteSeqNo))
                                                 : string_ref("null"));
  const string localSeqNo(string_ref(kivo::convert::uint_to_text(record.localSeqNo)));
  const string localUri = tree::to_string(record.localUri);
  const string remoteUri = tree::to_string(record.remoteUri);
  const string remoteTarget = tree::to_string(record.remoteTarget);
  const string routeSet = tree::to_string(record.routeSet);
  const std::pair<const char*, string_ref> fields[] = {
      {"Status", record.dialog ? "Alive" : "Zombie"},
      {"Call Id", record.callId},
      {"Local Tag", record.localTag},
      {"Remote Tag", record.remoteTag},
      {"Local SeqNo", localSeqNo},
      {"Remote SeqNo", remoteSeqNo},
      {"Local URI", localUri},
      {"Remote URI", remoteUri},
      {"Remote Target", remoteTarget},
      {"Route Set", routeSet},
  };
  for (const auto& f : fields) r.add_field(f.first, kivo::network::sip::layer::message::mask_secrets(f.second));
}

// ---- construction

Shared::Shared(kivo::network::communicator2& network, GlobalContext* global, auto_ptr<Settings> s, string_ref prefix)
    : randomGenerator(kivo::random::uniform::generator::acquire_thread_instance()),
      globalContext(global),
      settings(std::move(s)) {
  logName = text::identityName(prefix, "SipUserAgent", this);
  ownCommunicator.reset(new layer::transport_io::network_communicator(network));
  dnsQueries.reset(new layer::communicator_dns_queries(network));
  transactionLayer.reset(
      new layer::transaction(*ownCommunicator, *global, transport_settings(*settings), dnsQueries.get(), prefix));
  constructorBody();
}

Shared::Shared(kivo::network::communicator2* network, GlobalContext* global,
               kivo::shared_ptr<layer::abstract_transport> transport, auto_ptr<Settings> s, string_ref prefix)
    : randomGenerator(kivo::random::uniform::generator::acquire_thread_instance()),
      globalContext(global),
      settings(std::move(s)) {
  logName = text::identityName(prefix, "SipUserAgent", this);
  if (network) dnsQueries.reset(new layer::communicator_dns_queries(*network));
  transactionLayer.reset(new layer::transaction(std::move(transport), dnsQueries.get(), prefix));
  acceptsPelcorTag = true;
  constructorBody();
}

void Shared::constructorBody() {
  for (tree& route : settings->RouteSet) normalise_route_scheme(route);
  currentRouteSet = settings->RouteSet;
  Settings::Options& o = settings->Optional;
  if (o.InteropVariant == Settings::InteropVariant::IpMultimediaSubsystem && o.Allow.Message)
    o.Capabilities.set("g.3gpp.smsip", "TRUE");
  messageSource.reset(new kivo::message::source(dispatcher()));
  layer::transaction& t = *transactionLayer;
  t.request_callback = [this](unsigned long id, OwnedTree r) { requestHandler(uint32_t(id), std::move(r)); };
  t.request_error_callback = [this](unsigned long id, ErrorStack e) { requestError(uint32_t(id), e); };
  t.response_callback = [this](unsigned long id, OwnedTree r) { responseHandler(uint32_t(id), std::move(r)); };
  t.response_error_callback = [this](unsigned long id, ErrorStack e) { responseError(uint32_t(id), e); };
  t.outgoing_hook = [this](tree& m) { messageAuthenticate(m); };
  t.pre_send_callback = [this](tree& m) { messagePreSend(m); };
  t.transport_error_callback = [this](auto_ptr<layer::error_info> i) { transportError(std::move(i)); };
  t.channel_addresses_callback = [this](auto_ptr<layer::abstract_transport::channel_addresses_info> i) {
    transportChannelAddressesChanged(std::move(i));
  };
}

Shared::~Shared() {
  messageSource.reset();
  transactionLayer.reset();
  messageObserver.reset();
  nonStandardHeaders.reset();
  bodyCallbacks.clear();
  headerCallbacks.clear();
  serverRequestHandlers.clear();
  subscribeRequestHandlers.clear();
  dialogRequestHandlers.clear();
  dialogs.clear();
  pendingCancels.clear();
  pendingDialogCreations.clear();
  pendingRequests.clear();
  delayedDialogCreations.clear();
  delayedClientRequests.clear();
  delayedResponses.clear();
  delayedMessages.clear();
  serviceCapabilitiesNotice.reset();
  globalContact.reset();
  proxyAuthentications.clear();
  wwwAuthentications.clear();
  inviteCredentials.clear();
  kivo::random::uniform::generator::release_thread_instance();
}

void Shared::releaseReference() {
  if (--referenceCount == 0) delete this;
}

int32_t Shared::unfinishedClientTransactionCount() const noexcept {
  return transactionLayer ? int32_t(transactionLayer->client_transaction_count()) : 0;
}

kivo::shared_ptr<kivo::message::dispatcher> Shared::dispatcher() const {
  return transactionLayer->transport().dispatcher();
}

string Shared::dialogIdsText() const {
  if (dialogs.empty()) return string("(None)");
  string out;
  for (const auto& d : dialogs) {
    if (!out.empty()) out.append('\n');
    out.append(d.first);
  }
  return out;
}

void Shared::setNonStandardHeaders(kivo::shared_ptr<NonStandardHeaders> h) { nonStandardHeaders = std::move(h); }

void Shared::setMessageObserver(kivo::shared_ptr<kivo::callback<void(const tree&)>> o) { messageObserver = std::move(o); }

void Shared::enableKeepAlive(bool on, uint32_t periodMs) { transactionLayer->transport().enable_keep_alive(on, periodMs); }

// ---- ids and records

Shared::ClientRequestId::ClientRequestId(Shared& s) : shared(&s), source(s.dispatcher()) {}

Shared::ClientRequestId::~ClientRequestId() {
  if (shared) {
    if (dialog)
      shared->cancelClientRequest(*dialog, this);
    else
      shared->cancelClientRequest(this);
  }
  source.cancel_all();
}

Shared::ClientRequestInfo::~ClientRequestInfo() {
  if (id) id->shared = nullptr;
}

void Shared::GlobalContact::reset() {
  state = Off;
  cseq = 1;
  host.clear();
  port.clear();
  discovery.reset();
}

string_ref Shared::GlobalContact::stateText(int32_t s) noexcept {
  switch (s) {
    case Off: return "Off";
    case Discovering: return "Discovering";
    case Discovered: return "Discovered";
    case Error: return "Error";
    default: return "!!!";
  }
}

// ---- listeners

Shared::Listener::Listener(Shared& s) : shared(&s), source(s.dispatcher()) {
  s.addReference();
  older = s.listeners;
  if (older) older->newer = this;
  s.listeners = this;
}

Shared::Listener::~Listener() {
  if (newer)
    newer->older = older;
  else
    shared->listeners = older;
  if (older) older->newer = newer;
  source.cancel_all();
  Shared* s = shared;
  shared = nullptr;
  s->releaseReference();
  onRegisterPreSend.reset();
  onTransportError.reset();
  onChannelAddressesChanged.reset();
  onNetworkParametersChanged.reset();
}

// ---- registries

bool Shared::NoCaseLess::operator()(const kivo::stable_string& a, const kivo::stable_string& b) const noexcept {
  const int32_t n = std::min(a.size(), b.size());
  for (int32_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
    if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

kivo::shared_ptr<Shared::MultiCallbackInfo::CallbackInfo> Shared::MultiCallbackInfo::add(HeaderCallback header,
                                                                                          BodyCallback body) {
  auto info = kivo::make_shared<CallbackInfo>();
  info->header = std::move(header);
  info->body = std::move(body);
  info->dispatcher = dispatcher;
  for (auto& slot : entries)
    if (slot.expired()) {
      slot = kivo::weak_ptr<CallbackInfo>(info);
      return info;
    }
  entries.push_back(kivo::weak_ptr<CallbackInfo>(info));
  return info;
}

void Shared::MultiCallbackInfo::schedule(const tree& node, const string* body) const {
  for (int32_t i = entries.size() - 1; i >= 0; --i) {
    kivo::shared_ptr<CallbackInfo> info = entries[i].lock();
    if (!info) continue;
    auto copy = OwnedTree(new tree(node));
    kivo::auto_ptr<kivo::message> m;
    if (body)
      m = kivo::make_fun_message(KIVO_HERE, [cb = info->body, c = std::move(copy), b = *body]() mutable {
        cb(std::move(c), b);
      });
    else
      m = kivo::make_fun_message(KIVO_HERE, [cb = info->header, c = std::move(copy)]() mutable { cb(std::move(c)); });
    kivo::message::source s(info->dispatcher);
    // Posted under the record's address, so nothing withdraws it when this
    // temporary source goes.
    s.post_as(info.get(), std::move(m), 0, kivo::mode_immediate, nullptr);
  }
}

namespace {
template <class Info, class Handler>
kivo::shared_ptr<Info> store_handler(std::map<kivo::stable_string, kivo::weak_ptr<Info>>& registry, string_ref key,
                                     Handler h, kivo::shared_ptr<kivo::message::dispatcher> d) {
  auto info = kivo::make_shared<Info>();
  info->handler = std::move(h);
  info->dispatcher = std::move(d);
  registry[kivo::stable_string(key)] = kivo::weak_ptr<Info>(info);
  return info;
}

}  // namespace

kivo::shared_ptr<Shared::ServerRequestInfo> Shared::registerServerRequestHandler(string_ref method, ServerRequestHandler h) {
  return store_handler(serverRequestHandlers, method, std::move(h), dispatcher());
}

kivo::shared_ptr<Shared::DialogRequestInfo> Shared::registerDialogRequestHandler(string_ref method, DialogRequestHandler h) {
  return store_handler(dialogRequestHandlers, method, std::move(h), dispatcher());
}

kivo::shared_ptr<Shared::DialogRequestInfo> Shared::registerSubscribeRequestHandler(string_ref package,
                                                                                     DialogRequestHandler h) {
  return store_handler(subscribeRequestHandlers, package, std::move(h), dispatcher());
}

namespace {
Shared::MultiCallbackInfo& multi_for(
    std::map<kivo::stable_string, kivo::auto_ptr<Shared::MultiCallbackInfo>, Shared::NoCaseLess>& registry,
    string_ref key, kivo::shared_ptr<kivo::message::dispatcher> d) {
  auto& slot = registry[kivo::stable_string(key)];
  if (!slot) {
    slot.reset(new Shared::MultiCallbackInfo);
    slot->dispatcher = std::move(d);
  }
  return *slot;
}
}  // namespace

kivo::shared_ptr<Shared::MultiCallbackInfo::CallbackInfo> Shared::registerHeaderCallback(string_ref header,
                                                                                         HeaderCallback cb) {
  return multi_for(headerCallbacks, header, dispatcher()).add(std::move(cb), BodyCallback());
}

kivo::shared_ptr<Shared::MultiCallbackInfo::CallbackInfo> Shared::registerBodyCallback(string_ref type, BodyCallback cb) {
  return multi_for(bodyCallbacks, type, dispatcher()).add(HeaderCallback(), std::move(cb));
}

void Shared::scheduleHeaderCallbacks(const tree& message) {
  if (messageObserver && *messageObserver) (*messageObserver)(message);
  if (headerCallbacks.empty()) return;
  for (const auto& child : message["Headers"].children) {
    auto it = headerCallbacks.find(child->name);
    if (it != headerCallbacks.end()) it->second->schedule(*child, nullptr);
  }
}

bool Shared::scheduleBodyCallbacks(const tree& message) {
  if (bodyCallbacks.empty()) return false;
  const tree& type = message["Headers"]["Content-Type"];
  const kivo::stable_string& name = type.attributes["type"].value;
  if (name.empty()) return false;
  auto it = bodyCallbacks.find(name);
  if (it == bodyCallbacks.end() || it->second->entries.empty()) return false;
  const kivo::stable_string& body = message["Body"].data;
  if (body.empty()) return true;
  const string text(body);
  it->second->schedule(type, &text);
  return true;
}

// ---- channel addresses for a caller

struct ChannelAddressesQuery {
  ChannelAddressesQuery(Shared& s, kivo::callback<void(const Shared::ChannelAddresses&)> cb)
      : user(std::move(cb)), route(s.dispatcher()) {}
  ~ChannelAddressesQuery() { *alive = false; }
  kivo::callback<void(const Shared::ChannelAddresses&)> user;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  // The watch of discovery and its longest wait, made only when the
  // addresses are not known yet.
  kivo::auto_ptr<Shared::Listener> listener;
  kivo::auto_ptr<kivo::message::source> timer;
  // The result goes out untargeted and is dropped by this flag once the
  // query is released: withdrawing it by target would walk the loop's queue
  // for every query, and every call asks after each network change.
  kivo::shared_ptr<bool> alive = kivo::make_shared<bool>(true);
};

void Shared::deliverChannelAddresses(ChannelAddressesQuery& q) {
  q.timer.reset();
  if (q.listener) q.listener->onChannelAddressesChanged.reset();
  kivo::auto_ptr<kivo::message> m = kivo::make_fun_message(
      KIVO_HERE, [cb = q.user, a = currentChannelAddresses, alive = q.alive]() {
        if (*alive) cb(a);
      });
  if (q.route) q.route->post(m, 0, kivo::mode_immediate, nullptr, nullptr);
  else kivo::message_loop::post(m, 0, kivo::mode_immediate, nullptr, nullptr);
}

kivo::handle2 Shared::channelAddresses(kivo::callback<void(const ChannelAddresses&)> callback) {
  auto query = kivo::make_shared<ChannelAddressesQuery>(*this, std::move(callback));
  ChannelAddressesQuery* q = query.get();
  if (layer::is_known(currentChannelAddresses.local)) {
    deliverChannelAddresses(*q);
  } else {
    logDebug("Sip::Shared::getChannelAddresses", "\nDiscovering transport channel addresses...");
    q->listener.reset(new Listener(*this));
    q->listener->onChannelAddressesChanged = [this, q] { deliverChannelAddresses(*q); };
    startGlobalContactDiscovery(1);
    q->timer.reset(new kivo::message::source(dispatcher()));
    q->timer->post_delayed(kivo::make_fun_message(KIVO_HERE, [this, q] { deliverChannelAddresses(*q); }), 30000);
  }
  return kivo::handle2(std::move(query));
}

// ---- transport events

void Shared::networkParametersChanged() {
  logDebug("Sip::Shared::networkParametersChanged", "\nNetwork parameters changed.");
  currentChannelAddresses = ChannelAddresses();
  globalContact.reset();
  wwwAuthentications.clear();
  proxyAuthentications.clear();
  for (auto& d : dialogs) d.second->localContact.reset();
  transactionLayer->transport().do_network_parameters_changed();
  startGlobalContactDiscovery(0);
  for (Listener* l = listeners; l;) {
    Listener* next = l->older;
    if (l->onNetworkParametersChanged) l->onNetworkParametersChanged();
    l = next;
  }
}

void Shared::resetCurrentContact() { currentContact = tree(); }

void Shared::transportError(auto_ptr<layer::error_info> info) {
  globalContact.reset();
  resetCurrentContact();
  ErrorStack errors = kivo::make_shared<kivo::error_stack>(info->errors);
  kivo::shared_ptr<const layer::error_info> notice(kivo::shared_ptr<layer::error_info>(info.release()));
  string text;
  layer::identical_destinations_text(*notice, text);
  logDebug("Sip::Shared::transportError", "\nTransport error.", {{"Destinations", text}});
  failDelayedRequests(errors);
  for (Listener* l = listeners; l; l = l->older)
    if (l->onTransportError)
      l->source.post(kivo::make_fun_message(KIVO_HERE, [cb = l->onTransportError, errors, notice]() { cb(errors, notice); }));
}

bool Shared::concernsNextHop(const layer::error_info& info, const tree& node, bool isRoute) {
  const tree& from = isRoute ? node["Uri"] : node;
  layer::identical_destination target;
  target.host_name = string(from.attributes["host-name"].value);
  target.host = string(from.attributes["host"].value);
  target.port = string(from.attributes["port"].value);
  const string transport(from.attributes["transport"].value);
  if (target.host.empty() && target.host_name.empty()) return false;
  if (target.port.empty()) target.port = "5060";
  return layer::matches_target(info, target, transport);
}

bool Shared::concernsOwnNextHop(const layer::error_info& info) const {
  if (!currentRouteSet.empty() && concernsNextHop(info, currentRouteSet[0], true)) return true;
  for (const auto& p : pendingRequests)
    if (concernsNextHop(info, *p.second->request, false)) return true;
  for (const auto& p : pendingDialogCreations)
    if (concernsNextHop(info, *p.second->request, false)) return true;
  for (const auto& d : dialogs)
    for (const auto& c : d.second->clientRequests)
      if (concernsNextHop(info, *c.second->request, false)) return true;
  return false;
}

void Shared::transportChannelAddressesChanged(auto_ptr<layer::abstract_transport::channel_addresses_info> info) {
  const ChannelAddresses& a = info->addresses;
  string destinations;
  layer::error_info probe;
  probe.destinations = info->destinations;
  probe.transport = info->transport;
  layer::identical_destinations_text(probe, destinations);
  logDebug("Sip::Shared::transportChannelAddressesChanged", "", {{"Destinations", destinations},
                                                                  {"Local Address", a.local.to_string()},
                                                                  {"Mapped Address", a.mapped.to_string()},
                                                                  {"Remote Address", a.remote.to_string()}});
  if (!info->destinations.empty()) {
    const tree& uri = currentRouteSet.empty() ? tree::empty() : currentRouteSet[0]["Uri"];
    layer::identical_destination target;
    target.host_name = string(uri.attributes["host-name"].value);
    target.host = string(uri.attributes["host"].value);
    target.port = string(uri.attributes["port"].value);
    if (target.port.empty()) target.port = "5060";
    if (!layer::matches_target(probe, target, uri.attributes["transport"].value)) return;
  }
  if (a.local == currentChannelAddresses.local && a.mapped == currentChannelAddresses.mapped &&
      a.remote == currentChannelAddresses.remote)
    return;
  currentChannelAddresses = a;
  for (Listener* l = listeners; l; l = l->older)
    if (l->onChannelAddressesChanged)
      l->source.post(kivo::make_fun_message(KIVO_HERE, [cb = l->onChannelAddressesChanged]() { cb(); }));
  if (globalContact.state == GlobalContact::Discovering && layer::is_known(a.mapped)) finishGlobalContactDiscovery(a.mapped);
}

// ---- own Contact, route set, registration, capabilities

void Shared::setCurrentContact(const tree& contact) {
  const tree& params = contact["Params"];
  if (text::indexOf(params, "pub-gruu") >= 0) {
    string v(params.attributes["pub-gruu"].value);
    const int32_t n = v.size();
    if (n > 1 && v[0] == v[n - 1] && (v[0] == '"' || v[0] == '\'')) v = v.substr(1, n - 2);
    string text("<");
    text.append(v);
    text.append('>');
    tree scratch(string_ref("Headers"));
    auto parser = layer::message::find_header_parser("Contact");
    if (parser && parser(scratch, "Contact", text)) {
      const tree* parsed = scratch.find("Contact-List") ? &scratch["Contact-List"]["Contact"] : scratch.find("Contact");
      if (parsed && parsed->find("Uri")) {
        currentContact = *parsed;
        currentContact.name = kivo::stable_string(string_ref("Contact"));
        return;
      }
    }
  }
  if (settings->Optional.UseRegisterResponseContact) {
    tree copy(contact);
    copy.remove_all("Params");
    copy.name = kivo::stable_string(string_ref("Contact"));
    currentContact = std::move(copy);
  }
}

void Shared::setCurrentRouteSet(const RouteList& routes) {
  if (routes == currentRouteSet) return;
  if (globalContact.state == GlobalContact::Discovering) {
    auto errors = kivo::make_shared<kivo::error_stack>();
    errors->push(kivo::network::sip::error::transaction_timed_out, kivo::network::sip::error::domain(), KIVO_HERE,
                 string("Route set changed."));
    failDelayedRequests(errors);
  }
  globalContact.reset();
  currentRouteSet = routes;
}

void Shared::setRegistered(bool on) {
  if (on == registered) return;
  registered = on;
  if (on) processDelayedRequests();
}

void Shared::setServiceCapabilities(uint8_t c) {
  if (c == serviceCapabilities) return;
  serviceCapabilities = c;
  serviceCapabilitiesNotice.post();
}

void Shared::updateContactHeader(tree& message, const DialogInfo* dialog) {
  string user, host, port;
  if (dialog && dialog->localContact) {
    const tree& uri = (*dialog->localContact)["Uri"];
    user = string(uri.attributes["user"].value);
    host = string(uri.attributes["host"].value);
    port = string(uri.attributes["port"].value);
  } else if (settings->Optional.UseGlobalContact && globalContact.state == GlobalContact::Discovered) {
    user = settings->UserName;
    host = globalContact.host;
    port = globalContact.port;
  } else {
    return;
  }
  auto fill = [](tree& node, string_ref name, const string& value) {
    if (text::indexOf(node, name) < 0 && !value.empty()) node.attributes.set(name, string_ref(value));
  };
  const bool request = message.name == string_ref("Request");
  tree& headers = message["Headers"];
  if (request && settings->Optional.UseContactHostPortInVia) {
    if (tree* via = headers.find("Via-List", "Via")) {
      fill(*via, "host", host);
      fill(*via, "port", port);
    }
  }
  tree* contact = headers.find("Contact-List", "Contact");
  if (!contact) return;
  if (!request && message.attributes["code"].value.view().starts_with("3")) return;
  tree& uri = (*contact)["Uri"];
  fill(uri, "user", user);
  fill(uri, "host", host);
  fill(uri, "port", port);
}

}  // namespace Sip
