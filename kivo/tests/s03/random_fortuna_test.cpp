#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "kivo_exception.h"
#include "kivo_random_fortuna.h"
#include "kivo_time_uptime.h"
#include "platform/clock.h"
#include "platform/entropy.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace random_fortuna_test {

namespace {

using kivo::random::fortuna;
using bytes = std::vector<uint8_t>;

// Counts reads and delivers a predictable byte pattern (or fails).
class counting_entropy : public platform::entropy_source {
 public:
  counting_entropy() { platform::install_entropy_source(this); }
  ~counting_entropy() override { platform::install_entropy_source(nullptr); }
  bool fill(void* buf, size_t size) override {
    ++reads;
    if (fail) return false;
    auto* p = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(next++);
    return true;
  }
  std::atomic<int> reads{0};
  std::atomic<bool> fail{false};
  uint8_t next = 1;
};

// The 128-bit little-endian counter as a number (enough for these tests).
uint64_t counter_of(const fortuna& f) {
  uint64_t v;
  std::memcpy(&v, f.pools.generator.counter, 8);
  return v;
}

kivo::array_ref<uint8_t> view(bytes& b) { return kivo::array_ref<uint8_t>(b.data(), static_cast<int32_t>(b.size())); }

// AES-256 of 16-byte blocks with OpenSSL (ECB, no padding).
bytes aes256(const uint8_t* key, const bytes& blocks) {
  bytes out(blocks.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, blocks.data(), static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The counter blocks from a starting value (little-endian increments).
bytes counter_blocks(const uint8_t* start, size_t count) {
  bytes out;
  uint8_t c[16];
  std::memcpy(c, start, 16);
  for (size_t i = 0; i < count; ++i) {
    out.insert(out.end(), c, c + 16);
    for (int k = 0; k < 16 && ++c[k] == 0; ++k) {
    }
  }
  return out;
}

TEST(Fortuna, FirstRequestSeedsFromPoolZero) {
  platform::scoped_virtual_time vt;
  for (int32_t n : {1, 16, 17, 1000}) {
    counting_entropy entropy;
    fortuna f;
    bytes out(static_cast<size_t>(n));
    f.generate_into(view(out));
    EXPECT_EQ(entropy.reads, 33);  // pool 0 reaches 68 bytes with its second event
    EXPECT_EQ(f.pools.reseed_count, 1u);
    EXPECT_EQ(f.pools.pool0_bytes, 0);
    EXPECT_EQ(counter_of(f), 1u + (n + 15) / 16 + 2) << n;
    EXPECT_EQ(f.next_pool, 1);
  }
}

TEST(Fortuna, OutputIsAesCounterModeFollowedByRekey) {
  platform::scoped_virtual_time vt;
  counting_entropy entropy;
  fortuna f;
  bytes warm(1);
  f.generate_into(view(warm));
  for (int32_t n : {0, 5, 32, 1048576, 1048577}) {
    uint8_t key[32], counter[16];
    std::memcpy(key, f.pools.generator.key, 32);
    std::memcpy(counter, f.pools.generator.counter, 16);
    const int reads = entropy.reads;
    bytes out(static_cast<size_t>(n));
    f.generate_into(view(out));
    EXPECT_EQ(entropy.reads, reads + 1);  // one platform event per request
    ASSERT_EQ(f.pools.reseed_count, 1u);  // pool 0 is far from 64 bytes again

    // Expected: per chunk of 2^20 bytes the enciphered counter blocks, then
    // two blocks that become the next key.
    bytes want;
    size_t done = 0, blocks = 0;
    uint8_t k[32];
    std::memcpy(k, key, 32);
    while (done < out.size()) {
      const size_t chunk = std::min<size_t>(out.size() - done, 1 << 20);
      const size_t nb = (chunk + 15) / 16;
      uint8_t c[16];
      std::memcpy(c, counter_blocks(counter, blocks + 1).data() + 16 * blocks, 16);
      bytes enc = aes256(k, counter_blocks(c, nb + 2));
      want.insert(want.end(), enc.begin(), enc.begin() + static_cast<long>(chunk));
      std::memcpy(k, enc.data() + 16 * nb, 32);
      blocks += nb + 2;
      done += chunk;
    }
    EXPECT_TRUE(want == out) << n;
    EXPECT_EQ(counter_of(f) - [&] { uint64_t v; std::memcpy(&v, counter, 8); return v; }(), blocks) << n;
    EXPECT_EQ(std::memcmp(k, f.pools.generator.key, 32), 0) << n;
    if (n == 0) {
      EXPECT_EQ(std::memcmp(key, f.pools.generator.key, 32), 0);  // no output, same key
    }
  }
}

TEST(Fortuna, TwoMebibytesAreTwoChunks) {
  platform::scoped_virtual_time vt;
  counting_entropy entropy;
  fortuna f;
  bytes warm(1);
  f.generate_into(view(warm));
  const uint64_t before = counter_of(f);
  bytes out(2097152);
  f.generate_into(view(out));
  EXPECT_EQ(counter_of(f) - before, 2 * (65536 + 2));
}

// Digest of a pool as it stands (a copy is finished, the pool is untouched).
bytes pool_digest(const fortuna& f, int i) {
  auto copy = f.pools.pools[i];
  bytes d(32);
  copy.finish_into(d.data());
  return d;
}

TEST(Fortuna, ReseedTakesPoolsByTheReseedCount) {
  platform::scoped_virtual_time vt;
  for (uint32_t count : {3u, 7u}) {
    fortuna f;
    f.pools.generator.counter[0] = 1;
    f.pools.reseed_count = count;
    f.pools.last_reseed = kivo::time::uptime_ms() - 1000;
    for (int i = 0; i < 32; ++i) {
      const uint8_t data[3] = {uint8_t(i), 2, 3};
      f.pools.add_random_event(1, i, kivo::bytes_ref(data, 3));
    }
    const uint8_t filler[30] = {};
    while (f.pools.pool0_bytes < 64) f.pools.add_random_event(2, 0, kivo::bytes_ref(filler, 30));
    std::vector<bytes> digests;
    for (int i = 0; i < 32; ++i) digests.push_back(pool_digest(f, i));
    bytes seed_input(f.pools.generator.key, f.pools.generator.key + 32);
    const int used = count == 3 ? 3 : 4;  // reseed 4 takes pools 0..2, reseed 8 pools 0..3
    for (int i = 0; i < used; ++i) seed_input.insert(seed_input.end(), digests[i].begin(), digests[i].end());
    uint8_t want[32];
    SHA256(seed_input.data(), seed_input.size(), want);

    f.pools.random_data(kivo::array_ref<uint8_t>());  // reseed without output: the key stays the reseeded one
    EXPECT_EQ(f.pools.reseed_count, count + 1);
    EXPECT_EQ(std::memcmp(f.pools.generator.key, want, 32), 0) << count;
    EXPECT_EQ(f.pools.generator.counter[0], 2);
    const bytes empty_digest = [] {
      bytes d(32);
      SHA256(nullptr, 0, d.data());
      return d;
    }();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(pool_digest(f, i), i < used ? empty_digest : digests[i]) << i;
    EXPECT_EQ(f.pools.last_reseed, kivo::time::uptime_ms());
  }
}

TEST(Fortuna, ReseedsAtMostEvery100Milliseconds) {
  platform::scoped_virtual_time vt;
  fortuna f;
  f.pools.generator.counter[0] = 1;
  f.pools.reseed_count = 1;
  const uint8_t filler[30] = {};
  struct {
    int64_t ago;
    bool reseeds;
  } cases[] = {{100, false}, {101, true}, {0, false}};
  for (const auto& c : cases) {
    while (f.pools.pool0_bytes < 64) f.pools.add_random_event(2, 0, kivo::bytes_ref(filler, 30));
    f.pools.last_reseed = kivo::time::uptime_ms() - c.ago;
    const uint32_t before = f.pools.reseed_count;
    f.pools.random_data(kivo::array_ref<uint8_t>());
    EXPECT_EQ(f.pools.reseed_count, before + (c.reseeds ? 1 : 0)) << c.ago;
    vt.time().advance_ms(7);
  }
}

TEST(Fortuna, EventsOutsideTheLimitsAreIgnored) {
  fortuna f;
  const uint8_t data[33] = {};
  struct {
    int32_t source, pool, length;
  } cases[] = {{0, 0, 33}, {256, 0, 4}, {-1, 0, 4}, {0, 32, 4}, {0, -1, 4}, {0, 0, 0}};
  const bytes before = pool_digest(f, 0);
  for (const auto& c : cases) {
    f.add_event(c.source, c.pool, kivo::bytes_ref(data, c.length));
    EXPECT_EQ(f.pools.pool0_bytes, 0);
    EXPECT_EQ(pool_digest(f, 0), before);
  }
  EXPECT_EQ(f.add_event(0, 31, kivo::bytes_ref(data, 4)), 0);
  EXPECT_EQ(f.add_event(0, 32, kivo::bytes_ref(data, 4)), 1);
  EXPECT_EQ(f.add_event(1, 0, kivo::bytes_ref(data, 32)), 1);
  EXPECT_EQ(f.pools.pool0_bytes, 34);
  // Event bytes: source id, length, data.
  bytes event{1, 32};
  event.insert(event.end(), data, data + 32);
  bytes want(32);
  SHA256(event.data(), event.size(), want.data());
  EXPECT_EQ(pool_digest(f, 0), want);
}

TEST(Fortuna, UnseededGeneratorRefusesToProduce) {
  fortuna::generator g;
  uint8_t out[16];
  EXPECT_THROW(g.generate_blocks(kivo::array_ref<uint8_t>(out, 16)), kivo::general_exception);
}

TEST(Fortuna, PlatformFailureRaisesAndReleasesTheLock) {
  counting_entropy entropy;
  entropy.fail = true;
  fortuna f;
  uint8_t out[8];
  EXPECT_THROW(f.generate_into(kivo::array_ref<uint8_t>(out, 8)), kivo::general_exception);
  bool free = false;
  std::thread t([&] {
    free = f.lock.try_enter();
    if (free) f.lock.leave();
  });
  t.join();
  EXPECT_TRUE(free);
  entropy.fail = false;
  f.generate_into(kivo::array_ref<uint8_t>(out, 8));
  EXPECT_EQ(f.pools.reseed_count, 1u);
}

TEST(Fortuna, ProcessWideGeneratorFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<bytes> outputs(4, bytes(64));
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) fortuna::generate(view(outputs[static_cast<size_t>(i)]));
    });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 4; ++i) EXPECT_NE(outputs[0], outputs[static_cast<size_t>(i)]);
  EXPECT_EQ(fortuna::add_random_event(1, 5, kivo::bytes_ref(outputs[0].data(), 3)), 6);
}

}  // namespace

}  // namespace random_fortuna_test

