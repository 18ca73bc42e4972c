#pragma once
// Triple DES (TDEA, keying option 1 when the three keys differ) on the
// single-DES operations. No parity, weak-key or equal-key checks: equal keys
// give single DES.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_des.h"

namespace kivo {

class tdea {
 public:
  tdea() noexcept = default;
  tdea(const tdea&) noexcept = default;
  tdea& operator=(const tdea&) noexcept = default;
  ~tdea();

  // 24-byte keys (K1, K2, K3). A shorter key is a broken contract: it raises
  // kivo::general_exception and leaves the object as it was.
  void set_encryption_key(array_const_ref<uint8_t> key);
  void set_decryption_key(array_const_ref<uint8_t> key);

  // The 8 bytes at the view's data pointer, in place: forward with stage 1,
  // inverse with stage 2, forward with stage 3; E(K3, D(K2, E(K1, P))) with
  // an encryption object.
  void encrypt_block(array_ref<uint8_t> block) const noexcept;
  // Copies min(output length, 8) bytes of input to output unless both start
  // at the same address, then in place on output: inverse, forward, inverse;
  // D(K1, E(K2, D(K3, C))) with a decryption object.
  void decrypt(array_ref<uint8_t> output, array_const_ref<uint8_t> input) const noexcept;

 private:
  void set_stages(array_const_ref<uint8_t> key, int first, int third);

  des::schedule stages_[3] = {};
};

}  // namespace kivo
