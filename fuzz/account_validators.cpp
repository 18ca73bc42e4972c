// fuzz-label: s17
// link: trellum
// Validator descriptions and property values: the text up to the first NUL
// is a "validator" element, each later NUL-separated part a value checked
// against a record that holds it. Nothing crashes; a failing check names
// its validator and a code, a copy of the validator judges alike, and a
// code's message is the same whatever the value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "MergeableValidators.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t end = input.find('\0');
  const std::string description = input.substr(0, end);
  kivo::xml::tree element;
  if (!kivo::xml::parse(element, kivo::string_ref(description.data(), int32_t(description.size())))) return 0;
  kivo::shared_ptr<Softphone::Mergeable::Validator::Base> v = Softphone::Mergeable::Validator::create(element);
  if (!v.get()) return 0;
  kivo::auto_ptr<Softphone::Mergeable::Validator::Base> copy = v->clone();
  while (end != std::string::npos) {
    const size_t start = end + 1;
    end = input.find('\0', start);
    const std::string value = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const kivo::string_ref text(value.data(), int32_t(value.size()));
    kivo::xml::tree record("account");
    record.add("password", text);
    record.add("prop", text);
    Softphone::Mergeable::Validator::Error e, f;
    const bool ok = v->check(record["prop"], record, e);
    if (copy->check(record["prop"], record, f) != ok) abort();
    if (ok) continue;
    if (e.code.empty() || !(e.validator.ref() == v->type()) || !e.field.empty()) abort();
    // The message comes from the description alone, never from the value.
    kivo::xml::tree other("account");
    other.add("prop", "\x01");
    Softphone::Mergeable::Validator::Error g;
    if (!v->check(other["prop"], other, g) && g.code.ref() == e.code.ref() && !(g.message.text == e.message.text))
      abort();
  }
  return 0;
}
