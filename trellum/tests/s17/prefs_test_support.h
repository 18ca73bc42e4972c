#pragma once
// Helpers of the preference tests: a key container in memory that counts
// what keys do to it and can be told to fail; the storage tests' scratch
// folder, file helpers and tool runner.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../../../kivo/tests/s02/storage_test_support.h"
#include "BasicKey.h"
#include "kivo_exception.h"

namespace prefs_test {

namespace stdfs = std::filesystem;

inline std::string str(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }

using storage_test::run;
using storage_test::slurp;
using storage_test::spill;
using storage_test::wide;

inline kivo::filesystem2::path kpath(const stdfs::path& p) { return kivo::filesystem2::path(wide(p.string()).ref()); }

// Stdout of a command that must succeed.
inline std::string output_of(const std::string& command) {
  const std::string r = run(command);
  EXPECT_EQ(r.substr(0, 2), "0:") << command << "\n" << r;
  return r.size() >= 2 ? r.substr(2) : r;
}

// Values in a map; counts writes and change notifications; each operation
// can be made to raise.
class MemoryContainer : public PreferenceKeys::Container {
 public:
  kivo::stable_string getValue(kivo::string_ref name) override {
    if (failGet) kivo::raise_general("get failed", KIVO_HERE);
    auto it = values.find(str(name));
    return it == values.end() ? kivo::stable_string() : kivo::intern(kivo::string_ref(it->second.data(), int32_t(it->second.size())));
  }
  void setValue(kivo::string_ref name, kivo::stable_string value) override {
    if (failSet) kivo::raise_general("set failed", KIVO_HERE);
    ++writes;
    values[str(name)] = str(value.ref());
  }
  void keyChanged(PreferenceKeys::BasicKey& key) override {
    ++notifications;
    lastChanged = str(key.getName());
  }
  void addKey(PreferenceKeys::BasicKey& key) override {
    if (failAdd) kivo::raise_general("add failed", KIVO_HERE);
    Container::addKey(key);
  }
  bool isLoaded() override { return true; }

  std::map<std::string, std::string> values;
  int writes = 0;
  int notifications = 0;
  std::string lastChanged;
  bool failGet = false, failSet = false, failAdd = false;
};

using ScratchTest = storage_test::scratch_test;

}  // namespace prefs_test
