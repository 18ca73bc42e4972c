#pragma once
// The permissions the application may need from the system.
#include <cstdint>

namespace Softphone::Permission {

enum Type : int32_t {
  Unknown = 0,
  Microphone = 1,
  Camera = 2,
  Location = 3,
  ScreenSharing = 4,
  DefaultCallApp = 5,
  Notifications = 6,
  Contacts = 7,
  Bluetooth = 8,
};

}  // namespace Softphone::Permission
