// The SDK service holder: the two stages, the order of the registrar
// passes, stage changes and their failures, and the program's own holder.
#include <gtest/gtest.h>

#include <string>

#include "PermissionManager.h"
#include "SdkServiceHolder.h"
#include "SystemStateService.h"
#include "registry_support.h"

namespace {

using Softphone::HierarchicalModuleRegistry;
using Softphone::SdkServiceHolder;
using Stage = SdkServiceHolder::Stage;
using s19::journal;
using s19::journalCount;

constexpr char engineAlpha[] = "engine alpha";
constexpr char guiAlpha[] = "GUI alpha";
constexpr char productAlpha[] = "product alpha";
constexpr char engineBeta[] = "engine beta";
constexpr char platformBeta[] = "platform beta";
constexpr char engineBound[] = "engine bound";
constexpr char platformBound[] = "platform bound";

template <class I>
std::string nameOf(const SdkServiceHolder& holder) {
  auto s = holder.getSdkService<I>().lock();
  return s ? s->name() : "<none>";
}

class Holder : public ::testing::Test {
 protected:
  void SetUp() override { journal.clear(); }
  void TearDown() override { journal.clear(); }
  HierarchicalModuleRegistry registry_;
};

TEST_F(Holder, PlatformPassesRunFirstAndTheMostDerivedModuleWins) {
  s19::ModuleScript engine, gui, product;
  engine.contextFree = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<s19::Alpha, s19::Fake<s19::Alpha, engineAlpha>>();
    b.emplace<s19::Beta, s19::Fake<s19::Beta, engineBeta>>();
  };
  engine.platformContextFree = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<s19::Beta, s19::Fake<s19::Beta, platformBeta>>();
  };
  engine.contextBound = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<s19::Bound, s19::Fake<s19::Bound, engineBound>>();
  };
  engine.platformContextBound = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<s19::Bound, s19::Fake<s19::Bound, platformBound>>();
  };
  gui.contextFree = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<s19::Alpha, s19::Fake<s19::Alpha, guiAlpha>>();
  };
  product.contextFree = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<s19::Alpha, s19::Fake<s19::Alpha, productAlpha>>();
  };
  s19::addFourModules(registry_, &engine, &gui, nullptr, &product);
  SdkServiceHolder holder(registry_);
  EXPECT_EQ(nameOf<s19::Alpha>(holder), "product alpha");
  EXPECT_EQ(nameOf<s19::Beta>(holder), "platform beta");
  EXPECT_EQ(nameOf<s19::Bound>(holder), "<none>");
  holder.startContextBound();
  EXPECT_EQ(nameOf<s19::Bound>(holder), "platform bound");
  // The losers were never built, and the dump shows each of them.
  for (const char* loser : {engineAlpha, guiAlpha, engineBeta, engineBound})
    EXPECT_EQ(journalCount(std::string("new ") + loser), 0) << loser;
  EXPECT_EQ(holder.droppedRegistrations(), 4);
  const std::string dump(holder.debugDump().view());
  EXPECT_NE(dump.find("ContextFree: 2 registrations, 3 dropped"), std::string::npos) << dump;
  EXPECT_NE(dump.find("ContextBound: 1 registrations, 1 dropped"), std::string::npos) << dump;
  const size_t line = dump.find("  dropped s19::Alpha = s19::Fake<s19::Alpha, &(anonymous namespace)::engineAlpha>\n");
  EXPECT_NE(line, std::string::npos) << dump;
}

