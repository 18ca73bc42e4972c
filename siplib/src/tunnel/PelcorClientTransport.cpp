// The push-registration transport: connection, want-incoming-call exchange
// with digest authentication, pings, reconnection, and SIP messages in and
// out of the tunnel.
#include "PelcorClientTransport.h"

#include "kivo_incident.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_xml_parser.h"

namespace sl = kivo::network::sip::layer;
namespace digest = kivo::network::http::auth::digest;
using kivo::string;
using kivo::string_ref;

namespace {

// Hands an owned object to a callback when delivered; dropped with the
// message when it is withdrawn first.
template <class T>
class Delivery final : public kivo::message {
 public:
  Delivery(const kivo::location& at, kivo::callback<void(kivo::auto_ptr<T>)> cb, kivo::auto_ptr<T> object)
      : kivo::message(at), cb_(static_cast<kivo::callback<void(kivo::auto_ptr<T>)>&&>(cb)),
        object_(static_cast<kivo::auto_ptr<T>&&>(object)) {}
  void handle() override { cb_(static_cast<kivo::auto_ptr<T>&&>(object_)); }

 private:
  kivo::callback<void(kivo::auto_ptr<T>)> cb_;
  kivo::auto_ptr<T> object_;
};

bool isSpecified(const kivo::network::address& a) {
  return !a.host.empty() || a.ipv4 != 0 || !a.ipv6.is_unspecified();
}

bool isLoopback(const kivo::network::address& a) {
  if (a.ipv4 != 0) return (a.ipv4 >> 24) == 127;
  kivo::network::ipv6_address one;
  kivo::network::address::parse_ip("::1", one);
  return a.ipv6 == one;
}

string decimal(int64_t v) {
  string s;
  kivo::hidden::append_decimal(s, v);
  return s;
}

kivo::array_const_ref<uint8_t> bytesOf(const string& s) {
  return kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.length());
}

// The log copy of a SIP message tree: credentials and SDP keys masked.
string maskedText(const kivo::xml::tree& message) {
  kivo::xml::tree copy(message);
  sl::message::mask_secrets(copy);
  return kivo::xml::tree::to_string(copy);
}

}  // namespace

kivo::incident::report PelcorClientTransport::logEntry(const char* method, string_ref text) const {
  kivo::incident::report r = kivo::incident::report::debug(KIVO_HERE, log_source_name_);
  if (r.entry) {
    r.append_message("PelcorClientTransport::").append_message(method).append_message("\n").append_message(text);
    r.add_field("State", stateName(state_));
  }
  return r;
}

PelcorClientTransport::PelcorClientTransport(kivo::network::communicator2& communicator, const settings& s,
                                             int32_t security, kivo::network::address server,
                                             string_ref selector, string_ref userName, string_ref password,
                                             string_ref logPrefix)
    : abstract_transport(s, logPrefix),
      communicator_(communicator),
      security_(security),
      selector_(selector),
      credentials_(string_ref(), userName, password),
      stateNotification_(communicator.dispatcher()),
      timers_(communicator.dispatcher()),
      deliveries_(communicator.dispatcher()) {
  readBuffer_.resize(readSize);
  socketAddresses_.remote = static_cast<kivo::network::address&&>(server);
  if (security_ != kivo::network::stream_protocol::tls) {
    if (auto r = kivo::incident::report::warning(KIVO_HERE, log_source_name_); r.entry) {
      r.append_message("PelcorClientTransport::PelcorClientTransport\n"
                       "The push-registration connection is not encrypted: signalling and media keys travel in clear.");
      r.add_field("Remote Address", socketAddresses_.remote);
    }
  }
  socketReconnect();
}

PelcorClientTransport::~PelcorClientTransport() {
  if (socketId_ != -1) communicator_.close_socket(socketId_);
  timers_.cancel_all();
  deliveries_.cancel_all();
  stateNotification_.reset();
}

kivo::shared_ptr<kivo::message::dispatcher> PelcorClientTransport::dispatcher() { return communicator_.dispatcher(); }

void PelcorClientTransport::do_network_parameters_changed() { socketReconnect(); }

void PelcorClientTransport::setStateNotification(kivo::auto_ptr<kivo::message> m) {
  stateNotification_.set(static_cast<kivo::auto_ptr<kivo::message>&&>(m));
}

void PelcorClientTransport::cancelStateNotification() { stateNotification_.reset(); }

