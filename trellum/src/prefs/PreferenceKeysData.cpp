#include "PreferenceKeysData.h"

#include "KeyValueTypes.h"

namespace PreferenceKeys {

namespace {

bool equalIgnoringAsciiCase(kivo::string_ref a, kivo::string_ref b) {
  if (a.count() != b.count()) return false;
  for (int32_t i = 0; i < a.count(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

kivo::optional<int32_t> findEnumValue(kivo::array_const_ref<kivo::string_enum::entry> table, kivo::string_ref text,
                                      bool exactOnly) {
  for (const auto& e : table) {
    const kivo::string_ref name(e.name);
    if (name == text || (!exactOnly && equalIgnoringAsciiCase(name, text))) return e.value;
  }
  return kivo::nullopt;
}

namespace Data {

kivo::string_ref QuickdialMode::type_name() const noexcept { return "QuickdialMode"; }

kivo::array_const_ref<kivo::string_enum::entry> QuickdialMode::table() const noexcept {
  static const kivo::string_enum::entry names[] = {
      {Disabled, "disabled"}, {ReadOnly, "readOnly"}, {BlfReadOnly, "blfReadOnly"}, {Editable, "editable"}};
  return names;
}

kivo::optional<QuickdialMode> QuickdialMode::fromString(kivo::string_ref text, bool exactOnly) {
  const kivo::optional<int32_t> v = findEnumValue(defaultValue().table(), text, exactOnly);
  if (!v.has_value()) return kivo::nullopt;
  return QuickdialMode(*v);
}

const QuickdialMode& QuickdialMode::defaultValue() {
  static const QuickdialMode instance(Editable);
  return instance;
}

}  // namespace Data
}  // namespace PreferenceKeys

namespace WebRTC {

kivo::string_ref AecType::type_name() const noexcept { return "AecType"; }

kivo::array_const_ref<kivo::string_enum::entry> AecType::table() const noexcept {
  static const kivo::string_enum::entry names[] = {{AECM, "AECM"}, {AEC3, "AEC3"}, {Undefined, "Undefined"}};
  return names;
}

}  // namespace WebRTC
