#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <new>
#include <string>

#include "crypto_test_util.h"
#include "kivo_hash_bytewise.h"
#include "kivo_hash_computer.h"
#include "kivo_hash_md5.h"
#include "kivo_hash_sha.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace hash_test {

using namespace crypto_test;
namespace h = kivo::hash;

namespace {

template <class C>
bytes digest_of(C& c) {
  auto d = c.finish();
  return bytes(d.data(), d.data() + d.size());
}

template <class C>
bytes hash_once(const bytes& message) {
  C c;
  c.put(message);
  return digest_of(c);
}

// OpenSSL's last error as text ("" when there is none).
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  if (!e) return std::string();
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// MD4 and RIPEMD-160 live in OpenSSL's legacy provider. Loading a provider
// stops OpenSSL from loading the default one by itself, so both are loaded,
// once per process, and unloaded at exit. error() says why they could not be
// loaded ("" when loaded).
class legacy_providers {
 public:
  static const std::string& error() {
    static const legacy_providers loaded;
    return loaded.error_;
  }

 private:
  legacy_providers() {
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!legacy_) error_ = "the legacy provider does not load: " + openssl_error();
    fallback_ = OSSL_PROVIDER_load(nullptr, "default");
    if (!fallback_ && error_.empty()) error_ = "the default provider does not load: " + openssl_error();
  }
  ~legacy_providers() {
    if (legacy_) OSSL_PROVIDER_unload(legacy_);
    if (fallback_) OSSL_PROVIDER_unload(fallback_);
  }
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* fallback_ = nullptr;
  std::string error_;
};

bytes openssl_digest(const char* name, const bytes& message) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (!md) return {};
  bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (!EVP_Digest(message.data(), message.size(), out.data(), &n, md, nullptr)) return {};
  out.resize(n);
  return out;
}

const std::string two_block_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string two_block_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const std::string eighty_digits = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

struct known_answer {
  std::string message;  // "<million a>" stands for 1,000,000 times 'a'
  std::string digest;
};

bytes message_of(const std::string& m) { return m == "<million a>" ? bytes(1000000, 'a') : text_bytes(m); }

template <class C>
void check_known_answers(const std::vector<known_answer>& cases) {
  for (const auto& k : cases) EXPECT_EQ(to_hex(hash_once<C>(message_of(k.message))), k.digest) << k.message;
}

}  // namespace

TEST(HashKnownAnswers, Md4Rfc1320) {
  check_known_answers<h::md4::computer>({
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {eighty_digits, "e33b4ddc9c38f2199c3e7b164fcc0536"},
  });
}

TEST(HashKnownAnswers, Md5Rfc1321) {
  check_known_answers<h::md5::computer_optimized>({
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {eighty_digits, "57edf4a22be3c955ac49da2e2107b67a"},
  });
}

TEST(HashKnownAnswers, Ripemd160Reference) {
  check_known_answers<h::ripemd160::computer>({
      {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"<million a>", "52783243c1697bdbe16d37f97f68f08325dc1528"},
  });
}

