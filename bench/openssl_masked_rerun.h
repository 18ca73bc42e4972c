#pragma once
// Benchmarks against OpenSSL run twice: once as OpenSSL runs on this CPU, and
// once more in a child process with its CPU extensions masked through
// OPENSSL_ia32cap (read once, when OpenSSL initialises), so our portable code
// is also compared with OpenSSL's portable code.
//
// In the masked run our code is held to its portable path as well
// (kivo::cpu::force_portable), so the second table compares portable code
// with portable code.
//
// The default mask turns off AES-NI, PCLMULQDQ, FMA, AVX, AVX2/AVX-512, BMI,
// ADX, SHA-NI and VAES and leaves SSSE3 on; SOFTPHONE_BENCH_IA32CAP replaces it
// (e.g. "~0x1200120200000000:~0x1e42f02b0128" also turns off SSSE3).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_cpu_features.h"

namespace bench {

// register_all(masked) registers the benchmarks of one run.
template <class Register>
int run_with_openssl_masked_too(int argc, char** argv, Register register_all) {
  const bool masked = std::getenv("OPENSSL_ia32cap") != nullptr;
  if (masked) kivo::cpu::force_portable(true);
  register_all(masked);
  // Initialize takes its flags out of argv; the second run gets all of them.
  std::vector<std::string> args(argv, argv + argc);
  int rc = run_main(argc, argv);
  if (masked || rc != 0) return rc;

  const char* mask = std::getenv("SOFTPHONE_BENCH_IA32CAP");
  std::string setting = std::string("OPENSSL_ia32cap=") + (mask ? mask : "~0x1200100200000000:~0x1e42f02b0128");
  std::printf("\n==== again with %s ====\n", setting.c_str());
  std::fflush(stdout);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(setting.data());
  env.push_back(nullptr);
  // A --benchmark_out file of the first run is not overwritten by the second.
  for (auto& a : args)
    if (a.rfind("--benchmark_out=", 0) == 0) a += ".noext";
  std::vector<char*> child_argv;
  for (auto& a : args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, child_argv.data(), env.data()) != 0) return 1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace bench
