// The SDP reader and writer: line order, attribute dispatch, lenient values,
// the writing order and the normalisation of connection lines.
#include <gtest/gtest.h>

#include <string>

#include "kivo_sdp.h"
#include "sdp_support.h"

namespace sdp = kivo::sdp;
using sdp_test::crlf;
using sdp_test::s;

namespace {

sdp::session_description read(const std::string& text) {
  sdp::session_description d;
  EXPECT_TRUE(sdp::parse(d, kivo::string_ref(text.data(), int32_t(text.size())))) << text;
  return d;
}

bool accepts(const std::string& text) {
  sdp::session_description d;
  return sdp::parse(d, kivo::string_ref(text.data(), int32_t(text.size())));
}

const std::string head = "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\n";
const std::string head_c = head + "c=IN IP4 10.0.0.1\r\nt=0 0\r\n";

}  // namespace

TEST(SdpText, PublishedExamplesReadWriteAndReadAgainEqual) {
  for (const std::string& text : sdp_test::published_examples()) {
    SCOPED_TRACE(text);
    const sdp::session_description first = read(text);
    const std::string written = s(sdp::to_text(first));
    const sdp::session_description second = read(written);
    EXPECT_TRUE(first == second);
    // Writing is stable after the first round.
    EXPECT_EQ(written, s(sdp::to_text(second)));
  }
}

TEST(SdpText, LineOrderTable) {
  struct row {
    const char* text;
    bool accepted;
  } rows[] = {
      {"v=0", true},
      {"\r\n\r\n", true},
      {"", false},
      {"v=0 1", false},
      {"o=- 1 2 IN IP4 h\r\n", false},  // v= must come first
      {"v=0\r\nv=0\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4\r\n", false},            // five origin fields
      {"v=0\r\no=- 1 2 IN IP4 h \r\n", false},         // space after the sixth field
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=\r\n", true},     // empty session name
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\ni=a\r\nu=b\r\ne=c\r\np=d\r\nc=IN IP4 h\r\nb=AS:1\r\nb=CT:2\r\nt=0 0\r\nr=1 2 3\r\nt=1 2\r\nz=0 0\r\nk=clear:x\r\na=x\r\n", true},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nu=b\r\ni=a\r\n", false},  // u= before i=
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nb=AS:1\r\nc=IN IP4 h\r\n", false},  // c= after b=
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nc=IN IP4\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nc=IN IP4 h x\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\na=x\r\n", false},             // no t= line
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\na=x\r\nt=0 0\r\n", false},  // t= after attributes
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nx=1\r\n", false},    // unknown type
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\na\r\n", false},      // no "=" after a parsed letter
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nk\r\n", true},       // skipped lines are not examined
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n", true},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\na=x\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 5004 RTP/AVP 0\r\nc=IN IP4 h\r\na=x\r\n", true},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 5004 RTP/AVP\r\n", false},  // no format position
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\na=x\r\nc=IN IP4 h\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\ni=t\r\ni=t\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\nk=x\r\nk=y\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\nz=x\r\n", false},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\nm=video 2 RTP/AVP 31\r\n", true},
      {"v=0\r\no=- 1 2 IN IP4 h\r\ns=x\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\nc=IN IP4 h\r\nm=video 2 RTP/AVP 31\r\n", false},
  };
  for (const row& r : rows) EXPECT_EQ(r.accepted, accepts(r.text)) << r.text;
}

TEST(SdpText, LineBreaksAndMissingFinalBreak) {
  const std::string crlf_text = head_c + "m=audio 5004 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n";
  std::string lf_text, cr_text, gappy;
  for (char c : crlf_text) {
    if (c == '\r') continue;
    lf_text += c;
  }
  for (char c : crlf_text) {
    if (c == '\n') continue;
    cr_text += c;
  }
  for (char c : crlf_text) {
    gappy += c;
    if (c == '\n') gappy += "\r\n\n";
  }
  const sdp::session_description a = read(crlf_text);
  EXPECT_TRUE(a == read(lf_text));
  EXPECT_TRUE(a == read(cr_text));
  EXPECT_TRUE(a == read(gappy));
  EXPECT_TRUE(a == read(crlf_text.substr(0, crlf_text.size() - 2)));

  const sdp::session_description v = read("v=0");
  EXPECT_EQ("0", s(v.version));
  EXPECT_TRUE(v.origin.user_name.empty());
  EXPECT_TRUE(v.media.empty());
}

