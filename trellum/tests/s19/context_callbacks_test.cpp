// The context state and the engine notifications; the data-sync state over
// the application lifecycle.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ContextCallbacksService.h"
#include "DataSyncStateService.h"
#include "FakeApplicationLifecycle.h"
#include "SdkServiceHolder.h"
#include "TrellumModule.h"
#include "registry_support.h"

namespace {

using Softphone::ContextCallbacksService;
using Softphone::ContextCallbacksServiceContextBound;
using State = ContextCallbacksService::ContextState;

TEST(ContextCallbacks, TheStateFollowsTheTransitionsOnly) {
  ContextCallbacksServiceContextBound service;
  struct step {
    void (ContextCallbacksService::*notify)();
    int state;
  };
  const step steps[] = {
      {nullptr, 0},
      {&ContextCallbacksService::notifyInitialContextCreated, 1},
      {&ContextCallbacksService::notifySoftphoneContextCreated, 2},
      {&ContextCallbacksService::notifyEventsExpired, 2},
      {&ContextCallbacksService::notifySoftphoneContextInitialized, 3},
      {&ContextCallbacksService::notifySoftphoneContextDestroyed, 4},
      {&ContextCallbacksService::notifyEventsExpired, 4},
      // A second context in the same process.
      {&ContextCallbacksService::notifySoftphoneContextCreated, 2},
  };
  const char* names[] = {"NotCreated", "InitialContextCreated", "SoftphoneContextCreated", "SoftphoneContextInitialized",
                         "SoftphoneContextDestroyed"};
  for (const step& st : steps) {
    if (st.notify) (service.*st.notify)();
    const State state = service.getContextState();
    EXPECT_EQ(state.value(), st.state);
    EXPECT_EQ(std::string(state.name().view()), names[st.state]);
  }
  EXPECT_EQ(std::string(State().type_name().view()), "ContextState");
}

// Each list: subscribe, notify, order, unsubscribe.
struct list {
  const char* name;
  std::function<kivo::handle2(ContextCallbacksService&, std::function<void(std::string)>)> add;
  std::function<void(ContextCallbacksService&)> notify;
  const char* argument;
};

const list lists[] = {
    {"initial context created",
     [](ContextCallbacksService& s, std::function<void(std::string)> f) {
       return s.addInitialContextCreatedCallback([f] { f(""); });
     },
     [](ContextCallbacksService& s) { s.notifyInitialContextCreated(); }, ""},
    {"softphone context created",
     [](ContextCallbacksService& s, std::function<void(std::string)> f) {
       return s.addSoftphoneContextCreatedCallback([f] { f(""); });
     },
     [](ContextCallbacksService& s) { s.notifySoftphoneContextCreated(); }, ""},
    {"softphone context initialized",
     [](ContextCallbacksService& s, std::function<void(std::string)> f) {
       return s.addSoftphoneContextInitializedCallback([f] { f(""); });
     },
     [](ContextCallbacksService& s) { s.notifySoftphoneContextInitialized(); }, ""},
    {"softphone context destroyed",
     [](ContextCallbacksService& s, std::function<void(std::string)> f) {
       return s.addSoftphoneContextDestroyedCallback([f] { f(""); });
     },
     [](ContextCallbacksService& s) { s.notifySoftphoneContextDestroyed(); }, ""},
    {"events expired",
     [](ContextCallbacksService& s, std::function<void(std::string)> f) {
       return s.addEventsExpiredCallback([f] { f(""); });
     },
     [](ContextCallbacksService& s) { s.notifyEventsExpired(); }, ""},
    {"settings changed",
     [](ContextCallbacksService& s, std::function<void(std::string)> f) {
       return s.addSettingsChangedCallback(
           [f](const Softphone::PreferenceKeys::KeysBase* keys) { f(keys ? "keys" : "none"); });
     },
     [](ContextCallbacksService& s) {
       s.notifySettingsChanged(reinterpret_cast<const Softphone::PreferenceKeys::KeysBase*>(&s));
     },
     "keys"},
    {"account updated",
     [](ContextCallbacksService& s, std::function<void(std::string)> f) {
       return s.addAccountUpdatedCallback([f](const kivo::string& id) { f(std::string(id.view())); });
     },
     [](ContextCallbacksService& s) { s.notifyAccountUpdated("acc1"); }, "acc1"},
    {"account created",
     [](ContextCallbacksService& s, std::function<void(std::string)> f) {
       return s.addAccountCreatedCallback([f](const kivo::string& id) { f(std::string(id.view())); });
     },
     [](ContextCallbacksService& s) { s.notifyAccountCreated("acc2"); }, "acc2"},
};

TEST(ContextCallbacks, EachListCallsItsLiveSubscribersInOrder) {
  for (const list& l : lists) {
    SCOPED_TRACE(l.name);
    ContextCallbacksServiceContextBound service;
    std::vector<std::string> calls;
    kivo::handle2 handles[4];
    // The second subscriber drops the third during the walk, and the fourth
    // subscribes a fifth: the third is not called, the fifth only next time.
    kivo::handle2 fifth;
    handles[0] = l.add(service, [&](std::string a) { calls.push_back("1 " + a); });
    handles[1] = l.add(service, [&](std::string a) {
      calls.push_back("2 " + a);
      handles[2].reset();
    });
    handles[2] = l.add(service, [&](std::string a) { calls.push_back("3 " + a); });
    handles[3] = l.add(service, [&](std::string a) {
      calls.push_back("4 " + a);
      if (!fifth) fifth = l.add(service, [&](std::string b) { calls.push_back("5 " + b); });
    });
    l.notify(service);
    const std::string arg = l.argument;
    EXPECT_EQ(calls, (std::vector<std::string>{"1 " + arg, "2 " + arg, "4 " + arg}));
    calls.clear();
    handles[0].reset();
    l.notify(service);
    EXPECT_EQ(calls, (std::vector<std::string>{"2 " + arg, "4 " + arg, "5 " + arg}));
    // Notifying one list reaches no other.
    for (const list& other : lists)
      if (&other != &l) {
        calls.clear();
        other.notify(service);
        EXPECT_TRUE(calls.empty()) << other.name;
      }
  }
}

TEST(StringEnums, ValuesOutsideTheirTablesHaveNoName) {
  using Softphone::DataSync::DataSyncStateService;
  const DataSyncStateService::DataSyncState beyond(3);
  EXPECT_EQ(std::string(beyond.type_name().view()), "DataSyncState");
  try {
    beyond.name();
    FAIL() << "no exception";
  } catch (const kivo::string_enum::invalid_string_enum_value_exception& e) {
    EXPECT_EQ(std::string(e.what_text().view()), "Could not find string value for EnumName");
  }
  EXPECT_THROW(State(5).name(), kivo::string_enum::invalid_string_enum_value_exception);
  EXPECT_EQ(std::string(DataSyncStateService::DataSyncState(2).name().view()), "Terminated");
}

// The data-sync service in its stages, over a scripted lifecycle.
class DataSync : public ::testing::Test {
 protected:
  using Service = Softphone::DataSync::DataSyncStateService;

