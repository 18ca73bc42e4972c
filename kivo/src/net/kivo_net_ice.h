#pragma once
// The data side of Interactive Connectivity Establishment (RFC 8445) for one
// media stream: candidates, candidate pairs, check lists and valid lists;
// the priority and foundation formulas; forming, ordering and pruning of
// pairs and the state operations on pair lists. No sockets, timers or
// messages: the ICE agent drives these records on its own thread.
//
// Candidates and pairs are shared by several holders (lists, pairs, the
// valid list, the agent's selected pairs) through a plain intrusive count:
// nothing here is thread-safe.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_net_address.h"
#include "kivo_net_stun.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace kivo::network::ice {

// A counted reference to a candidate or a pair. Copies add one to the
// object's count, destruction releases one; the last release destroys it.
template <class T>
class counted {
 public:
  counted() noexcept = default;
  counted(decltype(nullptr)) noexcept {}
  explicit counted(T* p) noexcept : p_(p) {
    if (p_) ++p_->reference_count;
  }
  counted(const counted& o) noexcept : counted(o.p_) {}
  counted(counted&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  counted& operator=(const counted& o) noexcept {
    counted(o).swap(*this);
    return *this;
  }
  counted& operator=(counted&& o) noexcept {
    counted(static_cast<counted&&>(o)).swap(*this);
    return *this;
  }
  ~counted() { reset(); }
  void reset() noexcept {
    T* p = p_;
    p_ = nullptr;
    if (p && --p->reference_count == 0) delete p;
  }
  void swap(counted& o) noexcept {
    T* t = p_;
    p_ = o.p_;
    o.p_ = t;
  }
  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const counted& a, const counted& b) noexcept { return a.p_ == b.p_; }
  friend bool operator==(const counted& a, const T* b) noexcept { return a.p_ == b; }

 private:
  T* p_ = nullptr;
};

// The stored integers are fixed: the dumps and the agent's records use them.
enum class candidate_type : int32_t { host = 0, server_reflexive = 1, peer_reflexive = 2, relayed = 3 };
enum class pair_state : int32_t { frozen = 0, waiting = 1, in_progress = 2, succeeded = 3, failed = 4 };
enum class check_list_state : int32_t { running = 0, completed = 1, failed = 2 };
enum class role : int32_t { controlling = 0, controlled = 1 };

// Identity numbers of objects in the dumps: the same for one object
// wherever it is referenced, distinct between live objects, 0 for null.
// The object's address unless a test gives its own numbering.
using identity_source = uint64_t (*)(const void* object);

// The session description's records (kivo_net_ice_sdp.h).
struct sdp_candidate;
struct sdp_remote_candidate;

struct candidate {
  int32_t component = 1;  // 1 RTP, 2 RTCP
  candidate_type type = candidate_type::host;
  uint32_t priority = 0;
  // The priority formula for peer_reflexive with the same local preference:
  // sent in checks from this candidate, taken by a peer-reflexive
  // candidate learned on it. 0 when not set.
  uint32_t peer_reflexive_priority = 0;
  string foundation;
  network::address address;
  // The STUN or TURN server a server-reflexive or relayed candidate was
  // learned from.
  network::address turn_server_address;
  // The base's address (server- and peer-reflexive) or the mapped address
  // (relayed); empty for host candidates.
  network::address related_address;
  // The local candidate this one was derived from; none for host candidates
  // and candidates read from SDP.
  counted<candidate> base;
  int32_t reference_count = 0;

  // type preference x 2^24 + local preference x 2^8 + (256 - component),
  // wrapping in 32 bits, for the current type and component.
  uint32_t compute_priority(uint32_t local_preference) const noexcept;
  // 20 Base64 characters of the MD5 of the type, the base's IP (own IP
  // without base) and, except for host candidates, the server's IP.
  string compute_foundation() const;

  // Dumps: attributes of the caller's element; with_base adds a "Base" child.
  void to_xml(xml::tree& element, bool with_base, identity_source ids = nullptr) const;
  string to_text(int32_t indent, identity_source ids = nullptr) const;

  // Conversions to and from the session description (kivo_net_ice_sdp.h).
  void append_to_media(array<sdp_candidate>& media_candidates) const;
  void append_remote_candidate_to_media(array<sdp_remote_candidate>& media_remote_candidates) const;
  bool from_sdp(const sdp_candidate& record);
};

