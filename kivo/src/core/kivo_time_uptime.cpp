#include "kivo_time_uptime.h"

#include "platform/clock.h"

namespace kivo::time {

namespace {
// Read during static initialisation: the origin of every reading.
const int64_t g_origin = platform::performance_counter();
}  // namespace

int64_t uptime_ms() {
  const int64_t frequency = platform::performance_frequency();
  const int64_t ticks = platform::performance_counter() - g_origin;
  // Whole seconds first, so that the product cannot overflow; rounded down
  // also for readings before the origin (a test clock may start there).
  int64_t seconds = ticks / frequency, rest = ticks % frequency;
  if (rest < 0) {
    --seconds;
    rest += frequency;
  }
  return seconds * 1000 + rest * 1000 / frequency;
}

}  // namespace kivo::time
