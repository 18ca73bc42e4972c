#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_hosts_file_reader.h"
#include "kivo_net_system_dns.h"
#include "net_namespace_support.h"
#include "platform/message_window.h"

namespace sd = kivo::network::system::dns;
namespace dns = kivo::network::dns;

namespace {

std::string v4_text(uint32_t v) { return kivo::network::ipv4_to_text(v).c_str(); }
// The compact form is what getent prints for the addresses used here.
std::string v6_text(const kivo::network::ipv6_address& a) { return kivo::network::ipv6_to_rfc5952_text(a).c_str(); }

struct answer {
  bool has_records = false;
  std::vector<std::string> addresses;
};

// The system's own answer: the addresses of the STREAM lines of
// "getent ahostsv4|ahostsv6", in order; has_records false when none.
answer getent(const char* database, const std::string& name) {
  std::string out;
  answer a;
  if (net_namespace::shell(std::string("getent ") + database + " " + name, &out) != 0) return a;
  std::istringstream lines(out);
  std::string address, type;
  while (lines >> address >> type) {
    std::string rest;
    std::getline(lines, rest);
    if (type == "STREAM") a.addresses.push_back(address);
  }
  a.has_records = !a.addresses.empty();
  return a;
}

bool bind_file(const std::string& source, const char* target) {
  return mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

// A private network with its own resolv.conf and hosts, and dnsmasq on
// 127.0.0.1:53 answering three A records and one AAAA record for one name.
TEST(NetSystemResolverNamespace, AnswersEqualTheSystemsOwnLookup) {
  NET_NAMESPACE_TEST_PROLOGUE();
  if (!net_namespace::have("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
  if (!net_namespace::have("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
  net_namespace::temp_folder dir;
  ASSERT_FALSE(dir.path.empty());
  std::ofstream(dir.path + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n";
  std::ofstream(dir.path + "/hosts") << "127.0.0.1 localhost\n10.1.1.1 pbx.test\n10.1.1.2 pbx.test other.test\n";
  std::ofstream(dir.path + "/dns") << "192.0.2.1 multi.test\n192.0.2.2 multi.test\n192.0.2.3 multi.test\n"
                                      "2001:db8::5 multi.test\n192.0.2.50 pbx.test\n2001:db8::6 v6only.test\n";
  if (!bind_file(dir.path + "/resolv.conf", "/etc/resolv.conf") || !bind_file(dir.path + "/hosts", "/etc/hosts"))
    GTEST_SKIP() << "cannot bind-mount resolv.conf and hosts in the namespace";
  std::string out;
  // getent asks with AI_ADDRCONFIG, which ignores loopback addresses: give
  // the namespace one interface with an address of each family.
  ASSERT_EQ(net_namespace::shell("ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.200.0.1/24 dev v0 && "
                                 "ip addr add fd00:200::1/64 dev v0 nodad && ip link set v0 up && ip link set v1 up",
                                 &out),
            0)
      << out;
  const std::string pid_file = dir.path + "/dnsmasq.pid";
  const int started = net_namespace::shell("dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --user=root --group=root"
                                           " --listen-address=127.0.0.1 --bind-interfaces --port=53 --local=/test/ --addn-hosts=" +
                                               dir.path + "/dns --pid-file=" + pid_file,
                                           &out);
  if (started != 0 && out.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "dnsmasq cannot change its groups in a user namespace (run as root): " << out;
  ASSERT_EQ(started, 0) << out;
  struct stop_server {
    std::string pid_file;
    ~stop_server() {
      int pid = 0;
      std::ifstream(pid_file) >> pid;
      if (pid > 0) kill(pid, SIGTERM);
    }
  } stop{pid_file};
  for (int i = 0; i < 50 && !getent("ahostsv4", "multi.test").has_records; ++i) usleep(100000);
  ASSERT_TRUE(getent("ahostsv4", "multi.test").has_records) << "dnsmasq does not answer";

  kivo::message_loop loop;
  sd::resolver resolver;
  struct question_case {
    const char* name;
    bool aaaa;
  } questions[] = {{"multi.test", false}, {"multi.test", true},   {"pbx.test", false},   {"other.test", false},
                   {"v6only.test", true}, {"v6only.test", false}, {"no-such.test", false}, {"localhost", false}};
  std::vector<answer> answers(std::size(questions));
  std::vector<sd::query_handle> handles;
  int done = 0;
  for (size_t i = 0; i < std::size(questions); ++i) {
    kivo::auto_ptr<dns::request> q(new dns::request());
    q->name = kivo::stable_string(kivo::string_ref(questions[i].name));
    if (questions[i].aaaa) {
      handles.push_back(resolver.query_aaaa(std::move(q), [&, i](kivo::auto_ptr<dns::request>, kivo::auto_ptr<sd::aaaa_records> r) {
        answers[i].has_records = r && !r->empty();
        if (r)
          for (const auto& rec : *r) {
            EXPECT_EQ(rec.ttl_ms, -1);
            answers[i].addresses.push_back(v6_text(rec.address));
          }
        ++done;
      }));
    } else {
      handles.push_back(resolver.query_a(std::move(q), [&, i](kivo::auto_ptr<dns::request>, kivo::auto_ptr<sd::a_records> r) {
        answers[i].has_records = r && !r->empty();
        if (r)
          for (const auto& rec : *r) {
            EXPECT_EQ(rec.ttl_ms, -1);
            answers[i].addresses.push_back(v4_text(rec.address));
          }
        ++done;
      }));
    }
  }
  ASSERT_TRUE(platform::pump_run_until([&] { return done == int(std::size(questions)); }, 30000));
  for (size_t i = 0; i < std::size(questions); ++i) {
    answer expected = getent(questions[i].aaaa ? "ahostsv6" : "ahostsv4", questions[i].name);
    // dnsmasq rotates the order of its records from one answer to the next.
    std::vector<std::string> got = answers[i].addresses;
    std::sort(got.begin(), got.end());
    std::sort(expected.addresses.begin(), expected.addresses.end());
    EXPECT_EQ(got, expected.addresses) << questions[i].name << (questions[i].aaaa ? " AAAA" : " A");
  }
  // What the system answered, spelled out: three addresses from the server,
  // the hosts file (in its line order) before the server, nothing for
  // unknown names or families.
  EXPECT_EQ(answers[0].addresses.size(), 3u);
  EXPECT_EQ(answers[1].addresses, std::vector<std::string>{"2001:db8::5"});
  EXPECT_EQ(answers[2].addresses, (std::vector<std::string>{"10.1.1.1", "10.1.1.2"}));
  EXPECT_EQ(answers[3].addresses, std::vector<std::string>{"10.1.1.2"});
  EXPECT_FALSE(answers[5].has_records);
  EXPECT_FALSE(answers[6].has_records);

  // The hosts-file reader reads the same system file: first names only, in
  // line order.
  kivo::wstring path;
  kivo::network::default_hosts_file_path(path);
  EXPECT_EQ(std::u16string(path.view()), u"/etc/hosts");
  kivo::network::hosts_file_reader reader;
  kivo::array<kivo::network::address> entries;
  kivo::network::hosts_file_reader::reload_result result;
  reader.reload(result, entries, path);
  EXPECT_EQ(result, kivo::network::hosts_file_reader::loaded);
  std::string listed;
  for (const auto& e : entries) listed += std::string(e.host.view()) + "=" + v4_text(e.ipv4) + ";";
  EXPECT_EQ(listed, "localhost=127.0.0.1;pbx.test=10.1.1.1;pbx.test=10.1.1.2;");
}

// Literals are read by the address grammars, not by the system: forms the
// system would refuse (a zero-padded group) are still answered at once.
TEST(NetSystemResolverLiterals, ReadByTheAddressGrammars) {
  kivo::message_loop loop;
  sd::resolver resolver;
  struct {
    const char* name;
    bool aaaa;
    std::vector<std::string> expected;
  } cases[] = {
      {"[0x7f.1]", false, {"127.0.0.1"}},
      {"010.0.0.1", false, {"8.0.0.1"}},
      {"0.0.0.0", false, {}},
      {"[::ffff:1.2.3.4]", true, {"::ffff:102:304"}},
      {"00000000002001:db8::1", true, {"2001:db8::1"}},
      {"[::]", true, {}},
  };
  std::vector<std::vector<std::string>> got(std::size(cases));
  std::vector<sd::query_handle> handles;
  int done = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    kivo::auto_ptr<dns::request> q(new dns::request());
    q->name = kivo::stable_string(kivo::string_ref(cases[i].name));
    if (cases[i].aaaa)
      handles.push_back(resolver.query_aaaa(std::move(q), [&, i](kivo::auto_ptr<dns::request>, kivo::auto_ptr<sd::aaaa_records> r) {
        if (r)
          for (const auto& rec : *r) got[i].push_back(v6_text(rec.address));
        ++done;
      }));
    else
      handles.push_back(resolver.query_a(std::move(q), [&, i](kivo::auto_ptr<dns::request>, kivo::auto_ptr<sd::a_records> r) {
        if (r)
          for (const auto& rec : *r) got[i].push_back(v4_text(rec.address));
        ++done;
      }));
  }
  ASSERT_TRUE(platform::pump_run_until([&] { return done == int(std::size(cases)); }, 10000));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].expected) << cases[i].name;
}
