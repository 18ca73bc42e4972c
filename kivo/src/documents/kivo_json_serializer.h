#pragma once
// The configurable JSON writer (scalars written by exchangeable callbacks),
// the strict byte-wise reader that hands back the unread rest, and the typed
// serializer conventions: which JSON kind each target accepts, and the
// errors and context frames produced when a document does not fit.
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_exception.h"
#include "kivo_json_value.h"
#include "kivo_optional.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace kivo::json2 {

struct concrete_type_formatters {
  callback<string&(string&, std::nullptr_t)> null;
  callback<string&(string&, bool)> boolean;
  callback<string&(string&, double)> floating;
  callback<string&(string&, int64_t)> integer;
  callback<string&(string&, string_ref)> text;

  // A fresh record holding the standard JSON writers.
  static concrete_type_formatters default_instance();
};

struct write_options {
  int32_t indent = 0;  // spaces per level; 0 is the compact form
  concrete_type_formatters formatters = concrete_type_formatters::default_instance();
};

string& write(string& out, const json::object& value, const write_options& options, int32_t level = 0);
// The byte-wise escaping of the default text writer, without quotes.
string& escape(string& out, string_ref text);

// Reads one value from the front of `input` after white space; `rest` gets
// what follows it. Nesting deeper than json::max_depth fails.
bool parse(json::object& out, string_ref input, string_ref& rest);
// The body of a string after its opening quote, appended to `out`.
bool read_string(string& out, string_ref input, string_ref& rest);

}  // namespace kivo::json2

namespace kivo::json {

class json_exception : public runtime_exception {
 public:
  using runtime_exception::runtime_exception;
};
// Reading a value into a type failed.
class parse_exception : public json_exception {
 public:
  using json_exception::json_exception;
};
// Writing a type into a value failed.
class format_exception : public json_exception {
 public:
  using json_exception::json_exception;
};

// "Expected one of: [<accepted>], but was: <kind>"
[[noreturn]] void raise_unexpected_kind(string_ref accepted, int32_t actual, const location& at);
// Checks the kind of a value that a target reads.
void expect_kind(const object& v, int32_t kind, const location& at);
// "Key not found: \"<key>\""
[[noreturn]] void raise_missing_key(string_ref key, const location& at);
// "Expected <expected>, but was <kind>" as a format_exception.
[[noreturn]] void raise_format_mismatch(string_ref expected, int32_t actual, const location& at);
string convert_index(int32_t i);

// Context frames added while a failure passes outward.
enum class frame { key, index, optional, intrusive, predefined, adl };
void add_frame(exception& e, frame f, string_ref detail = string_ref());

// "Integer out of range for <target>: <value>": a parse_exception for a
// value read, a format_exception for an unsigned value written.
[[noreturn]] void raise_integer_range(string_ref target, int64_t value, const location& at);
[[noreturn]] void raise_unsigned_range(string_ref target, uint64_t value, const location& at);

template <class T>
concept narrow_integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                         !std::is_same_v<T, int64_t> && !std::is_same_v<T, int32_t>;

template <class T>
constexpr const char* integer_name() noexcept {
  constexpr int bits = static_cast<int>(sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>)
    return bits == 8 ? "int8" : bits == 16 ? "int16" : bits == 32 ? "int32" : "int64";
  else
    return bits == 8 ? "uint8" : bits == 16 ? "uint16" : bits == 32 ? "uint32" : "uint64";
}

// Integer targets other than int32 and int64 read an int and refuse values
// they cannot hold; an unsigned 64-bit value above the int range cannot be
// written.
template <narrow_integer T>
void from_json(const object& v, T& out) {
  expect_kind(v, int_kind, KIVO_HERE);
  const int64_t i = v.get_int();
  bool fits;
  if constexpr (std::is_signed_v<T>)
    fits = i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
  else
    fits = i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max();
  if (!fits) raise_integer_range(integer_name<T>(), i, KIVO_HERE);
  out = static_cast<T>(i);
}
template <narrow_integer T>
void to_json(object& v, T in) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
    if (in > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      raise_unsigned_range("int", in, KIVO_HERE);
  }
  v.set_int(static_cast<int64_t>(in));
}

