// Lookups from many threads while the context stage starts and stops: each
// sees the old or the new locator, never a torn or freed one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SdkServiceHolder.h"
#include "registry_support.h"

namespace {

class Quiet : public s19::Named {};
class QuietBound : public s19::Named {};

template <class I>
class Constant : public I {
 public:
  std::string name() const override { return "constant"; }
};

TEST(HolderThreads, LookupsRaceStageChanges) {
  Softphone::HierarchicalModuleRegistry registry;
  s19::ModuleScript engine;
  engine.contextFree = [](kivo::service_bundle& b, kivo::handle2_disposer&) { b.emplace<Quiet, Constant<Quiet>>(); };
  engine.contextBound = [](kivo::service_bundle& b, kivo::handle2_disposer&) {
    b.emplace<QuietBound, Constant<QuietBound>>();
  };
  registry.add(kivo::type_id<s19::EngineModule>(), {},
               kivo::auto_ptr<Softphone::HierarchicalModuleRegistry::Module>(new s19::EngineModule(&engine)));
  Softphone::SdkServiceHolder holder(registry);

  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<int64_t> boundSeen{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&] {
      ++ready;
      while (!stop.load()) {
        auto free = holder.getSdkService<Quiet>().lock();
        if (!free || free->name() != "constant") ++wrong;
        if (auto bound = holder.getSdkService<QuietBound>().lock()) {
          if (bound->name() != "constant") ++wrong;
          ++boundSeen;
        }
      }
    });
  while (ready.load() < 8) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) {
    holder.startContextBound();
    holder.stopContextBound();
  }
  // Leave the context stage running until some reader has seen it.
  holder.startContextBound();
  while (boundSeen.load() == 0) std::this_thread::yield();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  holder.stopContextBound();
}

}  // namespace
