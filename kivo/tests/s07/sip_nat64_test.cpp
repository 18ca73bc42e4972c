// The NAT64 translation rule: derivation from AAAA answers, synthesis,
// text, and the detector's states and one-shot subscriptions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_net_nat64_detector.h"
#include "sip_channel_support.h"
#include "sip_tree_text.h"

namespace net = kivo::network;
using sip_channel_test::fake_dispatcher;

namespace {

using namespace sip_tree_text;

net::ipv6_address v6(const char* text) {
  net::ipv6_address a;
  EXPECT_TRUE(net::address::parse_ip(text, a)) << text;
  return a;
}

std::string rule_text(const net::nat64_prefix& p) {
  kivo::string t;
  p.append_to(t);
  return s(t);
}

TEST(SipNat64Prefix, RuleFromAnswer) {
  const struct {
    const char* answer;
    const char* rule;  // nullptr: no match, rule unchanged
  } cases[] = {
      {"64:ff9b::c000:aa", "64:FF9B:0:0:0:0:0:0/96"},
      {"2001:db8:c000:aa::", "2001:DB8:0:0:0:0:0:0/32"},
      {"2001:db8:1c0:0:ab::", "2001:DB8:100:0:0:0:0:0/40"},  // 192.0.0.171 at bytes 5, 6, 7 and 9
      {"2001:db8:122:c000:0:aa00::", "2001:DB8:122:0:0:0:0:0/48"},
      {"2001:db8:122:344:c0:0:aa00:0", "2001:DB8:122:344:0:0:0:0/64"},
      {"64:ff9b::c000:a9", nullptr},  // 192.0.0.169
  };
  for (const auto& c : cases) {
    net::nat64_prefix p;
    p.length = 48;  // a marker: a failed match keeps it
    const bool ok = p.from_aaaa(v6(c.answer));
    EXPECT_EQ(ok, c.rule != nullptr) << c.answer;
    if (c.rule) {
      EXPECT_EQ(rule_text(p), c.rule) << c.answer;
    } else {
      EXPECT_EQ(p.length, 48);
    }
  }
}

TEST(SipNat64Prefix, SynthesisByLength) {
  const uint32_t ip = 0x0A010203;  // 10.1.2.3
  const struct {
    const char* prefix;
    int32_t length;
    const char* expected;
  } cases[] = {
      {"64:ff9b::", 96, "64:ff9b::a01:203"},
      {"2001:db8::", 32, "2001:db8:a01:203::"},
      {"2001:db8:100::", 40, "2001:db8:10a:102:3::"},
      {"2001:db8:122::", 48, "2001:db8:122:a01:2:300::"},
      {"2001:db8:122:300::", 56, "2001:db8:122:30a:1:203::"},
      {"2001:db8:122:344::", 64, "2001:db8:122:344:a:102:300:0"},
      {"2001:db8::", 80, "2001:db8::"},
  };
  for (const auto& c : cases) {
    net::nat64_prefix p;
    net::ipv6_address g = v6(c.prefix);
    for (int i = 0; i < 8; ++i) p.groups[i] = g.groups[i];
    p.length = c.length;
    EXPECT_EQ(s(kivo::string_ref(net::ipv6_to_rfc5952_text(p.synthesize(ip)))), c.expected) << c.length;
  }
}

TEST(SipNat64Detector, StatesQueriesAndSubscribers) {
  int queries = 0;
  net::nat64_detector::completion pending;
  kivo::shared_ptr<int> token = kivo::make_shared<int>(0);
  net::nat64_detector d([&](kivo::auto_ptr<net::dns::request> r, net::nat64_detector::completion done) {
    ++queries;
    EXPECT_EQ(s(r->name.ref()), "ipv4only.arpa");
    pending = std::move(done);
    return kivo::handle2(token);
  });
  fake_dispatcher* loop = new fake_dispatcher;
  kivo::shared_ptr<kivo::message::dispatcher> route(loop);
  int notified = 0;
  auto sub = d.subscribe(kivo::make_fun_message(KIVO_HERE, [&] { ++notified; }), route);
  d.start();
  d.start();
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(d.state(), int32_t(net::nat64_state::detecting));
  loop->run();
  EXPECT_EQ(notified, 1);

  auto again = d.subscribe(kivo::make_fun_message(KIVO_HERE, [&] { ++notified; }), route);
  kivo::auto_ptr<net::nat64_detector::records> answers(new net::nat64_detector::records);
  net::dns::aaaa::record bad, good;
  bad.address = v6("2001:db8::1");
  good.address = v6("2001:db8:c000:ab::");
  answers->push_back(bad);
  answers->push_back(good);
  pending(kivo::auto_ptr<net::dns::request>(), std::move(answers));
  EXPECT_EQ(d.state(), int32_t(net::nat64_state::ready));
  EXPECT_EQ(rule_text(d.rule()), "2001:DB8:0:0:0:0:0:0/32");
  loop->run();
  EXPECT_EQ(notified, 2);
  d.start();
  EXPECT_EQ(queries, 1) << "no query after ready until a reset";

  auto dropped = d.subscribe(kivo::make_fun_message(KIVO_HERE, [&] { ++notified; }), route);
  dropped.reset();
  d.reset();
  loop->run();
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(rule_text(d.rule()), "64:FF9B:0:0:0:0:0:0/96");
  EXPECT_EQ(d.state(), int32_t(net::nat64_state::default_state));
}

TEST(SipNat64Detector, NoQueryMeansReady) {
  net::nat64_detector d([](kivo::auto_ptr<net::dns::request>, net::nat64_detector::completion) { return kivo::handle2(); });
  d.start();
  EXPECT_EQ(d.state(), int32_t(net::nat64_state::ready));
  EXPECT_EQ(rule_text(d.rule()), "64:FF9B:0:0:0:0:0:0/96");
}

}  // namespace
