// ICE credentials, the default candidate and the conversions between
// candidates and the session description's candidate records.
#include <gtest/gtest.h>

#include "ice_support.h"
#include "kivo_net_ice_sdp.h"
#include "stun_support.h"

using namespace ice_test;
using stun_test::s;

namespace {

ice::sdp_candidate record(const char* foundation, const char* component, const char* transport, const char* priority,
                          const char* address, const char* port, const char* type) {
  ice::sdp_candidate r;
  r.foundation = foundation;
  r.component_id = component;
  r.transport = transport;
  r.priority = priority;
  r.address = address;
  r.port = port;
  r.type = type;
  return r;
}

TEST(IceSdp, FromSdpChecksEveryField) {
  const ice::sdp_candidate good = record("f1", "1", "UDP", "2130706431", "192.0.2.1", "5000", "host");
  const struct {
    const char* what;
    ice::sdp_candidate r;
    bool accepted;
  } cases[] = {
      {"upper-case transport", good, true},
      {"lower-case transport", record("f1", "1", "udp", "1", "192.0.2.1", "5000", "srflx"), true},
      {"mixed-case transport", record("f1", "256", "Udp", "2147483647", "2001:db8::1", "65535", "relay"), true},
      {"prflx", record("f1", "2", "UDP", "5", "10.0.0.1", "1", "prflx"), true},
      {"TCP", record("f1", "1", "TCP", "1", "192.0.2.1", "5000", "host"), false},
      {"empty foundation", record("", "1", "UDP", "1", "192.0.2.1", "5000", "host"), false},
      {"type HOST", record("f1", "1", "UDP", "1", "192.0.2.1", "5000", "HOST"), false},
      {"unknown type", record("f1", "1", "UDP", "1", "192.0.2.1", "5000", "typ"), false},
      {"component 0", record("f1", "0", "UDP", "1", "192.0.2.1", "5000", "host"), false},
      {"component 257", record("f1", "257", "UDP", "1", "192.0.2.1", "5000", "host"), false},
      {"component with a tail", record("f1", "1x", "UDP", "1", "192.0.2.1", "5000", "host"), false},
      {"component with a sign", record("f1", "+1", "UDP", "1", "192.0.2.1", "5000", "host"), false},
      {"priority 0", record("f1", "1", "UDP", "0", "192.0.2.1", "5000", "host"), false},
      {"priority 2^31", record("f1", "1", "UDP", "2147483648", "192.0.2.1", "5000", "host"), false},
      {"priority of 25 digits", record("f1", "1", "UDP", "0000000000000000000000001", "192.0.2.1", "5000", "host"), false},
      {"port 0", record("f1", "1", "UDP", "1", "192.0.2.1", "0", "host"), false},
      {"port 65536", record("f1", "1", "UDP", "1", "192.0.2.1", "65536", "host"), false},
      {"host name", record("f1", "1", "UDP", "1", "host.example", "5000", "host"), false},
      {"empty address", record("f1", "1", "UDP", "1", "", "5000", "host"), false},
  };
  for (const auto& c : cases) {
    ice::counted<ice::candidate> k = derived(host("10.9.9.9:9"), ice::candidate_type::relayed, "10.8.8.8:8", "10.7.7.7:7");
    k->peer_reflexive_priority = 77;
    const kivo::string before = k->to_text(0);
    EXPECT_EQ(k->from_sdp(c.r), c.accepted) << c.what;
    if (!c.accepted) {
      EXPECT_EQ(s(k->to_text(0)), s(before)) << c.what << ": unchanged";
      EXPECT_TRUE(k->base) << c.what;
      continue;
    }
    EXPECT_FALSE(k->base) << c.what;
    EXPECT_TRUE(k->related_address.is_unspecified());
    EXPECT_TRUE(k->turn_server_address.is_unspecified());
    EXPECT_EQ(k->peer_reflexive_priority, 0u);
    EXPECT_TRUE(k->address.host.empty());
  }
  ice::counted<ice::candidate> k = ice::make_candidate();
  ASSERT_TRUE(k->from_sdp(record("abc", "2", "UDP", "1694498815", "2001:db8::1", "49152", "srflx")));
  EXPECT_EQ(k->component, 2);
  EXPECT_EQ(k->type, ice::candidate_type::server_reflexive);
  EXPECT_EQ(k->priority, 1694498815u);
  EXPECT_EQ(s(k->foundation), "abc");
  EXPECT_EQ(s(k->address.to_string()), "[2001:DB8:0:0:0:0:0:1]:49152");
}

TEST(IceSdp, ListsKeepOnlyWhatConverts) {
  const ice::sdp_candidate records[] = {
      record("a", "1", "UDP", "100", "192.0.2.1", "1000", "host"),
      record("b", "1", "TCP", "100", "192.0.2.2", "1000", "host"),
      record("c", "2", "UDP", "90", "192.0.2.3", "1001", "relay"),
  };
  ice::candidate_list list = {host("10.0.0.1:1")};
  ice::candidates_from_sdp(list, kivo::array_const_ref<ice::sdp_candidate>(records, 3));
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(s(list[0]->foundation), "a");
  EXPECT_EQ(s(list[1]->foundation), "c");
  EXPECT_EQ(list[1]->reference_count, 1);

  ice::sdp_remote_candidate triples[4];
  const char* values[4][3] = {{"1", "192.0.2.1", "5000"}, {"0", "192.0.2.1", "5000"}, {"2", "2001:db8::7", "65535"},
                              {"1", "example.org", "5000"}};
  for (int i = 0; i < 4; ++i) {
    triples[i].component_id = values[i][0];
    triples[i].address = values[i][1];
    triples[i].port = values[i][2];
  }
  kivo::array<ice::remote_candidate> entries;
  entries.emplace_back();
  ice::remote_candidates_from_sdp(entries, kivo::array_const_ref<ice::sdp_remote_candidate>(triples, 4));
  ASSERT_EQ(entries.size(), 2);
  EXPECT_EQ(entries[0].component, 1);
  EXPECT_EQ(s(entries[0].address.to_string()), "192.0.2.1:5000");
  EXPECT_EQ(entries[1].component, 2);
  EXPECT_EQ(entries[1].address.port, 65535);
}

TEST(IceSdp, AppendToMediaAndBack) {
  ice::counted<ice::candidate> base = host("192.168.1.10:5000");
  ice::counted<ice::candidate> relay =
      derived(base, ice::candidate_type::relayed, "198.51.100.1:50000", "198.51.100.1:3478");
  relay->related_address = address::from_string("203.0.113.5:7000");  // the mapped address
  ice::counted<ice::candidate> v6 = host("[2001:db8::1]:6000");
  v6->component = 2;  // the priority stays that of component 1
  kivo::array<ice::sdp_candidate> media;
  base->append_to_media(media);
  relay->append_to_media(media);
  v6->append_to_media(media);
  ASSERT_EQ(media.size(), 3);
  const std::string v6_foundation = s(v6->foundation);
  const struct {
    const char *foundation, *component, *priority, *address, *port, *type, *raddr, *rport;
  } expected[] = {
      {"03y3RjCSjQ9ySBRYOl/W", "1", "2130706431", "192.168.1.10", "5000", "host", "", ""},
      {"vFO1ONquFH9++ZMuRVBt", "1", "16777215", "198.51.100.1", "50000", "relay", "203.0.113.5", "7000"},
      {v6_foundation.c_str(), "2", "2130706431", "2001:DB8:0:0:0:0:0:1", "6000", "host", "", ""},
  };
  for (int i = 0; i < 3; ++i) {
    const ice::sdp_candidate& r = media[i];
    EXPECT_EQ(s(r.foundation), expected[i].foundation);
    EXPECT_EQ(s(r.component_id), expected[i].component);
    EXPECT_EQ(s(r.transport), "UDP");
    EXPECT_EQ(s(r.priority), expected[i].priority);
    EXPECT_EQ(s(r.address), expected[i].address);
    EXPECT_EQ(s(r.port), expected[i].port);
    EXPECT_EQ(s(r.type), expected[i].type);
    EXPECT_EQ(s(r.related_address), expected[i].raddr);
    EXPECT_EQ(s(r.related_port), expected[i].rport);
    EXPECT_TRUE(r.extensions.empty());
    // What we write, we read back.
    ice::counted<ice::candidate> back = ice::make_candidate();
    ASSERT_TRUE(back->from_sdp(r)) << i;
    EXPECT_EQ(back->priority, (i == 0 ? base : i == 1 ? relay : v6)->priority);
  }
  kivo::array<ice::sdp_remote_candidate> remote;
  v6->append_remote_candidate_to_media(remote);
  ASSERT_EQ(remote.size(), 1);
  EXPECT_EQ(s(remote[0].component_id), "2");
  EXPECT_EQ(s(remote[0].address), "2001:DB8:0:0:0:0:0:1");
  EXPECT_EQ(s(remote[0].port), "6000");
}

TEST(IceCredentials, GenerateChooseConform) {
  for (int i = 0; i < 20; ++i) {
    ice::credentials c;
    c.generate();
    EXPECT_TRUE(c.is_conforming());
    ASSERT_EQ(c.ufrag.length(), 6);
    ASSERT_EQ(c.password.length(), 32);
    for (char ch : s(c.ufrag) + s(c.password)) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << ch;
  }
  ice::credentials fixed;
  fixed.generate(counting_fill_from_zero);
  EXPECT_EQ(s(fixed.ufrag), "000102");
  EXPECT_EQ(s(fixed.password), "030405060708090A0B0C0D0E0F101112");

  const std::string pw22(22, 'p'), pw21(21, 'q');
  const struct {
    const char* what;
    std::string media_ufrag, media_password, session_ufrag, session_password;
    bool chosen;
    const char *ufrag, *password;
  } cases[] = {
      {"media level", "mmmm", pw22, "ssss", std::string(30, 's'), true, "mmmm", pw22.c_str()},
      {"session level", "", "", "ssss", pw22, true, "ssss", pw22.c_str()},
      {"media password with session ufrag", "", pw22, "ssss", std::string(30, 's'), true, "ssss", pw22.c_str()},
      {"3-character ufrag", "abc", pw22, "", "", false, "old1", "oldoldoldoldoldoldoldold"},
      {"21-character password", "abcd", pw21, "", "", false, "old1", "oldoldoldoldoldoldoldold"},
      {"a short media ufrag is not replaced by the session's", "abc", pw22, "ssss", pw22, false, "old1",
       "oldoldoldoldoldoldoldold"},
  };
  for (const auto& c : cases) {
    ice::credentials k;
    k.ufrag = "old1";
    k.password = "oldoldoldoldoldoldoldold";
    auto r = [](const std::string& t) { return kivo::string_ref(t.data(), int32_t(t.size())); };
    EXPECT_EQ(k.choose(r(c.media_ufrag), r(c.media_password), r(c.session_ufrag), r(c.session_password)), c.chosen)
        << c.what;
    EXPECT_EQ(s(k.ufrag), c.ufrag) << c.what;
    EXPECT_EQ(s(k.password), c.password) << c.what;
  }
  kivo::string u, p;
  fixed.copy_to(u, p);
  EXPECT_EQ(s(u), "000102");
  EXPECT_EQ(s(p), s(fixed.password));
}

TEST(IceDefaultCandidate, ChosenByMerits) {
  ice::counted<ice::candidate> base = host("10.0.0.1:1");
  ice::counted<ice::candidate> srflx = derived(base, ice::candidate_type::server_reflexive, "1.2.3.4:1", "9.9.9.9:1");
  ice::counted<ice::candidate> relay = derived(base, ice::candidate_type::relayed, "9.9.9.9:5", "9.9.9.9:1");
  ice::counted<ice::candidate> prflx = derived(base, ice::candidate_type::peer_reflexive, "1.2.3.5:1", "0.0.0.0:0");
  ice::counted<ice::candidate> relay2 = derived(base, ice::candidate_type::relayed, "9.9.9.9:6", "9.9.9.9:1");
  relay2->component = 2;
  const ice::default_candidate_merits defaults;
  ice::default_candidate_merits host_first;
  host_first.host = 5;
  ice::default_candidate_merits all_equal;
  all_equal.server_reflexive = all_equal.relayed = 0;
  const struct {
    const char* what;
    ice::candidate_list list;
    int32_t component;
    ice::default_candidate_merits merits;
    int32_t expected;
  } cases[] = {
      {"relay preferred", {base, srflx, relay}, 1, defaults, 2},
      {"host merit raised", {base, srflx, relay}, 1, host_first, 0},
      {"equal merits keep the first", {srflx, base, relay}, 1, all_equal, 0},
      {"peer-reflexive never", {prflx, prflx}, 1, defaults, 2},
      {"other component", {base, relay2, srflx}, 2, defaults, 1},
      {"no candidate of the component", {base, srflx}, 2, defaults, 2},
      {"empty", {}, 1, defaults, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ice::find_default_candidate(c.list, c.component, c.merits), c.expected) << c.what;
}

}  // namespace