TEST_F(Holder, StagesStartAndStopInOrderAndRefuseWhatMakesNoSense) {
  s19::ModuleScript engine;
  engine.contextFree = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<s19::Alpha, s19::Fake<s19::Alpha, engineAlpha>>();
  };
  engine.contextBound = [](kivo::service_bundle& b, kivo::handle2_disposer& handles) {
    b.emplace<s19::Bound, s19::Fake<s19::Bound, engineBound>>();
    b.emplace<s19::Beta, s19::Fake<s19::Beta, engineBeta>>();
    handles.keep(kivo::handle2::from_callback([] { journal.push_back("handle 1 released"); }));
    handles.keep(kivo::handle2::from_callback([] { journal.push_back("handle 2 released"); }));
  };
  s19::addFourModules(registry_, &engine);
  SdkServiceHolder holder(registry_);
  EXPECT_TRUE(holder.isStarted(Stage::ContextFree));
  const auto alpha = holder.getSdkService<s19::Alpha>().lock();
  EXPECT_EQ(nameOf<s19::Bound>(holder), "<none>");

  auto refused = [&](void (SdkServiceHolder::*change)(Stage), Stage stage, const char* message) {
    const std::string before(holder.debugDump().view());
    try {
      (holder.*change)(stage);
      ADD_FAILURE() << "no exception for " << message;
    } catch (const kivo::runtime_exception& e) {
      EXPECT_EQ(std::string(e.message_view().view()), message);
    }
    EXPECT_EQ(std::string(holder.debugDump().view()), before);
  };
  refused(&SdkServiceHolder::stopStage, Stage::ContextBound, "Stage ContextBound not started");

  holder.startContextBound();
  auto first = holder.getSdkService<s19::Bound>().lock();
  EXPECT_EQ(nameOf<s19::Bound>(holder), "engine bound");
  refused(&SdkServiceHolder::startStage, Stage::ContextBound, "Stage ContextBound already started");
  refused(&SdkServiceHolder::startStage, Stage::ContextFree, "Stage ContextFree already started");
  EXPECT_EQ(holder.getSdkService<s19::Bound>().lock(), first);

  // Stopping: the handles go newest first, then the services, last built
  // first; the context-free service stays.
  std::vector<std::string> built;
  for (const auto& e : journal)
    if (e == "new engine bound" || e == "new engine beta") built.push_back("gone " + e.substr(4));
  kivo::weak_ptr<s19::Bound> watch = first;
  first.reset();
  journal.clear();
  holder.stopContextBound();
  std::vector<std::string> expected{"handle 2 released", "handle 1 released", built[1], built[0]};
  EXPECT_EQ(journal, expected);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(nameOf<s19::Bound>(holder), "<none>");
  EXPECT_EQ(holder.getSdkService<s19::Alpha>().lock(), alpha);

  // A new context gets new objects.
  holder.startContextBound();
  EXPECT_EQ(journalCount("new engine bound"), 1);
  EXPECT_EQ(nameOf<s19::Bound>(holder), "engine bound");

  // Stopping the first stage stops the later one too; nothing resolves.
  holder.stopStage(Stage::ContextFree);
  EXPECT_FALSE(holder.isStarted(Stage::ContextBound));
  EXPECT_EQ(nameOf<s19::Alpha>(holder), "<none>");
  EXPECT_EQ(nameOf<s19::Bound>(holder), "<none>");
  // Starting the later stage starts the earlier one first.
  journal.clear();
  holder.startContextBound();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[0], "new engine alpha");
  EXPECT_EQ(nameOf<s19::Alpha>(holder), "engine alpha");
  EXPECT_EQ(nameOf<s19::Bound>(holder), "engine bound");
}

// Where a stage start fails, set by each case.
std::string failAt;

class FailingInterface : public s19::Named {};
class FailingImpl : public FailingInterface, public s19::Recorded {
 public:
  FailingImpl() : s19::Recorded("failing") {}
  std::string name() const override { return "failing"; }

 protected:
  void acquire_dependencies(const kivo::service_resolver*) override {
    if (failAt == "deps") kivo::raise_general("cannot wire", KIVO_HERE);
  }
  void services_started() override {
    if (failAt == "start") kivo::raise_general("cannot start", KIVO_HERE);
  }
};

s19::Pass failingPass() {
  return [](kivo::service_bundle& b, kivo::handle2_disposer& handles) {
    handles.keep(kivo::handle2::from_callback([] { journal.push_back("handle released"); }));
    if (failAt == "register") kivo::raise_general("cannot register", KIVO_HERE);
    if (failAt == "factory")
      b.add_internal<FailingImpl>(kivo::array<kivo::type_id_t>{kivo::type_id<FailingInterface>()},
                                  []() -> kivo::shared_ptr<FailingImpl> { kivo::raise_general("cannot build", KIVO_HERE); });
    else
      b.emplace<FailingInterface, FailingImpl>();
    b.emplace<s19::Bound, s19::Fake<s19::Bound, engineBound>>();
  };
}

TEST_F(Holder, AFailedStageStartNamesEachLevelAndLeavesNothingBehind) {
  struct failure {
    const char* at;
    std::vector<std::string> context;
  };
  const failure cases[] = {
      {"register", {"Registering bundles for ContextBound", "Starting stage ContextBound"}},
      {"factory", {"Creating locator for ContextBound", "Starting stage ContextBound"}},
      {"deps", {"Acquiring dependencies", "Acquiring dependencies for ContextBound", "Starting stage ContextBound"}},
      {"start", {"Starting services", "Acquiring dependencies for ContextBound", "Starting stage ContextBound"}},
  };
  s19::ModuleScript engine;
  engine.contextFree = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<s19::Alpha, s19::Fake<s19::Alpha, engineAlpha>>();
  };
  engine.contextBound = failingPass();
  s19::addFourModules(registry_, &engine);
  SdkServiceHolder holder(registry_);
  for (const failure& c : cases) {
    SCOPED_TRACE(c.at);
    failAt = c.at;
    journal.clear();
    try {
      holder.startContextBound();
      FAIL() << "no exception";
    } catch (const kivo::general_exception& e) {
      EXPECT_EQ(s19::contextTexts(e), c.context);
    }
    EXPECT_FALSE(holder.isStarted(Stage::ContextBound));
    EXPECT_EQ(nameOf<s19::Bound>(holder), "<none>");
    EXPECT_EQ(nameOf<s19::Alpha>(holder), "engine alpha");
    EXPECT_EQ(journalCount("handle released"), 1);
    EXPECT_EQ(journalCount("new failing") + journalCount("new engine bound"),
              journalCount("gone failing") + journalCount("gone engine bound"));
  }
  failAt.clear();
  holder.startContextBound();
  EXPECT_EQ(nameOf<FailingInterface>(holder), "failing");
}

