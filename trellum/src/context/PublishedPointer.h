#pragma once
// A shared value that one writer replaces now and then while any thread
// reads it, without a lock and without waiting: a reader sees the old value
// or the new one, never a torn or freed one.
//
// A reader announces itself in the counter of the epoch it saw while it
// looks at the value. Publishing swaps the value in, then flips the epoch
// twice, each time waiting until the readers of the epoch it left are done,
// and only then lets the previous value go (two flips: a reader that read
// the epoch before the first flip but counted itself only after the first
// wait is caught by the second). Readers only ever look briefly; the
// writer is the one that waits. Each thread counts itself in a stripe of
// its own cache line, so readers on different cores do not contend.
#include <atomic>
#include <cstdint>

#include "kivo_shared_ptr.h"

namespace Softphone {

class ReaderGate {
 public:
  class Section {
   public:
    explicit Section(const ReaderGate& gate) noexcept;
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    std::atomic<int64_t>* counter_;
  };

  // Returns once no reader that began before the call is still reading.
  void waitForReaders() noexcept;

 private:
  static constexpr int32_t stripes = 16;
  struct alignas(64) Stripe {
    std::atomic<int64_t> readers{0};
  };
  mutable std::atomic<int32_t> epoch_{0};
  mutable Stripe stripes_[2][stripes];
};

template <class T>
class PublishedPointer {
 public:
  PublishedPointer() noexcept = default;
  PublishedPointer(const PublishedPointer&) = delete;
  PublishedPointer& operator=(const PublishedPointer&) = delete;
  ~PublishedPointer() { publish(kivo::shared_ptr<T>()); }

  // While a Reader lives, the value it saw stays alive.
  class Reader {
   public:
    explicit Reader(const PublishedPointer& p) noexcept : section_(p.gate_), slot_(p.slot_.load()) {}
    T* get() const noexcept { return slot_ ? slot_->get() : nullptr; }
    kivo::shared_ptr<T> shared() const noexcept { return slot_ ? *slot_ : kivo::shared_ptr<T>(); }

   private:
    ReaderGate::Section section_;
    const kivo::shared_ptr<T>* slot_;
  };

  // A strong reference to the current value (empty when none).
  kivo::shared_ptr<T> load() const noexcept { return Reader(*this).shared(); }

  // Makes next the current value; returns once no reader can still see the
  // previous one, which is released then (unless held elsewhere). One
  // writer at a time: the owner serialises its writers.
  void publish(kivo::shared_ptr<T> next) noexcept {
    kivo::shared_ptr<T>* slot = next ? new kivo::shared_ptr<T>(std::move(next)) : nullptr;
    kivo::shared_ptr<T>* previous = slot_.exchange(slot);
    gate_.waitForReaders();
    delete previous;
  }

 private:
  ReaderGate gate_;
  std::atomic<kivo::shared_ptr<T>*> slot_{nullptr};
};

}  // namespace Softphone
