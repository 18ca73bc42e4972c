// fuzz-label: s07
// The grammar automata of the SIP codec over arbitrary header values: the
// first byte picks the automaton. An accepted text must give one tree whose
// root spans the whole text and whose nodes nest inside their parents.
// The grammars' tokens are in sip_automata.dict (libFuzzer's -dict=).
#include <cstdint>
#include <cstdlib>

#include "kivo_net_sip_grammar.h"

namespace g = kivo::network::sip::grammar;

namespace {

void check(const g::node& n, int32_t length) {
  if (n.start < 0 || n.end < n.start || n.end > length) std::abort();
  uint32_t children = 0;
  for (const g::node* c = n.first_child; c; c = c->next_sibling) {
    if (c->start < n.start || c->end > n.end) std::abort();
    check(*c, length);
    ++children;
  }
  if (children != n.child_count) std::abort();
}

void same(const g::node& a, const g::node& b) {
  if (a.kind != b.kind || a.start != b.start || a.end != b.end || a.child_count != b.child_count) std::abort();
  const g::node* x = a.first_child;
  const g::node* y = b.first_child;
  for (; x && y; x = x->next_sibling, y = y->next_sibling) same(*x, *y);
  if (x || y) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 14) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data + 1), int32_t(size - 1));
  kivo::array<g::node> out;
  bool ok;
  switch (data[0] % 6) {
    case 0: {
      g::automaton a(g::address_table());
      ok = a.run(text, out);
      break;
    }
    case 1: {
      g::sip_uri_pair p;
      ok = p.run(text, out);
      break;
    }
    case 2: {
      g::automaton a(g::tel_uri_table());
      ok = a.run(text, out);
      break;
    }
    case 3: {
      g::automaton a(g::via_table());
      ok = a.run(text, out);
      break;
    }
    case 4: {
      g::automaton a(g::feature_value_table());
      ok = a.run(text, out);
      break;
    }
    default: {
      g::automaton a(g::sip_uri_with_user_table());
      ok = a.run(text, out);
      break;
    }
  }
  if (ok) {
    const g::node& root = out.back();
    if (root.start != 0 || root.end != text.length()) std::abort();
    check(root, text.length());
  }
  // The text loop (run, and parse that links as it goes) accepts the same
  // texts as the byte-by-byte engine and gives the same tree.
  if (data[0] % 6 == 1) {
    g::sip_uri_pair p;  // its run() steps byte by byte
    if (p.parse(text) != ok) std::abort();
    if (ok) same(p.root(), out.back());
    return 0;
  }
  const g::table& t = data[0] % 6 == 0   ? g::address_table()
                      : data[0] % 6 == 2 ? g::tel_uri_table()
                      : data[0] % 6 == 3 ? g::via_table()
                      : data[0] % 6 == 4 ? g::feature_value_table()
                                         : g::sip_uri_with_user_table();
  g::automaton stepped(t);
  for (int32_t i = 0; i < text.length() && stepped.status() == g::running; ++i)
    stepped.step(i, static_cast<unsigned char>(text[i]));
  if (stepped.status() == g::running) stepped.step(text.length(), g::end_of_text);
  kivo::array<g::node> reference;
  stepped.finish(reference);
  if (reference.empty() == ok) std::abort();
  g::automaton a(t);
  if (a.parse(text) != ok) std::abort();
  if (ok) {
    same(out.back(), reference.back());
    same(a.root(), reference.back());
  }
  return 0;
}
