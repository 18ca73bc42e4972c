#pragma once
// Little-endian numbers in the headers of the sound files the media layer writes.
#include <cstdint>

namespace Media {

inline void putLe16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline void putLe32(uint8_t* p, uint32_t v) {
  putLe16(p, v & 0xFFFF);
  putLe16(p + 2, v >> 16);
}

}  // namespace Media
