// link: siplib EXPAT::EXPAT gsasl
// An XMPP account's incoming stream: 10 MB of presence and message stanzas
// (capabilities, delays, receipts, some written with prefixes of their own)
// in 512-byte reads through our stanza reader, which frames each stanza and
// renames its namespaces to the canonical prefixes. The reference is expat
// with namespace processing reading the same stream in the same reads and
// building an element tree per stanza. Then DIGEST-MD5: one answer to a
// server challenge by our mechanism and by libgsasl's client.
#include <expat.h>
#include <gsasl.h>

#include <memory>
#include <string>
#include <vector>

#include "XmppSasl.h"
#include "XmppSettings.h"
#include "XmppStream.h"
#include "bench_report.h"
#include "kivo_base64.h"
#include "kivo_xml_tree.h"

namespace {

constexpr size_t stream_size = 10u << 20;
constexpr size_t read_size = 512;

struct recorded {
  std::string bytes;
  int stanzas = 0;
};

const recorded& incoming() {
  static const recorded r = [] {
    recorded r;
    r.bytes =
        "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "from='example.com' id='s1' version='1.0' xml:lang='en'>";
    for (int i = 0; r.bytes.size() < stream_size; ++i) {
      const std::string from = "contact" + std::to_string(i % 500) + "@example.com/res" + std::to_string(i % 7);
      switch (i % 4) {
        case 0:
          r.bytes += "<presence from='" + from + "' to='chris@example.com/Vantrel'><show>away</show><status>In a "
                     "meeting until " + std::to_string(i % 24) + ":00</status><priority>5</priority><c xmlns='"
                     "http://jabber.org/protocol/caps' hash='sha-1' node='http://example.com/client' ver='QgayPKawpkPSDYmwT/"
                     "WM94uAlu0='/></presence>";
          break;
        case 1:
          r.bytes += "<message from='" + from + "' to='chris@example.com/Vantrel' type='chat' id='m" +
                     std::to_string(i) + "'><body>Message number " + std::to_string(i) +
                     " &amp; some text that a person would write to another person.</body><request xmlns='"
                     "urn:xmpp:receipts'/><active xmlns='http://jabber.org/protocol/chatstates'/></message>";
          break;
        case 2:
          // A sender with prefixes of its own: renamed to ours on reading.
          r.bytes += "<cl:presence xmlns:cl='jabber:client' from='" + from +
                     "'><cl:show>dnd</cl:show><d:delay xmlns:d='urn:xmpp:delay' stamp='2026-12-17T10:00:00Z'/>"
                     "<caps:c xmlns:caps='http://jabber.org/protocol/caps' hash='sha-1' node='n' ver='v'/></cl:presence>";
          break;
        default:
          r.bytes += "<message from='" + from + "' to='chris@example.com/Vantrel' id='r" + std::to_string(i) +
                     "'><received xmlns='urn:xmpp:receipts' id='m" + std::to_string(i - 2) + "'/></message>";
          break;
      }
      ++r.stanzas;
    }
    return r;
  }();
  return r;
}

void stream_ours(benchmark::State& state) {
  const recorded& r = incoming();
  const kivo::string_ref text(r.bytes.data(), int32_t(r.bytes.size()));
  for (auto _ : state) {
    Xmpp::Stream stream(nullptr, kivo::shared_ptr<kivo::message::dispatcher>(), "bench");
    int stanzas = 0;
    kivo::xml::tree stanza;
    for (int32_t at = 0; at < text.length(); at += int32_t(read_size)) {
      const int32_t n = std::min(int32_t(read_size), text.length() - at);
      if (!stream.feed(text.sub(at, n))) state.SkipWithError("stream ended");
      while (stream.queued() > 0) {
        stream.read(stanza);
        ++stanzas;
      }
    }
    if (stanzas != r.stanzas) state.SkipWithError("stanzas lost");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.bytes.size()));
}

// The reference's element tree.
struct node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<std::unique_ptr<node>> children;
};

