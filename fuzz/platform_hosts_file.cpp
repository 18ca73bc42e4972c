// fuzz-label: s02
// Hosts files the platform resolver reads, as a user or a tool writes them:
// lookups of "localhost" in a file of any content never crash and give
// addresses of the family asked. Names the file lacks go to the system's
// hosts file alone, never to a name server.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/winsock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  platform::winsock::set_fallback_resolver(platform::winsock::local_hosts_resolver);
  static const std::string file =
      (std::filesystem::temp_directory_path() / ("hosts_fuzz_" + std::to_string(getpid()))).string();
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  platform::winsock::set_hosts_file_path(file);
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<sockaddr_storage> out;
    if (platform::winsock::get_addr_info("localhost", family, out) == 0)
      for (const auto& a : out)
        if (a.ss_family != family) __builtin_trap();
  }
  platform::winsock::set_hosts_file_path("");
  std::remove(file.c_str());
  return 0;
}
