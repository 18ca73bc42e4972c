#include "platform/rpc_uuid.h"

#include "platform/entropy.h"

namespace platform {

bool uuid_create(guid& out) {
  uint8_t b[16];
  if (!fill_random(b, sizeof b)) return false;
  out.data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  out.data2 = uint16_t(b[4] << 8 | b[5]);
  out.data3 = uint16_t((b[6] << 8 | b[7]) & 0x0FFF) | 0x4000;
  for (int i = 0; i < 8; ++i) out.data4[i] = b[8 + i];
  out.data4[0] = uint8_t((out.data4[0] & 0x3F) | 0x80);
  return true;
}

}  // namespace platform
