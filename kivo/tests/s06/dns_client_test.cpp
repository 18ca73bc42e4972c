// The DNS client over the transport, a stand-in communicator and nameservers
// played by the test, in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns_support.h"
#include "kivo_incident.h"
#include "kivo_net_dns_client.h"
#include "s02/loop_support.h"

namespace {

using namespace dns_test;

struct rr_spec {
  std::string owner;
  int type;
  uint32_t ttl;
  bytes rdata;
};

struct reply {
  bool silent = false;
  int rcode = 0;
  std::vector<rr_spec> answers, authority, additional;
};

// What a nameserver at an IPv4 address answers to a question.
using zone_fn = std::function<reply(const std::string& name, int type, uint32_t server)>;

bytes respond(const bytes& query, const reply& r) {
  int p = 12;
  kivo::string name;
  dns::read_name(kivo::bytes_ref(query.data(), int32_t(query.size())), p, name);
  writer w;
  w.u16(query[0] << 8 | query[1]).u16(0x8180 | r.rcode).u16(1).u16(int(r.answers.size())).u16(int(r.authority.size())).u16(int(r.additional.size()));
  w.b.insert(w.b.end(), query.begin() + 12, query.begin() + p + 4);
  for (auto* section : {&r.answers, &r.authority, &r.additional})
    for (const rr_spec& x : *section) w.rr(x.owner, x.type, x.ttl, x.rdata);
  return w.b;
}

struct got {
  bool done = false;
  bool null = false;
  std::vector<uint32_t> addresses;
  int64_t at_ms = -1;
  std::string name;
  int64_t context = 0;
  int64_t ttl_ms = 0;
};

constexpr uint32_t ns1 = 0xC0000235, ns2 = 0xC0000236;

class DnsClient : public loop_test::loop_fixture {
 protected:
  void SetUp() override {
    loop_fixture::SetUp();
    net_.server = [this](const bytes& q, const address& to) -> bytes {
      int p = 12;
      kivo::string name;
      dns::read_name(kivo::bytes_ref(q.data(), int32_t(q.size())), p, name);
      const int type = q[p] << 8 | q[p + 1];
      ++asked_[std::string(name.data(), size_t(name.length())) + "/" + std::to_string(type)];
      const reply r = zone_ ? zone_(std::string(name.data(), size_t(name.length())), type, to.ipv4) : reply{true};
      return r.silent ? bytes() : respond(q, r);
    };
    host_ = std::make_unique<fake_host>(net_);
    client_ = std::make_unique<dns::client>(*host_);
    dns::client::options o;
    o.nameservers.push_back(v4(ns1));
    client_->set_options(o);
  }
  void TearDown() override {
    client_.reset();
    host_.reset();
    loop_fixture::TearDown();
  }
  void run_ms(int ms, int step = 10) {
    for (int i = 0; i < ms / step; ++i) {
      advance(step);
      net_.now_ms += step;
      settle();
    }
  }
  kivo::auto_ptr<dns::request> req(const char* name, int64_t context = 0) {
    kivo::auto_ptr<dns::request> r(new dns::request());
    r->name = kivo::stable_string(name);
    r->context = context;
    return r;
  }
  kivo::shared_ptr<dns::client::pending_request<dns::a::record>> ask_a(const char* name, got& g, int64_t context = 0) {
    return client_->query<dns::a::record>(req(name, context), dns::client::completion<dns::a::record>(
        [this, &g](kivo::auto_ptr<dns::request> r, kivo::auto_ptr<kivo::array<dns::a::record>> recs) {
          EXPECT_FALSE(g.done) << "answered twice";
          g.done = true;
          g.null = !recs;
          g.at_ms = net_.now_ms;
          g.name = std::string(r->name.data(), size_t(r->name.length()));
          g.context = r->context;
          if (recs)
            for (const auto& x : *recs) {
              g.addresses.push_back(x.address);
              g.ttl_ms = x.ttl_ms;
            }
        }));
  }
  int asked(const std::string& key) { return asked_[key]; }

