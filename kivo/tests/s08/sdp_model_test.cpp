// The SDP session model: sorted groups and sources, deep copies and the
// equality rules.
#include <gtest/gtest.h>

#include "kivo_sdp.h"
#include "sdp_support.h"

namespace sdp = kivo::sdp;
using sdp_test::s;

namespace {

sdp::session_description read(const std::string& text) {
  sdp::session_description d;
  EXPECT_TRUE(sdp::parse(d, kivo::string_ref(text.data(), int32_t(text.size()))));
  return d;
}

const std::string base = sdp_test::crlf({"v=0", "o=- 1 1 IN IP4 h", "s=-", "c=IN IP4 10.0.0.1", "t=0 0",
                                         "a=fingerprint:SHA-256 AB:CD", "m=audio 5004 RTP/SAVP 0 96",
                                         "a=rtcp:5005", "a=rtpmap:96 opus/48000/2", "a=ssrc:7 cname:c",
                                         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3",
                                         "m=message 7 TCP/MSRP *", "a=file-selector:type:text/plain;Charset=utf-8 size:1"});

}  // namespace

TEST(SdpModel, GroupsStaySortedOnePerSemantics) {
  sdp::group_list groups;
  for (const char* name : {"FID", "bundle", "LS", "BUNDLE", "ANAT", "fi"}) sdp::find_or_add_group(groups, name).push_back(kivo::string(name));
  std::string order;
  for (const sdp::group& g : groups) order += s(g.semantics) + "(" + std::to_string(g.ids.size()) + ") ";
  EXPECT_EQ("ANAT(1) bundle(2) fi(1) FID(1) LS(1) ", order);
  kivo::string out;
  sdp::write_groups(out, "group", groups);
  EXPECT_EQ(0, out.find("a=group:ANAT ANAT\r\na=group:bundle bundle BUNDLE\r\n"));
  sdp::group_list empty_ids;
  sdp::find_or_add_group(empty_ids, "WMS");
  out.clear();
  sdp::write_groups(out, "msid-semantic", empty_ids);
  EXPECT_EQ("a=msid-semantic:WMS\r\n", s(out));
}

TEST(SdpModel, SourcesSortedByIdBytes) {
  kivo::array<sdp::ssrc_description> sources;
  for (const char* id : {"300", "1000", "20", "300"}) sdp::find_or_add_ssrc(sources, id).attributes.push_back(kivo::string("x"));
  ASSERT_EQ(3, sources.size());
  EXPECT_EQ("1000", s(sources[0].id));
  EXPECT_EQ("20", s(sources[1].id));
  EXPECT_EQ("300", s(sources[2].id));
  EXPECT_EQ(2, sources[2].attributes.size());
}

TEST(SdpModel, DeepCopyIsEqualAndIndependent) {
  const sdp::session_description original = read(base);
  sdp::session_description copy = original;
  EXPECT_TRUE(copy == original);
  ASSERT_FALSE(copy.media[0]->attributes.rtcp.address);  // a port-only rtcp stays null in copies
  copy.media[0]->line.port = "6000";
  EXPECT_EQ("5004", s(original.media[0]->line.port));
  EXPECT_FALSE(copy == original);
  EXPECT_NE(copy.media[0].get(), original.media[0].get());

  sdp::session_description other = read(base);
  other.swap(copy);
  EXPECT_EQ("6000", s(other.media[0]->line.port));
  EXPECT_TRUE(copy == original);
}

