#include "kivo_json_serializer.h"

#include <cmath>

#include "kivo_convert.h"
#include "kivo_format.h"
#include "kivo_json_text.h"
#include "kivo_utf.h"

namespace kivo::json2 {

namespace {

constexpr char hex_upper[] = "0123456789ABCDEF";

inline bool is_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

string_ref skip_space(string_ref s) noexcept {
  int32_t i = 0;
  while (i < s.count() && is_space(static_cast<unsigned char>(s[i]))) ++i;
  return s.skip(i);
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at i, or -1.
int32_t hex4(string_ref s, int32_t i) noexcept {
  if (s.count() - i < 4) return -1;
  int32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool value(json::object& out, string_ref in, string_ref& rest, int32_t depth);

bool number(json::object& out, string_ref in, string_ref& rest) {
  int64_t v;
  string_ref after;
  if (!convert::parse_int(v, INT64_MIN, INT64_MAX, in, &after)) return false;
  // parse_int also takes a leading "+", which is no JSON number.
  if (in[0] == '+') return false;
  if (!after.empty() && (after[0] == '.' || after[0] == 'e' || after[0] == 'E')) {
    int32_t i = in.count() - after.count();
    if (in[i] == '.') {
      ++i;
      while (i < in.count() && in[i] >= '0' && in[i] <= '9') ++i;
    }
    if (i < in.count() && (in[i] == 'e' || in[i] == 'E')) {
      ++i;
      if (i < in.count() && (in[i] == '+' || in[i] == '-')) ++i;
      while (i < in.count() && in[i] >= '0' && in[i] <= '9') ++i;
    }
    const string_ref text = in.first(i);
    convert::double_result r;
    convert::parse_double(r, text);
    if (r.position != text.count()) return false;
    out.set_double(r.value);
    rest = in.skip(i);
    return true;
  }
  out.set_int(v);
  rest = after;
  return true;
}

bool word(string_ref in, const char* w, string_ref& rest) {
  const string_ref lit(w);
  if (!in.starts_with(lit)) return false;
  rest = in.skip(lit.count());
  return true;
}

bool value(json::object& out, string_ref in, string_ref& rest, int32_t depth) {
  in = skip_space(in);
  if (in.empty()) return false;
  const char c = in[0];
  if (c == '"') {
    string& s = out.as_string();
    s.clear();
    return read_string(s, in.skip(1), rest);
  }
  if (c == '-' || (c >= '0' && c <= '9')) return number(out, in, rest);
  if (c == 't' || c == 'f') {
    const bool t = c == 't';
    out.set_bool(false);
    if (!word(in, t ? "true" : "false", rest)) return false;
    out.set_bool(t);
    return true;
  }
  if (c == 'n') {
    if (!word(in, "null", rest)) return false;
    out.reset(json::null_kind);
    return true;
  }
  if (c != '[' && c != '{') return false;
  if (depth >= json::max_depth) return false;
  // The value read replaces whatever `out` held, also an array or dict of
  // an earlier read.
  out.reset(json::null_kind);
  if (c == '[') {
    json::array& a = out.as_array();
    in = skip_space(in.skip(1));
    if (!in.empty() && in[0] == ']') {
      rest = in.skip(1);
      return true;
    }
    for (;;) {
      if (!value(a.append(json::object()), in, in, depth + 1)) return false;
      in = skip_space(in);
      if (in.empty()) return false;
      if (in[0] == ']') {
        rest = in.skip(1);
        return true;
      }
      if (in[0] != ',') return false;
      in = skip_space(in.skip(1));
      if (in.empty()) return false;
    }
  }
  json::dict& d = out.as_dict();
  in = skip_space(in.skip(1));
  if (!in.empty() && in[0] == '}') {
    rest = in.skip(1);
    return true;
  }
  string key;
  for (;;) {
    if (in.empty() || in[0] != '"') return false;
    key.clear();
    if (!read_string(key, in.skip(1), in)) return false;
    in = skip_space(in);
    if (in.empty() || in[0] != ':') return false;
    in = skip_space(in.skip(1));
    if (in.empty()) return false;
    json::object v;
    if (!value(v, in, in, depth + 1)) return false;
    d.set(key.ref(), static_cast<json::object&&>(v));
    in = skip_space(in);
    if (in.empty()) return false;
    if (in[0] == '}') {
      rest = in.skip(1);
      return true;
    }
    if (in[0] != ',') return false;
    in = skip_space(in.skip(1));
    if (in.empty()) return false;
  }
}

void indent_to(string& out, int32_t spaces) { out.append(spaces, ' '); }

}  // namespace

concrete_type_formatters concrete_type_formatters::default_instance() {
  concrete_type_formatters f;
  f.null = [](string& out, std::nullptr_t) -> string& { return out.append("null"); };
  f.boolean = [](string& out, bool b) -> string& { return out.append(b ? "true" : "false"); };
  // The formatter's shortest round-trip digits; values JSON cannot hold
  // (NaN, infinities) are written as null.
  f.floating = [](string& out, double d) -> string& {
    if (!std::isfinite(d)) return out.append("null");
    formatter::append_double(out, d, string_ref());
    return out;
  };
  f.integer = [](string& out, int64_t i) -> string& { return out.append(convert::int64_to_text(i).ref()); };
  f.text = [](string& out, string_ref t) -> string& {
    out.append('"');
    escape(out, t);
    return out.append('"');
  };
  return f;
}

string& escape(string& out, string_ref text) {
  out.reserve(out.length() + text.count());
  int32_t run = 0;
  for (int32_t i = 0; i < text.count(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Bytes that are not UTF-8 would make the text invalid JSON.
      const int32_t len = utf8::scalar_length(text.skip(i));
      if (len > 0) {
        i += len - 1;
        continue;
      }
      out.append(text.sub(run, i - run));
      out.append("\xEF\xBF\xBD");
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.sub(run, i - run));
    run = i + 1;
    switch (c) {
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex_upper[c >> 4], hex_upper[c & 15]};
        out.append(string_ref(u, 6));
      }
    }
  }
  out.append(text.skip(run));
  return out;
}

string& write(string& out, const json::object& v, const write_options& o, int32_t level) {
  const int32_t w = o.indent;
  switch (v.kind()) {
    case json::null_kind: return o.formatters.null(out, nullptr);
    case json::bool_kind: return o.formatters.boolean(out, v.get_bool());
    case json::int_kind: return o.formatters.integer(out, v.get_int());
    case json::float_kind: return o.formatters.floating(out, v.get_double());
    case json::string_kind: return o.formatters.text(out, v.get_string().ref());
    default: break;
  }
  const bool is_array = v.kind() == json::array_kind;
  out.append(is_array ? '[' : '{');
  const int32_t n = is_array ? v.get_array().size() : v.get_dict().size();
  for (int32_t i = 0; i < n; ++i) {
    if (i) out.append(',');
    if (w) {
      out.append('\n');
      indent_to(out, (level + 1) * w);
    }
    if (is_array) {
      write(out, v.get_array()[i], o, level + 1);
    } else {
      const auto& e = v.get_dict().at_index(i);
      o.formatters.text(out, e.key.ref());
      out.append(':');
      if (w) out.append(' ');
      write(out, e.value, o, level + 1);
    }
  }
  if (w) out.append('\n');
  if (w && level) indent_to(out, level * w);
  out.append(is_array ? ']' : '}');
  if (w && !level) out.append('\n');
  return out;
}

bool read_string(string& out, string_ref in, string_ref& rest) {
  int32_t i = 0;
  const int32_t n = in.count();
  while (i < n) {
    int32_t run = i;
    while (i < n && in[i] != '"' && in[i] != '\\') ++i;
    out.append(in.sub(run, i - run));
    if (i == n) return false;
    if (in[i] == '"') {
      rest = in.skip(i + 1);
      return true;
    }
    // A backslash: resolve the escape, or copy what was read of it.
    const int32_t start = i++;
    if (i == n) {
      out.append(in.sub(start));
      return false;
    }
    const char e = in[i++];
    switch (e) {
      case '"': out.append('"'); continue;
      case '\\': out.append('\\'); continue;
      case '/': out.append('/'); continue;
      case 'b': out.append('\b'); continue;
      case 'f': out.append('\f'); continue;
      case 'n': out.append('\n'); continue;
      case 'r': out.append('\r'); continue;
      case 't': out.append('\t'); continue;
      case 'u': break;
      default: out.append(in.sub(start, i - start)); continue;
    }
    const int32_t u = hex4(in, i);
    if (u < 0) {
      out.append(in.sub(start, i - start));
      continue;
    }
    i += 4;
    if (u < 0xD800 || u > 0xDFFF) {
      utf8::append(out, static_cast<uint32_t>(u));
      continue;
    }
    const int32_t low = (u <= 0xDBFF && n - i >= 6 && in[i] == '\\' && in[i + 1] == 'u') ? hex4(in, i + 2) : -1;
    if (low < 0xDC00 || low > 0xDFFF) {
      out.append(in.sub(start, i - start));
      continue;
    }
    i += 6;
    utf8::append(out, 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00));
  }
  return false;
}

