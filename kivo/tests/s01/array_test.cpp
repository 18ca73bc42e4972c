#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "free_watch.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_exception.h"
#include "kivo_rb_tree_map.h"
#include "kivo_string.h"
#include "test_print.h"

using kivo::array;
using kivo::string;

TEST(Array, GrowthSequenceAndLimits) {
  array<int> a;
  std::vector<int32_t> caps;
  for (int i = 0; i < 30; ++i) {
    a.push_back(i);
    if (caps.empty() || caps.back() != a.capacity()) caps.push_back(a.capacity());
  }
  EXPECT_EQ(caps, (std::vector<int32_t>{4, 6, 9, 13, 19, 28, 42}));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(a[i], i);

  struct b24 { char x[24]; };
  struct b40 { char x[40]; };
  EXPECT_EQ(array<uint8_t>::limit, 0x7FFFFFFF);
  EXPECT_EQ(array<uint32_t>::limit, 0x1FFFFFFF);
  EXPECT_EQ(array<void*>::limit, 0x0FFFFFFF);
  EXPECT_EQ(array<string>::limit, 0x07FFFFFF);
  EXPECT_EQ(array<b24>::limit, 0x5555555);
  EXPECT_EQ(array<b40>::limit, 0x3333333);
}

TEST(Array, GrowthRuleAtTheLimit) {
  using kivo::hidden::grown_capacity;
  // A full array of 8-byte elements rejects one more element.
  try {
    grown_capacity(0x0FFFFFFF, 0x0FFFFFFF, 1);
    FAIL();
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(string(e.message_view()), "Requested capacity too large");
    EXPECT_STREQ(e.where().file_name(), "kivo_array.cpp");
  }
  // A byte array of 0x7FFFFFFE bytes takes exactly one more byte.
  EXPECT_EQ(grown_capacity(0x7FFFFFFE, 0x7FFFFFFF, 1), 0x7FFFFFFF);
  EXPECT_THROW(grown_capacity(0x7FFFFFFF, 0x7FFFFFFF, 1), kivo::general_exception);
  EXPECT_EQ(grown_capacity(0x7FFFFFF0, 0x7FFFFFFF, 1), 0x7FFFFFFF);   // half of the size does not fit
  EXPECT_EQ(grown_capacity(10, 0x7FFFFFFF, 20), 30);                   // more needed than half
  EXPECT_EQ(grown_capacity(0, 0x7FFFFFFF, 2), 4);
  EXPECT_THROW(grown_capacity(5, 8, 4), kivo::general_exception);

  // Reserving above the limit raises and leaves the array as it was.
  array<string> s{string("x")};
  EXPECT_THROW(s.reserve(0x08000000), kivo::general_exception);
  EXPECT_EQ(s.size(), 1);
  EXPECT_EQ(s[0], "x");
}

TEST(Array, PushingOwnElementIntoFullArray) {
  array<string> a;
  for (int i = 0; i < 4; ++i) a.push_back(string("element number ") + string(std::to_string(i).c_str()));
  ASSERT_EQ(a.size(), a.capacity());
  a.push_back(a[0]);  // reads from the old block while the new one is built
  EXPECT_EQ(a[4], "element number 0");
  a.insert(1, a[3]);
  EXPECT_EQ(a[1], "element number 3");
  ASSERT_EQ(a.size(), 6);
  a.insert(0, a[5]);  // room available path
  EXPECT_EQ(a[0], "element number 0");
  EXPECT_EQ(a[6], "element number 0");
  EXPECT_EQ(a[2], "element number 3");
}

