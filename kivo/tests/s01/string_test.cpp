#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "free_watch.h"
#include "kivo_exception.h"
#include "kivo_string.h"
#include "test_print.h"

using kivo::npos;
using kivo::string;
using kivo::string_ref;
using kivo::wstring;

namespace {
using kivo_test::s;
}  // namespace

TEST(String, DefaultIsInlineEmptyAndNulTerminated) {
  string a;
  EXPECT_TRUE(a.is_inline());
  EXPECT_EQ(a.length(), 0);
  EXPECT_EQ(a.capacity(), 3);
  EXPECT_EQ(a.c_str()[0], '\0');
  EXPECT_EQ(static_cast<const void*>(a.data()), static_cast<const void*>(reinterpret_cast<const char*>(&a) + 12));
  EXPECT_EQ(sizeof(string), 16u);
  EXPECT_EQ(sizeof(wstring), 16u);
}

TEST(String, GrowthSequenceByOneCharacter) {
  string a;
  std::vector<int32_t> caps{a.capacity()};
  for (int i = 0; i < 40; ++i) {
    a.append('x');
    if (a.capacity() != caps.back()) caps.push_back(a.capacity());
    ASSERT_EQ(a.c_str()[a.length()], '\0');
  }
  EXPECT_EQ(caps, (std::vector<int32_t>{3, 4, 6, 9, 13, 19, 28, 42}));
  EXPECT_EQ(s(a), std::string(40, 'x'));

  wstring w;
  std::vector<int32_t> wcaps{w.capacity()};
  for (int i = 0; i < 9; ++i) {
    w.append(u'y');
    if (w.capacity() != wcaps.back()) wcaps.push_back(w.capacity());
  }
  EXPECT_EQ(wcaps, (std::vector<int32_t>{1, 2, 3, 4, 6, 9}));
  EXPECT_EQ(w, u"yyyyyyyyy");
  EXPECT_EQ(w.c_str()[9], u'\0');
}

TEST(String, CountedFormsWithNonPositiveCounts) {
  string a("abc");
  a.assign(0, 'z');
  EXPECT_EQ(a, "");
  a.assign(-4, 'z');
  EXPECT_EQ(a, "");
  a.assign(5, 'z');
  EXPECT_EQ(a, "zzzzz");
  a.append(0, 'q').append(-1, 'q');
  EXPECT_EQ(a, "zzzzz");
  a.resize(-3, 'r');
  EXPECT_EQ(a, "");
  a.resize(4, 'r');
  EXPECT_EQ(a, "rrrr");
  a.resize(2);
  EXPECT_EQ(a, "rr");
}

TEST(String, ClampedPositionsAndCounts) {
  const string seven("abcdefg"), three("abc");
  EXPECT_EQ(string(seven, 5, 10), "fg");
  EXPECT_EQ(string(three, 5, 10), "");
  EXPECT_EQ(seven.substr(-3, 2), "ab");
  EXPECT_EQ(seven.substr(2, -1), "");
  EXPECT_EQ(seven.substr(2), "cdefg");

  struct edit {
    const char* what;
    int32_t pos, count;
    const char* expected;
  } cases[] = {
      {"erase", 2, 3, "abfg"},   {"erase", -5, 2, "cdefg"}, {"erase", 5, 100, "abcde"}, {"erase", 9, 1, "abcdefg"},
      {"insert", 3, 0, "abcXYdefg"}, {"insert", -1, 0, "XYabcdefg"}, {"insert", 99, 0, "abcdefgXY"},
      {"replace", 1, 3, "aXYefg"}, {"replace", 5, 99, "abcdeXY"}, {"replace", 0, 0, "XYabcdefg"},
      {"replace", 2, 1, "abXYdefg"},
  };
  for (const auto& c : cases) {
    string t(seven);
    const std::string w = c.what;
    if (w == "erase") t.erase(c.pos, c.count);
    else if (w == "insert") t.insert(c.pos, "XY");
    else t.replace(c.pos, c.count, "XY");
    EXPECT_EQ(s(t), c.expected) << c.what << " " << c.pos << " " << c.count;
    EXPECT_EQ(t.c_str()[t.length()], '\0');
  }
  string f(seven);
  f.replace(1, 2, 4, '-');
  EXPECT_EQ(f, "a----defg");
  f.insert(0, 2, '+');
  EXPECT_EQ(f, "++a----defg");
}

