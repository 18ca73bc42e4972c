#include "Sip_OutgoingTextMessage.h"

#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_format.h"
#include "kivo_net_sip_layer_message.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace sip_error = kivo::network::sip::error;

// ---------------------------------------------------------------------------
// TextMessage

kivo::auto_ptr<TextMessage> TextMessage::create() { return kivo::auto_ptr<TextMessage>(new TextMessage); }

string TextMessage::charset() const {
  for (const Address::Parameter& p : contentType.parameters)
    if (kivo::equals_ignore_case(p.name, "charset")) return string(string_ref(p.value));
  return string("UTF-8");
}

int32_t TextMessage::setText(kivo::convert::charset target, string_ref text, kivo::convert::charset source) {
  contentType.type = "text/plain";
  contentType.parameters.clear();
  contentType.parameters.push_back(
      Address::Parameter{kivo::stable_string("charset"), kivo::stable_string(kivo::convert::charset_name(target))});
  body.clear();
  return kivo::convert::transcode(body, target, kivo::bytes_ref(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                  source, '?');
}

tree& TextMessage::toLoggingXml(tree& node) const {
  node.attributes.set("Timestamp", string_ref(kivo::convert::int64_to_text(timestamp)));
  node.attributes.set("SizeOfBody", string_ref(kivo::convert::int_to_text(body.size())));
  peer.toLoggingXml(node.add("Contact"));
  contentType.toLoggingXml(node.add("ContentType"));
  node.add(headers).name = kivo::stable_string("Headers");
  tree& p = node.add("Pelcor");
  p.attributes.set("Timestamp", string_ref(pelcor.Timestamp));
  p.attributes.set("TimestampNow", string_ref(pelcor.TimestampNow));
  p.attributes.set("Serial", string_ref(pelcor.Serial));
  return node;
}

// ---------------------------------------------------------------------------
// OutgoingTextMessage

OutgoingTextMessage::~OutgoingTextMessage() = default;

string_ref OutgoingTextMessage::stateName(int32_t state) noexcept {
  switch (state) {
    case Trying:
      return "Trying";
    case Delivered:
      return "Delivered";
    case Unauthorized:
      return "Unauthorized";
    case Error:
      return "Error";
    default:
      return "!!!";
  }
}

OutgoingTextMessage::Standard::Standard(Shared& shared, kivo::auto_ptr<TextMessage> message,
                                        kivo::auto_ptr<Address> identity)
    : shared_(shared), message_(std::move(message)), stateChanged_(shared.dispatcher()) {
  shared_.addReference();
  if (identity) {
    ids_.reset(new CallerIds);
    ids_->fromTo = *identity;
  }
  start();
}

OutgoingTextMessage::Standard::Standard(Shared& shared, kivo::auto_ptr<TextMessage> message, Relay)
    : shared_(shared), message_(std::move(message)), stateChanged_(shared.dispatcher()), relay_(true) {
  shared_.addReference();
  start();
}

kivo::auto_ptr<OutgoingTextMessage::Standard> OutgoingTextMessage::Standard::relay(Shared& shared,
                                                                                  kivo::auto_ptr<TextMessage> message) {
  return kivo::auto_ptr<Standard>(new Standard(shared, std::move(message), Relay(0)));
}

void OutgoingTextMessage::Standard::start() {
  tree uri(string_ref("Uri"));
  message_->peer.writeUri(uri, shared_.sipScheme());
  send(createMESSAGE(uri, !relay_));
}

OutgoingTextMessage::Standard::~Standard() {
  request_.reset();  // cancels a request in progress and withdraws its results
  stateChanged_.reset();
  shared_.releaseReference();
}

void OutgoingTextMessage::Standard::notifyStateChanged(kivo::auto_ptr<kivo::message> m) { stateChanged_.set(std::move(m)); }

void OutgoingTextMessage::Standard::cancelStateChanged() { stateChanged_.reset(); }

namespace {

// The whole-seconds header and, for a text with a fraction, the precise one.
void setPelcorHeaders(tree& headers, const string& value, string_ref whole, string_ref precise) {
  if (value.empty()) return;
  const int32_t dot = value.find('.');
  if (dot < 0 || dot >= value.size()) {
    headers[whole].data = kivo::stable_string(string_ref(value));
    return;
  }
  headers[whole].data = kivo::stable_string(value.ref().sub(0, dot));
  headers[precise].data = kivo::stable_string(string_ref(value));
}

bool firstRouteIsOutboundProxy(const RouteList& routes) {
  return !routes.empty() && text::attr(routes[0], "role") == string_ref("outbound-proxy");
}

}  // namespace

// towardsTarget: a message to another domain goes to the target's host
// rather than to the first route.
kivo::auto_ptr<tree> OutgoingTextMessage::Standard::createMESSAGE(const tree& uri, bool towardsTarget) {
  kivo::auto_ptr<tree> request = shared_.newRequest(shared_.getCurrentRouteSet(), "MESSAGE", ids_.get());
  const string_ref host = text::attr(uri, "host");
  const string& domain = shared_.getSettings().Domain;
  const bool sameDomain = host.size() == domain.size() && kivo::equals_ignore_case(host, domain);
  if (towardsTarget && !sameDomain) {
    if (shared_.getSettings().Optional.EnableDnsNaptrForInterdomainCalls) {
      const int32_t i = text::indexOf(*request, "transport");
      if (i >= 0) request->attributes.remove(i);
    }
    Shared::updateHostPortTransport(*request, uri);
  }
  request->attributes.set("uri", string_ref(shared_.formatUri(uri)));
  tree& headers = (*request)["Headers"];
  tree& to = headers["To"];
  to.remove_all("Uri");
  to.add(uri);

  const tree* callId = message_->headers.find("Call-ID");
  if (callId && !callId->data.empty())
    headers["Call-ID"].data = callId->data;
  else
    headers["Call-ID"].data = kivo::stable_string(string_ref(shared_.newCallId()));

  if (!relay_) {
    setPelcorHeaders(headers, message_->pelcor.Timestamp, "X-Pelcor-Timestamp", "X-Pelcor-Precise-Timestamp");
    setPelcorHeaders(headers, message_->pelcor.TimestampNow, "X-Pelcor-Timestamp-Now",
                     "X-Pelcor-Precise-Timestamp-Now");
  }
  message_->contentType.write(headers["Content-Type"]);

  // Extra headers never replace one the request already has, but are all
  // added otherwise, duplicates included.
  const int32_t existing = headers.child_count();
  for (int32_t i = 0; i < message_->headers.child_count(); ++i) {
    const tree& extra = message_->headers.child(i);
    bool present = false;
    for (int32_t j = 0; j < existing && !present; ++j) present = headers.child(j).name == extra.name;
    if (!present) headers.add(extra);
  }
  (*request)["Body"].data = kivo::stable_string(string_ref(message_->body));
  return request;
}

void OutgoingTextMessage::Standard::send(kivo::auto_ptr<tree> request) {
  request_ = shared_.writeClientRequest(
      std::move(request), [this] { return nextSequenceNumber(); },
      [this](kivo::auto_ptr<tree> req, kivo::auto_ptr<tree> resp) { responseHandler(std::move(req), std::move(resp)); },
      [this](kivo::shared_ptr<const kivo::error_stack> e) { errorHandler(std::move(e)); });
}

void OutgoingTextMessage::Standard::responseHandler(kivo::auto_ptr<tree>, kivo::auto_ptr<tree> response) {
  const string_ref code = text::attr(*response, "code");
  code_ = code;
  phrase_ = text::attr(*response, "phrase");
  if (code.empty() || code[0] == '1') return;
  request_.reset();
  if (code[0] == '2') {
    keepHeaders(*response);
    setState(Delivered);
    return;
  }
  if (code[0] == '3') {
    const tree* contact = response->find("Headers", "Contact-List", "Contact");
    const tree* uri = contact ? contact->find("Uri") : nullptr;
    ++redirectionCount_;
    if (redirectionCount_ > 3 || !uri) {
      keepHeaders(*response);
      setError(sip_error::redirection_failure, KIVO_HERE,
               string(uri ? "Too many redirections." : "Missing Contact header."));
      return;
    }
    // With an outbound proxy the redirected request passes it like the
    // first one; otherwise it goes straight to the new target.
    const bool viaProxy = firstRouteIsOutboundProxy(shared_.getCurrentRouteSet());
    kivo::auto_ptr<tree> next = createMESSAGE(*uri, !viaProxy && !relay_);
    if (!viaProxy) {
      next->attributes.set("host", text::attr(*uri, "host"));
      const string_ref port = text::attr(*uri, "port");
      next->attributes.set("port", port.empty() ? string_ref("5060") : port);
    }
    send(std::move(next));
    return;
  }
  if (shared_.isUnauthorizedCode(code)) {
    keepHeaders(*response);
    setState(Unauthorized);
    return;
  }
  if (relay_) {
    keepHeaders(*response);
    setError(sip_error::general, KIVO_HERE, kivo::format("SIP/2.0 %{} %{}", code, phrase_));
    return;
  }
  kivo::network::sip::layer::message::writer_options options;
  options.unescaped_hash_in_user =
      shared_.getSettings().Optional.TransportLayer.MessageFormat.IsUserUnreservedOverride.Hash ? 1 : 0;
  string wire;
  kivo::network::sip::layer::message::write_message(wire, *response, &options);
  // Credentials never reach an error text.
  string masked = kivo::network::sip::layer::message::mask_secrets(wire);
  masked.replace_all("\r\n", "\n");
  keepHeaders(*response);
  setError(sip_error::general, KIVO_HERE, std::move(masked));
}

void OutgoingTextMessage::Standard::errorHandler(kivo::shared_ptr<const kivo::error_stack> errors) {
  request_.reset();
  if (state_ == Error) return;
  errors_ = errors ? *errors : kivo::error_stack();
  setState(Error);
}

void OutgoingTextMessage::Standard::setError(int32_t code, const kivo::location& at, string text) {
  if (state_ == Error) return;
  errors_.push(code, sip_error::domain(), at, std::move(text));
  setState(Error);
}

void OutgoingTextMessage::Standard::keepHeaders(tree& response) {
  if (tree* h = response.find("Headers")) {
    headers_ = std::move(*h);
    headers_.name = kivo::stable_string("Headers");
  }
}

void OutgoingTextMessage::Standard::setState(int32_t state) {
  if (state == state_) return;
  state_ = state;
  stateChanged_.post();
}

tree& OutgoingTextMessage::Standard::toLoggingXml(tree& node) const {
  node.attributes.set("State", stateName(state_));
  node.attributes.set("StateChanged", stateChanged_.has_message() ? string_ref("armed") : string_ref("not armed"));
  node.attributes.set("NextSeq", string_ref(kivo::convert::uint_to_text(nextSeq_)));
  node.attributes.set("RedirectionCount", string_ref(kivo::convert::int_to_text(redirectionCount_)));
  node.attributes.set("RequestInProgress", request_ ? string_ref("Yes") : string_ref("No"));
  if (message_)
    message_->toLoggingXml(node.add("Message"));
  else
    node.add("Message", "null");
  if (ids_)
    ids_->toLoggingXml(node.add("From"));
  else
    node.add("From", "null");
  node.add(headers_);
  return node;
}

}  // namespace Sip