TEST(Array, InsertEraseAndAssign) {
  array<int> a{1, 2, 3};
  a.insert(0, 0);
  a.insert(4, 4);
  a.insert(2, 9);
  EXPECT_EQ(a, (array<int>{0, 1, 9, 2, 3, 4}));
  a.erase(1, 2);
  EXPECT_EQ(a, (array<int>{0, 2, 3, 4}));
  a.erase(3, 10);
  EXPECT_EQ(a, (array<int>{0, 2, 3}));

  array<string> s{string("a"), string("b"), string("c"), string("d")};
  const string* storage = s.data();
  s.assign(array<string>{string("x"), string("y")});  // fewer: reuse, surplus destroyed
  EXPECT_EQ(s.data(), storage);
  EXPECT_EQ(s, (array<string>{string("x"), string("y")}));
  s.assign(array<string>{string("1"), string("2"), string("3")});  // capacity suffices
  EXPECT_EQ(s.data(), storage);
  EXPECT_EQ(s.size(), 3);
  s.assign(array<string>{string("1"), string("2"), string("3"), string("4"), string("5")});  // exact new storage
  EXPECT_EQ(s.capacity(), 5);
  EXPECT_EQ(s[4], "5");
  s.assign(s.ref().sub(2));  // from itself
  EXPECT_EQ(s, (array<string>{string("3"), string("4"), string("5")}));
}

TEST(Array, ByteOperations) {
  array<uint8_t> b;
  b.append(uint8_t{0xAA}).append_u32_le(0x11223344).append_u64_le(0x0102030405060708ull);
  EXPECT_EQ(b, (array<uint8_t>{0xAA, 0x44, 0x33, 0x22, 0x11, 8, 7, 6, 5, 4, 3, 2, 1}));
  b.append(b.ref().sub(1, 4));  // from itself, through reallocation
  EXPECT_EQ(b.size(), 17);
  EXPECT_EQ(b[13], 0x44);
  EXPECT_EQ(b[16], 0x11);

  array<uint8_t> r{1, 2, 3, 4, 5};
  r.replace(1, 2, 9, 3);
  EXPECT_EQ(r, (array<uint8_t>{1, 9, 9, 9, 4, 5}));
  r.replace(0, 4, 7, 1);
  EXPECT_EQ(r, (array<uint8_t>{7, 4, 5}));
  r.replace(3, 0, 0, 2);
  EXPECT_EQ(r, (array<uint8_t>{7, 4, 5, 0, 0}));

  r.resize(2);
  EXPECT_EQ(r.capacity(), 7);
  r.resize(8);
  EXPECT_EQ(r.capacity(), 8);  // exact growth, zero-filled
  EXPECT_EQ(r, (array<uint8_t>{7, 4, 0, 0, 0, 0, 0, 0}));

  kivo::bytes_ref view(r.ref());
  array<uint8_t> c;
  c.append_consume(view);
  EXPECT_EQ(view.count(), 0);
  EXPECT_EQ(c.size(), 8);
}

// Growing by resize value-initialises the new elements, also where a
// shrink left old values behind in the storage.
template <class T>
void expect_resize_zero_fills(T stale) {
  array<T> a;
  a.resize(6);
  for (int32_t i = 0; i < 6; ++i) a[i] = stale;
  a.resize(1);
  a.resize(5);  // within the capacity
  a.resize(9);  // beyond it
  ASSERT_EQ(a.size(), 9);
  EXPECT_EQ(a[0], stale);
  for (int32_t i = 1; i < 9; ++i) EXPECT_EQ(a[i], T()) << i;
}

TEST(Array, ResizeGrowthIsValueInitialised) {
  expect_resize_zero_fills<uint8_t>(0xAB);
  expect_resize_zero_fills<uint32_t>(0xDEADBEEF);
  expect_resize_zero_fills<double>(-2.5);
  static int x;
  expect_resize_zero_fills<int*>(&x);
}

