#pragma once
// Argon2d and Argon2i (RFC 9106) password-based key derivation, computed on
// the calling thread, lanes one after the other.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_hash_blake2b.h"

namespace kivo::key_derivation_function {

class argon2 {
 public:
  static constexpr int32_t argon2d = 0;
  static constexpr int32_t argon2i = 1;
  static constexpr int32_t block_words = 128;  // 1024-byte blocks of 64-bit words

  int32_t lanes = 1;         // p
  int32_t memory_size = 0;   // m, KiB
  int32_t passes = 1;        // t
  int32_t type = argon2d;    // 0 Argon2d, 1 Argon2i
  int32_t version = 0x13;
  // Argon2i scratch: zeroed at the start of an Argon2i derivation; holds
  // address data afterwards, so users zero it after each derivation.
  uint64_t address_block[block_words] = {};

  // Writes output.size() bytes (the tag length T) and returns a view of
  // them. Parameters outside what the algorithm can compute (lanes < 1,
  // passes < 1, T < 4, memory below 8 KiB per lane, an unknown type) are
  // refused: the output is zero-filled and an empty view is returned.
  array_ref<uint8_t> derive(array_ref<uint8_t> output, bytes_ref password, bytes_ref salt, bytes_ref secret,
                            bytes_ref associated_data);

  // "Argon2d", "Argon2i", or empty for any other type.
  static string_ref type_name(int32_t type);

  // H': hash output of any length from BLAKE2b.
  class variable_length_hash {
   public:
    explicit variable_length_hash(int32_t total_length);
    // Sets T, resets the computer and puts LE32(T).
    void arm(int32_t total_length);
    variable_length_hash& put(bytes_ref data);
    // Writes T bytes, then re-arms for the same T.
    void finish(array_ref<uint8_t> output);

   private:
    hash::blake2b computer_;
    int32_t total_length_;
  };

  // ---- inner operations on 1024-byte blocks -------------------------------
  // The permutation P on eight 16-byte registers (two words each).
  static void permute(uint64_t* const registers[8]);
  // target ^= G(prev, ref) = P(prev ^ ref) ^ prev ^ ref.
  static void fill_block(const uint64_t* prev, const uint64_t* ref, uint64_t* target);
  // block = G(0, G(0, block)).
  static void fill_address_block(uint64_t* block);
  struct position {
    uint32_t lane;
    uint32_t index;
  };
  // The reference block of position i of (pass, slice, lane) from J1, J2.
  static position reference_position(uint32_t pass, uint32_t slice, uint32_t lane, uint32_t i, uint32_t j1,
                                     uint32_t j2, uint32_t lanes, uint32_t segment_length);
  // a ^= b; nothing when the lengths differ.
  static void xor_words(array_ref<uint64_t> a, array_const_ref<uint64_t> b);
  static void wipe_block(uint64_t* block);
};

}  // namespace kivo::key_derivation_function

// The foundation's key-derivation functions (PBKDF2 among them) live in
// kivo::key_derivation; Argon2 is reachable there too.
namespace kivo::key_derivation {
using argon2 = key_derivation_function::argon2;
}  // namespace kivo::key_derivation
