// Jingle transports: writing from SDP media, reading back, the default
// address chosen by candidate rank, merging trickled candidates, generations,
// completeness and the placeholder of a disabled content.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "Xmpp_JingleContents.h"
#include "Xmpp_JingleTransports.h"
#include "xmpp_jingle_support.h"

using jingle_test::attr;
using jingle_test::readJingle;
using jingle_test::readSdp;
using jingle_test::xmlText;
using kivo::xml::tree;

namespace {

const std::string SdpHead = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n";

std::string iq(const std::string& jingleBody) {
  return "<iq type='set' id='j1'><jingle xmlns='urn:xmpp:jingle:1' action='transport-info' sid='s1'>" + jingleBody +
         "</jingle></iq>";
}

const std::string IceNs = "xmlns='urn:xmpp:jingle:transports:ice-udp:1'";
const std::string RawNs = "xmlns='urn:xmpp:jingle:transports:raw-udp:1'";
const std::string P2pNs = "xmlns='http://www.google.com/transport/p2p'";

std::string iceCandidate(const char* component, const char* type, const char* ip, const char* port,
                         const char* protocol = "udp") {
  return std::string("<candidate component='") + component + "' foundation='1' priority='100' protocol='" + protocol +
         "' ip='" + ip + "' port='" + port + "' type='" + type + "' id='" + component + type + "' generation='0'/>";
}

std::string p2pCandidate(const char* name, const char* type, const char* address, const char* port,
                         const char* protocol = "udp") {
  return std::string("<candidate name='") + name + "' username='u' password='p' protocol='" + protocol +
         "' preference='1' address='" + address + "' port='" + port + "' type='" + type +
         "' network='0' generation='0'/>";
}

// The transport element of the first content of a transport-info.
tree transportOf(const std::string& contentBody, const char* name) {
  tree j = readJingle(iq("<content creator='initiator' name='audio'>" + contentBody + "</content>"));
  const tree* t = j.child(0).find(name);
  return t ? *t : tree();
}

struct ReadCase {
  const char* what;
  const char* kind;  // "iudp", "p2p", "rudp"
  std::string candidates;
  bool found;
  const char* port;
  const char* address;  // "" when no connection
  const char* rtcpPort;
  const char* rtcpAddress;  // "" when the rtcp attribute has none of its own
};

TEST(JingleTransports, ReadersChooseTheDefaultAddressByRank) {
  const ReadCase cases[] = {
      {"relay outranks host and srflx", "iudp",
       iceCandidate("1", "host", "10.0.0.1", "1000") + iceCandidate("1", "srflx", "1.1.1.1", "2000") +
           iceCandidate("1", "relay", "2.2.2.2", "3000") + iceCandidate("2", "host", "10.0.0.1", "1001"),
       true, "3000", "2.2.2.2", "1001", "10.0.0.1"},
      {"of two relays the first wins", "iudp",
       iceCandidate("1", "relay", "2.2.2.2", "3000") + iceCandidate("1", "relay", "3.3.3.3", "4000"), true, "3000",
       "2.2.2.2", "", ""},
      {"prflx ranks last, unknown types never", "iudp",
       iceCandidate("1", "odd", "9.9.9.9", "9") + iceCandidate("1", "prflx", "4.4.4.4", "4") +
           iceCandidate("1", "host", "5.5.5.5", "5"),
       true, "4", "4.4.4.4", "", ""},
      {"rtcp on the same address gets no connection of its own", "iudp",
       iceCandidate("1", "host", "5.5.5.5", "5") + iceCandidate("2", "host", "5.5.5.5", "6"), true, "5", "5.5.5.5",
       "6", ""},
      {"tcp only", "iudp", iceCandidate("1", "host", "5.5.5.5", "5", "tcp"), false, "", "", "", ""},
      {"protocol compared ignoring case", "iudp", iceCandidate("1", "host", "5.5.5.5", "5", "UDP"), true, "5",
       "5.5.5.5", "", ""},
      {"IPv6 still gives IP4", "iudp", iceCandidate("1", "host", "2001:db8::1", "7"), true, "7", "2001:db8::1", "",
       ""},
      {"p2p relay outranks local and stun", "p2p",
       p2pCandidate("rtp", "local", "10.0.0.1", "1000") + p2pCandidate("rtp", "relay", "2.2.2.2", "3000") +
           p2pCandidate("rtp", "stun", "1.1.1.1", "2000") + p2pCandidate("rtcp", "local", "10.0.0.9", "1001"),
       true, "3000", "2.2.2.2", "1001", "10.0.0.9"},
      {"p2p video names", "p2p",
       p2pCandidate("video_rtp", "local", "10.0.0.1", "1000") + p2pCandidate("video_rtcp", "local", "10.0.0.1", "1001"),
       true, "1000", "10.0.0.1", "1001", ""},
      {"p2p without rtp", "p2p", p2pCandidate("rtcp", "local", "10.0.0.1", "1000"), false, "", "", "", ""},
      {"raw UDP", "rudp",
       "<candidate component='1' id='1' generation='0' ip='10.1.1.1' port='5004'/>"
       "<candidate component='2' id='2' generation='0' ip='10.1.1.2' port='6000'/>",
       true, "5004", "10.1.1.1", "6000", "10.1.1.2"},
      {"raw UDP placeholder", "rudp", "<candidate component='1' ip='0.0.0.0' port='0'/>", true, "0", "", "", ""},
      {"raw UDP port 0 ignores rtcp", "rudp",
       "<candidate component='1' ip='10.1.1.1' port='0'/><candidate component='2' ip='10.1.1.2' port='6000'/>", true,
       "0", "10.1.1.1", "", ""},
      {"raw UDP without component 1", "rudp", "<candidate component='2' ip='10.1.1.2' port='6000'/>", false, "", "",
       "", ""},
  };
  for (const ReadCase& c : cases) {
    const std::string kind = c.kind;
    const std::string ns = kind == "iudp" ? IceNs : kind == "p2p" ? P2pNs : RawNs;
    const tree t = transportOf("<transport " + ns + " ufrag='uf' pwd='pw'>" + c.candidates + "</transport>",
                               (kind + ":transport").c_str());
    ASSERT_FALSE(t.is_empty()) << c.what;
    kivo::sdp::media_description m;
    const bool found = kind == "iudp" ? Xmpp::readIceUdpTransport(m, t)
                       : kind == "p2p" ? Xmpp::readP2pTransport(m, t)
                                       : Xmpp::readRawUdpTransport(m, t);
    EXPECT_EQ(found, c.found) << c.what;
    EXPECT_EQ(m.line.port.view(), c.port) << c.what;
    if (*c.address) {
      ASSERT_EQ(m.connections.size(), 1) << c.what;
      EXPECT_EQ(m.connections[0]->address.view(), c.address) << c.what;
      EXPECT_EQ(m.connections[0]->address_type.view(), "IP4") << c.what;
    } else {
      EXPECT_TRUE(m.connections.empty()) << c.what;
    }
    EXPECT_EQ(m.attributes.rtcp.port.view(), c.rtcpPort) << c.what;
    EXPECT_EQ(m.attributes.rtcp.address ? std::string(m.attributes.rtcp.address->address.view()) : "",
              c.rtcpAddress)
        << c.what;
    if (kind == "iudp") {
      // Credentials are taken even when no candidate is usable.
      EXPECT_EQ(m.attributes.ice.ice_ufrag.view(), "uf") << c.what;
      EXPECT_EQ(m.attributes.ice.ice_pwd.view(), "pw") << c.what;
    }
  }
}

TEST(JingleTransports, IceCandidatesAndRemoteCandidatesReadAsSdp) {
  const tree t = transportOf("<transport " + IceNs +
                                 " ufrag='uf' pwd='pw'><candidate component='1' foundation='f1' priority='99' "
                                 "protocol='udp' ip='1.1.1.1' port='10' type='srflx' rel-addr='10.0.0.1' "
                                 "rel-port='11' id='x' generation='0'/><remote-candidate component='1' "
                                 "ip='3.3.3.3' port='30'/></transport>",
                             "iudp:transport");
  kivo::sdp::media_description m;
  ASSERT_TRUE(Xmpp::readIceUdpTransport(m, t));
  ASSERT_EQ(m.attributes.ice.candidates.size(), 1);
  const kivo::sdp::candidate& c = m.attributes.ice.candidates[0];
  EXPECT_EQ(c.foundation.view(), "f1");
  EXPECT_EQ(c.component_id.view(), "1");
  EXPECT_EQ(c.transport.view(), "UDP");
  EXPECT_EQ(c.priority.view(), "99");
  EXPECT_EQ(c.type.view(), "srflx");
  EXPECT_EQ(c.related_address.view(), "10.0.0.1");
  EXPECT_EQ(c.related_port.view(), "11");
  ASSERT_EQ(m.attributes.ice.remote_candidates.size(), 1);
  EXPECT_EQ(m.attributes.ice.remote_candidates[0].address.view(), "3.3.3.3");
  EXPECT_EQ(m.attributes.ice.remote_candidates[0].port.view(), "30");
}

std::string sha1Hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) out += std::string{hex[b >> 4], hex[b & 15]};
  return out;
}

