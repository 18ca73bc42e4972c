#include "XmppShared.h"

#include <atomic>

#include "XmppContacts.h"
#include "XmppDisco.h"
#include "XmppMessaging.h"
#include "kivo_incident.h"
#include "kivo_net_dns_record.h"
#include "kivo_net_platform.h"
#include "kivo_xml_parser.h"

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
using connection_state = kivo::network::connection2::state;
using connection_reason = kivo::network::connection2::reason;

namespace Xmpp {

namespace {

std::atomic<int32_t> nextIqId{1};

string hexAddress(const void* p) {
  string out("[");
  static const char digits[] = "0123456789abcdef";
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  for (int shift = int(sizeof(v) * 8) - 4; shift >= 0; shift -= 4) out.append(digits[(v >> shift) & 15]);
  out.append(']');
  return out;
}

string makeLogTag(string_ref parent, const void* self) {
  string tag(parent);
  tag.append("XmppUserAgent");
  tag.append(hexAddress(self));
  return tag;
}

string endpointText(const kivo::network::address& a) {
  string out;
  a.append_endpoint(out);
  return out;
}

bool sameServer(const kivo::network::address& a, const kivo::network::address& b) {
  if (a.host.size() != b.host.size() || a.ipv4 != b.ipv4 || !(a.ipv6 == b.ipv6) || a.port != b.port) return false;
  for (int32_t i = 0; i < a.host.size(); ++i) {
    char x = a.host[i], y = b.host[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void fillReply(tree& reply, const tree& request, Shared& shared, string_ref type) {
  reply = tree("iq");
  const string_ref to = request.attributes["to"].value;
  if (!to.empty())
    reply.attributes.set("from", to);
  else if (!shared.boundJid.empty())
    reply.attributes.set("from", string_ref(shared.boundJid.toString(shared.boundJid.resource)));
  const string_ref from = request.attributes["from"].value;
  if (!from.empty()) reply.attributes.set("to", from);
  reply.attributes.set("id", string_ref(request.attributes["id"].value));
  reply.attributes.set("type", type);
}

}  // namespace

Iq::Iq(Kind kind) : kind_(kind) {
  id_ = string(string_ref(std::to_string(nextIqId.fetch_add(1)).c_str()));
}

Iq::~Iq() = default;
Service::~Service() = default;

// Resource binding: asks for our resource and learns the full JID.
class Shared::IqBind final : public Iq {
 public:
  IqBind() : Iq(Set) {}
  void doPrepare(tree& iq, Shared& shared) override {
    tree& bind = iq.add("bind");
    bind.attributes.set("xmlns", string_ref(Ns::Bind));
    const string& app = shared.settings_.applicationName;
    bind.add("resource", app.empty() ? string_ref(DefaultResource) : string_ref(app));
  }
  void doFinish(const tree& response, Shared& shared) override {
    if (response.attributes["type"].value != string_ref("result")) {
      shared.setStateError(Protocol, "Resource binding failed.");
      return;
    }
    shared.boundJid.parse(response["xmpp-bind:bind"]["xmpp-bind:jid"].data);
    shared.startSession();
  }
};

class Shared::IqSession final : public Iq {
 public:
  IqSession() : Iq(Set) {}
  void doPrepare(tree& iq, Shared& shared) override {
    iq.attributes.set("to", string_ref(shared.boundJid.domain));
    iq.add("session").attributes.set("xmlns", string_ref(Ns::Session));
  }
  void doFinish(const tree& response, Shared& shared) override {
    if (response.attributes["type"].value != string_ref("result")) {
      shared.setStateError(Protocol, "Session establishment failed.");
      return;
    }
    shared.sessionEstablished();
  }
};

Shared::Shared(kivo::network::communicator2& comm, Settings settings, string_ref parentLogTag)
    : comm_(comm),
      settings_(settings),
      logTag_(makeLogTag(parentLogTag, this)),
      stateNotification_(comm.dispatcher()),
      connection_(comm, 0),
      stream_(&connection_, comm.dispatcher(), logTag_),
      disco_(new Disco(*this)),
      contacts_(new Contacts(*this)),
      messaging_(new Messaging(*this)) {
  addService(disco_.get());
  addService(contacts_.get());
}

Shared::~Shared() {
  stream_.reset();
  connection_.close();
}

void Shared::setPresence(PresenceStore* presence) {
  presenceLink_.link(presence);
  updateOwnPresence();
}

void Shared::updateOwnPresence() {
  PresenceStore* p = presenceLink_.linked();
  if (!p) return;
  const bool online =
      state_ == Registered || (previousState_ == Registered && (state_ == Registering || state_ == Unregistering));
  const int32_t status = online ? 0 : 1;
  if (p->basicStatus(settings_.accountId) == status) return;
  string contact("xmpp:");
  contact.append(boundJid.toString(boundJid.resource));
  p->setTupleStatus(settings_.accountId, status, contact);
}

void Shared::setStateCallback(kivo::callback<void()> cb) { stateCallback_ = std::move(cb); }

void Shared::postState() {
  if (!stateCallback_) return;
  stateNotification_.reset();
  stateNotification_.set(kivo::make_fun_message(KIVO_HERE, [this] {
    if (stateCallback_) stateCallback_();
  }));
  stateNotification_.post();
}

void Shared::setState(State s) {
  if (s == state_) return;
  previousState_ = state_;
  state_ = s;
  if (s == Unauthorized || s == Error) stream_.reset();
  postState();
  stateEntered();
}

void Shared::stateEntered() {
  if (state_ == Registered && previousState_ == Unregistering) {
    // Logout was asked for during the login: leave at once. The graceful
    // disconnect's report ends in NotRegistered.
    setState(Unregistering);
    logOut();
    disconnectWhenWritten();
    return;
  }
  if (state_ == Registered) contacts_->sendPresence();
  updateOwnPresence();
}

void Shared::disconnectWhenWritten() {
  // A disconnect drops what the socket has not sent yet: wait until it can
  // take more, so that the unavailable presence and the stream's end leave.
  connection_.notify_can_write(kivo::callback<void(int)>([this](int) { connection_.disconnect(); }));
}

void Shared::setStateError(ErrorKind kind, string_ref text) {
  if (errorKind_ == NoError) errorKind_ = kind;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) {
    r.append_message("Xmpp::Shared::setStateError");
    r.add_field("Reason", text);
  }
  if (state_ == Error) return;
  previousState_ = state_;
  state_ = Error;
  stream_.reset();
  postState();
  stateEntered();
}

void Shared::registerWithServer() {
  if (state_ != Registering) setState(Registering);
  uint16_t port = DefaultPort;
  uint16_t configured = 0;
  if (kivo::network::parse_port(settings_.proxyPort, configured) && configured != 0) port = configured;
  kivo::network::address server = kivo::network::address::from_string(settings_.serverName(), port);
  const bool literal = server.host.empty();
  candidates_.push_back(server);
  if (literal) {
    connConnect();
    return;
  }
  string name("_xmpp-client._tcp.");
  name.append(server.host);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) {
    r.append_message("\nQuerying DNS SRV record...");
    r.add_field("Query Name", name);
  }
  kivo::auto_ptr<kivo::network::dns::request> request(new kivo::network::dns::request);
  request->name = kivo::stable_string(string_ref(name));
  dnsRequest_ = comm_.dns_query_srv(std::move(request), this, &Shared::dnsSrvDone);
  if (!dnsRequest_) setStateError(Network, "mComm.dns_query_srv().");
}

void Shared::dnsSrvDone(kivo::auto_ptr<kivo::network::dns::request>,
                        kivo::auto_ptr<kivo::array<kivo::network::dns::srv::record>> records) {
  if (records) {
    string discovered;
    for (int32_t i = records->size() - 1; i >= 0; --i) {
      const auto& record = (*records)[i];
      string target(record.target);
      if (!target.empty() && target[target.size() - 1] == '.') target.resize(target.size() - 1);
      kivo::network::address a = kivo::network::address::from_string(target, record.port);
      a.port = record.port;
      a.server_name = settings_.serverName();
      candidates_.push_back(a);
    }
    for (int32_t i = candidates_.size() - 1; i > 0; --i)
      for (int32_t j = i - 1; j >= 0; --j)
        if (sameServer(candidates_[i], candidates_[j])) {
          candidates_.erase(j);
          --i;
        }
    for (const auto& a : candidates_) {
      discovered.append(endpointText(a));
      discovered.append('\n');
    }
    if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) r.add_field("Discovered Servers", discovered);
  } else if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) {
    r.append_message("\nDNS SRV didn't provide any usable server.");
  }
  connConnect();
}

