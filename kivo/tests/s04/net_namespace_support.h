#pragma once
// Tests that need a private network: the test re-runs itself inside new
// user, network and mount namespaces ("unshare -rnm"), where it may bring
// up interfaces, bind-mount its own resolv.conf and hosts and start
// servers on port 53 without touching the machine's network.
#include <string>

#include "platform/winsock.h"

namespace net_namespace {

// True in the re-run inside the namespaces.
bool inside();

// Outcome of a re-run from the outside.
struct run_result {
  enum kind { passed, failed, skipped } outcome = failed;
  std::string output;  // the inner run's output (or why it could not start)
};
// Runs the current test again inside the namespaces.
run_result run_current_test_inside();

// True when the program is on PATH.
bool have(const char* program);
// Runs a shell command; its output (stdout and stderr) into out; exit code.
int shell(const std::string& command, std::string* out = nullptr);

// A unique temporary folder, removed when the object goes.
struct temp_folder {
  temp_folder();
  ~temp_folder();
  std::string path;
};

}  // namespace net_namespace

// The body of a test that must run in a private network: from outside it
// re-runs the test inside and reports the inner result. Inside, names go to
// the system resolver again: its name servers are the ones the test starts
// in its own namespace.
#define NET_NAMESPACE_TEST_PROLOGUE()                                                             \
  do {                                                                                            \
    if (!net_namespace::inside()) {                                                               \
      if (!net_namespace::have("unshare")) GTEST_SKIP() << "unshare (util-linux) is not installed"; \
      const auto r = net_namespace::run_current_test_inside();                                    \
      if (r.outcome == net_namespace::run_result::skipped) GTEST_SKIP() << r.output;              \
      EXPECT_EQ(r.outcome, net_namespace::run_result::passed) << r.output;                        \
      return;                                                                                     \
    }                                                                                             \
    platform::winsock::set_fallback_resolver(platform::winsock::system_resolver);                \
  } while (0)