TEST(JingleTransports, WritersFollowTheMedium) {
  const auto sdp = readSdp(SdpHead +
                           "m=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.1\r\n"
                           "a=ice-ufrag:UF\r\na=ice-pwd:PW\r\n"
                           "a=candidate:7 1 UDP 2130706431 10.0.0.1 5004 typ host\r\n"
                           "a=candidate:8 2 UDP 1694498815 1.2.3.4 6005 typ srflx raddr 10.0.0.1 rport 5005\r\n"
                           "a=remote-candidates:1 9.9.9.9 900\r\n"
                           "m=video 6000 RTP/AVP 31\r\nc=IN IP4 10.0.0.1\r\n"
                           "a=legacy-candidate:1 user pass UDP 10.0.0.1 6000 local 0 1.0 5\r\n"
                           "a=legacy-candidate:2 user pass UDP 10.0.0.1 6001 local 0 1.0 5\r\n");
  tree ice("transport");
  ASSERT_TRUE(Xmpp::writeIceUdpTransport(ice, sdp, *sdp.media[0], 0));
  EXPECT_FALSE(Xmpp::writeP2pTransport(ice, sdp, *sdp.media[0], 0));
  EXPECT_EQ(std::string(ice.name.view()), "iudp:transport");
  EXPECT_EQ(attr(ice, "xmlns:iudp"), "urn:xmpp:jingle:transports:ice-udp:1");
  EXPECT_EQ(attr(ice, "vantrel:expect-more-candidates"), "false");
  EXPECT_EQ(attr(ice, "ufrag"), "UF");
  EXPECT_EQ(attr(ice, "pwd"), "PW");
  ASSERT_EQ(ice.child_count(), 3);
  const tree& host = ice.child(0);
  EXPECT_EQ(attr(host, "protocol"), "udp");
  EXPECT_EQ(attr(host, "id"), sha1Hex("UFPW17UDPhost"));
  EXPECT_FALSE(host.attributes.find_index("rel-addr") < host.attributes.count());
  EXPECT_EQ(attr(ice.child(1), "rel-addr"), "10.0.0.1");
  EXPECT_EQ(attr(ice.child(1), "rel-port"), "5005");
  EXPECT_EQ(attr(ice.child(1), "generation"), "0");
  EXPECT_EQ(std::string(ice.child(2).name.view()), "iudp:remote-candidate");
  EXPECT_EQ(attr(ice.child(2), "ip"), "9.9.9.9");

  // Written again with the same credentials, the ids stay the same.
  tree again("transport");
  Xmpp::writeIceUdpTransport(again, sdp, *sdp.media[0], 0);
  EXPECT_EQ(attr(again.child(0), "id"), attr(host, "id"));

  tree p2p("transport");
  ASSERT_TRUE(Xmpp::writeP2pTransport(p2p, sdp, *sdp.media[1], 3));
  EXPECT_EQ(std::string(p2p.name.view()), "p2p:transport");
  ASSERT_EQ(p2p.child_count(), 2);
  EXPECT_EQ(attr(p2p.child(0), "name"), "video_rtp");
  EXPECT_EQ(attr(p2p.child(1), "name"), "video_rtcp");
  EXPECT_EQ(attr(p2p.child(0), "protocol"), "udp");
  EXPECT_EQ(attr(p2p.child(0), "preference"), "1.0");
  EXPECT_EQ(attr(p2p.child(0), "network"), "0");
  EXPECT_EQ(attr(p2p.child(0), "generation"), "3");  // the argument, not the candidate's 5
}