  void SetUp() override {
    platform_.platformContextFree = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
      b.emplace<Application::Lifecycle, FakeApplicationLifecycle>();
    };
    registry_.add(kivo::type_id<Softphone::TrellumModule>(), {},
                  kivo::auto_ptr<Softphone::HierarchicalModuleRegistry::Module>(new Softphone::TrellumModule));
    registry_.add(kivo::type_id<s19::GuiModule>(), {kivo::type_id<Softphone::TrellumModule>()},
                  kivo::auto_ptr<Softphone::HierarchicalModuleRegistry::Module>(new s19::GuiModule(&platform_)));
    holder_ = std::make_unique<Softphone::SdkServiceHolder>(registry_);
    lifecycle_ = dynamic_cast<FakeApplicationLifecycle*>(holder_->getSdkService<Application::Lifecycle>().lock().get());
    callbacks_ = holder_->getSdkService<ContextCallbacksService>().lock();
  }
  void startContext() {
    holder_->startContextBound();
    service_ = holder_->getSdkService<Service>().lock();
    ASSERT_TRUE(service_);
    handle_ = service_->addStateCallbacks(Service::DataSyncStateCallbacks{
        [this] { calls_.push_back("resumed"); }, [this] { calls_.push_back("paused"); },
        [this] { calls_.push_back("terminated"); }});
  }
  std::string state() const { return std::string(service_->getState().name().view()); }