void Shared::connConnect() {
  if (candidates_.empty()) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry)
    r.add_field("Remote Address", endpointText(candidates_.back()));
  kivo::network::stream_socket_options options;
  options.protocol = kivo::network::stream_protocol::sasl;
  connection_.set_state_callback(kivo::callback<void(int)>(this, &Shared::connStateChanged));
  connection_.connect(kivo::network::address(), candidates_.back(), options);
}

void Shared::connStateChanged(int) {
  // The connection's notifications are one-shot.
  connection_.set_state_callback(kivo::callback<void(int)>(this, &Shared::connStateChanged));
  switch (state_) {
    case Registering: connStateChangedWhileRegistering(); break;
    case Registered: connStateChangedWhileRegistered(); break;
    case Unregistering:
      if (previousState_ == Registering) connStateChangedWhileRegistering();
      else connStateChangedWhileUnregistering();
      break;
    default: break;
  }
}

void Shared::logConnection(string_ref what) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) {
    r.append_message(what);
    r.add_field("Remote Address", candidates_.empty() ? string() : endpointText(candidates_.back()));
    if (connection_.current_state() == connection_state::not_connected) {
      r.add_field("Reason", connection_reason::name(connection_.current_reason()));
      kivo::error_stack errors;
      connection_.errors(errors);
      r.add_field("Error", connection_.current_reason() == connection_reason::error ? errors.to_string() : string("-"));
    }
  }
}

