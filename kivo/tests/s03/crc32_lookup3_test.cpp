#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "crypto_test_util.h"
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