bool parse(json::object& out, string_ref input, string_ref& rest) { return value(out, input, rest, 0); }

}  // namespace kivo::json2

namespace kivo::json {

namespace {
const location serializer_here("kivo/src/kivo_json_serializer", 0);
}

string convert_index(int32_t i) { return string(convert::int_to_text(i).ref()); }

void raise_unexpected_kind(string_ref accepted, int32_t actual, const location& at) {
  string m("Expected one of: [");
  m.append(accepted).append("], but was: ").append(kind_name(actual));
  raise(parse_exception(m.ref()), at);
}

void expect_kind(const object& v, int32_t kind, const location& at) {
  if (v.kind() != kind) raise_unexpected_kind(kind_name(kind), v.kind(), at);
}

void raise_missing_key(string_ref key, const location& at) {
  string m("Key not found: \"");
  m.append(key).append('"');
  raise(parse_exception(m.ref()), at);
}

void raise_format_mismatch(string_ref expected, int32_t actual, const location& at) {
  string m("Expected ");
  m.append(expected).append(", but was ").append(kind_name(actual));
  raise(format_exception(m.ref()), at);
}

void raise_integer_range(string_ref target, int64_t value, const location& at) {
  string m("Integer out of range for ");
  m.append(target).append(": ").append(convert::int64_to_text(value).ref());
  raise(parse_exception(m.ref()), at);
}

void raise_unsigned_range(string_ref target, uint64_t value, const location& at) {
  string m("Integer out of range for ");
  m.append(target).append(": ").append(convert::uint64_to_text(value).ref());
  raise(format_exception(m.ref()), at);
}

void add_frame(exception& e, frame f, string_ref detail) {
  string t;
  switch (f) {
    case frame::key: t.append("loading key: \"").append(detail).append('"'); break;
    case frame::index: t.append("loading index: ").append(detail); break;
    case frame::optional: t.append("loading optional"); break;
    case frame::intrusive: t.append("intrusive from_json"); break;
    case frame::predefined: t.append("predefined from_json"); break;
    case frame::adl: t.append("default adl_serializer::from_json"); break;
  }
  e.add_context(serializer_here, t.ref());
}

void from_json(const object& v, string& out) {
  expect_kind(v, string_kind, KIVO_HERE);
  out = v.get_string();
}
void from_json(const object& v, bool& out) {
  expect_kind(v, bool_kind, KIVO_HERE);
  out = v.get_bool();
}
void from_json(const object& v, int64_t& out) {
  expect_kind(v, int_kind, KIVO_HERE);
  out = v.get_int();
}
void from_json(const object& v, int32_t& out) {
  expect_kind(v, int_kind, KIVO_HERE);
  const int64_t i = v.get_int();
  // A value the target cannot hold must not arrive cut to its low bits.
  if (i < INT32_MIN || i > INT32_MAX) raise_integer_range("int32", i, KIVO_HERE);
  out = static_cast<int32_t>(i);
}
void from_json(const object& v, stable_string& out) {
  expect_kind(v, string_kind, KIVO_HERE);
  out = intern(v.get_string().ref());
}
void from_json(const object& v, double& out) {
  if (v.kind() == int_kind) {
    out = static_cast<double>(v.get_int());
    return;
  }
  if (v.kind() != float_kind) raise_unexpected_kind("float, int", v.kind(), KIVO_HERE);
  out = v.get_double();
}
void to_json(object& v, string_ref in) { v.set_string(in); }
void to_json(object& v, bool in) { v.set_bool(in); }
void to_json(object& v, int64_t in) { v.set_int(in); }
void to_json(object& v, int32_t in) { v.set_int(in); }
void to_json(object& v, double in) { v.set_double(in); }

}  // namespace kivo::json