TEST(SdpText, RejectedTextLeavesTheDescriptionUnchanged) {
  sdp::session_description d = read(head_c + "m=audio 5004 RTP/AVP 0\r\n");
  const sdp::session_description before = d;
  const std::string bad = head_c + "m=audio 5004 RTP/AVP 0\r\nt=0 0\r\n";
  EXPECT_FALSE(sdp::parse(d, kivo::string_ref(bad.data(), int32_t(bad.size()))));
  EXPECT_TRUE(d == before);
}

TEST(SdpText, FieldsAreTakenAsTheyStand) {
  const sdp::session_description d =
      read("v=0\r\no=user  2 IN IP6 ::1\r\ns= a session \r\nt=0 0\r\nm=audio 49170/2 RTP/AVP 0 \r\nc=IN IP4 224.2.1.1/127\r\n");
  EXPECT_EQ("user", s(d.origin.user_name));
  EXPECT_EQ("", s(d.origin.session_id));
  EXPECT_EQ("::1", s(d.origin.address));
  EXPECT_EQ(" a session ", s(d.session_name));
  ASSERT_EQ(1, d.media.size());
  const sdp::media_line& m = d.media[0]->line;
  EXPECT_EQ("49170", s(m.port));
  EXPECT_EQ("2", s(m.port_count));
  ASSERT_EQ(2, m.formats.size());
  EXPECT_EQ("0", s(m.formats[0]));
  EXPECT_EQ("", s(m.formats[1]));  // a trailing space gives an empty last format
  EXPECT_EQ("224.2.1.1/127", s(d.media[0]->connections[0]->address));
}

TEST(SdpText, SessionAttributeDispatch) {
  const sdp::session_description d = read(head_c +
                                          "a=group:FID 1 2\r\n"
                                          "a=group:BUNDLE a b\r\n"
                                          "a=group:bundle c d\r\n"
                                          "a=group:LS\r\n"
                                          "a=msid-semantic: WMS\r\n"
                                          "a=ice-lite\r\n"
                                          "a=ICE-LITE\r\n"
                                          "a=ice-ufrag: abc\r\n"
                                          "a=ice-pwd:pw\r\n"
                                          "a=ice-options:trickle  renomination\r\n"
                                          "a=rtcp-mux\r\n"
                                          "a=SENDONLY\r\n"
                                          "a=setup:ACTPASS\r\n"
                                          "a=fingerprint:sha-256 ab:cd\r\n"
                                          "a=fingerprint:sha-1 broken\r\n"
                                          "a=tool:x\r\n");
  const sdp::session_attributes& a = d.attributes;
  ASSERT_EQ(2, a.groups.size());
  EXPECT_EQ("BUNDLE", s(a.groups[0].semantics));
  ASSERT_EQ(2, a.groups[0].ids.size());
  EXPECT_EQ("c", s(a.groups[0].ids[0]));
  EXPECT_EQ("FID", s(a.groups[1].semantics));
  ASSERT_EQ(1, a.msid_semantics.size());
  EXPECT_EQ("WMS", s(a.msid_semantics[0].semantics));
  EXPECT_TRUE(a.msid_semantics[0].ids.empty());
  EXPECT_TRUE(a.ice.ice_lite);
  EXPECT_EQ(" abc", s(a.ice.ice_ufrag));
  EXPECT_EQ("pw", s(a.ice.ice_pwd));
  ASSERT_EQ(3, a.ice.ice_options.size());
  EXPECT_EQ("", s(a.ice.ice_options[1]));
  EXPECT_EQ(sdp::direction::sendonly, a.direction);
  EXPECT_EQ(sdp::setup::actpass, a.setup);
  EXPECT_EQ("abcd", s(a.fingerprint.value));  // the broken second line keeps the first
  ASSERT_EQ(3, a.other.size());
  EXPECT_EQ("ICE-LITE", s(a.other[0]));
  EXPECT_EQ("rtcp-mux", s(a.other[1]));
  EXPECT_EQ("tool:x", s(a.other[2]));

  const std::string out = s(sdp::to_text(d));
  EXPECT_NE(std::string::npos, out.find("a=sendonly\r\n"));
  EXPECT_NE(std::string::npos, out.find("a=setup:actpass\r\n"));
  EXPECT_LT(out.find("a=group:BUNDLE c d\r\n"), out.find("a=group:FID 1 2\r\n"));
}

