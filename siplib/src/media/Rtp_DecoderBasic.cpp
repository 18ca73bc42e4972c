#include "Rtp_DecoderBasic.h"

#include <algorithm>
#include <cmath>

namespace Rtp::Private::AudioIo {

namespace {

uint32_t delayUnits(int32_t clockRate, int32_t ms) { return uint32_t(std::max<int64_t>(int64_t(clockRate) * ms / 1000, 0)); }

constexpr int32_t QuietLevel = 400;

// Linear fade from full gain to nothing over the first length samples.
void fadeOut(short* pcm, int32_t length) {
  if (length <= 0) return;
  const int32_t step = 32768 / length;
  for (int32_t i = 0; i < length; ++i) pcm[i] = short(int32_t(pcm[i]) * std::max(32768 - i * step, 0) / 32768);
}

}  // namespace

class DecoderBasic::Playout {
 public:
  Playout(DecoderOwner* owner, int32_t clockRate, int32_t sampleRate, Rtp::Bridge::IAudioDecoder* decoder,
          Rtp::AdaptiveJitterBuffer* jitter)
      : owner_(owner), clockRate_(clockRate), sampleRate_(sampleRate), decoder_(decoder), jitter_(jitter),
        window_(std::max(sampleRate / 100, 1)), history_(size_t(window_), 0), noise_(size_t(window_)) {}

  int32_t fill(short* out, int32_t count, int32_t minimum, PlayoutTiming& readTiming) {
    int32_t delivered = 0;
    bool first = true;
    while (delivered < count) {
      if (available_ > 0) {
        const int32_t n = std::min(available_, count - delivered);
        if (first) {
          readTiming = timing_;
          first = false;
        }
        std::copy(frame_.begin() + position_, frame_.begin() + position_ + n, out + delivered);
        remember(out + delivered, n);
        const uint64_t units = uint64_t(n) * uint32_t(clockRate_) / uint32_t(sampleRate_);
        timing_.rtpTimestamp += uint32_t(units);
        timing_.ntp += (units << 32) / uint32_t(clockRate_);
        position_ += n;
        available_ -= n;
        delivered += n;
        continue;
      }
      if (!fetch()) {
        if (delivered >= minimum) break;
        substitute();
      }
      shapeNewFrame();
    }
    return delivered;
  }

 private:
  void setFrame(int32_t n) {
    if (int32_t(frame_.size()) < n) frame_.resize(size_t(n));
    position_ = 0;
    available_ = n;
  }

  void remember(const short* pcm, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      history_[size_t(historyAt_)] = pcm[i];
      historyAt_ = (historyAt_ + 1) % window_;
    }
  }

  // Something to play when no frame can be fetched and too little was
  // delivered: the codec's own concealment, comfort noise while filling up,
  // else the newest 10 ms played backwards and quieter.
  void substitute() {
    // A buffer that ran dry waits for the stream to come back: the codec's
    // concealment would go on inventing speech for as long as the peer is
    // silent (Opus's never fades to nothing).
    if (lastFrameSize_ > 0 && lastStatus_ != Rtp::Buffering) {
      setFrame(lastFrameSize_);
      if (decoder_->conceal(frame_.data(), lastFrameSize_)) return;
    }
    setFrame(window_);
    if (lastStatus_ == Rtp::Buffering) {
      noise_.assign(size_t(window_), 0.0f);
      noiseSource_.fill(kivo::array_ref<float>(noise_.data(), window_), 5e-9f);
      for (int32_t i = 0; i < window_; ++i) {
        const double v = std::round(double(noise_[size_t(i)]) * 32768.0);
        frame_[size_t(i)] = short(std::clamp(v, -32768.0, 32767.0));
      }
      return;
    }
    for (int32_t i = 0; i < window_; ++i) {
      const short newest = history_[size_t((historyAt_ - 1 - i + 2 * window_) % window_)];
      frame_[size_t(i)] = short(int32_t(newest) * 3 / 8);
    }
  }