// Room for a read: the kept bytes stay, nothing is written into the room
// (stale bytes within the capacity are still there), growth past the
// capacity carries the kept bytes over, and a count past the limit raises
// with the array unchanged.
TEST(Array, ExtendUnfilledLeavesTheRoomForTheWriter) {
  struct row {
    int32_t reserved, n, size, capacity_at_least;
    bool stale_visible;
  };
  const std::vector<row> rows = {
      {8, 4, 6, 8, true},     // within the capacity: the stale bytes show through
      {8, 0, 2, 8, false},    // nothing asked
      {8, -3, 2, 8, false},   // a negative count is nothing
      {8, 100, 102, 102, false},  // beyond: the storage grows
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "reserved " << r.reserved << " n " << r.n);
    array<uint8_t> a{1, 2, 3, 4, 5, 6};
    a.reserve(r.reserved);
    a.resize(2);  // 3, 4, 5, 6 stay behind the end
    uint8_t* at = a.extend_unfilled(r.n);
    EXPECT_EQ(at, a.data() + 2);
    EXPECT_EQ(a.size(), r.size);
    EXPECT_GE(a.capacity(), r.capacity_at_least);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[1], 2);
    if (r.stale_visible) EXPECT_EQ((std::vector<uint8_t>(at, at + 4)), (std::vector<uint8_t>{3, 4, 5, 6}));
    if (r.n > 0) std::memset(at, 0x77, size_t(r.n));  // the writer fills all of it
  }
  array<uint8_t> full{7, 8};
  EXPECT_THROW(full.extend_unfilled(array<uint8_t>::limit - 1), kivo::general_exception);
  EXPECT_EQ(full, (array<uint8_t>{7, 8}));
}

TEST(Array, ByteResetKeepsTheStorageForTheNextBytes) {
  array<uint8_t> b{1, 2, 3, 4, 5, 6};
  const uint8_t* storage = b.data();
  {
    test::free_watch w;
    EXPECT_EQ(&b.reset(), &b);
    EXPECT_TRUE(w.blocks.empty()) << "nothing is freed";
  }
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 6);
  b.append(uint8_t{9}).append_u32_le(0x01020304);
  EXPECT_EQ(b.data(), storage) << "the next bytes go into the same storage";
  EXPECT_EQ(b, (array<uint8_t>{9, 4, 3, 2, 1}));
  array<uint8_t> none;
  EXPECT_TRUE(none.reset().empty());
  EXPECT_EQ(none.data(), nullptr);
}

TEST(SmallStringMap, KeyOrderAndReplacement) {
  kivo::small_string_map m;
  m.set(string("zone"), string("1"));
  m.set(string("+"), string("1"));
  m.set(string("alpha"), string("a"));
  m.set(string("zone"), string("2"));
  ASSERT_EQ(m.size(), 3);
  const char* keys[] = {"+", "alpha", "zone"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.at_index(i).key, keys[i]);
  EXPECT_EQ(*m.find(kivo::string_ref("zone")), "2") << "a later set replaces the value";
  EXPECT_TRUE(m.erase(kivo::string_ref("alpha")));
  EXPECT_EQ(m.find(kivo::string_ref("alpha")), nullptr);
  kivo::small_string_map copy = m;
  EXPECT_EQ(copy.size(), 2);
}

TEST(Array, MoveAndCopyRangeHandleOverlap) {
  auto make = [] {
    array<string> a;
    for (const char* t : {"a", "b", "c", "d", "e"}) a.push_back(string(t));
    return a;
  };
  struct { int to, from, count; std::vector<std::string> expected; } cases[] = {
      {0, 1, 3, {"b", "c", "d", "d", "e"}},
      {2, 0, 3, {"a", "b", "a", "b", "c"}},
      {3, 0, 5, {"a", "b", "c", "a", "b"}},  // limited by the room at the destination
      {0, 4, 5, {"e", "b", "c", "d", "e"}},  // limited by the source
  };
  for (const auto& c : cases) {
    array<string> a = make();
    a.copy_range(c.to, c.from, c.count);
    std::vector<std::string> got;
    for (const auto& s : a) got.emplace_back(s.data());
    EXPECT_EQ(got, c.expected) << c.to << " " << c.from << " " << c.count;
  }

  // Owners: each target's previous pointee is destroyed, sources become null.
  static int destroyed = 0;
  struct base {
    virtual ~base() { ++destroyed; }
  };
  struct derived : base {
    string payload{"payload held on the heap for a while"};
  };
  destroyed = 0;
  array<kivo::auto_ptr<base>> owners;
  for (int i = 0; i < 4; ++i) owners.push_back(kivo::auto_ptr<base>(new derived));
  base* second = owners[1].get();
  owners.move_range(0, 1, 3);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(owners[0].get(), second);
  EXPECT_EQ(owners[3].get(), nullptr);
  owners.clear();
  EXPECT_EQ(destroyed, 4);
}

