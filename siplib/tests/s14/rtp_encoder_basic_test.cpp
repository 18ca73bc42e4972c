// The basic audio encoder: packet cutting, keep-alives, a sink that is not
// ready, telephone events and clones, over a stand-in codec.
#include <gtest/gtest.h>

#include <vector>

#include "Rtp_EncoderBasic.h"
#include "platform/clock.h"

using Rtp::Private::AudioIo::EncoderBasic;
using Rtp::Private::AudioIo::IEncoder;

namespace {

// A codec whose payload is the low byte of each sample; it counts its calls.
class ByteCodec final : public Rtp::Bridge::IAudioEncoder {
 public:
  explicit ByteCodec(int32_t samples) {
    samplesPerPacket = samples;
    maxPayloadSize = samples;
  }
  kivo::auto_ptr<IAudioEncoder> clone() override {
    auto* c = new ByteCodec(samplesPerPacket);
    c->calls = calls;
    return kivo::auto_ptr<IAudioEncoder>(c);
  }
  int encode(uint8_t* payload, const short* pcm) override {
    ++calls;
    for (int32_t i = 0; i < samplesPerPacket; ++i) payload[i] = uint8_t(pcm[i]);
    return samplesPerPacket;
  }
  int calls = 0;
};

struct Written {
  char kind;  // 'A' audio, 'K' keep-alive, 'D' telephone event
  uint32_t timestamp;
  std::vector<uint8_t> payload;
  int8_t code = 0;
  bool end = false;
};

class RecordingSink final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return ready; }
  void payloadSinkWrite(uint8_t marker, uint32_t ts, const uint8_t* p, int32_t n) override {
    EXPECT_EQ(marker, 0);
    out.push_back({'A', ts, std::vector<uint8_t>(p, p + n)});
  }
  void payloadSinkWriteDTMF(uint32_t ts, int8_t code, bool end) override { out.push_back({'D', ts, {}, code, end}); }
  void payloadSinkWriteKeepAlive(uint8_t marker, uint32_t ts, const uint8_t* p, int32_t n, bool force) override {
    EXPECT_EQ(marker, 0);
    EXPECT_FALSE(force);
    out.push_back({'K', ts, std::vector<uint8_t>(p, p + n)});
  }
  bool ready = true;
  std::vector<Written> out;
};

kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> byteCodec(int32_t samples) {
  return kivo::auto_ptr<Rtp::Bridge::IAudioEncoder>(new ByteCodec(samples));
}

}  // namespace

TEST(RtpEncoderBasic, EmitsOnePacketAndKeepAlivePerFullBuffer) {
  platform::scoped_virtual_time vt;
  RecordingSink sink;
  EncoderBasic e(&sink, 8000, 8000, byteCodec(160));
  std::vector<short> pcm(160);
  for (int i = 0; i < 160; ++i) pcm[i] = short(i + 1);
  e.audioDataSinkWrite(8000, pcm.data(), 100);
  EXPECT_TRUE(sink.out.empty());
  e.audioDataSinkWrite(8000, pcm.data() + 100, 60);
  ASSERT_EQ(sink.out.size(), 2u);
  EXPECT_EQ(sink.out[0].kind, 'A');
  EXPECT_EQ(sink.out[1].kind, 'K');
  EXPECT_EQ(sink.out[0].timestamp, sink.out[1].timestamp);
  ASSERT_EQ(sink.out[0].payload.size(), 160u);
  EXPECT_EQ(sink.out[0].payload[0], 1);
  EXPECT_EQ(sink.out[0].payload[159], 160);
  EXPECT_EQ(sink.out[1].payload, std::vector<uint8_t>(160, 0));  // the silence payload
  EXPECT_EQ(e.bufferedSamples(), 0);
}

TEST(RtpEncoderBasic, NotReadyWritesOnlyKeepAlivesWithAdvancingTimestamps) {
  platform::scoped_virtual_time vt;
  RecordingSink sink;
  sink.ready = false;
  EncoderBasic e(&sink, 48000, 48000, byteCodec(960));
  std::vector<short> pcm(960 * 3 + 10, 7);
  e.audioDataSinkWrite(48000, pcm.data(), int32_t(pcm.size()));
  ASSERT_EQ(sink.out.size(), 3u);
  for (const Written& w : sink.out) EXPECT_EQ(w.kind, 'K');
  EXPECT_EQ(sink.out[1].timestamp - sink.out[0].timestamp, 960u);
  EXPECT_EQ(sink.out[2].timestamp - sink.out[1].timestamp, 960u);
  EXPECT_EQ(e.bufferedSamples(), 10);
}

TEST(RtpEncoderBasic, TelephoneEventsRideTheAudioTimeline) {
  platform::scoped_virtual_time vt;
  RecordingSink sink;
  EncoderBasic e(&sink, 8000, 8000, byteCodec(160));
  std::vector<short> pcm(160, 3);
  e.audioDataSinkWrite(8000, pcm.data(), 160);
  const uint32_t t0 = sink.out[0].timestamp;
  sink.out.clear();
  e.audioDataSinkWriteDTMF(8000, 5, false, 400);
  ASSERT_EQ(sink.out.size(), 2u);
  EXPECT_EQ(sink.out[0].kind, 'D');
  EXPECT_EQ(sink.out[0].timestamp, t0 + 160);
  EXPECT_EQ(sink.out[1].timestamp, t0 + 320);
  EXPECT_EQ(sink.out[1].code, 5);
  EXPECT_FALSE(sink.out[1].end);
  EXPECT_EQ(e.bufferedSamples(), 80);
  e.audioDataSinkWriteDTMF(8000, 5, true, 0);
  ASSERT_EQ(sink.out.size(), 3u);
  EXPECT_TRUE(sink.out[2].end);
  EXPECT_EQ(sink.out[2].timestamp, t0 + 321);
  // Later audio completes the zeros left in the buffer.
  e.audioDataSinkWrite(8000, pcm.data(), 80);
  ASSERT_EQ(sink.out.size(), 5u);
  EXPECT_EQ(sink.out[3].kind, 'A');
  EXPECT_EQ(sink.out[3].timestamp, t0 + 321 + 160);
  EXPECT_EQ(sink.out[3].payload[0], 0);
  EXPECT_EQ(sink.out[3].payload[80], 3);
}

TEST(RtpEncoderBasic, CloneContinuesTimelineAndBuffer) {
  platform::scoped_virtual_time vt;
  RecordingSink sink;
  EncoderBasic e(&sink, 8000, 8000, byteCodec(160));
  std::vector<short> pcm(160, 9);
  e.audioDataSinkWrite(8000, pcm.data(), 160);
  e.audioDataSinkWrite(8000, pcm.data(), 50);
  const uint32_t t = sink.out[0].timestamp;
  kivo::auto_ptr<IEncoder> c = e.clone();
  EXPECT_EQ(static_cast<EncoderBasic*>(c.get())->bufferedSamples(), 50);
  sink.out.clear();
  c->audioDataSinkWrite(8000, pcm.data(), 110);
  ASSERT_EQ(sink.out.size(), 2u);
  EXPECT_EQ(sink.out[0].timestamp, t + 160);
  EXPECT_EQ(c->mediaClock().currentTimestamp(), t + 160);
}
