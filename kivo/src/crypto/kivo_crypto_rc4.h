#pragma once
// The RC4 stream cipher, kept for the legacy TLS suites that still use it.
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo {

class rc4 {
 public:
  rc4() noexcept = default;
  rc4(const rc4&) noexcept = default;
  rc4& operator=(const rc4&) noexcept = default;
  ~rc4();

  // An empty key is a broken contract: it raises kivo::general_exception and
  // leaves the object as it was.
  void set_key(array_const_ref<uint8_t> key);
  // XORs the keystream into the bytes; the same call enciphers and deciphers.
  void process(array_ref<uint8_t> bytes) noexcept;

 private:
  uint8_t s_[256] = {};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace kivo
