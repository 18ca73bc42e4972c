#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "kivo_net_system_dns.h"
#include "platform/message_window.h"
#include "platform/dial_up.h"
#include "platform/ip_helper.h"
#include "platform/winsock.h"

namespace sd = kivo::network::system::dns;
namespace dns = kivo::network::dns;

namespace {

struct answer {
  std::string name;
  int64_t user = 0;
  bool has_records = false;
  std::vector<std::string> addresses;
};

std::string v4_text(uint32_t v) {
  char buf[INET_ADDRSTRLEN];
  uint32_t n = htonl(v);
  inet_ntop(AF_INET, &n, buf, sizeof buf);
  return buf;
}

std::string v6_text(const kivo::network::ipv6_address& a) {
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[2 * i] = uint8_t(a.groups[i] >> 8);
    bytes[2 * i + 1] = uint8_t(a.groups[i]);
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes, buf, sizeof buf);
  return buf;
}

kivo::auto_ptr<dns::request> question(const char* name, int64_t user = 0) {
  kivo::auto_ptr<dns::request> q(new dns::request());
  q->name = kivo::stable_string(kivo::string_ref(name));
  q->context = user;
  return q;
}

class SystemResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = ::testing::TempDir() + "resolver_hosts_" + std::to_string(getpid());
    std::ofstream(hosts_) << "192.0.2.10 first.test both.test\n2001:db8::10 both.test\n192.0.2.11 both.test\n";
    platform::winsock::set_hosts_file_path(hosts_);
  }
  void TearDown() override {
    platform::winsock::set_hosts_file_path("");
    unlink(hosts_.c_str());
  }

  sd::query_handle ask_a(const char* name, int64_t user = 0) {
    return resolver.query_a(question(name, user), [this](kivo::auto_ptr<dns::request> q, kivo::auto_ptr<sd::a_records> r) {
      answer a{std::string(q->name.view()), q->context, bool(r), {}};
      if (r)
        for (const auto& rec : *r) {
          EXPECT_EQ(rec.ttl_ms, -1);
          EXPECT_FALSE(rec.received.has_value());
          a.addresses.push_back(v4_text(rec.address));
        }
      answers.push_back(a);
    });
  }
  sd::query_handle ask_aaaa(const char* name) {
    return resolver.query_aaaa(question(name), [this](kivo::auto_ptr<dns::request> q, kivo::auto_ptr<sd::aaaa_records> r) {
      answer a{std::string(q->name.view()), q->context, bool(r), {}};
      if (r)
        for (const auto& rec : *r) a.addresses.push_back(v6_text(rec.address));
      answers.push_back(a);
    });
  }
  bool wait_for(size_t n) {
    return platform::pump_run_until([&] { return answers.size() >= n; }, 10000);
  }

  std::string hosts_;
  sd::resolver resolver;
  std::vector<answer> answers;
};

TEST_F(SystemResolver, LiteralsHostsFileAndLocalhostInOrder) {
  std::vector<sd::query_handle> handles;
  handles.push_back(ask_a("[192.0.2.1]", 7));
  handles.push_back(ask_a("0.0.0.0"));
  handles.push_back(ask_aaaa("::"));
  handles.push_back(ask_aaaa("[2001:db8::1]"));
  handles.push_back(ask_a("both.test"));
  handles.push_back(ask_aaaa("both.test"));
  handles.push_back(ask_a("localhost"));
  handles.push_back(ask_a("no-such-name.invalid"));
  handles.push_back(ask_aaaa("192.0.2.1"));  // not an IPv6 literal: asked of the system
  ASSERT_TRUE(wait_for(9));
  ASSERT_EQ(answers.size(), 9u);
  EXPECT_EQ(answers[0].name, "[192.0.2.1]");
  EXPECT_EQ(answers[0].user, 7);
  EXPECT_EQ(answers[0].addresses, std::vector<std::string>{"192.0.2.1"});
  EXPECT_FALSE(answers[1].has_records);  // 0.0.0.0: a response without records
  EXPECT_FALSE(answers[2].has_records);
  EXPECT_EQ(answers[3].addresses, std::vector<std::string>{"2001:db8::1"});
  EXPECT_EQ(answers[4].addresses, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(answers[5].addresses, std::vector<std::string>{"2001:db8::10"});
  EXPECT_EQ(answers[6].addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(answers[7].has_records);
  EXPECT_EQ(answers[8].name, "192.0.2.1");
}

TEST_F(SystemResolver, DroppedQueriesAreNeverAnswered) {
  {
    sd::query_handle dropped = ask_a("first.test");
    sd::query_handle also_dropped = ask_aaaa("[2001:db8::2]");
  }  // withdrawn before the worker's answer could be delivered
  sd::query_handle kept = ask_a("first.test", 3);
  ASSERT_TRUE(wait_for(1));
  platform::pump_run_for(50);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].user, 3);
  EXPECT_EQ(answers[0].addresses, std::vector<std::string>{"192.0.2.10"});
}

TEST(SystemResolverLife, OutstandingHandleKeepsTheServer) {
  std::vector<std::string> got;
  sd::query_handle h;
  {
    sd::resolver r;
    h = r.query_a(question("[198.51.100.1]"), [&](kivo::auto_ptr<dns::request>, kivo::auto_ptr<sd::a_records> recs) {
      got.push_back(recs ? v4_text((*recs)[0].address) : "none");
    });
  }
  ASSERT_TRUE(platform::pump_run_until([&] { return !got.empty(); }, 10000));
  EXPECT_EQ(got, std::vector<std::string>{"198.51.100.1"});
}

}  // namespace