// Predefined readers and writers.
void from_json(const object& v, string& out);
void from_json(const object& v, stable_string& out);
void from_json(const object& v, bool& out);
void from_json(const object& v, int64_t& out);
void from_json(const object& v, int32_t& out);
void from_json(const object& v, double& out);
void to_json(object& v, string_ref in);
inline void to_json(object& v, const string& in) { to_json(v, in.ref()); }
inline void to_json(object& v, const stable_string& in) { to_json(v, in.ref()); }
void to_json(object& v, bool in);
void to_json(object& v, int64_t in);
void to_json(object& v, int32_t in);
void to_json(object& v, double in);

}  // namespace kivo::json

namespace kivo::string_enum {

class invalid_string_enum_value_exception : public general_exception {
 public:
  using general_exception::general_exception;
};

struct entry {
  int32_t value;
  const char* name;
};

// Base of the enumerations that have a text form: the numeric value and a
// table of (value, name) pairs that serves both directions.
class string_enum_common {
 public:
  explicit string_enum_common(int32_t v = 0) : value_(v) {}
  virtual ~string_enum_common();
  // The name of the value; raises when it has none.
  virtual string_ref name() const;
  virtual int32_t value() const noexcept { return value_; }
  virtual string_ref type_name() const noexcept = 0;
  // A flag of the enumeration kind; false unless an enumeration says otherwise.
  virtual bool flag() const noexcept { return false; }
  virtual array_const_ref<entry> table() const noexcept = 0;

  void set_value(int32_t v) noexcept { value_ = v; }
  // The value named by the text (exactly, or ignoring ASCII case), or none.
  optional<int32_t> find_value(string_ref text, bool ignore_case = false) const;
  // Takes the value named by the text; raises invalid_string_enum_value_exception
  // "Could not create <type name> from string '<text>'" when none is.
  void parse(string_ref text, bool ignore_case = false);
  // Reads the enumeration from a JSON string.
  void read_json(const json::object& v);
  void write_json(json::object& v) const;
  // By name, then by value (two names of one text stay apart).
  friend bool operator<(const string_enum_common& a, const string_enum_common& b) {
    const int c = compare(a.name(), b.name());
    return c != 0 ? c < 0 : a.value() < b.value();
  }

 private:
  int32_t value_;
};

}  // namespace kivo::string_enum

namespace kivo {
template <class K, class V, class C>
class rb_tree_map;
}  // namespace kivo

// Maps are read from and written to dicts, one member per entry. Keys are
// the members' texts: text types as they are, text enumerations by name.
namespace kivo::hidden {

template <class K>
void json_key_from_text(string_ref text, K& out) {
  if constexpr (std::is_base_of_v<string_enum::string_enum_common, K>) {
    out.read_json(json::object::from(text));
  } else {
    out = K(text);
  }
}

template <class K>
string_ref json_key_text(const K& key) {
  if constexpr (std::is_base_of_v<string_enum::string_enum_common, K>) {
    return key.name();
  } else {
    return key.ref();
  }
}

template <class K, class M>
void json_read_map(const json::object& v, M& out) {
  json::expect_kind(v, json::dict_kind, KIVO_HERE);
  M items;
  for (const auto& member : v.get_dict()) {
    try {
      K key;
      json_key_from_text(member.key.ref(), key);
      read(member.value, items[key]);
    } catch (exception& e) {
      json::add_frame(e, json::frame::key, member.key.ref());
      throw;
    }
  }
  out = static_cast<M&&>(items);
}

// Each entry's value is written into a fresh value and set under its key
// (replacing a member of the same name), as a record's fields are.
inline json::dict& json_map_destination(json::object& v) {
  if (v.is_null()) v.as_dict();
  if (v.kind() != json::dict_kind) json::raise_format_mismatch("dict", v.kind(), KIVO_HERE);
  return v.as_dict();
}

template <class K, class V>
void json_write_map_entry(json::dict& d, const K& key, const V& value) {
  json::object x;
  write(x, value);
  d.set(json_key_text(key), static_cast<json::object&&>(x));
}

}  // namespace kivo::hidden

