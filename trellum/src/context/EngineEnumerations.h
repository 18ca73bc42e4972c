#pragma once
// Small engine enumerations with their text forms, and the test whether a
// provisioned web request needs a single-sign-on token.
#include <cstdint>

#include "Permission.h"
#include "kivo_string.h"

namespace Softphone {

// How an account, or the application, receives incoming calls (the "icm" keys).
class IncomingCallsMode {
 public:
  enum Value : int32_t { Auto = 0, Push = 1, KeepAwake = 2, Off = 3, LocalPush = 4 };

  IncomingCallsMode(Value v = Off) noexcept : value_(v) {}
  operator Value() const noexcept { return value_; }

  // "auto", "push", "keepAwake", "off", "localPush", compared exactly
  // (letter case included); any other text gives Off.
  static IncomingCallsMode fromString(kivo::string_ref text) noexcept;
  // The text of the value; a value outside the five gives "off".
  static kivo::string_ref toString(IncomingCallsMode mode) noexcept;

 private:
  Value value_;
};

namespace Permission {
// "Unknown", "Microphone", "Camera", "Location", "Screen Sharing",
// "Default Call App", "Notifications", "Contacts", "Bluetooth"; "<invalid>"
// for any other value.
kivo::string_ref toString(Type type) noexcept;
}  // namespace Permission

namespace WebService {
// True when the URL, post-data or custom-headers template of a request
// holds the placeholder "%ssoToken%" (exactly, letter case included); the
// request's other fields are not searched.
bool usesSsoToken(kivo::string_ref urlTemplate, kivo::string_ref postDataTemplate,
                  kivo::string_ref customHeadersTemplate) noexcept;
}  // namespace WebService

}  // namespace Softphone
