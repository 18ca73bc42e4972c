// fuzz-label: s02
// Enciphered streams from disk read through the decrypting deserializer in
// pieces of every size and after seeks: the bytes equal those of one read
// of the whole stream, and a seek beyond the end reads nothing.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kivo_protected_memory.h"
#include "kivo_stream.h"

namespace {
using blob = kivo::hidden::blob_deserializer<kivo::array_const_ref<uint8_t>>;
const uint8_t key_bytes[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

std::vector<uint8_t> read_all(kivo::deserializer& d, int32_t piece) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(static_cast<size_t>(piece));
  for (;;) {
    const int32_t n = d.read(kivo::array_ref<uint8_t>(buf.data(), piece));
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 16)) return 0;
  const int32_t piece = 1 + data[0] % 97;
  const int32_t seek_to = data[1];
  const kivo::array_const_ref<uint8_t> sealed(data + 2, int32_t(size - 2));
  const kivo::array_const_ref<uint8_t> key(key_bytes, 32);
  kivo::decrypting_deserializer whole(kivo::deserializer2(blob(sealed)), key);
  const std::vector<uint8_t> all = read_all(whole, 1 << 16);
  if (all.size() != size_t(sealed.count())) __builtin_trap();
  kivo::decrypting_deserializer pieces(kivo::deserializer2(blob(sealed)), key);
  if (read_all(pieces, piece) != all) __builtin_trap();
  kivo::decrypting_deserializer seeking(kivo::deserializer2(blob(sealed)), key);
  kivo::seekable* s = seeking.as_seekable();
  if (!s) __builtin_trap();
  if (s->seek_from_start(seek_to) == seek_to) {
    const std::vector<uint8_t> tail = read_all(seeking, piece);
    const size_t from = size_t(seek_to) < all.size() ? size_t(seek_to) : all.size();
    if (tail != std::vector<uint8_t>(all.begin() + long(from), all.end())) __builtin_trap();
  }
  return 0;
}
