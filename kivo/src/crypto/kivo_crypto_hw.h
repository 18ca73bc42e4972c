#pragma once
// Hardware forms of the AES block operations, GHASH and the SHA-1/SHA-256
// compression functions, written with compiler intrinsics in files of their
// own that are compiled for the extensions they use. Callers check
// kivo::cpu::usable() first; each function gives exactly what the portable
// code gives.
#include <cstddef>
#include <cstdint>

namespace kivo::hidden::hw {

// AES-NI. keys: the round key words of aes_optimized2 (rounds + 1 slots of
// four words, walked from slot rounds down to 0). count blocks of 16 bytes
// each, in place.
void aes_encrypt_blocks(const uint32_t* keys, int rounds, uint8_t* blocks, size_t count) noexcept;
void aes_decrypt_blocks(const uint32_t* keys, int rounds, uint8_t* blocks, size_t count) noexcept;
// Counter mode with the last four counter bytes stepped as a big-endian 32-bit
// number (wrapping), before each block when increment_first, else after:
// XORs the key stream into n bytes of data and leaves the counter at the
// last one used (increment_first) or the next one to use.
void aes_ctr32_xor(const uint32_t* keys, int rounds, uint8_t* counter, bool increment_first, uint8_t* data,
                   size_t n) noexcept;

// PCLMULQDQ GHASH. powers: 4 blocks of 16 bytes (H, H^2, H^3, H^4 in the form
// the multiplication uses), filled by ghash_init from H (16 bytes). y: the
// accumulator as two big-endian 64-bit halves, as the portable code keeps it.
void ghash_init(const uint8_t* h, uint8_t* powers) noexcept;
void ghash_blocks(uint64_t* y, const uint8_t* powers, const uint8_t* blocks, size_t count) noexcept;

// SHA-NI compression of count 64-byte blocks.
void sha1_compress(uint32_t* state, const uint8_t* blocks, size_t count) noexcept;
void sha256_compress(uint32_t* state, const uint8_t* blocks, size_t count) noexcept;

}  // namespace kivo::hidden::hw
