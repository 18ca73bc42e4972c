// Jingle descriptions and SDP: offers turned into contents and read back
// (golden tables), the codec amendments, crypto lines, references of
// re-offers and answers, and example stanzas of the Jingle protocols read
// to SDP.
#include <gtest/gtest.h>

#include <string>

#include "Xmpp_JingleContents.h"
#include "Xmpp_JingleSdp.h"
#include "xmpp_jingle_support.h"

using jingle_test::attr;
using jingle_test::readJingle;
using jingle_test::readSdp;
using jingle_test::sdpText;
using kivo::xml::tree;

namespace {

const std::string Head = "v=0\r\no=- 7 7 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n";
const std::string JingleHead = "v=0\r\no=- s1 1 IN IP4 127.0.0.1\r\ns=Jingle Call\r\nt=0 0\r\n";
const std::string Key = "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

tree offerOf(const std::string& sdp, const tree* reference = nullptr) {
  kivo::auto_ptr<tree> j = Xmpp::makeJingleElement("s1", "session-initiate");
  Xmpp::addContentsFromSdp(*j, readSdp(sdp), "initiator", reference, 0);
  return *j;
}

// The SDP the contents of an offer read back to ("" when nothing usable).
std::string roundTrip(const std::string& sdp) {
  kivo::sdp::session_description out;
  return Xmpp::sdpFromJingle(out, offerOf(sdp)) ? sdpText(out) : std::string();
}

struct RoundTrip {
  const char* what;
  std::string sdp;
  std::string expected;  // after JingleHead; "" when no medium is usable
};

TEST(JingleSdp, OffersReadBackGolden) {
  const RoundTrip cases[] = {
      {"plain audio with telephone-event and ptime",
       Head + "m=audio 5004 RTP/AVP 0 8 101\r\nc=IN IP4 10.0.0.2\r\na=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n",
       "m=audio 5004 RTP/AVP 0 8 101\r\nc=IN IP4 10.0.0.2\r\na=rtcp:5005\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:8 PCMA/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n"
       "a=sendrecv\r\n"},
      {"secure line first, plain line second: one content, two lines back",
       Head + "m=audio 5004 RTP/SAVP 0\r\nc=IN IP4 10.0.0.2\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + Key +
           "|2^20|1:4 KDR=1 UNENCRYPTED_SRTCP\r\nm=audio 5006 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\n",
       "m=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\na=rtcp:5005\r\na=rtpmap:0 PCMU/8000\r\n"
       "m=audio 5004 RTP/SAVP 0\r\nc=IN IP4 10.0.0.2\r\na=rtcp:5005\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 " +
           Key + "|2^20|1:4 KDR=1 UNENCRYPTED_SRTCP\r\n"},
      {"secure only",
       Head + "m=audio 5004 RTP/SAVP 0\r\nc=IN IP4 10.0.0.2\r\na=crypto:1 AES_CM_128_HMAC_SHA1_32 " + Key +
           "\r\na=recvonly\r\n",
       "m=audio 5004 RTP/SAVP 0\r\nc=IN IP4 10.0.0.2\r\na=rtcp:5005\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_32 " + Key + "\r\na=recvonly\r\n"},
      {"port 0 disables the kind even with a later active line",
       Head + "m=audio 0 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\nm=audio 5004 RTP/AVP 8\r\nc=IN IP4 10.0.0.2\r\n"
              "m=video 6000 RTP/AVP 31\r\nc=IN IP4 10.0.0.2\r\n",
       "m=video 6000 RTP/AVP 31\r\nc=IN IP4 10.0.0.2\r\na=rtcp:6001\r\na=rtpmap:31 H261/90000\r\n"
       "a=fmtp:31 framerate=30; height=400; width=640\r\n"},
      {"iLBC mode 30 and video sizes",
       Head + "m=audio 5004 RTP/AVP 97\r\nc=IN IP4 10.0.0.2\r\na=rtpmap:97 ilbc/8000\r\na=fmtp:97 mode=30\r\n"
              "m=video 6000 RTP/AVP 96\r\nc=IN IP4 10.0.0.2\r\na=rtpmap:96 H264/90000\r\n"
              "a=fmtp:96 profile-level-id=42e01f; width=1280\r\na=inactive\r\n",
       "m=audio 5004 RTP/AVP 97\r\nc=IN IP4 10.0.0.2\r\na=rtcp:5005\r\na=rtpmap:97 iLBC/8000\r\n"
       "a=fmtp:97 bitrate=13300; mode=30\r\n"
       "m=video 6000 RTP/AVP 96\r\nc=IN IP4 10.0.0.2\r\na=rtcp:6001\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 framerate=30; height=400; profile-level-id=42e01f; width=640\r\na=inactive\r\n"},
      {"session-level connection and ICE candidates",
       "v=0\r\no=- 7 7 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\n"
                                         "a=ice-ufrag:uf\r\na=ice-pwd:pw\r\n"
                                         "a=candidate:1 1 UDP 2130706431 10.0.0.9 5004 typ host\r\n"
                                         "a=candidate:2 1 UDP 1694498815 1.2.3.4 7004 typ srflx raddr 10.0.0.9 "
                                         "rport 5004\r\n"
                                         "a=candidate:1 2 UDP 2130706430 10.0.0.9 5005 typ host\r\n",
       "m=audio 7004 RTP/AVP 0\r\nc=IN IP4 1.2.3.4\r\na=rtcp:5005 IN IP4 10.0.0.9\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=ice-ufrag:uf\r\n"
       "a=ice-pwd:pw\r\na=candidate:1 1 UDP 2130706431 10.0.0.9 5004 typ host\r\n"
       "a=candidate:2 1 UDP 1694498815 1.2.3.4 7004 typ srflx raddr 10.0.0.9 rport 5004\r\n"
       "a=candidate:1 2 UDP 2130706430 10.0.0.9 5005 typ host\r\n"},
      {"only other media", Head + "m=text 5004 RTP/AVP 98\r\nc=IN IP4 10.0.0.2\r\na=rtpmap:98 t140/1000\r\n", ""},
  };
  for (const RoundTrip& c : cases) {
    const std::string got = roundTrip(c.sdp);
    EXPECT_EQ(got, c.expected.empty() ? std::string() : JingleHead + c.expected) << c.what;
  }
}

const tree* description(const tree& jingle, int32_t content) {
  return content < jingle.child_count() ? jingle.child(content).find("rtp:description") : nullptr;
}

TEST(JingleSdp, ContentsCarryWhatTheOfferSays) {
  const tree j = offerOf(Head + "m=audio 5004 RTP/SAVP 97 0 101\r\nc=IN IP4 10.0.0.2\r\n"
                                "a=rtpmap:97 ILBC/8000\r\na=fmtp:97 mode=20\r\n"
                                "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\n"
                                "a=crypto:1 AES_CM_128_HMAC_SHA1_80 " +
                         Key + " KDR=2\r\na=sendonly\r\nm=video 6000 RTP/AVP 31\r\nc=IN IP4 10.0.0.2\r\n");
  ASSERT_EQ(j.child_count(), 2);
  const tree& audio = j.child(0);
  EXPECT_EQ(attr(audio, "creator"), "initiator");
  EXPECT_EQ(attr(audio, "name"), "audio");
  EXPECT_EQ(attr(audio, "senders"), "initiator");
  EXPECT_EQ(attr(j.child(1), "name"), "video");
  EXPECT_FALSE(j.child(1).attributes.find_index("senders") < j.child(1).attributes.count());

  const tree& d = *description(j, 0);
  EXPECT_EQ(attr(d, "xmlns:rtp"), "urn:xmpp:jingle:apps:rtp:1");
  ASSERT_EQ(d.child_count(), 4);
  const tree& ilbc = d.child(0);
  EXPECT_EQ(attr(ilbc, "name"), "iLBC");
  EXPECT_EQ(attr(ilbc, "clockrate"), "8000");
  EXPECT_EQ(attr(ilbc, "ptime"), "20");
  ASSERT_EQ(ilbc.child_count(), 2);
  EXPECT_EQ(attr(ilbc.child(0), "name"), "bitrate");
  EXPECT_EQ(attr(ilbc.child(0), "value"), "15200");
  EXPECT_EQ(attr(ilbc.child(1), "name"), "mode");
  // A static payload type without rtpmap still gets the table's name.
  EXPECT_EQ(attr(d.child(1), "id"), "0");
  EXPECT_EQ(attr(d.child(1), "name"), "PCMU");
  const tree& events = d.child(2);
  EXPECT_EQ(attr(events, "name"), "telephone-event");
  EXPECT_FALSE(events.attributes.find_index("ptime") < events.attributes.count());
  ASSERT_EQ(events.child_count(), 1);
  EXPECT_EQ(attr(events.child(0), "name"), "events");
  EXPECT_EQ(attr(events.child(0), "value"), "0-16");

  const tree& enc = d.child(3);
  EXPECT_EQ(std::string(enc.name.view()), "rtp:encryption");
  EXPECT_EQ(attr(enc, "required"), "true");
  ASSERT_EQ(enc.child_count(), 1);
  EXPECT_EQ(attr(enc.child(0), "crypto-suite"), "AES_CM_128_HMAC_SHA1_80");
  EXPECT_EQ(attr(enc.child(0), "key-params"), Key);
  EXPECT_EQ(attr(enc.child(0), "session-params"), "KDR=2");
  EXPECT_EQ(std::string(audio.child(1).name.view()), "rudp:transport");

  // Video payload types always say 640x400 at 30.
  const tree& h261 = description(j, 1)->child(0);
  EXPECT_EQ(attr(*h261.find_by_attribute("rtp:parameter", "name", "width"), "value"), "640");
  EXPECT_EQ(attr(*h261.find_by_attribute("rtp:parameter", "name", "height"), "value"), "400");
  EXPECT_EQ(attr(*h261.find_by_attribute("rtp:parameter", "name", "framerate"), "value"), "30");
}

TEST(JingleSdp, ReferenceLendsCreatorAndName) {
  const std::string sdp = Head + "m=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\nm=video 6000 RTP/AVP 31\r\n"
                                 "c=IN IP4 10.0.0.2\r\n";
  const tree reference = readJingle(
      "<iq type='set' id='1'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' sid='s1'>"
      "<content creator='initiator' name='cam'><description xmlns='urn:xmpp:jingle:apps:rtp:1' media='video'/>"
      "</content><content creator='initiator' name='voice'><description xmlns='urn:xmpp:jingle:apps:rtp:1' "
      "media='audio'/></content></jingle></iq>");
  kivo::auto_ptr<tree> j = Xmpp::makeJingleElement("s1", "session-accept");
  Xmpp::addContentsFromSdp(*j, readSdp(sdp), "responder", &reference, 0);
  ASSERT_EQ(j->child_count(), 2);
  EXPECT_EQ(attr(j->child(0), "name"), "voice");
  EXPECT_EQ(attr(j->child(0), "creator"), "initiator");
  EXPECT_EQ(attr(j->child(1), "name"), "cam");

  // Without a reference the role text is the creator.
  kivo::auto_ptr<tree> first = Xmpp::makeJingleElement("s1", "session-accept");
  Xmpp::addContentsFromSdp(*first, readSdp(sdp), "responder", nullptr, 0);
  EXPECT_EQ(attr(first->child(0), "creator"), "responder");
  EXPECT_EQ(attr(first->child(0), "name"), "audio");
}

TEST(JingleSdp, P2pTransportPreferredBothWays) {
  const tree j = offerOf(Head + "m=audio 5004 RTP/AVP 0\r\nc=IN IP4 10.0.0.2\r\na=ice-ufrag:uf\r\na=ice-pwd:pw\r\n"
                                "a=candidate:1 1 UDP 2130706431 10.0.0.3 5004 typ host\r\n"
                                "a=legacy-candidate:1 user pass UDP 10.0.0.4 5008 local 0 1.0 0\r\n");
  ASSERT_EQ(j.child_count(), 1);
  ASSERT_EQ(j.child(0).child_count(), 2);
  EXPECT_EQ(std::string(j.child(0).child(1).name.view()), "p2p:transport");

  // A content with both kinds reads its address from the p2p transport.
  tree both = j;
  tree& ice = both.child(0).add("iudp:transport");
  tree& c = ice.add("iudp:candidate");
  const char* const pairs[][2] = {
      {"component", "1"}, {"protocol", "udp"}, {"ip", "10.0.0.3"}, {"port", "5004"}, {"type", "host"}};
  for (const auto& kv : pairs) c.attributes.set(kv[0], kv[1]);
  kivo::sdp::session_description sdp;
  ASSERT_TRUE(Xmpp::sdpFromJingle(sdp, both));
  EXPECT_EQ(sdp.media[0]->line.port.view(), "5008");
  EXPECT_TRUE(sdp.media[0]->attributes.ice.candidates.empty());  // the ICE transport was not read
}

std::string jingleIq(const std::string& description, const std::string& transport =
                                                          "<transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'>"
                                                          "<candidate component='1' ip='10.0.0.5' port='4000'/>"
                                                          "</transport>") {
  return "<iq type='set' id='1'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' sid='s1'>"
         "<content creator='initiator' name='audio'><description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>" +
         description + "</description>" + transport + "</content></jingle></iq>";
}

TEST(JingleSdp, PayloadTypesRead) {
  struct Case {
    const char* what;
    std::string payloadTypes;
    std::string lines;  // the lines after the connection ("" when no medium results)
  } cases[] = {
      {"static id without name", "<payload-type id='0'/>", "a=rtpmap:0 PCMU/8000\r\n"},
      {"name in another case drops the table", "<payload-type id='0' name='pcmu'/>", "a=rtpmap:0 pcmu/8000\r\n"},
      {"static stereo", "<payload-type id='10'/>", "a=rtpmap:10 L16/44100/2\r\n"},
      {"iLBC bitrate 15200", "<payload-type id='97' name='iLBC' clockrate='8000'><parameter name='bitrate' "
                             "value='15200'/></payload-type>",
       "a=rtpmap:97 iLBC/8000\r\na=fmtp:97 bitrate=15200; mode=20\r\n"},
      {"iLBC from ptime 40", "<payload-type id='97' name='ilbc' ptime='40'/>",
       "a=rtpmap:97 ilbc/8000\r\na=fmtp:97 mode=20\r\na=ptime:40\r\n"},
      {"iLBC bitrate 13300 over ptime", "<payload-type id='97' name='iLBC' ptime='20'><parameter name='bitrate' "
                                        "value='13300'/></payload-type>",
       "a=rtpmap:97 iLBC/8000\r\na=fmtp:97 bitrate=13300; mode=30\r\na=ptime:20\r\n"},
      {"iLBC nothing to go by", "<payload-type id='97' name='iLBC'/>", "a=rtpmap:97 iLBC/8000\r\n"},
      {"telephone-event", "<payload-type id='101' name='telephone-event' clockrate='8000'><parameter name='events' "
                          "value='0-15'/></payload-type>",
       "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"},
      {"dynamic without name or id skipped", "<payload-type id='96'/><payload-type name='PCMA'/>", ""},
  };
  for (const Case& c : cases) {
    kivo::sdp::session_description sdp = readSdp(Head);
    const bool ok = Xmpp::sdpFromJingle(sdp, readJingle(jingleIq(c.payloadTypes)));
    EXPECT_EQ(ok, !c.lines.empty()) << c.what;
    if (!ok) {
      EXPECT_EQ(sdpText(sdp), Head) << c.what;  // untouched
      continue;
    }
    const std::string text = sdpText(sdp);
    const std::string connection = "c=IN IP4 10.0.0.5\r\n";
    const size_t at = text.find(connection);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at + connection.size()), c.lines) << c.what;
  }
}

