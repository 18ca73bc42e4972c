#pragma once
// Views used by the big-integer code (placeholder until the foundation's
// array views land).
#include <cstdint>

namespace kivo::math {

template <class T>
struct simple_view {
  T* pointer = nullptr;
  int32_t length = 0;
  constexpr simple_view() = default;
  constexpr simple_view(T* p, int32_t n) : pointer(p), length(n) {}
  T* data() const { return pointer; }
  int32_t size() const { return length; }
};

using limb_view = simple_view<uint32_t>;
using byte_view = simple_view<uint8_t>;

}  // namespace kivo::math
