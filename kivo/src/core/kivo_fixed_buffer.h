#pragma once
// kivo::fixed_buffer: a heap byte block of a size fixed at allocation, for
// keys, certificates, digests and receive buffers; zero-filled before it is
// freed.
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo {

class fixed_buffer {
 public:
  fixed_buffer() noexcept = default;
  // n zero bytes.
  explicit fixed_buffer(int32_t n);
  explicit fixed_buffer(array_const_ref<uint8_t> bytes);
  fixed_buffer(fixed_buffer&& o) noexcept : size(o.size), data(o.data) {
    o.size = 0;
    o.data = nullptr;
  }
  fixed_buffer& operator=(fixed_buffer&& o) noexcept;
  fixed_buffer(const fixed_buffer&) = delete;
  fixed_buffer& operator=(const fixed_buffer&) = delete;
  // Wipes the bytes (when there are any), frees the block, poisons the fields.
  ~fixed_buffer();

  // Same size: copied in place. Other size: a new exact-size block; the old
  // one is wiped and freed.
  fixed_buffer& operator=(array_const_ref<uint8_t> bytes);

  array_ref<uint8_t> ref() noexcept { return array_ref<uint8_t>(data, size); }
  array_const_ref<uint8_t> ref() const noexcept { return array_const_ref<uint8_t>(data, size); }

  int32_t size = 0;
  uint8_t* data = nullptr;

 private:
  void release() noexcept;
};

}  // namespace kivo
