#pragma once
// The small records every part of the XMPP client shares: addresses (JIDs),
// the namespaces the client speaks and their canonical prefixes, stanza
// error conditions, message types, stanza ids and the log form of stanzas.
#include <cstdint>

#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Xmpp {

namespace Ns {
inline constexpr const char* Streams = "http://etherx.jabber.org/streams";
inline constexpr const char* Client = "jabber:client";
inline constexpr const char* Tls = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr const char* Sasl = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr const char* Bind = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr const char* Session = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr const char* Stanzas = "urn:ietf:params:xml:ns:xmpp-stanzas";
// The legacy peer-to-peer transport that older clients still offer.
inline constexpr const char* LegacyP2p = "http://www.google.com/transport/p2p";
// Our own ICE transport for Jingle between two of our clients.
inline constexpr const char* OwnIce = "urn:vantrel:jingle:transports:ice:1";
}  // namespace Ns

// One row of the canonical prefix table: every stanza read is renamed so
// that its elements carry these prefixes whatever the sender declared.
struct PrefixRow {
  const char* ns;
  const char* prefix;
};
inline constexpr int32_t PrefixCount = 16;
extern const PrefixRow PrefixTable[PrefixCount];

// An XMPP address: node "@" domain "/" resource.
struct Jid {
  kivo::string node;
  kivo::string domain;
  kivo::string resource;

  // Splits the text; a leading "xmpp:" is skipped, a text without "@" is a
  // domain (a server or gateway address). Always true.
  bool parse(kivo::string_ref text);
  // Replaces node, domain and resource by those of the parsed text.
  bool assign(kivo::string_ref text) { return parse(text); }
  // "node@domain/resource"; the "@" only with a node, the "/" only with a
  // resource given.
  kivo::string toString(kivo::string_ref resource) const;
  bool empty() const noexcept { return node.empty() && domain.empty() && resource.empty(); }
  void clear() noexcept;
};

struct StanzaError {
  static constexpr int32_t Count = 22;
  static constexpr int32_t ServiceUnavailable = 18;
  // The condition's element name and its error type; empty texts for an
  // index outside the table.
  static kivo::string_ref condition(int32_t index) noexcept;
  static kivo::string_ref type(int32_t index) noexcept;
};

// A text message: the recipient of an outgoing one, the sender of an
// incoming one.
struct TextMessage {
  enum Type : int32_t { Normal = 0, Chat = 1, Error = 2, Groupchat = 3, Headline = 4 };
  Type type = Normal;
  Jid peer;
  kivo::string subject;
  kivo::string body;
  kivo::string thread;
  kivo::string id;  // the stanza id of an incoming message
  bool receiptRequested = false;

  // "normal" ... "headline"; "bug" for any other value.
  static kivo::string_ref typeText(int32_t type) noexcept;
  // Exact match of the five texts; otherwise false and `type` unchanged.
  static bool parseType(kivo::string_ref text, Type& type) noexcept;
};

// Eight upper-case hexadecimal digits from four random bytes.
kivo::string newStanzaId();

// Replaces the values of secrets in a stanza by "***" so that it can be
// logged: ICE passwords ("pwd" of transports, "password" of candidates),
// SRTP keys ("key-params" of crypto lines) and the text of SASL "auth" and
// "response" elements. Names are matched by their local part.
void maskSecrets(kivo::xml::tree& stanza);

}  // namespace Xmpp
