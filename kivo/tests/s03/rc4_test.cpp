#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "kivo_crypto_rc4.h"

using namespace crypto_test;

// RFC 6229 keystreams of the two 128-bit keys at offsets 0, 16, 240, 256 and 4096.
TEST(Rc4, Rfc6229Keystreams128) {
  struct {
    const char* key;
    std::vector<std::pair<size_t, const char*>> stream;
  } cases[] = {
      {"0102030405060708090a0b0c0d0e0f10",
       {{0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {240, "065902e4b620f6cc36c8589f66432f2b"},
        {256, "d39d566bc6bce30107681515 49f3873f"},
        {4096, "a36a4c301ae8ac13610ccbc12256cacc"}}},
      {"ebb46227c6cc8b37641910833222772a",
       {{0, "720c94b63edf44e131d950ca211a5a30"},
        {16, "c366fdeacf9ca80436be7c358424d20b"},
        {240, "b3394a40aabf75cba42282ef25a0059f"},
        {256, "4847d81da4942dbc249defc48c922b9f"},
        {4096, "5bbeb4787d59e5373fdbea6c6f75c29b"}}},
  };
  for (const auto& c : cases) {
    bytes key = from_hex(c.key);
    kivo::rc4 cipher;
    cipher.set_key(key);
    bytes stream(4112, 0);
    cipher.process(stream);
    for (const auto& [offset, expected] : c.stream)
      EXPECT_EQ(to_hex(stream.data() + offset, 16), to_hex(from_hex(expected))) << c.key << " @" << offset;
  }
}

TEST(Rc4, StateCarriesOverBetweenCalls) {
  bytes key = from_hex("0102030405060708090a0b0c0d0e0f10");
  random_bytes rnd(41);
  bytes plain = rnd.make(100);
  kivo::rc4 whole, pieces;
  whole.set_key(key);
  pieces.set_key(key);
  bytes a = plain, b = plain;
  whole.process(a);
  pieces.process(kivo::array_ref<uint8_t>(b.data(), 1));
  pieces.process(kivo::array_ref<uint8_t>(b.data() + 1, 49));
  pieces.process(kivo::array_ref<uint8_t>(b.data() + 50, 50));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, plain);
  // The same operation deciphers.
  kivo::rc4 back;
  back.set_key(key);
  back.process(a);
  EXPECT_EQ(a, plain);
}
