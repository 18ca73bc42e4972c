#pragma once
// Small text helpers shared by the SIP context's sources.
#include <cstdint>

#include "kivo_convert.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Sip::text {

// The value of a node's attribute, empty when missing.
inline kivo::string_ref attr(const kivo::xml::tree& node, kivo::string_ref name) { return node.attributes[name].value; }

// Whether the node has the attribute (attributes::find_index gives the
// count when it has not).
inline bool has(const kivo::xml::tree& node, kivo::string_ref name) {
  return node.attributes.find_index(name) < node.attributes.size();
}
// The attribute's index, or -1.
inline int32_t indexOf(const kivo::xml::tree& node, kivo::string_ref name) {
  const int32_t i = node.attributes.find_index(name);
  return i < node.attributes.size() ? i : -1;
}

inline void lowerInPlace(kivo::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
}

// prefix, kind, "[", the object's address in lower-case hexadecimal, "]".
inline kivo::string identityName(kivo::string_ref prefix, kivo::string_ref kind, const void* self) {
  kivo::string out(prefix);
  kivo::convert::format_number(out, kind, uint64_t(reinterpret_cast<uintptr_t>(self)));
  return out;
}

inline bool startsWithIgnoreCase(kivo::string_ref text, kivo::string_ref prefix) {
  return text.size() >= prefix.size() && kivo::equals_ignore_case(kivo::string_ref(text.data(), prefix.size()), prefix);
}

inline bool endsWithIgnoreCase(kivo::string_ref text, kivo::string_ref suffix) {
  return text.size() >= suffix.size() &&
         kivo::equals_ignore_case(kivo::string_ref(text.data() + text.size() - suffix.size(), suffix.size()), suffix);
}

inline kivo::string quoted(kivo::string_ref v) {
  kivo::string out("\"");
  out.append(v);
  out.append('"');
  return out;
}

}  // namespace Sip::text