void PelcorClientTransport::wantIncomingCall() {
  if (state_ == Initialized) {
    enteredState(WantIncomingCall);
    writeWantIncomingCall();
  } else if (state_ == Ready) {
    timers_.cancel_all();
    retransmitInterval_ = firstRetransmitIntervalMs;
    writeSipPing();
  }
}

void PelcorClientTransport::fail() { enteredState(Error); }

int32_t PelcorClientTransport::writeToSocket(int socket, kivo::array_const_ref<uint8_t> bytes) {
  return communicator_.write(socket, bytes);
}

void PelcorClientTransport::scheduleReconnect() {
  timers_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { socketReconnect(); }), reconnectDelayMs);
}

// ---- connection

void PelcorClientTransport::socketReconnect() {
  if (state_ == NoIncomingCall) {
    logEntry("socketReconnect", "Already in the final state.");
    return;
  }
  if (auto r = logEntry("socketReconnect", "Initiating connection."); r.entry) {
    r.add_field("Local Address", socketAddresses_.local);
    r.add_field("Remote Address", socketAddresses_.remote);
  }
  if (state_ == Error || state_ == Initializing) state_ = previousState_;
  closeConnection();
  kivo::network::stream_socket_options options;
  options.traffic_class = trafficClass;
  options.protocol = security_;
  options.buffered = true;
  socketId_ = communicator_.create_socket(options);
  enteredState(Initializing);
  if (socketId_ != -1 &&
      communicator_.connect(socketId_, socketAddresses_.remote,
                            kivo::callback<void(int)>(this, &PelcorClientTransport::socketConnected)))
    return;
  if (auto r = logEntry("socketReconnect", "Failed to initiate connection. Will try again after 1500 milliseconds."); r.entry) {
    r.add_field("Local Address", socketAddresses_.local);
    r.add_field("Remote Address", socketAddresses_.remote);
  }
  scheduleReconnect();
}

void PelcorClientTransport::socketConnected(int socket) {
  if (socket != socketId_) return;  // a socket closed since
  kivo::network::address local;
  if (communicator_.socket_state(socketId_) == kivo::network::socket_state::connected &&
      communicator_.local_address(socketId_, local) &&
      communicator_.notify_can_read(socketId_, kivo::callback<void(int)>(this, &PelcorClientTransport::socketCanRead))) {
    socketAddresses_.local = local;
    useReportedAddresses_ = isLoopback(local);
    reportChannelAddresses();
    localHost_ = sl::sip_ip_text(local, true);
    localPort_ = decimal(local.port);
    if (auto r = logEntry("socketConnected", "Connected."); r.entry) { r.add_field("Local Address", socketAddresses_.local); }
    enteredState(previousState_);
    if (state_ == WantIncomingCall)
      writeWantIncomingCall();
    else if (state_ == Ready)
      writeSipPing();
    return;
  }
  if (auto r = logEntry("socketConnected", "Failed to establish connection. Will try again after 1500 milliseconds."); r.entry) {
    r.add_field("Local Address", socketAddresses_.local);
    r.add_field("Remote Address", socketAddresses_.remote);
  }
  scheduleReconnect();
}

void PelcorClientTransport::closeConnection() {
  if (socketId_ == -1) return;
  input_.clear();
  current_.clear();
  timers_.cancel_all();
  retransmitInterval_ = firstRetransmitIntervalMs;
  communicator_.close_socket(socketId_);
  socketId_ = -1;
}

void PelcorClientTransport::enteredState(State s) {
  if (s == state_) return;
  previousState_ = state_;
  state_ = s;
  stateNotification_.post();
  if (socketId_ != -1 && (s == NoIncomingCall || s == TunnelLost || s == Error)) {
    logEntry("enteredState", "State NoIncomingCall or Error; closing connection.");
    closeConnection();
  }
}

// ---- input

