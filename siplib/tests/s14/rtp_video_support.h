#pragma once
// The video I/O tests' fixture: a fake video codec (frames are bytes with a
// format triple; the encoder cuts a frame into packets, the decoder makes
// one frame per marker bit and answers "needs a key frame" on demand),
// recording stream sinks, a controller that keeps the handles, and RTP
// sessions with chosen numbers on one media context.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rtp_MediaContext.h"
#include "Rtp_Session.h"
#include "Rtp_Video.h"
#include "Rtp_VideoBridge.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"

namespace s14video {

using Rtp::Bridge::IVideoFrame;
using namespace Rtp::Private::VideoIo;

class FakeFrame final : public IVideoFrame {
 public:
  FakeFrame(std::vector<uint8_t> bytes, Format format, Timing timing = {})
      : bytes(std::move(bytes)), format_(format), timing_(timing) {}
  Format format() const override { return format_; }
  Timing timing() const override { return timing_; }
  std::vector<uint8_t> bytes;

 private:
  Format format_;
  Timing timing_;
};

// What the fake coders of one codec did; shared with the test.
struct CodecLog {
  std::mutex mutex;
  int encoders = 0;
  int decoders = 0;
  int encodes = 0;
  int keyFrames = 0;
  int keepAlivePreparations = 0;
  std::vector<float> scales;
  std::atomic<bool> decoderNeedsKeyFrame{false};
  // Answers of the encoders.
  std::pair<int32_t, int32_t> dimensions{352, 288};
  int32_t framesPerSecond = 15;
  bool capability = true;
};

class FakeVideoCodec final : public Rtp::Bridge::IVideoCodecInfo {
 public:
  // The encoder key is the options' frame rate, so options differing in it
  // get dispatchers of their own. Packets carry at most `mtu` bytes.
  FakeVideoCodec(const char* encoding, const char* payload, std::shared_ptr<CodecLog> log, int32_t mtu = 1200);
  kivo::string encoderKey(const Rtp::CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IVideoEncoder> createEncoder(const Rtp::CodecOptions& options) const override;
  kivo::auto_ptr<Rtp::Bridge::IVideoDecoder> createDecoder(const Rtp::CodecOptions& options) const override;
  std::shared_ptr<CodecLog> log;
  int32_t mtu;
};

struct Written {
  char kind;  // 'V' payload, 'K' keep-alive, 'D' key event
  bool marker = false;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
  bool force = false;
};

class StreamSink final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return ready; }
  void payloadSinkWrite(uint8_t marker, uint32_t ts, const uint8_t* p, int32_t n) override;
  void payloadSinkWriteDTMF(uint32_t ts, int8_t code, bool) override;
  void payloadSinkWriteKeepAlive(uint8_t marker, uint32_t ts, const uint8_t* p, int32_t n, bool force) override;
  int count(char kind);
  std::vector<Written> of(char kind);
  void clear();
  std::atomic<bool> ready{true};
  std::mutex mutex;
  std::vector<Written> out;
};

class Controller final : public Rtp::Bridge::VideoControllerBase {
 public:
  std::atomic<int> changes{0};

 protected:
  void handlesChanged() override { ++changes; }
};

// A media context with the fake VP8 (107) and H264 (109) descriptors, a
// video I/O with the same codecs and RTP sessions made on demand.
struct VideoFixture {
  // Without the controller the handles register nowhere and no playback
  // thread runs: the test is the only reader.
  explicit VideoFixture(bool withController = false);
  ~VideoFixture();
  // Incoming calls unless said otherwise; DTLS off so no certificate is made.
  Rtp::Session& call(int32_t number, int32_t direction = Rtp::Session::CallDirection::Incoming,
                     bool liveEarly = false, int32_t ourHold = 0, int32_t theirHold = 0,
                     const std::function<void(Rtp::Settings&)>& configure = {});
  // A video I/O session of the call on VP8 with the given frame rate.
  kivo::auto_ptr<Session> open(Rtp::Session& rtp, StreamSink& sink, int32_t fps = 15,
                               PayloadMap map = {{107, kivo::string("VP8/90000")}});

  kivo::message_loop loop;  // the sessions' notifications go here
  std::shared_ptr<CodecLog> vp8 = std::make_shared<CodecLog>();
  std::shared_ptr<CodecLog> h264 = std::make_shared<CodecLog>();
  Controller controller;
  Rtp::MediaContext* context = nullptr;
  std::vector<kivo::auto_ptr<Rtp::Session>> calls;
  std::unique_ptr<VideoIo> io;
};

// Every entry, as "message|Field=value|..."; the thread needs a message loop.
class Log final : public kivo::incident::consumer {
 public:
  Log();
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override;
  // Waits until what was logged so far arrived, then searches it.
  bool has(const std::string& needle);
  // The texts that contain the needle.
  std::vector<std::string> matching(const std::string& needle);

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  int32_t markers_ = 0;
};

// A packet through the session's packet sink.
void deliver(Session& s, int32_t payloadType, uint32_t sequence, uint32_t timestamp, const std::vector<uint8_t>& bytes,
             bool marker = true);
// A captured frame of `size` bytes filled with `fill`.
FakeFrame capturedFrame(int32_t size, uint8_t fill, int32_t kind = 1);

}  // namespace s14video
