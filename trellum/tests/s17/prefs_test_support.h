#pragma once
// Helpers of the preference tests: a key container in memory that counts
// what keys do to it and can be told to fail, a scratch data folder per
// test, file helpers and running command-line tools.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "BasicKey.h"
#include "kivo_charset.h"
#include "kivo_exception.h"

namespace prefs_test {

namespace stdfs = std::filesystem;

inline std::string str(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }

inline kivo::wstring wide(const std::string& s) {
  kivo::wstring w;
  kivo::str::to_wide(w, kivo::string_ref(s.data(), int32_t(s.size())));
  return w;
}

inline kivo::filesystem2::path kpath(const stdfs::path& p) { return kivo::filesystem2::path(wide(p.string()).ref()); }

inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spill(const stdfs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// "<exit code>:<stdout and stderr>"
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return std::to_string(WEXITSTATUS(pclose(p))) + ":" + out;
}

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

// A fresh folder named after the running test, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("trellum_s17_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
  }
  void TearDown() override { stdfs::remove_all(dir); }
  stdfs::path dir;
};

}  // namespace prefs_test
