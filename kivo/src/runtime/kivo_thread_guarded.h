#pragma once
// kivo::thread::guarded: a value paired with its own critical section. The
// value does no locking of its own; every user holds the section (with
// kivo::critical_section_lock) for the whole of its use, including while it
// uses references obtained from the value.
#include <utility>

#include "kivo_critical_section.h"

namespace kivo::thread {

template <class T>
class guarded {
 public:
  template <class... A>
  explicit guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  guarded(const guarded&) = delete;
  guarded& operator=(const guarded&) = delete;

  critical_section& section() noexcept { return section_; }
  // The value; only while the section is held.
  T& value() noexcept { return value_; }
  const T& value() const noexcept { return value_; }

 private:
  // Declared first so that it outlives the value.
  critical_section section_;
  T value_;
};

}  // namespace kivo::thread
