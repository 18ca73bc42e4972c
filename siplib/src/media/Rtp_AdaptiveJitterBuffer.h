#pragma once
// Rtp::AdaptiveJitterBuffer: the received payloads of one audio decoder
// between their arrival (network thread) and their playout (render thread).
// Packets are kept in sequence order and released one per playout step; a
// missing one is announced so that the decoder conceals it; the target fill
// (the optimum) follows the measured network jitter. Every sequence number's
// fate (played, lost, late) goes to the owner's loss/discard window.
//
// All delays and spans are in timestamp units (TU) of the codec's RTP clock.
// The buffer has no lock of its own: its owner serialises the calls.
#include <cstdint>
#include <memory>
#include <vector>

#include "Rtp_Rtcp.h"
#include "kivo_array.h"
#include "kivo_critical_section.h"

namespace Rtp {

// What the buffer reports fates to: the session's lock and, when it keeps
// one, its loss/discard window (shared with the RTCP code).
struct LossStatisticsOwner {
  kivo::critical_section lock;
  std::unique_ptr<Rtcp::LossDiscardWindow> lossWindow;
};

enum JitterBufferStatus : uint32_t {
  InRange = 0,
  Missing = 1,
  Buffering = 2,
  AboveOptimum = 3,
  BelowOptimum = 4,
};

// Fates reported to the owner.
enum PacketState : uint32_t { PacketLost = 0, PacketPlayed = 1, PacketLate = 2 };

class AdaptiveJitterBuffer {
 public:
  struct Parameters {
    uint32_t clockRate = 0;  // Hz
    uint32_t bandwidth = 0;  // the decoder's sample rate, for the log
    uint32_t minDelay = 0;   // TU
    uint32_t maxDelay = 0;   // TU
  };

  struct Packet {
    kivo::array<uint8_t> payload;
    uint64_t arrival = 0;  // microseconds since the Unix epoch
    uint32_t timestamp = 0;
    uint32_t duration = 0;  // TU
    uint32_t sequence = 0;  // extended by the caller so that it does not wrap
  };

  // Packets held at most: a flood of distinct sequence numbers that does not
  // widen the span (one timestamp for all) stops here.
  static constexpr int32_t MaxHeld = 256;
  // Consecutive missing steps after which the sequence reference is dropped.
  static constexpr uint32_t MaxLostRun = 100;

  AdaptiveJitterBuffer(LossStatisticsOwner* owner, const Parameters& parameters);
  ~AdaptiveJitterBuffer();
  AdaptiveJitterBuffer(const AdaptiveJitterBuffer&) = delete;
  AdaptiveJitterBuffer& operator=(const AdaptiveJitterBuffer&) = delete;

  void put(kivo::bytes_ref payload, uint64_t arrival, uint32_t timestamp, uint32_t duration, uint32_t sequence);
  // The packet to play now, or null; it stays valid until the next get.
  const Packet* get(JitterBufferStatus& status);
  // The next packet in order without taking it, or null.
  const Packet* peek(JitterBufferStatus& status) const;
  void reset();
  void updateOptimum(int32_t jitterMs);

  uint32_t span() const;
  uint32_t optimum() const { return optimum_; }
  uint32_t minDelay() const { return parameters_.minDelay; }
  uint32_t maxDelay() const { return parameters_.maxDelay; }
  bool buffering() const { return buffering_ != 0; }
  int32_t heldCount() const { return int32_t(packets_.size()); }
  const Packet* current() const { return current_.get(); }
  uint32_t lostRunStart() const { return lostStart_; }
  uint32_t lostRunLength() const { return lostLength_; }
  // Packets refused because MaxHeld were held.
  uint64_t overflowDrops() const { return overflowDrops_; }

 private:
  using Owned = std::unique_ptr<Packet>;
  void shrink();
  void toPool(Owned& p);
  JitterBufferStatus rate(uint32_t span) const;
  void report(uint32_t sequence, PacketState state);

  LossStatisticsOwner* owner_;
  Parameters parameters_;
  uint32_t optimum_;
  uint64_t lastArrival_ = 0;
  uint64_t lastGetTime_ = 0;
  Owned current_;
  uint8_t buffering_ = 1;
  std::vector<Owned> packets_;
  std::vector<Owned> pool_;
  uint32_t lostStart_ = 0;
  uint32_t lostLength_ = 0;
  uint64_t overflowDrops_ = 0;
};

}  // namespace Rtp
