#pragma once
// String enumerations of preference values: the quick-dial mode, and the
// name lookup that every key enumeration's validator uses.
#include <cstdint>

#include "kivo_json_serializer.h"
#include "kivo_optional.h"
#include "kivo_string.h"

namespace PreferenceKeys {

// The value whose name matches the text: byte for byte, or, unless
// exactOnly, with the same length and equal after ASCII lower-casing. The
// first matching entry of the table wins.
kivo::optional<int32_t> findEnumValue(kivo::array_const_ref<kivo::string_enum::entry> table, kivo::string_ref text,
                                      bool exactOnly);

namespace Data {

// How the quick-dial list may be used: "disabled" 0, "readOnly" 1,
// "blfReadOnly" 2, "editable" 3.
class QuickdialMode : public kivo::string_enum::string_enum_common {
 public:
  enum : int32_t { Disabled = 0, ReadOnly = 1, BlfReadOnly = 2, Editable = 3 };

  explicit QuickdialMode(int32_t v = Editable) : string_enum_common(v) {}
  kivo::string_ref type_name() const noexcept override;
  kivo::array_const_ref<kivo::string_enum::entry> table() const noexcept override;

  // The name of the value; raises the enumeration error for a value without one.
  kivo::string_ref toString() const { return name(); }
  static kivo::optional<QuickdialMode> fromString(kivo::string_ref text, bool exactOnly);
  // The shared default instance ("editable").
  static const QuickdialMode& defaultValue();
  friend bool operator==(const QuickdialMode& a, const QuickdialMode& b) noexcept { return a.value() == b.value(); }
};

}  // namespace Data
}  // namespace PreferenceKeys
