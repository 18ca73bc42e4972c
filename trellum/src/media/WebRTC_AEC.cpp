#include "WebRTC_AEC.h"

#include <algorithm>

#include "kivo_location.h"

namespace WebRTC {

// ---- block queue

AEC::BlockQueue::BlockQueue(int32_t blockSize) : blockSize_(blockSize), current_(new Block) {
  current_->resize(blockSize_);
}

kivo::auto_ptr<AEC::BlockQueue::Block> AEC::BlockQueue::freshBlock() {
  kivo::auto_ptr<Block> b;
  {
    kivo::critical_section_lock g(lock_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!b) b.reset(new Block);
  if (b->count() != blockSize_) b->resize(blockSize_);
  return b;
}

void AEC::BlockQueue::push(const int16_t* samples, int32_t count) {
  int32_t used = 0;
  while (used < count) {
    const int32_t n = std::min(count - used, blockSize_ - position_);
    std::copy(samples + used, samples + used + n, current_->data() + position_);
    position_ += n;
    used += n;
    if (position_ < blockSize_) break;
    {
      kivo::critical_section_lock g(lock_);
      if (filled_.count() < capacity) {
        filled_.insert(0, std::move(current_));
      }
    }
    // A block the full list could not take is refilled as the next one.
    if (!current_) current_ = freshBlock();
    position_ = 0;
  }
}

int32_t AEC::BlockQueue::filled() {
  kivo::critical_section_lock g(lock_);
  return filled_.count();
}

kivo::auto_ptr<AEC::BlockQueue::Block> AEC::BlockQueue::takeOldest() {
  kivo::critical_section_lock g(lock_);
  if (filled_.empty()) return nullptr;
  kivo::auto_ptr<Block> b = std::move(filled_.back());
  filled_.pop_back();
  return b;
}

void AEC::BlockQueue::recycle(kivo::auto_ptr<Block> block) {
  if (!block) return;
  kivo::critical_section_lock g(lock_);
  free_.push_back(std::move(block));
}

void AEC::BlockQueue::clear() {
  kivo::critical_section_lock g(lock_);
  position_ = 0;
  while (!filled_.empty()) {
    free_.push_back(std::move(filled_.back()));
    filled_.pop_back();
  }
}

// ---- the wrapper

AEC::AEC(int32_t sampleRate, bool useNoiseSuppression)
    : sampleRate_(sampleRate),
      blockSize_(sampleRate / 100),
      speaker_(sampleRate / 100),
      noisy_(sampleRate / 100),
      clean_(sampleRate / 100),
      useNoiseSuppression_(useNoiseSuppression) {}

AEC::~AEC() = default;

void AEC::appendStatistics(kivo::incident::report& r) {
  if (!r.entry) return;
  r.add_field("Sampling Rate", sampleRate_);
  r.add_field("Block Size", blockSize_);
  r.add_field("Speaker Blocks", speaker_.filled());
  r.add_field("Noisy Mike Blocks", noisy_.filled());
  r.add_field("Clean Mike Blocks", clean_.filled());
  r.add_field("Buffer Speaker Count", bufferSpeakerCount_);
  r.add_field("Process Count", processCount_);
  r.add_field("Use Noise Suppression", useNoiseSuppression_ ? "Yes" : "No");
}

void AEC::debugLog(const kivo::location& at, kivo::string_ref message) {
  if (auto r = kivo::incident::report::debug(at); r.entry) {
    r.append_message(message);
    appendStatistics(r);
  }
}

void AEC::reset() {
  speaker_.clear();
  noisy_.clear();
  clean_.clear();
}

void AEC::bufferSpeaker(const int16_t* samples, int32_t count) {
  if (bufferSpeakerCount_ % 100 == 0) debugLog(KIVO_HERE, "WebRTC::AEC::bufferSpeaker");
  ++bufferSpeakerCount_;
  speaker_.push(samples, count);
  // The echo reference may lag by at most 15 blocks (150 ms).
  while (speaker_.filled() > 15) speaker_.recycle(speaker_.takeOldest());
}

int32_t AEC::process(const int16_t* noisy, int32_t noisyCount, const int16_t* clean, int32_t cleanCount,
                     kivo::array<int16_t>& output, uint32_t delayMs, DiagnosticsSink* sink) {
  if (processCount_ % 100 == 0) debugLog(KIVO_HERE, "WebRTC::AEC::process");
  ++processCount_;
  noisy_.push(noisy, noisyCount);
  if (cleanCount != 0) clean_.push(clean, cleanCount);
  int32_t n = noisy_.filled();
  if (useNoiseSuppression_) n = std::min(n, clean_.filled());

  while (kivo::auto_ptr<BlockQueue::Block> b = speaker_.takeOldest()) {
    bufferSpeakerData(b->data());
    if (sink) sink->speakerBlock(b->data(), blockSize_);
    speaker_.recycle(std::move(b));
  }

  output.resize(n * blockSize_);
  for (int32_t i = 0; i < n; ++i) {
    kivo::auto_ptr<BlockQueue::Block> nb = noisy_.takeOldest();
    kivo::auto_ptr<BlockQueue::Block> cb;
    if (useNoiseSuppression_) cb = clean_.takeOldest();
    int16_t* out = output.data() + i * blockSize_;
    // A block whose processing raises is released, not recycled.
    processMikeData(nb->data(), cb ? cb->data() : nullptr, delayMs, out);
    if (sink) {
      sink->noisyBlock(nb->data(), blockSize_);
      sink->outputBlock(out, blockSize_);
    }
    noisy_.recycle(std::move(nb));
    if (cb) {
      if (sink) sink->cleanBlock(cb->data(), blockSize_);
      clean_.recycle(std::move(cb));
    } else if (sink) {
      if (pattern_.count() != blockSize_) {
        static const int16_t wave[8] = {0, 1, 2, 1, 0, -1, -2, -1};
        pattern_.resize(blockSize_);
        for (int32_t k = 0; k < blockSize_; ++k) pattern_[k] = wave[k % 8];
      }
      sink->cleanBlock(pattern_.data(), blockSize_);
    }
  }
  return n * blockSize_;
}

void AEC::useNoiseSuppression(bool on) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("WebRTC::AEC::useNoiseSuppression");
    r.add_field("---", "");
    r.add_field("New Use Noise Suppression", on ? "Yes" : "No");
    appendStatistics(r);
  }
  useNoiseSuppression_ = on;
}

}  // namespace WebRTC
