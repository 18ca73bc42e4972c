// The ICE data model: priorities and foundations, forming, pruning and
// limiting check lists, carrying state over a renegotiation and the pair
// list operations.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "ice_support.h"
#include "kivo_net_ice.h"
#include "stun_support.h"

using namespace ice_test;
using stun_test::s;

namespace {

TEST(IcePriority, CandidateFormula) {
  const struct {
    ice::candidate_type type;
    int32_t component;
    uint32_t local_preference;
    uint32_t expected;
  } cases[] = {
      {ice::candidate_type::host, 1, 65535, 2130706431u},
      {ice::candidate_type::host, 2, 65535, 2130706430u},
      {ice::candidate_type::server_reflexive, 1, 65535, 1694498815u},
      {ice::candidate_type::peer_reflexive, 1, 65535, 1694498815u},
      {ice::candidate_type::relayed, 1, 65535, 16777215u},
      {ice::candidate_type::host, 1, 0, 2113929471u},
      // Wraps in 32 bits rather than failing.
      {ice::candidate_type::host, 1, 0x01000000u, 2113929471u},
  };
  for (const auto& c : cases) {
    ice::counted<ice::candidate> k = ice::make_candidate();
    k->type = c.type;
    k->component = c.component;
    EXPECT_EQ(k->compute_priority(c.local_preference), c.expected) << int(c.type) << " " << c.component;
  }
}

TEST(IcePriority, PairFormulaMatchesTheVectorsAndAioice) {
  EXPECT_EQ(ice::pair_priority(2130706431u, 1694498815u), 7277816997797167103ull);
  ice::counted<ice::candidate> local = host("10.0.0.1:1", 2130706431u);
  ice::counted<ice::candidate> remote = host("10.0.0.2:1", 1694498815u);
  EXPECT_EQ(ice::pair_priority(*local, *remote, ice::role::controlling), 7277816997797167103ull);
  EXPECT_EQ(ice::pair_priority(*local, *remote, ice::role::controlled), 7277816997797167102ull);

  // The same random G and D through aioice's pair priority.
  int status = -1;
  const std::string probe = stun_test::run_python("import aioice.ice\n", &status);
  if (status != 0) GTEST_SKIP() << "python3-aioice is not installed: " << probe;
  std::mt19937 rng(40);
  std::vector<std::pair<uint32_t, uint32_t>> values = {{1, 1}, {0x7FFFFFFF, 1}, {5, 0x7FFFFFFF}, {0x7FFFFFFF, 0x7FFFFFFF}};
  for (int i = 0; i < 200; ++i) values.emplace_back(uint32_t(rng() % 0x7FFFFFFF) + 1, uint32_t(rng() % 0x7FFFFFFF) + 1);
  std::string script =
      "import aioice.ice as ice, aioice.candidate as c\n"
      "def k(p): return c.Candidate('f', 1, 'udp', p, '10.0.0.1', 1, 'host')\n"
      "for g, d in [";
  for (const auto& v : values) script += "(" + std::to_string(v.first) + "," + std::to_string(v.second) + "),";
  script += "]:\n    print(ice.candidate_pair_priority(k(g), k(d), True), ice.candidate_pair_priority(k(d), k(g), False))\n";
  const std::string out = stun_test::run_python(script, &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  for (const auto& v : values) {
    unsigned long long controlling = 0, controlled = 0;
    ASSERT_TRUE(lines >> controlling >> controlled);
    EXPECT_EQ(ice::pair_priority(v.first, v.second), controlling) << v.first << " " << v.second;
    ice::counted<ice::candidate> l = host("10.0.0.1:1", v.first), r = host("10.0.0.2:1", v.second);
    EXPECT_EQ(ice::pair_priority(*r, *l, ice::role::controlled), controlled) << v.first << " " << v.second;
  }
}

TEST(IceFoundation, Vectors) {
  ice::counted<ice::candidate> base = host("192.168.1.10:5000");
  ice::counted<ice::candidate> other_port = host("192.168.1.10:6000");
  EXPECT_EQ(s(base->compute_foundation()), "03y3RjCSjQ9ySBRYOl/W");
  EXPECT_EQ(s(other_port->compute_foundation()), "03y3RjCSjQ9ySBRYOl/W") << "ports never contribute";
  EXPECT_EQ(s(host("[2001:db8::1]:5000")->compute_foundation()), "O3oZrKwtt4M2bF3nXTwF");

  ice::counted<ice::candidate> srflx = derived(base, ice::candidate_type::server_reflexive, "203.0.113.5:7000", "198.51.100.1:3478");
  EXPECT_EQ(s(srflx->compute_foundation()), "D6Gm18KrwGuB4jxO5kfA");
  ice::counted<ice::candidate> relay = derived(base, ice::candidate_type::relayed, "198.51.100.1:50000", "198.51.100.1:3478");
  EXPECT_EQ(s(relay->compute_foundation()), "vFO1ONquFH9++ZMuRVBt");

  base->peer_reflexive_priority = 1694498815u;
  ice::counted<ice::candidate> prflx = ice::make_peer_reflexive_candidate(base, address::from_string("203.0.113.9:7001"));
  EXPECT_EQ(prflx->type, ice::candidate_type::peer_reflexive);
  EXPECT_EQ(prflx->component, base->component);
  EXPECT_EQ(prflx->priority, 1694498815u);
  EXPECT_EQ(prflx->peer_reflexive_priority, 0u);
  EXPECT_EQ(prflx->base.get(), base.get());
  EXPECT_EQ(s(prflx->related_address.to_string()), "192.168.1.10:5000");
  EXPECT_EQ(s(prflx->address.to_string()), "203.0.113.9:7001");
  EXPECT_TRUE(prflx->turn_server_address.is_unspecified());
  EXPECT_EQ(s(prflx->foundation), "JOUJjGCML7KQBQ4EP4DQ");
  EXPECT_EQ(base->reference_count, 4) << "each derived candidate holds its base";
  prflx.reset();
  srflx.reset();
  EXPECT_EQ(base->reference_count, 2);
}

TEST(IceCheckList, PairsSameComponentAndFamilyHighestFirst) {
  ice::candidate_list local = {host("10.0.0.1:1000", 2130706431u), host("[2001:db8::1]:1000", 2130706175u),
                               host("10.0.0.1:1001", 2130706430u)};
  local[2]->component = 2;
  ice::candidate_list remote = {host("10.0.0.2:2000", 1694498815u), host("[2001:db8::2]:2000", 2130706431u),
                                host("10.0.0.2:2001", 1694498814u)};
  remote[2]->component = 2;
  auto list = ice::form_check_list(local, remote, ice::role::controlling, 100, counting_fill);
  ASSERT_EQ(list->pairs.size(), 3);
  EXPECT_EQ(list->state, ice::check_list_state::running);
  for (const auto& p : list->pairs) {
    EXPECT_EQ(p->local->component, p->remote->component);
    EXPECT_EQ(p->local->address.ipv4 == 0, p->remote->address.ipv4 == 0) << "no IPv4 with IPv6";
    EXPECT_EQ(p->state, ice::pair_state::frozen);
    EXPECT_FALSE(p->nominated);
    EXPECT_TRUE(p->check.transaction_id.has_magic_cookie());
    EXPECT_EQ(s(p->foundation), s(p->local->foundation) + s(p->remote->foundation));
  }
  EXPECT_EQ(list->pairs[0]->local.get(), local[1].get()) << "the IPv6 pair has the highest priority";
  EXPECT_GT(list->pairs[0]->priority, list->pairs[1]->priority);
  EXPECT_GT(list->pairs[1]->priority, list->pairs[2]->priority);
  // Every pair has its own id, drawn from the given generator.
  EXPECT_NE(list->pairs[0]->check.transaction_id, list->pairs[1]->check.transaction_id);
  EXPECT_EQ(s(kivo::network::stun::transaction_id_text(list->pairs[0]->check.transaction_id)).size(), 24u);
}

TEST(IceCheckList, ServerReflexiveLocalsCollapseIntoTheirBase) {
  ice::counted<ice::candidate> base = host("192.168.1.10:5000", 2130706431u);
  ice::counted<ice::candidate> srflx =
      derived(base, ice::candidate_type::server_reflexive, "203.0.113.5:7000", "198.51.100.1:3478", 1694498815u);
  ice::counted<ice::candidate> remote = host("192.168.1.20:5000", 2130706431u);

  // The server-reflexive candidate first, so that both orders are seen.
  for (bool srflx_first : {true, false}) {
    ice::candidate_list local = srflx_first ? ice::candidate_list{srflx, base} : ice::candidate_list{base, srflx};
    auto list = ice::form_check_list(local, {remote}, ice::role::controlled, 100, counting_fill);
    ASSERT_EQ(list->pairs.size(), 1);
    EXPECT_EQ(list->pairs[0]->local.get(), base.get());
    EXPECT_EQ(list->pairs[0]->priority, ice::pair_priority(*base, *remote, ice::role::controlled)) << "the higher one";
  }
  // Alone, the server-reflexive pair keeps its priority and foundation but
  // checks from its base.
  auto list = ice::form_check_list({srflx}, {remote}, ice::role::controlling, 100, counting_fill);
  ASSERT_EQ(list->pairs.size(), 1);
  EXPECT_EQ(list->pairs[0]->local.get(), base.get());
  EXPECT_EQ(list->pairs[0]->priority, ice::pair_priority(*srflx, *remote, ice::role::controlling));
  EXPECT_EQ(s(list->pairs[0]->foundation), s(srflx->foundation) + s(remote->foundation));
}

TEST(IceCheckList, LargeExchangesStopAtTheLimit) {
  ice::candidate_list local, remote;
  for (int i = 0; i < 1000; ++i) {
    local.push_back(host(("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":5000").c_str(),
                         2130706431u - uint32_t(i)));
    remote.push_back(host(("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":6000").c_str(),
                          2130706431u - uint32_t(7 * i % 1000)));
  }
  for (int32_t limit : {100, 512}) {
    auto list = ice::form_check_list(local, remote, ice::role::controlling, limit, counting_fill);
    ASSERT_EQ(list->pairs.size(), limit);
    // The kept pairs are the highest of the million, in order: the top
    // pair joins the two best candidates.
    EXPECT_EQ(list->pairs[0]->local.get(), local[0].get());
    EXPECT_EQ(list->pairs[0]->remote.get(), remote[0].get());
    for (int32_t i = 1; i < limit; ++i) ASSERT_GE(list->pairs[i - 1]->priority, list->pairs[i]->priority);
    // Only the kept pairs hold candidates: one reference each from the
    // lists, and two per pair in all.
    int32_t held = 0;
    for (const auto& c : local) held += c->reference_count - 1;
    for (const auto& c : remote) held += c->reference_count - 1;
    EXPECT_EQ(held, 2 * limit);
  }
  EXPECT_EQ(ice::form_check_list(local, remote, ice::role::controlling)->pairs.size(), ice::default_pair_limit);
}

TEST(IcePairList, CarryOverCopiesStateAndMovesTheValidList) {
  auto make = [](const char* l, const char* r, ice::pair_state state, uint8_t id) {
    ice::counted<ice::candidate_pair> p = pair_of(host(l), host(r));
    p->state = state;
    p->check.transaction_id.bytes[15] = id;
    p->check.role = ice::role::controlled;
    return p;
  };
  ice::pair_list old_pairs;
  old_pairs.push_back(make("10.0.0.1:1", "10.0.0.2:1", ice::pair_state::failed, 1));
  old_pairs.push_back(make("10.0.0.1:1", "10.0.0.2:1", ice::pair_state::succeeded, 2));  // the last match wins
  old_pairs.push_back(make("10.0.0.1:3", "10.0.0.2:3", ice::pair_state::in_progress, 3));
  ice::pair_list valid;
  valid.push_back(old_pairs[1]);
  ice::counted<ice::candidate_pair> derived_valid = make("10.0.0.1:9", "10.0.0.2:9", ice::pair_state::succeeded, 9);
  derived_valid->generating_pair = old_pairs[1];
  valid.push_back(derived_valid);

  ice::pair_list fresh;
  fresh.push_back(make("10.0.0.1:1", "10.0.0.2:1", ice::pair_state::waiting, 0));
  fresh.push_back(make("10.0.0.1:3", "10.0.0.2:4", ice::pair_state::waiting, 0));  // remote port differs
  fresh.push_back(make("10.0.0.1:3", "10.0.0.2:3", ice::pair_state::waiting, 0));
  fresh[2]->local->component = 2;  // component differs
  fresh.carry_over(valid, old_pairs, ice::pair_state::frozen);

  EXPECT_EQ(fresh[0]->state, ice::pair_state::succeeded);
  EXPECT_EQ(fresh[0]->check.transaction_id.bytes[15], 2);
  EXPECT_EQ(fresh[0]->check.role, ice::role::controlled);
  EXPECT_EQ(fresh[1]->state, ice::pair_state::frozen);
  EXPECT_EQ(fresh[2]->state, ice::pair_state::frozen);
  EXPECT_EQ(fresh[2]->check.transaction_id.bytes[15], 0);
  EXPECT_EQ(valid[0].get(), fresh[0].get()) << "the valid list points at the live pair";
  EXPECT_EQ(derived_valid->generating_pair.get(), fresh[0].get());
  EXPECT_EQ(old_pairs[1]->reference_count, 1) << "only the old list holds the old pair now";
}

TEST(IcePairList, InitialStatesUnfreezingAndQueries) {
  ice::counted<ice::candidate> a = host("10.0.0.1:1"), b = host("10.0.0.2:1"), c = host("10.0.0.3:1");
  ice::counted<ice::candidate> a2 = host("10.0.0.1:2");
  a2->component = 2;
  a2->foundation = a->foundation;
  ice::pair_list list;
  list.push_back(pair_of(a2, b));  // component 2: left frozen
  list.push_back(pair_of(a, b));
  list.push_back(pair_of(a, b));  // same foundation as the one before
  list.push_back(pair_of(a, c));
  EXPECT_TRUE(list.all_frozen());
  EXPECT_FALSE(list.has_waiting());
  list.set_initial_states();
  EXPECT_EQ(list[0]->state, ice::pair_state::frozen);
  EXPECT_EQ(list[1]->state, ice::pair_state::waiting);
  EXPECT_EQ(list[2]->state, ice::pair_state::frozen);
  EXPECT_EQ(list[3]->state, ice::pair_state::waiting);
  EXPECT_EQ(list.first_in_state(ice::pair_state::waiting).get(), list[1].get());
  EXPECT_FALSE(list.first_in_state(ice::pair_state::succeeded));

  list.unfreeze_foundation(list[0]->foundation.ref());
  EXPECT_EQ(list[0]->state, ice::pair_state::waiting);
  EXPECT_EQ(list[2]->state, ice::pair_state::waiting);

  for (auto& p : list) p->state = ice::pair_state::failed;
  list[1]->state = ice::pair_state::succeeded;
  EXPECT_TRUE(list.all_done());
  list[3]->state = ice::pair_state::in_progress;
  EXPECT_FALSE(list.all_done());

  list[1]->nominated = list[2]->nominated = list[0]->nominated = true;
  EXPECT_EQ(list.first_nominated(1).get(), list[1].get());
  EXPECT_EQ(list.last_nominated(1).get(), list[2].get());
  EXPECT_EQ(list.first_nominated(2).get(), list[0].get());
  EXPECT_FALSE(list.first_nominated(3));
  EXPECT_TRUE(list.has_component(2));
  EXPECT_FALSE(list.has_component(3));

  ice::pair_list empty;
  EXPECT_TRUE(empty.all_done());
  EXPECT_TRUE(empty.all_frozen());
  EXPECT_FALSE(empty.last_nominated(1));
}

TEST(IcePairList, InsertByPriorityGoesAfterEqualPairs) {
  ice::pair_list list;
  const uint64_t priorities[] = {9, 7, 7, 3};
  for (uint64_t p : priorities) {
    list.push_back(pair_of(host("10.0.0.1:1"), host("10.0.0.2:1")));
    list.back()->priority = p;
  }
  const struct {
    uint64_t priority;
    int32_t index;
  } cases[] = {{7, 3}, {10, 0}, {1, 6}, {9, 2}};
  for (const auto& c : cases) {
    ice::counted<ice::candidate_pair> p = pair_of(host("10.0.0.3:1"), host("10.0.0.4:1"));
    p->priority = c.priority;
    EXPECT_EQ(list.insert_by_priority(p), c.index) << c.priority;
    EXPECT_EQ(list[c.index].get(), p.get());
    EXPECT_EQ(p->reference_count, 2);
  }
}

TEST(IcePairList, RoleSwitchRecomputesAndSorts) {
  ice::candidate_list local = {host("10.0.0.1:1", 100), host("10.0.0.1:2", 300)};
  ice::candidate_list remote = {host("10.0.0.2:1", 200)};
  auto list = ice::form_check_list(local, remote, ice::role::controlling, 100, counting_fill);
  ASSERT_EQ(list->pairs.size(), 2);
  list->recompute_priorities(ice::role::controlled);
  EXPECT_EQ(list->pairs[0]->priority, ice::pair_priority(200, 300));
  EXPECT_EQ(list->pairs[1]->priority, ice::pair_priority(200, 100));
}

TEST(IceCandidates, RedundantOnesLeaveTheHigherAtTheEarlierPlace) {
  ice::counted<ice::candidate> base = host("10.0.0.1:1");
  ice::candidate_list list = {
      host("10.0.0.5:5", 10),                                                             // 0
      derived(base, ice::candidate_type::server_reflexive, "1.2.3.4:5", "9.9.9.9:1", 50),  // 1
      host("10.0.0.5:5", 30),                                                             // 2: same as 0, higher
      derived(base, ice::candidate_type::server_reflexive, "1.2.3.4:5", "9.9.9.9:2", 40),  // 3: same as 1, lower
      derived(host("10.0.0.2:1"), ice::candidate_type::server_reflexive, "1.2.3.4:5", "9.9.9.9:1", 60),  // other base
  };
  const ice::candidate* higher_host = list[2].get();
  const ice::candidate* first_srflx = list[1].get();
  const ice::candidate* other_base = list[4].get();
  ice::eliminate_redundant_candidates(list);
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0].get(), higher_host);
  EXPECT_EQ(list[1].get(), first_srflx);
  EXPECT_EQ(list[2].get(), other_base);
}

}  // namespace