  void shapeNewFrame() {
    if (fadeIn_) {
      const int32_t length = std::min(available_ / 2, clockRate_ / 200);
      if (length > 0) {
        const int32_t step = 32768 / length;
        for (int32_t i = 0; i < length; ++i) frame_[size_t(i)] = short(int32_t(frame_[size_t(i)]) * (i + 1) * step / 32768);
      }
      fadeIn_ = false;
    }
    if (stretched_) {
      stretched_ = false;
      fadeIn_ = true;
    }
  }

  bool fetch() {
    Rtp::JitterBufferStatus status;
    const Rtp::AdaptiveJitterBuffer::Packet* p = jitter_->get(status);
    lastStatus_ = status;
    {
      kivo::critical_section_lock hold(owner_->lock);
      ++owner_->fetches;
      if (p != nullptr) ++owner_->fetchesWithPacket;
    }
    int32_t n = 0;
    if (p != nullptr) {
      n = decoder_->samplesInPayload(p->payload.data(), p->payload.size());
      if (n > 0) {
        setFrame(n);
        decoder_->decode(frame_.data(), p->payload.data(), p->payload.size());
        timing_ = {true, kivo::time::to_ntp(int64_t(p->arrival)), p->timestamp};
      }
    }
    if (n <= 0) {
      const Rtp::AdaptiveJitterBuffer::Packet* next = jitter_->peek(status);
      lastStatus_ = status;
      if (next == nullptr) return false;
      const int32_t m = decoder_->samplesRecoverable(next->payload.data(), next->payload.size());
      if (m <= 0) return false;
      setFrame(m);
      if (!decoder_->decodeRecovered(frame_.data(), next->payload.data(), next->payload.size())) {
        available_ = 0;
        return false;
      }
      n = m;
      const uint32_t units = uint32_t(uint64_t(n) * uint32_t(clockRate_) / uint32_t(sampleRate_));
      timing_ = {true, kivo::time::to_ntp(int64_t(next->arrival)) - (uint64_t(units) << 32) / uint32_t(clockRate_),
                 next->timestamp - units};
    }
    lastFrameSize_ = n;
    bool quiet = true;
    for (int32_t i = 0; i < n && quiet; ++i) quiet = std::abs(int32_t(frame_[size_t(i)])) <= QuietLevel;
    quietCount_ = quiet ? quietCount_ + 1 : 0;
    if (quiet && lastStatus_ == Rtp::BelowOptimum) {
      // Twice as long: the frame fading out, then as much silence.
      setFrame(2 * n);
      if (fadeIn_) {
        std::fill(frame_.begin(), frame_.begin() + 2 * n, short(0));
      } else {
        fadeOut(frame_.data(), n);
        std::fill(frame_.begin() + n, frame_.begin() + 2 * n, short(0));
      }
      stretched_ = true;
    } else if (quiet && lastStatus_ == Rtp::AboveOptimum && quietCount_ > 2) {
      const int32_t quarter = n / 4;
      setFrame(quarter);
      if (fadeIn_) {
        std::fill(frame_.begin(), frame_.begin() + quarter, short(0));
      } else {
        fadeOut(frame_.data(), quarter);
      }
      stretched_ = true;
    }
    return true;
  }

  DecoderOwner* owner_;
  int32_t clockRate_;
  int32_t sampleRate_;
  Rtp::Bridge::IAudioDecoder* decoder_;
  Rtp::AdaptiveJitterBuffer* jitter_;
  std::vector<short> frame_;
  int32_t position_ = 0;
  int32_t available_ = 0;
  int32_t lastFrameSize_ = 0;
  Rtp::JitterBufferStatus lastStatus_ = Rtp::InRange;
  int32_t window_;
  std::vector<short> history_;
  int32_t historyAt_ = 0;
  std::vector<float> noise_;
  kivo::dsp::gaussian_noise noiseSource_;
  int32_t quietCount_ = 0;
  bool stretched_ = false;
  bool fadeIn_ = false;
  PlayoutTiming timing_;
};

