#include "kivo_uuid.h"

#include <cstring>

#include "kivo_exception.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_string.h"
#include "platform/rpc_uuid.h"

namespace kivo {
namespace {

uint32_t load_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Reads exactly `digits` hex digits; false when any is not one.
bool read_hex(string_ref text, int32_t at, int digits, uint32_t& value) {
  uint32_t v = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = text[at + i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | uint32_t(d);
  }
  value = v;
  return true;
}

void append_hex(string& out, uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  char buf[8];
  for (int i = digits - 1; i >= 0; --i, v >>= 4) buf[i] = hex[v & 15];
  out.append(string_ref(buf, digits));
}

}  // namespace

uuid uuid::generate() {
  // Four words straight from the process-wide Fortuna generator. (A
  // generator seeded from a 32-bit value could only ever make 2^32 distinct
  // identifiers and would repeat one after some tens of thousands.)
  uint8_t w[16];
  random::fortuna::generate(w);
  uuid u;
  u.data1 = load_be32(w);
  const uint32_t w1 = load_be32(w + 4);
  u.data2 = uint16_t(w1 >> 16);
  u.data3 = uint16_t(w1);
  std::memcpy(u.data4, w + 8, 8);  // w2 and w3, most significant byte first
  secure_wipe(w, sizeof w);
  u.data3 = uint16_t((u.data3 & 0x0FFF) | 0x4000);
  u.data4[0] = uint8_t((u.data4[0] & 0x3F) | 0x80);
  return u;
}

uuid uuid::generate_system() {
  platform::guid g;
  if (!platform::uuid_create(g)) raise_general("The system could not create an identifier", KIVO_HERE);
  uuid u;
  u.data1 = g.data1;
  u.data2 = g.data2;
  u.data3 = g.data3;
  std::memcpy(u.data4, g.data4, 8);
  return u;
}

string& uuid::to_text(string& out) const {
  out.reserve(out.length() + 36);
  append_hex(out, data1, 8);
  out.append('-');
  append_hex(out, data2, 4);
  out.append('-');
  append_hex(out, data3, 4);
  out.append('-');
  append_hex(out, data4[0], 2);
  append_hex(out, data4[1], 2);
  out.append('-');
  for (int i = 2; i < 8; ++i) append_hex(out, data4[i], 2);
  return out;
}

bool uuid::parse(uuid& out, string_ref text) {
  if (text.count() >= 2 && ((text.front() == '{' && text.back() == '}') || (text.front() == '[' && text.back() == ']')))
    text = text.sub(1, text.count() - 2);
  if (text.count() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uuid u;
  uint32_t v;
  if (!read_hex(text, 0, 8, v)) return false;
  u.data1 = v;
  if (!read_hex(text, 9, 4, v)) return false;
  u.data2 = uint16_t(v);
  if (!read_hex(text, 14, 4, v)) return false;
  u.data3 = uint16_t(v);
  static constexpr int32_t pairs[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!read_hex(text, pairs[i], 2, v)) return false;
    u.data4[i] = uint8_t(v);
  }
  out = u;
  return true;
}

bool operator==(const uuid& a, const uuid& b) noexcept {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && std::memcmp(a.data4, b.data4, 8) == 0;
}

}  // namespace kivo
