#include "kivo_xml_parser.h"

#include <cstring>

#include "kivo_utf.h"

namespace kivo::xml {

namespace {

// The parser's white space: exactly space, tab, line feed, carriage return.
constexpr bool is_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The tree builder also drops vertical tab and form feed.
inline bool is_text_space(unsigned char c) noexcept { return is_space(c) || c == '\v' || c == '\f'; }
// A C0 control other than white space: no XML 1.0 character, and written
// back as U+FFFD, so a document holding one raw is refused.
constexpr bool is_forbidden_control(unsigned char c) noexcept { return c < 0x20 && !is_space(c); }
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
  stop_control = 64, // a C0 control that is not white space
  stop_bracket = 128 // ']'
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
    c[static_cast<unsigned char>(']')] |= stop_bracket;
    for (unsigned char k = 0; k < 0x20; ++k)
      if (is_forbidden_control(k)) c[k] |= stop_control;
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

// Up to `a`, `b` or a forbidden control.
inline int32_t scan_for2(const unsigned char* p, int32_t i, int32_t n, unsigned char a, unsigned char b) noexcept {
  while (i < n && p[i] != a && p[i] != b && !(classes.c[p[i]] & stop_control)) ++i;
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

// One function per state of the parser. Each takes the byte in hand and
// returns true when the byte must go through the new state again (it ended
// a construct without belonging to it), false when it was used.
struct parser_states {
  // Before the root element: skipped up to its "<".
  static bool prolog(parser& p, unsigned char c) {
    if (c == '<') p.state_ = 2;
    return false;
  }
  // After a "<" before the root: a declaration, a processing instruction or
  // the root's name.
  static bool prolog_markup(parser& p, unsigned char c) {
    if (c == '?') p.state_ = 5;
    else if (c == '!') p.state_ = 3;
    else if (is_space(c)) p.state_ = parser::failed_state;
    else {
      p.name_.append(static_cast<char>(c));
      p.state_ = 10;
    }
    return false;
  }
  // "<!" and "<!-" before the root: a comment or a declaration to skip.
  static bool prolog_bang(parser& p, unsigned char c) {
    p.state_ = c == '-' ? 4 : 6;
    return false;
  }
  static bool prolog_bang_dash(parser& p, unsigned char c) {
    p.state_ = c == '-' ? 8 : 6;
    return false;
  }
  // Inside a processing instruction before the root.
  static bool prolog_instruction(parser& p, unsigned char c) {
    if (c == '?') {
      p.push(5);
      p.state_ = 7;
    }
    return false;
  }
  // Inside a declaration before the root, up to its ">".
  static bool prolog_declaration(parser& p, unsigned char c) {
    if (c == '>') p.state_ = 1;
    return false;
  }
  // After "?" or "--" before the root: ">" ends the construct, anything else
  // goes back into it.
  static bool prolog_close(parser& p, unsigned char c) {
    if (c == '>') {
      p.drop();
      p.state_ = 1;
    } else {
      p.pop();
    }
    return false;
  }
  // Inside a comment before the root, and after one "-" in it.
  static bool prolog_comment(parser& p, unsigned char c) {
    if (c == '-') p.state_ = 9;
    return false;
  }
  static bool prolog_comment_dash(parser& p, unsigned char c) {
    if (c == '-') {
      p.push(9);
      p.state_ = 7;
    } else {
      p.state_ = 8;
    }
    return false;
  }
  // The name of a start tag.
  static bool start_tag_name(parser& p, unsigned char c) {
    if (is_space(c) || c == '/' || c == '>') {
      const int32_t next = is_space(c) ? 15 : (c == '/' ? 11 : 21);
      p.start_element();
      if (p.state_ != parser::failed_state) p.state_ = next;
    } else {
      p.name_.append(static_cast<char>(c));
    }
    return false;
  }
  // After the "/" of an empty-element tag: only ">" may follow.
  static bool empty_tag_end(parser& p, unsigned char c) {
    if (c == '>' && !p.stack_.empty()) {
      p.pop();
      --p.depth_;
      if (!p.observer_->end_element()) p.state_ = parser::failed_state;
    } else {
      p.state_ = parser::failed_state;
    }
    return false;
  }
  // After "</": the closing tag's first name byte.
  static bool end_tag_start(parser& p, unsigned char c) {
    if (is_space(c)) p.state_ = parser::failed_state;
    else {
      p.name_.append(static_cast<char>(c));
      p.state_ = 13;
    }
    return false;
  }
  // The closing tag's name (13) and the white space after it (14).
  static bool end_tag_name(parser& p, unsigned char c) {
    if (c == '>') {
      if (p.stack_.empty()) {
        p.state_ = parser::failed_state;
        return false;
      }
      p.pop();
      --p.depth_;
      if (!p.observer_->end_element(p.name_.ref())) p.state_ = parser::failed_state;
      p.name_.clear();
    } else if (is_space(c)) {
      p.state_ = 14;
    } else if (p.state_ == 13) {
      p.name_.append(static_cast<char>(c));
    } else {
      p.state_ = parser::failed_state;
    }
    return false;
  }
  // Inside a start tag between attributes.
  static bool tag_space(parser& p, unsigned char c) {
    if (c == '/') p.state_ = 11;
    else if (c == '>') p.state_ = 21;
    else if (!is_space(c)) {
      p.name_.append(static_cast<char>(c));
      p.state_ = 16;
    }
    return false;
  }
  // An attribute's name, the white space after it, and the "=" or quote.
  static bool attribute_name(parser& p, unsigned char c) {
    if (c == '=') p.state_ = 18;
    else if (is_space(c)) p.state_ = 17;
    else p.name_.append(static_cast<char>(c));
    return false;
  }
  static bool attribute_name_space(parser& p, unsigned char c) {
    if (c == '=') p.state_ = 18;
    else if (!is_space(c)) p.state_ = parser::failed_state;
    return false;
  }
  static bool attribute_equals(parser& p, unsigned char c) {
    if (c == '\'') p.state_ = 19;
    else if (c == '"') p.state_ = 20;
    else if (!is_space(c)) p.state_ = parser::failed_state;
    return false;
  }
  // An attribute's value in single (19) or double (20) quotes.
  static bool attribute_value(parser& p, unsigned char c) {
    const unsigned char quote = p.state_ == 19 ? '\'' : '"';
    if (c == quote) {
      p.state_ = 15;
      if (!p.observer_->attribute(p.name_.ref(), p.value_.ref())) p.state_ = parser::failed_state;
      p.name_.clear();
      p.value_.clear();
    } else if (c == '&') {
      p.start_reference(p.state_, &p.value_);
    } else if (is_forbidden_control(c)) {
      p.state_ = parser::failed_state;
    } else {
      p.value_.append(static_cast<char>(c));
    }
    return false;
  }
  // Character data inside an element.
  static bool content(parser& p, unsigned char c) {
    if (c == '<') p.state_ = 23;
    else if (c == '&') p.start_reference(22, &p.name_);
    else if (is_forbidden_control(c) || !p.observer_->character(static_cast<char>(c))) p.state_ = parser::failed_state;
    return false;
  }
  // A reference in character data is complete: its text goes out, and the
  // byte after it is character data again.
  static bool content_reference_done(parser& p, unsigned char) {
    p.deliver(p.name_.ref());
    p.name_.clear();
    if (p.state_ == parser::failed_state) return false;
    p.state_ = 21;
    return true;
  }
  // After a "<" in content.
  static bool content_markup(parser& p, unsigned char c) {
    if (c == '?') p.state_ = 25;
    else if (c == '!') p.state_ = 24;
    else if (c == '/') p.state_ = 12;
    else {
      p.push(21);
      p.name_.append(static_cast<char>(c));
      p.state_ = 10;
    }
    return false;
  }
  // After "<!" in content: CDATA, a comment or a declaration.
  static bool content_bang(parser& p, unsigned char c) {
    p.state_ = c == '[' ? 31 : (c == '-' ? 28 : 26);
    return false;
  }
  static bool content_instruction(parser& p, unsigned char c) {
    if (c == '?') {
      p.push(25);
      p.state_ = 27;
    }
    return false;
  }
  static bool content_declaration(parser& p, unsigned char c) {
    if (c == '>') p.state_ = 21;
    return false;
  }
  static bool content_close(parser& p, unsigned char c) {
    if (c == '>') {
      p.drop();
      p.state_ = 21;
    } else {
      p.pop();
    }
    return false;
  }
  static bool content_bang_dash(parser& p, unsigned char c) {
    p.state_ = c == '-' ? 29 : 26;
    return false;
  }
  static bool content_comment(parser& p, unsigned char c) {
    if (c == '-') p.state_ = 30;
    return false;
  }
  static bool content_comment_dash(parser& p, unsigned char c) {
    if (c == '-') {
      p.push(30);
      p.state_ = 27;
    } else {
      p.state_ = 29;
    }
    return false;
  }
  // "<![" and the letters of "CDATA[" (states 31 to 36).
  static bool cdata_open(parser& p, unsigned char c) {
    p.state_ = c == static_cast<unsigned char>("CDATA["[p.state_ - 31]) ? p.state_ + 1 : 26;
    return false;
  }
  // Inside a CDATA section, after one "]" and after "]]".
  static bool cdata(parser& p, unsigned char c) {
    if (c == ']') p.state_ = 38;
    else if (is_forbidden_control(c) || !p.observer_->character(static_cast<char>(c))) p.state_ = parser::failed_state;
    return false;
  }
  static bool cdata_bracket(parser& p, unsigned char c) {
    if (c == ']') {
      p.state_ = 39;
    } else {
      if (is_forbidden_control(c) || !p.observer_->character(']') || !p.observer_->character(static_cast<char>(c)))
        p.state_ = parser::failed_state;
      else p.state_ = 37;
    }
    return false;
  }
  static bool cdata_brackets(parser& p, unsigned char c) {
    if (c == '>') p.state_ = 21;
    else if (c == ']') {
      if (!p.observer_->character(']')) p.state_ = parser::failed_state;
    } else {
      if (is_forbidden_control(c) || !p.observer_->character(']') || !p.observer_->character(']') ||
          !p.observer_->character(static_cast<char>(c)))
        p.state_ = parser::failed_state;
      else
        p.state_ = 37;
    }
    return false;
  }
  // After "&": a numeric or a named reference.
  static bool reference_start(parser& p, unsigned char c) {
    if (c == '#') {
      p.reference_.append('#');
      p.state_ = 43;
      return false;
    }
    p.state_ = 42;
    return true;
  }
  static bool named_reference(parser& p, unsigned char c) {
    if (c == ';') {
      p.reference_.append(';');
      p.resolve_named();
      return false;
    }
    if (is_entity_char(c)) {
      p.reference_.append(static_cast<char>(c));
      return false;
    }
    p.raw_reference();
    return true;
  }
  // After "&#": "x" or the first decimal digit.
  static bool numeric_reference_start(parser& p, unsigned char c) {
    if (c == 'x') {
      p.reference_.append('x');
      p.state_ = 45;
      return false;
    }
    if (is_digit(c)) {
      p.reference_.append(static_cast<char>(c));
      p.state_ = 44;
      return false;
    }
    p.raw_reference();
    return true;
  }
  // The digits of a decimal (44) or hexadecimal (45) reference.
  static bool numeric_reference(parser& p, unsigned char c) {
    if (p.state_ == 44 ? is_digit(c) : is_hex(c)) {
      p.reference_.append(static_cast<char>(c));
      return false;
    }
    if (c == ';') {
      p.reference_.append(';');
      p.resolve_numeric(p.state_ == 44 ? 10 : 16);
      return false;
    }
    p.raw_reference();
    return true;
  }
};

// The handlers are inlined into one switch, as fast as a single function.
void parser::step(unsigned char c) {
  using s = parser_states;
  for (;;) {
    bool again;
    switch (state_) {
      case failed_state:
      case complete_state: return;
      case 1: again = s::prolog(*this, c); break;
      case 2: again = s::prolog_markup(*this, c); break;
      case 3: again = s::prolog_bang(*this, c); break;
      case 4: again = s::prolog_bang_dash(*this, c); break;
      case 5: again = s::prolog_instruction(*this, c); break;
      case 6: again = s::prolog_declaration(*this, c); break;
      case 7: again = s::prolog_close(*this, c); break;
      case 8: again = s::prolog_comment(*this, c); break;
      case 9: again = s::prolog_comment_dash(*this, c); break;
      case 10: again = s::start_tag_name(*this, c); break;
      case 11: again = s::empty_tag_end(*this, c); break;
      case 12: again = s::end_tag_start(*this, c); break;
      case 13:
      case 14: again = s::end_tag_name(*this, c); break;
      case 15: again = s::tag_space(*this, c); break;
      case 16: again = s::attribute_name(*this, c); break;
      case 17: again = s::attribute_name_space(*this, c); break;
      case 18: again = s::attribute_equals(*this, c); break;
      case 19:
      case 20: again = s::attribute_value(*this, c); break;
      case 21: again = s::content(*this, c); break;
      case 22: again = s::content_reference_done(*this, c); break;
      case 23: again = s::content_markup(*this, c); break;
      case 24: again = s::content_bang(*this, c); break;
      case 25: again = s::content_instruction(*this, c); break;
      case 26: again = s::content_declaration(*this, c); break;
      case 27: again = s::content_close(*this, c); break;
      case 28: again = s::content_bang_dash(*this, c); break;
      case 29: again = s::content_comment(*this, c); break;
      case 30: again = s::content_comment_dash(*this, c); break;
      case 31:
      case 32:
      case 33:
      case 34:
      case 35:
      case 36: again = s::cdata_open(*this, c); break;
      case 37: again = s::cdata(*this, c); break;
      case 38: again = s::cdata_bracket(*this, c); break;
      case 39: again = s::cdata_brackets(*this, c); break;
      case 41: again = s::reference_start(*this, c); break;
      case 42: again = s::named_reference(*this, c); break;
      case 43: again = s::numeric_reference_start(*this, c); break;
      case 44:
      case 45: again = s::numeric_reference(*this, c); break;
      default: state_ = failed_state; return;
    }
    if (!again) return;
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
        j = scan(p, i, n, (state_ == 21 ? stop_lt | stop_amp : stop_bracket) | stop_control);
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