DecoderBasic::DecoderBasic(DecoderOwner* owner, int32_t clockRate, int32_t sampleRate, Delays delays,
                           kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> decoder)
    : owner_(owner), clockRate_(clockRate), sampleRate_(sampleRate), decoder_(std::move(decoder)),
      jitter_(owner, {uint32_t(clockRate), uint32_t(sampleRate), delayUnits(clockRate, delays.minimumMs),
                      delayUnits(clockRate, delays.maximumMs)}),
      deviceEstimator_(false, 10000, 3000), networkEstimator_(true, 10000, 10000),
      playout_(std::make_unique<Playout>(owner, clockRate, sampleRate, decoder_.get(), &jitter_)) {}

DecoderBasic::~DecoderBasic() = default;

void DecoderBasic::packetSinkWrite(bool, int32_t, uint32_t extendedSequence, uint32_t timestamp, uint32_t ssrc, int32_t,
                                   const uint32_t*, int32_t, const uint8_t*, int32_t, const uint8_t* payload,
                                   int32_t length, kivo::time::ntp_timestamp arrival) {
  // The buffer keeps its own extension, restarted with the stream, so that
  // packets from before the first one still sort before it.
  packetSinkWrite(uint16_t(extendedSequence), timestamp, ssrc, payload, length, arrival);
}

void DecoderBasic::packetSinkWrite(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const uint8_t* payload,
                                   int32_t length, kivo::time::ntp_timestamp arrivalNtp) {
  const int n = decoder_->samplesInPayload(payload, length);
  if (uint32_t(n) != packetSize_ || ssrc != ssrc_) {
    packetSize_ = uint32_t(n);
    ssrc_ = ssrc;
    referenceTimestamp_ = timestamp;
    jitter_.reset();
    haveSequence_ = false;
    auto window = std::make_unique<Rtp::Rtcp::LossDiscardWindow>();
    window->ssrc = ssrc;
    window->packet_ms = sampleRate_ > 0 ? int32_t(int64_t(n) * 1000 / sampleRate_) : 0;
    kivo::critical_section_lock hold(owner_->lock);
    owner_->lossWindow.swap(window);
  }
  const int64_t arrival = arrivalNtp != 0 ? kivo::time::from_ntp(arrivalNtp) : kivo::time::now_utc();
  if (timestamp > referenceTimestamp_ + uint32_t(clockRate_) / 2)
    networkEstimator_.addSample(arrival, int64_t(uint64_t(timestamp) * 1000000 / uint32_t(clockRate_)));
  if (const std::optional<int64_t> network = networkEstimator_.value()) {
    {
      kivo::critical_section_lock hold(owner_->lock);
      owner_->networkJitterUs = *network;
    }
    if (const std::optional<int64_t> device = deviceEstimator_.value())
      jitter_.updateOptimum(int32_t(std::min<int64_t>(std::max(*network, *device) / 1000, INT32_MAX)));
  }
  // The buffer orders by a sequence that does not wrap: extend the 16-bit
  // number to the one nearest the last.
  if (!haveSequence_) {
    extendedSequence_ = uint32_t(sequence) + 0x10000;  // room for packets from before the first
    haveSequence_ = true;
  } else {
    extendedSequence_ += uint32_t(int32_t(int16_t(uint16_t(sequence - uint16_t(extendedSequence_)))));
  }
  const uint32_t duration = sampleRate_ > 0 ? uint32_t(int64_t(n) * clockRate_ / sampleRate_) : 0;
  jitter_.put(kivo::bytes_ref(payload, length), uint64_t(arrival), timestamp, duration, extendedSequence_);
}

int32_t DecoderBasic::audioDataSourceRead(int32_t, short* samples, int32_t count, int32_t minimum,
                                          kivo::time::ntp_timestamp readTime) {
  const int64_t readUs = kivo::time::from_ntp(readTime);
  const int32_t delivered = playout_->fill(samples, count, minimum, readTiming_);
  deviceEstimator_.addSample(readUs, previousReadUs_ != 0 ? previousReadUs_ + 20000 : readUs);
  if (const std::optional<int64_t> device = deviceEstimator_.value()) {
    kivo::critical_section_lock hold(owner_->lock);
    owner_->deviceJitterUs = *device;
  }
  previousReadUs_ = readUs;
  return delivered;
}

void DecoderBasic::audioDataSourceReset() { jitter_.reset(); }

}  // namespace Rtp::Private::AudioIo