TEST(JingleTransports, RawUdpRtcpPort) {
  struct Case {
    const char* media;
    const char* sessionConnection;
    bool applies;
    const char* rtcpIp;
    const char* rtcpPort;
  } cases[] = {
      {"m=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\n", "", true, "10.0.0.2", "5005"},
      {"m=audio 5004 RTP/AVP 0\r\n", "c=IN IP4 10.0.0.3\r\n", true, "10.0.0.3", "5005"},
      {"m=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\na=rtcp:7000\r\n", "", true, "10.0.0.2", "7000"},
      {"m=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\na=rtcp:7000 IN IP4 10.9.9.9\r\n", "", true, "10.9.9.9",
       "7000"},
      {"m=audio x RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\n", "", true, "10.0.0.2", "1"},
      // Connections taken away after reading: the reader wants one.
      {"m=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\n", "", false, "", ""},
  };
  for (const Case& c : cases) {
    const std::string text = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n" + std::string(c.sessionConnection) +
                             "t=0 0\r\n" + c.media;
    auto sdp = readSdp(text);
    if (!c.applies) sdp.media[0]->connections.clear();
    tree t("transport");
    ASSERT_EQ(Xmpp::writeRawUdpTransport(t, sdp, *sdp.media[0], 0), c.applies) << c.media;
    if (!c.applies) {
      EXPECT_EQ(std::string(t.name.view()), "transport");
      continue;
    }
    const tree* rtcp = t.find_by_attribute("rudp:candidate", "component", "2");
    ASSERT_NE(rtcp, nullptr);
    EXPECT_EQ(attr(*rtcp, "ip"), c.rtcpIp) << c.media;
    EXPECT_EQ(attr(*rtcp, "port"), c.rtcpPort) << c.media;
    EXPECT_EQ(attr(*rtcp, "id"), "2");
  }
}

