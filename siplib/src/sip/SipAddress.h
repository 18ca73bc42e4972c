#pragma once
// The values that SIP objects put into messages and read from them: the
// name-address record, the four identities of the other party, the
// Content-Type, the Reason header value and the STIR verification result.
#include <cstdint>

#include "kivo_stable_string.h"
#include "kivo_string.h"
#include "kivo_string_pair.h"
#include "kivo_array.h"

namespace kivo::xml {
struct tree;
}

namespace Sip {

struct Settings;

struct Address {
  struct Parameter {
    kivo::stable_string name;
    kivo::stable_string value;
    friend bool operator==(const Parameter& a, const Parameter& b) noexcept {
      return a.name == b.name && a.value == b.value;
    }
  };
  using Parameters = kivo::array<Parameter>;

  kivo::stable_string scheme;  // empty: the writer's default scheme
  kivo::stable_string displayName;
  kivo::stable_string user;
  Parameters userParameters;
  kivo::stable_string host;
  kivo::stable_string port;
  Parameters uriParameters;

  Address() = default;
  // The account's own address: UserDisplayName, UserName, Domain, DomainPort.
  explicit Address(const Settings& settings);

  bool isEmpty() const noexcept;
  void swap(Address& o) noexcept;
  friend bool operator==(const Address& a, const Address& b) noexcept;

  // Readers (a message's header; a name-address node; a "Uri" node).
  void assignFromHeader(const kivo::xml::tree& message, kivo::string_ref header, kivo::string_ref defaultScheme);
  void assignFromNameAddr(const kivo::xml::tree& node, kivo::string_ref defaultScheme);
  void assignFromUri(const kivo::xml::tree& uri, kivo::string_ref defaultScheme);
  // Attributes from last to first, so the first of two same-named wins.
  static void assignParameters(const kivo::xml::tree& node, Parameters& into);

  // Writers.
  kivo::xml::tree& writeUri(kivo::xml::tree& uri, kivo::string_ref defaultScheme) const;
  kivo::xml::tree& writeNameAddr(kivo::xml::tree& header, kivo::string_ref defaultScheme) const;
  kivo::string toText(kivo::string_ref defaultScheme) const;
  kivo::xml::tree& toLoggingXml(kivo::xml::tree& node) const;
};

struct CallerIds {
  Address fromTo;
  Address assertedIdentity;
  Address preferredIdentity;
  Address remotePartyId;

  kivo::string toText() const;
  kivo::xml::tree& toLoggingXml(kivo::xml::tree& node) const;
  // Readers.
  void fromHeaders(const kivo::xml::tree& message, kivo::string_ref fromToHeader, kivo::string_ref defaultScheme);
  void fromHeadersWithFrom(const kivo::xml::tree& message, kivo::string_ref defaultScheme);
  void fromHeadersWithTo(const kivo::xml::tree& message, kivo::string_ref defaultScheme);
  bool parse(kivo::string_ref xmlText);
};

struct ContentType {
  kivo::string type;
  Address::Parameters parameters;

  void assignFromNode(const kivo::xml::tree& header);
  kivo::xml::tree& write(kivo::xml::tree& header) const;
  kivo::xml::tree& toLoggingXml(kivo::xml::tree& node) const;
};

struct Reason {
  kivo::string protocol;
  kivo::string cause;
  kivo::string text;

  bool isSipProtocol() const noexcept;
  bool isSipCause200() const noexcept;
  void fromHeaders(const kivo::xml::tree& message);
  // Replaces the message's Reason header.
  void write(kivo::xml::tree& message) const;
};

struct CallerVerification {
  int32_t status = 0;       // 2 passed, 3 failed
  int32_t attestation = 0;  // A 1, B 2, C 3
  kivo::string originationId;
};

// Seconds (30..86400) of an expiry text, the default for a non-number.
uint32_t parseExpires(kivo::string_ref text, int32_t defaultSeconds);
uint32_t secondsToMilliseconds(uint32_t seconds);
bool retryAfterSeconds(const kivo::xml::tree& message, int32_t& seconds);

}  // namespace Sip
