#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "free_watch.h"
#include "kivo_array.h"
#include "kivo_critical_section.h"
#include "kivo_error.h"
#include "kivo_exception.h"
#include "kivo_result.h"
#include "kivo_string.h"
#include "test_print.h"

using kivo::string;

namespace {
std::string text(const string& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }
const kivo::location at_a("C:\\src\\kivo\\a.cpp", 10), at_b("/src/b.cpp", 20), at_raise("dir/raise.cpp", 7);
}  // namespace

TEST(ErrorDomain, GenericTextsAndFormat) {
  const auto& d = kivo::generic_error::domain();
  EXPECT_EQ(&d, &kivo::generic_error::domain());
  EXPECT_EQ(d.name(), "GENERIC");
  struct { int32_t code; const char* text; } cases[] = {
      {0, "No Error"},       {1, "Out of Memory"},  {2, "Precondition Violation"}, {3, "Subcomponent Failure"},
      {4, "Syntax Error"},   {5, "Protocol Error"}, {6, "!!!"},                    {-1, "!!!"},
  };
  for (const auto& c : cases) {
    string out("x");
    d.describe(c.code, out);
    EXPECT_EQ(text(out), std::string("x") + c.text) << c.code;
  }
  EXPECT_EQ(d.format(2), "GENERIC(2): Precondition Violation");
  EXPECT_EQ(d.format(-1), "GENERIC(-1): !!!");
}

TEST(ErrorStack, EntryAndStackTexts) {
  kivo::error_stack stack;
  stack.push(kivo::generic_error::syntax_error, kivo::generic_error::domain(), at_a, string("bad token"));
  stack.push(kivo::generic_error::subcomponent_failure, kivo::generic_error::domain(), at_b);
  EXPECT_EQ(text(stack[0].to_string()), "GENERIC(4): Syntax Error\nIn a.cpp:10\nNote: bad token");
  EXPECT_EQ(text(stack[1].to_string()), "GENERIC(3): Subcomponent Failure\nIn b.cpp:20");
  EXPECT_EQ(text(stack.to_string()),
            "GENERIC(4): Syntax Error\nIn a.cpp:10\nNote: bad token\nGENERIC(3): Subcomponent Failure\nIn b.cpp:20");
  EXPECT_EQ(text(stack.to_string_newest_first()),
            "GENERIC(3): Subcomponent Failure\nIn b.cpp:20\nGENERIC(4): Syntax Error\nIn a.cpp:10\nNote: bad token");

  kivo::error_stack other;
  other.push(0, kivo::generic_error::domain(), kivo::location());
  other.append(stack);
  other.insert(1, kivo::error_entry{5, &kivo::generic_error::domain(), at_raise, string()});
  ASSERT_EQ(other.size(), 4);
  EXPECT_EQ(other[0].code, 0);
  EXPECT_EQ(other[1].code, 5);
  EXPECT_EQ(other[2].code, 4);
  EXPECT_EQ(other[3].code, 3);
  EXPECT_EQ(text(other[0].to_string()), "GENERIC(0): No Error\nIn :0");
}

TEST(Error, RecordText) {
  kivo::error e{string("Registration"), 0, 403, string("Forbidden"), string()};
  EXPECT_EQ(text(e.to_string()), "Registration:403\nForbidden");
  e.note = string("retry later");
  EXPECT_EQ(text(e.to_string()), "Registration:403\nForbidden\nretry later");
  e.description = string();
  e.code = -2;
  EXPECT_EQ(text(e.to_string()), "Registration:-2\nretry later");
}

TEST(Exception, DescribeWithContextEntries) {
  try {
    try {
      kivo::raise_general("Something broke", at_raise);
    } catch (kivo::exception& e) {
      e.add_context(at_a, "doing A");
      throw;
    }
  } catch (kivo::general_exception& e) {
    EXPECT_EQ(text(e.describe()), "Something broke [raise.cpp:7]\n.. while doing A [a.cpp:10]");
    kivo::general_exception copy(e);
    copy.add_context(at_b, "doing B");  // the chain is shared by all copies
    EXPECT_EQ(text(e.describe()), "Something broke [raise.cpp:7]\n.. while doing A [a.cpp:10]\n.. while doing B [b.cpp:20]");
    EXPECT_EQ(copy.message_view().data(), e.message_view().data());
    EXPECT_EQ(e.context_count(), 2);
  }
  kivo::general_exception plain("no context");
  EXPECT_EQ(text(plain.describe()), "no context [:0]");
  plain.set_location(kivo::location("x/y/z.cpp", 99));
  EXPECT_EQ(text(plain.describe()), "no context [z.cpp:99]");
  EXPECT_EQ(text(kivo::out_of_memory_exception().what_text()), "Out of memory");
  EXPECT_EQ(text(kivo::optional_is_null_exception().what_text()), "Optional value is null");
}