struct builder {
  std::vector<node*> open;  // below the stream element
  std::unique_ptr<node> stanza;
  int depth = 0;
  int stanzas = 0;
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
  auto& b = *static_cast<builder*>(user);
  if (b.depth++ == 0) return;  // the stream's root
  auto n = std::make_unique<node>();
  n->name = name;
  for (int i = 0; attributes[i]; i += 2) n->attributes.emplace_back(attributes[i], attributes[i + 1]);
  node* raw = n.get();
  if (b.open.empty())
    b.stanza = std::move(n);
  else
    b.open.back()->children.push_back(std::move(n));
  b.open.push_back(raw);
}
void XMLCALL on_end(void* user, const XML_Char*) {
  auto& b = *static_cast<builder*>(user);
  if (--b.depth == 0) return;
  b.open.pop_back();
  if (b.open.empty()) {
    ++b.stanzas;
    b.stanza.reset();
  }
}
void XMLCALL on_text(void* user, const XML_Char* s, int len) {
  auto& b = *static_cast<builder*>(user);
  if (!b.open.empty()) b.open.back()->text.append(s, size_t(len));
}

void stream_expat(benchmark::State& state) {
  const recorded& r = incoming();
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
    builder b;
    XML_SetUserData(p, &b);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_text);
    for (size_t at = 0; at < r.bytes.size(); at += read_size) {
      const size_t n = std::min(read_size, r.bytes.size() - at);
      if (XML_Parse(p, r.bytes.data() + at, int(n), 0) != XML_STATUS_OK) state.SkipWithError("parse failed");
    }
    XML_ParserFree(p);
    if (b.stanzas != r.stanzas) state.SkipWithError("stanzas lost");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.bytes.size()));
}

const char* const challenge_text =
    "realm=\"example.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8";

std::string challenge_base64() {
  kivo::string out;
  kivo::base64::encode_append(out, kivo::bytes_ref(reinterpret_cast<const uint8_t*>(challenge_text),
                                                   int32_t(std::char_traits<char>::length(challenge_text))));
  return std::string(out.view());
}

void digest_ours(benchmark::State& state) {
  Xmpp::Settings s;
  s.userName = "chris";
  s.password = "secret";
  s.domain = "example.com";
  const std::string encoded = challenge_base64();
  const kivo::xml::tree challenge("xmpp-sasl:challenge", encoded.c_str());
  kivo::xml::tree auth("xmpp-sasl:auth"), response("xmpp-sasl:response");
  for (auto _ : state) {
    Xmpp::SaslDigestMd5 m(s);
    m.writeAuth(auth);
    if (!m.answerChallenge(response, challenge) || response.data.empty()) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(response.data.data());
  }
}

void digest_gsasl(benchmark::State& state) {
  Gsasl* ctx = nullptr;
  if (gsasl_init(&ctx) != GSASL_OK) {
    state.SkipWithError("gsasl_init");
    return;
  }
  const std::string encoded = challenge_base64();
  for (auto _ : state) {
    Gsasl_session* session = nullptr;
    if (gsasl_client_start(ctx, "DIGEST-MD5", &session) != GSASL_OK) {
      state.SkipWithError("gsasl_client_start");
      break;
    }
    gsasl_property_set(session, GSASL_AUTHID, "chris");
    gsasl_property_set(session, GSASL_PASSWORD, "secret");
    gsasl_property_set(session, GSASL_SERVICE, "xmpp");
    gsasl_property_set(session, GSASL_HOSTNAME, "example.com");
    char* out = nullptr;
    if (gsasl_step64(session, encoded.c_str(), &out) != GSASL_NEEDS_MORE || !out || !*out)
      state.SkipWithError("no answer");
    benchmark::DoNotOptimize(out);
    gsasl_free(out);
    gsasl_finish(session);
  }
  gsasl_done(ctx);
}

}  // namespace

BENCHMARK(stream_ours)->Name("xmpp_stream/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(stream_expat)->Name("xmpp_stream/expat")->Unit(benchmark::kMillisecond);
BENCHMARK(digest_ours)->Name("sasl_digest_md5/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(digest_gsasl)->Name("sasl_digest_md5/gsasl")->Unit(benchmark::kMicrosecond);

SOFTPHONE_BENCH_MAIN()
