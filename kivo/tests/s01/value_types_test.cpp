#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "free_watch.h"
#include "kivo_auto_ptr.h"
#include "kivo_exception.h"
#include "kivo_optional.h"
#include "kivo_string.h"
#include "kivo_variant.h"
#include "test_print.h"

using kivo::string;

TEST(Optional, EmptyReadsRaiseAndSwapCases) {
  kivo::optional<string> a;
  const kivo::optional<string>& ca = a;
  try {
    a.value();
    FAIL();
  } catch (const kivo::optional_is_null_exception& e) {
    EXPECT_EQ(e.what_text(), "Optional value is null");
    EXPECT_STREQ(e.where().file_name(), "kivo_optional.cpp");
  }
  EXPECT_THROW(ca.value(), kivo::optional_is_null_exception);

  kivo::optional<string> b(string("bee"));
  a.swap(b);  // one engaged
  EXPECT_FALSE(b.has_value());
  EXPECT_EQ(a.value(), "bee");
  b.emplace("see");
  a.swap(b);  // both engaged
  EXPECT_EQ(a.value(), "see");
  EXPECT_EQ(b.value(), "bee");
  b.reset();
  b.swap(a);  // other engaged
  EXPECT_EQ(b.value(), "see");
  EXPECT_FALSE(a.has_value());
  EXPECT_EQ(a.value_or(string("dflt")), "dflt");
  a = string("x");
  EXPECT_EQ(*a, "x");
  a = kivo::nullopt;
  EXPECT_FALSE(a);

  kivo::optional<bool> flag(false);
  EXPECT_TRUE(flag.has_value());
  EXPECT_FALSE(flag.value());
}

TEST(AutoPtr, DeletesThroughVirtualDestructorAndMoves) {
  static int destroyed = 0;
  struct base {
    virtual ~base() = default;
  };
  struct derived : base {
    ~derived() override { ++destroyed; }
  };
  destroyed = 0;
  {
    kivo::auto_ptr<base> p(new derived);
    kivo::auto_ptr<base> q(std::move(p));
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_TRUE(q);
    base* raw = q.get();
    q.reset(raw);  // the same object: kept
    EXPECT_EQ(destroyed, 0);
    kivo::auto_ptr<derived> d = kivo::make_auto<derived>();
    q = std::move(d);  // the previous pointee goes
    EXPECT_EQ(destroyed, 1);
    delete q.release();
    EXPECT_EQ(destroyed, 2);
    q.reset(new derived);
  }
  EXPECT_EQ(destroyed, 3);
}

namespace {
// The five SQL value alternatives of the storage layer.
struct null_value {
  bool operator==(const null_value&) const { return true; }
};
using sql_value = kivo::variant<null_value, int64_t, double, kivo::array_const_ref<uint8_t>, string>;

struct throws_on_build {
  throws_on_build() { throw kivo::general_exception("no"); }
  bool operator==(const throws_on_build&) const { return true; }
};
}  // namespace

TEST(Variant, AlternativesAssignmentAndAccess) {
  EXPECT_EQ(sql_value::npos, 5);
  sql_value v;
  EXPECT_EQ(v.index(), 0);
  v = int64_t{42};
  EXPECT_EQ(v.index(), 1);
  EXPECT_EQ(v.get<int64_t>(), 42);
  EXPECT_THROW(v.get<double>(), kivo::general_exception);
  EXPECT_EQ(v.get_if<string>(), nullptr);
  v = string("text in the variant, long enough for the heap");
  EXPECT_EQ(v.index(), 4);
  sql_value copy(v);
  EXPECT_TRUE(copy == v);
  sql_value moved(std::move(copy));
  EXPECT_EQ(moved.get<4>(), "text in the variant, long enough for the heap");
  EXPECT_EQ(copy.index(), 4);  // moved-from alternative stays active
  EXPECT_EQ(copy.get<string>(), "");
  moved = sql_value(2.5);  // different alternative: destroy, then move-construct
  EXPECT_EQ(moved.index(), 2);
  const int kind = moved.visit([](const auto& x) -> int { return sizeof(x) == sizeof(double) ? 8 : 0; });
  EXPECT_EQ(kind, 8);
  EXPECT_FALSE(moved == v);
}

TEST(Variant, ValuelessAfterFailedBuildAndWipedText) {
  kivo::variant<int, throws_on_build> t(7);
  EXPECT_THROW(t.emplace<throws_on_build>(), kivo::general_exception);
  EXPECT_EQ(t.index(), 2);  // valueless
  EXPECT_TRUE(t.valueless());
  EXPECT_THROW(t.visit([](auto&) {}), kivo::general_exception);
  t = 3;  // a valueless variant can be given a value again
  EXPECT_EQ(t.get<int>(), 3);

  test::free_watch watch;
  const char* text_data;
  {
    sql_value v(string("a secret text that lives on the heap"));
    text_data = v.get<string>().data();
  }
  const auto* block = watch.find(text_data - 8);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(block->all_zero());

  // After destruction the index reads n.
  const auto bytes = test::bytes_after_destruction<sql_value>([](sql_value& x) { x = string("s"); });
  EXPECT_EQ(bytes[sizeof(sql_value) - 8], 5);  // index byte behind 16 bytes of storage
}