using candidate_list = array<counted<candidate>>;

// A new candidate (component 1, host) holding one reference.
counted<candidate> make_candidate();
// Component of the base, the mapped address, the base's peer-reflexive
// priority and address (as related address), foundation computed.
counted<candidate> make_peer_reflexive_candidate(const counted<candidate>& base, const network::address& mapped_address);
// Of candidates with equal addresses (all five parts) and the same base,
// keeps the higher priority at the earlier position and drops the other.
void eliminate_redundant_candidates(candidate_list& candidates);

// The last check sent on a pair.
struct check {
  stun::transaction_id transaction_id;
  ice::role role = ice::role::controlling;
};

struct candidate_pair {
  counted<candidate> local;
  counted<candidate> remote;
  uint64_t priority = 0;
  string foundation;  // the local then the remote foundation
  bool nominated = false;
  pair_state state = pair_state::frozen;
  ice::check check;
  // For a valid pair that differs from the pair whose check produced it.
  counted<candidate_pair> generating_pair;
  int32_t reference_count = 0;

  // Frozen, not nominated, the priority for the role, no generating pair.
  candidate_pair(counted<candidate> local_candidate, counted<candidate> remote_candidate, ice::role r);

  void to_xml(xml::tree& element, bool with_generating_pair, identity_source ids = nullptr) const;
  string to_text(int32_t indent, identity_source ids = nullptr) const;
};

// G is the controlling agent's candidate priority, D the controlled one's:
// 2^32 x min(G, D) + 2 x max(G, D) + (G > D ? 1 : 0).
uint64_t pair_priority(uint32_t g, uint32_t d) noexcept;
uint64_t pair_priority(const candidate& local, const candidate& remote, ice::role r) noexcept;

// Pairs in order: a check list's pairs, the valid list, old pairs.
class pair_list : public array<counted<candidate_pair>> {
 public:
  // On the new list of a renegotiation: every pair gets initial_state, then
  // the state and check of the last old pair with equal local component and
  // addresses; succeeded pairs take the old pair's place in the valid list.
  void carry_over(pair_list& valid_list, const pair_list& old_pairs, pair_state initial_state);
  // The first component-1 pair of each foundation becomes waiting.
  void set_initial_states();
  // Frozen pairs of exactly this foundation become waiting.
  void unfreeze_foundation(string_ref foundation);
  // After every pair of equal or higher priority; returns the index.
  int32_t insert_by_priority(counted<candidate_pair> pair);
  // Highest priority first; the order of equal priorities is kept.
  void sort_by_priority();

  counted<candidate_pair> first_in_state(pair_state s) const;
  bool has_waiting() const noexcept;
  bool all_done() const noexcept;    // every pair succeeded or failed (true when empty)
  bool all_frozen() const noexcept;  // every pair frozen (true when empty)
  counted<candidate_pair> first_nominated(int32_t component) const;
  counted<candidate_pair> last_nominated(int32_t component) const;
  bool has_component(int32_t component) const noexcept;
};

// With no setting the agent limits a stream's check list to 100 pairs
// (RFC 8445 6.1.2.5); the media layer passes its configured limit.
inline constexpr int32_t default_pair_limit = 100;

struct check_list {
  pair_list pairs;
  check_list_state state = check_list_state::running;

  // After a role switch: every priority for the new role, sorted again.
  void recompute_priorities(ice::role r);

  void to_xml(xml::tree& element, identity_source ids = nullptr) const;
  string to_text(int32_t indent, identity_source ids = nullptr) const;
};

// Pairs of equal component and address family, highest priority first,
// server-reflexive locals replaced by their bases, duplicates (same local
// and remote objects) pruned, at most pair_limit pairs (the highest), each
// with a fresh transaction id; state running.
auto_ptr<check_list> form_check_list(const candidate_list& local_candidates, const candidate_list& remote_candidates,
                                     ice::role r, int32_t pair_limit = default_pair_limit,
                                     stun::random_fill fill = nullptr);

// The valid list's dump: "PairCount", then a "ValidPair" per pair.
void valid_list_to_xml(const pair_list& valid_list, xml::tree& element, identity_source ids = nullptr);

// Dump texts of the enumerations.
string candidate_type_text(candidate_type t);
string pair_state_text(pair_state s);
string check_list_state_text(check_list_state s);
string role_text(ice::role r);

}  // namespace kivo::network::ice