TEST(String, SelfAliasingAppendAssignInsertReplace) {
  // Append of itself, inline source forcing reallocation, and heap source forcing reallocation.
  for (const char* start : {"ab", "abc", "0123456789"}) {
    string a(start);
    while (a.capacity() > a.length() * 2) a.append('.');  // make sure the append must reallocate
    const std::string before = s(a);
    a.append(a);
    EXPECT_EQ(s(a), before + before);
    a.append(a.ref().sub(1, 3));
    EXPECT_EQ(s(a), before + before + (before + before).substr(1, 3));
  }
  string b("hello world");
  b.insert(0, b.ref().sub(6));
  EXPECT_EQ(b, "worldhello world");
  b.replace(5, 5, b.ref().sub(0, 2));
  EXPECT_EQ(b, "worldwo world");
  b.assign(b.ref().sub(8));
  EXPECT_EQ(b, "world");
  b.assign(b, 1, 2);
  EXPECT_EQ(b, "or");
}

TEST(String, CapacityLimit) {
  string a("keep");
  try {
    a.reserve(0x7FFFFFF7);
    FAIL() << "no exception";
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(string(e.message_view()), "Requested capacity too large");
    EXPECT_STREQ(e.where().file_name(), "kivo_string.cpp");
  }
  EXPECT_EQ(a, "keep");
  EXPECT_THROW(a.append(0x7FFFFFF6, 'x'), kivo::general_exception);  // 4 + 0x7FFFFFF6 > limit
  EXPECT_EQ(a, "keep");

  // The largest capacity passes the check: the allocation of capacity + 9
  // bytes is asked for (and refused here, so nothing is really allocated).
  static size_t asked = 0;
  kivo::hidden::allocate_hook = [](size_t n) {
    asked = n;
    return false;
  };
  EXPECT_THROW(a.reserve(0x7FFFFFF6), kivo::out_of_memory_exception);
  EXPECT_EQ(asked, size_t{0x7FFFFFF6} + 9);
  wstring w;
  EXPECT_THROW(w.reserve(0x3FFFFFFA), kivo::out_of_memory_exception);
  EXPECT_EQ(asked, 2 * size_t{0x3FFFFFFA} + 10);
  kivo::hidden::allocate_hook = nullptr;
  EXPECT_THROW(w.reserve(0x3FFFFFFB), kivo::general_exception);
  EXPECT_EQ(a, "keep");
}

TEST(String, ReleasedBuffersAreZeroedWholly) {
  test::free_watch watch;
  const char* heap_data;
  {
    string a("a secret that lives on the heap");
    a.reserve(100);
    heap_data = a.data();
    a.append(" more");
  }
  const auto* block = watch.find(heap_data - 8);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 100u + 9);
  EXPECT_TRUE(block->all_zero());

  // Regrowth and move-assignment over a heap buffer release it wiped as well.
  watch.blocks.clear();
  string b("0123456789");
  const char* first = b.data();
  const int32_t first_cap = b.capacity();
  b.append("abcdefghij");
  ASSERT_NE(watch.find(first - 8), nullptr);
  EXPECT_EQ(watch.find(first - 8)->size, static_cast<size_t>(first_cap) + 9);
  EXPECT_TRUE(watch.find(first - 8)->all_zero());
  const char* second = b.data();
  b = string("x");
  ASSERT_NE(watch.find(second - 8), nullptr);
  EXPECT_TRUE(watch.find(second - 8)->all_zero());

  wstring w(u"wide text on the heap");
  const char16_t* wd = w.data();
  const int32_t wcap = w.capacity();
  w.~wstring();
  new (&w) wstring();
  const auto* wblock = watch.find(reinterpret_cast<const char*>(wd) - 8);
  ASSERT_NE(wblock, nullptr);
  EXPECT_EQ(wblock->size, 2 * static_cast<size_t>(wcap) + 10);
  EXPECT_TRUE(wblock->all_zero());
}