TEST(JingleSdp, UnusableContentsLeaveTheSdpUntouched) {
  const std::string texts[] = {
      jingleIq("<payload-type id='0'/>", "<transport xmlns='urn:other'/>"),
      jingleIq("<payload-type id='0'/>", "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1'><candidate "
                                         "component='1' protocol='tcp' ip='1.1.1.1' port='1' type='host'/>"
                                         "</transport>"),
      "<iq type='set' id='1'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' sid='s1'/></iq>",
  };
  for (const std::string& t : texts) {
    kivo::sdp::session_description sdp = readSdp(Head);
    EXPECT_FALSE(Xmpp::sdpFromJingle(sdp, readJingle(t))) << t;
    EXPECT_EQ(sdpText(sdp), Head);
  }
}

TEST(JingleSdp, CryptoLinesThatDoNotParseAreSkipped) {
  kivo::sdp::session_description sdp;
  ASSERT_TRUE(Xmpp::sdpFromJingle(
      sdp, readJingle(jingleIq("<payload-type id='0'/><encryption required='0'>"
                               "<crypto tag='1' crypto-suite='AES_CM_128_HMAC_SHA1_80' key-params='inline:%%%'/>"
                               "<crypto tag='2' crypto-suite='AES_CM_128_HMAC_SHA1_80' key-params='" +
                               Key + "' session-params='UNENCRYPTED_SRTP'/></encryption>"))));
  ASSERT_EQ(sdp.media.size(), 2);  // "0" is not required: a plain copy first
  EXPECT_EQ(sdp.media[0]->line.protocol.view(), "RTP/AVP");
  EXPECT_TRUE(sdp.media[0]->attributes.cryptos.empty());
  ASSERT_EQ(sdp.media[1]->attributes.cryptos.size(), 1);
  EXPECT_EQ(sdp.media[1]->attributes.cryptos[0]->tag.view(), "2");
  EXPECT_TRUE(sdp.media[1]->attributes.cryptos[0]->unencrypted_srtp());
}

