// Peer capabilities over the account context: OPTIONS queries, at most two
// at a time, the feature tags of the answer's Contact, and the states.
#include "Sip_PeerCapabilities.h"
#include <set>

#include "sip_context_support.h"

using namespace sip_context_test;

namespace {

class PeerCapabilitiesTest : public SipContextFixture {
 protected:
  void start() {
    make();
    caps.reset(new Sip::PeerCapabilities(*shared));
    arm();
  }
  void arm() { caps->notifyCapabilitiesChanged(kivo::make_fun_message(KIVO_HERE, [this] { ++notices; })); }
  // The OPTIONS sent to the user, answered as that peer would.
  void answer(const std::string& user, const std::string& code, const std::string& extra = "") {
    for (const tree* r : sent("OPTIONS"))
      if (attr(*r, "uri").find("sip:" + user + "@") == 0 && answered.insert(r).second) {
        respond_to(*r, code, code == "200" ? "OK" : "Not Found", extra);
        return;
      }
    ADD_FAILURE() << "no unanswered OPTIONS to " << user;
  }
  std::vector<std::string> changed() {
    kivo::array<kivo::string> out;
    caps->takeChangedPeers(out);
    std::vector<std::string> v;
    for (const kivo::string& s : out) v.emplace_back(s.view());
    return v;
  }

  kivo::auto_ptr<Sip::PeerCapabilities> caps;
  std::set<const tree*> answered;
  int notices = 0;
};

const char* const kTaggedContact = "Contact: <sip:bob@192.0.2.50>;+sip.video;+g.3gpp.smsip;+sip.instance=\"<urn:x>\"\r\n";

}  // namespace

TEST_F(PeerCapabilitiesTest, AtMostTwoQueriesRunAndTheThirdWaitsForATurn) {
  start();
  caps->query("sip:bob@example.com");
  caps->query("sip:carol@example.com");
  caps->query("sip:dave@example.com");
  caps->query("SIP:BOB@example.com");  // same peer, already querying
  run();
  EXPECT_EQ(count("OPTIONS"), 2u);
  EXPECT_EQ(caps->stateOf("sip:dave@example.com"), Sip::PeerCapabilities::Querying);
  const tree& first = *sent("OPTIONS")[0];
  EXPECT_EQ(attr(first, "uri"), "sip:bob@example.com");
  EXPECT_NE(wire(first).find("To: <sip:bob@example.com>"), std::string::npos) << wire(first);
  EXPECT_EQ(first.find("Body"), nullptr);
  answer("bob", "200", kTaggedContact);
  EXPECT_EQ(count("OPTIONS"), 3u);
  EXPECT_EQ(attr(*sent("OPTIONS")[2], "uri"), "sip:dave@example.com");
}

TEST_F(PeerCapabilitiesTest, AnswersSetTheStateAndTags) {
  start();
  caps->query("sip:bob@example.com");
  caps->query("sip:carol@example.com");
  run();
  answer("bob", "200", kTaggedContact);
  answer("carol", "200", "Contact: <sip:carol@192.0.2.51>\r\n");
  EXPECT_EQ(caps->stateOf("sip:bob@example.com"), Sip::PeerCapabilities::Known);
  const kivo::network::sip::feature_tags& tags = caps->capabilitiesOf("sip:BOB@EXAMPLE.COM");
  EXPECT_TRUE(tags.has_boolean("sip.video", true));
  EXPECT_TRUE(tags.has_boolean("g.3gpp.smsip", true));
  EXPECT_NE(tags.find("sip.instance"), nullptr);
  EXPECT_EQ(caps->stateOf("sip:carol@example.com"), Sip::PeerCapabilities::NoCapabilities);
  EXPECT_EQ(changed(), (std::vector<std::string>{"sip:bob@example.com", "sip:carol@example.com"}));
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(notices, 1);

  // A failed query afterwards keeps the earlier tags as Outdated; without
  // earlier tags it is NoCapabilities.
  caps->query("sip:bob@example.com");
  caps->query("sip:carol@example.com");
  run();
  EXPECT_EQ(caps->stateOf("sip:bob@example.com"), Sip::PeerCapabilities::Querying);
  answer("bob", "404");
  answer("carol", "404");
  EXPECT_EQ(caps->stateOf("sip:bob@example.com"), Sip::PeerCapabilities::Outdated);
  EXPECT_TRUE(caps->capabilitiesOf("sip:bob@example.com").has_boolean("sip.video", true));
  EXPECT_EQ(caps->stateOf("sip:carol@example.com"), Sip::PeerCapabilities::NoCapabilities);
  EXPECT_EQ(caps->stateOf("sip:nobody@example.com"), Sip::PeerCapabilities::NoEntry);
}

TEST_F(PeerCapabilitiesTest, AnUnparsablePeerEndsAtOnceAsNoCapabilities) {
  start();
  caps->query("not a uri <");
  run();
  EXPECT_EQ(count("OPTIONS"), 0u);
  EXPECT_EQ(caps->stateOf("not a uri <"), Sip::PeerCapabilities::NoCapabilities);
  EXPECT_EQ(changed(), std::vector<std::string>{"not a uri <"});
}

TEST_F(PeerCapabilitiesTest, TagsFromThePeerItselfReportNoChange) {
  start();
  kivo::network::sip::feature_tags tags;
  ASSERT_TRUE(tags.set("sip.audio", "TRUE"));
  caps->setCapabilities("sip:erin@example.com", tags);
  EXPECT_EQ(caps->stateOf("sip:erin@example.com"), Sip::PeerCapabilities::Known);
  caps->query("sip:erin@example.com");
  run();
  caps->setCapabilities("sip:erin@example.com", kivo::network::sip::feature_tags());
  EXPECT_EQ(caps->stateOf("sip:erin@example.com"), Sip::PeerCapabilities::Querying);
  EXPECT_TRUE(changed().empty());
  EXPECT_EQ(notices, 0);
}

TEST_F(PeerCapabilitiesTest, EntriesAreBoundedByLeastRecentUpdate) {
  start();
  kivo::network::sip::feature_tags tags;
  ASSERT_TRUE(tags.set("sip.audio", "TRUE"));
  for (int i = 0; i < Sip::PeerCapabilities::MaxEntries; ++i) {
    caps->setCapabilities("sip:p" + std::to_string(i) + "@example.com", tags);
    vt.time().advance_ms(1);
  }
  caps->setCapabilities("sip:p0@example.com", tags);  // refreshed: p1 is now the oldest
  vt.time().advance_ms(1);
  caps->setCapabilities("sip:new@example.com", tags);
  EXPECT_EQ(caps->stateOf("sip:p0@example.com"), Sip::PeerCapabilities::Known);
  EXPECT_EQ(caps->stateOf("sip:p1@example.com"), Sip::PeerCapabilities::NoEntry);
  EXPECT_EQ(caps->stateOf("sip:new@example.com"), Sip::PeerCapabilities::Known);
}
