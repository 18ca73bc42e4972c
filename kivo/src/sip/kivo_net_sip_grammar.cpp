// The LR(1) table generator, the automaton engine and the grammars of the
// SIP codec.
//
// Grammar notation: one rule per line, "name = alternative / alternative".
// An alternative is a sequence of symbols separated by spaces: a rule name
// (lower case), a quoted byte "x", %xNN, a range %xNN-MM, a named class
// (ALPHA, DIGIT, HEXDIG, WSP, OCTET, TOKENCHAR, UNRESERVED), or a class in
// parentheses whose members are separated by "/". "(empty)" is the empty
// alternative. A rule is a node kind, numbered in the order of definition;
// terminals make no nodes.
//
// The generator builds canonical LR(1) states (items grouped by core with
// their lookahead sets), over byte classes: the bytes are partitioned into
// cells that no terminal of the grammar tells apart, so the tables have one
// column per cell. A state with two actions for one cell is a conflict and
// raises, naming the rules.
#include "kivo_net_sip_grammar.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kivo_exception.h"
#include "kivo_location.h"

namespace kivo::network::sip::grammar {

namespace {

constexpr int kWords = 5;  // 320 bits: up to 256 byte cells and the end cell

struct bits {
  uint64_t w[kWords] = {};
  void set(int i) { w[i >> 6] |= uint64_t(1) << (i & 63); }
  bool test(int i) const { return (w[i >> 6] >> (i & 63)) & 1; }
  bool merge(const bits& o) {
    bool changed = false;
    for (int i = 0; i < kWords; ++i) {
      const uint64_t n = w[i] | o.w[i];
      if (n != w[i]) {
        w[i] = n;
        changed = true;
      }
    }
    return changed;
  }
  bool operator==(const bits& o) const { return std::memcmp(w, o.w, sizeof w) == 0; }
};

struct byteset {
  uint64_t w[4] = {};
  void set(int b) { w[b >> 6] |= uint64_t(1) << (b & 63); }
  bool test(int b) const { return (w[b >> 6] >> (b & 63)) & 1; }
  void add(const byteset& o) {
    for (int i = 0; i < 4; ++i) w[i] |= o.w[i];
  }
};

struct symbol {
  bool terminal;
  int id;  // rule index, or terminal set index
};

struct production {
  int lhs;
  std::vector<symbol> rhs;
  int rule_symbols = 0;
};

[[noreturn]] void grammar_error(const std::string& text) {
  raise_general(string_ref(text.data(), int32_t(text.size())), KIVO_HERE);
}

byteset named_class(const std::string& name) {
  byteset s;
  auto range = [&](int a, int b) {
    for (int i = a; i <= b; ++i) s.set(i);
  };
  auto chars = [&](const char* c) {
    for (; *c; ++c) s.set(static_cast<unsigned char>(*c));
  };
  if (name == "ALPHA") {
    range('A', 'Z');
    range('a', 'z');
  } else if (name == "DIGIT") {
    range('0', '9');
  } else if (name == "HEXDIG") {
    range('0', '9');
    range('A', 'F');
    range('a', 'f');
  } else if (name == "WSP") {
    chars(" \t");
  } else if (name == "OCTET") {
    range(0, 255);
  } else if (name == "TOKENCHAR") {
    range('A', 'Z');
    range('a', 'z');
    range('0', '9');
    chars("!%'*+-._`~");
  } else if (name == "UNRESERVED") {
    range('A', 'Z');
    range('a', 'z');
    range('0', '9');
    chars("!'()*-._~");
  } else {
    grammar_error("Unknown character class " + name);
  }
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

struct grammar_reader {
  std::vector<std::string> rule_names;
  std::map<std::string, int> rule_index;
  std::vector<production> productions;
  std::vector<byteset> terminals;
  const char* p = nullptr;
  std::string line_text;

  int rule(const std::string& name) {
    auto it = rule_index.find(name);
    if (it != rule_index.end()) return it->second;
    const int i = int(rule_names.size());
    rule_names.push_back(name);
    rule_index[name] = i;
    return i;
  }
  void skip_blanks() {
    while (*p == ' ' || *p == '\t') ++p;
  }
  [[noreturn]] void fail(const char* what) { grammar_error(std::string(what) + " in grammar line: " + line_text); }
  // One terminal item: "x", %xNN[-MM] or a named class.
  byteset terminal_item() {
    byteset s;
    if (*p == '"') {
      if (!p[1] || p[2] != '"') fail("Bad quoted byte");
      s.set(static_cast<unsigned char>(p[1]));
      p += 3;
    } else if (p[0] == '%' && p[1] == 'x') {
      const int a = hex_value(p[2]) * 16 + hex_value(p[3]);
      if (hex_value(p[2]) < 0 || hex_value(p[3]) < 0) fail("Bad %x");
      p += 4;
      int b = a;
      if (*p == '-') {
        if (hex_value(p[1]) < 0 || hex_value(p[2]) < 0) fail("Bad %x range");
        b = hex_value(p[1]) * 16 + hex_value(p[2]);
        p += 3;
      }
      for (int i = a; i <= b; ++i) s.set(i);
    } else if (*p >= 'A' && *p <= 'Z') {
      std::string n;
      while ((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) n += *p++;
      s = named_class(n);
    } else {
      fail("Bad terminal");
    }
    return s;
  }
  int add_terminal(const byteset& s) {
    terminals.push_back(s);
    return int(terminals.size()) - 1;
  }
  void read(const char* text) {
    p = text;
    // First pass: rule names in order of definition, so kinds follow the text.
    for (const char* q = text; *q;) {
      const char* e = std::strchr(q, '\n');
      if (!e) e = q + std::strlen(q);
      std::string l(q, e);
      const size_t eq = l.find(" = ");
      if (eq != std::string::npos) rule(l.substr(0, eq));
      q = *e ? e + 1 : e;
    }
    while (*p) {
      const char* e = std::strchr(p, '\n');
      if (!e) e = p + std::strlen(p);
      line_text.assign(p, e);
      skip_blanks();
      if (p == e) {
        p = *e ? e + 1 : e;
        continue;
      }
      std::string name;
      while (*p && *p != ' ') name += *p++;
      skip_blanks();
      if (*p != '=') fail("Missing =");
      ++p;
      const int lhs = rule(name);
      production cur{lhs, {}, 0};
      bool empty_alt = false;
      for (;;) {
        skip_blanks();
        if (p >= e) break;
        if (*p == '/') {
          if (cur.rhs.empty() && !empty_alt) fail("Empty alternative");
          productions.push_back(cur);
          cur = production{lhs, {}, 0};
          empty_alt = false;
          ++p;
          continue;
        }
        if (std::strncmp(p, "(empty)", 7) == 0) {
          empty_alt = true;
          p += 7;
          continue;
        }
        if (*p == '(') {
          ++p;
          byteset s;
          for (;;) {
            skip_blanks();
            s.add(terminal_item());
            skip_blanks();
            if (*p == '/') {
              ++p;
              continue;
            }
            if (*p == ')') {
              ++p;
              break;
            }
            fail("Bad class");
          }
          cur.rhs.push_back({true, add_terminal(s)});
          continue;
        }
        if (*p >= 'a' && *p <= 'z') {
          std::string n;
          while ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-') n += *p++;
          auto it = rule_index.find(n);
          if (it == rule_index.end()) fail(("Undefined rule " + n).c_str());
          cur.rhs.push_back({false, it->second});
          ++cur.rule_symbols;
          continue;
        }
        cur.rhs.push_back({true, add_terminal(terminal_item())});
      }
      if (cur.rhs.empty() && !empty_alt) fail("Empty alternative");
      productions.push_back(cur);
      p = *e ? e + 1 : e;
    }
  }
};

}  // namespace

class table {
 public:
  std::vector<std::string> rule_names;
  uint8_t cell_of[256] = {};
  int32_t columns = 0;  // cells + the end cell
  int32_t end_cell = 0;
  int32_t states = 0;   // parsing states; the accepting state is one of them
  uint32_t accept_state = 0;
  uint32_t fail_state = 0;  // == states
  std::vector<int32_t> action;  // states x columns: 0 error, >0 shift s-1, <0 reduce -a-1
  std::vector<int32_t> go;      // states x rules: target state or -1
  std::vector<uint32_t> prod_length;
  std::vector<uint32_t> prod_kind;
  std::vector<uint32_t> prod_children;
  // Per state, the columns' actions then the rules' gotos in one row.
  std::vector<int32_t> row;
  int32_t row_width = 0;
  // Per state, its packed reduction when that is the state's only action
  // (every other column an error), else 0. Reducing there without reading
  // the input changes no accepted tree: canonical LR(1) reduces only on a
  // byte that can follow, and any other byte still fails before it is
  // shifted. Reductions to the start rule are left out, so that only the
  // end signal reaches the accepting state.
  std::vector<int32_t> default_reduction;
  // The actions of the text loop, states x columns: the row's actions,
  // except that a shift into a state whose default reduction takes just
  // that byte (a rule of one terminal) is fused with the reduction and the
  // goto after it: fused_flag | kind << 12 | target state.
  std::vector<int32_t> text_action;
  int32_t start_kind = 0;
};

namespace {
constexpr int32_t fused_flag = 1 << 30;
constexpr uint32_t terminal_symbol = 0xFFFFFFFFu;  // stack symbol of a shifted byte (linked text loop)
}  // namespace

namespace {

struct item {
  int prod;
  int dot;
  bits look;
};

struct builder {
  grammar_reader g;
  int rules = 0;
  int cells = 0;
  int end_cell = 0;
  std::vector<bits> terminal_cells;
  std::vector<bool> nullable;
  std::vector<bits> first;
  std::vector<std::vector<int>> by_lhs;
  int augmented = 0;  // production index of S' -> start

  void make_cells(table& t) {
    std::map<std::vector<bool>, int> sig;
    for (int b = 0; b < 256; ++b) {
      std::vector<bool> s(g.terminals.size());
      for (size_t i = 0; i < g.terminals.size(); ++i) s[i] = g.terminals[i].test(b);
      auto it = sig.find(s);
      int c;
      if (it == sig.end()) {
        c = int(sig.size());
        sig[s] = c;
      } else {
        c = it->second;
      }
      t.cell_of[b] = uint8_t(c);
    }
    cells = int(sig.size());
    end_cell = cells;
    terminal_cells.resize(g.terminals.size());
    for (size_t i = 0; i < g.terminals.size(); ++i)
      for (int b = 0; b < 256; ++b)
        if (g.terminals[i].test(b)) terminal_cells[i].set(t.cell_of[b]);
  }

  void make_first() {
    nullable.assign(rules + 1, false);
    first.assign(rules + 1, bits());
    for (bool changed = true; changed;) {
      changed = false;
      for (const production& pr : g.productions) {
        bool all_nullable = true;
        for (const symbol& s : pr.rhs) {
          if (s.terminal) {
            changed |= first[pr.lhs].merge(terminal_cells[s.id]);
            all_nullable = false;
            break;
          }
          changed |= first[pr.lhs].merge(first[s.id]);
          if (!nullable[s.id]) {
            all_nullable = false;
            break;
          }
        }
        if (all_nullable && !nullable[pr.lhs]) {
          nullable[pr.lhs] = true;
          changed = true;
        }
      }
    }
  }

  // FIRST of rhs[from..] followed by `look`.
  bits first_of(const production& pr, int from, const bits& look) const {
    bits out;
    for (size_t i = from; i < pr.rhs.size(); ++i) {
      const symbol& s = pr.rhs[i];
      if (s.terminal) {
        out.merge(terminal_cells[s.id]);
        return out;
      }
      out.merge(first[s.id]);
      if (!nullable[s.id]) return out;
    }
    out.merge(look);
    return out;
  }

  std::vector<item> closure(const std::vector<item>& kernel) const {
    std::vector<item> items = kernel;
    std::unordered_map<int64_t, size_t> where;
    for (size_t i = 0; i < items.size(); ++i) where[int64_t(items[i].prod) << 16 | items[i].dot] = i;
    std::vector<size_t> work;
    for (size_t i = 0; i < items.size(); ++i) work.push_back(i);
    while (!work.empty()) {
      const size_t i = work.back();
      work.pop_back();
      const production& pr = g.productions[items[i].prod];
      const int dot = items[i].dot;
      if (dot >= int(pr.rhs.size()) || pr.rhs[dot].terminal) continue;
      const bits look = first_of(pr, dot + 1, items[i].look);
      for (int q : by_lhs[pr.rhs[dot].id]) {
        const int64_t key = int64_t(q) << 16;
        auto it = where.find(key);
        if (it == where.end()) {
          where[key] = items.size();
          items.push_back(item{q, 0, look});
          work.push_back(items.size() - 1);
        } else if (items[it->second].look.merge(look)) {
          work.push_back(it->second);
        }
      }
    }
    return items;
  }

  static std::string key_of(std::vector<item>& kernel) {
    std::sort(kernel.begin(), kernel.end(), [](const item& a, const item& b) {
      return a.prod != b.prod ? a.prod < b.prod : a.dot < b.dot;
    });
    std::string k;
    for (const item& it : kernel) {
      k.append(reinterpret_cast<const char*>(&it.prod), sizeof it.prod);
      k.append(reinterpret_cast<const char*>(&it.dot), sizeof it.dot);
      k.append(reinterpret_cast<const char*>(it.look.w), sizeof it.look.w);
    }
    return k;
  }

  std::string describe_item(int prod, int dot) const {
    const production& pr = g.productions[prod];
    std::string s = pr.lhs < rules ? g.rule_names[pr.lhs] : std::string("(start)");
    s += " =";
    for (size_t i = 0; i <= pr.rhs.size(); ++i) {
      if (int(i) == dot) s += " .";
      if (i == pr.rhs.size()) break;
      s += ' ';
      s += pr.rhs[i].terminal ? std::string("<t>") : g.rule_names[pr.rhs[i].id];
    }
    return s;
  }

  table* build(const char* text, const char* start) {
    g.read(text);
    rules = int(g.rule_names.size());
    auto sit = g.rule_index.find(start);
    if (sit == g.rule_index.end()) grammar_error(std::string("No start rule ") + start);
    augmented = int(g.productions.size());
    g.productions.push_back(production{rules, {symbol{false, sit->second}}, 1});
    by_lhs.assign(rules + 1, {});
    for (size_t i = 0; i < g.productions.size(); ++i) by_lhs[g.productions[i].lhs].push_back(int(i));
    for (int r = 0; r < rules; ++r)
      if (by_lhs[r].empty()) grammar_error("Rule without alternatives: " + g.rule_names[r]);

    auto t = std::make_unique<table>();
    make_cells(*t);
    make_first();
    t->rule_names = g.rule_names;
    t->columns = cells + 1;
    t->end_cell = end_cell;

    std::vector<std::vector<item>> kernels;
    std::unordered_map<std::string, int> index;
    auto state_of = [&](std::vector<item> kernel) {
      std::string k = key_of(kernel);
      auto it = index.find(k);
      if (it != index.end()) return it->second;
      const int s = int(kernels.size());
      index.emplace(std::move(k), s);
      kernels.push_back(std::move(kernel));
      return s;
    };
    bits end_only;
    end_only.set(end_cell);
    state_of({item{augmented, 0, end_only}});

    for (size_t s = 0; s < kernels.size(); ++s) {
      const std::vector<item> items = closure(kernels[s]);
      t->action.resize((s + 1) * t->columns, 0);
      t->go.resize((s + 1) * rules, -1);
      int32_t* act = &t->action[s * t->columns];
      std::vector<int> reducer(t->columns, -1);
      // Reductions.
      for (const item& it : items) {
        const production& pr = g.productions[it.prod];
        if (it.dot != int(pr.rhs.size()) || it.prod == augmented) continue;
        for (int c = 0; c < t->columns; ++c) {
          if (!it.look.test(c)) continue;
          if (reducer[c] >= 0 && reducer[c] != it.prod)
            grammar_error("Reduce/reduce conflict between " + describe_item(reducer[c], int(g.productions[reducer[c]].rhs.size())) +
                          " and " + describe_item(it.prod, it.dot));
          reducer[c] = it.prod;
          act[c] = -(it.prod + 1);
        }
      }
      // Shifts, grouped by the items they advance.
      std::map<std::vector<int>, std::vector<int>> shift_groups;  // item indexes -> cells
      for (int c = 0; c < cells; ++c) {
        std::vector<int> movers;
        for (size_t i = 0; i < items.size(); ++i) {
          const production& pr = g.productions[items[i].prod];
          if (items[i].dot < int(pr.rhs.size()) && pr.rhs[items[i].dot].terminal &&
              terminal_cells[pr.rhs[items[i].dot].id].test(c))
            movers.push_back(int(i));
        }
        if (movers.empty()) continue;
        if (reducer[c] >= 0)
          grammar_error("Shift/reduce conflict between " + describe_item(reducer[c], int(g.productions[reducer[c]].rhs.size())) +
                        " and " + describe_item(items[movers[0]].prod, items[movers[0]].dot));
        shift_groups[movers].push_back(c);
      }
      for (auto& [movers, cs] : shift_groups) {
        std::vector<item> kernel;
        for (int i : movers) kernel.push_back(item{items[i].prod, items[i].dot + 1, items[i].look});
        const int target = state_of(std::move(kernel));
        act = &t->action[s * t->columns];
        for (int c : cs) act[c] = target + 1;
      }
      // Gotos.
      for (int r = 0; r < rules; ++r) {
        std::vector<item> kernel;
        for (const item& it : items) {
          const production& pr = g.productions[it.prod];
          if (it.dot < int(pr.rhs.size()) && !pr.rhs[it.dot].terminal && pr.rhs[it.dot].id == r)
            kernel.push_back(item{it.prod, it.dot + 1, it.look});
        }
        if (kernel.empty()) continue;
        const int target = state_of(std::move(kernel));
        t->go[s * rules + r] = target;
      }
    }
    t->states = int32_t(kernels.size());
    t->fail_state = uint32_t(t->states);
    const int accept = t->go[0 * rules + sit->second];
    if (accept < 0 || kernels[accept].size() != 1) grammar_error(std::string("The start rule is left-recursive: ") + start);
    t->accept_state = uint32_t(accept);
    for (const production& pr : g.productions) {
      t->prod_length.push_back(uint32_t(pr.rhs.size()));
      t->prod_kind.push_back(uint32_t(pr.lhs));
      t->prod_children.push_back(uint32_t(pr.rule_symbols));
    }
    t->row_width = t->columns + rules;
    t->row.resize(size_t(t->states) * size_t(t->row_width));
    for (const production& pr : g.productions)
      if (pr.rhs.size() > 255 || pr.rule_symbols > 255 || rules > 4095)
        grammar_error("Grammar too large for the packed tables");
    for (int32_t st = 0; st < t->states; ++st) {
      for (int32_t c = 0; c < t->columns; ++c) {
        // A reduction is packed into the entry itself: the rule, the number
        // of symbols and of rule symbols, so that a reduce needs no lookup.
        int32_t a = t->action[size_t(st) * t->columns + c];
        if (a < 0) {
          const uint32_t p = uint32_t(-a - 1);
          a = -int32_t(1 + t->prod_kind[p] + (t->prod_length[p] << 12) + (t->prod_children[p] << 20));
        }
        t->row[size_t(st) * t->row_width + c] = a;
      }
      for (int r = 0; r < rules; ++r) t->row[size_t(st) * t->row_width + t->columns + r] = t->go[size_t(st) * rules + r];
    }
    t->default_reduction.assign(size_t(t->states), 0);
    for (int32_t st = 0; st < t->states; ++st) {
      int32_t only = 0;
      bool single = true;
      for (int32_t c = 0; c < t->columns && single; ++c) {
        const int32_t a = t->row[size_t(st) * t->row_width + c];
        if (a == 0) continue;
        if (a > 0 || (only != 0 && a != only)) single = false;
        only = a;
      }
      if (!single || only == 0) continue;
      const uint32_t kind = uint32_t(-only - 1) & 0xFFF;
      if (int(kind) == sit->second) continue;
      t->default_reduction[size_t(st)] = only;
    }
    t->start_kind = sit->second;
    t->text_action.resize(size_t(t->states) * size_t(t->columns));
    for (int32_t st = 0; st < t->states; ++st) {
      for (int32_t c = 0; c < t->columns; ++c) {
        int32_t a = t->row[size_t(st) * t->row_width + c];
        if (a > 0) {
          const int32_t r = t->default_reduction[size_t(a - 1)];
          const uint32_t packed = r < 0 ? uint32_t(-r - 1) : 0;
          // One symbol, no rule symbols: the rule's only symbol is the byte.
          if (r < 0 && ((packed >> 12) & 0xFF) == 1 && (packed >> 20) == 0) {
            const uint32_t kind = packed & 0xFFF;
            const int32_t target = t->go[size_t(st) * rules + kind];
            if (target >= 0 && target < 4096 && uint32_t(target) != t->accept_state)
              a = fused_flag | int32_t(kind << 12) | target;
          }
        }
        t->text_action[size_t(st) * t->columns + c] = a;
      }
    }
    return t.release();
  }
};

}  // namespace

const table* build_table(const char* grammar_text, const char* start_rule) {
  builder b;
  return b.build(grammar_text, start_rule);
}

uint32_t kind_of(const table& t, string_ref rule_name) {
  for (size_t i = 0; i < t.rule_names.size(); ++i)
    if (string_ref(t.rule_names[i].data(), int32_t(t.rule_names[i].size())) == rule_name) return uint32_t(i);
  raise_general(string_ref("Unknown grammar rule ") + rule_name, KIVO_HERE);
}

string_ref rule_name(const table& t, uint32_t kind) {
  if (kind >= t.rule_names.size()) return string_ref();
  return string_ref(t.rule_names[kind].data(), int32_t(t.rule_names[kind].size()));
}

int32_t state_count(const table& t) { return t.states; }

// ---------------------------------------------------------------- engine

automaton::automaton(const table& t) : table_(&t) {
  stack_.resize(256);
  nodes_.resize(256);
  stack_[0] = 0;
  depth_ = 1;
}

void automaton::grow_stack() { stack_.resize(stack_.size() * 2); }
void automaton::grow_nodes() { nodes_.resize(nodes_.size() * 2); }

void automaton::step(int32_t position, uint32_t input) {
  const table& t = *table_;
  uint32_t state = top();
  if (state == t.fail_state) return;
  if (depth_ + 3 > stack_.size()) grow_stack();
  if (state == t.accept_state) {
    if (input != end_of_text) {
      uint32_t* sp = stack_.data() + depth_;
      sp[0] = uint32_t(position);
      sp[1] = input;
      sp[2] = t.fail_state;
      depth_ += 3;
    }
    return;
  }
  const int32_t column = input == end_of_text ? t.end_cell : (input < 256 ? t.cell_of[input] : -1);
  const int32_t* rows = t.row.data();
  const size_t width = size_t(t.row_width);
  const size_t go_base = size_t(t.columns);
  uint32_t* st = stack_.data();
  size_t depth = depth_;
  for (;;) {
    const int32_t a = column < 0 ? 0 : rows[size_t(state) * width + size_t(column)];
    if (a >= 0) {
      // Shift, or the error that enters the failing state.
      st[depth] = uint32_t(position);
      st[depth + 1] = input;
      st[depth + 2] = a > 0 ? uint32_t(a - 1) : t.fail_state;
      depth_ = depth + 3;
      return;
    }
    const uint32_t packed = uint32_t(-a - 1);
    const uint32_t k = (packed >> 12) & 0xFF;
    if (k == 0)
      st[depth++] = uint32_t(position);
    else
      depth -= size_t(3 * k - 1);
    const uint32_t kind = packed & 0xFFF;
    if (node_count_ == nodes_.size()) grow_nodes();
    node& n = nodes_[node_count_++];
    n.start = int32_t(st[depth - 1]);
    n.end = position;
    n.kind = kind;
    n.child_count = packed >> 20;
    n.first_child = nullptr;
    n.next_sibling = nullptr;
    state = uint32_t(rows[size_t(st[depth - 2]) * width + go_base + kind]);
    st[depth] = kind;
    st[depth + 1] = state;
    depth += 2;
    if (state == t.accept_state) {  // only the end signal reduces to the start rule
      depth_ = depth;
      return;
    }
    if (depth + 3 > stack_.size()) {
      depth_ = depth;
      grow_stack();
      st = stack_.data();
    }
  }
}

int32_t automaton::status() const noexcept {
  const uint32_t state = top();
  if (state == table_->accept_state) return accepted;
  if (state == table_->fail_state) return failed;
  return running;
}

void automaton::reset() noexcept {
  node_count_ = 0;
  depth_ = 1;
}

void automaton::finish(array<node>& out) {
  out.clear();
  if (status() == accepted) {
    out.reserve(int32_t(node_count_));
    for (size_t i = 0; i < node_count_; ++i) out.push_back(nodes_[i]);
    // Link the copy, so that its pointers point into `out`.
    array<node*> stack;
    for (node& n : out) {
      if (n.child_count > 0) {
        const int32_t first = stack.size() - int32_t(n.child_count);
        for (int32_t i = first; i + 1 < stack.size(); ++i) stack[i]->next_sibling = stack[i + 1];
        stack.back()->next_sibling = nullptr;
        n.first_child = stack[first];
        stack.resize(first);
      }
      stack.push_back(&n);
    }
  }
  reset();
}

void automaton::feed(string_ref text) { feed_text<false>(text); }

void automaton::feed_linked(string_ref text) { feed_text<true>(text); }

template <bool Linked>
void automaton::feed_text(string_ref text) {
  // The loop of step() over a whole text, with the state, the stack top and
  // the node count kept in registers. Linked: the stack's symbol word of a
  // rule symbol holds its node's index, so that a reduction links the nodes
  // of its rule symbols as the new node's children.
  const table& t = *table_;
  const int32_t n = text.length();
  const unsigned char* b = reinterpret_cast<const unsigned char*>(text.data());
  uint32_t state = top();
  if (state == t.fail_state || state == t.accept_state) {
    for (int32_t i = 0; i < n && status() == running; ++i) step(i, b[i]);
    if (status() == running) step(n, end_of_text);
    return;
  }
  const int32_t* actions = t.text_action.data();
  const int32_t* gotos = t.go.data();
  const size_t columns = size_t(t.columns);
  const size_t rules = t.rule_names.size();
  const uint8_t* cell_of = t.cell_of;
  const int32_t* default_reduction = t.default_reduction.data();
  const uint32_t accept = t.accept_state;
  uint32_t* st = stack_.data();
  size_t depth = depth_;
  size_t capacity = stack_.size();
  node* nodes = nodes_.data();
  size_t count = node_count_;
  size_t node_capacity = nodes_.size();
  auto grow = [&]() {
    node_count_ = count;
    node* const old = nodes;
    grow_nodes();
    nodes = nodes_.data();
    node_capacity = nodes_.size();
    if (Linked && nodes != old) {
      for (size_t j = 0; j < count; ++j) {
        if (nodes[j].first_child) nodes[j].first_child = nodes + (nodes[j].first_child - old);
        if (nodes[j].next_sibling) nodes[j].next_sibling = nodes + (nodes[j].next_sibling - old);
      }
    }
  };
  for (int32_t i = 0; i <= n; ++i) {
    const bool end = i == n;
    const uint32_t input = end ? end_of_text : b[i];
    const size_t column = end ? size_t(t.end_cell) : size_t(cell_of[input]);
    for (;;) {
      if (depth + 3 > capacity) {
        depth_ = depth;
        grow_stack();
        st = stack_.data();
        capacity = stack_.size();
      }
      int32_t a = default_reduction[state];
      if (a == 0) a = actions[size_t(state) * columns + column];
      if (a > 0) {
        if (a & fused_flag) {
          // Shift the byte and reduce it at once to its one-byte rule.
          if (count == node_capacity) grow();
          const uint32_t kind = uint32_t(a >> 12) & 0xFFF;
          node& nd = nodes[count];
          nd.start = i;
          nd.end = i + 1;
          nd.kind = kind;
          nd.child_count = 0;
          nd.first_child = nullptr;
          nd.next_sibling = nullptr;
          state = uint32_t(a & 0xFFF);
          st[depth] = uint32_t(i);
          st[depth + 1] = Linked ? uint32_t(count) : kind;
          st[depth + 2] = state;
          depth += 3;
          ++count;
          break;
        }
        st[depth] = uint32_t(i);
        st[depth + 1] = Linked ? terminal_symbol : input;
        state = uint32_t(a - 1);
        st[depth + 2] = state;
        depth += 3;
        break;
      }
      if (a == 0) {
        st[depth] = uint32_t(i);
        st[depth + 1] = input;
        st[depth + 2] = t.fail_state;
        depth += 3;
        depth_ = depth;
        node_count_ = count;
        return;
      }
      const uint32_t packed = uint32_t(-a - 1);
      const uint32_t k = (packed >> 12) & 0xFF;
      if (k == 0)
        st[depth++] = uint32_t(i);
      else
        depth -= size_t(3 * k - 1);
      const uint32_t kind = packed & 0xFFF;
      if (count == node_capacity) grow();
      node& nd = nodes[count];
      nd.start = int32_t(st[depth - 1]);
      nd.end = i;
      nd.kind = kind;
      nd.child_count = packed >> 20;
      nd.first_child = nullptr;
      nd.next_sibling = nullptr;
      if (Linked && nd.child_count > 0) {
        node* previous = nullptr;
        for (uint32_t j = 0; j < k; ++j) {
          const uint32_t symbol = st[depth + 3 * j];
          if (symbol == terminal_symbol) continue;
          node* c = nodes + symbol;
          if (previous)
            previous->next_sibling = c;
          else
            nd.first_child = c;
          previous = c;
        }
      }
      state = uint32_t(gotos[size_t(st[depth - 2]) * rules + kind]);
      st[depth] = Linked ? uint32_t(count) : kind;
      st[depth + 1] = state;
      depth += 2;
      ++count;
      if (state == accept) break;  // only the end signal reduces to the start rule
    }
  }
  depth_ = depth;
  node_count_ = count;
}

bool automaton::run(string_ref text, array<node>& out) {
  feed(text);
  finish(out);
  return !out.empty();
}

bool automaton::parse(string_ref text) {
  reset();
  feed_linked(text);
  if (status() != accepted) {
    reset();
    return false;
  }
  depth_ = 1;
  return true;
}

sip_uri_pair::sip_uri_pair() : with_user(sip_uri_with_user_table()), without_user(sip_uri_without_user_table()) {}

void sip_uri_pair::step(int32_t position, uint32_t input) {
  if (with_user.status() == running) with_user.step(position, input);
  if (without_user.status() == running) without_user.step(position, input);
}

int32_t sip_uri_pair::status() const noexcept {
  const int32_t a = with_user.status(), b = without_user.status();
  if (a == running || b == running) return running;
  return (a == accepted || b == accepted) ? accepted : failed;
}

void sip_uri_pair::finish(array<node>& out) {
  with_user.finish(out);
  if (!out.empty()) {
    array<node> scratch;
    without_user.finish(scratch);  // a reset: its tree is not wanted
    return;
  }
  without_user.finish(out);
}

void sip_uri_pair::feed(string_ref text) {
  const int32_t n = text.length();
  const unsigned char* b = reinterpret_cast<const unsigned char*>(text.data());
  for (int32_t i = 0; i < n; ++i) {
    step(i, b[i]);
    if (status() != running) break;
  }
  if (status() == running) step(n, end_of_text);
}

bool sip_uri_pair::run(string_ref text, array<node>& out) {
  feed(text);
  finish(out);
  return !out.empty();
}

bool sip_uri_pair::parse(string_ref text) {
  with_user.reset();
  without_user.reset();
  // No character of the URI without user is an "@", and the URI with user
  // needs one: the text tells which of the two can accept, and only that
  // one runs (the other would only fail).
  if (text.find('@') == npos)
    without_user.feed_linked(text);
  else
    with_user.feed_linked(text);
  automaton& winner = with_user.status() == accepted ? with_user : without_user;
  automaton& other = &winner == &with_user ? without_user : with_user;
  other.reset();
  if (winner.status() != accepted) {
    winner.reset();
    return false;
  }
  // Keep the winner's status readable for root(): leave its accepting state.
  return true;
}

const node* child_of_kind(const node& parent, uint32_t kind) noexcept {
  for (const node* c = parent.first_child; c; c = c->next_sibling)
    if (c->kind == kind) return c;
  return nullptr;
}

const node* nth_child(const node& parent, int32_t n) noexcept {
  const node* c = parent.first_child;
  while (c && n-- > 0) c = c->next_sibling;
  return c;
}

// ---------------------------------------------------------------- grammars

namespace {

// Shared by the address and Via grammars.
constexpr const char* kValueRules =
    "token-colon-value = token / \":\" / token \":\" / \":\" token-colon-value / token \":\" token-colon-value\n"
    "ipv6-reference = \"[\" ipv6-address \"]\"\n"
    "ipv6-address = ipv6-chars\n"
    "ipv6-chars = (HEXDIG / \":\" / \".\") / (HEXDIG / \":\" / \".\") ipv6-chars\n"
    "token = token-chars\n"
    "token-chars = token-char / token-char token-chars\n"
    "token-char = TOKENCHAR\n"
    "quoted-string = %x22 quoted-content %x22\n"
    "quoted-content = (empty) / quoted-chars\n"
    "quoted-chars = quoted-char / quoted-char quoted-chars\n"
    "quoted-char = quoted-pair / (WSP / \"!\" / %x23-5B / %x5D-7E / %x80-FF)\n"
    "quoted-pair = %x5C OCTET\n"
    "optional-whitespace = (empty) / whitespace\n"
    "whitespace = WSP / WSP whitespace\n";

const std::string& address_grammar() {
  static const std::string g = std::string(
      "address-header-value = address-list / star\n"
      "star = \"*\" optional-whitespace\n"
      "address-list = address / address \",\" optional-whitespace address-list\n"
      "address = bare-uri address-params / name-addr address-params\n"
      "name-addr = \"<\" bracketed-uri \">\" optional-whitespace / display-name \"<\" bracketed-uri \">\" optional-whitespace\n"
      "display-name = token-display-name / quoted-string optional-whitespace\n"
      "token-display-name = TOKENCHAR display-name-tail\n"
      "display-name-tail = (empty) / (TOKENCHAR / WSP) display-name-tail\n"
      "bracketed-uri = scheme bracketed-uri-rest\n"
      "bracketed-uri-rest = bracketed-uri-chars\n"
      "bracketed-uri-chars = bracketed-uri-char / bracketed-uri-char bracketed-uri-chars\n"
      "bracketed-uri-char = escaped / quoted-string / (UNRESERVED / WSP / \"#\" / \"[\" / \"]\" / \"$\" / \"&\" / \"+\" / \",\" / \"/\" / \":\" / \";\" / \"=\" / \"?\" / \"@\")\n"
      "bare-uri = scheme bare-uri-rest\n"
      "bare-uri-rest = bare-uri-chars\n"
      "bare-uri-chars = bare-uri-char / bare-uri-char bare-uri-chars\n"
      "bare-uri-char = escaped / quoted-string / (UNRESERVED / WSP / \"#\" / \"[\" / \"]\" / \"$\" / \"&\" / \"+\" / \"/\" / \":\" / \"=\" / \"?\" / \"@\")\n"
      "scheme = ALPHA scheme-tail\n"
      "scheme-tail = \":\" / (ALPHA / DIGIT / \"+\" / \"-\" / \".\") scheme-tail\n"
      "escaped = \"%\" HEXDIG HEXDIG\n"
      "address-params = (empty) / \";\" optional-whitespace address-param address-params\n"
      "address-param = param-name optional-whitespace / param-name optional-whitespace \"=\" optional-whitespace param-value optional-whitespace\n"
      "param-name = token\n"
      "param-value = ipv6-reference / token-colon-value / quoted-string / ipv6-reference \":\" token\n") + kValueRules;
  return g;
}

constexpr const char* kSipUriGrammar =
    "sip-uri-with-user = sip-scheme userinfo hostport uri-parameters / sip-scheme userinfo hostport uri-parameters \"?\" headers\n"
    "sip-uri-without-user = sip-scheme hostport uri-parameters / sip-scheme hostport uri-parameters \"?\" headers\n"
    "sip-scheme = (\"S\" / \"s\") (\"I\" / \"i\") (\"P\" / \"p\") \":\" / (\"S\" / \"s\") (\"I\" / \"i\") (\"P\" / \"p\") (\"S\" / \"s\") \":\"\n"
    "userinfo = user \"@\" / user \":\" password \"@\"\n"
    "user = user-char / user-char user\n"
    "user-char = unreserved-punct / (ALPHA / DIGIT / \"#\" / \"$\" / \"%\" / \"&\" / \"+\" / \",\" / \"/\" / \";\" / \"=\" / \"?\")\n"
    "password = (empty) / password-char password\n"
    "password-char = unreserved-punct / (ALPHA / DIGIT / \"$\" / \"%\" / \"&\" / \"+\" / \",\" / \"=\")\n"
    "unreserved-punct = (\"!\" / \"'\" / \"(\" / \")\" / \"*\" / \"-\" / \".\" / \"_\" / \"~\")\n"
    "hostport = host / host \":\" port / host \":\" port \":\" port\n"
    "host = ipv6-reference / host-name\n"
    "ipv6-reference = \"[\" ipv6-chars \"]\"\n"
    "ipv6-chars = (HEXDIG / \":\" / \".\") / (HEXDIG / \":\" / \".\") ipv6-chars\n"
    "host-name = host-char / host-char host-name\n"
    "host-char = TOKENCHAR\n"
    "port = DIGIT / DIGIT port\n"
    "uri-parameters = (empty) / \";\" uri-parameter uri-parameters\n"
    "uri-parameter = param-name / param-name \"=\" param-value\n"
    "param-name = param-char / param-char param-name\n"
    "param-value = param-char / param-char param-value\n"
    "param-char = unreserved-punct / (ALPHA / DIGIT / \"$\" / \"%\" / \"&\" / \"+\" / \"/\" / \":\" / \"[\" / \"]\")\n"
    "headers = header / header \"&\" headers\n"
    "header = header-name \"=\" header-value\n"
    "header-name = header-char / header-char header-name\n"
    "header-value = (empty) / header-char header-value\n"
    "header-char = unreserved-punct / (ALPHA / DIGIT / \"$\" / \"%\" / \"+\" / \"/\" / \":\" / \"?\" / \"[\" / \"]\")\n";

constexpr const char* kTelUriGrammar =
    "tel-uri = tel-scheme telephone-subscriber tel-parameters\n"
    "tel-scheme = (\"T\" / \"t\") (\"E\" / \"e\") (\"L\" / \"l\") \":\"\n"
    "telephone-subscriber = global-number / local-number\n"
    "global-number = \"+\" global-number-lead global-number-tail\n"
    "global-number-lead = DIGIT / (\"(\" / \")\" / \"-\" / \".\") global-number-lead\n"
    "global-number-tail = (empty) / (DIGIT / \"(\" / \")\" / \"-\" / \".\") global-number-tail\n"
    "local-number = local-number-lead local-number-tail\n"
    "local-number-lead = (HEXDIG / \"*\" / \"#\") / (\"(\" / \")\" / \"-\" / \".\") local-number-lead\n"
    "local-number-tail = (empty) / (HEXDIG / \"*\" / \"#\" / \"(\" / \")\" / \"-\" / \".\") local-number-tail\n"
    "tel-parameters = (empty) / \";\" tel-parameter tel-parameters\n"
    "tel-parameter = tel-param-name / tel-param-name \"=\" tel-param-value\n"
    "tel-param-name = tel-param-chars\n"
    "tel-param-value = tel-param-chars\n"
    "tel-param-chars = (ALPHA / DIGIT / \"!\" / \"$\" / \"%\" / \"&\" / \"'\" / \"(\" / \")\" / \"*\" / \"+\" / \"-\" / \".\" / \"/\" / \":\" / \"[\" / \"]\" / \"_\" / \"~\")"
    " / (ALPHA / DIGIT / \"!\" / \"$\" / \"%\" / \"&\" / \"'\" / \"(\" / \")\" / \"*\" / \"+\" / \"-\" / \".\" / \"/\" / \":\" / \"[\" / \"]\" / \"_\" / \"~\") tel-param-chars\n";

const std::string& via_grammar() {
  static const std::string g = std::string(
      "via-list = via-parm / via-parm \",\" optional-whitespace via-list\n"
      "via-parm = sent-protocol whitespace sent-by via-params\n"
      "sent-protocol = protocol-name optional-whitespace \"/\" optional-whitespace protocol-version optional-whitespace \"/\" optional-whitespace transport\n"
      "protocol-name = token\n"
      "protocol-version = token\n"
      "transport = token\n"
      "sent-by = via-host optional-whitespace / via-host optional-whitespace \":\" optional-whitespace via-port optional-whitespace"
      " / via-host optional-whitespace \":\" optional-whitespace via-port optional-whitespace \":\" optional-whitespace via-port optional-whitespace\n"
      "via-host = ipv6-reference / token\n"
      "via-port = digits\n"
      "digits = DIGIT / DIGIT digits\n"
      "via-params = (empty) / \";\" optional-whitespace via-param via-params\n"
      "via-param = via-param-name optional-whitespace / via-param-name optional-whitespace \"=\" optional-whitespace via-param-value optional-whitespace\n"
      "via-param-name = token\n"
      "via-param-value = ipv6-reference / token-colon-value / quoted-string / ipv6-reference \":\" token\n") + kValueRules;
  return g;
}

constexpr const char* kFeatureValueGrammar =
    "feature-value = string-value / tag-value-list\n"
    "string-value = \"<\" string-chars \">\"\n"
    "string-chars = (empty) / quoted-pair string-chars / (WSP / \"!\" / %x23-3B / \"=\" / %x3F-5B / %x5D-7E / %x80-FF) string-chars\n"
    "quoted-pair = %x5C (%x00-09 / %x0B-0C / %x0E-7F)\n"
    "tag-value-list = tag-value / tag-value \",\" optional-blank tag-value-list\n"
    "tag-value = numeric-value / negation numeric-value / token-nobang optional-blank / negation token-nobang optional-blank\n"
    "negation = \"!\" optional-blank\n"
    "numeric-value = \"#\" optional-blank numeric-relation optional-blank number optional-blank\n"
    "numeric-relation = equal-relation / greater-equal-relation / less-equal-relation / number optional-blank range-colon\n"
    "equal-relation = \"=\"\n"
    "greater-equal-relation = \">\" \"=\"\n"
    "less-equal-relation = \"<\" \"=\"\n"
    "range-colon = \":\"\n"
    "number = digits / digits decimal-point / digits decimal-point digits / sign digits / sign digits decimal-point / sign digits decimal-point digits\n"
    "digits = DIGIT / DIGIT digits\n"
    "decimal-point = \".\"\n"
    "sign = minus optional-blank / plus optional-blank\n"
    "minus = \"-\"\n"
    "plus = \"+\"\n"
    "token-nobang = (ALPHA / DIGIT / \"%\" / \"'\" / \"*\" / \"+\" / \"-\" / \".\" / \"_\" / \"`\" / \"~\")"
    " / (ALPHA / DIGIT / \"%\" / \"'\" / \"*\" / \"+\" / \"-\" / \".\" / \"_\" / \"`\" / \"~\") token-nobang\n"
    "optional-blank = (empty) / WSP\n";

}  // namespace

const table& address_table() {
  static const table* t = build_table(address_grammar().c_str(), "address-header-value");
  return *t;
}
const table& sip_uri_with_user_table() {
  static const table* t = build_table(kSipUriGrammar, "sip-uri-with-user");
  return *t;
}
const table& sip_uri_without_user_table() {
  static const table* t = build_table(kSipUriGrammar, "sip-uri-without-user");
  return *t;
}
const table& tel_uri_table() {
  static const table* t = build_table(kTelUriGrammar, "tel-uri");
  return *t;
}
const table& via_table() {
  static const table* t = build_table(via_grammar().c_str(), "via-list");
  return *t;
}
const table& feature_value_table() {
  static const table* t = build_table(kFeatureValueGrammar, "feature-value");
  return *t;
}

}  // namespace kivo::network::sip::grammar
