#pragma once
// Rtp::Private::AudioIo::DecoderBasic: received RTP audio of one stream, kept
// in an adaptive jitter buffer, decoded on demand, losses concealed, quiet
// passages stretched or shortened to steer the buffer towards its optimum.
// packetSinkWrite and audioDataSourceRead are serialised by the caller; the
// decoder itself takes only the owner's lock for what it publishes.
#include <cstdint>
#include <memory>
#include <vector>

#include "Rtp_AdaptiveJitterBuffer.h"
#include "Rtp_CodecInterfaces.h"
#include "Rtp_DelayVariationEstimator.h"
#include "kivo_gaussian_noise.h"

namespace Rtp::Private::AudioIo {

// What the decoder publishes to its session: the loss/discard window (via
// the base), the measured jitters and the fetch counters.
struct DecoderOwner : Rtp::LossStatisticsOwner {
  int64_t networkJitterUs = 0;
  int64_t deviceJitterUs = 0;
  uint64_t fetches = 0;
  uint64_t fetchesWithPacket = 0;
};

struct PlayoutTiming {
  bool valid = false;
  kivo::time::ntp_timestamp ntp = 0;
  uint32_t rtpTimestamp = 0;
};

// A decoder of one received stream: takes its RTP packets and tells when the
// audio of the last read was sampled.
class IDecoder : public Rtp::Private::IPacketSink {
 public:
  virtual PlayoutTiming playoutTiming() const = 0;
};

class DecoderBasic final : public IDecoder, public Rtp::Bridge::IAudioDataSource {
 public:
  struct Delays {
    int32_t minimumMs = 0;
    int32_t maximumMs = 0;
  };
  DecoderBasic(DecoderOwner* owner, int32_t clockRate, int32_t sampleRate, Delays delays,
               kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> decoder);
  ~DecoderBasic() override;

  // One received packet as the network delivers it; only the sequence
  // number's low 16 bits, the timestamp, the SSRC, the payload and the
  // arrival time are used.
  void packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence, uint32_t timestamp, uint32_t ssrc,
                       int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount, const uint8_t* extension,
                       int32_t extensionLength, const uint8_t* payload, int32_t length,
                       kivo::time::ntp_timestamp arrival) override;
  // The same from the fields used; arrivalNtp 0 when unknown.
  void packetSinkWrite(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const uint8_t* payload, int32_t length,
                       kivo::time::ntp_timestamp arrivalNtp);
  PlayoutTiming playoutTiming() const override { return readTiming_; }

  int32_t audioDataSourceRead(int32_t sampleRate, short* samples, int32_t count, int32_t minimum,
                              kivo::time::ntp_timestamp readTime) override;
  void audioDataSourceReset() override;

  const Rtp::AdaptiveJitterBuffer& jitterBuffer() const { return jitter_; }

 private:
  class Playout;

  DecoderOwner* owner_;
  int32_t clockRate_;
  int32_t sampleRate_;
  uint32_t packetSize_ = 0;
  uint32_t ssrc_ = 0;
  uint32_t referenceTimestamp_ = 0;
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> decoder_;
  Rtp::AdaptiveJitterBuffer jitter_;
  DelayVariationEstimator deviceEstimator_;
  DelayVariationEstimator networkEstimator_;
  std::unique_ptr<Playout> playout_;
  PlayoutTiming readTiming_;
  int64_t previousReadUs_ = 0;
  // The 16-bit sequence number extended across wraps for the buffer.
  bool haveSequence_ = false;
  uint32_t extendedSequence_ = 0;
};

}  // namespace Rtp::Private::AudioIo
