#include "kivo_net_nat64_detector.h"

#include "kivo_incident.h"
#include "kivo_location.h"

namespace kivo::network {

namespace {

void to_bytes(const uint32_t (&groups)[8], uint8_t (&bytes)[16]) {
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = uint8_t(groups[i] >> 8);
    bytes[2 * i + 1] = uint8_t(groups[i]);
  }
}

// Where the four IPv4 octets go for each prefix length (byte 8 is skipped).
struct layout {
  int32_t length;
  int8_t at[4];
};
constexpr layout layouts[] = {
    {32, {4, 5, 6, 7}}, {40, {5, 6, 7, 9}}, {48, {6, 7, 9, 10}}, {56, {7, 9, 10, 11}}, {64, {9, 10, 11, 12}}, {96, {12, 13, 14, 15}},
};

}  // namespace

ipv6_address nat64_prefix::synthesize(uint32_t ipv4) const noexcept {
  uint8_t bytes[16];
  to_bytes(groups, bytes);
  for (const layout& l : layouts) {
    if (l.length != length) continue;
    for (int i = 0; i < 4; ++i) bytes[l.at[i]] = uint8_t(ipv4 >> (24 - 8 * i));
  }
  ipv6_address a;
  for (int i = 0; i < 8; ++i) a.groups[i] = uint16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  return a;
}

void nat64_prefix::append_to(string& out) const {
  ipv6_address a;
  for (int i = 0; i < 8; ++i) a.groups[i] = uint16_t(groups[i]);
  out.append(string_ref(ipv6_to_text(a)));
  out.append('/');
  append_port_text(out, uint16_t(length));
}

bool nat64_prefix::from_aaaa(const ipv6_address& a) noexcept {
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = uint8_t(a.groups[i] >> 8);
    bytes[2 * i + 1] = uint8_t(a.groups[i]);
  }
  // Positions in the sequence without byte 8 correspond to the layouts.
  for (const layout& l : layouts) {
    const uint8_t b0 = bytes[l.at[0]], b1 = bytes[l.at[1]], b2 = bytes[l.at[2]], b3 = bytes[l.at[3]];
    if (b0 != 192 || b1 != 0 || b2 != 0 || (b3 != 170 && b3 != 171)) continue;
    for (int i = 0; i < 4; ++i) bytes[l.at[i]] = 0;
    for (int i = 0; i < 8; ++i) groups[i] = uint32_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    length = l.length;
    return true;
  }
  return false;
}

string_ref nat64_state_name(int32_t state) noexcept {
  switch (state) {
    case 0: return "default";
    case 1: return "detecting";
    case 2: return "ready";
    default: return "!!!";
  }
}

nat64_detector::nat64_detector(query_function query) : query_(static_cast<query_function&&>(query)) {}

void nat64_detector::start() {
  if (state_ != int32_t(nat64_state::default_state)) return;
  auto_ptr<dns::request> request(new dns::request);
  request->name = stable_string(string_ref(ipv4_only_name));
  pending_ = handle2();
  if (query_) pending_ = query_(static_cast<auto_ptr<dns::request>&&>(request), completion(this, &nat64_detector::dns_done));
  set_state(pending_ ? int32_t(nat64_state::detecting) : int32_t(nat64_state::ready));
}

void nat64_detector::reset() {
  pending_ = handle2();
  rule_ = nat64_prefix();
  set_state(int32_t(nat64_state::default_state));
}

shared_ptr<message::holder> nat64_detector::subscribe(auto_ptr<message> m, shared_ptr<message::dispatcher> route) {
  shared_ptr<message::holder> h = make_shared<message::holder>(static_cast<shared_ptr<message::dispatcher>&&>(route));
  h->set(static_cast<auto_ptr<message>&&>(m));
  subscribers_.push_back(weak_ptr<message::holder>(h));
  return h;
}

void nat64_detector::dns_done(auto_ptr<dns::request>, auto_ptr<records> answers) {
  bool found = false;
  if (answers)
    for (const dns::aaaa::record& r : *answers)
      if (rule_.from_aaaa(r.address)) {
        found = true;
        break;
      }
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(found ? "kivo::network::nat64_detector::dns_done\nDiscovered the translation rule."
                           : "kivo::network::nat64_detector::dns_done\nFailed to discover the translation rule.");
    string text;
    rule_.append_to(text);
    r.add_field("Translation Rule", text);
  }
  set_state(int32_t(nat64_state::ready));
}

void nat64_detector::set_state(int32_t s) {
  if (s == state_) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::nat64_detector::set_state");
    r.add_field("State", nat64_state_name(state_));
    r.add_field("Next State", nat64_state_name(s));
  }
  state_ = s;
  array<weak_ptr<message::holder>> notify = static_cast<array<weak_ptr<message::holder>>&&>(subscribers_);
  subscribers_.clear();
  for (int32_t i = notify.size(); i-- > 0;)
    if (shared_ptr<message::holder> h = notify[i].lock()) h->post();
}

}  // namespace kivo::network
