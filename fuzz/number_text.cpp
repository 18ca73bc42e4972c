// fuzz-label: s01
// The number parsers over arbitrary text: the rest is always a suffix of the
// input, parsed values respect their bounds, and the formatter survives the
// text as a format with arguments of every kind.
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kivo_convert.h"
#include "kivo_format.h"
#include "kivo_string.h"

namespace cv = kivo::convert;

namespace {
void check_rest(kivo::string_ref text, kivo::string_ref rest) {
  if (rest.count() > text.count() || rest.data() + rest.count() != text.data() + text.count()) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  int64_t v;
  uint64_t u;
  kivo::string_ref rest;
  if (cv::parse_int(v, -1000, 1000, text, &rest)) {
    check_rest(text, rest);
    if (v < -1000 || v > 1000) abort();
  }
  if (cv::parse_hex_int(v, INT64_MIN, INT64_MAX, text, &rest)) check_rest(text, rest);
  if (cv::parse_uint(u, 5, 500, text, &rest)) {
    check_rest(text, rest);
    if (u < 5 || u > 500) abort();
  }
  if (cv::parse_int_any_base(v, INT64_MIN, INT64_MAX, text, &rest)) check_rest(text, rest);
  if (cv::parse_uint_any_base(u, 0, UINT64_MAX, text, &rest)) check_rest(text, rest);
  cv::double_result d;
  cv::parse_double(d, text);
  if (d.position < 0 || d.position > text.count()) abort();
  cv::decimal_float_result f;
  cv::parse_decimal_float(f, text, 0, 64);
  if (f.end < 0 || f.end > text.count()) abort();
  // The text as a format: never fails, whatever the directives hold, except
  // that a field width or precision near 2^31 outgrows the output string.
  // Widths and precisions of a million and more are left out: legal, but
  // they only spend the fuzzer's time and memory.
  for (int32_t i = 0, run = 0; i < text.count(); ++i) {
    run = text[i] >= '0' && text[i] <= '9' ? run + 1 : 0;
    if (run > 6) return 0;
  }
  kivo::string out = kivo::format(text, int64_t(-42), 3.5, 1.0e-300, "text", 0.1f, uint8_t(7));
  // The first bytes as a double and a float bit pattern, the rest as the body
  // of one directive: a NaN never shows a sign, and the text stays bounded.
  if (size >= 12) {
    double dv;
    float fv;
    std::memcpy(&dv, data, 8);
    std::memcpy(&fv, data + 8, 4);
    kivo::string body;
    body.append("%{");
    // Without braces inside, the placeholder always closes: an unmatched
    // "{" would make the whole text ordinary text, "-" and all.
    for (size_t i = 12; i < size; ++i)
      if (data[i] != '}' && data[i] != '{') body.append(char(data[i]));
    body.append("}");
    for (int which = 0; which < 2; ++which) {
      kivo::string t = which == 0 ? kivo::format(body.ref(), dv) : kivo::format(body.ref(), fv);
      const bool nan = which == 0 ? std::isnan(dv) : std::isnan(fv);
      if (t.length() > 4000000) abort();
      for (int32_t i = 0; nan && i < t.length(); ++i)
        if (t.data()[i] == '-') abort();
    }
  }
  return 0;
}
