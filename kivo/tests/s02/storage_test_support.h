#pragma once
// Helpers of the storage tests: a scratch folder per test, whole-file reads
// and running a command-line tool.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kivo_charset.h"
#include "kivo_string.h"

namespace storage_test {

namespace stdfs = std::filesystem;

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

inline kivo::wstring wide(const std::string& s) {
  kivo::wstring w;
  kivo::str::to_wide(w, kivo::string_ref(s.data(), int32_t(s.size())));
  return w;
}

// A fresh folder named after the running test, removed afterwards.
class scratch_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("kivo_storage_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "out");
  }
  void TearDown() override { stdfs::remove_all(dir); }
  std::string at(const std::string& name) const { return (dir / name).string(); }
  stdfs::path dir;
};

}  // namespace storage_test