TEST(HashKnownAnswers, Sha1Fips180) {
  check_known_answers<h::sha1::computer_optimized>({
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {two_block_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"<million a>", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  });
}

TEST(HashKnownAnswers, Sha224AndSha256Fips180) {
  check_known_answers<h::sha224::computer_optimized>({
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {two_block_448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
  });
  check_known_answers<h::sha256::computer_optimized>({
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {two_block_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"<million a>", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  });
}

TEST(HashKnownAnswers, Sha384AndSha512Fips180) {
  check_known_answers<h::sha384::computer_optimized>({
      {"", "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abc", "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {two_block_896, "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
  });
  check_known_answers<h::sha512::computer_optimized>({
      {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {two_block_896, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {"<million a>", "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  });
}

// Every length from 0 to 1000 (all padding boundaries of both block sizes),
// fed in random pieces, with one object reused across messages: finish must
// leave it ready for the next message without reset.
template <class C>
void check_against_openssl(const char* name, uint32_t seed) {
  // A reference that cannot be had fails the test: skipping would hide that
  // nothing was compared.
  ASSERT_EQ(legacy_providers::error(), "");
  ASSERT_TRUE(EVP_get_digestbyname(name) && !openssl_digest(name, {}).empty())
      << name << " is not available from OpenSSL: " << openssl_error();
  random_bytes rnd(seed);
  C reused;
  for (size_t length = 0; length <= 1000; ++length) {
    bytes message = rnd.make(length);
    size_t at = 0;
    while (at < length) {
      size_t piece = rnd.below(uint32_t(length - at + 1));
      if constexpr (requires(C c) { c.put_byte(uint8_t(0)); }) {
        if (piece == 1) {
          reused.put_byte(message[at++]);
          continue;
        }
      }
      reused.put(kivo::bytes_ref(message.data() + at, int32_t(piece)));
      at += piece;
    }
    ASSERT_EQ(to_hex(digest_of(reused)), to_hex(openssl_digest(name, message))) << name << " length " << length;
  }
}

TEST(HashDifferential, SplitPutsMatchOpenSsl) {
  check_against_openssl<h::md5::computer_optimized>("MD5", 1);
  check_against_openssl<h::sha1::computer_optimized>("SHA1", 2);
  check_against_openssl<h::sha224::computer_optimized>("SHA224", 3);
  check_against_openssl<h::sha256::computer_optimized>("SHA256", 4);
  check_against_openssl<h::sha384::computer_optimized>("SHA384", 5);
  check_against_openssl<h::sha512::computer_optimized>("SHA512", 6);
  check_against_openssl<h::ripemd160::computer>("RIPEMD160", 7);
}

TEST(HashDifferential, Md4MatchesOpenSslLegacyProvider) { check_against_openssl<h::md4::computer>("MD4", 8); }

TEST(HashLifecycle, FinishTwiceGivesEmptyDigestAgainAndResetDropsInput) {
  h::sha256::computer_optimized c;
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(to_hex(digest_of(c)), empty);
  EXPECT_EQ(to_hex(digest_of(c)), empty);
  bytes junk = text_bytes("partial input that reset discards");
  c.put(junk);
  c.reset();
  EXPECT_EQ(to_hex(digest_of(c)), empty);

  h::md4::computer m;
  m.put(junk);
  m.reset();
  EXPECT_EQ(to_hex(digest_of(m)), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

// After reset and after finish a computer holds exactly what a new one holds:
// the message's bytes do not linger in its block buffer.
template <class C>
void check_reset_leaves_no_trace() {
  alignas(C) unsigned char fresh[sizeof(C)] = {}, used[sizeof(C)] = {};
  C* a = new (fresh) C;
  C* b = new (used) C;
  bytes message(300, 0xA5);
  for (size_t length : {size_t(1), size_t(100), size_t(300)}) {
    b->put(kivo::bytes_ref(message.data(), int32_t(length)));
    b->reset();
    EXPECT_EQ(std::memcmp(fresh, used, sizeof(C)), 0) << "reset after " << length << " bytes";
    b->put(kivo::bytes_ref(message.data(), int32_t(length)));
    (void)b->finish();
    EXPECT_EQ(std::memcmp(fresh, used, sizeof(C)), 0) << "finish after " << length << " bytes";
  }
  b->~C();
  a->~C();
}

// Runs check.template operator()<C>() for each computer class C.
template <class... C, class F>
void for_each_computer(F check) {
  (check.template operator()<C>(), ...);
}

TEST(HashLifecycle, ResetAndFinishLeaveNoTrace) {
  for_each_computer<h::md4::computer, h::md5::computer_optimized, h::ripemd160::computer, h::sha1::computer_optimized,
                    h::sha224::computer_optimized, h::sha256::computer_optimized, h::sha384::computer_optimized,
                    h::sha512::computer_optimized>([]<class C>() { check_reset_leaves_no_trace<C>(); });
}

// finish into the caller's block: the whole digest into a view of at least
// its size (bytes after it untouched), its first bytes into a shorter view;
// either way the computer starts over.
template <class C>
void check_finish_into_view() {
  bytes message = text_bytes("abc");
  const bytes expected = hash_once<C>(message);
  const size_t n = expected.size();
  for (size_t room : {n + 3, n, n - 1, size_t(1), size_t(0)}) {
    C c;
    c.put(message);
    bytes out(room + 1, 0xEE);  // the last byte is a guard outside the view
    c.finish(kivo::array_ref<uint8_t>(out.data(), int32_t(room)));
    const size_t written = room < n ? room : n;
    EXPECT_EQ(bytes(out.begin(), out.begin() + written), bytes(expected.begin(), expected.begin() + written)) << room;
    for (size_t i = written; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "room " << room << " byte " << i;
    EXPECT_EQ(digest_of(c), hash_once<C>({})) << room;
  }
}

TEST(HashLifecycle, FinishIntoCallersBlock) {
  for_each_computer<h::md5::computer_optimized, h::sha1::computer_optimized, h::sha224::computer_optimized,
                    h::sha256::computer_optimized, h::sha384::computer_optimized, h::sha512::computer_optimized>(
      []<class C>() { check_finish_into_view<C>(); });
}

TEST(HashLifecycle, CopiesContinueIndependently) {
  bytes head = text_bytes("ab"), tail1 = text_bytes("c"), tail2 = text_bytes("d");
  h::sha512::computer_optimized a;
  a.put(head);
  h::sha512::computer_optimized b(a);
  a.put(tail1);
  b.put(tail2);
  EXPECT_EQ(digest_of(a), hash_once<h::sha512::computer_optimized>(text_bytes("abc")));
  EXPECT_EQ(digest_of(b), hash_once<h::sha512::computer_optimized>(text_bytes("abd")));
}

TEST(HashComputer, EveryIdMatchesItsConcreteComputer) {
  struct {
    int32_t id;
    int32_t digest_bytes, block_bytes;
    bytes (*concrete)(const bytes&);
  } cases[] = {
      {1, 16, 64, hash_once<h::md4::computer>},
      {2, 16, 64, hash_once<h::md5::computer_optimized>},
      {3, 20, 64, hash_once<h::ripemd160::computer>},
      {4, 20, 64, hash_once<h::sha1::computer_optimized>},
      {5, 28, 64, hash_once<h::sha224::computer_optimized>},
      {6, 32, 64, hash_once<h::sha256::computer_optimized>},
      {7, 48, 128, hash_once<h::sha384::computer_optimized>},
      {8, 64, 128, hash_once<h::sha512::computer_optimized>},
  };
  random_bytes rnd(9);
  bytes first = rnd.make(70), second = rnd.make(130);
  bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  for (const auto& c : cases) {
    h::computer poly(c.id);
    EXPECT_EQ(poly.id(), c.id);
    EXPECT_EQ(poly.digest_bytes(), c.digest_bytes);
    EXPECT_EQ(poly.block_bytes(), c.block_bytes);
    kivo::bytes_ref parts[] = {first, second};
    kivo::bytes_ref digest = poly.put(kivo::array_const_ref<kivo::bytes_ref>(parts)).finish();
    EXPECT_EQ(bytes(digest.begin(), digest.end()), c.concrete(joined)) << c.id;
    // The view keeps showing the digest through reset, until the next finish.
    bytes kept(digest.begin(), digest.end());
    poly.put(first).reset();
    EXPECT_EQ(bytes(digest.begin(), digest.end()), kept);
    // A copy continues independently of the original.
    poly.put(first);
    h::computer copy(poly);
    poly.put(second);
    kivo::bytes_ref from_copy = copy.put(second).finish();
    EXPECT_EQ(bytes(from_copy.begin(), from_copy.end()), c.concrete(joined)) << c.id;
    kivo::bytes_ref from_original = poly.finish();
    EXPECT_EQ(bytes(from_original.begin(), from_original.end()), c.concrete(joined)) << c.id;
    kivo::bytes_ref empty_digest = poly.finish();
    EXPECT_EQ(bytes(empty_digest.begin(), empty_digest.end()), c.concrete({})) << c.id;
  }
}

TEST(HashComputer, UnknownIdsIgnoreInputAndGiveEmptyDigest) {
  for (int32_t id : {0, 9, -1}) {
    h::computer poly(id);
    bytes junk = text_bytes("ignored");
    poly.put(junk);
    poly.reset();
    EXPECT_EQ(poly.finish().count(), 0) << id;
    EXPECT_EQ(poly.id(), 0);
    EXPECT_EQ(poly.digest_bytes(), 0);
  }
  h::computer by_enum(h::algorithm::sha256);
  EXPECT_EQ(by_enum.digest_bytes(), 32);
}

}  // namespace hash_test
