#pragma once
// Character-level grammar automata of the SIP codec.
//
// Each automaton is a deterministic LR(1) shift-reduce recogniser fed one
// byte at a time. Its tables are generated from a grammar text on first use
// (one generator for every grammar; a grammar with a conflict raises there,
// so the tests that touch every grammar fail at once). An accepted text yields
// a concrete syntax tree whose nodes carry byte spans and the rule they
// stand for; whitespace rules and single-character rules are nodes too.
#include <cstdint>
#include <vector>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace kivo::network::sip::grammar {

struct node {
  int32_t start = 0;  // first byte covered
  int32_t end = 0;    // one past the last byte; == start for an empty node
  uint32_t kind = 0;  // rule number within its automaton
  uint32_t child_count = 0;
  node* first_child = nullptr;
  node* next_sibling = nullptr;
};

enum status_type : int32_t { running = 0, accepted = 1, failed = 2 };

// The input value of the end-of-text signal.
inline constexpr uint32_t end_of_text = 0xFFFFFFFEu;

// Generated tables of one grammar (immutable after construction).
class table;

// Rule number of a rule name; raises when the grammar has no such rule.
uint32_t kind_of(const table& t, string_ref rule_name);
// The name of a rule number ("" when out of range).
string_ref rule_name(const table& t, uint32_t kind);
int32_t state_count(const table& t);

// The six automata of the codec.
const table& address_table();
const table& sip_uri_with_user_table();
const table& sip_uri_without_user_table();
const table& tel_uri_table();
const table& via_table();
const table& feature_value_table();

// Generates the tables of a grammar text (rules "name = alt / alt", one per
// line; see the .cpp for the notation). Raises on a malformed grammar or an
// LR(1) conflict, naming the rules involved.
const table* build_table(const char* grammar_text, const char* start_rule);

class automaton {
 public:
  explicit automaton(const table& t);
  automaton(const automaton&) = delete;
  automaton& operator=(const automaton&) = delete;

  // Consumes one byte (0-255) or end_of_text at the given position.
  void step(int32_t position, uint32_t input);
  int32_t status() const noexcept;
  // Accepted: links the nodes and moves them into `out` (root last).
  // Otherwise `out` is emptied. Either way the automaton is ready for the
  // next text.
  void finish(array<node>& out);
  // The calling protocol over a whole text: feed, end, finish. True when
  // accepted (then `out` holds the tree).
  bool run(string_ref text, array<node>& out);
  // The same, keeping the linked tree inside the automaton: root() is valid
  // until the next step or parse. Reuses the automaton's storage.
  bool parse(string_ref text);
  const node& root() const noexcept { return nodes_[node_count_ - 1]; }

  const table& grammar() const noexcept { return *table_; }

 private:
  void feed(string_ref text);
  // feed() that also links each node to its children as it is made (from an
  // automaton just reset): the tree of parse() needs no pass of its own.
  void feed_linked(string_ref text);
  template <bool Linked>
  void feed_text(string_ref text);
  void reset() noexcept;
  uint32_t top() const noexcept { return stack_[depth_ - 1]; }
  void grow_stack();
  void grow_nodes();

  friend class sip_uri_pair;
  const table* table_;
  // The state stack (initial state, then start, symbol and state per pending
  // symbol) and the nodes in post-order; both vectors are storage whose used
  // part is depth_ and node_count_, so that steps never shrink them.
  std::vector<uint32_t> stack_;
  size_t depth_ = 0;
  std::vector<node> nodes_;
  size_t node_count_ = 0;
};

// The SIP URI automata with and without a user part, run side by side.
class sip_uri_pair {
 public:
  sip_uri_pair();
  void step(int32_t position, uint32_t input);
  // Running while either runs; then accepted when one accepted.
  int32_t status() const noexcept;
  // The with-user tree when it has one, else the without-user tree.
  void finish(array<node>& out);
  bool run(string_ref text, array<node>& out);
  // As automaton::parse; root() is the accepted automaton's root.
  bool parse(string_ref text);
  const node& root() const noexcept { return with_user.status() == accepted ? with_user.root() : without_user.root(); }

  automaton with_user;
  automaton without_user;

 private:
  void feed(string_ref text);
};

// Tree reading helpers.
inline string_ref text_of(string_ref source, const node& n) noexcept { return source.sub(n.start, n.end - n.start); }
// The first direct child of that kind, or null.
const node* child_of_kind(const node& parent, uint32_t kind) noexcept;
// The n-th direct child (0 first), or null.
const node* nth_child(const node& parent, int32_t n) noexcept;

}  // namespace kivo::network::sip::grammar
