#include <gtest/gtest.h>

#include <thread>

#include "kivo_message.h"
#include "loop_support.h"
#include "platform/thread.h"

using loop_test::journal;
using loop_test::rec;

class Messages : public loop_test::loop_fixture {};

TEST_F(Messages, DestroyedSourceWithdrawsAllItsMessages) {
  journal j;
  {
    kivo::message::source s;
    s.post(rec(j, "now"));
    s.post_delayed(rec(j, "later"), 50);
    s.post_repeating(rec(j, "every"), 100);
  }
  EXPECT_EQ(j.deleted_unhandled, 3);
  advance(500);
  settle();
  EXPECT_TRUE(j.handled.empty());
}

TEST_F(Messages, SourcesOnlyWithdrawTheirOwn) {
  journal j;
  kivo::message::source a, b;
  a.post(rec(j, "a1"));
  b.post(rec(j, "b1"));
  a.post(rec(j, "a2"), &j);
  a.cancel_all();
  settle();
  EXPECT_EQ(j.handled, std::vector<std::string>{"b1"});
  EXPECT_EQ(j.deleted_unhandled, 2);
}

TEST_F(Messages, HolderPostsItsMessageOnce) {
  journal j;
  kivo::message::holder h;
  h.set(rec(j, "held"));
  h.post();
  EXPECT_FALSE(h.has_message());
  h.post();  // empty: nothing
  settle();
  EXPECT_EQ(j.handled, std::vector<std::string>{"held"});
}

TEST_F(Messages, HolderResetWithdrawsTheQueuedCopy) {
  journal j;
  kivo::message::holder h;
  h.set(rec(j, "queued"));
  h.post_delayed(30);
  h.set(rec(j, "replacement"));
  h.reset();
  EXPECT_EQ(j.deleted_unhandled, 2);
  advance(100);
  settle();
  EXPECT_TRUE(j.handled.empty());
  // Destroying a holder withdraws what it posted too.
  {
    kivo::message::holder g;
    g.set(rec(j, "gone"));
    g.post();
  }
  settle();
  EXPECT_TRUE(j.handled.empty());
  EXPECT_EQ(j.deleted_unhandled, 3);
}

namespace {
struct life {
  int* calls;
  int* destroyed;
  bool armed = true;
  life(int* c, int* d) : calls(c), destroyed(d) {}
  life(const life& o) : calls(o.calls), destroyed(o.destroyed), armed(o.armed) {}
  life(life&& o) noexcept : calls(o.calls), destroyed(o.destroyed), armed(o.armed) { o.armed = false; }
  ~life() {
    if (armed) ++*destroyed;
  }
  void operator()() const { ++*calls; }
};
}  // namespace

TEST_F(Messages, FunMessageTakesTheCallback) {
  int calls = 0, destroyed = 0;
  {
    kivo::callback<void()> cb(life(&calls, &destroyed));
    auto m = kivo::make_fun_message(KIVO_HERE, cb);
    EXPECT_TRUE(cb.empty());
    EXPECT_EQ(destroyed, 0);
    m->handle();
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(destroyed, 1);
  {
    kivo::callback<void()> cb(life(&calls, &destroyed));
    auto m = kivo::make_fun_message(KIVO_HERE, cb);
  }  // deleted unhandled
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(destroyed, 2);
  // Bound arguments and a plain function pointer.
  int seen = 0;
  kivo::callback<void(int)> add([&seen](int x) { seen += x; });
  auto m = kivo::make_fun_message(KIVO_HERE, add, 5);
  m->handle();
  EXPECT_EQ(seen, 5);
  static int g_seen = 0;
  auto n = kivo::make_fun_message(KIVO_HERE, +[](int a, int b) { g_seen = a * b; }, 6, 7);
  n->handle();
  EXPECT_EQ(g_seen, 42);
  EXPECT_EQ(n->where().line, __LINE__ - 3);
}

namespace {
// A route that forwards everything to the loop and counts what it saw, so the
// base post_work can be observed.
class forwarding_dispatcher : public kivo::message::dispatcher {
 public:
  int posts = 0;
  uint32_t post(kivo::auto_ptr<kivo::message>& m, uint32_t delay_ms, int32_t mode, const void* target,
                const void* key) override {
    ++posts;
    return kivo::message_loop::post(m, delay_ms, mode, target, key);
  }
  int32_t cancel_timer(uint32_t id) override { return kivo::message_loop::cancel_timer(id); }
  void cancel_all(const void* target) override { kivo::message_loop::cancel_all(target); }
  void cancel_key(const void* key) override { kivo::message_loop::cancel_key(key); }
  void cancel_target_key(const void* t, const void* k) override { kivo::message_loop::cancel_target_key(t, k); }
  kivo::shared_ptr<multi_thread_context> get_multi_thread_context() override {
    return kivo::message_loop::get_multi_thread_context();
  }
};
}  // namespace

TEST_F(Messages, BasePostWorkRunsBothInOrderOnTheRouteThread) {
  journal j;
  auto d = kivo::make_shared<forwarding_dispatcher>();
  uint32_t me = platform::thread_id();
  uint32_t work_thread = 0, done_thread = 0;
  d->kivo::message::dispatcher::post_work(rec(j, "work", [&] { work_thread = platform::thread_id(); }),
                                          rec(j, "done", [&] { done_thread = platform::thread_id(); }));
  EXPECT_EQ(d->posts, 2);
  settle();
  EXPECT_EQ(j.handled, (std::vector<std::string>{"work", "done"}));
  EXPECT_EQ(work_thread, me);
  EXPECT_EQ(done_thread, me);
  // A source with a dispatcher posts through it under its own address.
  kivo::message::source s(d);
  s.post(rec(j, "routed"));
  EXPECT_EQ(d->posts, 3);
  s.cancel_all();
  settle();
  EXPECT_EQ(j.handled.size(), 2u);
}

TEST_F(Messages, IdsAreConsecutiveFromOne) {
  journal j;
  std::vector<uint32_t> ids;
  for (int mode : {0, 1, 2, 0}) {
    auto m = rec(j, "x");
    ids.push_back(kivo::message_loop::post(m, 10, mode, &j, nullptr));
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));
  kivo::message_loop::cancel_all(&j);
  EXPECT_EQ(j.deleted_unhandled, 4);
}

TEST(MessagesWithoutLoop, PostDeletesTheMessage) {
  loop_test::drain_thread_queue();
  ASSERT_FALSE(kivo::message_loop::exists());
  journal j;
  kivo::message::source s;
  s.post(rec(j, "orphan"));
  EXPECT_EQ(j.deleted_unhandled, 1);
}