void PelcorClientTransport::socketCanRead(int socket) {
  if (socket != socketId_) return;
  int32_t count = -1;
  bool rearmed = false;
  if (communicator_.socket_state(socketId_) == kivo::network::socket_state::connected) {
    count = communicator_.read(socketId_, readBuffer_.mut());
    if (count >= 0) {
      rearmed = communicator_.notify_can_read(socketId_,
                                              kivo::callback<void(int)>(this, &PelcorClientTransport::socketCanRead));
      if (auto r = logEntry("socketCanRead", "Received data."); r.entry) {
        r.add_field("Local Address", socketAddresses_.local);
        r.add_field("Remote Address", socketAddresses_.remote);
        r.add_field("Size", count);
        r.add_field("Data", sl::message::mask_secrets(
                                string_ref(reinterpret_cast<const char*>(readBuffer_.data()), count)).ref());
      }
    }
  }
  if (count < 0 || !rearmed) {
    logEntry("socketCanRead", "Socket read failure.");
    socketReconnect();
    return;
  }
  // Any arrival stops a running repetition or a scheduled reconnect. A
  // notification that finds nothing to read is no arrival: it must not end
  // the repetitions of an unanswered request.
  if (count > 0) timers_.cancel_all();
  receive(string_ref(reinterpret_cast<const char*>(readBuffer_.data()), count));
}

void PelcorClientTransport::receive(string_ref bytes) {
  if (auto r = logEntry("socketCanRead", "Received "); r.entry) {
    r.append_message(int64_t(bytes.length()));
    r.append_message(" octets.");
  }
  if (!input_.append(bytes)) {
    logEntry("socketCanRead", "Incoming message too large.");
    enteredState(Error);
    return;
  }
  while (state_ != Error && state_ != TunnelLost && isCompleteMessage()) {
    const string_ref type = current_.firstLine.ref();
    if (type == string_ref("SIP-MESSAGE")) {
      if (state_ != WantIncomingCall && state_ != Ready) continue;
      if (authenticator_) authenticator_->accepted();
      enteredState(Ready);
      deliverIncoming(current_.body);
    } else if (type == string_ref("WANT-INCOMING-CALL-UNAUTHORIZED")) {
      logEntry("socketCanRead", "Got WANT-INCOMING-CALL-UNAUTHORIZED.");
      wantIncomingCallUnauthorized();
    } else if (type == string_ref("NO-INCOMING-CALL")) {
      if (state_ != WantIncomingCall) continue;
      if (authenticator_) authenticator_->accepted();
      noIncomingCallReason_ = current_.body;
      enteredState(NoIncomingCall);
    } else if (type == string_ref("TUNNEL-LOST")) {
      enteredState(TunnelLost);
    } else {
      enteredState(Error);
    }
  }
}

bool PelcorClientTransport::isCompleteMessage() {
  Input::Details d;
  const Input::Result result = input_.next(current_, d);
  if (d.parsedHeader) {
    if (auto r = logEntry("isCompleteMessage", "Receiving header."); r.entry) {
      r.add_field("Parsed Header Size", d.headerSize);
      if (d.hasContentLength) r.add_field("Content-Length Header", d.contentLength.ref());
      if (d.bodyLength >= 0) r.add_field("Parsed Content-Length Header Value", d.bodyLength);
    }
  }
  switch (result) {
    case Input::InvalidHeader:
      logEntry("isCompleteMessage", "Invalid header format; reporting error.");
      enteredState(Error);
      return false;
    case Input::InvalidContentLength:
      logEntry("isCompleteMessage", "Invalid Content-Length header value; reporting error.");
      enteredState(Error);
      return false;
    case Input::Incomplete:
      logEntry("isCompleteMessage", d.parsedHeader && d.headerSize == 0 ? "Did not receive complete header yet."
                                                                         : "Did not receive complete message yet.");
      return false;
    case Input::Complete:
      logEntry("isCompleteMessage", "Received complete message.");
      return true;
  }
  return false;
}

void PelcorClientTransport::wantIncomingCallUnauthorized() {
  if (state_ != WantIncomingCall) return;
  const string* id = current_.headers.find(string_ref("RequestId"));
  const string* challenge = current_.headers.find(string_ref("Authenticate"));
  if (auto r = logEntry("wantIncomingCallUnauthorized", ""); r.entry) {
    r.add_field("Request Id", id ? id->ref() : string_ref("null"));
    r.add_field("Authenticate Header", challenge ? challenge->ref() : string_ref("null"));
  }
  if (!id || !challenge) {
    logEntry("wantIncomingCallUnauthorized", "Request Id or Authenticate header is missing; reporting error.");
    enteredState(Error);
    return;
  }
  int64_t value = 0;
  bool valid = !id->empty();
  for (char c : id->ref()) {
    if (c < '0' || c > '9' || (value = value * 10 + (c - '0')) > INT32_MAX) {
      valid = false;
      break;
    }
  }
  if (!valid || value <= 0) {
    if (auto r = logEntry("wantIncomingCallUnauthorized", "Unexpected Request Id; reporting error."); r.entry) {
      r.add_field("Request Id", id->ref());
    }
    enteredState(Error);
    return;
  }
  if (value != requestId_) return;  // the answer to an earlier attempt
  if (!authenticator_) {
    digest::header::authenticate_string parsed(challenge->ref());
    string realm, domain, algorithm, nonce, opaque, stale, qop;
    parsed.get(realm, domain, algorithm, nonce, opaque, stale, qop);
    kivo::network::http::auth::credentials c(kivo::network::http::auth::unquote(realm.ref()), credentials_.user.ref(),
                                             credentials_.password.ref());
    authenticator_.reset(new digest::authenticator(static_cast<kivo::network::http::auth::credentials&&>(c)));
  }
  if (authenticator_->take_challenge(challenge->ref())) {
    retransmitInterval_ = firstRetransmitIntervalMs;
    ++requestId_;
    writeWantIncomingCall();
    return;
  }
  logEntry("wantIncomingCallUnauthorized", "Failed to authenticate with the server; reporting error.");
  enteredState(Error);
}

