#include "kivo_base64.h"

#include <cctype>

#include "kivo_array.h"
#include "kivo_string.h"

namespace kivo {
namespace base64 {

const char alphabets[2][65] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};

namespace {

struct reverse_tables {
  uint8_t values[2][128];
  constexpr reverse_tables() : values() {
    for (int a = 0; a < 2; ++a) {
      for (int i = 0; i < 128; ++i) values[a][i] = 0xFF;
      for (int i = 0; i < 64; ++i) values[a][int(alphabets_constexpr[a][i])] = uint8_t(i);
    }
  }
  static constexpr const char* alphabets_constexpr[2] = {
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
  };
};
constexpr reverse_tables reverse;

int alphabet_index(int alphabet) { return alphabet == 1 ? 1 : 0; }

// Output sizes are worked out in 64 bits; beyond the 32-bit sizes of the
// containers they raise the containers' capacity error.
int32_t checked_size(int64_t n) {
  if (n > INT32_MAX) hidden::raise_array_capacity_error();
  return int32_t(n);
}

// Writes the encoding of the bytes through put(char), 4 characters per group.
template <class Put>
void encode_groups(bytes_ref bytes, int alphabet, Put&& put) {
  const char* a = alphabets[alphabet_index(alphabet)];
  const uint8_t* p = bytes.data();
  int32_t n = bytes.count();
  for (; n >= 3; n -= 3, p += 3) {
    put(a[p[0] >> 2]);
    put(a[(p[0] & 3) << 4 | p[1] >> 4]);
    put(a[(p[1] & 15) << 2 | p[2] >> 6]);
    put(a[p[2] & 63]);
  }
  if (n == 1) {
    put(a[p[0] >> 2]);
    put(a[(p[0] & 3) << 4]);
    put('=');
    put('=');
  } else if (n == 2) {
    put(a[p[0] >> 2]);
    put(a[(p[0] & 3) << 4 | p[1] >> 4]);
    put(a[(p[1] & 15) << 2]);
    put('=');
  }
}

template <class S>
void append_encoded(S& out, bytes_ref bytes, int alphabet) {
  const int32_t start = out.length();
  out.resize(checked_size(int64_t(start) + encoded_length(bytes.count())));
  auto* w = out.data() + start;
  encode_groups(bytes, alphabet, [&w](char c) { *w++ = static_cast<std::remove_reference_t<decltype(*w)>>(c); });
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Decoding through emit(byte); see the header for the consumed count.
template <class Emit>
int32_t decode_groups(string_ref text, int alphabet, Emit&& emit) {
  const uint8_t* table = reverse.values[alphabet_index(alphabet)];
  const int32_t n = text.count();
  int32_t pos = 0;
  int32_t consumed = 0;
  auto skip_space = [&] {
    while (pos < n && is_space(text[pos])) ++pos;
  };
  auto value_of = [&](char c) -> int {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || table[u] > 63 ? -1 : table[u];
  };
  skip_space();
  for (;;) {
    int v[4];
    int got = 0;
    bool pad3 = false, pad4 = false;
    while (got < 4 && pos < n) {
      const char c = text[pos];
      if (c == '=' && (got == 2 || got == 3)) {
        if (got == 2) pad3 = true;
        else pad4 = true;
        ++pos;
        skip_space();
        break;
      }
      const int x = value_of(c);
      if (x < 0) return consumed;
      v[got++] = x;
      ++pos;
      skip_space();
    }
    if (pad3) {
      emit(uint8_t(v[0] << 2 | v[1] >> 4));
      // A directly following "=" and the white space after it go too.
      if (pos < n && text[pos] == '=') {
        ++pos;
        skip_space();
      }
      return pos;
    }
    if (pad4) {
      emit(uint8_t(v[0] << 2 | v[1] >> 4));
      emit(uint8_t(v[1] << 4 | v[2] >> 2));
      return pos;
    }
    if (got == 4) {
      emit(uint8_t(v[0] << 2 | v[1] >> 4));
      emit(uint8_t(v[1] << 4 | v[2] >> 2));
      emit(uint8_t(v[2] << 6 | v[3]));
      consumed = pos;
      if (pos == n) return consumed;
      continue;
    }
    // End of input inside a group.
    if (got == 2) {
      emit(uint8_t(v[0] << 2 | v[1] >> 4));
      return pos;
    }
    if (got == 3) {
      emit(uint8_t(v[0] << 2 | v[1] >> 4));
      emit(uint8_t(v[1] << 4 | v[2] >> 2));
      return pos;
    }
    // Only white space was left (all consumed), or one character of a
    // group, which stays unconsumed.
    return got == 0 ? pos : consumed;
  }
}

}  // namespace

int32_t encoded_length(int32_t byte_count) { return checked_size((int64_t(byte_count) + 2) / 3 * 4); }

void encode_append(string& out, bytes_ref bytes, int alphabet) { append_encoded(out, bytes, alphabet); }
void encode_append(wstring& out, bytes_ref bytes, int alphabet) { append_encoded(out, bytes, alphabet); }

void encode_append(string& out, bytes_ref bytes, int alphabet, int32_t line_length, string_ref separator) {
  const int32_t c = encoded_length(bytes.count());
  if (c == 0) return;
  if (line_length <= 0) line_length = c;
  const int32_t start = out.length();
  out.resize(checked_size(int64_t(start) + c + int64_t((c - 1) / line_length) * separator.count()));
  char* w = out.data() + start;
  int32_t in_line = 0;
  encode_groups(bytes, alphabet, [&](char ch) {
    if (in_line == line_length) {
      for (char s : separator) *w++ = s;
      in_line = 0;
    }
    *w++ = ch;
    ++in_line;
  });
}

void encode(stable_string& out, bytes_ref bytes, int alphabet) {
  string work;
  append_encoded(work, bytes, alphabet);
  out = intern(work);
}

char* encode(char* out, bytes_ref bytes, int alphabet) {
  encode_groups(bytes, alphabet, [&out](char c) { *out++ = c; });
  return out;
}

int32_t decode_append(array<uint8_t>& out, string_ref text, int alphabet) {
  out.reserve(out.size() + text.count() / 4 * 3 + 3);
  return decode_groups(text, alphabet, [&out](uint8_t b) { out.push_back(b); });
}

int32_t decode_append(string& out, string_ref text, int alphabet) {
  out.reserve(out.length() + text.count() / 4 * 3 + 3);
  return decode_groups(text, alphabet, [&out](uint8_t b) { out.append(char(b)); });
}

bool is_valid(string_ref text, int alphabet) {
  int32_t n = text.count();
  if (n == 0) return true;
  if (n % 4 == 1) return false;
  if (n % 4 == 0 && text[n - 1] == '=') {
    --n;
    if (text[n - 1] == '=') --n;
  }
  const char* a = alphabets[alphabet_index(alphabet)];
  for (int32_t i = 0; i < n; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == a[62] || c == a[63];
    if (!ok) return false;
  }
  return true;
}

}  // namespace base64

namespace base32 {

const char alphabets[2][33] = {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", "0123456789ABCDEFGHIJKLMNOPQRSTUV"};

string_ref encode(array_ref<char> out, bytes_ref bytes, int alphabet) {
  const int32_t n = bytes.count();
  const int64_t length = (int64_t(n) + 4) / 5 * 8;
  if (out.count() < length) return string_ref();
  const char* a = alphabets[alphabet == 1 ? 1 : 0];
  char* w = out.data();
  static constexpr int chars_for[5] = {0, 2, 4, 5, 7};
  for (int32_t i = 0; i < n; i += 5) {
    const int32_t take = n - i < 5 ? n - i : 5;
    uint64_t bits = 0;
    for (int32_t j = 0; j < 5; ++j) bits = bits << 8 | (j < take ? bytes[i + j] : 0);
    const int chars = take == 5 ? 8 : chars_for[take];
    for (int j = 0; j < 8; ++j) *w++ = j < chars ? a[(bits >> (35 - 5 * j)) & 31] : '=';
  }
  return string_ref(out.data(), int32_t(length));
}

}  // namespace base32
}  // namespace kivo
