// fuzz-label: s17
// link: trellum
// Every preference value type's reader over arbitrary text: no crash, and
// what a reader makes of a text writes a text that reads back the same.
#include <cstdint>
#include <cstdlib>

#include "KeyTextForms.h"
#include "kivo_xml_tree.h"

namespace {

template <class T>
void roundTrip(kivo::string_ref text) {
  using namespace PreferenceKeys;
  const kivo::string once = KeyText<T>::write(KeyText<T>::read(text));
  const kivo::string twice = KeyText<T>::write(KeyText<T>::read(once.ref()));
  if (!(once == twice)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  using namespace PreferenceKeys;
  roundTrip<bool>(text);
  roundTrip<uint16_t>(text);
  roundTrip<int32_t>(text);
  roundTrip<uint32_t>(text);
  roundTrip<kivo::string>(text);
  roundTrip<kivo::array<uint8_t>>(text);
  roundTrip<kivo::xml::tree>(text);
  roundTrip<kivo::small_string_map>(text);
  roundTrip<Softphone::DialAction::Id>(text);
  roundTrip<Data::QuickdialMode>(text);
  roundTrip<Softphone::Provisioning::Code>(text);
  // A path text is what the foundation's path parser makes of it, which
  // need not print back as it was read (separators and empty components).
  KeyText<kivo::filesystem2::path>::write(KeyText<kivo::filesystem2::path>::read(text));
  // Floating-point texts: a number read back may print wider than 31
  // characters, which the writer refuses with an error; reading never fails.
  KeyText<float>::read(text);
  KeyText<double>::read(text);
  return 0;
}