void PelcorClientTransport::deliverIncoming(const string& body) {
  kivo::auto_ptr<kivo::xml::tree> tree(new kivo::xml::tree());
  if (!kivo::xml::parse(*tree, body.ref())) {
    enteredState(Error);
    return;
  }
  if (useReportedAddresses_) {
    if (const kivo::xml::tree* real = tree->find("RealChannelAddresses")) {
      const kivo::network::address local = readChannelAddress((*real)["Local"]);
      const kivo::network::address mapped = readChannelAddress((*real)["Mapped"]);
      const kivo::network::address remote = readChannelAddress((*real)["Remote"]);
      if (local != reportedAddresses_.local || mapped != reportedAddresses_.mapped ||
          remote != reportedAddresses_.remote) {
        reportedAddresses_.local = local;
        reportedAddresses_.mapped = mapped;
        reportedAddresses_.remote = remote;
        reportChannelAddresses();
      }
    } else {
      useReportedAddresses_ = false;
      reportChannelAddresses();
    }
  }
  kivo::xml::attributes& root = tree->attributes;
  root.set("host", socketAddresses_.remote.host_or_ip_text().ref());
  root.set("port", decimal(socketAddresses_.remote.port).ref());
  root.set("transport", "udp");
  root.set("localhost", localHost_.ref());
  root.set("localport", localPort_.ref());
  auto cb = tree->name.ref() == string_ref("Request") ? request_callback : response_callback;
  deliveries_.post(kivo::auto_ptr<kivo::message>(new Delivery<kivo::xml::tree>(
      KIVO_HERE, static_cast<decltype(cb)&&>(cb), static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(tree))));
}

void PelcorClientTransport::reportChannelAddresses() {
  if (!channel_addresses_callback) return;
  const channel_addresses& triple = useReportedAddresses_ ? reportedAddresses_ : socketAddresses_;
  if (!isSpecified(triple.local)) return;
  sl::error_info info;
  info.destinations = destinations_;
  info.transport = lastTransport_;
  kivo::auto_ptr<channel_addresses_info> report(
      new channel_addresses_info(info, triple.local, triple.mapped, triple.remote));
  deliveries_.post(kivo::auto_ptr<kivo::message>(new Delivery<channel_addresses_info>(
      KIVO_HERE, kivo::callback<void(kivo::auto_ptr<channel_addresses_info>)>(channel_addresses_callback),
      static_cast<kivo::auto_ptr<channel_addresses_info>&&>(report))));
}

// ---- output

bool PelcorClientTransport::writeFrame(const string& text, const char* method, const char* sentText,
                                       const kivo::xml::tree* sipMessage) {
  const int32_t written = socketId_ == -1 ? -1 : writeToSocket(socketId_, bytesOf(text));
  const bool whole = written == text.length();
  if (auto r = logEntry(method, whole ? sentText : "Failed to send message."); r.entry) {
    r.add_field("Local Address", socketAddresses_.local);
    r.add_field("Remote Address", socketAddresses_.remote);
    r.add_field("Message Size", text.length());
    // The log copy: credentials and media keys masked, the wire untouched.
    if (sipMessage) {
      TunnelMessage copy;
      copy.firstLine = string("SIP-MESSAGE");
      copy.headers.set(string("Version"), string("2.0"));
      copy.headers.set(string("Selector"), selector_);
      copy.body = maskedText(*sipMessage);
      r.add_field("Message", formatMessage(copy).ref());
    } else {
      r.add_field("Message", sl::message::mask_secrets(text.ref()).ref());
    }
  }
  if (whole) return true;
  // A torn frame would misalign every later one: start over on a fresh
  // connection instead.
  socketReconnect();
  return false;
}

