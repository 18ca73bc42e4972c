#include "PublishedPointer.h"

#include <thread>

namespace Softphone {

namespace {
// Threads take the stripes in turn, in the order they first read.
int32_t threadStripe(int32_t stripes) {
  static std::atomic<int32_t> next{0};
  thread_local const int32_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % stripes;
}
}  // namespace

ReaderGate::Section::Section(const ReaderGate& gate) noexcept
    : counter_(&gate.stripes_[gate.epoch_.load()][threadStripe(stripes)].readers) {
  counter_->fetch_add(1);
}

ReaderGate::Section::~Section() { counter_->fetch_sub(1); }

void ReaderGate::waitForReaders() noexcept {
  for (int i = 0; i < 2; ++i) {
    const int32_t left = epoch_.load();
    epoch_.store(left ^ 1);
    for (Stripe& s : stripes_[left])
      while (s.readers.load() != 0) std::this_thread::yield();
  }
}

}  // namespace Softphone
