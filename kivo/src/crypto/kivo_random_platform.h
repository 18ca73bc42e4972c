#pragma once
// The operating system's random source, as Fortuna reads it.
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::random::platform {

class source {
 public:
  // Fills the whole view; raises kivo::general_exception when the
  // operating system cannot deliver.
  void fill(array_ref<uint8_t> output);
};

}  // namespace kivo::random::platform
