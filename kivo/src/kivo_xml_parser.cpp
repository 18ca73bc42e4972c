#include "kivo_xml_parser.h"

#include <cstring>

#include "kivo_utf.h"

namespace kivo::xml {

namespace {

// The parser's white space: exactly space, tab, line feed, carriage return.
inline bool is_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The tree builder also drops vertical tab and form feed.
inline bool is_text_space(unsigned char c) noexcept { return is_space(c) || c == '\v' || c == '\f'; }
inline bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_hex(unsigned char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool is_entity_char(unsigned char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == ':' || c == '_';
}

// Byte classes that end a run in the states that collect or skip runs.
enum : uint8_t {
  stop_lt = 1,       // '<'
  stop_amp = 2,      // '&'
  stop_space = 4,    // parser white space
  stop_slash_gt = 8, // '/' and '>'
  stop_gt = 16,      // '>'
  stop_eq = 32,      // '='
};
struct class_table {
  uint8_t c[256];
  constexpr class_table() : c() {
    c[static_cast<unsigned char>('<')] |= stop_lt;
    c[static_cast<unsigned char>('&')] |= stop_amp;
    for (unsigned char s : {' ', '\t', '\n', '\r'}) c[s] |= stop_space;
    c[static_cast<unsigned char>('/')] |= stop_slash_gt;
    c[static_cast<unsigned char>('>')] |= stop_slash_gt | stop_gt;
    c[static_cast<unsigned char>('=')] |= stop_eq;
  }
};
constexpr class_table classes;

inline int32_t scan(const unsigned char* p, int32_t i, int32_t n, uint8_t stops) noexcept {
  while (i < n && !(classes.c[p[i]] & stops)) ++i;
  return i;
}

inline int32_t scan_for(const unsigned char* p, int32_t i, int32_t n, unsigned char stop) noexcept {
  const void* hit = std::memchr(p + i, stop, static_cast<size_t>(n - i));
  return hit ? static_cast<int32_t>(static_cast<const unsigned char*>(hit) - p) : n;
}

inline int32_t scan_for2(const unsigned char* p, int32_t i, int32_t n, unsigned char a, unsigned char b) noexcept {
  while (i < n && p[i] != a && p[i] != b) ++i;
  return i;
}

}  // namespace

// ----------------------------------------------------------------- observer

observer::~observer() = default;
bool observer::resolve_entity(string_ref, string&) { return false; }
bool observer::resolve_character_reference(uint32_t, string&) { return false; }
int32_t observer::characters(string_ref run) {
  for (int32_t i = 0; i < run.count(); ++i)
    if (!character(run[i])) return i;
  return run.count();
}

// ------------------------------------------------------------------- parser

parser::parser(observer& o) : observer_(&o) { stack_.push_back(complete_state); }

void parser::start_reference(int32_t return_state, string* target) {
  reference_.append('&');
  push(return_state);
  target_ = target;
  state_ = 41;
}

void parser::finish_reference(string_ref replacement) {
  target_->append(replacement);
  reference_.clear();
  target_ = nullptr;
  pop();
}

void parser::raw_reference() {
  target_->append(reference_.ref());
  reference_.clear();
  target_ = nullptr;
  pop();
}

void parser::resolve_named() {
  string out;
  if (observer_->resolve_entity(reference_.ref(), out)) return finish_reference(out.ref());
  struct entity {
    const char* name;
    const char* text;
  };
  static const entity table[] = {
      {"&amp;", "&"}, {"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"},
      {"&gt;", ">"},  {"&euro;", "\xE2\x82\xAC"},       {"&nbsp;", " "},
  };
  for (const auto& e : table)
    if (reference_.ref() == string_ref(e.name)) return finish_reference(string_ref(e.text));
  raw_reference();
}

void parser::resolve_numeric(int base) {
  // The digits sit between "&#" (or "&#x") and the ";" just appended.
  const int32_t from = base == 16 ? 3 : 2;
  const int32_t to = reference_.length() - 1;
  if (to <= from) return raw_reference();
  uint64_t v = 0;
  for (int32_t i = from; i < to; ++i) {
    const unsigned char c = static_cast<unsigned char>(reference_[i]);
    const uint32_t d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * static_cast<uint32_t>(base) + d;
    if (v > 0x10FFFF) break;
  }
  // XML has no character for 0, the surrogates or anything above U+10FFFF.
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    state_ = failed_state;
    return;
  }
  const uint32_t cp = static_cast<uint32_t>(v);
  string out;
  if (!observer_->resolve_character_reference(cp, out)) utf8::append(out, cp);
  finish_reference(out.ref());
}

void parser::start_element() {
  if (++depth_ > max_depth || !observer_->start_element(name_.ref())) {
    state_ = failed_state;
    return;
  }
  name_.clear();
}

void parser::deliver(string_ref run) {
  const int32_t n = observer_->characters(run);
  if (n < run.count()) state_ = failed_state;
}

void parser::step(unsigned char c) {
  for (;;) {
    switch (state_) {
      case 0:
      case 40:
        return;
      case 1:
        if (c == '<') state_ = 2;
        return;
      case 2:
        if (c == '?') state_ = 5;
        else if (c == '!') state_ = 3;
        else if (is_space(c)) state_ = failed_state;
        else {
          name_.append(static_cast<char>(c));
          state_ = 10;
        }
        return;
      case 3:
        state_ = c == '-' ? 4 : 6;
        return;
      case 4:
        state_ = c == '-' ? 8 : 6;
        return;
      case 5:
        if (c == '?') {
          push(5);
          state_ = 7;
        }
        return;
      case 6:
        if (c == '>') state_ = 1;
        return;
      case 7:
        if (c == '>') {
          drop();
          state_ = 1;
        } else {
          pop();
        }
        return;
      case 8:
        if (c == '-') state_ = 9;
        return;
      case 9:
        if (c == '-') {
          push(9);
          state_ = 7;
        } else {
          state_ = 8;
        }
        return;
      case 10:
        if (is_space(c) || c == '/' || c == '>') {
          const int32_t next = is_space(c) ? 15 : (c == '/' ? 11 : 21);
          start_element();
          if (state_ != failed_state) state_ = next;
        } else {
          name_.append(static_cast<char>(c));
        }
        return;
      case 11:
        if (c == '>' && !stack_.empty()) {
          pop();
          --depth_;
          if (!observer_->end_element()) state_ = failed_state;
        } else {
          state_ = failed_state;
        }
        return;
      case 12:
        if (is_space(c)) state_ = failed_state;
        else {
          name_.append(static_cast<char>(c));
          state_ = 13;
        }
        return;
      case 13:
      case 14:
        if (c == '>') {
          if (stack_.empty()) {
            state_ = failed_state;
            return;
          }
          pop();
          --depth_;
          if (!observer_->end_element(name_.ref())) state_ = failed_state;
          name_.clear();
        } else if (is_space(c)) {
          state_ = 14;
        } else if (state_ == 13) {
          name_.append(static_cast<char>(c));
        } else {
          state_ = failed_state;
        }
        return;
      case 15:
        if (c == '/') state_ = 11;
        else if (c == '>') state_ = 21;
        else if (!is_space(c)) {
          name_.append(static_cast<char>(c));
          state_ = 16;
        }
        return;
      case 16:
        if (c == '=') state_ = 18;
        else if (is_space(c)) state_ = 17;
        else name_.append(static_cast<char>(c));
        return;
      case 17:
        if (c == '=') state_ = 18;
        else if (!is_space(c)) state_ = failed_state;
        return;
      case 18:
        if (c == '\'') state_ = 19;
        else if (c == '"') state_ = 20;
        else if (!is_space(c)) state_ = failed_state;
        return;
      case 19:
      case 20: {
        const unsigned char quote = state_ == 19 ? '\'' : '"';
        if (c == quote) {
          state_ = 15;
          if (!observer_->attribute(name_.ref(), value_.ref())) state_ = failed_state;
          name_.clear();
          value_.clear();
        } else if (c == '&') {
          start_reference(state_, &value_);
        } else {
          value_.append(static_cast<char>(c));
        }
        return;
      }
      case 21:
        if (c == '<') state_ = 23;
        else if (c == '&') start_reference(22, &name_);
        else if (!observer_->character(static_cast<char>(c))) state_ = failed_state;
        return;
      case 22:
        deliver(name_.ref());
        name_.clear();
        if (state_ == failed_state) return;
        state_ = 21;
        continue;
      case 23:
        if (c == '?') state_ = 25;
        else if (c == '!') state_ = 24;
        else if (c == '/') state_ = 12;
        else {
          push(21);
          name_.append(static_cast<char>(c));
          state_ = 10;
        }
        return;
      case 24:
        state_ = c == '[' ? 31 : (c == '-' ? 28 : 26);
        return;
      case 25:
        if (c == '?') {
          push(25);
          state_ = 27;
        }
        return;
      case 26:
        if (c == '>') state_ = 21;
        return;
      case 27:
        if (c == '>') {
          drop();
          state_ = 21;
        } else {
          pop();
        }
        return;
      case 28:
        state_ = c == '-' ? 29 : 26;
        return;
      case 29:
        if (c == '-') state_ = 30;
        return;
      case 30:
        if (c == '-') {
          push(30);
          state_ = 27;
        } else {
          state_ = 29;
        }
        return;
      case 31:
      case 32:
      case 33:
      case 34:
      case 35:
      case 36:
        state_ = c == static_cast<unsigned char>("CDATA["[state_ - 31]) ? state_ + 1 : 26;
        return;
      case 37:
        if (c == ']') state_ = 38;
        else if (!observer_->character(static_cast<char>(c))) state_ = failed_state;
        return;
      case 38:
        if (c == ']') {
          state_ = 39;
        } else {
          if (!observer_->character(']') || !observer_->character(static_cast<char>(c))) state_ = failed_state;
          else state_ = 37;
        }
        return;
      case 39:
        if (c == '>') state_ = 21;
        else if (c == ']') {
          if (!observer_->character(']')) state_ = failed_state;
        } else {
          if (!observer_->character(']') || !observer_->character(']') || !observer_->character(static_cast<char>(c)))
            state_ = failed_state;
          else
            state_ = 37;
        }
        return;
      case 41:
        if (c == '#') {
          reference_.append('#');
          state_ = 43;
          return;
        }
        state_ = 42;
        continue;
      case 42:
        if (c == ';') {
          reference_.append(';');
          resolve_named();
          return;
        }
        if (is_entity_char(c)) {
          reference_.append(static_cast<char>(c));
          return;
        }
        raw_reference();
        continue;
      case 43:
        if (c == 'x') {
          reference_.append('x');
          state_ = 45;
          return;
        }
        if (is_digit(c)) {
          reference_.append(static_cast<char>(c));
          state_ = 44;
          return;
        }
        raw_reference();
        continue;
      case 44:
      case 45:
        if (state_ == 44 ? is_digit(c) : is_hex(c)) {
          reference_.append(static_cast<char>(c));
          return;
        }
        if (c == ';') {
          reference_.append(';');
          resolve_numeric(state_ == 44 ? 10 : 16);
          return;
        }
        raw_reference();
        continue;
      default:
        state_ = failed_state;
        return;
    }
  }
}

bool parser::feed(string_ref bytes, int32_t* consumed) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const int32_t n = bytes.count();
  int32_t i = 0;
  // Runs of bytes that only extend a buffer or are skipped are handled a run
  // at a time; every other byte goes through step(). The outcome is the same
  // as feeding one byte at a time.
  while (i < n && state_ != failed_state && state_ != complete_state) {
    int32_t j;
    switch (state_) {
      case 1:
        j = scan_for(p, i, n, '<');
        break;
      case 5:
      case 25:
        j = scan_for(p, i, n, '?');
        break;
      case 6:
      case 26:
        j = scan_for(p, i, n, '>');
        break;
      case 8:
      case 29:
        j = scan_for(p, i, n, '-');
        break;
      case 10:
        j = scan(p, i, n, stop_space | stop_slash_gt);
        name_.append(string_ref(reinterpret_cast<const char*>(p + i), j - i));
        break;
      case 13:
        j = scan(p, i, n, stop_space | stop_gt);
        name_.append(string_ref(reinterpret_cast<const char*>(p + i), j - i));
        break;
      case 16:
        j = scan(p, i, n, stop_space | stop_eq);
        name_.append(string_ref(reinterpret_cast<const char*>(p + i), j - i));
        break;
      case 19:
        j = scan_for2(p, i, n, '\'', '&');
        value_.append(string_ref(reinterpret_cast<const char*>(p + i), j - i));
        break;
      case 20:
        j = scan_for2(p, i, n, '"', '&');
        value_.append(string_ref(reinterpret_cast<const char*>(p + i), j - i));
        break;
      case 21:
      case 37: {
        j = state_ == 21 ? scan(p, i, n, stop_lt | stop_amp) : scan_for(p, i, n, ']');
        if (j > i) {
          const int32_t taken = observer_->characters(string_ref(reinterpret_cast<const char*>(p + i), j - i));
          if (taken < j - i) {
            state_ = failed_state;
            i += taken + 1;
            continue;
          }
        }
        break;
      }
      default:
        j = i;
        break;
    }
    i = j;
    if (i == n) break;
    step(p[i]);
    ++i;
  }
  if (consumed) *consumed = i;
  return state_ != failed_state;
}