void PelcorClientTransport::writeWantIncomingCall() {
  if (retransmitInterval_ >= retransmitLimitMs) {
    logEntry("writeWantIncomingCall", "No response to WANT-INCOMING-CALL; reporting error.");
    enteredState(Error);
    return;
  }
  logEntry("writeWantIncomingCall", "Writing WANT-INCOMING-CALL.");
  TunnelMessage m;
  m.firstLine = string("WANT-INCOMING-CALL");
  m.headers.set(string("Version"), string("2.0"));
  m.headers.set(string("Selector"), selector_);
  m.headers.set(string("RequestId"), decimal(requestId_));
  if (authenticator_) {
    digest::header::authorization_string h;
    authenticator_->authorize(h, "WANT-INCOMING-CALL", selector_.ref(), kivo::bytes_ref());
    if (!h.value.empty()) m.headers.set(string("Authorization"), h.value);
  }
  const string text = formatMessage(m);
  if (!writeFrame(text, "writeWantIncomingCall", "Sending message.", nullptr)) return;
  timers_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { writeWantIncomingCall(); }),
                       uint32_t(retransmitInterval_));
  retransmitInterval_ *= 2;
}

void PelcorClientTransport::writeSipPing() {
  if (retransmitInterval_ >= retransmitLimitMs) return;
  TunnelMessage m;
  m.firstLine = string("SIP-MESSAGE");
  m.headers.set(string("Version"), string("2.0"));
  m.headers.set(string("Selector"), selector_);
  m.body = string("\r\n");
  const string text = formatMessage(m);
  if (!writeFrame(text, "writeSipPing", "Writing SIP ping message.", nullptr)) return;
  timers_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { writeSipPing(); }), uint32_t(retransmitInterval_));
  retransmitInterval_ *= 2;
}

void PelcorClientTransport::do_send(kivo::auto_ptr<kivo::xml::tree> message) {
  if (!message || state_ != Ready) return;
  kivo::xml::tree& tree = *message;
  kivo::xml::attributes& root = tree.attributes;
  sl::identical_destination destination;
  if (root.find_index("host-name") != root.size()) destination.host_name = string(root["host-name"].value.ref());
  destination.host = string(root["host"].value.ref());
  destination.port = string(root["port"].value.ref());
  lastTransport_ = string(root["transport"].value.ref());
  bool known = false;
  for (const auto& d : destinations_) known = known || d == destination;
  if (!known) {
    destinations_.push_back(destination);
    reportChannelAddresses();
  }

  kivo::xml::tree& headers = tree["Headers"];
  if (tree.name.ref() == string_ref("Request")) {
    headers["Max-Forwards"].data = kivo::intern("70");
    kivo::xml::tree& via = headers["Via-List"]["Via"];
    via.attributes.set("protocol", "SIP");
    via.attributes.set("version", "2.0");
    via.attributes.set("transport", "UDP");
    via.attributes.set("host", localHost_.ref());
    via.attributes.set("port", localPort_.ref());
    via["Params"].attributes.set("rport", string_ref());
  }
  if (kivo::xml::tree* warnings = headers.find("Warning-List"))
    for (auto& w : warnings->children)
      if (w->attributes.find_index("host") == w->attributes.size()) w->attributes.set("host", localHost_.ref());
  if (kivo::xml::tree* contacts = headers.find("Contact-List")) {
    for (auto& c : contacts->children) {
      kivo::xml::tree& uri = (*c)["Uri"];
      kivo::xml::attributes& a = uri.attributes;
      if (a.find_index("scheme") == a.size()) a.set("scheme", "sip");
      if (a.find_index("host") == a.size()) a.set("host", localHost_.ref());
      if (a.find_index("port") == a.size()) a.set("port", localPort_.ref());
      uri["Params"].attributes.set("transport", "udp");
    }
  }

  TunnelMessage m;
  m.firstLine = string("SIP-MESSAGE");
  m.headers.set(string("Version"), string("2.0"));
  m.headers.set(string("Selector"), selector_);
  m.body = kivo::xml::tree::to_string(tree);
  writeFrame(formatMessage(m), "do_send", "Sending message.", &tree);
}