TEST(SdpText, MediaAttributeDispatch) {
  const sdp::session_description d = read(head_c +
                                          "m=audio 5004 RTP/SAVP 0 96\r\n"
                                          "a=ptime: 20\r\n"
                                          "a=maxptime:40\r\n"
                                          "a=mid:audio\r\n"
                                          "a=fmtp:96 a=1\r\n"
                                          "a=fmtp:96 b=2\r\n"
                                          "a=fmtp:97\r\n"
                                          "a=rtpmap:96 opus/48000/2\r\n"
                                          "a=rtcp:5005\r\n"
                                          "a=rtcp-mux\r\n"
                                          "a=msid:stream track\r\n"
                                          "a=msid:lonely\r\n"
                                          "a=ssrc:2 cname:x\r\n"
                                          "a=ssrc:10 msid:s t\r\n"
                                          "a=ssrc:10 label:y\r\n"
                                          "a=ssrc:3\r\n"
                                          "a=ssrc-group:FID 10 2\r\n"
                                          "a=remote-candidates:1 10.0.0.1 5000 2 10.0.0.1 5001\r\n"
                                          "a=remote-candidates:1 10.0.0.2\r\n"
                                          "a=legacy-candidate:1 2 3 4 5 6 7 8 9 10\r\n"
                                          "a=legacy-candidate:1 2 3\r\n"
                                          "a=ice-mismatch\r\n"
                                          "a=path:msrp://x\r\n"
                                          "a=inactive\r\n"
                                          "a=candidate:1 1 UDP 2130706431 10.0.0.1 5004 typ host\r\n"
                                          "a=candidate:bad\r\n"
                                          "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n"
                                          "a=crypto:2 X inline:\r\n");
  const sdp::media_attributes& a = d.media[0]->attributes;
  EXPECT_EQ("20", s(a.ptime));
  EXPECT_EQ("40", s(a.maxptime));
  EXPECT_EQ("audio", s(a.mid));
  ASSERT_EQ(1, a.fmtp.size());
  EXPECT_EQ("b=2", s(*a.fmtp.find("96")));
  EXPECT_EQ("opus/48000/2", s(*a.rtpmap.find("96")));
  EXPECT_EQ("5005", s(a.rtcp.port));
  EXPECT_FALSE(a.rtcp.address);
  EXPECT_TRUE(a.rtcp_mux);
  EXPECT_EQ("track", s(*a.msids.find("stream")));
  EXPECT_EQ("", s(*a.msids.find("lonely")));
  ASSERT_EQ(2, a.ssrcs.size());  // "ssrc:3" has no space and is ignored
  EXPECT_EQ("10", s(a.ssrcs[0].id));  // sorted by bytes: "10" before "2"
  EXPECT_EQ("t", s(*a.ssrcs[0].msids.find("s")));
  EXPECT_EQ("label:y", s(a.ssrcs[0].attributes[0]));
  EXPECT_EQ("x", s(a.ssrcs[1].cname));
  ASSERT_EQ(2, a.ice.remote_candidates.size());
  ASSERT_EQ(1, a.legacy_candidates.size());
  EXPECT_EQ("10", s(a.legacy_candidates[0].tokens[9]));
  EXPECT_TRUE(a.ice.ice_mismatch);
  EXPECT_TRUE(a.msrp.path.empty());
  EXPECT_EQ(sdp::direction::inactive, a.direction);
  ASSERT_EQ(1, a.ice.candidates.size());
  ASSERT_EQ(1, a.cryptos.size());
  EXPECT_EQ(30, a.cryptos[0]->keys[0].key_salt.length());
  ASSERT_EQ(1, a.other.size());
  EXPECT_EQ("path:msrp://x", s(a.other[0]));

  // The source lines: grouped sources first in group order, each once.
  const std::string out = s(sdp::to_text(d));
  EXPECT_NE(std::string::npos, out.find("a=ssrc-group:FID 10 2\r\n"
                                        "a=ssrc:10 msid:s t\r\n"
                                        "a=ssrc:10 label:y\r\n"
                                        "a=ssrc:2 cname:x\r\n"));
  EXPECT_NE(std::string::npos, out.find("a=remote-candidates:1 10.0.0.1 5000 2 10.0.0.1 5001\r\n"));
  EXPECT_NE(std::string::npos, out.find("a=msid:lonely\r\na=msid:stream track\r\n"));
}

TEST(SdpText, RtcpAttributeForms) {
  const sdp::session_description d = read(head_c +
                                          "m=audio 5004 RTP/AVP 0\r\n"
                                          "a=rtcp:53020 IN IP4 126.16.64.4\r\n"
                                          "a=rtcp:9 IN IP4\r\n"
                                          "a=rtcp:53021\r\n");
  const sdp::rtcp_attribute& r = d.media[0]->attributes.rtcp;
  EXPECT_EQ("53021", s(r.port));
  ASSERT_TRUE(r.address);
  EXPECT_EQ("126.16.64.4", s(r.address->address));
  EXPECT_NE(std::string::npos, s(sdp::to_text(d)).find("a=rtcp:53021 IN IP4 126.16.64.4\r\n"));
}

