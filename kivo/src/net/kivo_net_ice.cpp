#include "kivo_net_ice.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kivo_base64.h"
#include "kivo_hash_md5.h"
#include "kivo_random_fortuna.h"

namespace kivo::network::ice {

namespace {

uint32_t type_preference(candidate_type t) noexcept {
  switch (t) {
    case candidate_type::host: return 126;
    case candidate_type::server_reflexive: return 100;
    // The same as server-reflexive, not the 110 that RFC 8445 suggests: the
    // media socket and the agent compute and compare priorities with it.
    case candidate_type::peer_reflexive: return 100;
    default: return 0;
  }
}

// 0x0F with the bit of the type's number cleared.
uint8_t foundation_type_byte(candidate_type t) noexcept {
  const int32_t n = int32_t(t);
  return n >= 0 && n <= 3 ? uint8_t(0x0F & ~(1u << n)) : uint8_t(0x0F);
}

// An IPv4 address least significant byte first; an IPv6 address as each
// group's low byte, high byte and two zero bytes.
void put_ip(hash::md5::computer_optimized& md5, const network::address& a) {
  if (a.ipv6.is_unspecified()) {
    const uint8_t b[4] = {uint8_t(a.ipv4), uint8_t(a.ipv4 >> 8), uint8_t(a.ipv4 >> 16), uint8_t(a.ipv4 >> 24)};
    md5.put(array_const_ref<uint8_t>(b, 4));
    return;
  }
  uint8_t b[32] = {};
  for (int i = 0; i < 8; ++i) {
    b[4 * i] = uint8_t(a.ipv6.groups[i]);
    b[4 * i + 1] = uint8_t(a.ipv6.groups[i] >> 8);
  }
  md5.put(array_const_ref<uint8_t>(b, 32));
}

bool same_family(const candidate& a, const candidate& b) noexcept {
  return (a.address.ipv4 == 0) == (b.address.ipv4 == 0);
}

// Highest priority first; equal priorities keep their order.
void sort_pairs(pair_list& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const counted<candidate_pair>& a, const counted<candidate_pair>& b) {
    return a->priority > b->priority;
  });
}

void replace_in_valid_list(pair_list& valid_list, const candidate_pair* old_pair, const counted<candidate_pair>& new_pair) {
  for (counted<candidate_pair>& v : valid_list) {
    if (v.get() == old_pair) v = new_pair;
    if (v->generating_pair.get() == old_pair) v->generating_pair = new_pair;
  }
}

}  // namespace

// Candidates -------------------------------------------------------------------

uint32_t candidate::compute_priority(uint32_t local_preference) const noexcept {
  return (type_preference(type) << 24) + (local_preference << 8) + (256u - uint32_t(component));
}

string candidate::compute_foundation() const {
  hash::md5::computer_optimized md5;
  const uint8_t t = foundation_type_byte(type);
  md5.put(array_const_ref<uint8_t>(&t, 1));
  put_ip(md5, base ? base->address : address);
  if (type != candidate_type::host) put_ip(md5, turn_server_address);
  const hash::md5::computer_optimized::digest_type digest = md5.finish();
  string out;
  base64::encode_append(out, array_const_ref<uint8_t>(digest.bytes, 15));
  return out;
}

counted<candidate> make_candidate() { return counted<candidate>(new candidate); }

counted<candidate> make_peer_reflexive_candidate(const counted<candidate>& base, const network::address& mapped_address) {
  counted<candidate> c = make_candidate();
  c->component = base->component;
  c->type = candidate_type::peer_reflexive;
  c->address = mapped_address;
  c->base = base;
  c->priority = base->peer_reflexive_priority;
  c->related_address = base->address;
  c->foundation = c->compute_foundation();
  return c;
}

void eliminate_redundant_candidates(candidate_list& candidates) {
  for (int32_t p = candidates.size() - 1; p >= 1; --p) {
    for (int32_t q = p - 1; q >= 0; --q) {
      const candidate& a = *candidates[p];
      const candidate& b = *candidates[q];
      if (!(a.address == b.address) || a.base.get() != b.base.get()) continue;
      if (b.priority < a.priority) candidates[p].swap(candidates[q]);
      candidates.erase(p);
      break;
    }
  }
}

// Pairs ---------------------------------------------------------------------------

