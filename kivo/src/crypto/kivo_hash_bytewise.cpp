#include "kivo_hash_bytewise.h"

#include <cstring>

#include "kivo_bytes.h"

namespace kivo::hash::hidden {

template <class Traits>
void bytewise_computer<Traits>::reset() noexcept {
  for (int i = 0; i < Traits::state_words; ++i) chaining_[i] = Traits::initial[i];
  bits_ = 0;
  std::memset(block_, 0, sizeof(block_));
}

template <class Traits>
bytewise_computer<Traits>& bytewise_computer<Traits>::put(array_const_ref<uint8_t> bytes) noexcept {
  for (int32_t i = 0; i < bytes.count(); ++i) {
    uint32_t position = uint32_t(bits_ >> 3) & 63;
    block_[position] = bytes[i];
    bits_ += 8;
    if (position == 63) Traits::compress(chaining_, block_);
  }
  return *this;
}

template <class Traits>
void bytewise_computer<Traits>::finish_into(uint8_t* out) noexcept {
  uint8_t length[8];
  kivo::hidden::store_le64(length, bits_);
  uint32_t position = uint32_t(bits_ >> 3) & 63;
  static constexpr uint8_t padding[128] = {0x80};
  put(array_const_ref<uint8_t>(padding, int32_t(position < 56 ? 56 - position : 120 - position)));
  put(length);
  for (int i = 0; i < Traits::state_words; ++i) kivo::hidden::store_le32(out + 4 * i, chaining_[i]);
  reset();
}

template class bytewise_computer<md4_traits>;
template class bytewise_computer<ripemd160_traits>;

}  // namespace kivo::hash::hidden
