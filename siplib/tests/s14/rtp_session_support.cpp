#include "rtp_session_support.h"

#include <cstdlib>
#include <deque>

#include "MsrpCore.h"

#include "Rtp_MediaCertificate.h"
#include "kivo_net_address.h"
#include "kivo_time.h"
#include "platform/message_window.h"

namespace rtp_session_test {

FakeCodec::FakeCodec(const char* encoding, const char* payload, int32_t rate, const char* fmtp,
                     std::vector<int32_t> packetTimes)
    : fmtp_(fmtp), packetTimes_(std::move(packetTimes)) {
  encodingName = encoding;
  payloadNumber = payload;
  clockRate = Rtp::Bridge::clockRateOf(encodingName);
  sampleRate = rate;
}

void FakeCodec::writeOurFmtp(kivo::sdp::media_description& m, kivo::string_ref payload,
                             const Rtp::Settings::CodecOptions_&) const {
  if (!fmtp_.empty()) m.attributes.fmtp.set(kivo::string(payload), kivo::string(fmtp_.c_str()));
}

int32_t FakeCodec::packetTimeFor(int32_t ms) const {
  if (packetTimes_.empty()) return ms;
  int32_t best = packetTimes_[0];
  for (int32_t t : packetTimes_)
    if (std::abs(t - ms) < std::abs(best - ms)) best = t;
  return best;
}

Rtp::MediaContext::AudioCodecInfos standardAudioCodecs() {
  Rtp::MediaContext::AudioCodecInfos out;
  out.emplace_back(new FakeCodec("PCMU/8000", "0", 8000));
  out.emplace_back(new FakeCodec("PCMA/8000", "8", 8000));
  out.emplace_back(new FakeCodec("G722/8000", "9", 16000));
  out.emplace_back(new FakeCodec("opus/48000", "103", 48000, "useinbandfec=1", {10, 20, 40, 60}));
  out.emplace_back(new FakeCodec("AMR-WB/16000", "100", 16000, "octet-align=1"));
  return out;
}

namespace {
class FakeVideoCodec final : public Rtp::Bridge::ICommonCodecInfo {
 public:
  FakeVideoCodec(const char* encoding, const char* payload) {
    encodingName = encoding;
    payloadNumber = payload;
    clockRate = Rtp::Bridge::clockRateOf(encodingName);
  }
};
}  // namespace

Rtp::MediaContext::VideoCodecInfos standardVideoCodecs() {
  Rtp::MediaContext::VideoCodecInfos out;
  out.emplace_back(new FakeVideoCodec("H264/90000", "109"));
  out.emplace_back(new FakeVideoCodec("VP8/90000", "107"));
  return out;
}

kivo::auto_ptr<Rtp::Private::IStreamNetwork> makeNetwork(uint16_t port, bool withFingerprint) {
  auto* n = new FakeNetwork;
  n->rtp.ipv4 = 0xC000020A;  // 192.0.2.10
  n->rtp.port = port;
  n->rtcp = n->rtp;
  n->rtcp.port = uint16_t(port + 1);
  if (withFingerprint) {
    n->fingerprint.hash_function = "sha-256";
    n->fingerprint.value = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  }
  return kivo::auto_ptr<Rtp::Private::IStreamNetwork>(n);
}

kivo::network::address FakeMsrpSession::localAddress() {
  kivo::network::address a;
  a.ipv4 = 0xC000020A;
  return a;
}

kivo::array<kivo::string> FakeMsrpSession::localPath() {
  kivo::array<kivo::string> out;
  out.push_back(kivo::string(path.c_str()));
  return out;
}

struct FakeMsrpSession::Queues {
  std::deque<kivo::auto_ptr<Msrp::Core::TransactionResult>> results;
  std::deque<kivo::auto_ptr<Msrp::Core::Chunk>> chunks;
};

FakeMsrpSession::FakeMsrpSession() : queues(new Queues) {}
FakeMsrpSession::~FakeMsrpSession() { delete queues; }

void FakeMsrpSession::setStateCallback(kivo::auto_ptr<kivo::message> m) { stateCallback = std::move(m); }
void FakeMsrpSession::setTrafficCallback(kivo::auto_ptr<kivo::message> m) { trafficCallback = std::move(m); }
void FakeMsrpSession::setChangeMessage(kivo::auto_ptr<kivo::message> m) { changeMessage = std::move(m); }

void FakeMsrpSession::setAcceptTypes(const kivo::array<kivo::mime::content_type>& types) {
  acceptTypes.clear();
  for (const auto& t : types) {
    kivo::string text;
    t.format(text);
    acceptTypes.emplace_back(text.data(), size_t(text.size()));
  }
}

kivo::auto_ptr<Msrp::Core::TransactionResult> FakeMsrpSession::nextResult() {
  if (queues->results.empty()) return nullptr;
  auto r = std::move(queues->results.front());
  queues->results.pop_front();
  return r;
}

kivo::auto_ptr<Msrp::Core::Chunk> FakeMsrpSession::nextChunk() {
  if (queues->chunks.empty()) return nullptr;
  auto c = std::move(queues->chunks.front());
  queues->chunks.pop_front();
  return c;
}

void FakeMsrpSession::refuse(kivo::string_ref messageId) { refused.emplace_back(messageId.data(), size_t(messageId.size())); }

kivo::string FakeMsrpSession::send(const Msrp::Core::Chunk& chunk) {
  sent.emplace_back(std::string(chunk.messageId.data(), size_t(chunk.messageId.size())),
                    std::string(chunk.body.data(), size_t(chunk.body.size())));
  return kivo::string(("t" + std::to_string(sent.size())).c_str());
}

void FakeMsrpSession::listen(const kivo::array<kivo::string>& path) {
  peer = path;
  calls.push_back("listen");
  state_ = Listening;
}

void FakeMsrpSession::connect(const kivo::array<kivo::string>& path) {
  peer = path;
  calls.push_back("connect");
  state_ = Connecting;
}

void FakeMsrpSession::moveTo(int32_t s) {
  state_ = s;
  if (auto m = std::move(stateCallback)) m->handle();
}

void FakeMsrpSession::runTraffic() {
  if (auto m = std::move(trafficCallback)) m->handle();
}

void FakeMsrpSession::runChange() {
  if (auto m = std::move(changeMessage)) m->handle();
}

void FakeMsrpSession::queueResult(const std::string& transaction, const std::string& messageId, const char* ns,
                                  const char* code) {
  kivo::auto_ptr<Msrp::Core::TransactionResult> r(new Msrp::Core::TransactionResult);
  r->transactionId = kivo::string(transaction.c_str());
  r->messageId = kivo::string(messageId.c_str());
  r->statusNamespace = ns;
  r->statusCode = code;
  queues->results.push_back(std::move(r));
}

void FakeMsrpSession::queueChunk(kivo::auto_ptr<Msrp::Core::Chunk> c) { queues->chunks.push_back(std::move(c)); }

kivo::auto_ptr<Rtp::Private::IMsrpSession> FakeMsrpCore::createSession() {
  auto* s = new FakeMsrpSession;
  s->state_ = initialState;
  made.push_back(s);
  return kivo::auto_ptr<Rtp::Private::IMsrpSession>(s);
}

bool FakeMsrpCore::parseUri(kivo::string_ref text, kivo::string& uri) {
  const std::string t(text.data(), size_t(text.size()));
  if (t.rfind("msrp://", 0) != 0 && t.rfind("msrps://", 0) != 0) return false;
  uri = text;
  return true;
}

void standardCodecLists(Rtp::Settings& s) {
  for (auto& entry : s.PerNetworkType) {
    entry.Codecs.Audio.clear();
    entry.Codecs.Video.clear();
    for (const char* pn : {"0", "8", "103"}) {
      Rtp::Settings::Codec c;
      c.Media = 1;
      c.PayloadNumber = pn;
      entry.Codecs.Audio.push_back(c);
    }
    Rtp::Settings::Codec v;
    v.Media = 2;
    v.PayloadNumber = "107";
    entry.Codecs.Video.push_back(v);
  }
}

void awaitMediaCertificate(const Rtp::Settings& settings) {
  for (const Rtp::Settings::Srtp_* srtp : {&settings.Srtp.Incoming, &settings.Srtp.Outgoing}) {
    if (srtp->Dtls.Mode == Rtp::Settings::SecurityMode::Disabled) continue;
    bool ready = false;
    const auto kind = Rtp::MediaCertificate::keyKindOf(srtp->Dtls);
    const int64_t now = kivo::time::now_utc() / 1000000;
    if (!Rtp::MediaCertificate::current(kind, now, kivo::make_fun_message(KIVO_HERE, [&ready] { ready = true; })))
      platform::pump_run_until([&] { return ready; }, 120000);
  }
}

SessionFixture::SessionFixture(const Configure& configure, int32_t desired, int32_t direction) {
  context = Rtp::MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher>(), standardAudioCodecs(),
                                      standardVideoCodecs());
  kivo::auto_ptr<Rtp::Settings> settings(new Rtp::Settings);
  standardCodecLists(*settings);
  if (configure) configure(*settings);
  awaitMediaCertificate(*settings);
  session = Rtp::Session::create(*context, 7, settings, direction, 0, 0, desired, &msrpCore, "Test");
}