uint64_t pair_priority(uint32_t g, uint32_t d) noexcept {
  const uint64_t lo = g < d ? g : d, hi = g < d ? d : g;
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

uint64_t pair_priority(const candidate& local, const candidate& remote, ice::role r) noexcept {
  return r == ice::role::controlling ? pair_priority(local.priority, remote.priority)
                                     : pair_priority(remote.priority, local.priority);
}

candidate_pair::candidate_pair(counted<candidate> local_candidate, counted<candidate> remote_candidate, ice::role r)
    : local(static_cast<counted<candidate>&&>(local_candidate)), remote(static_cast<counted<candidate>&&>(remote_candidate)) {
  priority = pair_priority(*local, *remote, r);
  foundation = local->foundation;
  foundation.append(remote->foundation.ref());
}

void pair_list::sort_by_priority() { sort_pairs(*this); }

void pair_list::carry_over(pair_list& valid_list, const pair_list& old_pairs, pair_state initial_state) {
  for (int32_t i = size() - 1; i >= 0; --i) {
    const counted<candidate_pair>& pair = (*this)[i];
    pair->state = initial_state;
    for (int32_t j = old_pairs.size() - 1; j >= 0; --j) {
      const candidate_pair& old = *old_pairs[j];
      if (old.local->component != pair->local->component || !(old.local->address == pair->local->address) ||
          !(old.remote->address == pair->remote->address))
        continue;
      pair->state = old.state;
      pair->check = old.check;
      if (old.state == pair_state::succeeded) replace_in_valid_list(valid_list, &old, pair);
      break;
    }
  }
}

void pair_list::set_initial_states() {
  std::set<std::string_view> seen;
  for (const counted<candidate_pair>& p : *this) {
    if (p->local->component != 1) continue;
    const std::string_view f(p->foundation.data(), size_t(p->foundation.length()));
    if (seen.insert(f).second) p->state = pair_state::waiting;
  }
}

void pair_list::unfreeze_foundation(string_ref foundation) {
  for (const counted<candidate_pair>& p : *this)
    if (p->state == pair_state::frozen && p->foundation.ref() == foundation) p->state = pair_state::waiting;
}

int32_t pair_list::insert_by_priority(counted<candidate_pair> pair) {
  int32_t at = 0;
  while (at < size() && (*this)[at]->priority >= pair->priority) ++at;
  insert(at, static_cast<counted<candidate_pair>&&>(pair));
  return at;
}

counted<candidate_pair> pair_list::first_in_state(pair_state s) const {
  for (const counted<candidate_pair>& p : *this)
    if (p->state == s) return p;
  return nullptr;
}

bool pair_list::has_waiting() const noexcept { return bool(first_in_state(pair_state::waiting)); }

bool pair_list::all_done() const noexcept {
  for (const counted<candidate_pair>& p : *this)
    if (p->state != pair_state::succeeded && p->state != pair_state::failed) return false;
  return true;
}

bool pair_list::all_frozen() const noexcept {
  for (const counted<candidate_pair>& p : *this)
    if (p->state != pair_state::frozen) return false;
  return true;
}

counted<candidate_pair> pair_list::first_nominated(int32_t component) const {
  for (const counted<candidate_pair>& p : *this)
    if (p->nominated && p->local->component == component) return p;
  return nullptr;
}

counted<candidate_pair> pair_list::last_nominated(int32_t component) const {
  for (int32_t i = size() - 1; i >= 0; --i)
    if ((*this)[i]->nominated && (*this)[i]->local->component == component) return (*this)[i];
  return nullptr;
}

bool pair_list::has_component(int32_t component) const noexcept {
  for (const counted<candidate_pair>& p : *this)
    if (p->local->component == component) return true;
  return false;
}

void check_list::recompute_priorities(ice::role r) {
  for (const counted<candidate_pair>& p : pairs) p->priority = pair_priority(*p->local, *p->remote, r);
  sort_pairs(pairs);
}

auto_ptr<check_list> form_check_list(const candidate_list& local_candidates, const candidate_list& remote_candidates,
                                     ice::role r, int32_t pair_limit, stun::random_fill fill) {
  // Every possible pair as a small record first: the pair objects are made
  // only for the pairs that survive pruning and the limit, so a large
  // candidate exchange costs a sort of these records, not a million pairs.
  struct draft {
    uint64_t priority;
    int32_t local, remote;  // indexes into the candidate lists
  };
  std::vector<draft> drafts;
  for (int32_t l = 0; l < local_candidates.size(); ++l) {
    const candidate& lc = *local_candidates[l];
    for (int32_t m = 0; m < remote_candidates.size(); ++m) {
      const candidate& rc = *remote_candidates[m];
      if (lc.component == rc.component && same_family(lc, rc))
        drafts.push_back(draft{pair_priority(lc, rc, r), l, m});
    }
  }
  // Highest first; equal priorities stay in the order they were formed.
  std::stable_sort(drafts.begin(), drafts.end(), [](const draft& a, const draft& b) { return a.priority > b.priority; });

  auto_ptr<check_list> list = make_auto<check_list>();
  // A server-reflexive local candidate takes part through its base; of the
  // pairs with the same local and remote objects the first (highest) stays.
  auto effective_local = [&](int32_t l) -> const counted<candidate>& {
    const counted<candidate>& c = local_candidates[l];
    return c->type == candidate_type::server_reflexive && c->base ? c->base : c;
  };
  struct key_hash {
    size_t operator()(const std::pair<const candidate*, const candidate*>& k) const noexcept {
      return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
    }
  };
  std::unordered_set<std::pair<const candidate*, const candidate*>, key_hash> seen;
  const int32_t limit = pair_limit < 0 ? 0 : pair_limit;
  for (const draft& d : drafts) {
    if (list->pairs.size() >= limit) break;
    const counted<candidate>& local = effective_local(d.local);
    const counted<candidate>& remote = remote_candidates[d.remote];
    if (!seen.insert({local.get(), remote.get()}).second) continue;
    counted<candidate_pair> pair(new candidate_pair(local_candidates[d.local], remote, r));
    pair->local = local;  // keeps the priority and foundation of the original
    list->pairs.push_back(static_cast<counted<candidate_pair>&&>(pair));
  }
  // Fresh ids for every pair, drawn in one request: the generator's cost is
  // per request more than per byte.
  array<uint8_t> ids;
  ids.resize(12 * list->pairs.size());
  const array_ref<uint8_t> all(ids.data(), ids.size());
  if (fill)
    fill(all);
  else
    random::fortuna::generate(all);
  for (int32_t i = 0; i < list->pairs.size(); ++i)
    std::memcpy(list->pairs[i]->check.transaction_id.id(), ids.data() + 12 * i, 12);
  list->state = check_list_state::running;
  return list;
}

}  // namespace kivo::network::ice
