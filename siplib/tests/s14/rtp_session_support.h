#pragma once
// Fakes of the surfaces the RTP session reads (codec descriptors, a
// stream's network, the MSRP session and core) and a fixture that makes a
// media context and a session on a message loop.
#include <functional>
#include <string>
#include <vector>

#include "Rtp_MediaContext.h"
#include "Rtp_Session.h"
#include "kivo_msg_loop.h"
#include "kivo_sdp.h"

namespace rtp_session_test {

class FakeCodec final : public Rtp::Bridge::IAudioCodecInfo {
 public:
  FakeCodec(const char* encoding, const char* payload, int32_t rate, const char* fmtp = "",
            std::vector<int32_t> packetTimes = {});
  void writeOurFmtp(kivo::sdp::media_description& m, kivo::string_ref payload,
                    const Rtp::Settings::CodecOptions_&) const override;
  int32_t packetTimeFor(int32_t ms) const override;
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> createEncoder(const Rtp::Settings::CodecOptions_&) const override {
    return nullptr;
  }
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> createDecoder(const Rtp::Settings::CodecOptions_&) const override {
    return nullptr;
  }

 private:
  std::string fmtp_;
  std::vector<int32_t> packetTimes_;
};

// PCMU 0, PCMA 8, G722 9, opus 103 (10/20/40/60 ms), AMR-WB 100, telephone
// events are not codecs.
Rtp::MediaContext::AudioCodecInfos standardAudioCodecs();
Rtp::MediaContext::VideoCodecInfos standardVideoCodecs();  // H264 109, VP8 107

class FakeNetwork final : public Rtp::Private::IStreamNetwork {
 public:
  int32_t networkTypeOf(const kivo::network::address&) override { return type; }
  kivo::network::address defaultLocalRtpAddress() override { return rtp; }
  kivo::network::address defaultLocalRtcpAddress() override { return rtcp; }
  kivo::sdp::fingerprint localDtlsFingerprint() override { return fingerprint; }
  kivo::string zrtpHashAttribute() override { return kivo::string("zrtp-hash:1.10 00112233"); }
  int32_t dtlsEndpointRole() override { return role; }
  Rtp::Private::IPayloadSink* payloadSender() override { return sender; }

  int32_t type = 0;
  kivo::network::address rtp;
  kivo::network::address rtcp;
  kivo::sdp::fingerprint fingerprint;
  int32_t role = 0;
  Rtp::Private::IPayloadSink* sender = nullptr;  // where the stream's payloads go
};
// A network on 192.0.2.10 with RTP port `port` and RTCP port + 1.
kivo::auto_ptr<Rtp::Private::IStreamNetwork> makeNetwork(uint16_t port, bool withFingerprint = true);

// An MSRP session that records what the session asks of it; the test
// queues results and chunks and moves its state (postState runs the state
// callback, postTraffic the traffic callback).
class FakeMsrpSession final : public Rtp::Private::IMsrpSession {
 public:
  FakeMsrpSession();
  ~FakeMsrpSession() override;
  int32_t state() override { return state_; }
  uint16_t localPort() override { return 2855; }
  kivo::network::address localAddress() override;
  kivo::array<kivo::string> localPath() override;
  void setStateCallback(kivo::auto_ptr<kivo::message> m) override;
  void setTrafficCallback(kivo::auto_ptr<kivo::message> m) override;
  void setChangeMessage(kivo::auto_ptr<kivo::message> m) override;
  void setAcceptTypes(const kivo::array<kivo::mime::content_type>& types) override;
  kivo::auto_ptr<Msrp::Core::TransactionResult> nextResult() override;
  kivo::auto_ptr<Msrp::Core::Chunk> nextChunk() override;
  void refuse(kivo::string_ref messageId) override;
  kivo::string send(const Msrp::Core::Chunk& chunk) override;
  kivo::array<kivo::string> peerPath() override { return peer; }
  void listen(const kivo::array<kivo::string>& path) override;
  void connect(const kivo::array<kivo::string>& path) override;

  // Sets the state and runs the state callback at once (as the posted
  // message would).
  void moveTo(int32_t s);
  void runTraffic();
  void runChange();
  void queueResult(const std::string& transaction, const std::string& messageId, const char* ns, const char* code);
  void queueChunk(kivo::auto_ptr<Msrp::Core::Chunk> c);

  int32_t state_ = Ready;
  std::string path = "msrp://192.0.2.10:2855/s1;tcp";
  kivo::array<kivo::string> peer;
  std::vector<std::string> acceptTypes;
  std::vector<std::string> refused;
  // Message id and body of every SEND, with its transaction "t1", "t2", ...
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> calls;  // "listen", "connect"
  kivo::auto_ptr<kivo::message> stateCallback, trafficCallback, changeMessage;
  struct Queues;
  Queues* queues;
};

class FakeMsrpCore final : public Rtp::Private::IMsrpCore {
 public:
  bool parseUri(kivo::string_ref text, kivo::string& uri) override;
  kivo::auto_ptr<Rtp::Private::IMsrpSession> createSession() override;
  Msrp::BinaryMessage::StorageProvider* binaryStorage() override { return storage; }
  // The sessions made, in order (owned by the RTP session).
  std::vector<FakeMsrpSession*> made;
  int32_t initialState = Rtp::Private::IMsrpSession::Initializing;
  Msrp::BinaryMessage::StorageProvider* storage = nullptr;
};

struct SessionFixture {
  using Configure = std::function<void(Rtp::Settings&)>;
  explicit SessionFixture(const Configure& configure = {}, int32_t desired = Rtp::Session::Media::Audio,
                          int32_t direction = Rtp::Session::CallDirection::Incoming);
  ~SessionFixture();

  kivo::message_loop loop;
  FakeMsrpCore msrpCore;
  Rtp::MediaContext* context = nullptr;
  kivo::auto_ptr<Rtp::Session> session;
};

// A session with DTLS takes the process's media certificate; have it made
// first, so that no certificate is still being made when the process ends.
void awaitMediaCertificate(const Rtp::Settings& settings);

// Audio PCMU, PCMA, opus; video VP8 (Wi-Fi entry).
void standardCodecLists(Rtp::Settings& s);

kivo::sdp::session_description parseSdp(const std::string& text);
std::string sdpText(const kivo::sdp::session_description& d);

}  // namespace rtp_session_test

#include "kivo_incident_dispatch.h"

namespace rtp_session_test {

// Collects the session's log entries (every severity).
class SessionLog : public kivo::incident::consumer {
 public:
  SessionLog();
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override;
  // Waits until the dispatcher delivered what was logged so far.
  void settle();
  // The "Reason" of each refused media line, in order.
  std::vector<std::string> reasons();
  // Every message and field text, joined.
  std::string all();
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;
};

}  // namespace rtp_session_test
