#pragma once
// kivo::fixed_array<T, N>: an array of at most N elements stored in place,
// with a signed 32-bit count. Growing past N raises kivo::array's capacity
// error and leaves the array unchanged; resizing value-initialises new
// elements (zero bytes for plain values). The slots are zero-filled when the
// array is destroyed, so a flight of handshake records leaves nothing behind.
#include <cstdint>
#include <new>
#include <utility>

#include "kivo_array.h"
#include "kivo_memory.h"

namespace kivo {

template <class T, int32_t N>
class fixed_array {
  static_assert(N > 0, "a fixed array holds at least one element");

 public:
  using value_type = T;
  static constexpr int32_t capacity_limit = N;

  fixed_array() noexcept = default;
  fixed_array(const fixed_array& o) {
    for (const T& v : o) push_back(v);
  }
  fixed_array(fixed_array&& o) noexcept {
    for (T& v : o) new (data() + count_++) T(std::move(v));
    o.clear();
  }
  fixed_array& operator=(const fixed_array& o) {
    if (this != &o) {
      clear();
      for (const T& v : o) push_back(v);
    }
    return *this;
  }
  fixed_array& operator=(fixed_array&& o) noexcept {
    if (this != &o) {
      clear();
      for (T& v : o) new (data() + count_++) T(std::move(v));
      o.clear();
    }
    return *this;
  }
  ~fixed_array() {
    clear();
    secure_wipe(storage_, sizeof(storage_));
  }

  static constexpr int32_t capacity() noexcept { return N; }
  int32_t size() const noexcept { return count_; }
  int32_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool full() const noexcept { return count_ == N; }
  T* data() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* data() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + count_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + count_; }
  T& operator[](int32_t i) noexcept { return data()[i]; }
  const T& operator[](int32_t i) const noexcept { return data()[i]; }
  T& back() noexcept { return data()[count_ - 1]; }
  array_const_ref<T> ref() const noexcept { return array_const_ref<T>(data(), count_); }

  T& push_back(const T& v) { return emplace_back(v); }
  T& push_back(T&& v) { return emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    if (count_ == N) hidden::raise_array_capacity_error();
    T* at = new (data() + count_) T(std::forward<A>(args)...);
    ++count_;
    return *at;
  }
  // Sets the count to n (negative counts as 0); n above N raises the
  // capacity error with the array unchanged.
  void resize(int32_t n) {
    if (n < 0) n = 0;
    if (n > N) hidden::raise_array_capacity_error();
    while (count_ > n) data()[--count_].~T();
    while (count_ < n) {
      new (data() + count_) T();
      ++count_;
    }
  }
  void pop_back() noexcept { data()[--count_].~T(); }
  void clear() noexcept {
    while (count_ > 0) data()[--count_].~T();
  }

 private:
  alignas(T) unsigned char storage_[sizeof(T) * static_cast<size_t>(N)] = {};
  int32_t count_ = 0;
};

}  // namespace kivo
