#include <gtest/gtest.h>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_error.h"
#include "kivo_exception.h"
#include "kivo_optional.h"
#include "kivo_result.h"
#include "kivo_string.h"

TEST(CoreApi, Smoke) {
  kivo::string s("abc");
  s.append("def").append(2, 'x');
  EXPECT_EQ(s, "abcdefxx");
  kivo::wstring w(u"hi");
  w.append(u" there");
  EXPECT_EQ(w, u"hi there");
  kivo::array<int> a;
  for (int i = 0; i < 10; ++i) a.push_back(i);
  EXPECT_EQ(a.size(), 10);
  kivo::array<kivo::string> strs{kivo::string("x"), kivo::string("y")};
  strs.push_back(strs[0]);
  EXPECT_EQ(strs[2], "x");
  kivo::array_map<kivo::string, int> m;
  m.insert_or_assign(kivo::string("b"), 2);
  m.insert_or_assign(kivo::string("a"), 1);
  EXPECT_EQ(*m.find(kivo::string_ref("a")), 1);
  kivo::optional<int> o;
  EXPECT_THROW(o.value(), kivo::optional_is_null_exception);
  kivo::result<int> r = kivo::failure(kivo::string("bad"));
  try {
    r.value("doing things");
    FAIL();
  } catch (const kivo::exception& e) {
    EXPECT_NE(e.describe().find("doing things"), kivo::npos) << e.describe().c_str();
  }
  kivo::auto_ptr<kivo::string> p(new kivo::string("owned"));
  EXPECT_EQ(*p, "owned");
  EXPECT_EQ(kivo::generic_error::domain().format(2), "GENERIC(2): Precondition Violation");
  kivo::critical_section cs;
  { kivo::critical_section_lock lock(cs); }
  EXPECT_THROW(kivo::raise_if(true, "boom", KIVO_HERE), kivo::general_exception);
}
