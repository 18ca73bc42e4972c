#pragma once
// What the call benchmarks share: a 1.2 KB offer, the peer's responses as
// text, our parser's reading of them, and libosip2 doing a call's message
// work as the reference.
#include <cstring>

#include <osip2/osip_dialog.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <benchmark/benchmark.h>

#include <string>

#include "kivo_net_sip_layer_message.h"
#include "kivo_xml_tree.h"

namespace sip_call_bench {

namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

// About 1.2 KB: audio and video with codecs, crypto and ICE candidates.
inline std::string offer_text(const char* host) {
  std::string s = std::string("v=0\r\no=- 1234567890 1 IN IP4 ") + host + "\r\ns=-\r\nc=IN IP4 " + host + "\r\nt=0 0\r\n";
  s += "m=audio 5000 RTP/SAVP 111 9 0 8 101\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
       "a=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
       "a=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
       "a=candidate:1 1 UDP 2130706431 192.0.2.1 5000 typ host\r\na=candidate:2 1 UDP 1694498815 198.51.100.7 40000 typ "
       "srflx raddr 192.0.2.1 rport 5000\r\n";
  s += "m=video 5002 RTP/SAVP 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 H264/90000\r\n"
       "a=fmtp:97 profile-level-id=42e01f;packetization-mode=1\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
       "a=rtcp-fb:96 ccm fir\r\na=rtcp-fb:97 nack pli\r\na=sendrecv\r\n"
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj\r\n"
       "a=candidate:1 1 UDP 2130706431 192.0.2.1 5002 typ host\r\na=candidate:2 1 UDP 1694498815 198.51.100.7 40002 typ "
       "srflx raddr 192.0.2.1 rport 5002\r\n";
  return s;
}

// A response to a request, as the peer sends it: only the branch, the
// From tag and the Call-ID of the request vary.
inline std::string response_text(const char* status, const std::string& branch, const std::string& from_tag,
                          const std::string& call_id, const char* cseq, const std::string& body) {
  std::string s = std::string("SIP/2.0 ") + status + "\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" + branch +
                  "\r\nFrom: <sip:alice@example.com>;tag=" + from_tag +
                  "\r\nTo: <sip:bob@example.com>;tag=peer-tag\r\nCall-ID: " + call_id + "\r\nCSeq: " + cseq +
                  "\r\nContact: <sip:bob@192.0.2.30:5060>\r\nAllow: ACK, BYE, CANCEL, INVITE, UPDATE\r\n";
  if (!body.empty()) s += "Content-Type: application/sdp\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return s;
}

inline kivo::auto_ptr<tree> parse(const std::string& text, const char* host) {
  msg::received_queue q;
  msg::parser p(msg::framing::datagram);
  p.feed(q, kivo::string_ref(text.data(), int32_t(text.size())));
  kivo::auto_ptr<msg::received_message> m = q.pop();
  kivo::auto_ptr<tree> t = std::move(m->tree);
  t->attributes.set("transport", "udp");
  t->attributes.set("host", host);
  t->attributes.set("port", "5060");
  return t;
}

inline std::string branch_of(const tree& m) {
  return std::string(msg::parameter_value(m["Headers"]["Via-List"]["Via"], "branch").view());
}

inline osip_message_t* osip_request(const char* method, const std::string& tag, const std::string& call_id, const char* cseq) {
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  osip_message_set_method(m, osip_strdup(method));
  osip_message_set_version(m, osip_strdup("SIP/2.0"));
  osip_uri_t* uri = nullptr;
  osip_uri_init(&uri);
  osip_uri_parse(uri, "sip:bob@example.com");
  osip_message_set_uri(m, uri);
  osip_message_set_max_forwards(m, "70");
  osip_message_set_from(m, ("<sip:alice@example.com>;tag=" + tag).c_str());
  osip_message_set_via(m, "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKosip");
  osip_message_set_to(m, "<sip:bob@example.com>");
  osip_message_set_call_id(m, call_id.c_str());
  osip_message_set_cseq(m, cseq);
  osip_message_set_contact(m, "<sip:alice@192.0.2.1:5060>");
  osip_message_set_allow(m, "ACK, BYE, CANCEL, INFO, INVITE, NOTIFY, OPTIONS, REFER");
  osip_message_set_supported(m, "replaces, path");
  return m;
}

inline void osip_write(osip_message_t* m, int64_t& bytes) {
  char* out = nullptr;
  size_t len = 0;
  osip_message_to_str(m, &out, &len);
  bytes += int64_t(len);
  benchmark::DoNotOptimize(out);
  osip_free(out);
  osip_message_free(m);
}

inline osip_message_t* osip_parse(const std::string& text) {
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  osip_message_parse(m, text.data(), text.size());
  return m;
}

// The same message work through libosip2: the INVITE with its SDP built
// and written, 180 and 200 parsed and matched to the dialog, the answer
// parsed, ACK and BYE written, the BYE's 200 parsed and matched.
inline bool osip_call_once(const std::string& offer, const std::string& answer, const std::string& tag,
                           const std::string& call_id, int64_t& bytes) {
  bool fine = true;
  osip_message_t* invite = osip_request("INVITE", tag, call_id, "1 INVITE");
  sdp_message_t* sdp = nullptr;
  sdp_message_init(&sdp);
  sdp_message_parse(sdp, offer.c_str());
  char* sdp_text = nullptr;
  sdp_message_to_str(sdp, &sdp_text);
  osip_message_set_content_type(invite, "application/sdp");
  osip_message_set_body(invite, sdp_text, strlen(sdp_text));
  osip_free(sdp_text);
  sdp_message_free(sdp);
  osip_write(invite, bytes);
  osip_message_t* ringing = osip_parse(response_text("180 Ringing", "z9hG4bKosip", tag, call_id, "1 INVITE", ""));
  osip_dialog_t* dialog = nullptr;
  osip_dialog_init_as_uac(&dialog, ringing);
  osip_message_t* ok = osip_parse(response_text("200 OK", "z9hG4bKosip", tag, call_id, "1 INVITE", answer));
  if (osip_dialog_match_as_uac(dialog, ok) != 0) fine = false;
  osip_dialog_update_route_set_as_uac(dialog, ok);
  osip_body_t* body = nullptr;
  osip_message_get_body(ok, 0, &body);
  sdp_message_t* their = nullptr;
  sdp_message_init(&their);
  if (!body || sdp_message_parse(their, body->body) != 0) fine = false;
  sdp_message_free(their);
  osip_write(osip_request("ACK", tag, call_id, "1 ACK"), bytes);
  osip_write(osip_request("BYE", tag, call_id, "2 BYE"), bytes);
  osip_message_t* bye_ok = osip_parse(response_text("200 OK", "z9hG4bKosip2", tag, call_id, "2 BYE", ""));
  if (osip_dialog_match_as_uac(dialog, bye_ok) != 0) fine = false;
  osip_message_free(bye_ok);
  osip_message_free(ok);
  osip_message_free(ringing);
  osip_dialog_free(dialog);
  return fine;
}

// Calls through libosip2, one per iteration; returns the bytes written.
inline int64_t run_osip_calls(benchmark::State& state) {
  parser_init();
  const std::string offer = offer_text("192.0.2.1");
  const std::string answer = offer_text("192.0.2.30");
  int64_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string tag = "T" + std::to_string(++n), call_id = "C" + std::to_string(n) + "@192.0.2.1";
    if (!osip_call_once(offer, answer, tag, call_id, bytes)) state.SkipWithError("no dialog or no answer");
  }
  return bytes;
}

}  // namespace sip_call_bench