TEST(SdpText, MsrpAttributesOnlyInMsrpSections) {
  const sdp::session_description d = read(head_c +
                                          "m=message 7394 TCP/MSRP *\r\n"
                                          "a=accept-types:message/cpim text/plain\r\n"
                                          "a=accept-wrapped-types:*\r\n"
                                          "a=path:msrp://10.0.0.1:7394/abc;tcp\r\n"
                                          "a=file-selector:name:\"a b.txt\" size:12 type:text/plain\r\n"
                                          "a=file-transfer-id:vBnG916bdberum2fFEABR1FR3ExZMUrd\r\n"
                                          "a=file-disposition:attachment\r\n"
                                          "a=file-date:creation:\"Mon, 15 May 2006 15:01:31 +0300\"\r\n"
                                          "a=file-icon:cid:id2@alicepc.example.com\r\n"
                                          "a=file-range:1-*\r\n"
                                          "a=sendonly\r\n");
  const sdp::msrp_attributes& m = d.media[0]->attributes.msrp;
  ASSERT_EQ(2, m.accept_types.size());
  EXPECT_EQ("*", s(m.accept_wrapped_types[0]));
  EXPECT_EQ("msrp://10.0.0.1:7394/abc;tcp", s(m.path[0]));
  EXPECT_EQ("a b.txt", s(m.file.selector.name));
  EXPECT_EQ("attachment", s(m.file.disposition.value));
  EXPECT_EQ("Mon, 15 May 2006 15:01:31 +0300", s(m.file.date.creation));
  EXPECT_EQ("*", s(m.file.range_stop));
  EXPECT_TRUE(d.media[0]->attributes.other.empty());
}

TEST(SdpText, WritingOrderOfAMediaSection) {
  sdp::session_description d;
  d.version = "0";
  d.times.push_back(sdp::owned<sdp::timing>(new sdp::timing{kivo::string("0"), kivo::string("0")}));
  auto* m = new sdp::media_description;
  d.media.push_back(sdp::owned<sdp::media_description>(m));
  m->line.media = "audio";
  m->line.port = "9";
  m->line.protocol = "UDP/TLS/RTP/SAVPF";
  m->line.formats.push_back(kivo::string("111"));
  m->title = "t";
  m->connections.push_back(sdp::owned<sdp::connection>(new sdp::connection{kivo::string("IN"), kivo::string("IP4"), kivo::string("0.0.0.0")}));
  sdp::media_attributes& a = m->attributes;
  a.other.push_back(kivo::string("extmap:1 urn:x"));
  a.fingerprint.hash_function = "sha-256";
  a.fingerprint.value = "0a1b";
  a.direction = sdp::direction::sendrecv;
  a.setup = sdp::setup::passive;
  a.mid = "0";
  a.ptime = "20";
  a.rtcp_mux = true;
  a.rtcp.port = "9";
  a.rtpmap.set("111", "opus/48000/2");
  a.fmtp.set("111", "minptime=10");
  a.ice.ice_ufrag = "u";
  a.ice.ice_pwd = "p";
  a.ice.ice_mismatch = true;
  a.ice.ice_options.push_back(kivo::string("trickle"));
  sdp::candidate c;
  ASSERT_TRUE(c.parse("candidate:1 1 udp 1 10.0.0.1 9 typ host"));
  a.ice.candidates.push_back(c);
  EXPECT_EQ(crlf({"v=0", "o=     ", "s=", "t=0 0", "m=audio 9 UDP/TLS/RTP/SAVPF 111", "i=t", "c=IN IP4 0.0.0.0",
                  "a=rtcp:9", "a=rtcp-mux", "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10", "a=ice-mismatch",
                  "a=ice-options:trickle", "a=ice-ufrag:u", "a=ice-pwd:p", "a=candidate:1 1 udp 1 10.0.0.1 9 typ host",
                  "a=ptime:20", "a=mid:0", "a=extmap:1 urn:x", "a=sendrecv", "a=setup:passive", "a=fingerprint:sha-256 0A:1B"}),
            s(sdp::to_text(d)));
}

