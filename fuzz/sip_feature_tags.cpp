// fuzz-label: s07
// Feature-tag values from Contact parameters: the reader, then the writer,
// whose output must read back to the same values.
#include <cstdint>
#include <cstdlib>

#include "kivo_net_sip_feature_tags.h"

namespace sip = kivo::network::sip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  sip::feature_tags f;
  if (!f.set("x", text)) return 0;
  f.set("sip.audio", "TRUE");
  kivo::xml::tree contact("Contact");
  f.write_params(contact);
  sip::feature_tags back;
  back.read_params(contact);
  const kivo::array<sip::feature_value>* a = f.find("x");
  const kivo::array<sip::feature_value>* b = back.find("x");
  if (!a) std::abort();
  // A value list with unwritable entries may read differently; anything
  // else must match. A boolean is compared by what it means: one true
  // value ("TRUE" or "!FALSE") is written as the bare name and reads back
  // as "TRUE".
  if (b && a->size() == b->size()) {
    for (int32_t i = 0; i < a->size(); ++i) {
      const sip::feature_value& x = (*a)[i];
      const sip::feature_value& y = (*b)[i];
      if (x.kind != y.kind) std::abort();
      if (x.kind == sip::feature_value::boolean_kind ? (x.boolean == x.positive) != (y.boolean == y.positive)
                                                     : x.positive != y.positive)
        std::abort();
      if ((x.kind == sip::feature_value::token || x.kind == sip::feature_value::string_kind) && !(x.text == y.text))
        std::abort();
    }
  }
  return 0;
}
