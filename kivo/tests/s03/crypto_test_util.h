#pragma once
// Small helpers shared by the cryptography tests (header only, so tests that
// do not link OpenSSL need not pull it in).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kivo_array_ref.h"

namespace crypto_test {

using bytes = std::vector<uint8_t>;

inline bytes from_hex(const std::string& text) {
  bytes out;
  int high = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;  // spaces in long vectors
    if (high < 0) {
      high = v;
    } else {
      out.push_back(uint8_t(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const bytes& b) { return to_hex(b.data(), b.size()); }

inline bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Deterministic random data, so that a failure can be replayed.
class random_bytes {
 public:
  explicit random_bytes(uint32_t seed) : engine_(seed) {}
  bytes make(size_t n) {
    bytes b(n);
    for (auto& x : b) x = uint8_t(engine_());
    return b;
  }
  uint32_t below(uint32_t n) { return uint32_t(engine_() % n); }

 private:
  std::mt19937 engine_;
};

// The bytes as the foundation's read-only and writable ranges.
inline kivo::array_const_ref<uint8_t> view(const bytes& b) { return {b.data(), int32_t(b.size())}; }
inline kivo::array_ref<uint8_t> mview(bytes& b) { return {b.data(), int32_t(b.size())}; }

}  // namespace crypto_test
