#include "kivo_random_platform.h"

#include "kivo_exception.h"
#include "platform/entropy.h"

namespace kivo::random::platform {

void source::fill(array_ref<uint8_t> output) {
  if (output.empty()) return;
  raise_if(!::platform::fill_random(output.data(), static_cast<size_t>(output.size())), "platform::fill_random()",
           KIVO_HERE);
}

}  // namespace kivo::random::platform
