#include "kivo_printable_text.h"

#include <utility>

namespace kivo {

namespace {

bool printable(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r'; }

}  // namespace

bool looks_unprintable(array_const_ref<uint8_t> bytes) noexcept {
  int64_t good = 0;
  for (uint8_t b : bytes) good += printable(b);
  const int64_t bad = bytes.count() - good;
  return good < 4 || bad * 4 > int64_t(bytes.count()) * 3;
}

string printable_text(string text) {
  const array_const_ref<uint8_t> bytes = as_bytes(text.ref());
  if (looks_unprintable(bytes)) {
    static const char digits[] = "0123456789ABCDEF";
    string hex;
    hex.reserve(text.size() * 2 + text.size() / 32 + 1);
    for (int32_t i = 0; i < bytes.count(); ++i) {
      if (i && i % 32 == 0) hex.append('\n');
      hex.append(digits[bytes[i] >> 4]);
      hex.append(digits[bytes[i] & 15]);
    }
    return hex;
  }
  for (int32_t i = text.size() - 1; i >= 0; --i) {
    const uint8_t b = uint8_t(text[i]);
    if (printable(b)) continue;
    const char code[5] = {'<', char('0' + b / 100), char('0' + b / 10 % 10), char('0' + b % 10), '>'};
    text.replace(i, 1, string_ref(code, 5));
  }
  return text;
}

string printable_text(string_ref text) { return printable_text(string(text)); }

}  // namespace kivo