TEST(Array, ReleasedStorageZeroedOverWholeCapacityAndElementsDestroyedLastFirst) {
  struct probe {
    std::vector<int>* log;
    const array<probe>* owner;
    int id;
    probe(std::vector<int>* l, const array<probe>* o, int i) : log(l), owner(o), id(i) {}
    probe(const probe&) = default;
    probe& operator=(const probe&) = default;
    ~probe() {
      if (log) log->push_back(id * 100 + owner->size());
    }
  };
  std::vector<int> log;
  test::free_watch watch;
  const void* storage;
  {
    array<probe> a;
    for (int i = 0; i < 3; ++i) a.emplace_back(nullptr, &a, i);
    a.reserve(10);
    for (auto& p : a) p.log = &log;
    storage = a.data();
  }
  // Each destructor saw the array already shortened by one.
  EXPECT_EQ(log, (std::vector<int>{202, 101, 0}));
  const auto* block = watch.find(storage);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 10 * sizeof(probe));
  EXPECT_TRUE(block->all_zero());

  // Regrowth releases the old storage wiped.
  watch.blocks.clear();
  array<uint32_t> w{0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
  const void* old = w.data();
  w.push_back(1);
  ASSERT_NE(watch.find(old), nullptr);
  EXPECT_EQ(watch.find(old)->size, 16u);
  EXPECT_TRUE(watch.find(old)->all_zero());
}

TEST(Array, DestroyedArraysAndOwnersArePoisoned) {
  const auto bytes = test::bytes_after_destruction<array<string>>([](array<string>& a) { a.push_back(string("x")); });
  EXPECT_EQ(test::read_at<uintptr_t>(bytes, 0), ~uintptr_t(0));
  EXPECT_EQ(test::read_at<int32_t>(bytes, 8), 0x7FFFFFFF);
  EXPECT_EQ(test::read_at<int32_t>(bytes, 12), 0x3FFFFFFF);
  const auto owner = test::bytes_after_destruction<kivo::auto_ptr<int>>([](kivo::auto_ptr<int>& p) { p.reset(new int(5)); });
  EXPECT_EQ(test::read_at<uintptr_t>(owner, 0), ~uintptr_t(0));
}

TEST(ArrayMap, InsertOrAssignAndOrder) {
  kivo::array_map<string, int> m;
  m.insert_or_assign(string("b"), 1);
  m.insert_or_assign(string("abc"), 2);
  m.insert_or_assign(string("ab"), 3);
  m.insert_or_assign(string("b"), 4);
  ASSERT_EQ(m.size(), 3);
  EXPECT_EQ(m.at_index(0).key, "ab");
  EXPECT_EQ(m.at_index(1).key, "abc");
  EXPECT_EQ(m.at_index(2).key, "b");
  EXPECT_EQ(m.at_index(2).value, 4);
  m.insert_or_assign(string("0"), 5);
  EXPECT_EQ(m.at_index(0).key, "0");
  EXPECT_EQ(m.lower_bound(kivo::string_ref("abb")), 2);
  EXPECT_EQ(m.lower_bound(kivo::string_ref("zz")), 4);
  EXPECT_EQ(*m.find(kivo::string_ref("abc")), 2);
  EXPECT_EQ(m.find(kivo::string_ref("a")), nullptr);
  m[string("a")] = 7;
  EXPECT_EQ(m.at_index(1).key, "a");
  EXPECT_TRUE(m.erase(kivo::string_ref("abc")));
  EXPECT_FALSE(m.erase(kivo::string_ref("abc")));
  EXPECT_EQ(m.size(), 4);

  // Keys of 32-bit arcs order like texts.
  kivo::array_map<array<uint32_t>, int> oids;
  oids.insert_or_assign(array<uint32_t>{1, 2, 840}, 1);
  oids.insert_or_assign(array<uint32_t>{1, 2}, 2);
  oids.insert_or_assign(array<uint32_t>{0x80000000u}, 3);
  EXPECT_EQ(oids.at_index(0).value, 2);
  EXPECT_EQ(oids.at_index(2).value, 3);

  kivo::string_map sm;
  sm.set(string("k"), string("v"));
  EXPECT_EQ(*sm.find(kivo::string_ref("k")), "v");
}

