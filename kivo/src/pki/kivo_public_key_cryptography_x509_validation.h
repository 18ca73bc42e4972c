#pragma once
// Certificate chain validation: whether the certificate chain a peer
// presents is trusted for that peer. verify_server_chain reads the peer's
// DER certificates, checks that the leaf names the peer, anchors the chain in
// the trusted sets of the certificate store and runs validate_chain, which
// checks an ordered chain link by link and logs one entry ("Cannot validate
// certificate chain") with the reason for every refusal.
//
// Callers hold the certificate store's section for the whole call.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_optional.h"
#include "kivo_public_key_cryptography_x509.h"
#include "kivo_time.h"

namespace kivo::public_key_cryptography {
class certificate_store;
class certificate_set;
}  // namespace kivo::public_key_cryptography

namespace kivo::public_key_cryptography::x509 {

enum class validation_result : int32_t {
  valid = 0,
  bad_chain = 1,
  invalid_certificate = 3,
  unsupported_critical_extension = 4,
  unsupported_signature_algorithm = 5,
};

// What a certificate must name for the peer: the TLS server name (or else
// the host) and the numeric address, IPv4 (0: none) or IPv6 (all groups
// zero: none), each group in host byte order.
struct peer_identity {
  string host;
  uint32_t ipv4 = 0;
  uint16_t ipv6[8] = {};
};

// The identity of the network layer's address record (which this layer
// cannot name), or of any record with its host, server_name, ipv4 and ipv6
// members.
template <class Address>
optional<peer_identity> identity_of(const optional<Address>& peer) {
  if (!peer) return optional<peer_identity>();
  peer_identity id;
  id.host = peer->server_name.empty() ? peer->host : peer->server_name;
  id.ipv4 = peer->ipv4;
  for (int i = 0; i < 8; ++i) id.ipv6[i] = peer->ipv6.groups[i];
  return id;
}

// True when the chain (leaf first) is trusted for the peer at the time (UTC).
bool verify_server_chain(const optional<peer_identity>& peer, array_const_ref<array<uint8_t>> chain,
                         certificate_store& store, array_const_ref<certificate_set*> trusted_sets,
                         const time::parts& time);
template <class Address>
bool verify_server_chain(const optional<Address>& peer, array_const_ref<array<uint8_t>> chain,
                         certificate_store& store, array_const_ref<certificate_set*> trusted_sets,
                         const time::parts& time) {
  return verify_server_chain(identity_of(peer), chain, store, trusted_sets, time);
}

// Checks a chain ordered leaf first, each next certificate the issuer of the
// one before, the last one the trust anchor.
validation_result validate_chain(array_const_ref<const certificate*> chain, const time::parts& time);

// Whether the leaf names the peer: its subjectAltName DNS names and
// addresses when it has that extension, otherwise its subject's common names.
bool matches_address(const optional<peer_identity>& peer, const certificate& leaf);
template <class Address>
bool matches_address(const optional<Address>& peer, const certificate& leaf) {
  return matches_address(identity_of(peer), leaf);
}

// A certificate name against a host; "*." as the whole first label matches
// exactly one label that is not empty, and never an IP address literal.
bool host_name_matches(string_ref pattern, string_ref host);

// The stored record of the certificate in the last to the first non-null
// set, when the store holds exactly these certificate bytes; otherwise null.
// A certificate that only shares a stored one's key identifier is not trusted.
const certificate* find_trusted(array_const_ref<certificate_set*> trusted_sets, const certificate& c);
bool is_trusted(array_const_ref<certificate_set*> trusted_sets, const certificate& c);

}  // namespace kivo::public_key_cryptography::x509
