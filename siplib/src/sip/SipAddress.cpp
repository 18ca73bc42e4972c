#include "SipAddress.h"

#include "SipSettings.h"
#include "kivo_convert.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace Sip {

using kivo::stable_string;
using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

stable_string interned(string_ref text) { return stable_string(text); }

void write_parameters(tree& node, const Address::Parameters& list) {
  for (const Address::Parameter& p : list) node.attributes.set(p.name, p.value);
}

string strip_quotes(string_ref v) {
  if (v.size() >= 2 && v[0] == '"' && v[v.size() - 1] == '"') return string(string_ref(v.data() + 1, v.size() - 2));
  return string(v);
}

const tree* header_node(const tree& message, string_ref name) {
  const tree& headers = message["Headers"];
  if (const tree* h = headers.find(name)) return h;
  string list(name);
  list.append("-List");
  if (const tree* l = headers.find(list); l && l->child_count() > 0) return &l->child(0);
  return nullptr;
}

}  // namespace

Address::Address(const Settings& s)
    : displayName(interned(s.Optional.UserDisplayName)),
      user(interned(s.UserName)),
      host(interned(s.Domain)),
      port(interned(s.Optional.DomainPort)) {}

bool Address::isEmpty() const noexcept {
  return scheme.empty() && displayName.empty() && user.empty() && userParameters.empty() && host.empty() &&
         port.empty() && uriParameters.empty();
}

void Address::swap(Address& o) noexcept {
  scheme.swap(o.scheme);
  displayName.swap(o.displayName);
  user.swap(o.user);
  userParameters.swap(o.userParameters);
  host.swap(o.host);
  port.swap(o.port);
  uriParameters.swap(o.uriParameters);
}

bool operator==(const Address& a, const Address& b) noexcept {
  return a.scheme == b.scheme && a.displayName == b.displayName && a.user == b.user && a.host == b.host &&
         a.port == b.port && a.userParameters == b.userParameters && a.uriParameters == b.uriParameters;
}

void Address::assignParameters(const tree& node, Parameters& into) {
  into.clear();
  for (int32_t i = node.attributes.size() - 1; i >= 0; --i) {
    const kivo::xml::attribute& a = node.attributes.at(i);
    bool replaced = false;
    for (Parameter& p : into)
      if (p.name == a.name) {
        p.value = a.value;
        replaced = true;
      }
    if (!replaced) into.push_back(Parameter{a.name, a.value});
  }
}

void Address::assignFromUri(const tree& uri, string_ref defaultScheme) {
  const string_ref s = uri.attributes["scheme"].value;
  scheme = interned(s.empty() ? defaultScheme : s);
  user = uri.attributes["user"].value;
  host = uri.attributes["host"].value;
  port = uri.attributes["port"].value;
  assignParameters(uri["UserParams"], userParameters);
  assignParameters(uri["Params"], uriParameters);
}

void Address::assignFromNameAddr(const tree& node, string_ref defaultScheme) {
  displayName = node.attributes["display-name"].value;
  assignFromUri(node["Uri"], defaultScheme);
}

void Address::assignFromHeader(const tree& message, string_ref header, string_ref defaultScheme) {
  const tree* node = header_node(message, header);
  if (!node) {
    Address().swap(*this);
    return;
  }
  assignFromNameAddr(*node, defaultScheme);
}

tree& Address::writeUri(tree& uri, string_ref defaultScheme) const {
  uri.attributes.set("scheme", scheme.empty() ? interned(defaultScheme) : scheme);
  uri.attributes.set("user", user);
  uri.attributes.set("host", host);
  if (!port.empty()) uri.attributes.set("port", port);
  if (!userParameters.empty()) write_parameters(uri["UserParams"], userParameters);
  if (!uriParameters.empty()) write_parameters(uri["Params"], uriParameters);
  return uri;
}

tree& Address::writeNameAddr(tree& header, string_ref defaultScheme) const {
  if (!displayName.empty()) header.attributes.set("display-name", displayName);
  writeUri(header["Uri"], defaultScheme);
  return header;
}

string Address::toText(string_ref defaultScheme) const {
  tree uri(string_ref("Uri"));
  writeUri(uri, defaultScheme);
  string out;
  kivo::network::sip::layer::message::write_uri(out, uri, nullptr);
  return out;
}

tree& Address::toLoggingXml(tree& node) const {
  node.attributes.set("Scheme", scheme);
  node.attributes.set("UserDisplayName", displayName);
  node.attributes.set("UserName", user);
  node.attributes.set("Domain", host);
  node.attributes.set("DomainPort", port);
  if (!userParameters.empty()) write_parameters(node["UserParams"], userParameters);
  if (!uriParameters.empty()) write_parameters(node["Params"], uriParameters);
  return node;
}

namespace {
struct member {
  const char* name;
  Address CallerIds::*field;
};
constexpr member caller_id_members[] = {{"FromTo", &CallerIds::fromTo},
                                        {"AssertedIdentity", &CallerIds::assertedIdentity},
                                        {"PreferredIdentity", &CallerIds::preferredIdentity},
                                        {"RemotePartyId", &CallerIds::remotePartyId}};
}  // namespace

