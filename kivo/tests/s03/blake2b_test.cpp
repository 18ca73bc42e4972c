#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <sstream>

#include "crypto_test_util.h"
#include "kivo_exception.h"
#include "kivo_hash_blake2b.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace blake2b_test {

using namespace crypto_test;

namespace {

std::string blake2b_hex(int32_t out_length, const bytes& key, const std::vector<bytes>& pieces) {
  kivo::hash::blake2b b(out_length, key);
  for (const auto& p : pieces) b.put(p);
  auto d = b.finish();
  EXPECT_EQ(d.size(), out_length);
  return to_hex(d.bytes, size_t(d.size()));
}

}  // namespace

TEST(Blake2b, Rfc7693Example) {
  EXPECT_EQ(blake2b_hex(64, {}, {text_bytes("abc")}),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Blake2b, EmptyMessageAndBlockBoundaries) {
  // Unkeyed empty: one all-zero block with t = 0.
  EXPECT_EQ(blake2b_hex(64, {}, {}),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  kivo::hash::blake2b b(32, {});
  auto first = b.finish();
  auto second = b.finish();  // finish started over
  EXPECT_EQ(to_hex(first.bytes, 32), to_hex(second.bytes, 32));
}

// Every output length 1..64, keyed and unkeyed, at the block boundaries and
// in pieces, against Python's hashlib (an independent implementation).
TEST(Blake2b, MatchesPythonHashlibForAllLengthsAndKeys) {
  random_bytes rnd(21);
  struct one_case {
    int32_t out_length;
    bytes key, message;
  };
  std::vector<one_case> cases;
  for (int32_t o = 1; o <= 64; ++o) {
    size_t message_lengths[] = {0, 1, 127, 128, 129, 256, 300};
    size_t m = message_lengths[o % 7];
    size_t key_length = (o % 3 == 0) ? 0 : size_t(1 + rnd.below(64));
    cases.push_back({o, rnd.make(key_length), rnd.make(m)});
  }
  cases.push_back({64, rnd.make(64), {}});  // key block alone is the final block, t = 128

  std::ostringstream script;
  script << "import hashlib\n";
  for (const auto& c : cases)
    script << "print(hashlib.blake2b(bytes.fromhex('" << to_hex(c.message) << "'), digest_size=" << c.out_length
           << ", key=bytes.fromhex('" << to_hex(c.key) << "')).hexdigest())\n";
  std::string path = testing::TempDir() + "blake2b_reference.py";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.str().c_str(), f);
  std::fclose(f);
  FILE* p = popen((SOFTPHONE_PYTHON3 " " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  for (const auto& c : cases) {
    ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
    std::string expected(line);
    expected.erase(expected.find_last_not_of("\r\n") + 1);
    // Split the message into three pieces to exercise put across blocks.
    size_t a = c.message.size() / 3, b2 = 2 * c.message.size() / 3;
    std::vector<bytes> pieces = {bytes(c.message.begin(), c.message.begin() + a),
                                 bytes(c.message.begin() + a, c.message.begin() + b2),
                                 bytes(c.message.begin() + b2, c.message.end())};
    EXPECT_EQ(blake2b_hex(c.out_length, c.key, pieces), expected)
        << "out " << c.out_length << " key " << c.key.size() << " message " << c.message.size();
  }
  EXPECT_EQ(pclose(p), 0);
}

// Every message length 0 to 1000 (each block boundary, where put compresses a
// full block only once another byte arrives) in random pieces, one object
// reused from message to message, against OpenSSL's BLAKE2b-512.
TEST(Blake2b, SplitPutsMatchOpenSsl) {
  const EVP_MD* md = EVP_get_digestbyname("BLAKE2B512");
  if (!md) GTEST_SKIP() << "BLAKE2b not in this OpenSSL";
  random_bytes rnd(22);
  kivo::hash::blake2b reused(64, {});
  for (size_t length = 0; length <= 1000; ++length) {
    bytes message = rnd.make(length);
    size_t at = 0;
    while (at < length) {
      size_t piece = rnd.below(uint32_t(length - at + 1));
      reused.put(kivo::bytes_ref(message.data() + at, int32_t(piece)));
      at += piece;
    }
    auto ours = reused.finish();
    unsigned char theirs[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(message.data(), message.size(), theirs, &n, md, nullptr), 1);
    ASSERT_EQ(to_hex(ours.bytes, size_t(ours.size())), to_hex(theirs, n)) << "length " << length;
  }
}

TEST(Blake2b, ResetKeepsKeyAndLength) {
  bytes key = text_bytes("secret key");
  bytes message = text_bytes("message");
  kivo::hash::blake2b b(20, key);
  b.put(message);
  auto first = b.finish();
  b.put(key);
  b.reset();
  b.put(message);
  auto second = b.finish();
  EXPECT_EQ(second.size(), 20);
  EXPECT_EQ(to_hex(first.bytes, 20), to_hex(second.bytes, 20));
}

TEST(Blake2b, OutputOrKeyOutOfBoundsRaises) {
  struct {
    int32_t output_length;
    size_t key_length;
    bool accepted;
  } cases[] = {{0, 0, false}, {65, 0, false}, {-1, 0, false}, {32, 65, false},
               {1, 0, true},  {64, 64, true}, {64, 0, true},   {1, 64, true}};
  for (const auto& c : cases) {
    bytes key(c.key_length, 1);
    if (c.accepted)
      EXPECT_EQ(kivo::hash::blake2b(c.output_length, key).finish().size(), c.output_length);
    else
      EXPECT_THROW(kivo::hash::blake2b(c.output_length, key), kivo::general_exception)
          << c.output_length << " " << c.key_length;
  }
}

}  // namespace blake2b_test
