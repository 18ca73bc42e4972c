#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_shared_ptr.h"

// Counts heap allocations made by this thread. The replacement covers every
// unaligned form of new and delete, because it applies to the whole test
// executable: a form left to the runtime would pair its allocation with our
// free (or the reverse).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static thread_local long t_allocations = 0;
void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

struct counted {
  static inline int alive = 0, copies = 0, destroyed = 0;
  int value;
  explicit counted(int v) : value(v) { ++alive; }
  counted(const counted& o) : value(o.value) {
    ++alive;
    ++copies;
  }
  counted(counted&& o) noexcept : value(o.value) { ++alive; }
  ~counted() {
    --alive;
    ++destroyed;
  }
  static void clear() { alive = copies = destroyed = 0; }
};

struct target {
  int sum = 0;
  int add(int x) {
    sum += x;
    return sum;
  }
};

long allocations_of(const std::function<void()>& f) {
  long before = t_allocations;
  f();
  return t_allocations - before;
}

}  // namespace

TEST(Callback, SmallFunctorsLiveInPlaceLargeOnTheHeap) {
  target t;
  struct row {
    const char* what;
    std::function<kivo::callback<int(int)>()> make;
    bool on_heap;
  };
  int64_t a = 1, b = 2, c = 3;
  std::array<int64_t, 5> big{1, 2, 3, 4, 5};  // 40 bytes
  std::vector<row> rows = {
      {"member", [&] { return kivo::callback<int(int)>(&t, &target::add); }, false},
      {"three words", [&] { return kivo::callback<int(int)>([a, b, c](int x) { return int(a + b + c) + x; }); }, false},
      {"plain function", [] { return kivo::callback<int(int)>(+[](int x) { return x * 2; }); }, false},
      {"40-byte capture", [&] { return kivo::callback<int(int)>([big](int x) { return int(big[4]) + x; }); }, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    kivo::callback<int(int)>* cb = nullptr;
    alignas(kivo::callback<int(int)>) unsigned char space[sizeof(kivo::callback<int(int)>)];
    long made = allocations_of([&] { cb = new (space) kivo::callback<int(int)>(r.make()); });
    EXPECT_EQ(made, r.on_heap ? 1 : 0);
    EXPECT_EQ(cb->allocated(), r.on_heap);
    kivo::callback<int(int)>* copy = nullptr;
    alignas(kivo::callback<int(int)>) unsigned char copy_space[sizeof(kivo::callback<int(int)>)];
    long copied = allocations_of([&] { copy = new (copy_space) kivo::callback<int(int)>(*cb); });
    EXPECT_EQ(copied, r.on_heap ? 1 : 0);
    EXPECT_EQ((*copy)(0) - t.sum, (*cb)(0) - t.sum);
    copy->~callback();
    long moved = allocations_of([&] {
      kivo::callback<int(int)> m(std::move(*cb));
      EXPECT_TRUE(cb->empty());
      *cb = std::move(m);
    });
    EXPECT_EQ(moved, 0);
    cb->~callback();
  }
  EXPECT_EQ(t.sum, 0);
}

TEST(Callback, FunctorDestroyedExactlyOnceAcrossMovesAndCopies) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "heap" : "in place");
    counted::clear();
    {
      std::array<int64_t, 6> pad{};
      kivo::callback<int()> a;
      if (big)
        a = kivo::callback<int()>([c = counted(7), pad] { return c.value + int(pad[0]); });
      else
        a = kivo::callback<int()>([c = counted(7)] { return c.value; });
      int alive_after_build = counted::alive;
      EXPECT_EQ(alive_after_build, 1);
      kivo::callback<int()> b(std::move(a));
      EXPECT_TRUE(a.empty());
      a.reset();  // destroying the moved-from callback does nothing
      EXPECT_EQ(counted::alive, 1);
      kivo::callback<int()> c(b);  // copy constructs the functor
      EXPECT_EQ(counted::copies, 1);
      EXPECT_EQ(counted::alive, 2);
      EXPECT_EQ(b(), 7);
      EXPECT_EQ(c(), 7);
      kivo::one_shot_callback<int()> once(std::move(b));
      EXPECT_TRUE(b.empty());
      EXPECT_EQ(counted::alive, 2);
      kivo::one_shot_callback<int()> once2(std::move(once));
      EXPECT_EQ(once2(), 7);
    }
    EXPECT_EQ(counted::alive, 0);
  }
}

TEST(Callback, OneShotTakesMoveOnlyCallables) {
  auto p = std::make_unique<int>(41);
  kivo::one_shot_callback<int(int)> f([p = std::move(p)](int x) { return *p + x; });
  kivo::one_shot_callback<int(int)> g(std::move(f));
  EXPECT_TRUE(f.empty());
  EXPECT_EQ(g(1), 42);
  kivo::one_shot_callback<void()> empty;
  EXPECT_FALSE(bool(empty));
}

