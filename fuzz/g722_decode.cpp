// fuzz-label: s08
// The G.722 decoder over arbitrary bytes in every mode: it reads only its
// tables, writes exactly two samples per byte and keeps every state member
// within 16 bits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kivo_dsp_g722.h"

namespace g722 = kivo::dsp::g722;

namespace {
bool in16(int32_t v) { return v >= -32768 && v <= 32767; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the mode (including the out-of-range ones).
  int modes[] = {0, 1, 2, 3, 4, -1};
  int mode = modes[data[0] % 6];
  std::vector<int16_t> out(2 * size + 2, 0x5A5A);
  g722::state s;
  g722::reset_decoder(s);
  size_t n = g722::decode(s, data + 1, size - 1, out.data(), mode);
  if (n != 2 * (size - 1) || out[n] != 0x5A5A) abort();
  const int32_t* first = &s.al[0];
  for (size_t i = 0; i < sizeof(g722::state) / sizeof(int32_t); ++i)
    if (!in16(first[i])) abort();
  return 0;
}
