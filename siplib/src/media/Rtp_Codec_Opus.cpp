// Opus coders over the library, at the configured bandwidth's rate while the
// RTP clock stays at 48 kHz.
#include <opus/opus.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "Rtp_Codec_Basic.h"

namespace Rtp::Codec {

using Rtp::Bridge::IAudioDecoder;
using Rtp::Bridge::IAudioEncoder;

namespace {

// The largest payload room, enough for three 20 ms frames at the highest
// rate; also what a configured MTU cannot raise.
constexpr int32_t OpusLargestPayload = 4056;

int32_t opusRate(int32_t bandwidth) {
  switch (bandwidth) {
    case 8000:
    case 12000:
    case 16000:
    case 24000:
    case 48000: return bandwidth;
    default: return 48000;  // the library accepts no other rate
  }
}

// The nearest frame duration the library offers, ties to the smaller.
int32_t opusFrameMs(int32_t packetTime) {
  int32_t best = 10;
  for (int32_t d : {20, 40, 60})
    if (std::abs(packetTime - d) < std::abs(packetTime - best)) best = d;
  return best;
}

}  // namespace

namespace Opus {

class Encoder final : public IAudioEncoder {
 public:
  Encoder(int32_t rate, int32_t samples, int32_t room) : rate_(rate) {
    int error = 0;
    state_ = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    if (!state_) throw std::bad_alloc();
    samplesPerPacket = samples;
    maxPayloadSize = room;
  }
  ~Encoder() override { opus_encoder_destroy(state_); }

  void configure(const CodecOptions& options) {
    const auto& o = options.Opus;
    if (o.SetComplexity) opus_encoder_ctl(state_, OPUS_SET_COMPLEXITY(o.Complexity));
    if (o.SetBitRate) opus_encoder_ctl(state_, OPUS_SET_BITRATE(o.BitRateInBitsPerSecond));
    opus_encoder_ctl(state_, OPUS_SET_INBAND_FEC(o.UseInbandFec ? 1 : 0));
    opus_encoder_ctl(state_, OPUS_SET_PACKET_LOSS_PERC(o.ExpectedPacketLossInPercents));
    opus_encoder_ctl(state_, OPUS_SET_DTX(o.UseDtx ? 1 : 0));
    opus_encoder_ctl(state_, OPUS_SET_VBR(o.UseVbr ? 1 : 0));
  }

  // A clone starts from the library's defaults.
  kivo::auto_ptr<IAudioEncoder> clone() override {
    return kivo::auto_ptr<IAudioEncoder>(new Encoder(rate_, samplesPerPacket, maxPayloadSize));
  }

  int encode(uint8_t* payload, const short* pcm) override {
    const opus_int32 n = opus_encode(state_, pcm, samplesPerPacket, payload, maxPayloadSize);
    if (n >= 0) return int(n);
    std::fill(payload, payload + 4, uint8_t(0));
    return 4;
  }

 private:
  int32_t rate_;
  ::OpusEncoder* state_ = nullptr;
};

class Decoder final : public IAudioDecoder {
 public:
  explicit Decoder(int32_t rate) : rate_(rate) {
    int error = 0;
    state_ = opus_decoder_create(rate, 1, &error);
    if (!state_) throw std::bad_alloc();
  }
  ~Decoder() override { opus_decoder_destroy(state_); }

  int samplesInPayload(const uint8_t* payload, int32_t length) override {
    if (!payload || length <= 0) return 0;
    const int n = opus_decoder_get_nb_samples(state_, payload, length);
    return n > 0 ? n : 0;
  }
  bool conceal(short* pcm, int32_t count) override {
    return count > 0 && opus_decode(state_, nullptr, 0, pcm, count, 0) == count;
  }
  void decode(short* pcm, const uint8_t* payload, int32_t length) override {
    const int n = samplesInPayload(payload, length);
    if (n > 0 && opus_decode(state_, payload, length, pcm, n, 0) < 0) std::fill(pcm, pcm + n, short(0));
  }
  int samplesRecoverable(const uint8_t* payload, int32_t length) override { return samplesInPayload(payload, length); }
  bool decodeRecovered(short* pcm, const uint8_t* payload, int32_t length) override {
    const int n = samplesInPayload(payload, length);
    return n > 0 && opus_decode(state_, payload, length, pcm, n, 1) == n;
  }

 private:
  int32_t rate_;
  ::OpusDecoder* state_ = nullptr;
};

}  // namespace Opus

Opus::Info::Info() : IAudioCodecInfo(u"Opus", u"Opus", "opus/48000", "103", 64000, 48000) {}

int32_t Opus::Info::packetTimeFor(int32_t packetTime) const { return opusFrameMs(packetTime); }

int32_t Opus::Info::sampleRateFor(const CodecOptions& options) const { return opusRate(options.Opus.Bandwidth); }

kivo::auto_ptr<IAudioEncoder> Opus::Info::createEncoder(const CodecOptions& options) const {
  const int32_t rate = sampleRateFor(options);
  const int32_t samples = opusFrameMs(boundedPacketTime(options)) * rate / 1000;
  const int32_t mtu = options.MaximumTransmissionUnitInBytes;
  // A configured MTU neither leaves less room than the error payload nor
  // more than the library can fill.
  const int32_t room = mtu <= 0 ? OpusLargestPayload : std::clamp(mtu - 40, 4, OpusLargestPayload);
  auto* encoder = new Opus::Encoder(rate, samples, room);
  kivo::auto_ptr<IAudioEncoder> owned(encoder);
  encoder->configure(options);
  return owned;
}

kivo::auto_ptr<IAudioDecoder> Opus::Info::createDecoder(const CodecOptions& options) const {
  return kivo::auto_ptr<IAudioDecoder>(new Opus::Decoder(sampleRateFor(options)));
}

}  // namespace Rtp::Codec
