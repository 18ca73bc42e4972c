// link: siplib LibXml2::LibXml2
// A Jingle offer end to end: an audio and video SDP with eight candidates
// and crypto turned into contents, the stanza written as text, read back
// through the XMPP stream reader and translated to SDP again; against
// libxml2 reading and writing the same stanza text.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

#include "XmppStream.h"
#include "Xmpp_JingleContents.h"
#include "Xmpp_JingleSdp.h"
#include "bench_report.h"
#include "kivo_message.h"

namespace {

const char* const Offer =
    "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=audio 5004 RTP/SAVP 111 0 8 101\r\nc=IN IP4 10.0.0.1\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1; minptime=10\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n"
    "a=ice-ufrag:8hhy\r\na=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
    "a=candidate:1 1 UDP 2130706431 10.0.0.1 5004 typ host\r\n"
    "a=candidate:1 2 UDP 2130706430 10.0.0.1 5005 typ host\r\n"
    "a=candidate:2 1 UDP 1694498815 192.0.2.3 45664 typ srflx raddr 10.0.0.1 rport 5004\r\n"
    "a=candidate:2 2 UDP 1694498814 192.0.2.3 45665 typ srflx raddr 10.0.0.1 rport 5005\r\n"
    "m=video 6000 RTP/SAVP 96 97\r\nc=IN IP4 10.0.0.1\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f; packetization-mode=1\r\n"
    "a=rtpmap:97 VP8/90000\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^20|1:4\r\n"
    "a=ice-ufrag:9iiz\r\na=ice-pwd:bsd88fgpdd777uzjYhagZh\r\n"
    "a=candidate:3 1 UDP 2130706431 10.0.0.1 6000 typ host\r\n"
    "a=candidate:3 2 UDP 2130706430 10.0.0.1 6001 typ host\r\n"
    "a=candidate:4 1 UDP 1694498815 192.0.2.3 46000 typ srflx raddr 10.0.0.1 rport 6000\r\n"
    "a=candidate:4 2 UDP 1694498814 192.0.2.3 46001 typ srflx raddr 10.0.0.1 rport 6001\r\n";

const char* const Header =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

kivo::sdp::session_description offer() {
  kivo::sdp::session_description d;
  kivo::sdp::parse(d, Offer);
  return d;
}

// The stanza as our client writes it.
std::string stanzaText(const kivo::sdp::session_description& sdp) {
  kivo::auto_ptr<kivo::xml::tree> iq = kivo::xml::tree::make("iq");
  iq->attributes.set("type", "set");
  iq->attributes.set("id", "A1B2C3D4");
  iq->attributes.set("to", "juliet@capulet.lit/balcony");
  kivo::auto_ptr<kivo::xml::tree> jingle = Xmpp::makeJingleElement("a73sjjvkla37", "session-initiate");
  Xmpp::addContentsFromSdp(*jingle, sdp, "initiator", nullptr, 0);
  iq->add(std::move(jingle));
  return std::string(kivo::xml::tree::to_string(*iq).view());
}

void offer_ours(benchmark::State& state) {
  const kivo::sdp::session_description sdp = offer();
  Xmpp::Stream stream(nullptr, kivo::shared_ptr<kivo::message::dispatcher>(), "bench");
  stream.feed(Header);
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string text = stanzaText(sdp);
    bytes += int64_t(text.size());
    stream.feed(kivo::string_ref(text.data(), int32_t(text.size())));
    kivo::xml::tree stanza;
    stream.read(stanza);
    kivo::sdp::session_description back;
    const kivo::xml::tree* j = stanza.find("jin:jingle");
    if (!j || !Xmpp::sdpFromJingle(back, *j) || back.media.size() != 2) {
      state.SkipWithError("the offer did not read back");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(bytes);
}

void offer_libxml2(benchmark::State& state) {
  const std::string text = stanzaText(offer());
  int64_t bytes = 0;
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), int(text.size()), "stanza.xml", nullptr, XML_PARSE_NONET);
    if (!doc) {
      state.SkipWithError("libxml2 did not read the stanza");
      break;
    }
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    bytes += int64_t(text.size());
    benchmark::DoNotOptimize(out);
    xmlFree(out);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(bytes);
}

}  // namespace

BENCHMARK(offer_ours)->Name("jingle_offer/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(offer_libxml2)->Name("jingle_offer/libxml2")->Unit(benchmark::kMicrosecond);

SOFTPHONE_BENCH_MAIN()
