#pragma once
// The queue that links the TLS and DTLS layers: a growable FIFO of moved-in
// elements, an end-of-stream flag and a change callback the producer
// invokes after pushing elements or setting the flag.
#include <cstdint>
#include <utility>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_ring.h"

namespace kivo::protocol::tls {

template <class T>
class chunk_queue {
 public:
  int32_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  T& push(T&& v) { return items_.push_back(std::move(v)); }
  T& front() noexcept { return items_.front(); }
  T& back() noexcept { return items_.back(); }
  T& operator[](int32_t i) noexcept { return items_[i]; }
  T take() { return items_.take_front(); }
  void pop() noexcept { items_.pop_front(); }
  // Elements are wiped as they go (the ring zero-fills its blocks, arrays
  // their storage).
  void clear() noexcept { items_.clear(); }
  bool ended() const noexcept { return ended_; }
  void set_ended(bool e) noexcept { ended_ = e; }
  // Invokes the consumer, when one is attached.
  void signal() {
    if (changed) changed();
  }

  callback<void()> changed;

 private:
  ring<T> items_;
  bool ended_ = false;
};

}  // namespace kivo::protocol::tls