TEST(Exception, LastCopyReleasesMessageAndContextWiped) {
  test::free_watch watch;
  const char* message_data;
  {
    kivo::general_exception first("a message long enough to live on the heap");
    first.add_context(at_a, "a context text long enough to live on the heap");
    message_data = first.message_view().data();
    {
      kivo::general_exception copy(first);
      kivo::general_exception assigned("another message that is long enough too");
      assigned = copy;  // gives up its own message
    }
    // The message and the chain are shared: the copies' end freed neither.
    EXPECT_EQ(watch.find(message_data - 8), nullptr);
    ASSERT_EQ(watch.blocks.size(), 1u);  // the replaced message only
    EXPECT_EQ(text(first.describe()),
              "a message long enough to live on the heap [:0]\n.. while a context text long enough to live on the heap "
              "[a.cpp:10]");
    watch.blocks.clear();
  }
  // The last owner released the message and the context text, both wiped.
  ASSERT_NE(watch.find(message_data - 8), nullptr);
  EXPECT_EQ(watch.blocks.size(), 2u);
  for (const auto& b : watch.blocks) EXPECT_TRUE(b.all_zero()) << b.size;
}

TEST(Exception, FrameTextsAndRecursionCollapsing) {
  kivo::general_exception e("m");
  EXPECT_EQ(e.frames().frame_texts().size(), 0);  // nothing captured
  const void* x = reinterpret_cast<const void*>(uintptr_t{0xABCDEF12});
  const void* y = reinterpret_cast<const void*>(uintptr_t{0x00007FF612345678});
  struct { std::vector<const void*> frames; std::string tail; } cases[] = {
      {{x, x, x, y},
       "\n.. from @0x00000000ABCDEF12 (3 recursions)\n.. from @0x00007FF612345678"},
      {{y, x, x}, "\n.. from @0x00007FF612345678\n.. from @0x00000000ABCDEF12 (2 recursions)"},
      {{x, y, x}, "\n.. from @0x00000000ABCDEF12\n.. from @0x00007FF612345678\n.. from @0x00000000ABCDEF12"},
      {{x, nullptr, y}, "\n.. from @0x00000000ABCDEF12"},  // stops at the first empty slot
  };
  for (const auto& c : cases) {
    kivo::general_exception f("m");
    f.set_location(at_a);
    for (size_t i = 0; i < c.frames.size(); ++i) f.frames().frames[i] = c.frames[i];
    EXPECT_EQ(text(f.describe()), "m [a.cpp:10]" + c.tail);
  }
  kivo::general_exception full("m");
  for (auto& slot : full.frames().frames) slot = x;
  EXPECT_EQ(full.frames().frame_texts().size(), 25);
  EXPECT_EQ(text(full.describe()), "m [:0]\n.. from @0x00000000ABCDEF12 (25 recursions)");
}

TEST(Exception, DescribeNeverRaises) {
  struct failing : kivo::exception {
    void what(string&) const override { throw kivo::general_exception("inner"); }
  };
  EXPECT_EQ(text(failing().describe()), "<exception while getting description>");
}

TEST(Result, ValueOfFailedResultDescribesErrorAndCaller) {
  kivo::result<int> good(5);
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(good.value("reading"), 5);
  EXPECT_THROW(good.error(), kivo::optional_is_null_exception);

  kivo::result<int> bad = kivo::failure(string("disk full"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "disk full");
  try {
    bad.value("Failed to create table");
    FAIL();
  } catch (const kivo::result<int>::result_exception& e) {
    EXPECT_EQ(e.error(), "disk full");
    const std::string at = text(kivo::hidden::result_module_location().to_string());
    EXPECT_EQ(at.rfind("kivo_result.cpp:", 0), 0u);
    EXPECT_EQ(text(e.describe()), "Assertion failed, result was not OK! Error: disk full [" + at +
                                      "]\n.. while Failed to create table [" + at + "]");
  }
  // It is a runtime exception.
  EXPECT_THROW(bad.value("x"), kivo::runtime_exception);
}

TEST(CriticalSectionLock, RecursiveAndLeftWhenExceptionPasses) {
  kivo::critical_section cs;
  {
    kivo::critical_section_lock outer(cs);
    kivo::critical_section_lock inner(cs);  // the owner may enter again
  }
  try {
    kivo::critical_section_lock lock(cs);
    kivo::raise_general("leave anyway", KIVO_HERE);
  } catch (const kivo::general_exception&) {
  }
  std::atomic<bool> entered{false};
  std::thread t([&] {
    entered = cs.try_enter();
    if (entered) cs.leave();
  });
  t.join();
  EXPECT_TRUE(entered);
}