namespace kivo::string_enum {

string_enum_common::~string_enum_common() = default;

string_ref string_enum_common::name() const {
  for (const auto& e : table())
    if (e.value == value_) return string_ref(e.name);
  // The word EnumName stands in the message as it is (not the type's name).
  raise(invalid_string_enum_value_exception("Could not find string value for EnumName"), KIVO_HERE);
}

void string_enum_common::read_json(const json::object& v) {
  if (v.kind() != json::string_kind) {
    string m("Expected string, but was ");
    m.append(json::kind_name(v.kind()));
    raise(json::parse_exception(m.ref()), KIVO_HERE);
  }
  const string_ref text = v.get_string().ref();
  for (const auto& e : table())
    if (text == string_ref(e.name)) {
      value_ = e.value;
      return;
    }
  string m("Invalid enum value. Expected one of: [");
  bool first = true;
  for (const auto& e : table()) {
    if (!first) m.append(", ");
    first = false;
    m.append(e.name);
  }
  m.append("], but was: \"").append(text).append('"');
  raise(json::parse_exception(m.ref()), KIVO_HERE);
}

void string_enum_common::write_json(json::object& v) const { v.set_string(name()); }

optional<int32_t> string_enum_common::find_value(string_ref text, bool ignore_case) const {
  for (const auto& e : table())
    if (ignore_case ? equals_ignore_case(text, string_ref(e.name)) : text == string_ref(e.name)) return e.value;
  return nullopt;
}

void string_enum_common::parse(string_ref text, bool ignore_case) {
  const optional<int32_t> v = find_value(text, ignore_case);
  if (!v) raise(invalid_string_enum_value_exception(format("Could not create %{} from string '%{}'", type_name(), text).ref()), KIVO_HERE);
  value_ = *v;
}

}  // namespace kivo::string_enum