namespace kivo::json {

// A record type R reads itself with `void R::from_json(const json::object&)`
// and writes itself with `void R::to_json(json::object&) const`.
template <class T>
concept intrusive_record = requires(T& t, const T& c, const object& v, object& w) {
  t.from_json(v);
  c.to_json(w);
};

template <class T>
void read(const object& v, T& out);
// Character arrays and pointers are left out: `write(v, "  ")` is the text
// writer with an indent (kivo_json_text.h), never a value stored into v.
template <class T>
  requires(!std::is_convertible_v<const T&, const char*>)
void write(object& v, const T& in);

template <class T>
void read(const object& v, kivo::array<T>& out) {
  expect_kind(v, array_kind, KIVO_HERE);
  kivo::array<T> items;
  const auto& a = v.get_array();
  for (int32_t i = 0; i < a.size(); ++i) {
    try {
      read(a[i], items.emplace_back());
    } catch (exception& e) {
      add_frame(e, frame::index, convert_index(i));
      throw;
    }
  }
  out.swap(items);
}

template <class T>
void read(const object& v, optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  try {
    T value{};
    read(v, value);
    out = static_cast<T&&>(value);
  } catch (exception& e) {
    add_frame(e, frame::optional);
    throw;
  }
}

template <class T>
void read(const object& v, T& out) {
  if constexpr (std::is_base_of_v<string_enum::string_enum_common, T>) {
    try {
      out.read_json(v);
    } catch (exception& e) {
      add_frame(e, frame::predefined);
      throw;
    }
  } else if constexpr (intrusive_record<T>) {
    expect_kind(v, dict_kind, KIVO_HERE);
    try {
      out.from_json(v);
    } catch (exception& e) {
      add_frame(e, frame::intrusive);
      throw;
    }
  } else {
    constexpr bool predefined = std::is_same_v<T, string> || std::is_same_v<T, stable_string> ||
                                std::is_arithmetic_v<T>;
    try {
      from_json(v, out);
    } catch (exception& e) {
      add_frame(e, predefined ? frame::predefined : frame::adl);
      throw;
    }
  }
}

// Reads a required member of a record.
template <class T>
void read_key(const object& record, string_ref key, T& out) {
  const object* v = record.get_dict().find(key);
  if (!v) raise_missing_key(key, KIVO_HERE);
  try {
    read(*v, out);
  } catch (exception& e) {
    add_frame(e, frame::key, key);
    throw;
  }
}
// Reads an optional member: absent leaves `out` alone.
template <class T>
void read_key_if_present(const object& record, string_ref key, T& out) {
  const object* v = record.get_dict().find(key);
  if (!v) return;
  try {
    read(*v, out);
  } catch (exception& e) {
    add_frame(e, frame::key, key);
    throw;
  }
}


template <class K, class V, class C>
void read(const object& v, array_map<K, V, C>& out) {
  kivo::hidden::json_read_map<K>(v, out);
}
template <class K, class V, class C>
void read(const object& v, rb_tree_map<K, V, C>& out) {
  kivo::hidden::json_read_map<K>(v, out);
}
inline void read(const object& v, string_map& out) { kivo::hidden::json_read_map<string>(v, out); }

template <class K, class V, class C>
void write(object& v, const array_map<K, V, C>& in) {
  dict& d = kivo::hidden::json_map_destination(v);
  for (const auto& e : in) kivo::hidden::json_write_map_entry(d, e.key, e.value);
}
template <class K, class V, class C>
void write(object& v, const rb_tree_map<K, V, C>& in) {
  dict& d = kivo::hidden::json_map_destination(v);
  in.for_each([&](const K& key, const V& value) { kivo::hidden::json_write_map_entry(d, key, value); });
}
inline void write(object& v, const string_map& in) {
  write(v, static_cast<const array_map<string, string>&>(in));
}

template <class T>
void write(object& v, const kivo::array<T>& in) {
  if (v.is_null()) v.as_array();
  if (v.kind() != array_kind) raise_format_mismatch("array", v.kind(), KIVO_HERE);
  array items;
  for (const auto& x : in) write(items.append(object()), x);
  v.as_array().swap(items);
}

template <class T>
  requires(!std::is_convertible_v<const T&, const char*>)
void write(object& v, const T& in) {
  if constexpr (std::is_base_of_v<string_enum::string_enum_common, T>) {
    in.write_json(v);
  } else if constexpr (intrusive_record<T>) {
    if (v.is_null()) v.as_dict();
    if (v.kind() != dict_kind) raise_format_mismatch("dict", v.kind(), KIVO_HERE);
    in.to_json(v);
  } else {
    to_json(v, in);
  }
}

template <class T>
void write_key(object& record, string_ref key, const T& in) {
  object v;
  write(v, in);
  record.as_dict().set(key, static_cast<object&&>(v));
}

}  // namespace kivo::json

