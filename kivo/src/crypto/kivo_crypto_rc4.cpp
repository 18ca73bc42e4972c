#include "kivo_crypto_rc4.h"

#include "kivo_exception.h"
#include "kivo_memory.h"

namespace kivo {

rc4::~rc4() { kivo::secure_wipe(this, sizeof(*this)); }

void rc4::set_key(array_const_ref<uint8_t> key) {
  const int32_t length = key.count();
  if (length <= 0) raise_general("RC4 key must not be empty", KIVO_HERE);
  for (int n = 0; n < 256; ++n) s_[n] = uint8_t(n);
  i_ = j_ = 0;
  uint8_t t = 0;
  for (int n = 0; n < 256; ++n) {
    t = uint8_t(t + s_[n] + key[n % length]);
    uint8_t x = s_[n];
    s_[n] = s_[t];
    s_[t] = x;
  }
}

void rc4::process(array_ref<uint8_t> bytes) noexcept {
  uint8_t* data = bytes.data();
  const int32_t length = bytes.count();
  uint8_t i = i_, j = j_;
  for (int32_t n = 0; n < length; ++n) {
    i = uint8_t(i + 1);
    j = uint8_t(j + s_[i]);
    uint8_t x = s_[i];
    s_[i] = s_[j];
    s_[j] = x;
    data[n] ^= s_[uint8_t(s_[i] + s_[j])];
  }
  i_ = i;
  j_ = j;
}

}  // namespace kivo
