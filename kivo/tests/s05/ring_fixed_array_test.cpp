#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "../s01/free_watch.h"
#include "kivo_array.h"
#include "kivo_exception.h"
#include "kivo_fixed_array.h"
#include "kivo_ring.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace ring_fixed_array_test {

namespace {

using bytes = kivo::array<uint8_t>;

bytes make_bytes(int n, uint8_t fill) {
  bytes b;
  b.resize(n, fill);
  return b;
}

}  // namespace

// Random pushes and pops against a deque: order, sizes and the element
// values survive growth while the read index is in the middle of the block.
TEST(RingQueue, MatchesDequeAcrossWrapAndGrowth) {
  std::mt19937 rng(7);
  kivo::ring<bytes> r;
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 4000; ++step) {
    if (model.empty() || rng() % 3 != 0) {
      r.push_back(make_bytes(1 + next % 5, static_cast<uint8_t>(next)));
      model.push_back(next++);
    } else {
      bytes b = r.take_front();
      ASSERT_EQ(b.size(), 1 + model.front() % 5);
      ASSERT_EQ(b[0], static_cast<uint8_t>(model.front()));
      model.pop_front();
    }
    ASSERT_EQ(r.size(), static_cast<int32_t>(model.size()));
    if (!model.empty()) {
      ASSERT_EQ(r.back()[0], static_cast<uint8_t>(model.back()));
      const int mid = static_cast<int>(model.size()) / 2;
      ASSERT_EQ(r[mid][0], static_cast<uint8_t>(model[mid]));
    }
  }
}

TEST(RingQueue, GrowsByTheArrayRuleWhenFull) {
  kivo::ring<int> r;
  std::vector<int32_t> caps;
  // Keep the read index away from slot 0 so growth has to unwrap.
  r.push_back(-1);
  r.push_back(-2);
  r.pop_front();
  for (int i = 0; i < 30; ++i) {
    r.push_back(i);
    if (caps.empty() || caps.back() != r.capacity()) caps.push_back(r.capacity());
  }
  EXPECT_EQ(caps, (std::vector<int32_t>{4, 6, 9, 13, 19, 28, 42}));
  EXPECT_EQ(r.take_front(), -2);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(r.take_front(), i);
  EXPECT_TRUE(r.empty());
  // An element of the ring pushed again when the ring is full stays valid.
  kivo::ring<bytes> s;
  for (int i = 0; i < 4; ++i) s.push_back(make_bytes(3, static_cast<uint8_t>(i)));
  s.push_back(s.front());
  EXPECT_EQ(s.back(), make_bytes(3, 0));
}

TEST(RingQueue, StorageIsWipedWhenReleasedOrGrown) {
  const void* first_block = nullptr;
  test::free_watch watch;
  {
    kivo::ring<uint64_t> r;
    for (uint64_t i = 1; i <= 4; ++i) r.push_back(0x1111111111111111ull * i);
    first_block = &r.front();
    r.push_back(5);  // grows: the old block is freed
    const test::freed_block* old = watch.find(first_block);
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(old->all_zero());
    kivo::ring<uint64_t> moved(std::move(r));
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(moved.size(), 5);
    first_block = &moved.front();
  }
  const test::freed_block* last = watch.find(first_block);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->all_zero());
}

TEST(FixedArray, ResizeZeroFillsAndRejectsPastCapacity) {
  kivo::fixed_array<uint8_t, 8> a;
  a.resize(3);
  a[0] = 9;
  a[1] = 9;
  a[2] = 9;
  a.resize(1);
  a.resize(8);
  EXPECT_EQ(a.size(), 8);
  EXPECT_EQ(a[0], 9);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(a[i], 0) << i;
  EXPECT_THROW(a.resize(9), kivo::general_exception);
  EXPECT_THROW(a.push_back(1), kivo::general_exception);
  EXPECT_EQ(a.size(), 8);
  a.resize(-4);
  EXPECT_TRUE(a.empty());
}

TEST(FixedArray, OwnsNonTrivialElementsAndWipesSlots) {
  test::free_watch watch;
  const void* inner = nullptr;
  {
    kivo::fixed_array<bytes, 5> flight;
    for (int i = 0; i < 5; ++i) flight.push_back(make_bytes(16, static_cast<uint8_t>(0xA0 + i)));
    try {
      flight.push_back(make_bytes(1, 1));
      FAIL() << "a sixth element was accepted";
    } catch (const kivo::general_exception& e) {
      EXPECT_EQ(kivo::string(e.message_view()), "Requested capacity too large");
    }
    EXPECT_EQ(flight.size(), 5);
    kivo::fixed_array<bytes, 5> copy(flight);
    kivo::fixed_array<bytes, 5> moved(std::move(flight));
    EXPECT_TRUE(flight.empty());
    ASSERT_EQ(moved.size(), 5);
    EXPECT_EQ(moved[4], make_bytes(16, 0xA4));
    EXPECT_EQ(copy[2], make_bytes(16, 0xA2));
    inner = copy[0].data();
  }
  const test::freed_block* b = watch.find(inner);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->all_zero());
}

}  // namespace ring_fixed_array_test