// ------------------------------------------------------------- tree builder

tree_builder::tree_builder() = default;
tree_builder::tree_builder(bool keep_root_text) : keep_root_text_(keep_root_text) {}
tree_builder::~tree_builder() = default;

bool tree_builder::start_element(string_ref name) {
  open_.push_back(auto_ptr<tree>(new tree(intern(name))));
  text_starts_.push_back(text_.length());
  return true;
}

bool tree_builder::end_element() {
  if (root_ || open_.empty()) return false;
  auto_ptr<tree> node(open_.back().release());
  open_.pop_back();
  const int32_t start = text_starts_.back();
  text_starts_.pop_back();
  int32_t end = text_.length();
  while (end > start && is_text_space(static_cast<unsigned char>(text_[end - 1]))) --end;
  if (end > start) node->data = intern(string_ref(text_.data() + start, end - start));
  text_.resize(start);
  if (!open_.empty())
    open_.back()->children.push_back(static_cast<auto_ptr<tree>&&>(node));
  else
    root_ = static_cast<auto_ptr<tree>&&>(node);
  return true;
}

bool tree_builder::end_element(string_ref name) {
  if (open_.empty() || open_.back()->name.ref() != name) return false;
  return end_element();
}

bool tree_builder::attribute(string_ref name, string_ref value) {
  if (open_.empty()) return false;
  open_.back()->attributes.set(name, intern(value));
  return true;
}

