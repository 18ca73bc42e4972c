// fuzz-label: s30
// link: trellum
// Two XML documents (split at the first NUL byte) merged as settings
// trees: the second tagged with an origin picked by the first byte, merged
// child by child, then removal, overwrite, validation and the origin and
// language lookups.
#include <cstdint>

#include "Mergeable.h"
#include "kivo_xml_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 18)) return 0;
  namespace m = Softphone::Mergeable;
  static const m::Source origins[] = {m::Source::legacy(), m::Source::addonInit(), m::Source::provisioning(),
                                      m::Source::extProv(),  m::Source::gui(),       m::Source::system()};
  const m::Source& origin = origins[data[0] % 6];
  const kivo::string_ref all(reinterpret_cast<const char*>(data + 1), int32_t(size - 1));
  const int32_t split = all.find('\0');
  if (split == kivo::npos) return 0;
  kivo::xml::tree target, source;
  if (!kivo::xml::parse(target, all.first(split)) || !kivo::xml::parse(source, all.skip(split + 1))) return 0;
  const m::Filter::AllAllowed all_allowed;
  const kivo::xml::tree tagged = m::makeTagged(source, origin);
  for (int32_t i = 0; i < tagged.child_count(); ++i)
    if (m::numberOf(tagged.child(i), "priority") > origin.priority) __builtin_trap();
  m::mergeChildren(target, tagged, all_allowed);
  if (source.child_count() > 0) {
    const kivo::xml::tree& first = source.child(0);
    m::mergeNode(target, first, origin, all_allowed);
    m::overwrite(target, first, origin);
    (void)m::sourceOf(target, first.name.ref(), m::Source::defaultSource());
    (void)m::localizedValue(target, first.name.ref(), "de-DE", "de_DE");
    m::removeValue(target, first.name.ref(), origin, all_allowed);
  }
  const m::FieldValidator fields[] = {
      {"id", m::Validator([](const kivo::xml::tree& f, const kivo::xml::tree&, kivo::string& message) {
         if (f.data.empty()) message = "required";
         return !f.data.empty();
       })}};
  m::ValidationError error;
  (void)m::validate(target, fields, error);
  return 0;
}