// Every character of the alphabet turns up about equally often: with 62
// characters plain "byte % 62" would give the first eight about 25% more.
TEST(FortunaAlphabet, DrawsUniformlyFromTheAlphabet) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const int32_t n = int32_t(sizeof alphabet) - 1;
  std::vector<char> out(62 * 4000, '\0');
  kivo::random::fortuna::fill_from_alphabet(kivo::array_ref<char>(out.data(), int32_t(out.size())),
                                            kivo::array_const_ref<char>(alphabet, n));
  std::vector<int> counts(256, 0);
  for (char c : out) ++counts[uint8_t(c)];
  int seen = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int k = counts[uint8_t(alphabet[i])];
    seen += k;
    // Expected 4000, standard deviation about 63: 6 deviations either side.
    EXPECT_GT(k, 3620) << alphabet[i];
    EXPECT_LT(k, 4380) << alphabet[i];
  }
  EXPECT_EQ(seen, int(out.size()));  // nothing outside the alphabet
  // A one-character alphabet, and an empty one that leaves the output alone.
  char two[2] = {'?', '?'};
  kivo::random::fortuna::fill_from_alphabet(kivo::array_ref<char>(two, 2), kivo::array_const_ref<char>("x", 1));
  EXPECT_EQ(std::string(two, 2), "xx");
  kivo::random::fortuna::fill_from_alphabet(kivo::array_ref<char>(two, 2), kivo::array_const_ref<char>("", 0));
  EXPECT_EQ(std::string(two, 2), "xx");
}
