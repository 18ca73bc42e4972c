#include "SipWarning.h"

#include "kivo_convert.h"
#include "kivo_xml_tree.h"

namespace Sip {

namespace {
kivo::string_ref table_text(int32_t code) noexcept {
  switch (code) {
    case 300: return "Incompatible Network Protocol";
    case 301: return "Incompatible Network Address Format";
    case 302: return "Incompatible Transport Protocol";
    case 303: return "Incompatible Bandwidth Units";
    case 304: return "Media Type Not Available";
    case 305: return "Incompatible Media Format";
    case 306: return "Attribute Not Understood";
    case 307: return "Session Description Parameter Not Understood";
    case 330: return "Multicast Not Available";
    case 331: return "Unicast Not Available";
    case 370: return "Insufficient Bandwidth";
    case 380: return "SIPS Not Allowed";
    case 381: return "SIPS Required";
    case 399: return "Miscellaneous Warning";
    default: return "Unknown Warning Code";
  }
}
}  // namespace

Warning::Warning(int32_t c) : code(c), text(c == 0 ? kivo::string_ref() : table_text(c)) {}

Warning::Warning(kivo::string_ref t) : code(t.empty() ? 0 : 399), text(t) {}

kivo::string_ref Warning::description(int32_t c) noexcept { return c == 0 ? kivo::string_ref("Unspecified") : table_text(c); }

void Warning::write(kivo::xml::tree& message) const {
  if (isEmpty()) return;
  kivo::xml::tree& w = message["Headers"]["Warning-List"].add("Warning");
  w.attributes.set("code", kivo::string_ref(kivo::convert::int_to_text(code)));
  w.attributes.set("phrase", kivo::string_ref(text));
}

}  // namespace Sip