bool tree_builder::character(char byte) {
  if (open_.empty()) return false;
  if (!keep_root_text_ && open_.size() < 2) return true;
  if (text_.length() <= text_starts_.back() && is_text_space(static_cast<unsigned char>(byte))) return true;
  text_.append(byte);
  return true;
}

int32_t tree_builder::characters(string_ref run) {
  if (open_.empty()) return 0;
  if (!keep_root_text_ && open_.size() < 2) return run.count();
  int32_t i = 0;
  if (text_.length() <= text_starts_.back())
    while (i < run.count() && is_text_space(static_cast<unsigned char>(run[i]))) ++i;
  text_.append(run.sub(i));
  return run.count();
}

void tree_builder::reset() {
  root_.reset();
  open_.clear();
  text_starts_.clear();
  text_.clear();
}

// ------------------------------------------------------------- entry points

bool parse(tree& target, string_ref text, int32_t* consumed) {
  const int32_t skip = text.find('<');
  if (skip == npos) {
    if (consumed) *consumed = text.count();
    return false;
  }
  tree_builder builder;
  parser p(builder);
  int32_t used = 0;
  const bool ok = p.feed(text.sub(skip), &used);
  if (consumed) *consumed = skip + used;
  if (!ok || !p.complete() || !builder.root()) return false;
  target = static_cast<tree&&>(*builder.root());
  return true;
}

}  // namespace kivo::xml