TEST(SdpModel, EqualityRules) {
  const sdp::session_description a = read(base);
  struct change {
    const char* what;
    void (*apply)(sdp::session_description&);
    bool still_equal;
  } changes[] = {
      {"hash name case", [](sdp::session_description& d) { d.attributes.fingerprint.hash_function = "sha-256"; }, true},
      {"fingerprint digit case", [](sdp::session_description& d) { d.attributes.fingerprint.value = "abcd"; }, false},
      {"crypto suite case", [](sdp::session_description& d) { d.media[0]->attributes.cryptos[0]->suite = "aes_cm_128_hmac_sha1_80"; }, false},
      {"payload-type key", [](sdp::session_description& d) {
         d.media[0]->attributes.rtpmap.erase("96");
         d.media[0]->attributes.rtpmap.set("096", "opus/48000/2");
       }, false},
      {"ssrc id case", [](sdp::session_description& d) { d.media[0]->attributes.ssrcs[0].id = "07"; }, false},
      {"file type case", [](sdp::session_description& d) {
         d.media[1]->attributes.msrp.file.selector.type.type = "TEXT";
         d.media[1]->attributes.msrp.file.selector.type.parameters.clear();
         d.media[1]->attributes.msrp.file.selector.type.parameters.set("CHARSET", "utf-8");
       }, true},
      {"file type parameter value case", [](sdp::session_description& d) {
         d.media[1]->attributes.msrp.file.selector.type.parameters.set("charset", "UTF-8");
       }, false},
      {"media order", [](sdp::session_description& d) { d.media[0].swap(d.media[1]); }, false},
      {"null connection", [](sdp::session_description& d) { d.connection = nullptr; }, false},
      {"extra null media entry", [](sdp::session_description& d) { d.media.push_back(sdp::owned<sdp::media_description>()); }, false},
  };
  for (const change& c : changes) {
    sdp::session_description b = a;
    c.apply(b);
    EXPECT_EQ(c.still_equal, a == b) << c.what;
  }
  // Null entries compare equal to null entries.
  sdp::session_description x = a, y = a;
  x.media.push_back(sdp::owned<sdp::media_description>());
  y.media.push_back(sdp::owned<sdp::media_description>());
  EXPECT_TRUE(x == y);
  const sdp::session_description z = x;
  EXPECT_TRUE(z == x);
  EXPECT_FALSE(z.media.back());
}

TEST(SdpModel, DirectionAndSetupTexts) {
  sdp::direction d = sdp::direction::none;
  EXPECT_TRUE(sdp::parse_direction(d, "RecvOnly"));
  EXPECT_EQ(sdp::direction::recvonly, d);
  EXPECT_FALSE(sdp::parse_direction(d, "recvonly "));
  EXPECT_EQ(sdp::direction::recvonly, d);
  EXPECT_EQ("", s(sdp::direction_text(sdp::direction::none)));
  EXPECT_EQ("", s(sdp::direction_text(sdp::direction(9))));
  sdp::setup st = sdp::setup::none;
  EXPECT_TRUE(sdp::parse_setup(st, "SETUP:HOLDCONN"));
  EXPECT_EQ(sdp::setup::holdconn, st);
  EXPECT_FALSE(sdp::parse_setup(st, "holdconn"));
  EXPECT_EQ("setup:active", s(sdp::setup_text(sdp::setup::active)));
  EXPECT_TRUE(sdp::setup_text_equals("Setup:Passive", sdp::setup::passive));
  EXPECT_FALSE(sdp::direction_text_equals("", sdp::direction::none));
}

TEST(SdpModel, FindConnectionAndIceOptions) {
  sdp::owned_list<sdp::connection> list;
  list.push_back(sdp::owned<sdp::connection>());
  list.push_back(sdp::owned<sdp::connection>(new sdp::connection{kivo::string("IN"), kivo::string("IP4"), kivo::string("1.2.3.4")}));
  EXPECT_EQ(1, sdp::find_connection(list, sdp::connection{kivo::string("IN"), kivo::string("IP4"), kivo::string("1.2.3.4")}));
  EXPECT_EQ(2, sdp::find_connection(list, sdp::connection{kivo::string("in"), kivo::string("IP4"), kivo::string("1.2.3.4")}));
  kivo::string out;
  sdp::write_ice_options(out, kivo::array<kivo::string>().ref());
  EXPECT_TRUE(out.empty());
  kivo::array<kivo::string> options{kivo::string("trickle"), kivo::string("ice2")};
  sdp::write_ice_options(out, options.ref());
  EXPECT_EQ("a=ice-options:trickle ice2\r\n", s(out));
}
