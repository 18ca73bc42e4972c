#pragma once
// Small helpers over a record buffer in TLS form (5-byte header, then the
// fragment), shared by the encryptors, decryptors and connection states.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_memory.h"
#include "kivo_protocol_tls_prf.h"

namespace kivo::protocol::tls::record::hidden {

inline constexpr int32_t header_bytes = 5;

inline void put_u64_be(uint8_t* out, uint64_t v) noexcept {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = uint8_t(v);
}
inline uint64_t get_u64_be(const uint8_t* in) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}
inline int32_t length_field_at(const array<uint8_t>& record, int32_t offset) noexcept {
  return (int32_t(record[offset]) << 8) | record[offset + 1];
}
inline int32_t length_field(const array<uint8_t>& record) noexcept { return length_field_at(record, 3); }
inline void set_length_field(array<uint8_t>& record, int32_t n) noexcept {
  record.mut()[3] = uint8_t(n >> 8);
  record.mut()[4] = uint8_t(n);
}
// The 13 bytes of additional data of an AEAD record: sequence number, type,
// version and plaintext length.
inline void aead_additional_data(uint8_t (&out)[13], uint64_t sequence_number, const array<uint8_t>& record,
                                 int32_t plaintext_length) noexcept {
  put_u64_be(out, sequence_number);
  out[8] = record[0];
  out[9] = record[1];
  out[10] = record[2];
  out[11] = uint8_t(plaintext_length >> 8);
  out[12] = uint8_t(plaintext_length);
}


// Draws a key of N bytes from the key block, hands it to use() and wipes it,
// also when use() raises.
template <int32_t N, class F>
void with_key(prf::prf_holder& key_block, F&& use) {
  uint8_t key[N];
  key_block->generate(array_ref<uint8_t>(key, N));
  struct wipe {
    uint8_t* p;
    ~wipe() { secure_wipe(p, N); }
  } guard{key};
  use(array_const_ref<uint8_t>(key, N));
}

}  // namespace kivo::protocol::tls::record::hidden
