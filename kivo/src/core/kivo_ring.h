#pragma once
// kivo::ring<T>: a growable FIFO queue kept in one block of slots.
//
// Element i of the queue lives in slot (read + i) modulo the capacity. When a
// push finds every slot taken, the elements move in order to a larger block
// grown by kivo::array's rule (at least 4 slots, +50%, capacity error past
// the element-count limit with the ring unchanged). Every block is zero-filled
// before it is freed, so queued bytes (TLS plaintext) do not stay in the heap.
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "kivo_array.h"
#include "kivo_memory.h"

namespace kivo {

template <class T>
class ring {
  static_assert(alignof(T) <= 16, "over-aligned elements are not supported");

 public:
  using value_type = T;
  static constexpr int32_t limit = static_cast<int32_t>(0x7FFFFFFFu / sizeof(T));

  ring() noexcept = default;
  ring(const ring&) = delete;
  ring& operator=(const ring&) = delete;
  ring(ring&& o) noexcept { take(o); }
  ring& operator=(ring&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~ring() { release(); }

  int32_t size() const noexcept { return count_; }
  int32_t count() const noexcept { return count_; }
  int32_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return count_ == 0; }

  // The i-th element from the front (0 <= i < size()).
  T& operator[](int32_t i) noexcept { return slots_[slot(i)]; }
  const T& operator[](int32_t i) const noexcept { return slots_[slot(i)]; }
  T& front() noexcept { return slots_[read_]; }
  const T& front() const noexcept { return slots_[read_]; }
  T& back() noexcept { return slots_[slot(count_ - 1)]; }
  const T& back() const noexcept { return slots_[slot(count_ - 1)]; }

  T& push_back(T&& v) { return emplace_back(std::move(v)); }
  T& push_back(const T& v) { return emplace_back(v); }
  template <class... A>
  T& emplace_back(A&&... args) {
    if (count_ == capacity_) {
      // Built before the move so an argument naming an element stays valid.
      T made(std::forward<A>(args)...);
      grow();
      T* at = new (slots_ + write_) T(std::move(made));
      advance_write();
      return *at;
    }
    T* at = new (slots_ + write_) T(std::forward<A>(args)...);
    advance_write();
    return *at;
  }

  // Removes the front element (the ring must not be empty).
  void pop_front() noexcept {
    slots_[read_].~T();
    read_ = read_ + 1 == capacity_ ? 0 : read_ + 1;
    --count_;
  }
  // Moves the front element out and removes it (the ring must not be empty).
  T take_front() {
    T v(std::move(slots_[read_]));
    pop_front();
    return v;
  }
  // Destroys every element; the storage is kept.
  void clear() noexcept {
    while (count_ > 0) pop_front();
    read_ = write_ = 0;
  }

  void swap(ring& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(read_, o.read_);
    std::swap(write_, o.write_);
    std::swap(count_, o.count_);
  }

 private:
  int32_t slot(int32_t i) const noexcept {
    const int64_t s = static_cast<int64_t>(read_) + i;
    return static_cast<int32_t>(s >= capacity_ ? s - capacity_ : s);
  }
  void advance_write() noexcept {
    write_ = write_ + 1 == capacity_ ? 0 : write_ + 1;
    ++count_;
  }
  void grow() {
    const int32_t cap = hidden::grown_capacity(capacity_, limit, 1);
    T* fresh = static_cast<T*>(hidden::allocate(static_cast<size_t>(cap) * sizeof(T)));
    for (int32_t i = 0; i < count_; ++i) {
      T& old = slots_[slot(i)];
      new (fresh + i) T(std::move(old));
      old.~T();
    }
    if (slots_) hidden::wipe_and_free(slots_, static_cast<size_t>(capacity_) * sizeof(T));
    slots_ = fresh;
    capacity_ = cap;
    read_ = 0;
    write_ = count_ == cap ? 0 : count_;
  }
  void release() noexcept {
    clear();
    if (slots_) hidden::wipe_and_free(slots_, static_cast<size_t>(capacity_) * sizeof(T));
    slots_ = nullptr;
    capacity_ = 0;
  }
  void take(ring& o) noexcept {
    slots_ = o.slots_;
    capacity_ = o.capacity_;
    read_ = o.read_;
    write_ = o.write_;
    count_ = o.count_;
    o.slots_ = nullptr;
    o.capacity_ = o.read_ = o.write_ = o.count_ = 0;
  }

  T* slots_ = nullptr;
  int32_t capacity_ = 0;
  int32_t read_ = 0;
  int32_t write_ = 0;
  int32_t count_ = 0;
};

}  // namespace kivo
