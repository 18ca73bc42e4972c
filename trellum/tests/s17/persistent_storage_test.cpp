#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "PersistentStorageService.h"
#include "prefs_test_support.h"

using namespace Softphone::PersistentStorage;
using prefs_test::str;

namespace {

// The platform's store: texts by name, with a count of reads and writes.
struct CountingStore : PreferenceKeys::KeyStorage {
  kivo::stable_string getValue(kivo::string_ref name) override {
    ++reads;
    auto it = values.find(str(name));
    return it == values.end() ? kivo::stable_string()
                              : kivo::intern(kivo::string_ref(it->second.data(), int32_t(it->second.size())));
  }
  void setValue(kivo::string_ref name, kivo::stable_string value) override {
    ++writes;
    values[str(name)] = str(value.ref());
  }
  std::map<std::string, std::string>& values;
  int& reads;
  int& writes;
  CountingStore(std::map<std::string, std::string>& v, int& r, int& w) : values(v), reads(r), writes(w) {}
};

struct PersistentStorage : ::testing::Test {
  std::map<std::string, std::string> values;
  int reads = 0, writes = 0;
  PersistentStorageServiceImpl service{
      kivo::auto_ptr<PreferenceKeys::KeyStorage>(new CountingStore(values, reads, writes))};
  static PreferenceKeys::BasicKey& mode(PersistentStorageService& s) { return s.translationsModeKey(); }
};

}  // namespace

TEST_F(PersistentStorage, ReadsGoThroughTheCacheAndOnlyChangedTextsAreWritten) {
  auto& key = service.translationsModeKey();
  EXPECT_EQ(key.getValueAsString().size(), 0);  // no default substituted
  EXPECT_FALSE(PreferenceKeys::BasicKey::isOn(key));
  EXPECT_EQ(str(key.getDefaultValue().ref()), "off");
  EXPECT_TRUE(service.container().isLoaded());
  key.getValueAsString();
  EXPECT_EQ(reads, 1);

  key.setValueFromString("on");
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(values["isTranslationsModeEnabled"], "on");
  key.setValueFromString("on");
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(key.get());
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(service.container().findKey("isTranslationsModeEnabled"), &key);
}

TEST_F(PersistentStorage, ChangesReachLiveSubscribersInOrderAndDeadOnesArePruned) {
  std::vector<std::string> calls;
  auto first = service.subscribe(mode, [&](PreferenceKeys::BasicKey& k) { calls.push_back("first " + str(k.getName())); });
  auto dropped = service.subscribe(mode, [&](PreferenceKeys::BasicKey&) { calls.push_back("dropped"); });
  kivo::shared_ptr<PersistentStorageService::ChangeCallback> third;
  // A subscriber that drops a later one while the change is being handed out.
  auto second = service.subscribe(mode, [&](PreferenceKeys::BasicKey&) {
    calls.push_back("second");
    third.reset();
  });
  third = service.subscribe(mode, [&](PreferenceKeys::BasicKey&) { calls.push_back("third"); });
  dropped.reset();
  EXPECT_EQ(service.subscriberCount("isTranslationsModeEnabled"), 4);

  auto& key = service.translationsModeKey();
  key.setValueFromString("on");
  EXPECT_EQ(calls, (std::vector<std::string>{"first isTranslationsModeEnabled", "second"}));
  EXPECT_EQ(service.subscriberCount("isTranslationsModeEnabled"), 2);
  EXPECT_FALSE(key.isChanged());

  calls.clear();
  key.setValueFromString("on");  // no change: nobody is called
  EXPECT_TRUE(calls.empty());
  key.setValueFromString("off");
  EXPECT_EQ(calls, (std::vector<std::string>{"first isTranslationsModeEnabled", "second"}));
}