void Shared::connStateChangedWhileRegistering() {
  switch (connection_.current_state()) {
    case connection_state::connected:
      logConnection("\nConnected.");
      openStream();
      return;
    case connection_state::not_connected: {
      logConnection("\nConnection attempt failed.");
      kivo::error_stack errors;
      connection_.errors(errors);
      const auto reason = connection_.current_reason();
      const auto& socketErrors = kivo::network::socket_error::domain();
      if (reason == connection_reason::disconnected_by_peer ||
          (reason == connection_reason::error &&
           (errors.contains(socketErrors, kivo::network::socket_error::cannot_connect) ||
            errors.contains(socketErrors, kivo::network::socket_error::bad_server_certificate))))
        tryNextServer();
      else
        setStateError(Network, "Connection failure.");
      return;
    }
    default: return;
  }
}

void Shared::forgetLogin() {
  boundJid.clear();
  pendingIqs_.clear();
  mechanism_.reset();
  savedFeatures_ = tree();
  step_ = 0;
  encrypted_ = false;
  stream_.reset();
}

void Shared::tryNextServer() {
  if (!candidates_.empty()) candidates_.pop_back();
  if (candidates_.empty()) {
    setStateError(Network, "Connection failure.");
    return;
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) r.append_message("\nTrying another server.");
  forgetLogin();
  connection_.close();
  connConnect();
}

void Shared::connStateChangedWhileRegistered() {
  if (connection_.current_state() != connection_state::not_connected) return;
  logConnection("\nConnection lost.");
  setStateError(Network, "Connection failure.");
}

void Shared::connStateChangedWhileUnregistering() {
  if (connection_.current_state() != connection_state::not_connected) return;
  logConnection("Connection lost.");
  if (connection_.current_reason() == connection_reason::error) setStateError(Network, "Connection failure.");
  else reset(true);
}

void Shared::openStream() {
  stream_.startReading();
  string header("<stream:stream to=\"");
  header.append(kivo::xml::escape(settings_.serverName()));
  header.append("\" xml:lang=\"en\" version=\"1.0\" xmlns:stream=\"");
  header.append(Ns::Streams);
  header.append("\" xmlns=\"");
  header.append(Ns::Client);
  header.append("\">\n");
  stream_.write(header);
  armStanzaAvailable();
  stream_.setStreamClosed(kivo::make_fun_message(KIVO_HERE, [this] { onStreamClosed(); }));
}

void Shared::openStreamForTest() {
  setState(Registering);
  openStream();
}

