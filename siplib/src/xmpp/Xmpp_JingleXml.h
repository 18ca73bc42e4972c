#pragma once
// Attribute access shared by the Jingle translations: absent attributes read
// as empty texts.
#include "kivo_str.h"
#include "kivo_xml_tree.h"

namespace Xmpp::JingleXml {

inline kivo::string_ref attr(const kivo::xml::tree& t, const char* name) {
  return t.attributes[kivo::string_ref(name)].value.ref();
}
inline bool hasAttr(const kivo::xml::tree& t, const char* name) {
  return t.attributes.find_index(kivo::string_ref(name)) < t.attributes.count();
}
inline void setAttr(kivo::xml::tree& t, const char* name, kivo::string_ref value) {
  t.attributes.set(kivo::string_ref(name), value);
}
// ASCII letter case ignored.
inline bool same(kivo::string_ref a, const char* b) { return kivo::str::equal_ignoring_case(a, kivo::string_ref(b)); }

}  // namespace Xmpp::JingleXml