TEST(SharedPtr, DisposeWithLastStrongFreeWithLastWeak) {
  counted::clear();
  kivo::weak_ptr<counted> w;
  {
    auto p = kivo::make_shared<counted>(5);
    EXPECT_EQ(p.use_count(), 1);
    EXPECT_EQ(p.control()->weak_count(), 1);
    w = kivo::weak_ptr<counted>(p);
    EXPECT_EQ(p.control()->weak_count(), 2);
    auto q = p;
    EXPECT_EQ(p.use_count(), 2);
    auto l = w.lock();
    ASSERT_TRUE(bool(l));
    EXPECT_EQ(l->value, 5);
  }
  EXPECT_EQ(counted::alive, 0);  // disposed while the weak pointer exists
  auto* info = w.control();
  EXPECT_EQ(info->use_count(), 0);
  EXPECT_EQ(info->weak_count(), 1);
  EXPECT_FALSE(bool(w.lock()));  // never revived
  EXPECT_EQ(info->use_count(), 0);
  EXPECT_EQ(info->weak_count(), 1);
  EXPECT_TRUE(w.expired());
  w.reset();  // frees the block (ASan reports a leak otherwise)
}

TEST(SharedPtr, SeparateObjectAndConversions) {
  counted::clear();
  struct base {
    virtual ~base() = default;
  };
  struct derived : base {
    counted c{3};
  };
  {
    kivo::shared_ptr<base> b(new derived);
    kivo::shared_ptr<base> b2;
    b2 = std::move(b);
    EXPECT_FALSE(bool(b));
    EXPECT_EQ(counted::alive, 1);
    auto d = kivo::static_pointer_cast<derived>(b2);
    EXPECT_EQ(d->c.value, 3);
    EXPECT_EQ(b2.use_count(), 2);
  }
  EXPECT_EQ(counted::alive, 0);
  kivo::shared_ptr<int> null;
  kivo::shared_ptr<int> n2(null);
  kivo::shared_ptr<int> n3(std::move(n2));
  EXPECT_EQ(n3.use_count(), 0);
  EXPECT_EQ(n3.control(), nullptr);
}

TEST(SharedPtr, ThrowingConstructorFreesTheBlock) {
  struct thrower {
    thrower() { throw 1; }
  };
  EXPECT_THROW(kivo::make_shared<thrower>(), int);  // ASan flags a leaked block
}

TEST(SharedPtr, LockRacesWithLastRelease) {
  // Many rounds of: one thread drops the last strong reference while others
  // try to promote weak pointers. A promotion either wins (and the object is
  // still whole) or sees null.
  for (int round = 0; round < 200; ++round) {
    auto p = kivo::make_shared<std::atomic<int>>(17);
    std::vector<kivo::weak_ptr<std::atomic<int>>> weaks(4, kivo::weak_ptr<std::atomic<int>>(p));
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&, i] {
        while (!go.load()) {
        }
        for (int k = 0; k < 50; ++k)
          if (auto s = weaks[i].lock())
            if (s->load() != 17) ++bad;
      });
    go = true;
    p.reset();
    for (auto& t : ts) t.join();
    EXPECT_EQ(bad.load(), 0);
    for (auto& w : weaks) EXPECT_FALSE(bool(w.lock()));
  }
}

TEST(Handle, LastCopyCallsOnce) {
  int calls = 0;
  {
    kivo::handle2 h = kivo::handle2::from_callback([&calls] { ++calls; });
    EXPECT_NE(h.id(), 0u);
    {
      kivo::handle2 copy = h;
      EXPECT_EQ(copy.id(), h.id());
    }
    EXPECT_EQ(calls, 0);
    kivo::handle2 moved(std::move(h));
    EXPECT_FALSE(bool(h));
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
  // A handle made from a shared pointer keeps the object alive.
  counted::clear();
  kivo::handle2 h;
  {
    auto p = kivo::make_shared<counted>(1);
    h = kivo::handle2(p);
  }
  EXPECT_EQ(counted::alive, 1);
  h.reset();
  EXPECT_EQ(counted::alive, 0);
}

TEST(Handle, DisposerReleasesLastFirstWithEmptiedSlots) {
  std::vector<int> order;
  struct owner : kivo::enable_handle2_disposer {
    using kivo::enable_handle2_disposer::dispose_handles;
  };
  auto* o = new owner;
  for (int i = 0; i < 3; ++i) o->keep(kivo::handle2::from_callback([&order, i] { order.push_back(i); }));
  // A cancellation that reaches back into the collector.
  o->keep(kivo::handle2::from_callback([&order, o] {
    order.push_back(o->kept());
  }));
  EXPECT_EQ(o->kept(), 4);
  delete o;
  EXPECT_EQ(order, (std::vector<int>{4, 2, 1, 0}));
}
