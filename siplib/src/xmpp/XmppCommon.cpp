#include "XmppCommon.h"

#include "kivo_array.h"
#include "kivo_random_fortuna.h"

using kivo::string;
using kivo::string_ref;

namespace Xmpp {

const PrefixRow PrefixTable[PrefixCount] = {
    {Ns::Streams, "stream"},
    {Ns::Client, "jabber-client"},
    {"jabber:iq:roster", "roster"},
    {Ns::Tls, "xmpp-tls"},
    {Ns::Sasl, "xmpp-sasl"},
    {Ns::Bind, "xmpp-bind"},
    {Ns::Session, "xmpp-session"},
    {"http://jabber.org/protocol/caps", "jabber-caps"},
    {"http://jabber.org/protocol/disco#info", "disco"},
    {"urn:xmpp:receipts", "receipts"},
    {"urn:xmpp:jingle:1", "jin"},
    {"urn:xmpp:jingle:apps:rtp:1", "rtp"},
    {"urn:xmpp:jingle:transports:ice-udp:1", "iudp"},
    {"urn:xmpp:jingle:transports:raw-udp:1", "rudp"},
    {Ns::LegacyP2p, "p2p"},
    {Ns::OwnIce, "vantrel"},
};

namespace {

int32_t find(string_ref text, char c, int32_t from, int32_t end) {
  for (int32_t i = from; i < end; ++i)
    if (text[i] == c) return i;
  return -1;
}

string_ref slice(string_ref text, int32_t from, int32_t to) { return string_ref(text.data() + from, to - from); }

struct ConditionRow {
  const char* condition;
  const char* type;
};

const ConditionRow Conditions[StanzaError::Count] = {
    {"bad-request", "modify"},
    {"conflict", "cancel"},
    {"feature-not-implemented", "cancel"},
    {"forbidden", "auth"},
    {"gone", "modify"},
    {"internal-server-error", "wait"},
    {"item-not-found", "cancel"},
    {"jid-malformed", "modify"},
    {"not-acceptable", "modify"},
    {"not-allowed", "cancel"},
    {"not-authorized", "auth"},
    {"payment-required", "auth"},
    {"recipient-unavailable", "wait"},
    {"redirect", "modify"},
    {"registration-required", "auth"},
    {"remote-server-not-found", "cancel"},
    {"remote-server-timeout", "wait"},
    {"resource-constraint", "wait"},
    {"service-unavailable", "cancel"},
    {"subscription-required", "auth"},
    {"undefined-condition", "cancel"},
    {"unexpected-request", "wait"},
};

const char* const MessageTypes[] = {"normal", "chat", "error", "groupchat", "headline"};

string_ref localName(string_ref name) {
  for (int32_t i = name.size() - 1; i >= 0; --i)
    if (name[i] == ':') return slice(name, i + 1, name.size());
  return name;
}

void maskAttribute(kivo::xml::tree& t, string_ref name) {
  const int32_t i = t.attributes.find_index(name);
  if (i < t.attributes.size()) t.attributes.at(i).value = kivo::stable_string(string_ref("***"));
}

}  // namespace

bool Jid::parse(string_ref text) {
  const int32_t n = text.size();
  const int32_t slash = find(text, '/', 0, n);
  const int32_t end = slash < 0 ? n : slash;
  resource = slash < 0 ? string() : string(slice(text, slash + 1, n));
  const int32_t at = find(text, '@', 0, end);
  int32_t start = 0;
  if (at >= 0) {
    const int32_t colon = find(text, ':', 0, at);
    if (colon >= 0) start = colon + 1;
    node = string(slice(text, start, at));
    domain = string(slice(text, at + 1, end));
  } else {
    // Only the scheme is skipped here: a domain may hold colons (an IPv6
    // literal).
    const string_ref scheme("xmpp:");
    if (end >= scheme.size() && slice(text, 0, scheme.size()) == scheme) start = scheme.size();
    node = string();
    domain = string(slice(text, start, end));
  }
  return true;
}

string Jid::toString(string_ref withResource) const {
  string out;
  if (!node.empty()) {
    out.append(node);
    out.append('@');
  }
  out.append(domain);
  if (!withResource.empty()) {
    out.append('/');
    out.append(withResource);
  }
  return out;
}

void Jid::clear() noexcept {
  node.clear();
  domain.clear();
  resource.clear();
}

string_ref StanzaError::condition(int32_t index) noexcept {
  return index >= 0 && index < Count ? string_ref(Conditions[index].condition) : string_ref();
}

string_ref StanzaError::type(int32_t index) noexcept {
  return index >= 0 && index < Count ? string_ref(Conditions[index].type) : string_ref();
}

string_ref TextMessage::typeText(int32_t type) noexcept {
  return type >= Normal && type <= Headline ? string_ref(MessageTypes[type]) : string_ref("bug");
}

bool TextMessage::parseType(string_ref text, Type& type) noexcept {
  for (int32_t i = Normal; i <= Headline; ++i)
    if (text == string_ref(MessageTypes[i])) {
      type = static_cast<Type>(i);
      return true;
    }
  return false;
}

string newStanzaId() {
  uint8_t bytes[4];
  kivo::random::fortuna::generate(kivo::array_ref<uint8_t>(bytes, 4));
  static const char digits[] = "0123456789ABCDEF";
  string out;
  for (uint8_t b : bytes) {
    out.append(digits[b >> 4]);
    out.append(digits[b & 15]);
  }
  return out;
}

void maskSecrets(kivo::xml::tree& stanza) {
  kivo::array<kivo::xml::tree*> pending;
  pending.push_back(&stanza);
  while (!pending.empty()) {
    kivo::xml::tree* t = pending.back();
    pending.pop_back();
    const string_ref local = localName(t->name);
    if (local == string_ref("crypto")) maskAttribute(*t, "key-params");
    if (local == string_ref("transport")) maskAttribute(*t, "pwd");
    if (local == string_ref("candidate")) maskAttribute(*t, "password");
    if ((local == string_ref("auth") || local == string_ref("response")) && !t->data.empty())
      t->data = kivo::stable_string(string_ref("***"));
    for (auto& c : t->children) pending.push_back(c.get());
  }
}

}  // namespace Xmpp