TEST_F(Holder, AFailureInTheFirstStageKeepsTheHolderFromBeingBuilt) {
  s19::ModuleScript engine;
  engine.contextFree = failingPass();
  s19::addFourModules(registry_, &engine);
  failAt = "deps";
  try {
    SdkServiceHolder holder(registry_);
    FAIL() << "no exception";
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(s19::contextTexts(e), (std::vector<std::string>{"Acquiring dependencies", "Acquiring dependencies for ContextFree",
                                                              "Starting stage ContextFree"}));
  }
  failAt.clear();
  EXPECT_EQ(journalCount("new failing"), journalCount("gone failing"));
}

// The shapes of the platform passes: one object behind three interfaces,
// services registered under their own class only, and context-free
// services that outlive the contexts while context-bound ones do not.
class PathLike : public s19::Named {};
class PathLikeDesktop : public s19::Named {};
class PathLikePlatform : public s19::Named {};
class PathImpl : public PathLike, public PathLikeDesktop, public PathLikePlatform, s19::Recorded {
 public:
  PathImpl() : s19::Recorded("path") {}
  std::string name() const override { return "path"; }

 protected:
  void acquire_dependencies(const kivo::service_resolver*) override { journal.push_back("deps path"); }
  void services_started() override { journal.push_back("started path"); }
};
class StorageOwnClass : public kivo::service_base {};

TEST_F(Holder, PlatformRegistrationShapes) {
  s19::ModuleScript engine;
  engine.platformContextFree = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<PathLike, PathLikeDesktop, PathLikePlatform, PathImpl>();
    b.emplace<s19::Alpha, s19::Fake<s19::Alpha, engineAlpha>>();
    b.add_internal<StorageOwnClass>(kivo::array<kivo::type_id_t>{kivo::type_id<StorageOwnClass>()},
                                    [] { return kivo::make_shared<StorageOwnClass>(); });
  };
  engine.platformContextBound = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<s19::Bound, s19::Fake<s19::Bound, platformBound>>();
  };
  s19::addFourModules(registry_, &engine);
  SdkServiceHolder holder(registry_);
  auto path = holder.getSdkService<PathLike>().lock();
  ASSERT_TRUE(path);
  EXPECT_EQ(dynamic_cast<PathImpl*>(path.get()), dynamic_cast<PathImpl*>(holder.getSdkService<PathLikeDesktop>().lock().get()));
  EXPECT_EQ(dynamic_cast<PathImpl*>(path.get()), dynamic_cast<PathImpl*>(holder.getSdkService<PathLikePlatform>().lock().get()));
  EXPECT_EQ(journalCount("new path"), 1);
  EXPECT_EQ(journalCount("deps path"), 1);
  EXPECT_EQ(journalCount("started path"), 1);
  EXPECT_TRUE(holder.find(kivo::type_id<PathImpl>()).expired());
  EXPECT_FALSE(holder.getSdkService<StorageOwnClass>().expired());

  const auto alpha = holder.getSdkService<s19::Alpha>().lock();
  holder.startContextBound();
  kivo::weak_ptr<s19::Bound> first = holder.getSdkService<s19::Bound>();
  holder.stopContextBound();
  EXPECT_TRUE(first.expired());
  holder.startContextBound();
  EXPECT_FALSE(holder.getSdkService<s19::Bound>().expired());
  EXPECT_EQ(journalCount("new platform bound"), 2);
  EXPECT_EQ(holder.getSdkService<s19::Alpha>().lock(), alpha);
}

TEST(ProgramHolder, TheFirstUseStartsContextFreeAndTheContextStageComesAndGoes) {
  SdkServiceHolder& holder = SdkServiceHolder::instance();
  EXPECT_EQ(&holder, &SdkServiceHolder::instance());
  EXPECT_TRUE(holder.isStarted(Stage::ContextFree));
  auto permissions = Softphone::resolveDefault<Softphone::PermissionManager>();
  ASSERT_TRUE(permissions);
  EXPECT_NE(dynamic_cast<Softphone::PermissionManager_Win*>(permissions.get()), nullptr);
  EXPECT_FALSE(permissions->isGranted(Softphone::Permission::Microphone));

  EXPECT_TRUE(Softphone::getSdkService<SystemStateService>().expired());
  holder.startContextBound();
  auto state = Softphone::resolveDefault<SystemStateService>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state(), SystemStateService::None);
  kivo::weak_ptr<SystemStateService> watch = state;
  state.reset();
  holder.stopContextBound();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(Softphone::getSdkService<SystemStateService>().expired());
  EXPECT_EQ(Softphone::resolveDefault<Softphone::PermissionManager>(), permissions);
}

TEST(ProgramHolder, StageTexts) {
  EXPECT_EQ(std::string(SdkServiceHolder::stageText(Stage::ContextFree).view()), "ContextFree");
  EXPECT_EQ(std::string(SdkServiceHolder::stageText(Stage::ContextBound).view()), "ContextBound");
  EXPECT_EQ(std::string(SdkServiceHolder::stageText(Stage(2)).view()), "Unknown");
}

}  // namespace
