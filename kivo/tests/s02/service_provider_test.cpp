// The service registry: bundles, locators and their parent chain, the two
// start phases, first-registration-wins, failures, and the lazy value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_exception.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "kivo_service_provider.h"
#include "kivo_thread.h"
#include "platform/message_window.h"

namespace {

std::vector<std::string> journal;

// The context entries an exception gained on its way out, oldest first.
std::vector<std::string> context_texts(const kivo::exception& e) {
  std::vector<std::string> out;
  const std::string text(e.describe().view());
  for (size_t at = text.find("\n.. while "); at != std::string::npos; at = text.find("\n.. while ", at + 1)) {
    const size_t begin = at + 10;
    const std::string line = text.substr(begin, text.find('\n', begin) - begin);
    out.push_back(line.substr(0, line.rfind(" [")));
  }
  return out;
}

class A : public kivo::service_base {
 public:
  virtual std::string who() const = 0;
};
class B : public kivo::service_base {
 public:
  virtual std::string which() const = 0;
};
class C : public kivo::service_base {};
class Later : public kivo::service_base {};

// Records its life in the journal: "new X", "deps X", "started X", "gone X".
class recorded {
 public:
  explicit recorded(std::string name) : name_(std::move(name)) { journal.push_back("new " + name_); }
  ~recorded() { journal.push_back("gone " + name_); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class A1 : public A, recorded {
 public:
  A1() : recorded("A1") {}
  std::string who() const override { return "A1"; }

 protected:
  void acquire_dependencies(const kivo::service_resolver*) override { journal.push_back("deps A1"); }
  void services_started() override { journal.push_back("started A1"); }
};
class A2 : public A, recorded {
 public:
  A2() : recorded("A2") {}
  std::string who() const override { return "A2"; }
};
class B1 : public B, recorded {
 public:
  B1() : recorded("B1") {}
  std::string which() const override { return "B1"; }
};
// One object behind two interfaces (two service_base parts).
class AB : public A, public B, recorded {
 public:
  AB() : recorded("AB") {}
  std::string who() const override { return "AB"; }
  std::string which() const override { return "AB"; }

 protected:
  void acquire_dependencies(const kivo::service_resolver* r) override {
    journal.push_back("deps AB");
    self_a = r->get<A>();
  }
  void services_started() override { journal.push_back("started AB"); }

 public:
  kivo::weak_ptr<A> self_a;
};
// Looks up A and an interface that only a later stage registers.
class C1 : public C, recorded {
 public:
  C1() : recorded("C1") {}
  kivo::weak_ptr<A> a;
  kivo::weak_ptr<Later> later;
  std::string a_at_start;

 protected:
  void acquire_dependencies(const kivo::service_resolver* r) override {
    journal.push_back("deps C1");
    a = r->get<A>();
    later = r->get<Later>();
  }
  void services_started() override {
    journal.push_back("started C1");
    if (auto p = a.lock()) a_at_start = p->who();
  }
};
class Later1 : public Later, recorded {
 public:
  Later1() : recorded("Later1") {}
};

template <class I>
kivo::shared_ptr<I> get(const kivo::service_resolver& r) {
  return r.get<I>().lock();
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { journal.clear(); }
  void TearDown() override { journal.clear(); }

  static kivo::shared_ptr<kivo::service_locator> started(kivo::service_bundle& b,
                                                         kivo::shared_ptr<kivo::service_locator> parent = {}) {
    kivo::shared_ptr<kivo::service_locator> l(b.create_locator(std::move(parent)).release());
    l->start_services();
    return l;
  }
  static int count(const std::string& event) {
    int n = 0;
    for (const auto& e : journal) n += e == event;
    return n;
  }
};

TEST_F(Registry, FirstRegistrationOfAnInterfaceWinsAndTheLoserIsNeverBuilt) {
  kivo::service_bundle b;
  b.emplace<A, A1>();
  b.emplace<A, A2>();
  ASSERT_EQ(b.dropped().size(), 1);
  EXPECT_TRUE(b.dropped()[0].interface_id == kivo::type_id<A>());
  EXPECT_TRUE(b.dropped()[0].implementation == kivo::type_id<A2>());
  EXPECT_NE(std::string(b.dropped()[0].implementation.name().view()).find("A2"), std::string::npos);
  auto l = started(b);
  EXPECT_EQ(b.size(), 0);
  EXPECT_EQ(get<A>(*l)->who(), "A1");
  EXPECT_EQ(count("new A2"), 0);
  // The implementation's own identity is no key.
  EXPECT_FALSE(l->resolve(kivo::type_id<A1>()));
  EXPECT_EQ(journal, (std::vector<std::string>{"new A1", "deps A1", "started A1"}));
}

TEST_F(Registry, OneImplementationUnderTwoInterfacesIsOneObjectWiredAndStartedOnce) {
  kivo::service_bundle b;
  b.emplace<A, B, AB>();
  b.emplace<C, C1>();
  auto l = started(b);
  auto a = get<A>(*l);
  auto bb = get<B>(*l);
  ASSERT_TRUE(a && bb);
  EXPECT_EQ(dynamic_cast<AB*>(a.get()), dynamic_cast<AB*>(bb.get()));
  EXPECT_EQ(bb->which(), "AB");
  EXPECT_EQ(count("new AB"), 1);
  EXPECT_EQ(count("deps AB"), 1);
  EXPECT_EQ(count("started AB"), 1);
  // Every service is wired before the first one is started, so C1 sees its
  // dependency from services_started on.
  ASSERT_EQ(journal.size(), 6u);
  EXPECT_EQ(journal[2].substr(0, 5), "deps ");
  EXPECT_EQ(journal[3].substr(0, 5), "deps ");
  EXPECT_EQ(journal[4].substr(0, 8), "started ");
  EXPECT_EQ(dynamic_cast<C1*>(get<C>(*l).get())->a_at_start, "AB");
  EXPECT_EQ(dynamic_cast<AB*>(a.get())->self_a.lock().get(), a.get());

  // collect lists the object once per entry.
  kivo::array<kivo::shared_ptr<kivo::service_base>> all;
  l->collect(all);
  EXPECT_EQ(all.size(), 3);

  // A second start changes nothing.
  l->start_services();
  EXPECT_EQ(count("deps AB"), 1);
  EXPECT_EQ(count("started AB"), 1);
}

TEST_F(Registry, AnInterfaceAlreadyTakenStaysWithItsFirstImplementation) {
  kivo::service_bundle b;
  b.emplace<B, B1>();
  b.emplace<A, B, AB>();
  ASSERT_EQ(b.dropped().size(), 1);
  EXPECT_TRUE(b.dropped()[0].interface_id == kivo::type_id<B>());
  auto l = started(b);
  EXPECT_EQ(get<A>(*l)->who(), "AB");
  EXPECT_EQ(get<B>(*l)->which(), "B1");

  // When every interface is taken the shared maker is never called.
  kivo::service_bundle taken;
  taken.emplace<A, A1>();
  taken.emplace<B, B1>();
  taken.emplace<A, B, AB>();
  EXPECT_EQ(taken.dropped().size(), 2);
  journal.clear();
  started(taken);
  EXPECT_EQ(count("new AB"), 0);
}

TEST_F(Registry, LookupsClimbTheParentChainAndAChildRegistrationHidesTheParents) {
  kivo::service_bundle first;
  first.emplace<A, A1>();
  first.emplace<C, C1>();
  auto parent = started(first);

  kivo::service_bundle second;
  second.emplace<A, A2>();
  second.emplace<Later, Later1>();
  auto child = started(second, parent);
  EXPECT_EQ(get<A>(*child)->who(), "A2");
  EXPECT_EQ(get<A>(*parent)->who(), "A1");
  EXPECT_EQ(get<C>(*child).get(), get<C>(*parent).get());
  EXPECT_FALSE(get<B>(*child));
  // C1 was wired by the first stage: the later stage's service is not there.
  auto* c = dynamic_cast<C1*>(get<C>(*parent).get());
  EXPECT_TRUE(c->later.expired());
  EXPECT_EQ(c->a.lock()->who(), "A1");

  kivo::array<kivo::shared_ptr<kivo::service_base>> all;
  child->collect(all);
  EXPECT_EQ(all.size(), 4);

  // An empty bundle gives a locator whose lookups fall through.
  kivo::service_bundle none;
  auto empty = started(none, child);
  EXPECT_TRUE(empty->entries().empty());
  EXPECT_EQ(get<A>(*empty)->who(), "A2");
  EXPECT_FALSE(started(none)->resolve(kivo::type_id<A>()));
}

TEST_F(Registry, ALocatorDropsItsParentFirstThenReleasesItsServicesInReverse) {
  kivo::service_bundle first;
  first.emplace<C, C1>();
  kivo::shared_ptr<kivo::service_locator> parent = started(first);
  kivo::service_bundle second;
  second.emplace<A, A1>();
  second.emplace<B, B1>();
  second.emplace<Later, Later1>();
  kivo::shared_ptr<kivo::service_locator> child = started(second, parent);
  std::vector<std::string> made;
  for (const auto& e : journal)
    if (e.rfind("new ", 0) == 0 && e != "new C1") made.push_back("gone " + e.substr(4));
  parent.reset();
  journal.clear();
  child.reset();
  std::vector<std::string> expected{"gone C1"};
  expected.insert(expected.end(), made.rbegin(), made.rend());
  EXPECT_EQ(journal, expected);
}

// Services that fail at each step.
class Throws : public kivo::service_base {};
class ThrowsOnDeps : public Throws {
 protected:
  void acquire_dependencies(const kivo::service_resolver*) override {
    kivo::raise_general("no dependency", kivo::location("deps.cpp", 1));
  }
  void services_started() override { journal.push_back("started ThrowsOnDeps"); }
};
class ThrowsOnStart : public Throws {
 protected:
  void services_started() override { kivo::raise_general("cannot start", kivo::location("start.cpp", 1)); }
};

TEST_F(Registry, FailuresPassOnWithTheirStepNamedAndReleaseWhatWasBuilt) {
  struct step {
    const char* name;
    void (*add)(kivo::service_bundle&);
    const char* message;
    std::vector<std::string> context;
  };
  const step steps[] = {
      {"factory", [](kivo::service_bundle& b) {
         b.add_internal<Throws>(kivo::array<kivo::type_id_t>{kivo::type_id<Throws>()}, []() -> kivo::shared_ptr<Throws> {
           kivo::raise_general("factory failed", kivo::location("factory.cpp", 1));
         });
       },
       "factory failed", {}},
      {"null factory", [](kivo::service_bundle& b) {
         b.add_internal<Throws>(kivo::array<kivo::type_id_t>{kivo::type_id<Throws>()},
                                [] { return kivo::auto_ptr<Throws>(); });
       },
       "Service factory made no object for ", {}},
      {"dependencies", [](kivo::service_bundle& b) { b.emplace<Throws, ThrowsOnDeps>(); }, "no dependency",
       {"Acquiring dependencies"}},
      {"start", [](kivo::service_bundle& b) { b.emplace<Throws, ThrowsOnStart>(); }, "cannot start",
       {"Starting services"}},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    journal.clear();
    kivo::service_bundle parent_bundle;
    auto parent = started(parent_bundle);
    kivo::service_bundle b;
    b.emplace<A, A1>();
    b.emplace<B, B1>();
    b.emplace<C, C1>();
    s.add(b);
    kivo::auto_ptr<kivo::service_locator> l;
    try {
      l = b.create_locator(parent);
      l->start_services();
      FAIL() << "no exception";
    } catch (const kivo::general_exception& e) {
      EXPECT_EQ(std::string(e.message_view().view()).substr(0, strlen(s.message)), s.message);
      EXPECT_EQ(context_texts(e), s.context);
    }
    if (l) {
      EXPECT_FALSE(l->started());
      EXPECT_EQ(count("started ThrowsOnDeps"), 0);
      l = nullptr;
    }
    // Nothing built survives and the parent is referenced only here.
    EXPECT_EQ(count("new A1") + count("new B1") + count("new C1"), count("gone A1") + count("gone B1") + count("gone C1"));
    EXPECT_EQ(parent.use_count(), 1);
  }
}

// A service that takes constructor arguments, one of them move-only.
class Configured : public kivo::service_base {
 public:
  Configured(kivo::auto_ptr<int> v, std::string s) : value(std::move(v)), text(std::move(s)) {}
  kivo::auto_ptr<int> value;
  std::string text;
};
class SelfAware : public kivo::service_base, public kivo::enable_shared_from_this<SelfAware> {};

TEST_F(Registry, ArgumentsAndOwnClassRegistrationsAndSelfReferences) {
  kivo::service_bundle b;
  b.emplace<Configured, Configured>(kivo::auto_ptr<int>(new int(7)), std::string("seven"));
  b.add_internal<SelfAware>(kivo::array<kivo::type_id_t>{kivo::type_id<SelfAware>()},
                            [] { return kivo::auto_ptr<SelfAware>(new SelfAware); });
  auto l = started(b);
  auto c = get<Configured>(*l);
  ASSERT_TRUE(c && c->value);
  EXPECT_EQ(*c->value, 7);
  EXPECT_EQ(c->text, "seven");
  // An object handed to a shared owner knows it, in place or apart.
  auto s = get<SelfAware>(*l);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shared_from_this().get(), s.get());
  auto in_place = kivo::make_shared<SelfAware>();
  EXPECT_EQ(in_place->weak_from_this().lock().get(), in_place.get());
  // A live self-reference is kept when the object is handed on again.
  kivo::shared_ptr<kivo::service_base> as_base = kivo::static_pointer_cast<kivo::service_base>(in_place);
  EXPECT_EQ(in_place->shared_from_this().control(), as_base.control());
  SelfAware copy(*in_place);
  EXPECT_FALSE(copy.shared_from_this());
}

// The lazy value: one construction, failures consumed and remembered.
class log_recorder : public kivo::incident::consumer {
 public:
  log_recorder()
      : kivo::incident::consumer(kivo::string("lazy"),
                                 kivo::make_shared<const kivo::incident::filter>([](const kivo::incident::filter_input& in) {
                                   return in.severity == kivo::incident::error_severity ? 2u : 0u;
                                 })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override {
    if (std::string(e->message.view()).rfind("kivo::lazy::get", 0) == 0) entries.push_back(e);
  }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;
};

struct counted_factory {
  int* calls;
  int* destroyed;
  counted_factory(int* c, int* d) : calls(c), destroyed(d) {}
  counted_factory(counted_factory&& o) noexcept : calls(o.calls), destroyed(o.destroyed) { o.destroyed = nullptr; }
  ~counted_factory() {
    if (destroyed) ++*destroyed;
  }
  kivo::auto_ptr<int> operator()() {
    ++*calls;
    kivo::raise_general("cannot build", kivo::location("build.cpp", 3));
  }
};

TEST(Lazy, AFailedConstructionIsConsumedRememberedAndLoggedOnce) {
  kivo::message_loop loop;
  log_recorder log;
  int calls = 0, destroyed = 0;
  kivo::lazy<int> value(kivo::lazy<int>::factory(counted_factory(&calls, &destroyed)));
  try {
    value.get();
    FAIL() << "no exception";
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(std::string(e.what_text().view()), "cannot build");
  }
  EXPECT_EQ(destroyed, 1);
  for (int i = 0; i < 3; ++i) {
    try {
      value.get();
      FAIL() << "no exception";
    } catch (const kivo::general_exception& e) {
      EXPECT_EQ(std::string(e.what_text().view()), "Lazy constructor failed.");
      auto context = context_texts(e);
      ASSERT_EQ(context.size(), 1u);
      EXPECT_NE(context[0].find("cannot build [build.cpp:3]"), std::string::npos) << context[0];
    }
  }
  EXPECT_EQ(calls, 1);
  platform::pump_run_until([&] { return !log.entries.empty(); }, 5000);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_NE(std::string(log.entries[0]->message.view()).find("cannot build"), std::string::npos);
}

}  // namespace