// Example stanzas of the Jingle protocol documents, read to SDP.
TEST(JingleSdp, ProtocolExamplesRead) {
  struct Case {
    const char* what;
    std::string stanza;
    std::string media;  // after the Jingle head
  } cases[] = {
      {"RTP session-initiate over ICE-UDP",
       "<iq from='romeo@montague.lit/orchard' id='ih28sx61' to='juliet@capulet.lit/balcony' type='set'>"
       "<jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' initiator='romeo@montague.lit/orchard' "
       "sid='s1'><content creator='initiator' name='voice'>"
       "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
       "<payload-type id='96' name='speex' clockrate='16000'/><payload-type id='97' name='speex' clockrate='8000'/>"
       "<payload-type id='18' name='G729'/><payload-type id='0' name='PCMU'/>"
       "<payload-type id='103' name='L16' clockrate='16000' channels='2'/>"
       "<payload-type id='98' name='x-ISAC' clockrate='8000'/></description>"
       "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' pwd='asd88fgpdd777uzjYhagZg' ufrag='8hhy'>"
       "<candidate component='1' foundation='1' generation='0' id='el0747fg11' ip='10.0.1.1' network='1' "
       "port='8998' priority='2130706431' protocol='udp' type='host'/>"
       "<candidate component='1' foundation='2' generation='0' id='y3s2b30v3r' ip='192.0.2.3' network='1' "
       "port='45664' priority='1694498815' protocol='udp' rel-addr='10.0.1.1' rel-port='8998' type='srflx'/>"
       "</transport></content></jingle></iq>",
       "m=audio 45664 RTP/AVP 96 97 18 0 103 98\r\nc=IN IP4 192.0.2.3\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=rtpmap:103 L16/16000/2\r\na=rtpmap:18 G729/8000\r\na=rtpmap:96 speex/16000\r\n"
       "a=rtpmap:97 speex/8000\r\na=rtpmap:98 x-ISAC/8000\r\na=ice-ufrag:8hhy\r\n"
       "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\na=candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ host\r\n"
       "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport 8998\r\n"},
      {"raw-UDP transport and required encryption",
       "<iq type='set' id='ja8'><jingle xmlns='urn:xmpp:jingle:1' action='session-accept' sid='s1'>"
       "<content creator='initiator' name='voice' senders='both'>"
       "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'><payload-type id='0' name='PCMU'/>"
       "<encryption required='1'><crypto crypto-suite='AES_CM_128_HMAC_SHA1_80' key-params='" +
           Key + "|2^20|1:32' session-params='KDR=1 UNENCRYPTED_SRTCP' tag='1'/></encryption></description>"
                 "<transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' "
                 "generation='0' id='a9j3mnbtu1' ip='10.1.1.104' port='13540'/></transport></content></jingle></iq>",
       "m=audio 13540 RTP/SAVP 0\r\nc=IN IP4 10.1.1.104\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 " + Key + "|2^20|1:32 KDR=1 UNENCRYPTED_SRTCP\r\na=sendrecv\r\n"},
  };
  for (const Case& c : cases) {
    kivo::sdp::session_description sdp;
    ASSERT_TRUE(Xmpp::sdpFromJingle(sdp, readJingle(c.stanza))) << c.what;
    EXPECT_EQ(sdpText(sdp), JingleHead + c.media) << c.what;
  }
}

}  // namespace