void Shared::armStanzaAvailable() {
  stream_.setStanzaAvailable(kivo::make_fun_message(KIVO_HERE, [this] { onStanzaAvailable(); }));
}

void Shared::onStanzaAvailable() {
  tree stanza;
  stream_.read(stanza);
  armStanzaAvailable();
  switch (step_) {
    case 0: tlsFeaturesRead(stanza); break;
    case 1: sasl1Read(stanza); break;
    case 2: mechanismsRead(stanza); break;
    case 3: authenticationRead(stanza); break;
    case 4: bindFeaturesRead(stanza); break;
    default: stanzaRead(stanza); break;
  }
}

void Shared::onStreamClosed() { setStateError(Protocol, "Server closed the response stream."); }

void Shared::unexpected(const tree& element) {
  string text("Received unexpected element: <");
  text.append(element.name);
  text.append(" />.");
  setStateError(Protocol, text);
}

void Shared::tlsFeaturesRead(const tree& e) {
  if (e.name != string_ref("stream:features")) return unexpected(e);
  if (e.find("xmpp-tls:starttls")) {
    step_ = 1;
    tree starttls("starttls");
    starttls.attributes.set("xmlns", string_ref(Ns::Tls));
    sendStanza(starttls);
    return;
  }
  step_ = 2;
  mechanismsRead(e);
}

void Shared::sasl1Read(const tree& e) {
  if (e.name != string_ref("xmpp-tls:proceed")) return unexpected(e);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) r.append_message("\nInitiating TLS connection...");
  step_ = 2;
  stream_.reset();
  encrypted_ = true;
  connection_.start_sasl_handshake();
}

void Shared::mechanismsRead(const tree& e) {
  if (e.name != string_ref("stream:features")) return unexpected(e);
  mechanism_ = chooseSaslMechanism(e.find("xmpp-sasl:mechanisms"), settings_, encrypted_);
  if (!mechanism_) {
    setStateError(Protocol, "The server did not offer any supported SASL mechanism.");
    return;
  }
  step_ = 3;
  tree auth("auth");
  auth.attributes.set("xmlns", string_ref(Ns::Sasl));
  mechanism_->writeAuth(auth);
  sendStanza(auth);
}

void Shared::authenticationRead(const tree& e) {
  if (e.name == string_ref("xmpp-sasl:challenge")) {
    tree response("response");
    response.attributes.set("xmlns", string_ref(Ns::Sasl));
    if (mechanism_->answerChallenge(response, e)) {
      sendStanza(response);
      return;
    }
    response.name = kivo::stable_string(string_ref("abort"));
    response.data = kivo::stable_string();
    sendStanza(response);
    stream_.close();
    setStateError(Protocol, "Could not complete authentication mechanism.");
  } else if (e.name == string_ref("xmpp-sasl:success")) {
    if (!mechanism_->acceptSuccess(e)) {
      setStateError(Protocol, "Could not complete authentication mechanism.");
      return;
    }
    step_ = 4;
    stream_.reset();
    openStream();
  } else if (e.name == string_ref("xmpp-sasl:failure")) {
    setState(Unauthorized);
  } else {
    unexpected(e);
  }
}

void Shared::bindFeaturesRead(const tree& e) {
  if (e.name == string_ref("stream:features")) {
    savedFeatures_ = e;
    if (e.find("xmpp-bind:bind")) sendIq(kivo::auto_ptr<Iq>(new IqBind));
    else if (e.find("xmpp-session:session")) sendIq(kivo::auto_ptr<Iq>(new IqSession));
    else sessionEstablished();
  } else if (e.name == string_ref("iq")) {
    iqRead(e);
  }
}

void Shared::startSession() {
  if (savedFeatures_.find("xmpp-session:session")) sendIq(kivo::auto_ptr<Iq>(new IqSession));
  else sessionEstablished();
}

void Shared::sessionEstablished() {
  step_ = 5;
  setState(Registered);
}

void Shared::stanzaRead(const tree& e) {
  if (e.name == string_ref("iq")) iqRead(e);
  else if (e.name == string_ref("presence")) contacts_->processPresence(kivo::auto_ptr<tree>(new tree(e)));
  else if (e.name == string_ref("message")) messaging_->handleMessageStanza(e);
}

