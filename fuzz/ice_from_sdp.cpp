// fuzz-label: s08
// Candidate lines of a peer's session description into the ICE model: each
// line is the value of a "candidate" attribute ("L " before it makes it a
// local candidate instead), or "remote-candidates:" with address triples.
// The accepted candidates form check lists under both roles, carry state
// over, are pruned, written back to records and read again, and dumped.
#include <cstdint>
#include <string>
#include <vector>

#include "kivo_net_ice.h"
#include "kivo_net_ice_sdp.h"

namespace ice = kivo::network::ice;

namespace {

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = line.find(' ', at);
    const size_t stop = end == std::string::npos ? line.size() : end;
    if (stop > at) out.push_back(line.substr(at, stop - at));
    at = stop + 1;
  }
  return out;
}

kivo::string text(const std::string& s) { return kivo::string(kivo::string_ref(s.data(), int32_t(s.size()))); }

// foundation component transport priority address port "typ" type
// ["raddr" address] ["rport" port] extensions...
ice::sdp_candidate record_of(const std::vector<std::string>& t) {
  ice::sdp_candidate r;
  kivo::string* fields[] = {&r.foundation, &r.component_id, &r.transport, &r.priority, &r.address, &r.port};
  for (size_t i = 0; i < 6 && i < t.size(); ++i) *fields[i] = text(t[i]);
  size_t i = 6;
  if (i + 1 < t.size() && t[i] == "typ") r.type = text(t[i + 1]), i += 2;
  if (i + 1 < t.size() && t[i] == "raddr") r.related_address = text(t[i + 1]), i += 2;
  if (i + 1 < t.size() && t[i] == "rport") r.related_port = text(t[i + 1]), i += 2;
  for (; i < t.size(); ++i) {
    if (!r.extensions.empty()) r.extensions.append(' ');
    r.extensions.append(text(t[i]).ref());
  }
  return r;
}

void fill(kivo::array_ref<uint8_t> out) {
  for (int32_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  kivo::array<ice::sdp_candidate> local_records, remote_records;
  kivo::array<ice::sdp_remote_candidate> triples;
  size_t at = 0;
  while (at < input.size()) {
    const size_t end = input.find('\n', at);
    std::string line = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? input.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("remote-candidates:", 0) == 0) {
      const std::vector<std::string> t = tokens(line.substr(18));
      for (size_t i = 0; i + 3 <= t.size(); i += 3) {
        ice::sdp_remote_candidate& r = triples.emplace_back();
        r.component_id = text(t[i]);
        r.address = text(t[i + 1]);
        r.port = text(t[i + 2]);
      }
    } else if (line.rfind("L ", 0) == 0) {
      local_records.push_back(record_of(tokens(line.substr(2))));
    } else {
      remote_records.push_back(record_of(tokens(line)));
    }
  }
  ice::candidate_list local, remote;
  ice::candidates_from_sdp(local, local_records.ref());
  ice::candidates_from_sdp(remote, remote_records.ref());
  kivo::array<ice::remote_candidate> entries;
  ice::remote_candidates_from_sdp(entries, triples.ref());
  if (entries.size() > triples.size() || remote.size() > remote_records.size()) __builtin_trap();

  // What was accepted is written and read back unchanged (0.0.0.0 and ::
  // are written as an empty address, which is not read back).
  for (const auto& c : remote) {
    if (c->address.ipv4 == 0 && c->address.ipv6.is_unspecified()) continue;
    kivo::array<ice::sdp_candidate> written;
    c->append_to_media(written);
    ice::counted<ice::candidate> back = ice::make_candidate();
    if (!back->from_sdp(written[0]) || back->priority != c->priority || back->component != c->component ||
        back->type != c->type || !(back->address == c->address) || !(back->foundation == c->foundation))
      __builtin_trap();
  }

  auto controlling = ice::form_check_list(local, remote, ice::role::controlling, 64, fill);
  auto controlled = ice::form_check_list(local, remote, ice::role::controlled, 64, fill);
  if (controlling->pairs.size() != controlled->pairs.size()) __builtin_trap();
  for (int32_t i = 1; i < controlling->pairs.size(); ++i)
    if (controlling->pairs[i - 1]->priority < controlling->pairs[i]->priority) __builtin_trap();
  controlling->pairs.set_initial_states();
  ice::pair_list valid;
  if (!controlling->pairs.empty()) {
    controlling->pairs[0]->state = ice::pair_state::succeeded;
    valid.push_back(controlling->pairs[0]);
  }
  controlled->pairs.carry_over(valid, controlling->pairs, ice::pair_state::frozen);
  controlled->recompute_priorities(ice::role::controlling);
  (void)controlled->to_text(0);
  ice::eliminate_redundant_candidates(remote);
  for (const auto& c : remote) (void)c->to_text(2);
  const ice::default_candidate_merits merits;
  if (ice::find_default_candidate(remote, 1, merits) > remote.size()) __builtin_trap();
  return 0;
}
