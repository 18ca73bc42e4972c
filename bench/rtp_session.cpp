// link: siplib ref::sofia_sip OpenSSL::Crypto
// The RTP session's offer/answer work and its media certificate, each beside
// a reference in the same run: reading a two-media offer (SDES and DTLS,
// eight candidates) and building our answer, against sofia-sip's offer/answer
// engine on the same text; making the self-signed media certificate (P-256
// and RSA-2048) against OpenSSL's key generation and X509_sign. Finishing
// our two-media offer with eight candidates is timed on its own.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "Rtp_MediaCertificate.h"
#include "Rtp_MediaContext.h"
#include "Rtp_Session.h"
#include "bench_report.h"
#include "kivo_msg_loop.h"
#include "kivo_sdp.h"

// sofia-sip's offer/answer engine, declared here with opaque handles.
extern "C" {
struct soa_session_s;
struct su_root_s;
int su_init(void);
su_root_s* su_root_create(void* magic);
soa_session_s* soa_create(const char* name, su_root_s* root, void* magic);
int soa_set_user_sdp(soa_session_s* ss, void const* sdp, char const* str, long len);
int soa_set_remote_sdp(soa_session_s* ss, void const* sdp, char const* str, long len);
int soa_generate_answer(soa_session_s* ss, void* callback);
void soa_destroy(soa_session_s* ss);
int soa_is_audio_active(soa_session_s const* ss);
}

namespace {

// Audio with SDES, video with DTLS; four candidates each.
const char* const offerText =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
    "m=audio 49170 RTP/SAVP 111 0 8 101\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\na=fmtp:101 0-16\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n"
    "a=ice-ufrag:8hhY\r\na=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
    "a=candidate:1 1 UDP 2130706431 192.0.2.10 49170 typ host\r\n"
    "a=candidate:2 1 UDP 2130706430 192.0.2.11 49172 typ host\r\n"
    "a=candidate:3 1 UDP 2130706429 192.0.2.12 49174 typ host\r\n"
    "a=candidate:4 1 UDP 2130706428 192.0.2.13 49176 typ host\r\n"
    "a=ptime:20\r\na=sendrecv\r\n"
    "m=video 49180 UDP/TLS/RTP/SAVP 96\r\na=rtpmap:96 VP8/90000\r\n"
    "a=fingerprint:sha-256 1C:2F:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07:18:29:3A:4B:5C:6D:7E:8F:90:A1:B2:C3:D4:E5:F6:07\r\n"
    "a=setup:actpass\r\na=ice-ufrag:8hhY\r\na=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
    "a=candidate:5 1 UDP 1694498815 203.0.113.5 49180 typ srflx raddr 192.0.2.10 rport 49180\r\n"
    "a=candidate:6 1 UDP 1694498814 203.0.113.6 49182 typ srflx raddr 192.0.2.10 rport 49180\r\n"
    "a=candidate:7 1 UDP 1694498813 203.0.113.7 49184 typ srflx raddr 192.0.2.10 rport 49180\r\n"
    "a=candidate:8 1 UDP 1694498812 203.0.113.8 49186 typ srflx raddr 192.0.2.10 rport 49180\r\n"
    "a=sendrecv\r\n";

// What sofia-sip's engine answers with: the same codecs and profiles.
const char* const sofiaUserText =
    "v=0\r\no=- 1 1 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
    "m=audio 40000 RTP/SAVP 103 0 8 101\r\na=rtpmap:103 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\nm=video 40002 UDP/TLS/RTP/SAVP 107\r\na=rtpmap:107 VP8/90000\r\n";

class Codec final : public Rtp::Bridge::IAudioCodecInfo {
 public:
  Codec(const char* name, const char* number) {
    encodingName = name;
    payloadNumber = number;
    clockRate = Rtp::Bridge::clockRateOf(encodingName);
  }
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> createEncoder(const Rtp::Settings::CodecOptions_&) const override {
    return nullptr;
  }
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> createDecoder(const Rtp::Settings::CodecOptions_&) const override {
    return nullptr;
  }
};

class VideoCodec final : public Rtp::Bridge::ICommonCodecInfo {
 public:
  VideoCodec() {
    encodingName = "VP8/90000";
    payloadNumber = "107";
    clockRate = 90000;
  }
};

class Network final : public Rtp::Private::IStreamNetwork {
 public:
  explicit Network(uint16_t port) {
    rtp.ipv4 = 0xC000020A;
    rtp.port = port;
  }
  int32_t networkTypeOf(const kivo::network::address&) override { return 0; }
  kivo::network::address defaultLocalRtpAddress() override { return rtp; }
  kivo::network::address defaultLocalRtcpAddress() override {
    kivo::network::address a = rtp;
    a.port = uint16_t(rtp.port + 1);
    return a;
  }
  kivo::sdp::fingerprint localDtlsFingerprint() override {
    kivo::sdp::fingerprint f;
    f.hash_function = "sha-256";
    f.value = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    return f;
  }
  kivo::string zrtpHashAttribute() override { return kivo::string(); }
  int32_t dtlsEndpointRole() override { return 0; }
  kivo::network::address rtp;
};

struct Answerer {
  kivo::message_loop loop;
  Rtp::MediaContext* context;
  kivo::auto_ptr<Rtp::Session> session;
  Answerer() {
    Rtp::MediaContext::AudioCodecInfos audio;
    audio.emplace_back(new Codec("PCMU/8000", "0"));
    audio.emplace_back(new Codec("PCMA/8000", "8"));
    audio.emplace_back(new Codec("opus/48000", "103"));
    Rtp::MediaContext::VideoCodecInfos video;
    video.emplace_back(new VideoCodec);
    context = Rtp::MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher>(), std::move(audio), std::move(video));
    kivo::auto_ptr<Rtp::Settings> s(new Rtp::Settings);
    s->Srtp.Incoming.Sdes.Mode = Rtp::Settings::SecurityMode::BestEffort;
    s->Srtp.Incoming.Dtls.Mode = Rtp::Settings::SecurityMode::BestEffort;
    s->NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
    for (auto& entry : s->PerNetworkType) {
      entry.Codecs.Audio.clear();
      for (const char* pn : {"103", "0", "8"}) {
        Rtp::Settings::Codec c;
        c.PayloadNumber = pn;
        entry.Codecs.Audio.push_back(c);
      }
      Rtp::Settings::Codec v;
      v.PayloadNumber = "107";
      entry.Codecs.Video.push_back(v);
    }
    session = Rtp::Session::create(*context, 1, s, 0, 0, 0, 7, nullptr, "Bench");
    session->audio.network.reset(new Network(40000));
    session->video.network.reset(new Network(40002));
  }
  ~Answerer() {
    session.reset();
    context->releaseUse();
  }
};