void Shared::enterRegisteredForTest(string_ref jid) {
  boundJid.parse(jid);
  step_ = 5;
  // The server's bytes come in through stream().feed(), its header first.
  armStanzaAvailable();
  setState(Registering);
  setState(Registered);
}

void Shared::logOut() {
  stream_.write("<presence type=\"unavailable\"/>\n");
  stream_.close();
  stream_.reset();
}

void Shared::unregisterFromServer() {
  const State was = state_;
  setState(Unregistering);
  if (was == Registered) {
    logOut();
    disconnectWhenWritten();
  }
}

void Shared::reset(bool notify) {
  const State was = state_;
  forgetLogin();
  connection_.close();
  dnsRequest_.reset();
  candidates_.clear();
  state_ = NotRegistered;
  errorKind_ = NoError;
  for (Service* s : services_) s->doReset();
  // Our own tuple follows: left open, the next login would not turn it
  // open again and the roster would not be requested.
  updateOwnPresence();
  if (notify && was != NotRegistered && stateCallback_) {
    postState();
  } else {
    stateNotification_.reset();
    stateCallback_ = kivo::callback<void()>();
  }
}

void Shared::sendStanza(const tree& stanza) {
  if (!(state_ == Registering || state_ == Registered || (state_ == Unregistering && previousState_ == Registering)))
    return;
  if (sentTap_) sentTap_(stanza);
  tree copy(stanza);
  kivo::xml::normalize_namespaces(copy);
  string text = tree::to_string(copy, 2, 0);
  text.append('\n');
  stream_.write(text);
}

void Shared::removeService(Service* service) {
  for (int32_t i = 0; i < services_.size(); ++i)
    if (services_[i] == service) {
      services_.erase(i);
      return;
    }
}

void Shared::sendIq(kivo::auto_ptr<Iq> iq) {
  Iq& request = *iq;
  tree element("iq");
  element.attributes.set("id", string_ref(request.id()));
  element.attributes.set("type", string_ref(request.kind() == Iq::Get ? "get" : "set"));
  request.doPrepare(element, *this);
  const tree& prepared = element;
  request.recipient_ = string(prepared.attributes["to"].value);
  pendingIqs_[std::string(request.id().view())] = std::move(iq);
  sendStanza(element);
}

bool Shared::fromRecipient(const Iq& iq, const tree& response) const {
  const string_ref from = response.attributes["from"].value;
  if (!iq.recipient().empty()) return from == string_ref(iq.recipient());
  if (from.empty()) return true;
  // Without "to" the request went to our own account (the server answers
  // for it): only our bare or full address may answer.
  return !boundJid.empty() &&
         (from == string_ref(boundJid.toString(string_ref())) || from == string_ref(boundJid.toString(boundJid.resource)));
}

void Shared::iqRead(const tree& iq) {
  const string_ref type = iq.attributes["type"].value;
  if (type == string_ref("result") || type == string_ref("error")) {
    auto found = pendingIqs_.find(std::string(iq.attributes["id"].value.view()));
    // A response from anywhere but where the request went is ignored like an
    // unknown id: ids are predictable, and the request stays pending.
    if (found == pendingIqs_.end() || !fromRecipient(*found->second, iq)) return;
    kivo::auto_ptr<Iq> request = std::move(found->second);
    pendingIqs_.erase(found);
    request->doFinish(iq, *this);
    return;
  }
  if (iq.child_count() > 0)
    for (Service* s : services_)
      if (s->doHandleIq(iq)) return;
  tree reply;
  makeErrorReply(reply, iq, StanzaError::ServiceUnavailable, *this);
  sendStanza(reply);
}

void makeResultReply(tree& reply, const tree& request, Shared& shared) { fillReply(reply, request, shared, "result"); }

void makeErrorReply(tree& reply, const tree& request, int32_t condition, Shared& shared) {
  fillReply(reply, request, shared, "error");
  tree& error = reply.add("error");
  const string_ref type = StanzaError::type(condition);
  if (!type.empty()) error.attributes.set("type", type);
  error.add(StanzaError::condition(condition)).attributes.set("xmlns", string_ref(Ns::Stanzas));
}

}  // namespace Xmpp
