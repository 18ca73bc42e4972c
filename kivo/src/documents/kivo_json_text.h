#pragma once
// JSON text to values and back. The reader is lenient in a few places
// (optional commas between array elements, a trailing comma in objects,
// literals in any letter case, unknown escapes dropped) and strict in others
// (quoted keys, nothing after the value). Nesting deeper than max_depth fails.
// The writer gives compact text or, with a non-empty indent, an indented form.
#include <cstdint>

#include "kivo_json_value.h"
#include "kivo_string.h"

namespace kivo::json {

// Deepest accepted nesting of arrays and objects in every JSON reader.
inline constexpr int32_t max_depth = 512;

// Reads one value of any kind (white space around it allowed, nothing after
// it). An array or dict already in `out` receives the elements read.
// `consumed` gets the code points read (on failure, how far it got). On
// failure an array or dict target keeps the entries read before the failure.
bool parse(string_ref text, object& out, int32_t* consumed = nullptr);
// The text must be an object; its members are added to `out`.
bool parse_dict(string_ref text, dict& out, int32_t* consumed = nullptr);
// The text must begin with "["; the elements are appended to `out`.
bool parse_array(string_ref text, array& out, int32_t* consumed = nullptr);

// Compact text for an empty indent; otherwise indented by the indent text per
// level, with a final line feed.
string write(const object& value, string_ref indent = string_ref());
string write_array(const array& value, string_ref indent = string_ref());
string write_dict(const dict& value, string_ref indent = string_ref());
// The string escaping of the writer, without quotes.
string escape(string_ref text);
void append_escaped(string& out, string_ref text);

// Shortest text that reads back as the same double, always with a "." or an
// exponent so that it reads back as a float; NaN and infinities give "null".
void append_double(string& out, double value);

}  // namespace kivo::json

namespace kivo::jwt {
// Reads a token's header (a JSON object) and its payload text; the signature
// is not verified. 0 when read, 2 when malformed.
int32_t decode(string_ref token, json::dict& header, string& payload);
}  // namespace kivo::jwt