TEST(JingleTransports, PlaceholderReplacesEveryTransportAndReadsAsPortZero) {
  tree j = readJingle(iq("<content creator='initiator' name='audio'><description "
                         "xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'/><transport " +
                         IceNs + ">" + iceCandidate("1", "host", "1.1.1.1", "5") + "</transport><transport " + RawNs +
                         "><candidate component='1' ip='1.1.1.1' port='9'/></transport></content>"));
  tree& content = j.child(0);
  EXPECT_FALSE(Xmpp::hasPlaceholderTransport(content));
  Xmpp::setPlaceholderTransport(content);
  EXPECT_TRUE(Xmpp::hasPlaceholderTransport(content));
  EXPECT_EQ(content.find("iudp:transport"), nullptr);
  ASSERT_EQ(content.child_count(), 2);
  EXPECT_EQ(xmlText(content.child(1)),
            "<rudp:transport xmlns:rudp=\"urn:xmpp:jingle:transports:raw-udp:1\"><rudp:candidate component=\"1\" "
            "ip=\"0.0.0.0\" port=\"0\"/></rudp:transport>");
  kivo::sdp::media_description m;
  EXPECT_TRUE(Xmpp::readRawUdpTransport(m, *content.find("rudp:transport")));
  EXPECT_EQ(m.line.port.view(), "0");
  EXPECT_TRUE(m.connections.empty());
}