SessionFixture::~SessionFixture() {
  session.reset();
  context->releaseUse();
}

kivo::sdp::session_description parseSdp(const std::string& text) {
  kivo::sdp::session_description d;
  kivo::sdp::parse(d, kivo::string_ref(text.data(), int32_t(text.size())));
  return d;
}

std::string sdpText(const kivo::sdp::session_description& d) {
  const kivo::string t = kivo::sdp::to_text(d);
  return std::string(t.data(), size_t(t.size()));
}

}  // namespace rtp_session_test

#include "kivo_incident.h"

namespace rtp_session_test {

SessionLog::SessionLog()
    : kivo::incident::consumer(kivo::string("rtp-session"),
                               kivo::make_shared<const kivo::incident::filter>([](const kivo::incident::filter_input& in) {
                                 return in.origin.starts_with("Rtp_Session") || in.origin.starts_with("rtp_session_support")
                                            ? 2u
                                            : 0u;
                               })) {}

void SessionLog::consume(const kivo::shared_ptr<const kivo::incident::entry>& e) { entries.push_back(e); }

void SessionLog::settle() {
  // Entries arrive in the order they were made: once this marker is here,
  // so is everything logged before it.
  static int32_t counter = 0;
  const std::string marker = "settle " + std::to_string(++counter);
  kivo::incident::report::debug(KIVO_HERE).append_message(kivo::string_ref(marker.c_str()));
  platform::pump_run_until(
      [&] {
        for (const auto& e : entries)
          if (e->message == kivo::string_ref(marker.c_str())) return true;
        return false;
      },
      10000);
}

std::vector<std::string> SessionLog::reasons() {
  settle();
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e->message.find(kivo::string_ref("rejected.")) == kivo::npos) continue;
    const kivo::stable_string* v = e->find_field("Reason");
    out.push_back(v ? std::string(v->view()) : "<none>");
  }
  return out;
}

std::string SessionLog::all() {
  settle();
  std::string out;
  for (const auto& e : entries) {
    out += std::string(e->message.data(), size_t(e->message.size())) + "\n";
    for (const auto& f : e->fields) out += std::string(f.value.view()) + "\n";
  }
  return out;
}

}  // namespace rtp_session_test
