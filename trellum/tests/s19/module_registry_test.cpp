// The module registry: module order, names and descriptors, and the
// registrations it refuses.
#include <gtest/gtest.h>

#include <string>

#include "HierarchicalModuleRegistry.h"
#include "TrellumModule.h"
#include "registry_support.h"

namespace {

using Softphone::HierarchicalModuleRegistry;
using Module = HierarchicalModuleRegistry::Module;

std::string joined(const kivo::array<kivo::string>& names) {
  std::string out;
  for (const kivo::string& n : names) out += (out.empty() ? "" : " > ") + std::string(n.view());
  return out;
}

TEST(ModuleRegistry, OrdersModulesBeforeTheModulesTheyBuildOn) {
  HierarchicalModuleRegistry registry;
  s19::ModuleScript scripts[4];
  s19::addFourModules(registry, &scripts[0], &scripts[1], &scripts[2], &scripts[3]);
  EXPECT_FALSE(registry.locked());
  EXPECT_EQ(joined(registry.moduleNames()), "product > softphone-GUI > GUI > engine");
  EXPECT_TRUE(registry.locked());

  // Registrars and translation files follow the same order.
  const auto& descriptors = registry.descriptors();
  ASSERT_EQ(descriptors.size(), 4);
  EXPECT_EQ(std::u16string(descriptors[0].translationFiles[0].view()), u"product");
  EXPECT_EQ(std::u16string(descriptors[3].translationFiles[0].view()), u"engine");
  auto registrars = registry.registrars();
  ASSERT_EQ(registrars.size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(registrars[i], descriptors[i].registrar.get());
}

TEST(ModuleRegistry, RefusesLateAndDuplicateModulesAndDestroysThem) {
  HierarchicalModuleRegistry registry;
  int destroyed = 0;
  EXPECT_TRUE(registry.add(kivo::type_id<s19::EngineModule>(), {}, kivo::auto_ptr<Module>(new s19::EngineModule(nullptr))));
  struct refusal {
    const char* name;
    bool lockFirst;
    const char* message;
  };
  const refusal cases[] = {
      {"same key twice", false, "Module already registered"},
      {"after the first read", true, "HierarchicalRegistry was locked before all modules were registered."},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lockFirst) registry.moduleNames();
    const int before = destroyed;
    const kivo::type_id_t key = c.lockFirst ? kivo::type_id<s19::GuiModule>() : kivo::type_id<s19::EngineModule>();
    try {
      registry.add(key, {}, kivo::auto_ptr<Module>(new s19::GuiModule(nullptr, &destroyed)));
      FAIL() << "no exception";
    } catch (const kivo::runtime_exception& e) {
      EXPECT_EQ(std::string(e.message_view().view()), c.message);
    }
    EXPECT_EQ(destroyed, before + 1);
  }
  EXPECT_EQ(joined(registry.moduleNames()), "engine");
}

TEST(ModuleRegistry, AMissingDependencyFailsAndACycleEnds) {
  HierarchicalModuleRegistry missing;
  missing.add(kivo::type_id<s19::GuiModule>(), {kivo::type_id<s19::EngineModule>()},
              kivo::auto_ptr<Module>(new s19::GuiModule(nullptr)));
  try {
    missing.lock();
    FAIL() << "no exception";
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(std::string(e.message_view().view()), "this->find(key)");
  }

  // GUI and engine name each other: the walk ends where the cycle closes.
  HierarchicalModuleRegistry cycle;
  cycle.add(kivo::type_id<s19::GuiModule>(), {kivo::type_id<s19::EngineModule>()},
            kivo::auto_ptr<Module>(new s19::GuiModule(nullptr)));
  cycle.add(kivo::type_id<s19::EngineModule>(), {kivo::type_id<s19::GuiModule>()},
            kivo::auto_ptr<Module>(new s19::EngineModule(nullptr)));
  EXPECT_EQ(cycle.moduleNames().size(), 2);
}

TEST(ModuleRegistry, TheEngineModuleIsRegisteredAtStartAndComesLast) {
  EXPECT_TRUE(Softphone::TrellumModule::ensureRegistered());
  const auto& names = HierarchicalModuleRegistry::instance().moduleNames();
  ASSERT_GE(names.size(), 1);
  EXPECT_EQ(std::string(names[names.size() - 1].view()), "trellum");
  const auto& engine = HierarchicalModuleRegistry::instance().descriptors()[names.size() - 1];
  ASSERT_EQ(engine.translationFiles.size(), 1);
  EXPECT_EQ(std::u16string(engine.translationFiles[0].view()), u"trellum-strings.json");
  EXPECT_NE(dynamic_cast<Softphone::TrellumModuleServiceRegistrar*>(engine.registrar.get()), nullptr);
}

}  // namespace