TEST(ArrayMap, FromPairsSortsAndLaterPairWins) {
  const auto m = kivo::array_map<string, int>::fromPairs({{string("b"), 1}, {string("a"), 2}, {string("b"), 3}});
  ASSERT_EQ(m.size(), 2);
  EXPECT_EQ(m.at_index(0).key, "a");
  EXPECT_EQ(m.at_index(1).key, "b");
  EXPECT_EQ(m.at_index(1).value, 3);
  EXPECT_TRUE((kivo::array_map<string, int>::fromPairs({}).empty()));
}

TEST(ArraySet, SortedDistinctValues) {
  kivo::array_set<string> set;
  for (const char* t : {"b", "ab", "abc", "b", "0"}) set.insert(string(t));
  ASSERT_EQ(set.size(), 4);
  EXPECT_EQ(set[0], "0");
  EXPECT_EQ(set[1], "ab");
  EXPECT_EQ(set[3], "b");
  EXPECT_TRUE(set.contains(kivo::string_ref("abc")));
  EXPECT_FALSE(set.contains(kivo::string_ref("a")));
  EXPECT_TRUE(set.erase(kivo::string_ref("ab")));
  EXPECT_FALSE(set.erase(kivo::string_ref("ab")));
  EXPECT_EQ(set.size(), 3);
}

TEST(ArrayMap, AgreesWithStdMapOnRandomKeys) {
  std::mt19937 rng(7);
  kivo::array_map<string, int> ours;
  std::map<std::string, int> ref;
  for (int i = 0; i < 2000; ++i) {
    std::string k;
    for (int n = rng() % 4; n >= 0; --n) k.push_back(static_cast<char>("ab\x80\xff"[rng() % 4]));
    ours.insert_or_assign(string(k.c_str()), i);
    ref[k] = i;
  }
  ASSERT_EQ(ours.size(), static_cast<int32_t>(ref.size()));
  int32_t i = 0;
  for (const auto& [k, v] : ref) {  // std::string orders bytes as unsigned char too
    EXPECT_EQ(std::string(ours.at_index(i).key.data()), k);
    EXPECT_EQ(ours.at_index(i).value, v);
    ++i;
  }
}

TEST(RbTreeMap, InsertFindAtAndInvariants) {
  std::mt19937 rng(11);
  kivo::rb_tree_map<string, string> tree;
  std::map<std::string, std::string> ref;
  for (int i = 0; i < 3000; ++i) {
    const std::string k = std::to_string(rng() % 5000);
    tree[string(k.c_str())] = string(std::to_string(i).c_str());
    ref[k] = std::to_string(i);
    if (i % 500 == 0) {
      ASSERT_GT(tree.check(), 0) << i;
    }
  }
  ASSERT_GT(tree.check(), 0);
  EXPECT_EQ(tree.size(), static_cast<int32_t>(ref.size()));
  std::vector<std::string> keys;
  tree.for_each([&](const string& k, const string& v) {
    keys.emplace_back(k.data());
    EXPECT_EQ(std::string(v.data()), ref[k.data()]);
  });
  std::vector<std::string> ref_keys;
  for (const auto& kv : ref) ref_keys.push_back(kv.first);
  EXPECT_EQ(keys, ref_keys);

  // Ascending inserts (the worst case for an unbalanced tree).
  kivo::rb_tree_map<int, int> seq;
  for (int i = 0; i < 100000; ++i) seq[i] = i;
  const int height = seq.check();
  EXPECT_GT(height, 0);
  EXPECT_LE(height, 18);
  EXPECT_EQ(*seq.find(77777), 77777);
  EXPECT_EQ(seq.find(-1), nullptr);

  try {
    tree.at(kivo::string_ref("absent"));
    FAIL();
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(string(e.message_view()), "this->_tree.find(key)");
  }
  tree.clear();
  EXPECT_EQ(tree.size(), 0);
  EXPECT_EQ(tree.find(kivo::string_ref("1")), nullptr);
}

