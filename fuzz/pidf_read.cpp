// fuzz-label: s08
// Presence documents from hostile text: parsed, read into the model (a
// failed read must leave the previous document untouched), written under
// each disclosure policy, and the written document read back.
#include <cstdint>

#include "kivo_pidf.h"
#include "kivo_xml_parser.h"

namespace {

kivo::string write(const kivo::pidf::presence& p, uint32_t sub_handling, bool provide) {
  kivo::pidf::write_policy policy;
  policy.sub_handling = sub_handling;
  policy.provide_activities = policy.provide_device_id = policy.provide_mood = provide;
  policy.provide_status_icon = policy.provide_note = provide;
  kivo::xml::tree out;
  p.write(out, "sip:fuzz@example.com", policy);
  return kivo::xml::tree::to_string(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 18)) return 0;
  kivo::auto_ptr<kivo::xml::tree> t(new kivo::xml::tree());
  if (!kivo::xml::parse(*t, kivo::string_ref(reinterpret_cast<const char*>(data), int32_t(size)))) return 0;

  kivo::pidf::presence p;
  p.entity = kivo::string("sip:before@example.com");
  const kivo::string before = write(p, 30, true);
  if (!p.read(static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(t))) {
    if (!(write(p, 30, true) == before)) __builtin_trap();
    return 0;
  }
  for (uint32_t sub_handling : {0u, 20u, 30u}) (void)write(p, sub_handling, sub_handling == 30);

  kivo::array_set<int32_t> values;
  kivo::array_set<kivo::string> others;
  for (const auto& person : p.persons) {
    kivo::pidf::activities_at(person->activities, 1700000000, values, others);
    (void)kivo::pidf::text_for_language(person->notes, "");
  }

  // What we write reads back.
  kivo::auto_ptr<kivo::xml::tree> back(new kivo::xml::tree());
  if (kivo::xml::parse(*back, write(p, 30, true).ref())) {
    kivo::pidf::presence again;
    if (!again.read(static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(back))) __builtin_trap();
  }
  return 0;
}