string CallerIds::toText() const {
  tree root(string_ref("CallerIds"));
  for (const member& m : caller_id_members)
    if (!(this->*m.field).isEmpty()) (this->*m.field).writeNameAddr(root[m.name], string_ref());
  return tree::to_string(root);
}

tree& CallerIds::toLoggingXml(tree& node) const {
  for (const member& m : caller_id_members)
    if (!(this->*m.field).isEmpty()) (this->*m.field).toLoggingXml(node[m.name]);
  return node;
}

void CallerIds::fromHeaders(const tree& message, string_ref fromToHeader, string_ref defaultScheme) {
  fromTo.assignFromHeader(message, fromToHeader, defaultScheme);
  assertedIdentity.assignFromHeader(message, "P-Asserted-Identity", defaultScheme);
  preferredIdentity.assignFromHeader(message, "P-Preferred-Identity", defaultScheme);
  remotePartyId.assignFromHeader(message, "Remote-Party-ID", defaultScheme);
}

void CallerIds::fromHeadersWithFrom(const tree& message, string_ref defaultScheme) {
  fromHeaders(message, "From", defaultScheme);
}

void CallerIds::fromHeadersWithTo(const tree& message, string_ref defaultScheme) {
  fromHeaders(message, "To", defaultScheme);
}

bool CallerIds::parse(string_ref xmlText) {
  tree root;
  if (!kivo::xml::parse(root, xmlText) || root.name != string_ref("CallerIds")) return false;
  for (const member& m : caller_id_members) {
    if (const tree* node = root.find(m.name))
      (this->*m.field).assignFromNameAddr(*node, string_ref());
    else
      Address().swap(this->*m.field);
  }
  return true;
}

void ContentType::assignFromNode(const tree& header) {
  type = string(header.attributes["type"].value);
  parameters.clear();
  for (const auto& a : header["Params"].attributes.list()) parameters.push_back(Address::Parameter{a->name, a->value});
}

tree& ContentType::write(tree& header) const {
  header.attributes.set("type", string_ref(type));
  tree& params = header["Params"];
  params.attributes.clear();
  for (const Address::Parameter& p : parameters) params.attributes.append(p.name, p.value);
  return header;
}

tree& ContentType::toLoggingXml(tree& node) const {
  node.attributes.set("Type", string_ref(type));
  tree& params = node["Params"];
  for (const Address::Parameter& p : parameters) params.attributes.set(p.name, p.value);
  return node;
}

bool Reason::isSipProtocol() const noexcept { return protocol.size() == 3 && kivo::equals_ignore_case(protocol, "SIP"); }

bool Reason::isSipCause200() const noexcept { return isSipProtocol() && cause == "200"; }

void Reason::fromHeaders(const tree& message) {
  const tree& r = message["Headers"]["Reason-List"]["Reason"];
  protocol = string(r.attributes["protocol"].value);
  cause = string(r["Params"].attributes["cause"].value);
  text = strip_quotes(r["Params"].attributes["text"].value);
}

void Reason::write(tree& message) const {
  tree node(string_ref("Reason"));
  node.attributes.set("protocol", string_ref(protocol));
  tree& params = node.add("Params");
  params.attributes.set("cause", string_ref(cause));
  const int32_t n = text.size();
  const bool already = n >= 2 && text[0] == text[n - 1] && (text[0] == '"' || text[0] == '\'');
  string quoted;
  if (already) {
    quoted = text;
  } else {
    quoted = "\"";
    quoted.append(text);
    quoted.append('"');
  }
  params.attributes.set("text", string_ref(quoted));
  tree& list = message["Headers"]["Reason-List"];
  const int32_t at = list.find_index("Reason");
  if (at >= 0) {
    list.remove(at);
    list.insert(at, node);
  } else {
    list.add(static_cast<tree&&>(node));
  }
}

uint32_t parseExpires(string_ref text, int32_t defaultSeconds) {
  uint64_t v = 0;
  uint32_t value;
  if (kivo::convert::parse_uint(v, 0, 0xFFFFFFFFu, text)) {
    value = uint32_t(v);
  } else {
    bool digits = !text.empty();
    for (char c : text.view()) digits = digits && c >= '0' && c <= '9';
    if (digits) return 86400;
    value = uint32_t(defaultSeconds);
  }
  if (value > 86400) value = 86400;
  if (value <= 30) value = 30;
  return value;
}

uint32_t secondsToMilliseconds(uint32_t seconds) { return (seconds < 2147483u ? seconds : 2147483u) * 1000u; }

bool retryAfterSeconds(const tree& message, int32_t& seconds) {
  const tree* h = message["Headers"].find("Retry-After");
  if (!h) return false;
  int64_t v = 0;
  if (!kivo::convert::parse_int(v, INT32_MIN, INT32_MAX, h->attributes["seconds"].value)) return false;
  seconds = int32_t(v);
  return true;
}

}  // namespace Sip
