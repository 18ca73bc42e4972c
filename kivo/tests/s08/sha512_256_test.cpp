// SHA-512/256 against the FIPS 180-4 examples, the openssl command line and
// Python's hashlib, over lengths around the 128-byte block boundary.
#include <cstdio>
#include <string>
#include <vector>

#include "kivo_hash_sha.h"

namespace {

std::string hex_of(const kivo::hash::sha512_256::computer_optimized::digest_type& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string sha512_256_hex(const std::string& text, size_t piece = 0) {
  kivo::hash::sha512_256::computer_optimized c;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += piece) {
    size_t n = std::min(piece, text.size() - at);
    c.put(kivo::array_const_ref<uint8_t>(p + at, int32_t(n)));
  }
  return hex_of(c.finish());
}

std::string run_line(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char line[512] = {};
  std::string out = std::fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  out.erase(out.find_last_not_of("\r\n") + 1);
  return out;
}

std::string message_of(size_t n) {
  std::string m(n, '\0');
  for (size_t i = 0; i < n; ++i) m[i] = char('a' + (i * 7 + n) % 26);
  return m;
}

}  // namespace

TEST(Sha512_256, FipsExamples) {
  EXPECT_EQ(sha512_256_hex("abc"), "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
  EXPECT_EQ(sha512_256_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
            "3928e184fb8690f840da3988121d31be65cb9d3ef83ee6146feac861e19b563a");
  EXPECT_EQ(sha512_256_hex(""), "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a");
}

TEST(Sha512_256, MatchesPythonAcrossBlockBoundaries) {
  const size_t lengths[] = {1, 55, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257, 1000};
  for (size_t n : lengths) {
    const std::string m = message_of(n);
    const std::string expected =
        run_line(std::string(SOFTPHONE_PYTHON3) + " -c \"import hashlib;print(hashlib.new('sha512_256', b'" + m +
                 "').hexdigest())\"");
    EXPECT_EQ(sha512_256_hex(m), expected) << n;
    EXPECT_EQ(sha512_256_hex(m, 13), expected) << n << " in pieces";
  }
}

TEST(Sha512_256, MatchesOpensslCommand) {
  for (size_t n : {3u, 128u, 300u}) {
    const std::string m = message_of(n);
    std::string out = run_line("printf '%s' '" + m + "' | openssl dgst -sha512-256 -r");
    out = out.substr(0, out.find(' '));
    EXPECT_EQ(sha512_256_hex(m), out) << n;
  }
}