TEST(RbTreeMap, FreedNodesAreZeroed) {
  // Short keys and values stay inline in the node, so the only blocks freed
  // are the nodes themselves.
  kivo::rb_tree_map<string, string> tree;
  for (const char* k : {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"}) tree[string(k)] = string("v");
  test::free_watch watch;
  tree.clear();
  ASSERT_EQ(watch.blocks.size(), 10u);
  for (const auto& b : watch.blocks) EXPECT_TRUE(b.all_zero());
}

TEST(Array, RandomEditsAgreeWithVector) {
  std::mt19937 rng(5);
  array<string> ours;
  std::vector<std::string> model;
  auto same = [&] {
    if (ours.size() != static_cast<int32_t>(model.size())) return false;
    for (size_t i = 0; i < model.size(); ++i)
      if (std::string(ours[static_cast<int32_t>(i)].data()) != model[i]) return false;
    return true;
  };
  for (int step = 0; step < 4000; ++step) {
    const int32_t n = static_cast<int32_t>(model.size());
    const int32_t pos = n ? static_cast<int32_t>(rng() % (n + 1)) : 0;
    const std::string text = "text number " + std::to_string(rng() % 1000);
    switch (rng() % 7) {
      case 0:
        ours.push_back(string(text.c_str()));
        model.push_back(text);
        break;
      case 1:
        ours.insert(pos, string(text.c_str()));
        model.insert(model.begin() + pos, text);
        break;
      case 2:
        if (n) {
          const int32_t cnt = static_cast<int32_t>(rng() % 3);
          const int32_t p = pos < n ? pos : n - 1;
          ours.erase(p, cnt);
          model.erase(model.begin() + p, model.begin() + std::min(p + cnt, n));
        }
        break;
      case 3:
        if (n) {  // push a copy of one of its own elements
          const int32_t p = pos < n ? pos : n - 1;
          ours.push_back(ours[p]);
          model.push_back(model[static_cast<size_t>(p)]);
        }
        break;
      case 4: {  // append a range of itself
        const int32_t cnt = std::min<int32_t>(static_cast<int32_t>(rng() % 4), n - pos);
        ours.append(ours.ref().sub(pos, cnt));
        const std::vector<std::string> piece(model.begin() + pos, model.begin() + pos + cnt);
        model.insert(model.end(), piece.begin(), piece.end());
        break;
      }
      case 5:
        if (n > 60) {  // assign from a range of itself
          ours.assign(ours.ref().sub(pos / 2, 10));
          model = std::vector<std::string>(model.begin() + pos / 2, model.begin() + std::min(pos / 2 + 10, n));
        }
        break;
      case 6: {
        const int32_t to = static_cast<int32_t>(rng() % (n + 1)), from = static_cast<int32_t>(rng() % (n + 1));
        const int32_t cnt = static_cast<int32_t>(rng() % 5);
        ours.copy_range(to, from, cnt);
        const int32_t k = std::min({cnt, n - from, n - to});
        if (to != from && k > 0) {
          const std::vector<std::string> src(model.begin() + from, model.begin() + from + k);
          std::copy(src.begin(), src.end(), model.begin() + to);
        }
        break;
      }
    }
    ASSERT_TRUE(same()) << "step " << step;
  }
}
