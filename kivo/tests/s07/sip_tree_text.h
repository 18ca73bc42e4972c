#pragma once
// Texts the SIP tests read out of a parsed message tree. One definition for
// every test file of the label, so that files compiled together in one unit
// do not define them twice.
#include <string>

#include "kivo_xml_tree.h"

namespace sip_tree_text {

inline std::string s(kivo::string_ref r) { return std::string(r.data(), size_t(r.length())); }
inline std::string attr(const kivo::xml::tree& t, const char* n) {
  return s(t.attributes[kivo::string_ref(n)].value.ref());
}
inline bool has_attr(const kivo::xml::tree& t, const char* n) {
  return t.attributes.find_index(n) < t.attributes.size();
}

}  // namespace sip_tree_text
