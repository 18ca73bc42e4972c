#include "platform/code_page.h"

#include "platform/system_error.h"

namespace platform::code_page {
namespace {

void put_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

bool known(uint32_t cp) {
  if (cp == ansi || cp == utf8) return true;
  set_last_error(win_error::invalid_parameter);
  return false;
}

}  // namespace

bool wide_to_multibyte(uint32_t cp, std::u16string_view in, std::string& out) {
  if (!known(cp)) return false;
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    put_utf8(out, c);
  }
  return true;
}

bool multibyte_to_wide(uint32_t cp, std::string_view in, std::u16string& out) {
  if (!known(cp)) return false;
  size_t i = 0;
  while (i < in.size()) {
    auto b = uint8_t(in[i]);
    uint32_t c;
    int extra;
    uint32_t min;
    if (b < 0x80) {
      out += char16_t(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F, extra = 1, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F, extra = 2, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07, extra = 3, min = 0x10000;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    size_t j = 1;
    for (; j <= size_t(extra) && i + j < in.size(); ++j) {
      auto t = uint8_t(in[i + j]);
      if ((t & 0xC0) != 0x80) break;
      c = (c << 6) | (t & 0x3F);
    }
    if (j != size_t(extra) + 1 || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      // One U+FFFD for the lead byte and the continuation bytes that followed it.
      out += u'\uFFFD';
      i += j;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
    i += j;
  }
  return true;
}

}  // namespace platform::code_page
