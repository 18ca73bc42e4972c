#include "kivo_net_ice_sdp.h"

#include "kivo_hex.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"

namespace kivo::network::ice {

namespace {

const char* sdp_type_name(candidate_type t) {
  switch (t) {
    case candidate_type::host: return "host";
    case candidate_type::server_reflexive: return "srflx";
    case candidate_type::peer_reflexive: return "prflx";
    case candidate_type::relayed: return "relay";
    default: return "";
  }
}

// Only decimal digits, the whole text, within the range.
bool parse_decimal(string_ref text, uint64_t minimum, uint64_t maximum, uint64_t& out) {
  if (text.empty() || text.length() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v < minimum || v > maximum) return false;
  out = v;
  return true;
}

// An IPv4 text, or failing that an IPv6 text; host names are refused.
bool parse_ip_address(string_ref text, network::address& out) {
  network::address a;
  if (!network::address::parse_ipv4(text, a.ipv4) && !network::address::parse_ip(text, a.ipv6)) return false;
  out = a;
  return true;
}

void append_decimal_text(string& out, uint64_t v) { out.append(convert::uint64_to_text(v).ref()); }

}  // namespace

// SDP conversions --------------------------------------------------------------

void candidate::append_to_media(array<sdp_candidate>& media_candidates) const {
  sdp_candidate& r = media_candidates.emplace_back();
  r.foundation = foundation;
  append_decimal_text(r.component_id, uint64_t(int64_t(component)));
  r.transport = "UDP";
  append_decimal_text(r.priority, priority);
  r.address = address.host_or_ip_text();
  append_decimal_text(r.port, address.port);
  r.type = sdp_type_name(type);
  if (type != candidate_type::host) {
    r.related_address = related_address.host_or_ip_text();
    append_decimal_text(r.related_port, related_address.port);
  }
}

void candidate::append_remote_candidate_to_media(array<sdp_remote_candidate>& media_remote_candidates) const {
  sdp_remote_candidate& r = media_remote_candidates.emplace_back();
  append_decimal_text(r.component_id, uint64_t(int64_t(component)));
  r.address = address.host_or_ip_text();
  append_decimal_text(r.port, address.port);
}

bool candidate::from_sdp(const sdp_candidate& record) {
  if (!equals_ignore_case(record.transport.ref(), "udp") || record.foundation.empty()) return false;
  candidate_type t;
  const string_ref type_text = record.type.ref();
  if (type_text == "host")
    t = candidate_type::host;
  else if (type_text == "srflx")
    t = candidate_type::server_reflexive;
  else if (type_text == "prflx")
    t = candidate_type::peer_reflexive;
  else if (type_text == "relay")
    t = candidate_type::relayed;
  else
    return false;
  uint64_t component_id = 0, priority_value = 0, port = 0;
  network::address a;
  if (!parse_decimal(record.component_id.ref(), 1, 256, component_id) ||
      !parse_decimal(record.priority.ref(), 1, 2147483647, priority_value) ||
      !parse_decimal(record.port.ref(), 1, 65535, port) || !parse_ip_address(record.address.ref(), a))
    return false;
  a.port = uint16_t(port);
  component = int32_t(component_id);
  type = t;
  priority = uint32_t(priority_value);
  foundation = record.foundation;
  address = a;
  related_address.reset();
  turn_server_address.reset();
  base.reset();
  peer_reflexive_priority = 0;
  return true;
}

void candidates_from_sdp(candidate_list& candidates, array_const_ref<sdp_candidate> records) {
  candidates.clear();
  for (const sdp_candidate& r : records) {
    counted<candidate> c = make_candidate();
    if (c->from_sdp(r)) candidates.push_back(static_cast<counted<candidate>&&>(c));
  }
}

void remote_candidates_from_sdp(array<remote_candidate>& entries, array_const_ref<sdp_remote_candidate> records) {
  entries.clear();
  for (const sdp_remote_candidate& r : records) {
    uint64_t component_id = 0, port = 0;
    network::address a;
    if (!parse_decimal(r.component_id.ref(), 1, 256, component_id) || !parse_decimal(r.port.ref(), 1, 65535, port) ||
        !parse_ip_address(r.address.ref(), a))
      continue;
    a.port = uint16_t(port);
    remote_candidate& e = entries.emplace_back();
    e.component = int32_t(component_id);
    e.address = a;
  }
}

// Credentials ------------------------------------------------------------------

void credentials::generate(stun::random_fill fill) {
  uint8_t bytes[19];
  const array_ref<uint8_t> out(bytes, 19);
  if (fill)
    fill(out);
  else
    random::fortuna::generate(out);
  string u, p;
  append_hex(u, array_const_ref<uint8_t>(bytes, 3), false);
  append_hex(p, array_const_ref<uint8_t>(bytes + 3, 16), false);
  secure_wipe(bytes, sizeof bytes);
  ufrag.swap(u);
  password.swap(p);
}

bool credentials::choose(string_ref media_ufrag, string_ref media_password, string_ref session_ufrag,
                         string_ref session_password) {
  const string_ref u = media_ufrag.empty() ? session_ufrag : media_ufrag;
  const string_ref p = media_password.empty() ? session_password : media_password;
  if (u.length() < 4 || p.length() < 22) return false;
  ufrag = u;
  password = p;
  return true;
}

bool credentials::is_conforming() const noexcept { return ufrag.length() >= 4 && password.length() >= 22; }

void credentials::copy_to(string& ufrag_text, string& password_text) const {
  ufrag_text = ufrag;
  password_text = password;
}

// Default candidate -------------------------------------------------------------

int32_t find_default_candidate(const candidate_list& candidates, int32_t component, const default_candidate_merits& merits) {
  int32_t best = candidates.size();
  int32_t best_merit = 0;
  for (int32_t i = 0; i < candidates.size(); ++i) {
    const candidate& c = *candidates[i];
    if (c.component != component) continue;
    int32_t merit;
    switch (c.type) {
      case candidate_type::host: merit = merits.host; break;
      case candidate_type::server_reflexive: merit = merits.server_reflexive; break;
      case candidate_type::relayed: merit = merits.relayed; break;
      default: continue;
    }
    if (best == candidates.size() || merit > best_merit) {
      best = i;
      best_merit = merit;
    }
  }
  return best;
}

}  // namespace kivo::network::ice