TEST(SdpText, ValuesWithLineBreaksDoNotAddLines) {
  sdp::session_description d = read(head_c + "m=audio 5004 RTP/AVP 96\r\n");
  d.media[0]->attributes.fmtp.set("96", "0-15\r\na=crypto:1 X");
  d.session_name = "x\ny";
  d.media[0]->attributes.mid = "m\r";
  d.media[0]->attributes.ice.ice_pwd = "a\nb";
  const std::string out = s(sdp::to_text(d));
  EXPECT_EQ(std::string::npos, out.find("\na=crypto"));
  EXPECT_NE(std::string::npos, out.find("a=fmtp:96 0-15  a=crypto:1 X\r\n"));
  EXPECT_NE(std::string::npos, out.find("s=x y\r\n"));
  const sdp::session_description again = read(out);
  EXPECT_EQ(1, again.media[0]->attributes.fmtp.size());
  EXPECT_TRUE(again.media[0]->attributes.cryptos.empty());
  size_t lines = 0;
  for (size_t i = 0; (i = out.find("\r\n", i)) != std::string::npos; i += 2) ++lines;
  size_t breaks = 0;
  for (char c : out) breaks += c == '\n';
  EXPECT_EQ(lines, breaks);  // every LF ends a line
}

TEST(SdpText, ALineBreakAnywhereInAValueBecomesASpace) {
  for (size_t at = 0; at < 24; ++at)
    for (const char brk : {'\r', '\n'}) {
      std::string value(24, 'x');
      value[at] = brk;
      sdp::session_description d;
      d.attributes.other.push_back(kivo::string(value.c_str()));
      std::string expected = value;
      expected[at] = ' ';
      EXPECT_EQ("v=\r\no=     \r\ns=\r\na=" + expected + "\r\n", s(sdp::to_text(d))) << at;
    }
}

TEST(SdpText, NormalizeConnections) {
  auto media_with = [](std::initializer_list<std::pair<const char*, const char*>> sections, bool session_c) {
    std::string text = head + (session_c ? "c=IN IP4 9.9.9.9\r\n" : "") + "t=0 0\r\n";
    for (const auto& [port, address] : sections) {
      text += std::string("m=audio ") + port + " RTP/AVP 0\r\n";
      if (address) text += std::string("c=IN IP4 ") + address + "\r\n";
    }
    return read(text);
  };
  auto media_address = [](const sdp::session_description& d, int i) -> std::string {
    const auto& c = d.media[i]->connections;
    return c.empty() ? "-" : s(c[0]->address);
  };

  sdp::session_description d = media_with({{"1", "10.0.0.1"}, {"2", "10.0.0.1"}, {"3", "0.0.0.0"}}, false);
  d.normalize_connections();
  ASSERT_TRUE(d.connection);
  EXPECT_EQ("10.0.0.1", s(d.connection->address));
  EXPECT_EQ("-", media_address(d, 0));
  EXPECT_EQ("-", media_address(d, 1));
  EXPECT_EQ("0.0.0.0", media_address(d, 2));

  d = media_with({{"1", "0.0.0.0"}, {"2", "0.0.0.0"}}, false);
  d.normalize_connections();
  ASSERT_TRUE(d.connection);
  EXPECT_EQ("0.0.0.0", s(d.connection->address));
  EXPECT_EQ("-", media_address(d, 0));
  EXPECT_EQ("-", media_address(d, 1));

  // A tie goes to the latest section; a port-0 section loses a differing
  // connection.
  d = media_with({{"1", "10.0.0.1"}, {"2", "10.0.0.2"}, {"0", "10.0.0.3"}}, true);
  d.normalize_connections();
  EXPECT_EQ("10.0.0.2", s(d.connection->address));
  EXPECT_EQ("10.0.0.1", media_address(d, 0));
  EXPECT_EQ("-", media_address(d, 1));
  EXPECT_EQ("-", media_address(d, 2));

  // One section: its single connection replaces the session's.
  d = media_with({{"1", "10.0.0.7"}}, true);
  d.normalize_connections();
  EXPECT_EQ("10.0.0.7", s(d.connection->address));
  EXPECT_EQ("-", media_address(d, 0));

  // A section without a connection: nothing changes.
  d = media_with({{"1", "10.0.0.7"}, {"2", nullptr}}, true);
  const sdp::session_description before = d;
  d.normalize_connections();
  EXPECT_TRUE(d == before);

  // Every section with two connections and no session connection: the last
  // step has no connection to set and is skipped.
  d = read(head + "t=0 0\r\nm=audio 1 RTP/AVP 0\r\nc=IN IP4 0.0.0.0\r\nc=IN IP4 0.0.0.0\r\n"
                  "m=audio 2 RTP/AVP 0\r\nc=IN IP4 1.1.1.1\r\nc=IN IP4 1.1.1.2\r\n");
  const sdp::session_description two = d;
  d.normalize_connections();
  EXPECT_TRUE(d == two);
  EXPECT_FALSE(d.connection);
}
