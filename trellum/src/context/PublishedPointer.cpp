#include "PublishedPointer.h"

#include <thread>

namespace Softphone {

ReaderGate::Section::Section(const ReaderGate& gate) noexcept : gate_(gate), epoch_(gate.epoch_.load()) {
  gate_.readers_[epoch_].fetch_add(1);
}

ReaderGate::Section::~Section() { gate_.readers_[epoch_].fetch_sub(1); }

void ReaderGate::waitForReaders() noexcept {
  for (int i = 0; i < 2; ++i) {
    const int32_t left = epoch_.load();
    epoch_.store(left ^ 1);
    while (readers_[left].load() != 0) std::this_thread::yield();
  }
}

}  // namespace Softphone
