// fuzz-label: s14
// link: siplib
// Arbitrary put/get/peek/reset/updateOptimum sequences on the jitter buffer,
// with sequence numbers, timestamps and durations from the input: a played
// packet directly follows the one before it whenever that one is still held, the
// buffer never holds more than its bound, and nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Rtp_AdaptiveJitterBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  Rtp::LossStatisticsOwner owner;
  owner.lossWindow = std::make_unique<Rtp::Rtcp::LossDiscardWindow>();
  Rtp::AdaptiveJitterBuffer buffer(&owner, {8000, 8000, 320, 4000});
  size_t at = 0;
  auto take32 = [&]() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && at < size; ++i) v = v << 8 | data[at++];
    return v;
  };
  while (at < size) {
    const uint8_t op = data[at++];
    Rtp::JitterBufferStatus status;
    switch (op % 5) {
      case 0:
      case 1: {
        const uint32_t sequence = take32();
        const uint32_t timestamp = take32();
        const uint32_t duration = take32() & 0xFFFF;
        const uint8_t payload[4] = {op, 1, 2, 3};
        buffer.put(kivo::bytes_ref(payload, 1 + op % 4), 0, timestamp, duration, sequence);
        break;
      }
      case 2: {
        // A packet that follows a current one is always the next in order
        // (shrinks and filled holes renumber the reference with it).
        const bool hadCurrent = buffer.current() != nullptr;
        const uint32_t reference = hadCurrent ? buffer.current()->sequence : 0;
        const Rtp::AdaptiveJitterBuffer::Packet* p = buffer.get(status);
        if (status > Rtp::BelowOptimum) abort();
        if (p != nullptr && hadCurrent && p->sequence != reference + 1) abort();
        if (p != nullptr && p != buffer.current()) abort();
        break;
      }
      case 3:
        buffer.peek(status);
        if (status > Rtp::BelowOptimum) abort();
        break;
      default:
        if (op & 0x80) {
          buffer.reset();
          if (buffer.current() != nullptr || buffer.heldCount() != 0) abort();
        } else {
          int32_t j;
          const uint32_t v = take32();
          std::memcpy(&j, &v, 4);
          buffer.updateOptimum(j);
          if (buffer.optimum() < buffer.minDelay()) abort();
        }
        break;
    }
    if (buffer.heldCount() > Rtp::AdaptiveJitterBuffer::MaxHeld) abort();
  }
  return 0;
}
