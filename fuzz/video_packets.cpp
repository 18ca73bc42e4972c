// fuzz-label: s14
// link: siplib
// Arbitrary payload numbers, sequence numbers, timestamps and payloads into
// a video I/O session with a negotiated map (VP8, a telephone event and a
// number naming a codec this context lacks), interleaved with reads of the
// decoded frames, renderer takes, returns and releases, hold and direction
// changes: nothing crashes, no session queues more than 30 frames.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "Rtp_Video.h"
#include "video_codec_fixture.h"

namespace {

using Rtp::Bridge::IVideoFrame;

class NullSink final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return true; }
  void payloadSinkWrite(uint8_t, uint32_t, const uint8_t*, int32_t) override {}
  void payloadSinkWriteDTMF(uint32_t, int8_t, bool) override {}
  void payloadSinkWriteKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override {}
};

class Frame final : public IVideoFrame {
 public:
  Frame(int32_t kind, Timing timing) : kind_(kind), timing_(timing) {}
  Format format() const override { return {16, 16, kind_}; }
  Timing timing() const override { return timing_; }

 private:
  int32_t kind_;
  Timing timing_;
};

// One frame per marker bit; its kind is the first payload byte modulo 8.
class Decoder final : public Rtp::Bridge::IVideoDecoder {
 public:
  void write(bool marker, uint32_t, kivo::time::ntp_timestamp receiveTime, uint32_t timestamp, const uint8_t* payload,
             int32_t length) override {
    if (length > 0 && kind_ < 0) kind_ = payload[0] % 8;
    if (!marker) return;
    frames_.push_back(kivo::auto_ptr<IVideoFrame>(new Frame(kind_ < 0 ? 0 : kind_, {receiveTime, timestamp})));
    kind_ = -1;
  }
  int32_t readFrame(kivo::auto_ptr<IVideoFrame>& frame) override {
    if (frames_.empty()) return NeedsKeyFrame;
    frame = std::move(frames_.front());
    frames_.pop_front();
    return 0;
  }

 private:
  int32_t kind_ = -1;
  std::deque<kivo::auto_ptr<IVideoFrame>> frames_;
};

class Encoder final : public Rtp::Bridge::IVideoEncoder {
 public:
  std::pair<int32_t, int32_t> dimensions() override { return {16, 16}; }
  int32_t framesPerSecond() override { return 15; }
  bool capability() override { return true; }
  void scaleBitRate(float) override {}
  void encode(Rtp::Bridge::IWriteOnlyVideoPacketSet& set, const IVideoFrame&, bool) override { set.addPacket(4); }
  void prepareKeepAlivePackets(Rtp::Bridge::IWriteOnlyVideoPacketSet& set, const IVideoFrame::Format&) override {
    set.addPacket(1);
  }
};

using Codec = video_fixture::Codec<Encoder, Decoder>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Rtp::Private::VideoIo;
  if (size > 1 << 16) return 0;
  VideoIo::CodecInfos codecs;
  codecs.emplace_back(new Codec);
  VideoIo io(nullptr, std::move(codecs));
  NullSink sink;
  PayloadMap map{{107, kivo::string("VP8/90000")},
                 {101, kivo::string("telephone-event/90000")},
                 {99, kivo::string("H264/90000")}};
  kivo::auto_ptr<Session> session = io.createSession(nullptr, {}, Rtp::CodecOptions(), "VP8/90000", &sink, map);
  if (!session) std::abort();
  size_t at = 0;
  auto take = [&](int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes && at < size; ++i) v = v << 8 | data[at++];
    return v;
  };
  while (at < size) {
    const uint8_t op = data[at++];
    switch (op % 4) {
      case 0:
      case 1: {
        const int32_t type = int32_t(take(1) & 0x7F);
        const uint32_t sequence = take(2);
        const uint32_t timestamp = take(4);
        const int32_t length = int32_t(take(1));
        std::vector<uint8_t> payload(static_cast<size_t>(length) + 1);
        for (int32_t i = 0; i < length; ++i) payload[size_t(i)] = uint8_t(take(1));
        session->packetSinkWrite(op & 0x80, type, sequence, timestamp, 0x55, 0, nullptr, 0, nullptr, 0,
                                 payload.data(), length, 0);
        break;
      }
      case 2: {
        io.videoDataSourceRead();
        if (session->queuedFrames() > Session::MaxQueuedFrames) std::abort();
        const uint32_t v = take(1);
        if (v & 1) io.videoDataSourceTakeFrame(0);
        if (v & 2) io.videoDataSourceReturnFrame(0);
        if (v & 4) io.videoDataSourceReleaseFrame(0);
        break;
      }
      case 3: {
        const uint32_t v = take(1);
        if (v & 1)
          session->setDirections(v >> 1 & 1, v >> 2 & 1);
        else
          session->setHoldStates(int32_t(v >> 1 & 1), int32_t(v >> 2 & 1));
        break;
      }
    }
  }
  return 0;
}
