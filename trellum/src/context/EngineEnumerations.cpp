#include "EngineEnumerations.h"

namespace Softphone {

namespace {
constexpr const char* incomingCallsModes[] = {"auto", "push", "keepAwake", "off", "localPush"};
constexpr const char* permissions[] = {"Unknown",          "Microphone",    "Camera",   "Location", "Screen Sharing",
                                       "Default Call App", "Notifications", "Contacts", "Bluetooth"};
}  // namespace

IncomingCallsMode IncomingCallsMode::fromString(kivo::string_ref text) noexcept {
  for (int32_t v = 0; v < 5; ++v)
    if (text == kivo::string_ref(incomingCallsModes[v])) return IncomingCallsMode(Value(v));
  return IncomingCallsMode(Off);
}

kivo::string_ref IncomingCallsMode::toString(IncomingCallsMode mode) noexcept {
  const int32_t v = mode;
  return incomingCallsModes[v >= 0 && v < 5 ? v : int32_t(Off)];
}

namespace Permission {
kivo::string_ref toString(Type type) noexcept {
  const int32_t v = type;
  return v >= 0 && v < 9 ? kivo::string_ref(permissions[v]) : kivo::string_ref("<invalid>");
}
}  // namespace Permission

namespace WebService {
bool usesSsoToken(kivo::string_ref urlTemplate, kivo::string_ref postDataTemplate,
                  kivo::string_ref customHeadersTemplate) noexcept {
  const kivo::string_ref placeholder("%ssoToken%");
  return urlTemplate.find(placeholder) != kivo::npos || postDataTemplate.find(placeholder) != kivo::npos ||
         customHeadersTemplate.find(placeholder) != kivo::npos;
}
}  // namespace WebService

}  // namespace Softphone
