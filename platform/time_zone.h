#pragma once
// The local time zone, from the C library's zone data (TZ or /etc/localtime).
#include <cstdint>

namespace platform {

// Minutes to add to UTC for local standard time (daylight saving not
// applied).
int32_t standard_utc_offset_minutes();

// Seconds to add to UTC for the local wall-clock time at the given Unix
// time, daylight saving included. 0 when the time cannot be converted.
int64_t local_utc_offset_seconds_at(int64_t unix_seconds);

}  // namespace platform
