#include "platform/time_zone.h"

#include <time.h>

#include <mutex>

namespace platform {
namespace {
std::mutex g_tz_mutex;  // tzset() rewrites the C library's zone globals
}

int32_t standard_utc_offset_minutes() {
  std::lock_guard<std::mutex> lock(g_tz_mutex);
  tzset();
  // `timezone` holds seconds west of UTC for standard time.
  return int32_t(-timezone / 60);
}

int64_t local_utc_offset_seconds_at(int64_t unix_seconds) {
  time_t t = time_t(unix_seconds);
  tm local{};
  {
    std::lock_guard<std::mutex> lock(g_tz_mutex);
    tzset();
    if (!localtime_r(&t, &local)) return 0;
  }
  return local.tm_gmtoff;
}

}  // namespace platform
