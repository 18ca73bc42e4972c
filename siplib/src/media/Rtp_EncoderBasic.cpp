#include "Rtp_EncoderBasic.h"

#include <algorithm>

#include "kivo_incident.h"

namespace Rtp::Private::AudioIo {

namespace {

uint32_t incrementFor(int32_t clockRate, int32_t sampleRate, int32_t samples) {
  return sampleRate <= 0 ? 0 : uint32_t(int64_t(clockRate) * samples / sampleRate);
}
uint32_t durationFor(int32_t sampleRate, int32_t samples) {
  return sampleRate <= 0 ? 0 : uint32_t(int64_t(samples) * 1000000 / sampleRate);
}

}  // namespace

EncoderBasic::EncoderBasic(IPayloadSink* sink, int32_t clockRate, int32_t sampleRate,
                           kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder)
    : sink_(sink), sampleRate_(sampleRate), encoder_(std::move(encoder)),
      packet_(size_t(std::max(encoder_->samplesPerPacket, 1))), payload_(size_t(std::max(encoder_->maxPayloadSize, 1))),
      silence_(payload_.size()),
      clock_(incrementFor(clockRate, sampleRate, encoder_->samplesPerPacket),
             durationFor(sampleRate, encoder_->samplesPerPacket)) {
  const std::vector<short> quiet(packet_.size(), 0);
  silenceLength_ = encoder_->encode(silence_.data(), quiet.data());
}

EncoderBasic::EncoderBasic(const EncoderBasic& other, kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder)
    : sink_(other.sink_), sampleRate_(other.sampleRate_), encoder_(std::move(encoder)), packet_(other.packet_),
      held_(other.held_), payload_(other.payload_.size()), silence_(other.silence_),
      silenceLength_(other.silenceLength_), clock_(other.clock_) {}

kivo::auto_ptr<IEncoder> EncoderBasic::clone() const {
  return kivo::auto_ptr<IEncoder>(new EncoderBasic(*this, encoder_->clone()));
}

void EncoderBasic::sendPacket() {
  const uint32_t timestamp = clock_.tick();
  if (sink_->isPayloadSinkReady()) {
    const int length = encoder_->encode(payload_.data(), packet_.data());
    if (length > 0) sink_->payloadSinkWrite(0, timestamp, payload_.data(), length);
  }
  sink_->payloadSinkWriteKeepAlive(0, timestamp, silence_.data(), silenceLength_, false);
  held_ = 0;
}

void EncoderBasic::audioDataSinkWrite(int32_t, const short* samples, int32_t count) {
  const int32_t size = int32_t(packet_.size());
  while (count > 0) {
    const int32_t n = std::min(count, size - held_);
    std::copy(samples, samples + n, packet_.begin() + held_);
    held_ += n;
    samples += n;
    count -= n;
    if (held_ == size) sendPacket();
  }
}

void EncoderBasic::audioDataSinkWriteDTMF(int32_t, int8_t code, bool isEnd, int32_t sizeInSamples) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Private::AudioIo::AudioIo::EncoderBasic::audioDataSinkWriteDTMF");
    r.add_field("Code", int32_t(code));
    r.add_field("Is End", isEnd ? "Yes" : "No");
    r.add_field("Bandwidth", sampleRate_);
    r.add_field("Size", sizeInSamples);
  }
  if (isEnd) {
    sink_->payloadSinkWriteDTMF(clock_.advance(1), code, true);
    return;
  }
  // The tone's duration passes as silence on the audio timeline; its
  // packets carry the event instead of audio.
  const int32_t size = int32_t(packet_.size());
  while (sizeInSamples > 0) {
    const int32_t n = std::min(sizeInSamples, size - held_);
    std::fill(packet_.begin() + held_, packet_.begin() + held_ + n, short(0));
    held_ += n;
    sizeInSamples -= n;
    if (held_ == size) {
      sink_->payloadSinkWriteDTMF(clock_.tick(), code, false);
      held_ = 0;
    }
  }
}

}  // namespace Rtp::Private::AudioIo
