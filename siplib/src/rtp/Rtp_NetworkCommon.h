#pragma once
// The queue through which the RTP network layer hands data from its socket
// threads to its message loop. Writers append under the state's lock and
// wake the reader once per time it asked to be woken, so a burst of writes
// costs one message. A queue nobody drains stops growing at MaxQueued
// items; later writes are dropped and counted.
#include <cstdint>
#include <functional>
#include <utility>

#include "kivo_array.h"
#include "kivo_critical_section.h"
#include "kivo_message.h"
#include "kivo_shared_ptr.h"

namespace Rtp::Private {

template <class T>
class ThreadSafeSharedQueue {
 public:
  static constexpr uint32_t MaxQueued = 4096;

  struct Shared {
    kivo::critical_section lock;
    // A ring: the counts only grow and are taken modulo the array length.
    kivo::array<T> ring;
    uint32_t readCount = 0;
    uint32_t writeCount = 0;
    // Where the wake-up goes, and what it runs there (the reader's drain).
    kivo::shared_ptr<kivo::message::dispatcher::multi_thread_context> target;
    std::function<void(Shared&)> drain;
    bool wakeUpWanted = false;
    uint64_t dropped = 0;

    uint32_t queued() const noexcept { return writeCount - readCount; }
  };

  class Sink {
   public:
    Sink() = default;
    explicit Sink(kivo::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    const kivo::shared_ptr<Shared>& shared() const noexcept { return shared_; }

    void privateWrite(const T& item) {
      if (!shared_) return;
      Shared& s = *shared_;
      kivo::critical_section_lock lock(s.lock);
      const uint32_t length = uint32_t(s.ring.size());
      if (s.writeCount - s.readCount >= MaxQueued) {
        ++s.dropped;
        return;
      }
      if (s.writeCount - s.readCount == length) {
        if (length == 0) {
          s.ring.push_back(item);
        } else {
          // Full: grow by one at the write position, keeping the order.
          s.readCount %= length;
          s.writeCount = length + s.readCount;
          s.ring.insert(int32_t(s.readCount), item);
          ++s.readCount;
          ++s.writeCount;
        }
      } else {
        s.ring[int32_t(s.writeCount % length)] = item;
      }
      ++s.writeCount;
      if (s.wakeUpWanted && s.target) {
        s.wakeUpWanted = false;
        kivo::shared_ptr<Shared> keep(shared_);
        s.target->post(kivo::make_fun_message(KIVO_HERE, [keep] {
          if (keep->drain) keep->drain(*keep);
        }));
      }
    }

   private:
    kivo::shared_ptr<Shared> shared_;
  };

  // Reader side, on the loop: every queued item in order; asks to be woken
  // for the next one.
  static void takeAll(Shared& s, kivo::array<T>& out) {
    kivo::critical_section_lock lock(s.lock);
    const uint32_t length = uint32_t(s.ring.size());
    while (s.readCount != s.writeCount) out.push_back(std::move(s.ring[int32_t(s.readCount++ % length)]));
    s.wakeUpWanted = true;
  }

  // Reader side, when the reader goes: no more wake-ups, and the state lets
  // go of the loop (a wake-up still queued there holds the state).
  static void detach(Shared& s) {
    kivo::shared_ptr<kivo::message::dispatcher::multi_thread_context> target;
    std::function<void(Shared&)> drain;
    {
      kivo::critical_section_lock lock(s.lock);
      s.wakeUpWanted = false;
      target = std::move(s.target);
      drain = std::move(s.drain);
    }
  }
};

}  // namespace Rtp::Private
