#include "kivo_bytes.h"

namespace kivo::bytes {

int increment_big_endian(array_ref<uint8_t> v) noexcept {
  for (int32_t i = v.count() - 1; i >= 0; --i)
    if (++v[i] != 0) return 0;
  return 1;
}

int increment_little_endian(array_ref<uint8_t> v) noexcept {
  for (int32_t i = 0; i < v.count(); ++i)
    if (++v[i] != 0) return 0;
  return 1;
}

array_ref<uint8_t> shift_left(array_ref<uint8_t> v, int32_t bits) noexcept {
  const int32_t length = v.count();
  if (length == 0) return v;
  if (bits < 0) bits = 0;
  const int32_t w = bits / 8, s = bits % 8;
  if (w >= length) {
    std::memset(v.data(), 0, size_t(length));
    return v;
  }
  if (w > 0) {
    std::memmove(v.data(), v.data() + w, size_t(length - w));
    std::memset(v.data() + length - w, 0, size_t(w));
  }
  if (s != 0) {
    for (int32_t n = 0; n < length - 1; ++n) v[n] = uint8_t((v[n] << s) | (v[n + 1] >> (8 - s)));
    v[length - 1] = uint8_t(v[length - 1] << s);
  }
  return v;
}

}  // namespace kivo::bytes
