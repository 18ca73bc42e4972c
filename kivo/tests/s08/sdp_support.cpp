#include "sdp_support.h"

#include <cstddef>
#include <cstdio>

namespace sdp_test {

std::string crlf(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) out.append(l).append("\r\n");
  return out;
}

namespace {

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) text.replace(at, what.size(), with);
}

}  // namespace

std::string sipp_uac_offer_from_tool() {
  std::string scenario;
  if (FILE* p = popen("sipp -sd uac 2>/dev/null", "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) scenario.append(buf, n);
    pclose(p);
  }
  const size_t begin = scenario.find("v=0");
  if (begin == std::string::npos) return std::string();
  const size_t end = scenario.find("]]>", begin);
  std::string offer;
  size_t at = begin;
  while (at < end) {
    size_t eol = scenario.find('\n', at);
    if (eol == std::string::npos || eol > end) eol = end;
    std::string line = scenario.substr(at, eol - at);
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (!line.empty()) offer += line + "\r\n";
    at = eol + 1;
  }
  for (const char* k : {"[local_ip_type]", "[media_ip_type]"}) replace_all(offer, k, "4");
  for (const char* k : {"[local_ip]", "[media_ip]"}) replace_all(offer, k, "127.0.0.1");
  replace_all(offer, "[media_port]", "6000");
  return offer;
}

std::string sipp_uac_offer() {
  static const std::string from_tool = sipp_uac_offer_from_tool();
  if (!from_tool.empty()) return from_tool;
  return crlf({"v=0", "o=user1 53655765 2353687637 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
               "m=audio 6000 RTP/AVP 0", "a=rtpmap:0 PCMU/8000"});
}

const std::vector<std::string>& published_examples() {
  static const std::vector<std::string> examples = {
      // Session description example.
      crlf({"v=0", "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5", "s=SDP Seminar",
            "i=A Seminar on the session description protocol", "u=http://www.example.com/seminars/sdp.pdf",
            "e=j.doe@example.com (Jane Doe)", "c=IN IP4 224.2.17.12/127", "t=2873397496 2873404696", "a=recvonly",
            "m=audio 49170 RTP/AVP 0", "m=video 51372 RTP/AVP 99", "a=rtpmap:99 h263-1998/90000"}),
      // SDES example.
      crlf({"v=0", "o=sam 2890844526 2890842807 IN IP4 10.47.16.5", "s=SRTP Discussion", "i=A discussion of Secure RTP",
            "u=http://www.example.com/seminars/srtp.pdf", "e=marge@example.com (Marge Simpson)", "c=IN IP4 168.2.17.12",
            "t=2873397496 2873404696", "m=audio 49170 RTP/SAVP 0",
            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4 FEC_ORDER=FEC_SRTP",
            "a=crypto:2 F8_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm|2^20|1:4;"
            "inline:QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5|2^20|2:4 FEC_ORDER=FEC_SRTP",
            "m=video 51372 RTP/SAVP 31",
            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^20|1:32",
            "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32"}),
      // File-transfer example.
      crlf({"v=0", "o=Alice 1234 5678 IN IP4 alicepc.example.com", "s= ", "c=IN IP4 alicepc.example.com", "t=0 0",
            "m=message 7654 TCP/MSRP *", "i=This is my latest picture", "a=sendonly", "a=accept-types:message/cpim",
            "a=accept-wrapped-types:*", "a=path:msrp://alicepc.example.com:7654/jshA7we;tcp",
            "a=file-selector:name:\"My cool picture.jpg\" type:image/jpeg size:32349 "
            "hash:sha-1:72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2E",
            "a=file-transfer-id:vBnG916bdberum2fFEABR1FR3ExZMUrd", "a=file-disposition:render",
            "a=file-date:creation:\"Mon, 15 May 2006 15:01:31 +0300\"", "a=file-icon:cid:id2@alicepc.example.com",
            "a=file-range:1-32349"}),
      // ICE examples.
      crlf({"v=0", "o=jdoe 2890844526 2890842807 IN IP4 203.0.113.141", "s= ", "c=IN IP4 192.0.2.3", "t=0 0",
            "a=ice-options:ice2", "a=ice-pacing:50", "a=ice-pwd:asd88fgpdd777uzjYhagZg", "a=ice-ufrag:8hhY",
            "m=audio 45664 RTP/AVP 0", "b=RS:0", "b=RR:0", "a=rtpmap:0 PCMU/8000",
            "a=candidate:1 1 UDP 2130706431 203.0.113.141 8998 typ host",
            "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 203.0.113.141 rport 8998"}),
      crlf({"v=0", "o=jdoe 2890844526 2890842807 IN IP4 10.0.1.1", "s= ", "c=IN IP4 192.0.2.3", "t=0 0",
            "a=ice-pwd:asd88fgpdd777uzjYhagZg", "a=ice-ufrag:8hhY", "m=audio 45664 RTP/AVP 0", "b=RS:0", "b=RR:0",
            "a=rtpmap:0 PCMU/8000", "a=candidate:1 1 UDP 2130706431 10.0.1.1 8998 typ host",
            "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport 8998",
            "a=remote-candidates:1 192.0.2.3 45664"}),
      // A browser-style offer: bundle, DTLS, sources, stream ids.
      crlf({"v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0 1",
            "a=extmap-allow-mixed", "a=msid-semantic: WMS stream", "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
            "c=IN IP4 0.0.0.0", "a=rtcp:9 IN IP4 0.0.0.0", "a=ice-ufrag:Ff1x", "a=ice-pwd:8KaVUQ6ZxmyjY2oIaAyC8hSk",
            "a=ice-options:trickle", "a=fingerprint:sha-256 "
            "1C:2F:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07",
            "a=setup:actpass", "a=mid:0", "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level", "a=sendrecv",
            "a=msid:stream track-a", "a=rtcp-mux", "a=rtpmap:111 opus/48000/2", "a=rtcp-fb:111 transport-cc",
            "a=fmtp:111 minptime=10;useinbandfec=1", "a=rtpmap:63 red/48000/2", "a=fmtp:63 111/111",
            "a=rtpmap:110 telephone-event/48000", "a=rtpmap:126 telephone-event/8000", "a=ssrc:1001 cname:abc",
            "a=ssrc:1001 msid:stream track-a", "m=video 9 UDP/TLS/RTP/SAVPF 96 97", "c=IN IP4 0.0.0.0",
            "a=rtcp:9 IN IP4 0.0.0.0", "a=ice-ufrag:Ff1x", "a=ice-pwd:8KaVUQ6ZxmyjY2oIaAyC8hSk", "a=ice-options:trickle",
            "a=fingerprint:sha-256 "
            "1C:2F:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07",
            "a=setup:actpass", "a=mid:1", "a=sendrecv", "a=msid:stream track-v", "a=rtcp-mux", "a=rtcp-rsize",
            "a=rtpmap:96 VP8/90000", "a=rtcp-fb:96 nack", "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96",
            "a=ssrc-group:FID 2002 2003", "a=ssrc:2002 cname:abc", "a=ssrc:2002 msid:stream track-v",
            "a=ssrc:2003 cname:abc", "a=ssrc:2003 msid:stream track-v"}),
      sipp_uac_offer(),
  };
  return examples;
}

std::vector<level> levels_of_text(const std::string& text, const kivo::sdp::session_description& d) {
  std::vector<level> out(1);
  size_t at = 0;
  int media = -1;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    if (line[0] == 'm') {
      ++media;
      const kivo::sdp::media_line& m = d.media[media]->line;
      level l;
      l.media = s(m.media);
      l.port = s(m.port);
      l.protocol = s(m.protocol);
      for (const kivo::string& f : m.formats) l.formats.push_back(s(f));
      out.push_back(l);
    } else if (line[0] == 'c') {
      // The references keep a multicast TTL and address count apart.
      const std::string address = line.substr(line.rfind(' ') + 1);
      out.back().connections.push_back(address.substr(0, address.find('/')));
    } else if (line[0] == 'a') {
      out.back().attributes.push_back(line.substr(2));
    }
  }
  return out;
}

std::vector<written_example> written_examples() {
  std::vector<written_example> out;
  for (const std::string& example : published_examples()) {
    written_example w;
    if (!kivo::sdp::parse(w.description, kivo::string_ref(example.c_str()))) continue;  // the reader's tests fail then
    w.text = s(kivo::sdp::to_text(w.description));
    out.push_back(std::move(w));
  }
  return out;
}

std::string describe(const std::vector<level>& levels) {
  std::string out;
  for (const level& l : levels) {
    out += "[" + l.media + " " + l.port + " " + l.protocol + " |";
    for (const auto& f : l.formats) out += " " + f;
    out += " | c:";
    for (const auto& c : l.connections) out += " " + c;
    out += "]\n";
    for (const auto& a : l.attributes) out += "  a=" + a + "\n";
  }
  return out;
}

}  // namespace sdp_test
