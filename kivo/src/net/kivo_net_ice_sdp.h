#pragma once
// ICE credentials, the default candidate and the conversions between ICE
// candidates and the texts of a media section's "candidate" and
// "remote-candidates" attributes.
//
// The session description side is held as plain texts, one field per token
// of the attribute, with the field names of the session model's candidate
// records, so that the reader and writer of session descriptions can fill
// and read them directly.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_net_ice.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace kivo::network::ice {

// One "candidate" attribute: foundation, component id, transport, priority,
// connection address, port, "typ" type, optional "raddr" and "rport", and
// the extension tokens that follow.
struct sdp_candidate {
  string foundation;
  string component_id;
  string transport;
  string priority;
  string address;
  string port;
  string type;
  string related_address;
  string related_port;
  string extensions;
};

// One address triple of a "remote-candidates" attribute.
struct sdp_remote_candidate {
  string component_id;
  string address;
  string port;
};

// One entry of the peer's "remote-candidates".
struct remote_candidate {
  int32_t component = 0;
  network::address address;
};

// candidate::append_to_media appends the candidate as a "candidate"
// record: transport "UDP", type "host", "srflx", "prflx" or "relay", the
// related address and port for every type but host.
// candidate::append_remote_candidate_to_media appends component, address
// and port as a "remote-candidates" triple.
// candidate::from_sdp fills the candidate from the record when every field
// is acceptable (UDP, a foundation, a known type, component 1..256,
// priority 1..2^31-1, port 1..65535, an IPv4 or IPv6 address); otherwise it
// returns false and leaves the candidate unchanged. The related address and
// the extensions are not used.

// Empties the list and adds a new candidate per acceptable record; the
// others are dropped.
void candidates_from_sdp(candidate_list& candidates, array_const_ref<sdp_candidate> records);
void remote_candidates_from_sdp(array<remote_candidate>& entries, array_const_ref<sdp_remote_candidate> records);

struct credentials {
  string ufrag;
  string password;

  // 19 random bytes: the ufrag is the hexadecimal of the first 3, the
  // password that of the other 16 (6 and 32 upper-case characters).
  void generate(stun::random_fill fill = nullptr);
  // The media-level ufrag when not empty, else the session-level one; the
  // password likewise, chosen on its own. Stored only when they conform.
  bool choose(string_ref media_ufrag, string_ref media_password, string_ref session_ufrag,
              string_ref session_password);
  // A ufrag of at least 4 and a password of at least 22 characters.
  bool is_conforming() const noexcept;
  void copy_to(string& ufrag_text, string& password_text) const;
  // "Ufrag", "Password" (one asterisk per character, never the password)
  // and "Conforming".
  void to_xml(xml::tree& element) const;
};

// How much each type is preferred as the default candidate of a component.
struct default_candidate_merits {
  int32_t host = 0;
  int32_t server_reflexive = 1;
  int32_t relayed = 2;

  void to_xml(xml::tree& element) const;
};

// The index of the component's candidate with the highest merit (the first
// of equal merits; peer-reflexive candidates never qualify), or the list's
// size when none qualifies.
int32_t find_default_candidate(const candidate_list& candidates, int32_t component, const default_candidate_merits& merits);

}  // namespace kivo::network::ice
