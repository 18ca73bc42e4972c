#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivo_memory.h"
#include "kivo_stable_string.h"

using kivo::intern;
using kivo::stable_string;

namespace {

// Distinct texts that fall into one bucket of the pool.
std::vector<std::string> same_bucket_texts(const std::string& prefix, int n, int* bucket_out) {
  std::vector<std::string> out;
  int bucket = -1;
  for (int i = 0; int(out.size()) < n; ++i) {
    std::string t = prefix + std::to_string(i);
    int b = kivo::hidden::stable_pool_bucket(kivo::string_ref(t.c_str()));
    if (bucket < 0) bucket = b;
    if (b == bucket) out.push_back(t);
  }
  *bucket_out = bucket;
  return out;
}

int slot_of(int bucket, const stable_string& s) {
  for (int i = 0; i < 8; ++i)
    if (kivo::hidden::stable_pool_slot(bucket, i) == s.data()) return i;
  return -1;
}

}  // namespace

TEST(StableString, SameTextSharesOneBlock) {
  stable_string a = intern(kivo::string_ref("sip:alice@example.org"));
  EXPECT_EQ(a.use_count(), 2);  // caller and pool
  stable_string b = intern(kivo::string_ref("sip:alice@example.org"));
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.use_count(), 3);
  {
    stable_string c = b;
    EXPECT_EQ(a.use_count(), 4);
  }
  EXPECT_EQ(a.use_count(), 3);
  EXPECT_EQ(a, "sip:alice@example.org");
  EXPECT_EQ(a.length(), 21);
  EXPECT_EQ(a.c_str()[21], '\0');
  stable_string w(kivo::string_ref("sip:alice@example.org"));
  EXPECT_EQ(w.data(), a.data());
}

TEST(StableString, EmptyTextIsTheConstantBlock) {
  stable_string a = intern(kivo::string_ref(""));
  stable_string d;
  EXPECT_EQ(a.data(), d.data());
  EXPECT_EQ(a.use_count(), 0);
  {
    stable_string c = a;
    EXPECT_EQ(c.use_count(), 0);
  }
  EXPECT_EQ(a.use_count(), 0);
  EXPECT_STREQ(a.c_str(), "");
  kivo::string empty;
  EXPECT_EQ(intern(empty).data(), d.data());
}

TEST(StableString, HitMovesHalfwayToTheFront) {
  int bucket;
  auto texts = same_bucket_texts("move-", 6, &bucket);
  std::vector<stable_string> held;
  for (auto& t : texts) held.push_back(intern(kivo::string_ref(t.c_str())));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(slot_of(bucket, held[i]), i);
  stable_string hit = intern(kivo::string_ref(texts[5].c_str()));
  EXPECT_EQ(hit.data(), held[5].data());
  // Slot 5 moves to slot 2; former slots 2..4 move to 3..5.
  int expect[6] = {0, 1, 3, 4, 5, 2};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(slot_of(bucket, held[i]), expect[i]) << i;
  // A hit in slot 0 stays.
  stable_string again = intern(kivo::string_ref(texts[0].c_str()));
  EXPECT_EQ(slot_of(bucket, held[0]), 0);
}

TEST(StableString, FullBucketEvictsTheLastSlot) {
  int bucket;
  auto texts = same_bucket_texts("evict-", 9, &bucket);
  std::vector<stable_string> held;
  for (int i = 0; i < 8; ++i) held.push_back(intern(kivo::string_ref(texts[i].c_str())));
  for (int i = 0; i < 8; ++i) ASSERT_GE(slot_of(bucket, held[i]), 0) << i;
  const stable_string& victim = held[7];
  ASSERT_EQ(slot_of(bucket, victim), 7);
  EXPECT_EQ(victim.use_count(), 2);
  stable_string ninth = intern(kivo::string_ref(texts[8].c_str()));
  EXPECT_EQ(slot_of(bucket, ninth), 7);
  EXPECT_EQ(slot_of(bucket, victim), -1);
  EXPECT_EQ(victim.use_count(), 1);  // the pool gave up its reference
  EXPECT_EQ(victim, texts[7].c_str());
  stable_string renewed = intern(kivo::string_ref(texts[7].c_str()));
  EXPECT_NE(renewed.data(), victim.data());
  EXPECT_EQ(renewed, victim);
}

TEST(StableString, HeapStringIsAdoptedWithoutCopy) {
  kivo::string s("adopted text of twenty");
  ASSERT_FALSE(s.is_inline());
  const char* buffer = s.data();
  stable_string st = intern(s);
  EXPECT_EQ(st.data(), buffer);
  EXPECT_TRUE(s.is_inline());
  EXPECT_EQ(s.length(), 0);
  EXPECT_EQ(st, "adopted text of twenty");
  EXPECT_EQ(st.use_count(), 2);
  // A pooled text is shared; the string keeps its own buffer.
  kivo::string t("adopted text of twenty");
  stable_string st2 = intern(t);
  EXPECT_EQ(st2.data(), buffer);
  EXPECT_EQ(t, "adopted text of twenty");

  kivo::string shortie("abc");
  stable_string st3 = intern(shortie);
  EXPECT_EQ(shortie, "abc");
  EXPECT_NE(static_cast<const void*>(st3.data()), static_cast<const void*>(shortie.data()));
  EXPECT_EQ(st3, "abc");
}

TEST(StableString, AdoptedBlockIsWipedWhenFreed) {
  static std::vector<std::string> freed;
  kivo::string s("secret-token-abcdefghijklmnop");
  s.reserve(200);
  s.resize(10);  // capacity far beyond the text
  const int bucket = kivo::hidden::stable_pool_bucket(s.ref());
  // Fill the bucket so that the adopted block lands in the last slot, then
  // push it out with one more new text: the last reference then frees it.
  std::vector<std::string> others;
  for (int i = 0; others.size() < 9; ++i) {
    std::string t = "push-" + std::to_string(i);
    if (kivo::hidden::stable_pool_bucket(kivo::string_ref(t.c_str())) == bucket) others.push_back(t);
  }
  for (int i = 0; i < 8; ++i) intern(kivo::string_ref(others[i].c_str()));
  {
    stable_string st = intern(s);
    EXPECT_EQ(st, "secret-tok");
    ASSERT_EQ(slot_of(bucket, st), 7);
    intern(kivo::string_ref(others[8].c_str()));
    EXPECT_EQ(st.use_count(), 1);
    freed.clear();
    kivo::hidden::free_hook = [](const void* p, size_t n) { freed.push_back(std::string(static_cast<const char*>(p), n)); };
  }
  kivo::hidden::free_hook = nullptr;
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].size(), 8u + 11u);
  EXPECT_EQ(freed[0], std::string(freed[0].size(), '\0'));
}

TEST(StableString, WideTextsHaveTheirOwnPool) {
  kivo::wstring w(u"résolveur");
  kivo::stable_wstring a = intern(kivo::wstring_ref(u"résolveur"));
  kivo::stable_wstring b = intern(w);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.length(), 9);
  EXPECT_EQ(a.use_count(), 3);
}

TEST(StableString, ConcurrentInterningAndRelease) {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 4000; ++i) {
        std::string text = "field-" + std::to_string((i * 7 + t) % 600);
        stable_string a = intern(kivo::string_ref(text.c_str()));
        stable_string b = a;
        kivo::string own(kivo::string_ref(text.c_str()));
        stable_string c = intern(own);
        if (!(a == text.c_str()) || !(c == b)) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}
