#pragma once
// Stand-in for the RPC runtime's identifier service: a new random (version 4)
// identifier in the system's GUID field layout.
#include <cstdint>

namespace platform {

struct guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Fills `out` from the system's random source with the version and variant
// bits set; false when the random source failed (`out` is then unspecified).
bool uuid_create(guid& out);

}  // namespace platform
