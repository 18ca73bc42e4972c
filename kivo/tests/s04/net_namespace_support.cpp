#include "net_namespace_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <thread>

namespace net_namespace {

namespace {
constexpr const char* inside_variable = "KIVO_TEST_IN_NET_NAMESPACE";
}

bool inside() { return getenv(inside_variable) != nullptr; }

bool have(const char* program) {
  return shell(std::string("command -v ") + program + " >/dev/null 2>&1") == 0;
}

int shell(const std::string& command, std::string* out) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
    if (out) out->append(buf.data(), n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

run_result run_current_test_inside() {
  run_result r;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    r.outcome = run_result::skipped;
    r.output = "cannot find the test executable";
    return r;
  }
  self[n] = '\0';
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // As root, new network and mount namespaces suffice, and servers started
  // inside may still change their user and groups; otherwise a user
  // namespace maps the caller to root.
  const char* flags = geteuid() == 0 ? "-nm" : "-rnm";
  const std::string command =
      std::string(inside_variable) + "=1 unshare " + flags + " '" + self + "' --gtest_filter=" + filter;
  const int code = shell(command, &r.output);
  if (r.output.find("unshare:") != std::string::npos && r.output.find("[ RUN") == std::string::npos) {
    r.outcome = run_result::skipped;
    r.output = "cannot make private namespaces: " + r.output;
  } else if (r.output.find("[  SKIPPED ]") != std::string::npos) {
    r.outcome = run_result::skipped;
  } else {
    r.outcome = code == 0 && r.output.find("[  PASSED  ] 1 test") != std::string::npos ? run_result::passed : run_result::failed;
  }
  return r;
}

temp_folder::temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "netns_XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

temp_folder::~temp_folder() {
  if (path.empty()) return;
  // A server started in the folder may still be removing its own files as
  // it exits; a destructor must not throw, so try again for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace net_namespace