  fake_net net_;
  zone_fn zone_;
  std::map<std::string, int> asked_;
  std::unique_ptr<fake_host> host_;
  std::unique_ptr<dns::client> client_;
};

rr_spec a_rr(const std::string& owner, uint32_t ip, uint32_t ttl = 60) {
  return {owner, 1, ttl, ipv4(int(ip >> 24), int(ip >> 16 & 0xFF), int(ip >> 8 & 0xFF), int(ip & 0xFF))};
}

TEST_F(DnsClient, LocalhostWithoutTraffic) {
  got g;
  auto h = ask_a("LocalHost", g, 0x123456789ABLL);
  EXPECT_FALSE(g.done) << "never inside query";
  settle();
  ASSERT_TRUE(g.done);
  EXPECT_EQ(g.addresses, std::vector<uint32_t>{0x7F000001});
  EXPECT_EQ(g.ttl_ms, 604800000);
  EXPECT_EQ(g.context, 0x123456789ABLL);
  EXPECT_TRUE(net_.sent.empty());
}

TEST_F(DnsClient, SharedTransactionStaggeredAnswersAndCache) {
  zone_ = [](const std::string& name, int, uint32_t) {
    reply r;
    r.answers.push_back(a_rr(name, 0xC0000201, 60));
    return r;
  };
  got g1, g2, g3;
  auto h1 = ask_a("example.com", g1);
  auto h2 = ask_a("EXAMPLE.com", g2);
  auto h3 = ask_a("example.com", g3);
  run_ms(300);
  EXPECT_EQ(net_.sent.size(), 1u) << "one transaction for the three";
  ASSERT_TRUE(g1.done && g2.done && g3.done);
  EXPECT_EQ(g1.addresses, std::vector<uint32_t>{0xC0000201});
  const int64_t d12 = g2.at_ms - g1.at_ms, d23 = g3.at_ms - g2.at_ms;
  EXPECT_GE(d12, 30);
  EXPECT_LE(d12, 70);
  EXPECT_GE(d23, 30);
  EXPECT_LE(d23, 70);
  EXPECT_EQ(g2.name, "EXAMPLE.com") << "the request comes back unchanged";

  got cached;
  auto h4 = ask_a("Example.COM", cached);
  settle();
  ASSERT_TRUE(cached.done);
  EXPECT_EQ(cached.addresses, std::vector<uint32_t>{0xC0000201});
  EXPECT_EQ(net_.sent.size(), 1u) << "from the cache";
  run_ms(60000, 100);
  got fresh;
  auto h5 = ask_a("example.com", fresh);
  run_ms(200);
  EXPECT_TRUE(fresh.done);
  EXPECT_EQ(net_.sent.size(), 2u) << "expired after its TTL";
}

TEST_F(DnsClient, ZeroTtlNegativeAnswersAndFailedRefresh) {
  int mode = 0;  // 0: TTL 0; 1: no records; 2: TTL 5 then silence
  zone_ = [&mode](const std::string& name, int, uint32_t) {
    reply r;
    if (mode == 0) r.answers.push_back(a_rr(name, 0x0A000001, 0));
    if (mode == 2) r.answers.push_back(a_rr(name, 0x0A000002, 5));
    if (mode == 3) r.silent = true;
    return r;
  };
  got a, b;
  auto ha = ask_a("zero.test", a);
  run_ms(200);
  auto hb = ask_a("zero.test", b);
  run_ms(200);
  EXPECT_TRUE(a.done && b.done);
  EXPECT_EQ(asked("zero.test/1"), 2) << "a TTL of 0 is not served from the cache";

  mode = 1;
  got n1, n2, n3;
  auto h1 = ask_a("none.test", n1);
  run_ms(200);
  ASSERT_TRUE(n1.done);
  EXPECT_TRUE(n1.null);
  auto h2 = ask_a("none.test", n2);
  run_ms(29000, 100);
  auto h3 = ask_a("none.test", n3);
  settle();
  EXPECT_TRUE(n2.done && n2.null && n3.done && n3.null);
  EXPECT_EQ(asked("none.test/1"), 1) << "negative answers are cached for 30 s";
  run_ms(1100, 100);
  got n4;
  auto h4 = ask_a("none.test", n4);
  run_ms(200);
  EXPECT_EQ(asked("none.test/1"), 2);

  // An expired entry whose refresh fails keeps serving its records for 30 s.
  mode = 2;
  got r1;
  auto hr1 = ask_a("flaky.test", r1);
  run_ms(200);
  run_ms(5000, 100);
  mode = 3;
  got r2;
  auto hr2 = ask_a("flaky.test", r2);
  run_ms(20000, 100);
  ASSERT_TRUE(r2.done);
  EXPECT_EQ(r2.addresses, std::vector<uint32_t>{0x0A000002});
}

TEST_F(DnsClient, CacheHoldsAtMost4096NamesPerType) {
  zone_ = [](const std::string& name, int, uint32_t) {
    reply r;
    r.answers.push_back(a_rr(name, 0x0A000001, name == "short.test" ? 1 : 600));
    return r;
  };
  auto fill = [&](const std::vector<std::string>& names) {
    // One packet per nameserver and tick: batches that finish well within 10 s.
    for (size_t i = 0; i < names.size(); i += 60) {
      std::vector<got> g(std::min<size_t>(60, names.size() - i));
      std::vector<kivo::shared_ptr<dns::client::pending_request<dns::a::record>>> h;
      for (size_t k = 0; k < g.size(); ++k) h.push_back(ask_a(names[i + k].c_str(), g[k]));
      run_ms(6500, 100);
      for (auto& x : g) ASSERT_TRUE(x.done);
    }
  };
  std::vector<std::string> names;
  for (int i = 0; i < 4095; ++i) names.push_back("n" + std::to_string(i) + ".test");
  names.push_back("short.test");  // the newest entry, expired after 1 s
  fill(names);  // full: 4096 names
  fill({"extra1.test"});  // the expired short.test leaves, not the oldest
  auto cached = [&](const char* name) {
    const size_t before = net_.sent.size();
    got g;
    auto h = ask_a(name, g);
    run_ms(300, 100);
    EXPECT_TRUE(g.done);
    return net_.sent.size() == before;
  };
  EXPECT_TRUE(cached("n0.test"));
  fill({"extra2.test"});  // nothing expired: the oldest (n0) leaves
  EXPECT_FALSE(cached("n0.test"));
  EXPECT_TRUE(cached("n2.test"));
}

TEST_F(DnsClient, CancelledAndTimedOutRequests) {
  zone_ = [](const std::string&, int, uint32_t) { return reply{true}; };  // silence
  got cancelled, waiting;
  auto hc = ask_a("slow.test", cancelled);
  auto hw = ask_a("slow.test", waiting);
  hc.reset();
  run_ms(9900, 100);
  EXPECT_FALSE(waiting.done);
  run_ms(200, 100);  // the transport gives up after 10 s
  EXPECT_TRUE(waiting.done);
  EXPECT_TRUE(waiting.null);
  run_ms(12000, 100);  // nor does the request's own time-out answer twice
  EXPECT_FALSE(cancelled.done);
}

TEST_F(DnsClient, InvalidNamesAndOptions) {
  got g;
  auto h = ask_a((std::string(64, 'x') + ".test").c_str(), g);
  settle();
  EXPECT_TRUE(g.done && g.null);
  EXPECT_TRUE(net_.sent.empty());

  dns::client::options o;
  o.nameservers.push_back(v4(0));
  o.nameservers.push_back(v4(0xC0000235));
  client_->set_options(o);
  ASSERT_EQ(client_->current_options().nameservers.count(), 1);
  EXPECT_EQ(client_->current_options().nameservers[0].ipv4, 0xC0000235u);
}

TEST_F(DnsClient, NameErrorFromTheFirstOfTwoServers) {
  dns::client::options o;
  o.nameservers.push_back(v4(ns1));
  o.nameservers.push_back(v4(ns2));
  client_->set_options(o);
  zone_ = [](const std::string& name, int, uint32_t server) {
    reply r;
    if (server == ns1)
      r.rcode = 3;
    else
      r.answers.push_back(a_rr(name, 0x0A000009));
    return r;
  };
  got g;
  auto h = ask_a("two.test", g);
  run_ms(1000);
  ASSERT_TRUE(g.done);
  EXPECT_EQ(g.addresses, std::vector<uint32_t>{0x0A000009});
}

TEST_F(DnsClient, CnameRestartsLoopsAndMerges) {
  zone_ = [](const std::string& name, int, uint32_t) {
    reply r;
    if (name == "alias.test") r.answers.push_back({name, 5, 60, wire_name("real.test")});
    if (name == "real.test") r.answers.push_back(a_rr(name, 0x0A000005));
    if (name == "a.loop") r.answers.push_back({name, 5, 60, wire_name("b.loop")});
    if (name == "b.loop") r.answers.push_back({name, 5, 60, wire_name("a.loop")});
    return r;
  };
  got alias, loop;
  auto h1 = ask_a("alias.test", alias);
  auto h2 = ask_a("a.loop", loop);
  run_ms(1000);
  ASSERT_TRUE(alias.done);
  EXPECT_EQ(alias.addresses, std::vector<uint32_t>{0x0A000005});
  EXPECT_EQ(asked("alias.test/1"), 1);
  EXPECT_EQ(asked("real.test/1"), 1);
  ASSERT_TRUE(loop.done);
  EXPECT_TRUE(loop.null);
  EXPECT_EQ(asked("a.loop/1"), 1) << "a comes back: loop detected";
  // The target's answer is cached under the query name too.
  got again;
  auto h3 = ask_a("alias.test", again);
  settle();
  EXPECT_TRUE(again.done);
  EXPECT_EQ(asked("alias.test/1"), 1);
}

TEST_F(DnsClient, CnameJoinsATransactionInProgress) {
  bool answer_target = false;
  zone_ = [&](const std::string& name, int, uint32_t) {
    reply r;
    if (name == "alias.test") r.answers.push_back({name, 5, 60, wire_name("real.test")});
    if (name == "real.test") {
      if (!answer_target) return reply{true};
      r.answers.push_back(a_rr(name, 0x0A000007));
    }
    return r;
  };
  got direct, alias;
  auto h1 = ask_a("real.test", direct);  // in progress, unanswered for now
  run_ms(100);
  auto h2 = ask_a("alias.test", alias);
  run_ms(200);
  EXPECT_EQ(asked("real.test/1"), 1) << "the alias joined the transaction in progress";
  answer_target = true;
  run_ms(1000);
  ASSERT_TRUE(direct.done && alias.done);
  EXPECT_EQ(alias.addresses, std::vector<uint32_t>{0x0A000007});
}

// Recursion from injected root hints: root -> "test" -> "ex.test".
class DnsRecursion : public DnsClient {
 protected:
  static constexpr uint32_t root = 0x0A000101, tld = 0x0A000102, zone = 0x0A000103, evil = 0x0A0001FF;
  void SetUp() override {
    DnsClient::SetUp();
    client_->set_options(dns::client::options());
    kivo::array<address> hints;
    address r = v4(root);
    r.host = "root.hint";
    hints.push_back(r);
    client_->set_root_hints(hints);
  }
};

TEST_F(DnsRecursion, GlueNoGlueAndOutOfZoneGlue) {
  zone_ = [](const std::string& name, int type, uint32_t server) {
    reply r;
    if (server == root) {
      // The TLD's nameserver with glue, plus glue for an unrelated name that
      // must not be believed.
      r.authority.push_back({"test", 2, 60, wire_name("ns.test")});
      r.additional.push_back(a_rr("ns.test", tld));
      r.additional.push_back(a_rr("www.bank.other", evil));
    } else if (server == tld) {
      if (name == "ns.ex.test") {
        r.answers.push_back(a_rr(name, zone));
      } else if (name == "ns.elsewhere.test") {
        r.answers.push_back(a_rr(name, zone));
      } else {
        // No glue for ns.ex.test; glue for a name outside the referred zone
        // is ignored, so it is looked up as well.
        r.authority.push_back({"ex.test", 2, 60, wire_name("ns.ex.test")});
        r.authority.push_back({"ex.test", 2, 60, wire_name("ns.elsewhere.test")});
        r.additional.push_back(a_rr("ns.elsewhere.test", evil));
      }
      (void)type;
    } else if (server == zone) {
      r.answers.push_back(a_rr(name, 0x0A000042));
    } else {
      r.silent = true;
    }
    return r;
  };
  got g;
  auto h = ask_a("www.ex.test", g);
  run_ms(3000);
  ASSERT_TRUE(g.done);
  EXPECT_EQ(g.addresses, std::vector<uint32_t>{0x0A000042});
  for (auto& d : net_.sent) EXPECT_NE(d.peer.ipv4, evil) << "out-of-zone glue was used";
  got other;
  auto h2 = ask_a("www.bank.other", other);
  run_ms(3000);
  for (auto& d : net_.sent) EXPECT_NE(d.peer.ipv4, evil);
}

TEST_F(DnsRecursion, ReferralsFromAZoneNotEnclosingTheNameAreIgnored) {
  zone_ = [](const std::string&, int, uint32_t server) {
    reply r;
    if (server == root) {
      r.authority.push_back({"other", 2, 60, wire_name("ns.other")});
      r.additional.push_back(a_rr("ns.other", evil));
    }
    return r;
  };
  got g;
  auto h = ask_a("www.ex.test", g);
  run_ms(1000);
  ASSERT_TRUE(g.done);
  EXPECT_TRUE(g.null);
  for (auto& d : net_.sent) EXPECT_NE(d.peer.ipv4, evil);
}

TEST_F(DnsRecursion, StuckResolutionEndsWithTheRequestTimeOut) {
  // The only nameserver of the zone is named inside it without glue: its
  // address lookups wait on themselves, until the 20 s time-out.
  zone_ = [](const std::string&, int, uint32_t server) {
    reply r;
    if (server == root) r.authority.push_back({"test", 2, 60, wire_name("ns.ex.test")});
    return r;
  };
  got g;
  auto h = ask_a("www.ex.test", g);
  run_ms(19900, 100);
  EXPECT_FALSE(g.done);
  run_ms(200, 100);
  ASSERT_TRUE(g.done);
  EXPECT_TRUE(g.null);
  run_ms(30000, 100);
}

TEST_F(DnsRecursion, EndlessReferralsEnd) {
  // Each server refers to a fresh one below the same zone, for ever.
  int next = 0;
  zone_ = [&next](const std::string&, int, uint32_t) {
    reply r;
    const std::string ns = "ns" + std::to_string(++next) + ".test";
    r.authority.push_back({"test", 2, 60, wire_name(ns)});
    r.additional.push_back(a_rr(ns, 0x0B000000u + uint32_t(next)));
    return r;
  };
  got g;
  auto h = ask_a("www.ex.test", g);
  run_ms(5000);
  ASSERT_TRUE(g.done);
  EXPECT_TRUE(g.null);
  EXPECT_LE(net_.sent.size(), 34u);
}

namespace ki = kivo::incident;

// The client's entries, each as its message and "name=value" lines.
struct dns_log : ki::consumer {
  dns_log()
      : ki::consumer(kivo::string("dns_test"),
                     kivo::make_shared<const ki::filter>([](const ki::filter_input& in) -> ki::filter_result {
                       return in.severity >= ki::debug_severity ? ki::wants_tap | ki::wants_dispatch : 0;
                     })) {}
  void consume(const kivo::shared_ptr<const ki::entry>& e) override {
    std::string text(e->message.c_str());
    for (const auto& f : e->fields) text += std::string("\n") + f.name.c_str() + "=" + f.value.c_str();
    std::lock_guard<std::mutex> g(mutex);
    entries.push_back(text);
  }
  // The entries whose text begins with head.
  std::vector<std::string> starting(const std::string& head) {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<std::string> out;
    for (const auto& t : entries)
      if (t.compare(0, head.size(), head) == 0) out.push_back(t);
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

using texts = std::vector<std::string>;

TEST_F(DnsClient, LogEntriesCarryTheirParameters) {
  dns_log log;
  zone_ = [](const std::string& name, int, uint32_t) {
    reply r;
    if (name == "alias.test") r.answers.push_back({name, 5, 60, wire_name("real.test")});
    if (name == "real.test") r.answers.push_back(a_rr(name, 0x0A000005));
    if (name == "a.loop") r.answers.push_back({name, 5, 60, wire_name("b.loop")});
    if (name == "b.loop") r.answers.push_back({name, 5, 60, wire_name("a.loop")});
    return r;
  };
  got g1, g2, g3, g4, g5;
  auto h1 = ask_a("alias.test", g1, 0x1234ABCD);
  auto h2 = ask_a("alias.test", g2, 42);
  auto h3 = ask_a((std::string(64, 'x') + ".test").c_str(), g3, 7);
  auto h4 = ask_a("a.loop", g4);
  run_ms(1000);
  auto h5 = ask_a("alias.test", g5, -1);
  settle();
  ASSERT_TRUE(g1.done && g2.done && g3.done && g4.done && g5.done);

  const std::string add = "kivo::network::dns::client::add\n";
  EXPECT_EQ(log.starting(add + "Submitting transaction."),
            (texts{add + "Submitting transaction.\nQuery Name=alias.test\nQuery Type=A",
                   add + "Submitting transaction.\nQuery Name=a.loop\nQuery Type=A"}));
  EXPECT_EQ(log.starting(add + "A query"),
            texts{add + "A query for the same name is already in progress.\nQuery Name=alias.test\nQuery Type=A\nContext=2A"});
  auto failed = log.starting(add + "Failed");
  ASSERT_EQ(failed.size(), 1u);
  kivo::string_ref invalid = dns::result_name(dns::invalid_name);
  EXPECT_EQ(failed[0], add + "Failed to create DNS query packet.\nQuery Name=" + std::string(64, 'x') +
                           ".test\nQuery Type=A\nContext=7\nResult=" + std::string(invalid.data(), size_t(invalid.size())));
  auto cached = log.starting(add + "Using cached response.");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].substr(0, cached[0].find("\nExpires In=")),
            add + "Using cached response.\nQuery Name=alias.test\nQuery Type=A\nContext=FFFFFFFFFFFFFFFF");

