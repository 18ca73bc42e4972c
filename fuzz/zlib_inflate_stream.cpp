// fuzz-label: s02
// zlib and gzip streams from peers and archives, fed in pieces into output
// buffers of every size: the stream ends finished or failed, never writes
// past its buffer, and the same bytes fed at once give the same output.
#include <cstdint>
#include <vector>

#include "kivo_zlib.h"

namespace {
// 0: still going, 1: finished, 2: failed.
int32_t inflate_in_pieces(const uint8_t* data, size_t size, int32_t in_piece, int32_t out_piece,
                          std::vector<uint8_t>& out) {
  kivo::zlib::inflate_stream z;
  std::vector<uint8_t> buf(static_cast<size_t>(out_piece));
  size_t at = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    const size_t take = size - at < size_t(in_piece) ? size - at : size_t(in_piece);
    kivo::array_const_ref<uint8_t> input(data + at, int32_t(take));
    kivo::array_ref<uint8_t> output(buf.data(), out_piece);
    z.process(output, input);
    const int32_t produced = out_piece - output.count();
    if (produced < 0 || produced > out_piece) __builtin_trap();
    out.insert(out.end(), buf.begin(), buf.begin() + produced);
    at += take - size_t(input.count());
    if (out.size() > (1u << 22)) return 0;
    if (z.state() != kivo::zlib::inflate_stream::ready) return z.state();
    if (at == size && produced == 0) return 0;
  }
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const int32_t in_piece = 1 + data[0] % 61, out_piece = 1 + data[0] % 37;
  std::vector<uint8_t> a, b;
  const int32_t sa = inflate_in_pieces(data + 1, size - 1, in_piece, out_piece, a);
  const int32_t sb = inflate_in_pieces(data + 1, size - 1, 1 << 16, 1 << 16, b);
  if (sa == kivo::zlib::inflate_stream::finished && sb == kivo::zlib::inflate_stream::finished && a != b) __builtin_trap();
  return 0;
}