TEST(JingleTransports, MergeKeepsTheNewestGeneration) {
  tree stored = readJingle(iq("<content creator='initiator' name='audio'><transport " + IceNs +
                              " ufrag='old' pwd='oldpw'>"
                              "<candidate id='a' component='1' generation='0' port='1'/>"
                              "<candidate id='b' component='1' generation='0' port='2'/>"
                              "<candidate id='c' component='1' port='3'/>"
                              "</transport></content>"));
  const tree received = readJingle(iq("<content creator='initiator' name='audio'><transport " + IceNs +
                                      " ufrag='new' pwd='newpw'>"
                                      "<candidate id='b' component='1' generation='1' port='22'/>"
                                      "<candidate id='d' component='1' generation='1' port='4'/>"
                                      "</transport></content>"
                                      "<content creator='responder' name='video'><transport " +
                                      RawNs + "><candidate id='1' component='1' port='8'/></transport></content>"));
  Xmpp::mergeTransportInfo(stored, received);
  ASSERT_EQ(stored.child_count(), 2);
  const tree& t = *stored.child(0).find("iudp:transport");
  EXPECT_EQ(attr(t, "ufrag"), "old");
  EXPECT_EQ(attr(t, "vantrel:expect-more-candidates"), "true");  // absent in the received one
  ASSERT_EQ(t.child_count(), 3);
  EXPECT_EQ(attr(t.child(0), "port"), "22");  // replaced in place
  EXPECT_EQ(attr(t.child(1), "port"), "3");   // no generation: never dropped
  EXPECT_EQ(attr(t.child(2), "port"), "4");
  // A content the stored element lacked is added with its attributes.
  EXPECT_EQ(attr(stored.child(1), "creator"), "responder");
  EXPECT_NE(stored.child(1).find("rudp:transport"), nullptr);
}

TEST(JingleTransports, DropOlderGenerations) {
  struct Case {
    const char* generations;  // per child, "-" for no attribute
    const char* kept;
  } cases[] = {
      {"0 1 - 1", "1 - 1"},
      {"x 0", "0"},        // not a number: the lowest generation
      {"x y", "x y"},      // nothing parses: nothing to compare with
      {"99999999999 -1", "-1"},  // out of range counts as the lowest
      {"- -", "- -"},
      {"-5 -7 -5", "-5 -5"},
  };
  for (const Case& c : cases) {
    tree t("iudp:transport");
    std::string g;
    for (const char* p = c.generations;; ++p) {
      if (*p == ' ' || !*p) {
        tree& e = t.add("iudp:candidate");
        if (g != "-") e.attributes.set("generation", kivo::string_ref(g.data(), int32_t(g.size())));
        g.clear();
        if (!*p) break;
      } else {
        g += *p;
      }
    }
    Xmpp::dropOlderGenerations(t);
    std::string kept;
    for (int32_t i = 0; i < t.child_count(); ++i) {
      const tree& e = t.child(i);
      const bool has = e.attributes.find_index("generation") < e.attributes.count();
      kept += (i ? " " : "") + (has ? attr(e, "generation") : std::string("-"));
    }
    EXPECT_EQ(kept, c.kept) << c.generations;
  }
}

TEST(JingleTransports, P2pMergeKeysAndSkipsOtherProtocols) {
  tree stored("p2p:transport");
  const tree received = transportOf("<transport " + P2pNs + ">" + p2pCandidate("rtp", "local", "1.1.1.1", "1") +
                                        p2pCandidate("rtp", "local", "1.1.1.1", "2", "tcp") + "</transport>",
                                    "p2p:transport");
  Xmpp::mergeP2pCandidates(stored, received);
  const tree again = transportOf("<transport " + P2pNs + " xmlns:v='urn:vantrel:jingle:transports:ice:1' "
                                                         "v:expect-more-candidates='false'>" +
                                     p2pCandidate("rtp", "local", "1.1.1.1", "3", "UDP") + "</transport>",
                                 "p2p:transport");
  Xmpp::mergeP2pCandidates(stored, again);
  ASSERT_EQ(stored.child_count(), 1);
  EXPECT_EQ(attr(stored.child(0), "port"), "3");
  EXPECT_EQ(attr(stored, "vantrel:expect-more-candidates"), "false");
}

