#include <gtest/gtest.h>

#include "../s03/crypto_test_util.h"
#include "kivo_ghash.h"

using namespace crypto_test;

namespace {

std::string hash_of(kivo::hash::ghash& g, const bytes& aad, const bytes& data, int piece = 0) {
  auto feed = [&](const bytes& b) {
    if (piece == 0) {
      g.update(kivo::array_const_ref<uint8_t>(b.data(), int32_t(b.size())));
      return;
    }
    for (size_t i = 0; i < b.size(); i += size_t(piece))
      g.update(kivo::array_const_ref<uint8_t>(b.data() + i, int32_t(std::min(size_t(piece), b.size() - i))));
  };
  feed(aad);
  g.close_aad();
  feed(data);
  uint8_t out[16];
  g.finish(out);
  return to_hex(out, 16);
}

// GCM test cases 2 and 4 of the standard's published examples.
const char* const h2 = "66e94bd4ef8a2c3b884cfa59ca342b2e";
const char* const c2 = "0388dace60b6a392f328c2b971b2fe78";
const char* const y2 = "f38cbb1ad69223dcc3457ae5b6b0f885";
const char* const h4 = "b83b533708bf535d0aa6e52980d53b78";
const char* const a4 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
const char* const c4 =
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091";
const char* const y4 = "698e57f70e6ecc7fd9463b7260a9ae5f";

TEST(Ghash, PublishedValuesInAnyPieces) {
  for (int piece : {0, 1, 5, 10, 16, 17}) {
    SCOPED_TRACE(piece);
    kivo::hash::ghash g;
    bytes h = from_hex(h2);
    g.init(h.data());
    EXPECT_EQ(hash_of(g, {}, from_hex(c2), piece), y2);
    bytes h_4 = from_hex(h4);
    g.init(h_4.data());
    EXPECT_EQ(hash_of(g, from_hex(a4), from_hex(c4), piece), y4);
    // The state is ready for the next message without a new init.
    EXPECT_EQ(hash_of(g, from_hex(a4), from_hex(c4), piece), y4);
  }
}

TEST(Ghash, EmptyMessageHashesToZero) {
  kivo::hash::ghash g;
  bytes h = from_hex(h4);
  g.init(h.data());
  EXPECT_EQ(hash_of(g, {}, {}), std::string(32, '0'));
}

}  // namespace
