#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "crypto_test_util.h"
#include "kivo_cpu_features.h"
#include "kivo_hash_crc32.h"
#include "kivo_hash_lookup3.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace crc32_lookup3_test {

using namespace crypto_test;

TEST(Crc32, StandardCheckValues) {
  kivo::hash::crc32 crc;
  EXPECT_EQ(crc.finish(), 0u);  // empty range
  bytes check = text_bytes("123456789");
  EXPECT_EQ(crc.put(check).finish(), 0xCBF43926u);
  // finish started over: the same input gives the same value again.
  EXPECT_EQ(crc.put(check).finish(), 0xCBF43926u);
  bytes fox = text_bytes("The quick brown fox jumps over the lazy dog");
  crc.put(kivo::bytes_ref(fox.data(), 7));
  EXPECT_EQ(crc.reset(), 0xFFFFFFFFu);
  EXPECT_EQ(crc.put(fox).finish(), 0x414FA339u);
}

TEST(Crc32, SplitPutsMatchZlib) {
  random_bytes rnd(11);
  kivo::hash::crc32 crc;
  for (size_t length = 0; length <= 1000; ++length) {
    bytes message = rnd.make(length);
    size_t at = 0;
    while (at < length) {
      size_t piece = rnd.below(uint32_t(length - at + 1));
      crc.put(kivo::bytes_ref(message.data() + at, int32_t(piece)));
      at += piece;
    }
    uLong expected = ::crc32(0L, message.data(), uInt(length));
    ASSERT_EQ(crc.finish(), uint32_t(expected)) << "length " << length;
  }
}

// CRC-32C one bit at a time, straight from the polynomial: the reference both
// the table path and the instruction path must agree with.
uint32_t bitwise_crc32c(const uint8_t* data, size_t n) {
  uint32_t r = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    r ^= data[i];
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0x82F63B78u & (0u - (r & 1)));
  }
  return ~r;
}

// Each CRC-32C case runs on the portable tables and, where the CPU has it,
// on the SSE4.2 instruction.
class Crc32c : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && (kivo::cpu::detected() & kivo::cpu::sse42) == 0) GTEST_SKIP() << "no SSE4.2";
    kivo::cpu::force_portable(GetParam());
  }
  void TearDown() override { kivo::cpu::force_portable(false); }
};

TEST_P(Crc32c, Rfc3720CheckValues) {
  kivo::hash::crc32c crc;
  EXPECT_EQ(crc.finish(), 0u);
  bytes zeros(32, 0x00), ones(32, 0xFF), up(32), down(32);
  for (size_t i = 0; i < 32; ++i) {
    up[i] = uint8_t(i);
    down[i] = uint8_t(31 - i);
  }
  const struct {
    const bytes& input;
    uint32_t crc;
  } cases[] = {{zeros, 0x8A9136AAu}, {ones, 0x62A8AB43u}, {up, 0x46DD794Eu}, {down, 0x113FDB5Cu}};
  for (const auto& c : cases) EXPECT_EQ(crc.put(c.input).finish(), c.crc);
  EXPECT_EQ(crc.put(text_bytes("123456789")).finish(), 0xE3069283u);
}

TEST_P(Crc32c, SplitAndMisalignedPutsMatchTheBitwiseReference) {
  random_bytes rnd(13);
  kivo::hash::crc32c crc;
  alignas(16) uint8_t buffer[1100];
  for (size_t length = 0; length <= 1030; length += 1 + length / 16) {
    bytes message = rnd.make(length);
    const size_t offset = length % 8;
    if (length > 0) std::memcpy(buffer + offset, message.data(), length);
    size_t at = 0;
    while (at < length) {
      size_t piece = rnd.below(uint32_t(length - at + 1));
      crc.put(kivo::bytes_ref(buffer + offset + at, int32_t(piece)));
      at += piece;
    }
    ASSERT_EQ(crc.finish(), bitwise_crc32c(message.data(), length)) << "length " << length;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Crc32c, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Portable" : "Sse42"; });

TEST(Lookup3, PublishedValues) {
  EXPECT_EQ(kivo::hash::lookup3(kivo::bytes_ref(), 0), 0xDEADBEEFu);
  EXPECT_EQ(kivo::hash::lookup3(kivo::bytes_ref(), 0xDEADBEEF), 0xBD5B7DDEu);
  bytes score = text_bytes("Four score and seven years ago");
  EXPECT_EQ(kivo::hash::lookup3(score, 0), 0x17770551u);
  EXPECT_EQ(kivo::hash::lookup3(score, 1), 0xCD628161u);
}

TEST(Lookup3, ResultDoesNotDependOnAlignment) {
  random_bytes rnd(12);
  for (size_t length : {1u, 3u, 4u, 11u, 12u, 13u, 24u, 25u, 37u, 100u}) {
    bytes message = rnd.make(length);
    uint32_t expected = kivo::hash::lookup3(message, 7);
    alignas(8) uint8_t buffer[128];
    for (size_t offset = 1; offset < 8; ++offset) {
      std::memcpy(buffer + offset, message.data(), length);
      EXPECT_EQ(kivo::hash::lookup3(kivo::bytes_ref(buffer + offset, int32_t(length)), 7), expected) << length << " at " << offset;
    }
  }
}

}  // namespace crc32_lookup3_test
