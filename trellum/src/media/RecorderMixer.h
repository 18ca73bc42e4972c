#pragma once
// The recorder's two-stream mixer: the local and the remote voice arrive in
// pieces of any size on two threads, are lined up in chunks of 160 samples
// and come out either summed into one channel or interleaved into two; a
// byte source over it feeds the recorder's writer thread.
#include <atomic>
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_stream.h"

namespace Recorder {

using Chunk = kivo::array<int16_t>;

class Mixer {
 public:
  enum Mode : uint32_t { Mono = 0, Interleaved = 1 };
  // Chunks a stream may queue at most; the oldest go beyond (see push).
  // The writer drains four times a second, which at 48 kHz is 75 chunks a
  // stream: the bound leaves room for a writer that is a second late.
  static constexpr int32_t queueLimit = 300;

  Mixer(int32_t chunkSize, int32_t maxLag, uint32_t mode);
  ~Mixer();

  int32_t addStream();
  void push(int32_t stream, const int16_t* samples, int32_t count);
  // The next mixed chunk, or null; give it back with returnBuffer.
  kivo::auto_ptr<Chunk> pull();
  void setDraining() { draining_.store(1); }
  bool draining() const { return draining_.load() != 0; }
  kivo::auto_ptr<Chunk> takeBuffer(int32_t capacity);
  void returnBuffer(kivo::auto_ptr<Chunk> buffer);

  int32_t framesDelivered() const { return framesDelivered_.load(); }
  int32_t chunkSize() const { return chunkSize_; }
  // Chunks queued in a stream, and chunks dropped from it.
  int32_t queued(int32_t stream);
  int64_t dropped() const { return dropped_.load(); }
  int32_t pooled();

 private:
  struct Stream {
    kivo::array<kivo::auto_ptr<Chunk>> chunks;  // oldest first
  };
  kivo::auto_ptr<Chunk> produce(bool forced);

  kivo::array<kivo::auto_ptr<Chunk>> pool_;
  kivo::critical_section poolLock_;
  kivo::array<kivo::auto_ptr<Stream>> streams_;
  kivo::critical_section streamsLock_;
  int32_t chunkSize_;
  int32_t maxLag_;
  std::atomic<int32_t> framesDelivered_{0};
  uint32_t mode_;
  std::atomic<uint32_t> draining_{0};
  std::atomic<int64_t> dropped_{0};
};

// The mixed audio as bytes (16-bit samples); it cannot be positioned.
class MixerDeserializer final : public kivo::deserializer {
 public:
  explicit MixerDeserializer(Mixer& mixer) : mixer_(mixer) {}
  ~MixerDeserializer() override;
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t read(kivo::array_ref<uint8_t> buffer) override;
  int64_t remaining() override;

 private:
  int32_t copy(kivo::array_ref<uint8_t> buffer);

  int32_t position_ = 0;
  kivo::auto_ptr<Chunk> chunk_;
  Mixer& mixer_;
};

}  // namespace Recorder