TEST(String, DestroyedStringsArePoisoned) {
  for (const char* text : {"ab", "a longer text on the heap"}) {
    const auto bytes = test::bytes_after_destruction<string>([&](string& x) { x.assign(text); });
    EXPECT_EQ(test::read_at<uintptr_t>(bytes, 0), ~uintptr_t(0));
    EXPECT_EQ(test::read_at<int32_t>(bytes, 8), 0x7FFFFFFE);
    EXPECT_EQ(test::read_at<int32_t>(bytes, 12), 0x3FFFFFFF);
  }
  const auto wbytes = test::bytes_after_destruction<wstring>([](wstring& x) { x.assign(u"wide"); });
  EXPECT_EQ(test::read_at<uintptr_t>(wbytes, 0), ~uintptr_t(0));
  EXPECT_EQ(test::read_at<int32_t>(wbytes, 8), 0x7FFFFFFE);
}

TEST(String, MoveAndSwapKeepDataInsideOwnObject) {
  string inl("ab"), heap("a text that needs the heap");
  const char* heap_data = heap.data();
  string moved(std::move(heap));
  EXPECT_EQ(moved.data(), heap_data);
  EXPECT_TRUE(heap.is_inline());
  EXPECT_EQ(heap, "");
  string moved_inline(std::move(inl));
  EXPECT_TRUE(moved_inline.is_inline());
  EXPECT_EQ(moved_inline, "ab");

  moved.swap(moved_inline);
  EXPECT_TRUE(moved.is_inline());
  EXPECT_EQ(moved, "ab");
  EXPECT_EQ(moved_inline.data(), heap_data);
  EXPECT_EQ(moved_inline, "a text that needs the heap");

  string x("xy"), y("z");
  x.swap(y);
  EXPECT_TRUE(x.is_inline() && y.is_inline());
  EXPECT_EQ(x, "z");
  EXPECT_EQ(y, "xy");

  wstring w1(u"w"), w2(u"a long wide text");
  w1.swap(w2);
  EXPECT_TRUE(w2.is_inline());
  EXPECT_EQ(w2, u"w");
  EXPECT_EQ(w1, u"a long wide text");
}

TEST(String, Searches) {
  const string t("xabcXABCabc");
  EXPECT_EQ(string("xabc").find_ignore_case("ABC"), 1);
  EXPECT_EQ(t.find_ignore_case("ABC", 2), 5);
  EXPECT_EQ(t.find_ignore_case("abd"), npos);
  EXPECT_EQ(t.rfind_ignore_case("ABC"), 8);
  EXPECT_EQ(t.rfind_ignore_case("ABC", 7), 5);
  EXPECT_EQ(t.rfind("abc"), 8);
  EXPECT_EQ(t.rfind("abc", 7), 1);
  EXPECT_EQ(t.rfind("abc", -1), npos);
  EXPECT_EQ(t.rfind('X'), 4);
  EXPECT_EQ(t.rfind('x', 100), 0);
  EXPECT_EQ(string().rfind('a'), npos);
  EXPECT_EQ(string().rfind('\0'), npos);
  EXPECT_EQ(t.find_first_of("cB"), 3);
  EXPECT_EQ(t.find_first_of("cB", 4), 6);
  EXPECT_EQ(t.find_first_of("qz"), npos);
  EXPECT_EQ(wstring(u"xABC").find_ignore_case(u"abc"), 1);
}

