#pragma once
// kivo::byte_pipe: the byte channel between a stream and the layer that
// uses it. The writing side appends to `data` or sets `finished`, then
// invokes `changed`, which the reading side installed; the reader consumes
// from the front of `data`.
#include <cstdint>
#include <cstring>

#include "kivo_array.h"
#include "kivo_callback.h"

namespace kivo {

struct byte_pipe {
  array<uint8_t> data;  // not yet consumed, oldest first
  callback<void()> changed;
  bool finished = false;  // the writer adds no more bytes
};

// Extends `data` by n bytes for a writer that reads into them and then
// cuts `data` back to what it got; returns where they start. The room is
// not zero-filled: the read overwrites what it keeps, and the cut drops the
// rest. Short storage is doubled (up to the array limit) rather than grown
// to the exact size, so a pipe filled by many reads that nobody consumes
// costs linear time, not quadratic. Raises the capacity error beyond the
// limit, `data` unchanged.
inline uint8_t* extend_for_read(array<uint8_t>& data, int32_t n) {
  const int32_t before = data.size();
  if (n > data.capacity() - before) {
    constexpr int64_t limit = array<uint8_t>::limit;
    const int64_t needed = int64_t(before) + n;
    if (needed > limit) hidden::raise_array_capacity_error();
    const int64_t doubled = 2 * int64_t(data.capacity()) < limit ? 2 * int64_t(data.capacity()) : limit;
    data.reserve(int32_t(needed > doubled ? needed : doubled));
  }
  return data.extend_unfilled(n);
}

// Removes the first n bytes (all when n exceeds the count) with one move of
// the rest: a reader consuming the front of a large buffer in small steps
// costs a block copy per step, not a loop over every remaining byte.
inline void consume_front(array<uint8_t>& data, int32_t n) {
  if (n <= 0) return;
  const int32_t rest = n < data.size() ? data.size() - n : 0;
  if (rest > 0) std::memmove(data.data(), data.data() + n, size_t(rest));
  data.resize(rest);
}

}  // namespace kivo
