#pragma once
// CRC-32 of ISO-HDLC / IEEE 802.3 / zlib (reflected polynomial 0xEDB88320),
// and CRC-32C (Castagnoli, reflected polynomial 0x82F63B78; iSCSI, SCTP,
// ZRTP), which takes the SSE4.2 instruction where the CPU has it.
#include <cstddef>
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::hash {

namespace hidden {
// The register both CRCs share: preset to all ones, complemented at the end.
class crc_register {
 public:
  uint32_t reset() noexcept { return register_ = 0xFFFFFFFF; }
  // The complemented register; the object starts over afterwards.
  uint32_t finish() noexcept {
    uint32_t result = ~register_;
    register_ = 0xFFFFFFFF;
    return result;
  }

 protected:
  uint32_t register_ = 0xFFFFFFFF;
};
}  // namespace hidden

class crc32 : public hidden::crc_register {
 public:
  crc32& put(array_const_ref<uint8_t> bytes) noexcept;
};

class crc32c : public hidden::crc_register {
 public:
  crc32c& put(array_const_ref<uint8_t> bytes) noexcept;
};

}  // namespace kivo::hash
