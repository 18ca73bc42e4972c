// fuzz-label: s01
// The remaining number parsers over arbitrary text: hexadecimal, any radix,
// 32-bit decimal and double. Values respect their bounds, the rest is a
// suffix of the input, and a number read back from its own text is equal.
#include <cstdint>
#include <cstring>
#include <string>

#include "kivo_convert.h"
#include "kivo_string.h"

namespace cv = kivo::convert;

namespace {
bool is_suffix(kivo::string_ref rest, kivo::string_ref text) {
  return rest.count() <= text.count() && rest.data() + rest.count() == text.data() + text.count();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  // The first byte picks the radix and the bounds; the rest is the text.
  const int32_t radix = 2 + data[0] % 35;
  const kivo::string_ref text(reinterpret_cast<const char*>(data + 1), int32_t(size - 1));
  const uint64_t umax = data[0] & 0x80 ? 1000000 : UINT64_MAX;
  const int64_t imin = data[0] & 0x40 ? -1000 : INT64_MIN, imax = data[0] & 0x40 ? 1000 : INT64_MAX;

  uint64_t u = 0;
  kivo::string_ref rest;
  if (cv::parse_hex_uint(u, 0, umax, text, &rest) && (u > umax || !is_suffix(rest, text))) __builtin_trap();
  if (cv::parse_uint_radix(u, 0, umax, text, radix, &rest) && (u > umax || !is_suffix(rest, text))) __builtin_trap();
  int64_t i = 0;
  if (cv::parse_int_radix(i, imin, imax, text, radix, &rest) && (i < imin || i > imax || !is_suffix(rest, text)))
    __builtin_trap();
  int32_t i32 = 0;
  if (cv::parse_int32(i32, text)) {
    int32_t again = 0;
    if (!cv::parse_int32(again, cv::int_to_text(i32).ref()) || again != i32) __builtin_trap();
  }
  cv::double_result d;
  cv::parse_double(d, text);
  if (d.position < 0 || d.position > text.count()) __builtin_trap();
  // The C-string form stops at the first NUL.
  const std::string c_text(text.data(), size_t(text.count()));
  cv::double_result dc;
  const int32_t n = cv::parse_double(dc, c_text.c_str());
  if (n < 0 || size_t(n) > std::strlen(c_text.c_str())) __builtin_trap();
  return 0;
}