TEST(String, ComparisonAndOrder) {
  EXPECT_TRUE(string("abc") == string_ref("abc"));
  EXPECT_FALSE(string("abc") == string_ref("abcd"));
  EXPECT_FALSE(string("abc") == string_ref("abd"));
  struct { const char* a; const char* b; int order; } cases[] = {
      {"ab", "abc", -1}, {"ab", "b", -1}, {"b", "ab", 1}, {"", "", 0}, {"", "a", -1}, {"abc", "abc", 0},
      {"\x7f", "\x80", -1},  // unsigned bytes
      {"a\xff", "a\x01", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo::compare(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(String, WideEqualsIgnoreCase) {
  EXPECT_TRUE(kivo::equals_ignore_case(kivo::wstring_ref(u""), kivo::wstring_ref(u"")));
  EXPECT_TRUE(kivo::equals_ignore_case(kivo::wstring_ref(u"C:\\Path\\File.TXT"), kivo::wstring_ref(u"c:\\path\\file.txt")));
  EXPECT_FALSE(kivo::equals_ignore_case(kivo::wstring_ref(u"abc"), kivo::wstring_ref(u"abcd")));
  EXPECT_FALSE(kivo::equals_ignore_case(kivo::wstring_ref(u"abc"), kivo::wstring_ref(u"abd")));
  EXPECT_TRUE(kivo::equals_ignore_case(u'Q', u'q'));
  EXPECT_FALSE(kivo::equals_ignore_case(u'Q', u'r'));
}

TEST(String, ReplaceAll) {
  struct { const char* text; const char* what; const char* with; const char* expected; bool ignore_case; } cases[] = {
      {"aa", "a", "aa", "aaaa", false},
      {"abcabc", "bc", "", "aa", false},
      {"abc", "", "x", "abc", false},
      {"", "a", "b", "", false},
      {"xAbyaBz", "ab", "-", "x-y-z", true},
      {"xAbyaBz", "ab", "-", "xAbyaBz", false},
      {"aAa", "a", "Aa", "AaAaAa", true},
  };
  for (const auto& c : cases) {
    string t(c.text);
    if (c.ignore_case) t.replace_all_ignore_case(c.what, c.with);
    else t.replace_all(c.what, c.with);
    EXPECT_EQ(s(t), c.expected) << c.text << " " << c.what << " " << c.with;
  }
  wstring w(u"a-b-c");
  w.replace_all(u"-", u"--");
  EXPECT_EQ(w, u"a--b--c");
  // The search and replacement texts may be views into the string itself.
  string self("abab");
  self.replace_all(self.ref().sub(0, 2), self.ref().sub(1, 3));
  EXPECT_EQ(self, "babbab");
}

TEST(String, AppendUint16BigEndian) {
  string b;
  b.append_uint16_be(0x1234).append_uint16_be(0);
  ASSERT_EQ(b.length(), 4);
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x12);
  EXPECT_EQ(static_cast<unsigned char>(b[1]), 0x34);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);
}

TEST(String, AppendUint32BigEndian) {
  string b("x");
  b.append_uint32_be(0x89ABCDEFu).append_uint32_be(0x00000100u);
  const unsigned char expected[] = {'x', 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x01, 0x00};
  ASSERT_EQ(b.length(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(static_cast<unsigned char>(b[i]), expected[i]) << i;
}

TEST(Views, NullBecomesEmptyLiteralAndMoveEmptiesSource) {
  string_ref n(nullptr, 5);
  EXPECT_EQ(n.data(), kivo::empty_literal);
  EXPECT_EQ(n.count(), 0);
  string_ref v("hello");
  string_ref w(std::move(v));
  EXPECT_EQ(w.count(), 5);
  EXPECT_EQ(v.data(), kivo::empty_literal);
  EXPECT_EQ(v.count(), 0);
  EXPECT_EQ(string_ref(std::string_view("abc", 2)), "ab");
  EXPECT_EQ(string_ref(" \t a b\r\n").trim(), "a b");
  EXPECT_EQ(kivo::array_const_ref<uint32_t>::compare(std::vector<uint32_t>{1, 0x80000000u}, std::vector<uint32_t>{1, 2}), 1);
  EXPECT_EQ(kivo::array_const_ref<uint32_t>::compare(std::vector<uint32_t>{1}, std::vector<uint32_t>{1, 2}), -1);
}

namespace {
// Applies the same random edits to our string and to a std::basic_string
// model (positions and counts clamped as ours clamps them) and compares.
template <class S, class Ch>
void random_edits_agree(unsigned seed) {
  using model_t = std::basic_string<Ch>;
  std::mt19937 rng(seed);
  S ours;
  model_t model;
  auto clamp_pos = [&](int32_t p) { return std::clamp<int32_t>(p, 0, static_cast<int32_t>(model.size())); };
  auto clamp_count = [&](int32_t c, int32_t p) { return std::clamp<int32_t>(c, 0, static_cast<int32_t>(model.size()) - p); };
  auto rand_text = [&] {
    model_t t;
    for (int n = rng() % 12; n > 0; --n) t.push_back(static_cast<Ch>('a' + rng() % 26));
    return t;
  };
  for (int step = 0; step < 3000; ++step) {
    const int32_t p = static_cast<int32_t>(rng() % 40) - 5, c = static_cast<int32_t>(rng() % 20) - 3;
    switch (rng() % 9) {
      case 0: {
        const model_t t = rand_text();
        ours.append(kivo::array_const_ref<Ch>(t.data(), static_cast<int32_t>(t.size())));
        model += t;
        break;
      }
      case 1: {
        const model_t t = rand_text();
        const int32_t cp = clamp_pos(p);
        ours.insert(p, kivo::array_const_ref<Ch>(t.data(), static_cast<int32_t>(t.size())));
        model.insert(static_cast<size_t>(cp), t);
        break;
      }
      case 2: {
        const int32_t cp = clamp_pos(p);
        ours.erase(p, c);
        model.erase(static_cast<size_t>(cp), static_cast<size_t>(clamp_count(c, cp)));
        break;
      }
      case 3: {  // replace by a piece of itself
        const int32_t cp = clamp_pos(p), cc = clamp_count(c, cp);
        const int32_t sp = clamp_pos(static_cast<int32_t>(rng() % 30)), sc = clamp_count(static_cast<int32_t>(rng() % 8), sp);
        const model_t piece = model.substr(static_cast<size_t>(sp), static_cast<size_t>(sc));
        ours.replace(p, c, ours.ref().sub(sp, sc));
        model.replace(static_cast<size_t>(cp), static_cast<size_t>(cc), piece);
        break;
      }
      case 4: {
        const int32_t n = static_cast<int32_t>(rng() % 60) - 5;
        ours.resize(n, static_cast<Ch>('#'));
        model.resize(static_cast<size_t>(std::max(n, 0)), static_cast<Ch>('#'));
        break;
      }
      case 5: {  // append a piece of itself
        const int32_t sp = clamp_pos(p), sc = clamp_count(c, sp);
        const model_t piece = model.substr(static_cast<size_t>(sp), static_cast<size_t>(sc));
        ours.append(ours.ref().sub(sp, sc));
        model += piece;
        break;
      }
      case 6: {
        const int32_t cp = clamp_pos(p);
        ours.replace(p, c, 3, static_cast<Ch>('='));
        model.replace(static_cast<size_t>(cp), static_cast<size_t>(clamp_count(c, cp)), 3, static_cast<Ch>('='));
        break;
      }
      case 7: {
        const int32_t cp = clamp_pos(p);
        ours = ours.substr(p, c);
        model = model.substr(static_cast<size_t>(cp), static_cast<size_t>(clamp_count(c, cp)));
        break;
      }
      case 8:
        if (model.size() > 200) {
          ours.assign(0, static_cast<Ch>('x'));
          model.clear();
        }
        break;
    }
    ASSERT_EQ(model_t(ours.data(), static_cast<size_t>(ours.length())), model) << "step " << step;
    ASSERT_EQ(ours.data()[ours.length()], Ch()) << "step " << step;
    ASSERT_GE(ours.capacity(), ours.length());
  }
}
}  // namespace

TEST(String, RandomEditsAgreeWithStdModel) {
  for (unsigned seed : {1u, 2u, 3u}) {
    random_edits_agree<string, char>(seed);
    random_edits_agree<wstring, char16_t>(seed);
  }
}