  s19::ModuleScript platform_;
  Softphone::HierarchicalModuleRegistry registry_;
  std::unique_ptr<Softphone::SdkServiceHolder> holder_;
  FakeApplicationLifecycle* lifecycle_ = nullptr;
  kivo::shared_ptr<ContextCallbacksService> callbacks_;
  kivo::shared_ptr<Service> service_;
  kivo::handle2 handle_;
  std::vector<std::string> calls_;
};

TEST_F(DataSync, TransitionsFollowTheLifecycleAndTheEventsExpiryPasses) {
  ASSERT_NE(lifecycle_, nullptr);
  lifecycle_->setState(Application::Lifecycle::Active);
  startContext();
  EXPECT_EQ(state(), "Paused");
  // Nothing before the context is initialised.
  callbacks_->notifyEventsExpired();
  EXPECT_EQ(state(), "Paused");
  callbacks_->notifySoftphoneContextInitialized();
  EXPECT_EQ(state(), "Paused");
  callbacks_->notifyEventsExpired();
  EXPECT_EQ(state(), "Resumed");
  EXPECT_EQ(calls_, std::vector<std::string>{"resumed"});
  // The wait was one-shot: further passes change nothing.
  callbacks_->notifyEventsExpired();
  lifecycle_->fire(FakeApplicationLifecycle::DidEnterBackground);
  EXPECT_EQ(state(), "Paused");
  lifecycle_->fire(FakeApplicationLifecycle::DidEnterBackground);
  // Back to active: waits for the next pass.
  lifecycle_->fire(FakeApplicationLifecycle::DidBecomeActive);
  EXPECT_EQ(state(), "Paused");
  callbacks_->notifyEventsExpired();
  EXPECT_EQ(state(), "Resumed");
  lifecycle_->fire(FakeApplicationLifecycle::DidBecomeActive);  // Resumed: nothing
  lifecycle_->fire(FakeApplicationLifecycle::WillTerminate);
  lifecycle_->fire(FakeApplicationLifecycle::WillTerminate);
  EXPECT_EQ(state(), "Terminated");
  callbacks_->notifyEventsExpired();
  lifecycle_->fire(FakeApplicationLifecycle::DidBecomeActive);
  callbacks_->notifyEventsExpired();
  EXPECT_EQ(state(), "Terminated");
  EXPECT_EQ(calls_, (std::vector<std::string>{"resumed", "paused", "resumed", "terminated", "terminated"}));

  // The next context starts Paused with a new service.
  handle_.reset();
  service_.reset();
  holder_->stopContextBound();
  calls_.clear();
  startContext();
  EXPECT_EQ(state(), "Paused");
}

TEST_F(DataSync, InTheBackgroundItStaysPausedUntilActiveAndOneMorePass) {
  lifecycle_->setState(Application::Lifecycle::Background);
  startContext();
  callbacks_->notifySoftphoneContextInitialized();
  for (int i = 0; i < 3; ++i) callbacks_->notifyEventsExpired();
  EXPECT_EQ(state(), "Paused");
  lifecycle_->fire(FakeApplicationLifecycle::DidBecomeActive);
  EXPECT_EQ(state(), "Paused");
  callbacks_->notifyEventsExpired();
  EXPECT_EQ(state(), "Resumed");

  // A subscription with only onPaused: called on pause only, gone with its handle.
  std::vector<std::string> paused;
  kivo::handle2 only = service_->addStateCallbacks(Service::DataSyncStateCallbacks{{}, [&] { paused.push_back("p"); }, {}});
  lifecycle_->fire(FakeApplicationLifecycle::DidEnterBackground);
  lifecycle_->fire(FakeApplicationLifecycle::DidBecomeActive);
  callbacks_->notifyEventsExpired();
  only.reset();
  lifecycle_->fire(FakeApplicationLifecycle::DidEnterBackground);
  lifecycle_->fire(FakeApplicationLifecycle::WillTerminate);
  EXPECT_EQ(paused, std::vector<std::string>{"p"});
}

}  // namespace