TEST(JingleTransports, Completeness) {
  struct Case {
    const char* what;
    std::string contents;
    bool complete;
  } cases[] = {
      {"p2p audio group has all three types",
       "<content><transport " + P2pNs + ">" + p2pCandidate("rtp", "local", "a", "1") +
           p2pCandidate("rtp", "stun", "a", "1") + p2pCandidate("rtcp", "relay", "a", "1") + "</transport></content>",
       true},
      {"p2p missing relay",
       "<content><transport " + P2pNs + ">" + p2pCandidate("rtp", "local", "a", "1") +
           p2pCandidate("rtp", "stun", "a", "1") + "</transport></content>",
       false},
      {"p2p relay over tcp does not count",
       "<content><transport " + P2pNs + ">" + p2pCandidate("rtp", "local", "a", "1") +
           p2pCandidate("rtp", "stun", "a", "1") + p2pCandidate("rtp", "relay", "a", "1", "tcp") +
           "</transport></content>",
       false},
      {"p2p video needs both video groups",
       "<content><transport " + P2pNs + ">" + p2pCandidate("video_rtp", "local", "a", "1") +
           p2pCandidate("video_rtp", "stun", "a", "1") + p2pCandidate("video_rtp", "relay", "a", "1") +
           "</transport></content>",
       false},
      {"p2p says it is complete",
       "<content><transport " + P2pNs +
           " xmlns:v='urn:vantrel:jingle:transports:ice:1' v:expect-more-candidates='FALSE'/></content>",
       true},
      {"ICE without the attribute never is", "<content><transport " + IceNs + "/></content>", false},
      {"ICE with 0",
       "<content><transport " + IceNs +
           " xmlns:v='urn:vantrel:jingle:transports:ice:1' v:expect-more-candidates='0'/></content>",
       true},
      {"raw UDP always is", "<content><transport " + RawNs + "/></content>", true},
      {"a content without children is", "<content/>", true},
      {"unknown transport", "<content><transport xmlns='urn:other'/></content>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Xmpp::allCandidatesReceived(readJingle(iq(c.contents))), c.complete) << c.what;
}

TEST(JingleTransports, CompareAndDefer) {
  const std::string a = "<content creator='initiator' name='audio'><transport " + IceNs + ">" +
                        iceCandidate("1", "host", "1.1.1.1", "5") + "</transport></content>";
  const std::string b = "<content creator='initiator' name='audio'><transport " + IceNs + ">" +
                        iceCandidate("1", "host", "1.1.1.1", "6") + "</transport></content>";
  const std::string other = "<content creator='responder' name='audio'><transport " + IceNs + "/></content>";
  EXPECT_FALSE(Xmpp::anyTransportChanged(readJingle(iq(a)), readJingle(iq(a))));
  EXPECT_TRUE(Xmpp::anyTransportChanged(readJingle(iq(a)), readJingle(iq(b))));
  EXPECT_FALSE(Xmpp::anyTransportChanged(readJingle(iq(a)), readJingle(iq(other))));  // another content
  EXPECT_TRUE(Xmpp::transportsDiffer(readJingle(iq(a)).child(0),
                                     readJingle(iq("<content><transport " + RawNs + "/></content>")).child(0)));

  tree j = readJingle(iq("<content><transport " + P2pNs + ">" + p2pCandidate("rtp", "local", "a", "1") +
                         "</transport></content><content><transport " + IceNs + ">" +
                         iceCandidate("1", "host", "1.1.1.1", "5") + "</transport></content>"));
  EXPECT_TRUE(Xmpp::deferP2pCandidates(j));
  const tree& p2p = *j.child(0).find("p2p:transport");
  EXPECT_EQ(p2p.child_count(), 0);
  EXPECT_EQ(attr(p2p, "vantrel:expect-more-candidates"), "true");
  EXPECT_EQ(j.child(1).find("iudp:transport")->child_count(), 1);
  EXPECT_FALSE(Xmpp::deferP2pCandidates(j.child(1)));
}

}  // namespace
