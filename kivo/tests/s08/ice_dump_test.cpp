// The ICE dumps: attributes and children of candidates, pairs, check and
// valid lists, credentials and merits, with repeatable identity numbers.
#include <gtest/gtest.h>

#include <map>

#include "ice_support.h"
#include "kivo_net_ice_sdp.h"
#include "kivo_xml_tree.h"
#include "stun_support.h"

using namespace ice_test;
using stun_test::s;
using kivo::xml::tree;

namespace {

// 1, 2, 3 ... in the order objects are first seen.
std::map<const void*, uint64_t>& numbering() {
  static std::map<const void*, uint64_t> m;
  return m;
}
uint64_t numbered(const void* p) {
  auto& m = numbering();
  auto it = m.find(p);
  if (it != m.end()) return it->second;
  const uint64_t n = m.size() + 1;
  m[p] = n;
  return n;
}

std::string attributes_of(const tree& t) {
  std::string out;
  for (int32_t i = 0; i < t.attributes.size(); ++i) {
    if (i) out += " ";
    out += s(t.attributes.at(i).name) + "=" + s(t.attributes.at(i).value);
  }
  return out;
}

class IceDump : public ::testing::Test {
 protected:
  void SetUp() override { numbering().clear(); }
};

TEST_F(IceDump, CandidateWithAndWithoutBase) {
  ice::counted<ice::candidate> base = host("192.168.1.10:5000");
  ice::counted<ice::candidate> srflx = derived(base, ice::candidate_type::server_reflexive, "203.0.113.5:7000", "198.51.100.1:3478");
  tree e("Candidate");
  srflx->to_xml(e, true, numbered);
  EXPECT_EQ(attributes_of(e),
            "Id=1 Component=1 Type=Server Reflexive Priority=1694498815 Foundation=D6Gm18KrwGuB4jxO5kfA "
            "Address=203.0.113.5:7000 TurnServerAddress=198.51.100.1:3478 RelatedAddress=192.168.1.10:5000 BaseId=2");
  ASSERT_EQ(e.child_count(), 1);
  EXPECT_EQ(s(e.child(0).name), "Base");
  EXPECT_EQ(attributes_of(e.child(0)),
            "Id=2 Component=1 Type=Host Priority=2130706431 Foundation=03y3RjCSjQ9ySBRYOl/W "
            "Address=192.168.1.10:5000 TurnServerAddress=(unspecified) RelatedAddress=(unspecified) BaseId=2");
  EXPECT_EQ(e.child(0).child_count(), 0) << "no further Base";

  // Without base: BaseId is its own Id and "Base" repeats the element.
  tree h("Candidate");
  base->to_xml(h, true, numbered);
  ASSERT_EQ(h.child_count(), 1);
  EXPECT_EQ(s(h.child(0).name), "Base");
  EXPECT_EQ(attributes_of(h.child(0)), attributes_of(h));
  EXPECT_EQ(s(h.attributes["BaseId"].value), s(h.attributes["Id"].value));

  // Attributes already there are replaced in place.
  tree again("Candidate");
  again.attributes.set("Type", "old");
  again.attributes.set("Extra", "kept");
  base->to_xml(again, false, numbered);
  EXPECT_EQ(s(again.attributes.at(0).name), "Type");
  EXPECT_EQ(s(again.attributes.at(0).value), "Host");
  EXPECT_EQ(s(again.attributes["Extra"].value), "kept");

  base->type = ice::candidate_type(7);
  tree odd("Candidate");
  base->to_xml(odd, false, numbered);
  EXPECT_EQ(s(odd.attributes["Type"].value), "(Invalid Value) 7");

  const std::string text = s(srflx->to_text(4, numbered));
  EXPECT_EQ(text.rfind("    <Candidate", 0), 0u) << text;
  EXPECT_NE(text.find("Id=\"1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("<Base"), std::string::npos) << "to_text writes no Base child";
}

TEST_F(IceDump, PairsCheckListAndValidList) {
  ice::counted<ice::candidate> l = host("10.0.0.1:1"), r = host("10.0.0.2:2");
  auto list = ice::form_check_list({l}, {r}, ice::role::controlling, 100, counting_fill_from_zero);
  ASSERT_EQ(list->pairs.size(), 1);
  ice::counted<ice::candidate_pair> checked = list->pairs[0];
  ice::counted<ice::candidate_pair> fresh = pair_of(r, l, ice::role::controlled);
  fresh->generating_pair = checked;
  fresh->nominated = true;
  fresh->state = ice::pair_state::succeeded;

  tree e("CandidatePair");
  fresh->to_xml(e, true, numbered);
  // fresh 1, local r 2, remote l 3, generating pair 4.
  EXPECT_EQ(attributes_of(e), "Id=1 Priority=" + std::to_string(fresh->priority) + " Foundation=" + s(r->foundation) +
                                  s(l->foundation) + " Nominated=Yes State=Succeeded LocalCandidateId=2 "
                                  "RemoteCandidateId=3 GeneratingPairId=4");
  ASSERT_EQ(e.child_count(), 2);
  EXPECT_EQ(s(e.child(0).name), "Check");
  EXPECT_EQ(attributes_of(e.child(0)), "Id=000000000000000000000000 Role=Controlling") << "a check never sent";
  EXPECT_EQ(s(e.child(1).name), "GeneratingPair");
  EXPECT_EQ(attributes_of(e.child(1).child(0)), "Id=000102030405060708090A0B Role=Controlling");
  EXPECT_EQ(e.child(1).child_count(), 1) << "no further generating pair";

  tree c("CheckList");
  list->to_xml(c, numbered);
  EXPECT_EQ(s(c.attributes["State"].value), "Running");
  EXPECT_EQ(s(c.attributes["PairCount"].value), "1");
  ASSERT_EQ(c.child_count(), 1);
  EXPECT_EQ(s(c.child(0).name), "CandidatePair");
  EXPECT_EQ(s(c.child(0).attributes["Id"].value), "4");

  ice::pair_list valid;
  valid.push_back(checked);
  valid.push_back(fresh);
  tree v("ValidList");
  ice::valid_list_to_xml(valid, v, numbered);
  EXPECT_EQ(s(v.attributes["PairCount"].value), "2");
  ASSERT_EQ(v.child_count(), 2);
  EXPECT_EQ(attributes_of(v.child(0)), "Id=4") << "a pair of the check list is referenced only";
  EXPECT_EQ(s(v.child(1).attributes["GeneratingPairId"].value), "4");
  EXPECT_EQ(v.child(1).child_count(), 1) << "Check only";

  const struct {
    int32_t value;
    const char* pair, *list, *role;
  } texts[] = {{0, "Frozen", "Running", "Controlling"},     {1, "Waiting", "Completed", "Controlled"},
               {2, "In Progress", "Failed", "(Invalid Value)"}, {3, "Succeeded", "(Invalid Value)", "(Invalid Value)"},
               {4, "Failed", "(Invalid Value)", "(Invalid Value)"}, {-1, "(Invalid Value)", "(Invalid Value)", "(Invalid Value)"}};
  for (const auto& t : texts) {
    EXPECT_EQ(s(ice::pair_state_text(ice::pair_state(t.value))), t.pair);
    EXPECT_EQ(s(ice::check_list_state_text(ice::check_list_state(t.value))), t.list);
    EXPECT_EQ(s(ice::role_text(ice::role(t.value))), t.role);
  }

  const std::string text = s(list->to_text(2, numbered));
  EXPECT_EQ(text.rfind("  <CheckList", 0), 0u) << text;
  EXPECT_NE(text.find("<CandidatePair"), std::string::npos) << text;
  EXPECT_NE(s(checked->to_text(0, numbered)).find("<Check "), std::string::npos);
}

TEST_F(IceDump, CredentialsHideThePasswordAndMeritsAreNumbers) {
  ice::credentials c;
  c.generate();
  tree e("Credentials");
  c.to_xml(e);
  EXPECT_EQ(attributes_of(e), "Ufrag=" + s(c.ufrag) + " Password=" + std::string(32, '*') + " Conforming=Yes");
  c.password = "short";
  c.to_xml(e);
  EXPECT_EQ(attributes_of(e), "Ufrag=" + s(c.ufrag) + " Password=***** Conforming=No");

  ice::default_candidate_merits m;
  m.host = -3;
  tree d("MeritOfTypeOfDefaultCandidate");
  m.to_xml(d);
  EXPECT_EQ(attributes_of(d), "Host=-3 ServerReflexive=1 Relayed=2");
}

TEST_F(IceDump, DefaultIdentitiesAreDistinctAndNullIsZero) {
  ice::counted<ice::candidate> l = host("10.0.0.1:1"), r = host("10.0.0.2:2");
  ice::counted<ice::candidate_pair> p = pair_of(l, r);
  tree e("CandidatePair");
  p->to_xml(e, false);
  tree le("Candidate");
  l->to_xml(le, false);
  EXPECT_EQ(s(e.attributes["LocalCandidateId"].value), s(le.attributes["Id"].value));
  EXPECT_NE(s(e.attributes["LocalCandidateId"].value), s(e.attributes["RemoteCandidateId"].value));
  EXPECT_NE(s(e.attributes["Id"].value), "0");
  EXPECT_EQ(s(e.attributes["GeneratingPairId"].value), "0");
}

}  // namespace
