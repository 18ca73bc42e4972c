#pragma once
// Points in time and their text forms.
//
// Representations: timestamp (double seconds since 2001-01-01 UTC), Unix
// microseconds (signed 64-bit, the time of log entries), Unix seconds
// (64-bit and 32-bit), file time (100-ns ticks since 1601-01-01 UTC),
// calendar parts, NTP time stamps (seconds since 1900 in the upper word, a
// binary fraction in the lower one) and a performance-counter stopwatch.
// Range and validity failures raise kivo::general_exception; parsers return
// false and leave their outputs untouched.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"

namespace kivo::time {

using timestamp = double;
using unix_timestamp64 = int64_t;
using unix_timestamp = int32_t;
using filetime = uint64_t;
using ntp_timestamp = uint64_t;

// Seconds between 1970-01-01 and 2001-01-01, and file-time constants.
inline constexpr int64_t reference_date_unix = 978307200;
inline constexpr filetime filetime_unix_epoch = 116444736000000000ull;
inline constexpr int64_t filetime_unix_epoch_us = 11644473600000000;
inline constexpr int64_t ntp_unix_epoch = 2208988800;

// Calendar parts (UTC unless stated). No day-of-week field.
struct parts {
  int16_t year = 0;
  uint16_t month = 0;        // 1-12
  uint16_t day = 0;          // 1-31
  uint16_t hour = 0;         // 0-23
  uint16_t minute = 0;       // 0-59
  uint16_t second = 0;       // 0-59
  uint16_t millisecond = 0;  // 0-999

  bool is_valid_date() const;
  bool is_valid_time() const;
  friend bool operator==(const parts&, const parts&) = default;
};

// Clock readings.
timestamp now();
timestamp now_local();  // local wall-clock time counted as if it were UTC
parts now_parts();
int64_t now_utc();  // Unix microseconds
unix_timestamp64 now_unix();
unix_timestamp now_unix_seconds();        // "Timestamp overflow" beyond 32 bits
unix_timestamp now_local_unix_seconds();  // local wall-clock seconds as if UTC
// Minutes to add to UTC for local standard time (no daylight saving).
int32_t local_utc_offset_minutes();
// The performance counter at process start, and milliseconds since then.
int64_t process_start_counter();
int64_t ms_since_process_start();

// Conversions.
timestamp timestamp_from_filetime(filetime ft);
timestamp timestamp_from_parts(const parts& p);
parts parts_from_timestamp(timestamp t);
timestamp timestamp_from_unix_us(int64_t us);
timestamp timestamp_from_unix(unix_timestamp64 seconds);
timestamp timestamp_from_unix(unix_timestamp seconds);
int64_t unix_us_from_filetime(filetime ft);
unix_timestamp64 unix_from_filetime(filetime ft);
filetime unix_us_to_filetime(int64_t us);
parts parts_from_unix_us(int64_t us);
parts parts_from_unix(unix_timestamp64 seconds);
parts parts_from_unix(unix_timestamp seconds);
unix_timestamp64 unix_from_parts(const parts& p);
unix_timestamp unix_seconds_from_parts(const parts& p);
unix_timestamp unix_seconds_from_unix_us(int64_t us);
unix_timestamp to_unix_timestamp(unix_timestamp64 seconds);
int32_t check_timestamp(int64_t value);
// File time and calendar parts (what the system calendar calls do).
filetime filetime_from_parts(const parts& p);  // "Invalid time parts" outside 1601-30827 or invalid
parts parts_from_filetime(filetime ft);        // "Timestamp overflow" with the top bit set

ntp_timestamp to_ntp(int64_t us);
int64_t from_ntp(ntp_timestamp ntp);
ntp_timestamp add_ms_to_ntp(ntp_timestamp ntp, int64_t ms);
ntp_timestamp add_eighths_to_ntp(ntp_timestamp ntp, int64_t eighths);

double julian_day(const parts& p);
// 0 Monday ... 6 Sunday.
int32_t day_of_week(double julian_day);

// Elapsed time on the performance counter.
class stopwatch {
 public:
  void start();
  void reset() { running_ = false; }
  bool running() const { return running_; }
  int32_t elapsed_ms() const;  // "Integer overflow" above 2147483647
  int64_t elapsed_ms64() const;
  int32_t stop_ms();
  int64_t stop_ms64();
  void swap(stopwatch& other);

 private:
  int64_t counter_ = 0;
  bool running_ = false;
};

// Text forms. Levels of the W3C profile of ISO 8601: 0 YYYY, 1 YYYY-MM,
// 2 YYYY-MM-DD, 3 YYYY-MM-DDThh:mmZ, 4 YYYY-MM-DDThh:mm:ssZ,
// 5 YYYY-MM-DDThh:mm:ss.sssZ.
string format(const parts& p, int32_t level);
string format(const parts& p);  // level 5
string format_rfc1123(const parts& p);
// The formatter's writer for time parts: "rfc1123", "iso8601w3c" (and
// ":datehmsm", ":datehms", ":datehm", ":date"), "rfc3339" (and ":date",
// ":time"); any other name writes level 5.
void append_formatted(string& out, const parts& p, string_ref name);

bool parse_rfc1123(string_ref text, parts& out, int32_t& zone_minutes);
bool parse_rfc3339(string_ref text, parts& out, int32_t& zone_minutes);
bool parse_date(string_ref text, parts& out);
bool parse_iso8601_basic(string_ref text, parts& out);

}  // namespace kivo::time

namespace kivo::hidden {
// The proleptic Gregorian date of a day count since 1970-01-01, for any count
// (no range check): the one calendar behind every date this library writes.
void civil_from_days(int64_t days, int64_t& year, int64_t& month, int64_t& day);
}  // namespace kivo::hidden
