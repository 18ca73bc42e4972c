#pragma once
// Rtp::Private::AudioIo::EncoderBasic: cuts device PCM into packets, encodes
// them, stamps them from a packet-stepped media clock and hands them to the
// payload sink, with a silence keep-alive for every packet and telephone
// events on the same timeline.
#include <cstdint>
#include <vector>

#include "Rtp_CodecInterfaces.h"
#include "Rtp_MediaClock.h"

namespace Rtp::Private::AudioIo {

// An encoder of one sent stream: takes device PCM, can be cloned onto the
// same timeline and tells the clock that stamps its payloads.
class IEncoder : public Rtp::Bridge::IAudioDataSink {
 public:
  virtual kivo::auto_ptr<IEncoder> clone() const = 0;
  virtual IMediaClock& mediaClock() = 0;
};

class EncoderBasic final : public IEncoder {
 public:
  // Takes over the encoder; encodes one packet of silence at once for the
  // keep-alive payload.
  EncoderBasic(IPayloadSink* sink, int32_t clockRate, int32_t sampleRate, kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder);
  EncoderBasic(const EncoderBasic&) = delete;
  EncoderBasic& operator=(const EncoderBasic&) = delete;

  void audioDataSinkWrite(int32_t sampleRate, const short* samples, int32_t count) override;
  void audioDataSinkWriteDTMF(int32_t sampleRate, int8_t code, bool isEnd, int32_t sizeInSamples) override;
  // A new encoder continuing this one's timeline, buffer and codec state.
  kivo::auto_ptr<IEncoder> clone() const override;
  IMediaClock& mediaClock() override { return clock_; }

  int32_t bufferedSamples() const { return held_; }

 private:
  EncoderBasic(const EncoderBasic& other, kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder);
  void sendPacket();

  IPayloadSink* sink_;
  int32_t sampleRate_;
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder_;
  std::vector<short> packet_;
  int32_t held_ = 0;
  std::vector<uint8_t> payload_;
  std::vector<uint8_t> silence_;
  int32_t silenceLength_ = 0;
  MediaClock clock_;
};

}  // namespace Rtp::Private::AudioIo
