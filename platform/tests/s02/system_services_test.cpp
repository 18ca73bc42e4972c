#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/ip_helper.h"
#include "platform/known_folder.h"
#include "platform/nls.h"
#include "platform/system_error.h"
#include "platform/winsock.h"

namespace {

std::string address_text(const sockaddr_storage& s) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, buf, sizeof buf);
  return buf;
}

TEST(SystemError, ErrnoMappingAndMessages) {
  struct {
    int err;
    uint32_t code;
  } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5}, {EEXIST, 80}, {ENOTEMPTY, 145}, {ENOSPC, 112}};
  for (const auto& c : cases) {
    errno = c.err;
    EXPECT_EQ(platform::set_last_error_from_errno(), c.code) << c.err;
    EXPECT_EQ(platform::last_errno(), c.err);
    std::string text;
    ASSERT_TRUE(platform::format_message(c.code, text));
    EXPECT_EQ(text, std::strerror(c.err));  // the errno's own text while it is the last error
  }
  // An errno without a Windows number keeps its text through the customer code.
  uint32_t code = platform::win_error_from_errno(ENOLINK);
  EXPECT_EQ(code, 0x20000000u | ENOLINK);
  platform::set_last_error(0);
  std::string text;
  ASSERT_TRUE(platform::format_message(code, text));
  EXPECT_EQ(text, std::strerror(ENOLINK));
  // Numbers the system has no message for.
  for (uint32_t unknown : {0x1234ABCDu, 9999u}) {
    std::string none = "keep";
    EXPECT_FALSE(platform::format_message(unknown, none));
    EXPECT_EQ(none, "keep");
  }
  EXPECT_EQ(platform::winsock_error_from_errno(ECONNREFUSED), 10061u);
  text.clear();
  ASSERT_TRUE(platform::format_message(10048, text));
  EXPECT_EQ(text, std::strerror(EADDRINUSE));
}

TEST(Environment, ExpandsSetNamesOnly) {
  setenv("KIVO_TEST_A", "alpha", 1);
  unsetenv("KIVO_TEST_UNSET");
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {"%KIVO_TEST_A%\\b", "alpha\\b"},
      {"x%KIVO_TEST_UNSET%y", "x%KIVO_TEST_UNSET%y"},
      {"%KIVO_TEST_UNSET%KIVO_TEST_A%", "%KIVO_TEST_UNSETalpha"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out = "pre:";
    platform::expand_environment_strings(c.in, out);
    EXPECT_EQ(out, std::string("pre:") + c.out) << c.in;
  }
}

