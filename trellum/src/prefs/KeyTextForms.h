#pragma once
// The text form of every preference value type: the type's name, how a value
// is written as the key's text, and how a key's text reads back as a value.
// Reading never fails: a text that does not convert gives the type's
// fallback (0, an empty byte array, an empty map or tree). The enumerations
// whose texts are read by the components that use them (incoming-call mode,
// ringer override, echo canceller) have no reader here.
#include <cstdint>

#include "KeyValueTypes.h"
#include "PreferenceKeysData.h"
#include "kivo_array.h"
#include "kivo_filesystem2.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace PreferenceKeys {

template <class T>
struct KeyText;

#define TRELLUM_KEY_TEXT(T, NAME)                  \
  template <>                                      \
  struct KeyText<T> {                              \
    static constexpr const char* typeName = NAME;  \
    static kivo::string write(const T& value);     \
    static T read(kivo::string_ref text);          \
  }
#define TRELLUM_KEY_TEXT_WRITE_ONLY(T, NAME)      \
  template <>                                     \
  struct KeyText<T> {                             \
    static constexpr const char* typeName = NAME; \
    static kivo::string write(const T& value);    \
  }

TRELLUM_KEY_TEXT(bool, "bool");
TRELLUM_KEY_TEXT(uint16_t, "ushort");
TRELLUM_KEY_TEXT(int32_t, "int");
TRELLUM_KEY_TEXT(uint32_t, "uint");
TRELLUM_KEY_TEXT(float, "float");
TRELLUM_KEY_TEXT(double, "double");
TRELLUM_KEY_TEXT(kivo::string, "string");
TRELLUM_KEY_TEXT(kivo::array<uint8_t>, "blob");
TRELLUM_KEY_TEXT(kivo::xml::tree, "xml");
TRELLUM_KEY_TEXT(kivo::small_string_map, "small_string_map");
TRELLUM_KEY_TEXT(kivo::filesystem2::path, "path");
TRELLUM_KEY_TEXT(Softphone::DialAction::Id, "DialActionId");
TRELLUM_KEY_TEXT_WRITE_ONLY(Softphone::IncomingCallsMode, "IncomingCallsMode");
TRELLUM_KEY_TEXT_WRITE_ONLY(Softphone::RingerSetting, "RingerSetting");
TRELLUM_KEY_TEXT(Data::QuickdialMode, "QuickdialMode");
TRELLUM_KEY_TEXT_WRITE_ONLY(WebRTC::AecType, "AecType");
TRELLUM_KEY_TEXT(Softphone::Provisioning::Code, "Provisioning::Code");

#undef TRELLUM_KEY_TEXT
#undef TRELLUM_KEY_TEXT_WRITE_ONLY

}  // namespace PreferenceKeys
