#pragma once
// Single DES (key schedule and one-block encryption and decryption), the
// building block of triple DES. No modes, no padding, no key checks: those
// belong to the cipher's user.
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::des {

// Sixteen 48-bit round keys, 6 bytes each, most significant bit first, in
// round order.
struct schedule {
  uint8_t round_keys[16][6];
};

// Fills the round keys from the first 8 bytes of the key; the parity bit of
// each byte is ignored and weak keys are accepted.
void key_schedule(schedule& out, bytes_ref key);
// The same, key first.
void set_key(bytes_ref key, schedule& out);

// Enciphers (round keys 1 to 16) or deciphers (16 to 1) the first 8 bytes of
// the block in place. The caller guarantees 8 bytes; the length is not read.
void encrypt_block(const schedule& s, array_ref<uint8_t> block);
void decrypt_block(const schedule& s, array_ref<uint8_t> block);

}  // namespace kivo::des
