#include <gtest/gtest.h>

#include <cstring>

#include "kivo_fixed_buffer.h"

namespace {

TEST(FixedBuffer, AssignmentKeepsOrReplacesTheBlock) {
  kivo::fixed_buffer b(4);
  EXPECT_EQ(b.size, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.data[i], 0);
  uint8_t* first = b.data;
  const uint8_t four[4] = {1, 2, 3, 4};
  b = kivo::array_const_ref<uint8_t>(four);
  EXPECT_EQ(b.data, first);
  EXPECT_EQ(std::memcmp(b.data, four, 4), 0);
  const uint8_t six[6] = {9, 8, 7, 6, 5, 4};
  b = kivo::array_const_ref<uint8_t>(six);
  EXPECT_EQ(b.size, 6);
  EXPECT_EQ(std::memcmp(b.data, six, 6), 0);
  b = kivo::array_const_ref<uint8_t>();
  EXPECT_EQ(b.size, 0);
}

TEST(FixedBuffer, DestructionWipesAndPoisons) {
  alignas(kivo::fixed_buffer) unsigned char storage[sizeof(kivo::fixed_buffer)];
  auto* b = new (storage) kivo::fixed_buffer(16);
  std::memset(b->data, 0xAB, 16);
  b->~fixed_buffer();
  EXPECT_EQ(b->size, 0x7FFFFFFF);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data), ~uintptr_t(0));
  // A zero-size buffer has nothing to wipe or free.
  auto* empty = new (storage) kivo::fixed_buffer(0);
  EXPECT_EQ(empty->data, nullptr);
  empty->~fixed_buffer();
  EXPECT_EQ(empty->size, 0x7FFFFFFF);
}

}  // namespace
