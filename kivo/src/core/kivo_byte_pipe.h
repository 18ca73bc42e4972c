#pragma once
// kivo::byte_pipe: the byte channel between a stream and the layer that
// uses it. The writing side appends to `data` or sets `finished`, then
// invokes `changed`, which the reading side installed; the reader consumes
// from the front of `data`.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_callback.h"

namespace kivo {

struct byte_pipe {
  array<uint8_t> data;  // not yet consumed, oldest first
  callback<void()> changed;
  bool finished = false;  // the writer adds no more bytes
};

}  // namespace kivo