void answer_ours(benchmark::State& state) {
  const std::string text = offerText;
  Answerer a;
  for (auto _ : state) {
    kivo::sdp::session_description theirs;
    kivo::sdp::parse(theirs, kivo::string_ref(text.data(), int32_t(text.size())));
    kivo::sdp::session_description answer = a.session->ourSdp;
    kivo::auto_ptr<Rtp::Session::StreamInfo> audio, video;
    kivo::auto_ptr<Rtp::Session::MessageStream::Info> message;
    a.session->processTheirSessionDescription(answer, audio, video, message, theirs);
    kivo::string out = kivo::sdp::to_text(answer);
    if (!audio || !video) state.SkipWithError("no match");
    benchmark::DoNotOptimize(out.data());
  }
}

// Our offer over the same two streams with ICE on: four local host
// candidates per stream, eight in all. Each run rebuilds the media lines
// (formats, connection, crypto, credentials, candidates) and the session
// version.
void offer_ours(benchmark::State& state) {
  namespace ice = kivo::network::ice;
  Answerer a;
  Rtp::Session& s = *a.session;
  uint16_t port = 40000;
  for (Rtp::Session::MediaStream* stream : {static_cast<Rtp::Session::MediaStream*>(&s.audio),
                                            static_cast<Rtp::Session::MediaStream*>(&s.video)}) {
    for (uint32_t i = 0; i < 4; ++i, port += 2) {
      ice::counted<ice::candidate> c = ice::make_candidate();
      c->address.ipv4 = 0xC000020A + i;
      c->address.port = port;
      c->priority = c->compute_priority(uint16_t(65535 - i));
      c->foundation = c->compute_foundation();
      stream->ice.localCandidates.push_back(c);
    }
  }
  for (auto _ : state) {
    s.finishOurOffer();
    benchmark::DoNotOptimize(s.ourSdp.media.size());
  }
  int32_t candidates = 0;
  for (const auto& m : s.ourSdp.media) candidates += m->attributes.ice.candidates.size();
  // Best-effort SDES: a secure and a plain line per stream, each with the
  // stream's four candidates.
  if (s.ourSdp.media.size() != 4 || candidates != 16) state.SkipWithError("the offer lacks a line or a candidate");
}

// One engine, offered the same description again with a new version each
// time (an unchanged one it would not read again).
void answer_sofia(benchmark::State& state) {
  std::string texts[2] = {offerText, offerText};
  texts[1].replace(texts[1].find(" 2 IN IP4"), 2, " 3");
  su_init();
  su_root_s* root = su_root_create(nullptr);
  soa_session_s* ss = soa_create("default", root, nullptr);
  const std::string user = sofiaUserText;
  soa_set_user_sdp(ss, nullptr, user.c_str(), long(user.size()));
  int32_t i = 0;
  for (auto _ : state) {
    const std::string& text = texts[i++ & 1];
    if (soa_set_remote_sdp(ss, nullptr, text.c_str(), long(text.size())) != 1) state.SkipWithError("offer not taken");
    if (soa_generate_answer(ss, nullptr) < 0 || soa_is_audio_active(ss) <= 0) state.SkipWithError("no audio answer");
  }
  soa_destroy(ss);
}

void certificate_ours(benchmark::State& state) {
  const Rtp::MediaCertificate::KeyKind kind{state.range(0) == 0 ? 23 : 0, state.range(0) == 0 ? 0 : 2048};
  for (auto _ : state) {
    auto doc = Rtp::MediaCertificate::make(kind, 1790000000);
    if (!doc) state.SkipWithError("not made");
  }
}

void certificate_openssl(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = state.range(0) == 0 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 12345);
    X509_gmtime_adj(X509_getm_notBefore(x), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), 4 * 86400);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Vantrel SRTP+DTLS"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key);
    if (X509_sign(x, key, EVP_sha256()) <= 0) state.SkipWithError("not signed");
    unsigned char* der = nullptr;
    const int length = i2d_X509(x, &der);
    benchmark::DoNotOptimize(length);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
  }
}

}  // namespace

BENCHMARK(answer_ours)->Name("answer/ours");
BENCHMARK(answer_sofia)->Name("answer/sofia");
BENCHMARK(offer_ours)->Name("finish_offer/ours");
BENCHMARK(certificate_ours)->Name("certificate/ours")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(certificate_openssl)->Name("certificate/openssl")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()
