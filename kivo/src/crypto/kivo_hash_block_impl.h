#pragma once
// Member definitions of block_computer; included by the .cpp files that
// instantiate it, so that the widely included headers stay light.
#include <cstring>

#include "kivo_bytes.h"
#include "kivo_hash_block.h"

namespace kivo::hash::hidden {

template <class Traits>
block_computer<Traits>& block_computer<Traits>::put(array_const_ref<uint8_t> bytes) noexcept {
  const uint8_t* data = bytes.data();
  size_t n = size_t(bytes.count());
  if (position_ > 0) {
    size_t room = size_t(block_bytes - position_);
    if (n < room) {
      std::memcpy(block_ + position_, data, n);
      position_ += int32_t(n);
      return *this;
    }
    std::memcpy(block_ + position_, data, room);
    ++block_count_;
    position_ = 0;
    Traits::compress(chaining_, block_, 1);
    data += room;
    n -= room;
  }
  size_t blocks = n / size_t(block_bytes);
  if (blocks > 0) {
    block_count_ += int64_t(blocks);
    Traits::compress(chaining_, data, blocks);
    data += blocks * size_t(block_bytes);
    n -= blocks * size_t(block_bytes);
  }
  if (n > 0) std::memcpy(block_, data, n);
  position_ = int32_t(n);
  return *this;
}

template <class Traits>
void block_computer<Traits>::finish_into(uint8_t* out) noexcept {
  constexpr int32_t length_offset = block_bytes - 8;
  // Two's-complement wrap of the 64-bit length, as the standards ask.
  uint64_t bits = (uint64_t(block_count_) * uint64_t(block_bytes) + uint64_t(position_)) * 8u;
  // The last block needs room for the length field: 8 bytes in 64-byte
  // blocks, 16 (upper half zero) in 128-byte blocks.
  constexpr int32_t length_field = block_bytes == 64 ? 8 : 16;
  block_[position_++] = 0x80;
  if (position_ > block_bytes - length_field) {
    std::memset(block_ + position_, 0, size_t(block_bytes - position_));
    Traits::compress(chaining_, block_, 1);
    position_ = 0;
  }
  std::memset(block_ + position_, 0, size_t(length_offset - position_));
  if (Traits::big_endian)
    kivo::hidden::store_be64(block_ + length_offset, bits);
  else
    kivo::hidden::store_le64(block_ + length_offset, bits);
  Traits::compress(chaining_, block_, 1);
  for (int i = 0; i < Traits::output_words; ++i) {
    if constexpr (sizeof(word) == 4) {
      if (Traits::big_endian)
        kivo::hidden::store_be32(out + 4 * i, chaining_[i]);
      else
        kivo::hidden::store_le32(out + 4 * i, chaining_[i]);
    } else {
      kivo::hidden::store_be64(out + 8 * i, chaining_[i]);
    }
  }
  reset();
}

}  // namespace kivo::hash::hidden
