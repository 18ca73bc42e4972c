#pragma once
// Runs a script under Debian's Python with one input file and returns what
// it printed; the tests compare our JSON and BSON with Python's.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

inline std::string run_python(const std::string& script, const std::string& input) {
  static int counter = 0;
  const std::string base = ::testing::TempDir() + "/py_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::ofstream(base + ".py", std::ios::binary) << script;
  std::ofstream(base + ".in", std::ios::binary) << input;
  const std::string cmd = SOFTPHONE_PYTHON3 " '" + base + ".py' '" + base + ".in'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<python did not start>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << "python failed:\n" << out;
  std::remove((base + ".py").c_str());
  std::remove((base + ".in").c_str());
  return out;
}
