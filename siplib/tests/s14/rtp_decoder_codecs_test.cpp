// The basic audio decoder over the real PCMU and Opus adapters, fed through
// its packet-sink face as the network delivers packets: in-order audio comes
// out continuous, a lost packet is concealed by the codec's own means (the
// shared concealer for PCMU, the library for Opus) and counted lost.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Rtp_Codec_Basic.h"
#include "Rtp_DecoderBasic.h"
#include "platform/clock.h"

using Rtp::Private::AudioIo::DecoderBasic;
using Rtp::Private::AudioIo::DecoderOwner;
using Rtp::Private::AudioIo::IDecoder;

namespace {

std::vector<short> tone(int32_t rate, int32_t samples) {
  std::vector<short> out(static_cast<size_t>(samples));
  for (int32_t i = 0; i < samples; ++i) out[size_t(i)] = short(8000 * std::sin(2 * M_PI * 300.0 * i / rate));
  return out;
}

struct Stream {
  int32_t clockRate, sampleRate;
  int32_t packets = 20;
  int32_t lostPacket = 12;
};

// Sends `packets` 20 ms packets (one lost) then reads them all back in
// 10 ms pieces; the played audio.
std::vector<short> playThrough(const Rtp::Bridge::IAudioCodecInfo& info, const Rtp::CodecOptions& options,
                               const Stream& s, DecoderOwner& owner) {
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder = info.createEncoder(options);
  const std::vector<short> in = tone(s.sampleRate, encoder->samplesPerPacket * s.packets);
  DecoderBasic decoder(&owner, s.clockRate, s.sampleRate, {40, 500}, info.createDecoder(options));
  IDecoder& sink = decoder;
  std::vector<uint8_t> payload(size_t(encoder->maxPayloadSize));
  const uint32_t step = uint32_t(int64_t(encoder->samplesPerPacket) * s.clockRate / s.sampleRate);
  for (int32_t p = 0; p < s.packets; ++p) {
    const int n = encoder->encode(payload.data(), in.data() + p * encoder->samplesPerPacket);
    if (p == s.lostPacket) continue;
    const uint32_t sequence = 0xFFF0u + uint32_t(p);  // wraps on the way
    sink.packetSinkWrite(false, 0, sequence, 1000 + uint32_t(p) * step, 0xABCD, 0, nullptr, 0, nullptr, 0,
                         payload.data(), n, kivo::time::to_ntp(kivo::time::now_utc()));
  }
  std::vector<short> out;
  const int32_t piece = s.sampleRate / 100;
  std::vector<short> buffer(static_cast<size_t>(piece));
  for (int32_t r = 0; r < 2 * s.packets; ++r) {
    const int32_t n = decoder.audioDataSourceRead(s.sampleRate, buffer.data(), piece, piece,
                                                  kivo::time::to_ntp(kivo::time::now_utc()));
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  return out;
}

// Energy of 10 ms pieces: a gap or a burst shows as a piece far from the
// tone's level.
void expectSteadyLevel(const std::vector<short>& out, int32_t piece, size_t from, size_t to, double low, double high) {
  for (size_t k = from; k < to && (k + 1) * size_t(piece) <= out.size(); ++k) {
    double e = 0;
    for (int32_t i = 0; i < piece; ++i) e += double(out[k * size_t(piece) + size_t(i)]) * out[k * size_t(piece) + size_t(i)];
    const double rms = std::sqrt(e / piece);
    EXPECT_GT(rms, low) << "piece " << k;
    EXPECT_LT(rms, high) << "piece " << k;
  }
}

}  // namespace

TEST(RtpDecoderCodecs, PcmuPlaysContinuouslyAndConcealsTheLoss) {
  platform::scoped_virtual_time vt;
  DecoderOwner owner;
  const Rtp::Codec::PCMU::Info pcmu;
  Rtp::CodecOptions o;
  const std::vector<short> out = playThrough(pcmu, o, {8000, 8000}, owner);
  ASSERT_EQ(out.size(), 20u * 160u);
  // The tone's RMS is 5657: every piece after the concealer's 30-sample
  // delay stays near it, the lost packet's included.
  expectSteadyLevel(out, 80, 1, 40, 3500, 7500);
  ASSERT_TRUE(owner.lossWindow);
  EXPECT_EQ(owner.lossWindow->packet_ms, 20);
  EXPECT_EQ(owner.fetchesWithPacket, 19u);
}

TEST(RtpDecoderCodecs, OpusPlaysContinuouslyAndConcealsTheLoss) {
  platform::scoped_virtual_time vt;
  DecoderOwner owner;
  const Rtp::Codec::Opus::Info opus;
  Rtp::CodecOptions o;
  o.Opus.Bandwidth = 16000;
  const std::vector<short> out = playThrough(opus, o, {48000, 16000}, owner);
  ASSERT_EQ(out.size(), 20u * 320u);
  // Past the codec's start-up the level holds, the concealed packet's too.
  expectSteadyLevel(out, 160, 4, 40, 2500, 9000);
  EXPECT_EQ(owner.fetchesWithPacket, 19u);
}