  const std::string cname = "kivo::network::dns::client::process_cname\n";
  EXPECT_EQ(log.starting(cname), (texts{cname + "Query name maps to a CNAME.\nQuery Name=alias.test\nCname=real.test",
                                        cname + "Query name maps to a CNAME.\nQuery Name=a.loop\nCname=b.loop",
                                        cname + "CNAME loop detected.\nQuery Name=b.loop\nCname=a.loop"}));

  auto complete = log.starting("kivo::network::dns::client::transaction_complete\nQuery Name=real.test");
  ASSERT_EQ(complete.size(), 1u);
  // The answer's header as the test's nameserver sets it (0x8180: an
  // answer, recursion desired and available).
  kivo::string_ref success = dns::result_name(dns::success);
  EXPECT_NE(complete[0].find("\nResult=" + std::string(success.data(), size_t(success.size())) + "\nId="),
            std::string::npos)
      << complete[0];
  EXPECT_NE(complete[0].find("\nType=Answer\nOpcode=0\nIs Authoritative Answer=No\nIs Truncated=No\n"
                             "Is Recursion Desired=Yes\nIs Recursion Available=Yes\nResponse Code=0\nQuery Count=1\n"
                             "Answer Count=1\nAuthority Count=0\nAdditional Count=0"),
            std::string::npos)
      << complete[0];
}

TEST_F(DnsRecursion, AnUnusableGlueAddressIsLoggedWithItsData) {
  dns_log log;
  zone_ = [](const std::string& name, int, uint32_t server) {
    reply r;
    if (server == root) {
      r.authority.push_back({"test", 2, 60, wire_name("ns.test")});
      r.additional.push_back(a_rr("ns.test", 0));
      r.additional.push_back({"ns.test", 28, 60, bytes(16, 0)});
      r.additional.push_back(a_rr("ns.test", tld));
    } else if (server == tld) {
      r.answers.push_back(a_rr(name, 0x0A000042));
    } else {
      r.silent = true;
    }
    return r;
  };
  got g;
  auto h = ask_a("www.test", g);
  run_ms(3000);
  ASSERT_TRUE(g.done);
  EXPECT_EQ(g.addresses, std::vector<uint32_t>{0x0A000042});
  const std::string head =
      "kivo::network::dns::client::recurse\nThe additional section of the answer contains invalid address for a "
      "nameserver.\nName=ns.test\n";
  EXPECT_EQ(log.starting(head), (texts{head + "Type=A\nData=00000000", head + "Type=AAAA\nData=" + std::string(32, '0')}));
}

}  // namespace

