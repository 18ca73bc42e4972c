#pragma once
// JSON dicts as BSON documents (the binary form of the contact caches and
// badge counters). Writing uses the subset the JSON model can express;
// reading also maps object ids (to hex text) and date-times (to seconds).
#include <cstdint>

#include "kivo_array.h"
#include "kivo_json_value.h"
#include "kivo_string.h"

namespace kivo::bson {

// Deepest accepted nesting of documents when reading.
inline constexpr int32_t max_depth = 512;

// Appends the document of a dict value; false (nothing written) for any
// other kind. A key is written up to its first zero byte.
bool encode_dict(kivo::array<uint8_t>& out, const json::object& value);
// Makes `out` an empty dict and reads one document into it; bytes after the
// document are ignored. False on malformed input (what was read stays).
bool decode_dict(bytes_ref bytes, json::object& out);

// Whole files: load reads and decodes; save encodes (a non-dict gives zero
// bytes) and replaces the file atomically.
bool load(string_ref file_name, json::object& out);
bool save(string_ref file_name, const json::object& value);

}  // namespace kivo::bson