TEST(KnownFolder, XdgVariablesWithHomeFallback) {
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  std::string out;
  EXPECT_EQ(platform::known_folder_path(platform::known_folder::roaming_app_data, out), 0);
  EXPECT_EQ(out, "/cfg");
  out.clear();
  EXPECT_EQ(platform::known_folder_path(platform::known_folder::local_app_data, out), 0);
  EXPECT_EQ(out, "/home/tester/.local/share");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

TEST(Nls, CompareIgnoringCase) {
  EXPECT_EQ(platform::nls::compare_ignore_case(U"abc", U"ABC"), 0);
  EXPECT_EQ(platform::nls::compare_ignore_case(U"\u00e9t\u00e9", U"\u00c9T\u00c9"), 0);
  EXPECT_EQ(platform::nls::compare_ignore_case(U"abc", U"abd"), -1);
  EXPECT_EQ(platform::nls::compare_ignore_case(U"B", U"a"), 1);
  EXPECT_EQ(platform::nls::compare_ignore_case(U"", U"a"), -1);
}

TEST(IpHelper, ResolvConfServersOnAnAdapterThatIsUp) {
  std::string path = ::testing::TempDir() + "resolv_test_" + std::to_string(getpid());
  std::ofstream(path) << "# comment\nsearch example.org\nnameserver 192.0.2.53\nnameserver fe80::1%eth0\n"
                         "nameserver not-an-address\nnameserver 2001:db8::53\n";
  platform::ip_helper::set_resolv_conf_path(path);
  std::vector<platform::ip_helper::adapter> adapters;
  ASSERT_EQ(platform::ip_helper::get_adapters_addresses(AF_UNSPEC, 0x27, adapters), 0u);
  platform::ip_helper::set_resolv_conf_path("");
  const platform::ip_helper::adapter* dns = nullptr;
  for (const auto& a : adapters) {
    EXPECT_TRUE(a.unicast.empty()) << "unicast addresses were asked to be skipped";
    if (a.name == "resolv.conf") dns = &a;
  }
  ASSERT_NE(dns, nullptr);
  EXPECT_EQ(dns->oper_status, platform::ip_helper::oper_status_up);
  ASSERT_EQ(dns->dns_servers.size(), 3u);
  EXPECT_EQ(address_text(dns->dns_servers[0]), "192.0.2.53");
  EXPECT_EQ(address_text(dns->dns_servers[1]), "fe80::1");
  EXPECT_EQ(address_text(dns->dns_servers[2]), "2001:db8::53");
}

TEST(Winsock, HostsFileAnswersBeforeTheFallback) {
  std::string path = ::testing::TempDir() + "hosts_test_" + std::to_string(getpid());
  std::ofstream(path) << "192.0.2.7 Alpha.Test alias.test # comment\n2001:db8::7 alpha.test\n"
                         "# 192.0.2.8 alpha.test\n192.0.2.9 ALPHA.TEST\n";
  platform::winsock::set_hosts_file_path(path);
  std::vector<sockaddr_storage> v4, v6, local;
  EXPECT_EQ(platform::winsock::get_addr_info("alpha.test", AF_INET, v4), 0);
  EXPECT_EQ(platform::winsock::get_addr_info("alpha.test", AF_INET6, v6), 0);
  platform::winsock::set_hosts_file_path("");
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(address_text(v4[0]), "192.0.2.7");
  EXPECT_EQ(address_text(v4[1]), "192.0.2.9");
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(address_text(v6[0]), "2001:db8::7");
  // The system resolver (asked directly: the tests' fallback is another):
  // localhost once per address, not once per socket type.
  EXPECT_EQ(platform::winsock::system_resolver("localhost", AF_INET, local), 0);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(address_text(local[0]), "127.0.0.1");
}

// Names the hosts file lacks go to the fallback, and only those.
std::vector<std::string> g_fallback_asked;
int recording_fallback(const std::string& name, int family, std::vector<sockaddr_storage>& out) {
  g_fallback_asked.push_back(name + (family == AF_INET ? "/4" : "/6"));
  sockaddr_storage s{};
  auto* sin = reinterpret_cast<sockaddr_in*>(&s);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.1", &sin->sin_addr);
  out.push_back(s);
  return name == "refused.test" ? EAI_FAIL : 0;
}

TEST(Winsock, FallbackIsInjectableAndAskedOnlyForNamesTheHostsFileLacks) {
  std::string path = ::testing::TempDir() + "hosts_fallback_" + std::to_string(getpid());
  std::ofstream(path) << "192.0.2.7 listed.test\n";
  platform::winsock::set_hosts_file_path(path);
  platform::winsock::set_fallback_resolver(recording_fallback);
  struct row {
    const char* name;
    int family;
    int result;
    const char* first;  // first address, "" for none
  } rows[] = {
      {"listed.test", AF_INET, 0, "192.0.2.7"},
      {"other.test", AF_INET, 0, "198.51.100.1"},
      {"listed.test", AF_INET6, 0, "198.51.100.1"},  // the file has no IPv6 entry for it
      {"refused.test", AF_INET, EAI_FAIL, "198.51.100.1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<sockaddr_storage> out;
    EXPECT_EQ(platform::winsock::get_addr_info(r.name, r.family, out), r.result);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(address_text(out[0]), r.first);
  }
  platform::winsock::set_fallback_resolver(platform::winsock::local_hosts_resolver);
  platform::winsock::set_hosts_file_path("");
  std::remove(path.c_str());
  EXPECT_EQ(g_fallback_asked, (std::vector<std::string>{"other.test/4", "listed.test/6", "refused.test/4"}));
}

// The fallback every test runs with reads the system's hosts file and
// answers "not found" for the rest instead of asking a name server.
TEST(Winsock, TestsFallbackAnswersFromTheHostsFileAlone) {
  std::vector<sockaddr_storage> local, none;
  EXPECT_EQ(platform::winsock::get_addr_info("localhost", AF_INET, local), 0);
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(address_text(local[0]), "127.0.0.1");
  EXPECT_EQ(platform::winsock::get_addr_info("no-such-host.invalid", AF_INET, none), EAI_NONAME);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(platform::winsock::local_hosts_resolver("no-such-host.invalid", AF_INET6, none), EAI_NONAME);
}

}  // namespace
