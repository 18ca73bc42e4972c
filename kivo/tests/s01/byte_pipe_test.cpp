// Filling a byte pipe by reads: the bytes stay in order, the new room is
// left for the read to fill (not zeroed first), reads that get less than
// they asked for leave nothing behind, and the storage grows by doubling, so
// a pipe that nobody drains is filled in linear time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kivo_byte_pipe.h"
#include "kivo_exception.h"

namespace {

using kivo::array;

// A read of `want` bytes into the pipe that gets only `got` of them.
void read_into(array<uint8_t>& data, int32_t want, int32_t got, uint8_t seed) {
  const int32_t before = data.size();
  uint8_t* at = kivo::extend_for_read(data, want);
  ASSERT_EQ(at, data.data() + before);
  ASSERT_EQ(data.size(), before + want);
  std::memset(at, 0xEE, size_t(want));  // what a read might scribble
  for (int32_t i = 0; i < got; ++i) at[i] = uint8_t(seed + i);
  data.resize(before + got);
}

TEST(BytePipe, ReadsKeepOrderAndStorageDoubles) {
  struct step {
    int32_t want, got;
  };
  const std::vector<step> steps = {{2048, 2048}, {2048, 100}, {65536, 65536}, {65536, 0}, {1, 1}, {300000, 299999}};
  for (const step& s : steps) {
    SCOPED_TRACE(testing::Message() << "want " << s.want << " got " << s.got);
    array<uint8_t> data;
    std::vector<uint8_t> expected;
    int reallocations = 0;
    const uint8_t* storage = nullptr;
    // 8 MiB worth of room asked for in reads of s.want (at least 28 reads):
    // with exact growth this is one reallocation per read.
    const int reads = std::min<int>(4000, std::max<int>(28, int((int64_t(8) << 20) / s.want)));
    for (int r = 0; r < reads; ++r) {
      read_into(data, s.want, s.got, uint8_t(r));
      for (int32_t i = 0; i < s.got; ++i) expected.push_back(uint8_t(uint8_t(r) + i));
      if (data.data() != storage && data.capacity() > 0) {
        ++reallocations;
        storage = data.data();
      }
    }
    ASSERT_EQ(size_t(data.size()), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
    EXPECT_LE(reallocations, 16) << "the storage must grow geometrically";
    // Not more than twice what was ever held at once plus one read.
    EXPECT_LE(int64_t(data.capacity()), 2 * (int64_t(data.size()) + s.want));
  }
}

TEST(BytePipe, RoomWithinTheCapacityReusesTheStorage) {
  array<uint8_t> data{1, 2, 3};
  data.reserve(100);
  const uint8_t* storage = data.data();
  data.resize(2);  // a stale 3 stays behind the end
  uint8_t* at = kivo::extend_for_read(data, 50);
  EXPECT_EQ(data.data(), storage);
  EXPECT_EQ(data.capacity(), 100);
  EXPECT_EQ(at, storage + 2);
  EXPECT_EQ(data.size(), 52);
  EXPECT_EQ(at[0], 3) << "the room is left as it was for the read to overwrite, not zero-filled";
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[1], 2);
}

TEST(BytePipe, RoomBeyondTheLimitRaisesAndKeepsTheBytes) {
  array<uint8_t> data{7, 8};
  EXPECT_THROW(kivo::extend_for_read(data, 0x7FFFFFFE), kivo::general_exception);
  EXPECT_EQ(data, (array<uint8_t>{7, 8}));
}

TEST(BytePipe, ConsumingTheFrontKeepsTheRestInOrder) {
  struct row {
    int32_t n;
    std::vector<uint8_t> rest;
  };
  const std::vector<row> rows = {{-1, {1, 2, 3, 4, 5}}, {0, {1, 2, 3, 4, 5}}, {2, {3, 4, 5}}, {5, {}}, {9, {}}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.n);
    array<uint8_t> data{1, 2, 3, 4, 5};
    const uint8_t* storage = data.data();
    kivo::consume_front(data, r.n);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), r.rest);
    EXPECT_EQ(data.data(), storage) << "consumed in place";
  }
  // A large buffer read out in small steps.
  array<uint8_t> big;
  for (int i = 0; i < 100000; ++i) big.push_back(uint8_t(i * 7));
  int at = 0;
  while (!big.empty()) {
    ASSERT_EQ(big[0], uint8_t(at * 7));
    kivo::consume_front(big, 1000);
    at += 1000;
  }
  EXPECT_EQ(at, 100000);
}

}  // namespace
