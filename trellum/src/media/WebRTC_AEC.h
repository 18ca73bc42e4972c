#pragma once
// The echo-canceller wrappers: WebRTC::AEC cuts the speaker and microphone
// signals into 10 ms blocks, queues them and hands them block by block to a
// concrete canceller (WebRTC::AEC3 or WebRTC::AECM).
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_incident.h"

namespace WebRTC {

class AEC {
 public:
  // The optional observer of the blocks inside process.
  class DiagnosticsSink {
   public:
    virtual ~DiagnosticsSink() = default;
    virtual void speakerBlock(const int16_t* samples, int32_t count) = 0;
    virtual void noisyBlock(const int16_t* samples, int32_t count) = 0;
    virtual void cleanBlock(const int16_t* samples, int32_t count) = 0;
    virtual void outputBlock(const int16_t* samples, int32_t count) = 0;
  };

  // A first-in first-out queue of blocks with a free list for reuse.
  class BlockQueue {
   public:
    using Block = kivo::array<int16_t>;
    static constexpr int32_t capacity = 64;

    explicit BlockQueue(int32_t blockSize);
    // Fills blocks; a completed block joins the queue unless 64 are queued
    // (then the newest is lost). Samples short of a block wait.
    void push(const int16_t* samples, int32_t count);
    int32_t filled();
    // The oldest filled block, or null.
    kivo::auto_ptr<Block> takeOldest();
    void recycle(kivo::auto_ptr<Block> block);
    // Drops the partial block and moves every filled block to the free list.
    void clear();

   private:
    kivo::auto_ptr<Block> freshBlock();

    int32_t blockSize_;
    kivo::array<kivo::auto_ptr<Block>> filled_;  // newest at index 0
    kivo::array<kivo::auto_ptr<Block>> free_;
    kivo::critical_section lock_;
    kivo::auto_ptr<Block> current_;
    int32_t position_ = 0;
  };

  AEC(int32_t sampleRate, bool useNoiseSuppression);
  AEC(const AEC&) = delete;
  AEC& operator=(const AEC&) = delete;
  virtual ~AEC();

  virtual void reset();

  // Speaker samples that were just played (any count).
  void bufferSpeaker(const int16_t* samples, int32_t count);
  // Noisy (and, when cleanCount > 0, noise-suppressed) microphone samples;
  // output is resized to the whole blocks processed. Returns its size.
  int32_t process(const int16_t* noisy, int32_t noisyCount, const int16_t* clean, int32_t cleanCount,
                  kivo::array<int16_t>& output, uint32_t delayMs, DiagnosticsSink* sink);
  void useNoiseSuppression(bool on);

  int32_t sampleRate() const noexcept { return sampleRate_; }
  int32_t blockSize() const noexcept { return blockSize_; }
  bool usesNoiseSuppression() const noexcept { return useNoiseSuppression_; }
  int64_t bufferSpeakerCount() const noexcept { return bufferSpeakerCount_; }
  int64_t processCount() const noexcept { return processCount_; }
  int32_t speakerBlocks() { return speaker_.filled(); }
  int32_t noisyBlocks() { return noisy_.filled(); }
  int32_t cleanBlocks() { return clean_.filled(); }

  // Adds the wrapper's state to a log entry as named parameters.
  void appendStatistics(kivo::incident::report& r);

 protected:
  virtual void bufferSpeakerData(const int16_t* block) = 0;
  virtual void processMikeData(const int16_t* noisy, const int16_t* clean, uint32_t delayMs, int16_t* out) = 0;
  // A Debug entry carrying the statistics.
  void debugLog(const kivo::location& at, kivo::string_ref message);

  int32_t sampleRate_;
  int32_t blockSize_;

 private:
  BlockQueue speaker_;
  BlockQueue noisy_;
  BlockQueue clean_;
  int64_t bufferSpeakerCount_ = 0;
  int64_t processCount_ = 0;
  kivo::array<int16_t> pattern_;
  bool useNoiseSuppression_;
};

}  // namespace WebRTC
