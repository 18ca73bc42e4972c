#pragma once
// MIME media types with parameters (Content-Type values), header values with
// parameters (such as Content-Disposition), their parsers and formatters,
// and the name/value header field of multipart parts. Tokens and special
// characters follow RFC 2045.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"
#include "kivo_string_pair.h"

namespace kivo::str {
// The view without its trailing white space (isspace).
string_ref trim_right(string_ref text) noexcept;
// The view without its leading run of characters from the set.
string_ref trim_left_any(string_ref text, string_ref set) noexcept;
}  // namespace kivo::str

namespace kivo::mime {

// A non-empty run of printable ASCII without RFC 2045 special characters.
bool is_token(string_ref text) noexcept;

struct parameter {
  stable_string name;
  stable_string value;
};

// Names are unique ignoring ASCII case and keep the order in which they
// first appeared.
class parameters {
 public:
  parameters() = default;
  // Copies share the pooled texts of the source.
  parameters(const parameters& o);
  parameters& operator=(const parameters& o);
  parameters(parameters&&) noexcept = default;
  parameters& operator=(parameters&&) noexcept = default;

  int32_t size() const noexcept { return list_.size(); }
  bool empty() const noexcept { return list_.empty(); }
  const parameter& at(int32_t i) const noexcept { return *list_[i]; }
  // The value of a name (ASCII case ignored), or null.
  const stable_string* find(string_ref name) const noexcept;
  // Replaces the value of an existing name or appends the pair.
  void set(string_ref name, string_ref value);
  // The entry of a name (ASCII case ignored); appended with an empty value
  // when absent. A repeated name keeps its first spelling and position.
  parameter& insert_ignoring_case(string_ref name);
  // The same for a list kept in ASCII case-insensitive order of names: a
  // new name is inserted at its sorted place.
  parameter& insert_sorted_ignoring_case(string_ref name);
  // The entry whose name has exactly these bytes, appended with an empty
  // value when absent (for lists whose names are case-sensitive).
  parameter& insert_exact(string_ref name);
  void clear() noexcept { list_.clear(); }
  // Parses "a=1; b=\"x y\"" (quoted values unescaped); always succeeds.
  void parse(string_ref text);
  // The same: the parameters part of a header value.
  void parse_list(string_ref text) { parse(text); }
  // One "name<separator>value" piece: name trimmed on the right, value on
  // the left; a value in quotes is unescaped (a backslash takes the next
  // character literally), any other value is taken verbatim. Without the
  // separator the value is empty. The last value of a name wins.
  void parse_parameter(string_ref piece, char separator = '=');
  // Appends "name=value", quoting the value when it holds a special
  // character; only the name for an empty value; nothing when the name is
  // not a token.
  static void append_parameter(string& out, string_ref name, string_ref value);
  // Appends ";name=value" for each pair (quoted when the value needs it).
  void format(string& out) const;
  void swap(parameters& o) noexcept { list_.swap(o.list_); }

 private:
  array<auto_ptr<parameter>> list_;
};

struct content_type {
  string type;
  string subtype;
  mime::parameters parameters;

  // Fills from "type/subtype; name=value ..."; false leaves it unchanged.
  bool parse(string_ref text);
  void format(string& out) const;
  void format_media_type(string& out) const;
  bool is_valid() const noexcept { return is_token(type) && is_token(subtype); }
  bool is_application() const noexcept;
  bool is_audio() const noexcept;
  bool is_image() const noexcept;
  bool is_message() const noexcept;
  bool is_multipart() const noexcept;
  bool is_text() const noexcept;
  bool is_video() const noexcept;
};

struct header_value {
  string value;
  mime::parameters parameters;

  bool parse(string_ref text);
  void format(string& out) const;
};

struct header_field {
  stable_string name;
  stable_string value;

  // "name<separator>value", both trimmed; without the separator, or with an
  // empty value, only when empty values are allowed.
  bool parse(string_ref line, char separator, bool allow_empty_value);
};

// A block of header lines separated by CR or LF characters: empty lines are
// skipped, every other line is a name, a colon and a value, both trimmed
// and non-empty. Appends the pairs in order; false on the first line that
// breaks this (what was appended so far stays).
bool parse_header_block(array<string_pair>& out, string_ref text);

}  // namespace kivo::mime
