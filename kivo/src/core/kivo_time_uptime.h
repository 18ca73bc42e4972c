#pragma once
// Milliseconds since the process started, from the monotonic clock.
#include <cstdint>

namespace kivo::time {

int64_t uptime_ms();

}  // namespace kivo::time
