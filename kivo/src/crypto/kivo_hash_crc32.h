#pragma once
// CRC-32 of ISO-HDLC / IEEE 802.3 / zlib (reflected polynomial 0xEDB88320),
// and CRC-32C (Castagnoli, reflected polynomial 0x82F63B78; iSCSI, SCTP,
// ZRTP), which takes the SSE4.2 instruction where the CPU has it.
#include <cstddef>
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::hash {

class crc32 {
 public:
  crc32() noexcept = default;

  uint32_t reset() noexcept { return register_ = 0xFFFFFFFF; }
  crc32& put(array_const_ref<uint8_t> bytes) noexcept;
  // The complemented register; the object starts over afterwards.
  uint32_t finish() noexcept {
    uint32_t result = ~register_;
    register_ = 0xFFFFFFFF;
    return result;
  }

 private:
  uint32_t register_ = 0xFFFFFFFF;
};

class crc32c {
 public:
  crc32c() noexcept = default;

  uint32_t reset() noexcept { return register_ = 0xFFFFFFFF; }
  crc32c& put(array_const_ref<uint8_t> bytes) noexcept;
  // The complemented register; the object starts over afterwards.
  uint32_t finish() noexcept {
    uint32_t result = ~register_;
    register_ = 0xFFFFFFFF;
    return result;
  }

 private:
  uint32_t register_ = 0xFFFFFFFF;
};

}  // namespace kivo::hash
