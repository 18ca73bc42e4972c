#pragma once
// Value types of preference keys that belong to components higher up in the
// engine (dial actions, incoming-call modes, ringer overrides, provisioning
// codes, echo cancellers). Keys of these types are declared in this layer, so
// the records live here; the components that use them add their own readers
// of the key texts beside them.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_json_serializer.h"
#include "kivo_string.h"

namespace Softphone {

namespace DialAction {
// A text naming how to reach a party ("voiceCall", "text", "off", ...).
struct Id {
  kivo::string text;

  Id() = default;
  explicit Id(kivo::string_ref t) : text(t) {}
  friend bool operator==(const Id& a, const Id& b) noexcept { return a.text == b.text; }
};
}  // namespace DialAction

// How incoming calls reach the application.
enum IncomingCallsMode : int32_t {
  IncomingCallsAuto = 0,
  IncomingCallsPush = 1,
  IncomingCallsKeepAwake = 2,
  IncomingCallsOff = 3,
  IncomingCallsLocalPush = 4,
};

// A ringer override: vibration and sound, each unset (the device decides),
// on or off.
struct RingerSetting {
  enum Mode : int32_t { Unset = 0, On = 1, Off = 2 };
  int32_t vibration = Unset;
  int32_t sound = Unset;
};

namespace Provisioning {
// A provisioning code as the user typed it.
struct Code {
  kivo::string text;

  Code() = default;
  explicit Code(kivo::string_ref t) : text(t) {}
  friend bool operator==(const Code& a, const Code& b) noexcept { return a.text == b.text; }
};
}  // namespace Provisioning

}  // namespace Softphone

namespace WebRTC {

// The echo canceller: "AECM" 0, "AEC3" 1, "Undefined" 2.
class AecType : public kivo::string_enum::string_enum_common {
 public:
  enum : int32_t { AECM = 0, AEC3 = 1, Undefined = 2 };
  explicit AecType(int32_t v = AEC3) : string_enum_common(v) {}
  kivo::string_ref type_name() const noexcept override;
  kivo::array_const_ref<kivo::string_enum::entry> table() const noexcept override;
  kivo::string_ref toString() const { return name(); }
};

}  // namespace WebRTC
