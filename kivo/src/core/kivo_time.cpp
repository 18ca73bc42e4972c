#include "kivo_time.h"

#include <cmath>
#include <limits>

#include "kivo_convert.h"
#include "kivo_exception.h"
#include "kivo_math_floor_division.h"
#include "kivo_string.h"
#include "platform/clock.h"
#include "platform/time_zone.h"

namespace kivo::hidden {

void civil_from_days(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace kivo::hidden

namespace kivo::time {
namespace {

constexpr int64_t ticks_per_second = 10000000;
constexpr int64_t ticks_per_ms = 10000;
// Seconds from 1601-01-01 to 2001-01-01, and days from 1601-01-01 to 1970-01-01.
constexpr int64_t reference_from_1601 = 12622780800;
constexpr int64_t days_1601_to_1970 = 134774;
constexpr int64_t largest_seconds_since_1601 = 1844674407370;

const int64_t g_process_start = platform::performance_counter();

[[noreturn]] void raise_text(const char* text, const location& at) { raise_general(string_ref(text), at); }
#define KIVO_TIME_RAISE(text) raise_text(text, KIVO_HERE)

int64_t floor_div64(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int32_t month_length(int32_t y, int32_t m) {
  static constexpr int32_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : lengths[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = floor_div64(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int32_t checked_32(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) KIVO_TIME_RAISE("Timestamp overflow");
  return int32_t(v);
}

// A double that converts back to the same 64-bit integer.
bool survives_double(int64_t v) {
  const double d = double(v);
  // [-2^63, 2^63): the doubles that convert back without overflow.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  return int64_t(d) == v;
}

filetime current_filetime() { return filetime(platform::system_time_as_filetime()); }

// The local wall-clock time as file time counted as if it were UTC.
filetime local_filetime() {
  const filetime ft = current_filetime();
  const int64_t offset = platform::local_utc_offset_seconds_at(unix_from_filetime(ft));
  // The local clock reads whole milliseconds.
  const int64_t local = int64_t(ft) + offset * ticks_per_second;
  return filetime(local - local % ticks_per_ms);
}

}  // namespace

bool parts::is_valid_date() const {
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= month_length(year, month);
}

bool parts::is_valid_time() const { return hour <= 23 && minute <= 59 && second <= 59 && millisecond <= 999; }

filetime filetime_from_parts(const parts& p) {
  if (!p.is_valid_date() || !p.is_valid_time() || p.year < 1601 || p.year > 30827) KIVO_TIME_RAISE("Invalid time parts");
  const int64_t days = days_from_civil(p.year, p.month, p.day) + days_1601_to_1970;
  const int64_t seconds = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  return filetime(seconds * ticks_per_second + p.millisecond * ticks_per_ms);
}

parts parts_from_filetime(filetime ft) {
  if (ft > filetime(INT64_MAX)) KIVO_TIME_RAISE("Timestamp overflow");
  const int64_t t = int64_t(ft);
  const int64_t seconds = t / ticks_per_second;
  int64_t y, m, d;
  kivo::hidden::civil_from_days(seconds / 86400 - days_1601_to_1970, y, m, d);
  const int64_t s = seconds % 86400;
  parts p;
  p.year = int16_t(y);
  p.month = uint16_t(m);
  p.day = uint16_t(d);
  p.hour = uint16_t(s / 3600);
  p.minute = uint16_t(s / 60 % 60);
  p.second = uint16_t(s % 60);
  p.millisecond = uint16_t(t / ticks_per_ms % 1000);
  return p;
}

timestamp now() { return timestamp_from_filetime(current_filetime()); }
timestamp now_local() { return timestamp_from_parts(parts_from_filetime(local_filetime())); }
parts now_parts() { return parts_from_filetime(current_filetime()); }
int64_t now_utc() { return unix_us_from_filetime(current_filetime()); }
unix_timestamp64 now_unix() { return unix_from_filetime(current_filetime()); }
unix_timestamp now_unix_seconds() { return to_unix_timestamp(now_unix()); }
unix_timestamp now_local_unix_seconds() { return unix_seconds_from_parts(parts_from_filetime(local_filetime())); }
int32_t local_utc_offset_minutes() { return platform::standard_utc_offset_minutes(); }
int64_t process_start_counter() { return g_process_start; }

int64_t ms_since_process_start() {
  return int64_t(__int128(platform::performance_counter() - g_process_start) * 1000 / platform::performance_frequency());
}

timestamp timestamp_from_filetime(filetime ft) {
  const double t = double(int64_t(ft / ticks_per_second) - reference_from_1601) + double(ft % ticks_per_second) / 1e7;
  if (!std::isfinite(t)) KIVO_TIME_RAISE("Timestamp overflow");
  return t;
}

timestamp timestamp_from_parts(const parts& p) { return timestamp_from_filetime(filetime_from_parts(p)); }

parts parts_from_timestamp(timestamp t) {
  if (!(t >= -double(reference_from_1601)) || t > std::numeric_limits<double>::max())
    KIVO_TIME_RAISE("Timestamp overflow");
  if (t + double(reference_from_1601) > double(largest_seconds_since_1601)) KIVO_TIME_RAISE("Timestamp overflow");
  // Whole seconds kept apart from the fraction, which goes to the nearest
  // tick, so that 0.3 s reads 300 ms and not 299. Beyond about 922337203685
  // seconds since 1601 (the year 30828) the file time would have its top
  // bit set, which the calendar conversion refuses.
  const double whole = std::floor(t);
  const int64_t seconds = int64_t(whole) + reference_from_1601;
  if (seconds > INT64_MAX / ticks_per_second) KIVO_TIME_RAISE("Timestamp overflow");
  const uint64_t ticks = uint64_t(seconds) * ticks_per_second + uint64_t(std::llround((t - whole) * 1e7));
  return parts_from_filetime(filetime(ticks));
}

timestamp timestamp_from_unix_us(int64_t us) {
  const int64_t seconds = floor_div64(us, 1000000);
  const int64_t rest = us - seconds * 1000000;
  if (seconds < INT64_MIN + reference_date_unix) KIVO_TIME_RAISE("Timestamp overflow");
  const int64_t s = seconds - reference_date_unix;
  if (!survives_double(s)) KIVO_TIME_RAISE("Timestamp overflow");
  return double(s) + double(rest) / 1e6;
}

timestamp timestamp_from_unix(unix_timestamp64 seconds) {
  if (seconds < INT64_MIN + reference_date_unix) KIVO_TIME_RAISE("Timestamp overflow.");
  const int64_t s = seconds - reference_date_unix;
  if (!survives_double(s)) KIVO_TIME_RAISE("Timestamp overflow.");
  return double(s);
}

timestamp timestamp_from_unix(unix_timestamp seconds) { return double(int64_t(seconds) - reference_date_unix); }

int64_t unix_us_from_filetime(filetime ft) { return int64_t(ft / 10) - filetime_unix_epoch_us; }

unix_timestamp64 unix_from_filetime(filetime ft) {
  return int64_t(ft / ticks_per_second) - int64_t(filetime_unix_epoch / ticks_per_second);
}

filetime unix_us_to_filetime(int64_t us) {
  constexpr int64_t largest = 0x1999999999999999;
  if (us < -filetime_unix_epoch_us || us > largest - filetime_unix_epoch_us) KIVO_TIME_RAISE("Timestamp overflow");
  return filetime(us + filetime_unix_epoch_us) * 10;
}

parts parts_from_unix_us(int64_t us) { return parts_from_filetime(unix_us_to_filetime(us)); }

parts parts_from_unix(unix_timestamp64 seconds) {
  if (seconds > 922337203685 || seconds < -922337203685) KIVO_TIME_RAISE("Timestamp overflow");
  const int64_t ticks = seconds * ticks_per_second;
  if (ticks > 9106927300854775680) KIVO_TIME_RAISE("Timestamp overflow");
  const int64_t ft = ticks + int64_t(filetime_unix_epoch);
  if (ft < 0) KIVO_TIME_RAISE("Timestamp overflow");  // the top bit would be set
  return parts_from_filetime(filetime(ft));
}

parts parts_from_unix(unix_timestamp seconds) { return parts_from_unix(unix_timestamp64(seconds)); }

unix_timestamp64 unix_from_parts(const parts& p) { return unix_from_filetime(filetime_from_parts(p)); }
unix_timestamp unix_seconds_from_parts(const parts& p) { return checked_32(unix_from_parts(p)); }
unix_timestamp unix_seconds_from_unix_us(int64_t us) { return checked_32(floor_div64(us, 1000000)); }
unix_timestamp to_unix_timestamp(unix_timestamp64 seconds) { return checked_32(seconds); }
int32_t check_timestamp(int64_t value) { return checked_32(value); }

ntp_timestamp to_ntp(int64_t us) {
  const int64_t seconds = floor_div64(us, 1000000);
  const uint64_t micro = uint64_t(us - seconds * 1000000);
  const uint32_t upper = uint32_t(uint64_t(seconds + ntp_unix_epoch));  // wraps modulo 2^32
  const uint32_t lower = uint32_t((micro << 26) / 15625);
  return uint64_t(upper) << 32 | lower;
}

int64_t from_ntp(ntp_timestamp ntp) {
  const uint64_t fraction = ntp & 0xFFFFFFFF;
  const int64_t seconds = int64_t(ntp >> 32);
  return int64_t((fraction * 15625 + (uint64_t(1) << 25)) >> 26) + seconds * 1000000 - ntp_unix_epoch * 1000000;
}

ntp_timestamp add_ms_to_ntp(ntp_timestamp ntp, int64_t ms) {
  const uint64_t magnitude = ms < 0 ? uint64_t(0) - uint64_t(ms) : uint64_t(ms);
  const uint64_t delta = ((magnitude % 1000) << 32) / 1000 + ((magnitude / 1000) << 32);
  return ms < 0 ? ntp - delta : ntp + delta;
}

ntp_timestamp add_eighths_to_ntp(ntp_timestamp ntp, int64_t eighths) { return ntp + (uint64_t(eighths) << 29); }

double julian_day(const parts& p) {
  if (!p.is_valid_date() || !p.is_valid_time()) KIVO_TIME_RAISE("Invalid time parts");
  const int32_t a = math::floor_div(int32_t(p.month) - 3, 12);
  const math::floor_division cy = math::floor_divmod(int32_t(p.year) + a, 100);
  const int32_t c = cy.quotient, y = cy.remainder;
  if (c != 0 && (c > INT32_MAX / 146097 || c < -(INT32_MAX / 146097))) KIVO_TIME_RAISE("Arithmetic overflow");
  const int64_t ms_of_day = (int64_t(p.hour) * 3600 + p.minute * 60 + p.second) * 1000 + p.millisecond;
  return double(p.day) + 1721119 + math::floor_div(153 * int32_t(p.month) - 1836 * a - 457, 5) +
         math::floor_div(36525 * y, 100) + math::floor_div(146097 * c, 4) + double(ms_of_day) / 86400000.0 - 0.5;
}

int32_t day_of_week(double jd) {
  const double r = std::round(jd);  // half away from zero
  if (!(r >= double(INT32_MIN) && r <= double(INT32_MAX))) KIVO_TIME_RAISE("Arithmetic overflow");
  const int64_t v = int64_t(r);
  return int32_t((v < 0 ? -v : v) % 7);
}

void stopwatch::start() {
  counter_ = platform::performance_counter();
  running_ = true;
}

int64_t stopwatch::elapsed_ms64() const {
  return int64_t(__int128(platform::performance_counter() - counter_) * 1000 / platform::performance_frequency());
}

int32_t stopwatch::elapsed_ms() const {
  const int64_t ms = elapsed_ms64();
  if (ms > INT32_MAX) KIVO_TIME_RAISE("Integer overflow");
  return int32_t(ms);
}

int64_t stopwatch::stop_ms64() {
  const int64_t ms = elapsed_ms64();
  running_ = false;
  return ms;
}

int32_t stopwatch::stop_ms() {
  const int32_t ms = elapsed_ms();
  running_ = false;
  return ms;
}

void stopwatch::swap(stopwatch& other) {
  stopwatch t = *this;
  *this = other;
  other = t;
}

// ---- text forms ---------------------------------------------------------

namespace {

const char* const day_names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exactly n digits: leading zeros, or the last n characters of a longer text.
void put_number(string& out, int32_t value, int32_t n) {
  const convert::decimal_text t = convert::int_to_text(value);
  const int32_t length = t.length();
  if (length < n) out.append(n - length, '0');
  out.append(t.ref().sub(length > n ? length - n : 0));
}

void put_time(string& out, const parts& p, bool seconds, bool milliseconds) {
  put_number(out, p.hour, 2);
  out.append(':');
  put_number(out, p.minute, 2);
  if (seconds) {
    out.append(':');
    put_number(out, p.second, 2);
  }
  if (milliseconds) {
    out.append('.');
    put_number(out, p.millisecond, 3);
  }
}

void put_w3c(string& out, const parts& p, int32_t level) {
  if (level < 0) level = 0;
  if (level > 5) level = 5;
  put_number(out, p.year, 4);
  if (level >= 1) {
    out.append('-');
    put_number(out, p.month, 2);
  }
  if (level >= 2) {
    out.append('-');
    put_number(out, p.day, 2);
  }
  if (level >= 3) {
    out.append('T');
    put_time(out, p, level >= 4, level >= 5);
    out.append('Z');
  }
}

void put_rfc1123(string& out, const parts& p) {
  const int32_t weekday = day_of_week(julian_day(p));  // raises for invalid parts
  // Four digits hold the year; a larger one must not come out cut to them.
  if (p.year > 9999) KIVO_TIME_RAISE("Timestamp overflow");
  out.append(string_ref(day_names[weekday]));
  out.append(string_ref(", "));
  put_number(out, p.day, 2);
  out.append(' ');
  out.append(string_ref(month_names[p.month - 1]));
  out.append(' ');
  put_number(out, p.year, 4);
  out.append(' ');
  put_time(out, p, true, false);
  out.append(string_ref(" GMT"));
}

}  // namespace

string format(const parts& p, int32_t level) {
  string out;
  put_w3c(out, p, level);
  return out;
}

string format(const parts& p) { return format(p, 5); }

string format_rfc1123(const parts& p) {
  string out;
  put_rfc1123(out, p);
  return out;
}

void append_formatted(string& out, const parts& p, string_ref name) {
  if (name == string_ref("rfc1123")) {
    put_rfc1123(out, p);
  } else if (name == string_ref("iso8601w3c:datehms")) {
    put_w3c(out, p, 4);
  } else if (name == string_ref("iso8601w3c:datehm")) {
    put_w3c(out, p, 3);
  } else if (name == string_ref("iso8601w3c:date") || name == string_ref("rfc3339:date")) {
    put_w3c(out, p, 2);
  } else if (name == string_ref("rfc3339:time")) {
    put_time(out, p, true, true);
    out.append('Z');
  } else {
    // "iso8601w3c", "iso8601w3c:datehmsm", "rfc3339", and every other name.
    put_w3c(out, p, 5);
  }
}

// ---- parsers --------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at pos.
bool digits_at(string_ref t, int32_t& pos, int32_t n, int32_t& value) {
  if (pos + n > t.count()) return false;
  int32_t v = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (!is_digit(t[pos + i])) return false;
    v = v * 10 + (t[pos + i] - '0');
  }
  value = v;
  pos += n;
  return true;
}

bool char_at(string_ref t, int32_t& pos, char c) {
  if (pos >= t.count() || t[pos] != c) return false;
  ++pos;
  return true;
}

bool blank_at(string_ref t, int32_t& pos) {
  if (pos >= t.count() || (t[pos] != ' ' && t[pos] != '\t')) return false;
  ++pos;
  return true;
}

// Optionally one blank or tab, then any number of comments "( ... )", which
// nest and in which "\" escapes the next character. `skipped` tells whether
// a blank or tab was consumed or a comment closed; false for a comment that
// never closes.
bool skip_space_and_comments(string_ref t, int32_t& pos, bool& skipped) {
  skipped = blank_at(t, pos);
  while (pos < t.count() && t[pos] == '(') {
    int32_t depth = 0;
    for (;;) {
      if (pos >= t.count()) return false;
      const char c = t[pos++];
      if (c == '\\') {
        if (pos >= t.count()) return false;
        ++pos;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) break;
      }
    }
    skipped = true;
  }
  return true;
}

bool required_space(string_ref t, int32_t& pos) {
  bool skipped;
  return skip_space_and_comments(t, pos, skipped) && skipped;
}

bool valid_date_time(const parts& p) { return p.is_valid_date() && p.is_valid_time(); }

// Parts from parsed fields; false (out untouched) unless date and time are valid.
bool set_valid(parts& out, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
               int32_t millisecond) {
  parts p;
  p.year = int16_t(year);
  p.month = uint16_t(month);
  p.day = uint16_t(day);
  p.hour = uint16_t(hour);
  p.minute = uint16_t(minute);
  p.second = uint16_t(second);
  p.millisecond = uint16_t(millisecond);
  if (!valid_date_time(p)) return false;
  out = p;
  return true;
}

}  // namespace

bool parse_rfc1123(string_ref t, parts& out, int32_t& zone_minutes) {
  int32_t pos = 0;
  bool skipped;
  if (!skip_space_and_comments(t, pos, skipped)) return false;
  if (pos + 3 < t.count() && t[pos + 3] == ',') {  // day name, not checked
    pos += 4;
    if (!skip_space_and_comments(t, pos, skipped)) return false;
  }
  if (!skip_space_and_comments(t, pos, skipped)) return false;
  int32_t day = 0;
  if (pos >= t.count() || !is_digit(t[pos])) return false;
  day = t[pos++] - '0';
  if (pos < t.count() && is_digit(t[pos])) day = day * 10 + (t[pos++] - '0');
  if (!required_space(t, pos)) return false;
  int32_t month = 0;
  for (int32_t m = 0; m < 12 && !month; ++m)
    if (t.sub(pos, 3) == string_ref(month_names[m])) month = m + 1;
  if (!month) return false;
  pos += 3;
  if (!required_space(t, pos)) return false;
  int32_t digits = 0;
  while (pos + digits < t.count() && is_digit(t[pos + digits])) ++digits;
  int32_t year = 0;
  if (digits == 4) {
    digits_at(t, pos, 4, year);
  } else if (digits == 2) {
    digits_at(t, pos, 2, year);
    year += 1900;  // no century window
  } else {
    return false;
  }
  if (!blank_at(t, pos) || !skip_space_and_comments(t, pos, skipped)) return false;
  int32_t hour, minute, second = 0;
  if (!digits_at(t, pos, 2, hour) || !char_at(t, pos, ':') || !digits_at(t, pos, 2, minute)) return false;
  if (pos < t.count() && t[pos] == ':') {
    ++pos;
    if (!digits_at(t, pos, 2, second)) return false;
  }
  if (!blank_at(t, pos)) return false;
  int32_t zone;
  string_ref rest = t.sub(pos);
  struct named_zone {
    const char* name;
    int32_t minutes;
  };
  static constexpr named_zone zones[] = {{"GMT", 0},    {"UT", 0},     {"EDT", -240}, {"EST", -300}, {"CDT", -300},
                                         {"CST", -360}, {"MDT", -360}, {"MST", -420}, {"PDT", -420}, {"PST", -480}};
  bool zone_found = false;
  for (const auto& z : zones) {
    if (rest.starts_with(string_ref(z.name))) {
      zone = z.minutes;
      zone_found = true;
      break;
    }
  }
  if (!zone_found) {
    if (rest.empty() || (rest[0] != '+' && rest[0] != '-')) return false;
    int32_t zpos = pos + 1, hh, mm;
    if (!digits_at(t, zpos, 2, hh) || !digits_at(t, zpos, 2, mm)) return false;
    zone = (rest[0] == '-' ? -1 : 1) * (hh * 60 + mm);
  }
  if (!set_valid(out, year, month, day, hour, minute, second, 0)) return false;
  zone_minutes = zone;
  return true;
}

bool parse_rfc3339(string_ref t, parts& out, int32_t& zone_minutes) {
  int32_t pos = 0, year, month, day, hour, minute, second, ms = 0;
  if (!digits_at(t, pos, 4, year) || !char_at(t, pos, '-') || !digits_at(t, pos, 2, month) || !char_at(t, pos, '-') ||
      !digits_at(t, pos, 2, day))
    return false;
  if (!char_at(t, pos, 'T') && !char_at(t, pos, 't')) return false;
  if (!digits_at(t, pos, 2, hour) || !char_at(t, pos, ':') || !digits_at(t, pos, 2, minute) || !char_at(t, pos, ':') ||
      !digits_at(t, pos, 2, second))
    return false;
  if (char_at(t, pos, '.')) {
    int32_t n = 0;
    while (pos < t.count() && is_digit(t[pos])) {
      if (n < 3) ms += (t[pos] - '0') * (n == 0 ? 100 : n == 1 ? 10 : 1);
      ++n;
      ++pos;
    }
    if (n == 0) return false;
  }
  int32_t zone;
  if (char_at(t, pos, 'Z') || char_at(t, pos, 'z')) {
    zone = 0;
  } else {
    if (pos >= t.count() || (t[pos] != '+' && t[pos] != '-')) return false;
    const int32_t sign = t[pos++] == '-' ? -1 : 1;
    int32_t hh, mm;
    if (!digits_at(t, pos, 2, hh) || !char_at(t, pos, ':') || !digits_at(t, pos, 2, mm)) return false;
    zone = sign * (hh * 60 + mm);
  }
  if (pos != t.count()) return false;
  if (!set_valid(out, year, month, day, hour, minute, second, ms)) return false;
  zone_minutes = zone;
  return true;
}

bool parse_date(string_ref t, parts& out) {
  int32_t pos = 0, year, month, day;
  if (t.count() != 10 || !digits_at(t, pos, 4, year) || !char_at(t, pos, '-') || !digits_at(t, pos, 2, month) ||
      !char_at(t, pos, '-') || !digits_at(t, pos, 2, day))
    return false;
  parts p = out;
  p.year = int16_t(year);
  p.month = uint16_t(month);
  p.day = uint16_t(day);
  if (!p.is_valid_date()) return false;
  out = p;
  return true;
}

bool parse_iso8601_basic(string_ref t, parts& out) {
  int32_t split = t.find('T');
  const int32_t lower = t.find('t');
  if (lower < split) split = lower;
  if (split == npos) return false;
  const string_ref date = t.sub(0, split), time = t.sub(split + 1);
  int32_t pos = 0, year, month = 1, day = 1;
  switch (date.count()) {
    case 4:
      if (!digits_at(date, pos, 4, year)) return false;
      break;
    case 7:
      if (!digits_at(date, pos, 4, year) || !char_at(date, pos, '-') || !digits_at(date, pos, 2, month)) return false;
      break;
    case 8:
      if (!digits_at(date, pos, 4, year) || !digits_at(date, pos, 2, month) || !digits_at(date, pos, 2, day)) return false;
      break;
    default:
      return false;
  }
  int32_t hour = 0, minute = 0, second = 0;
  pos = 0;
  const int32_t n = time.count();
  if (n != 2 && n != 4 && n != 6) return false;
  if (!digits_at(time, pos, 2, hour)) return false;
  if (n >= 4 && !digits_at(time, pos, 2, minute)) return false;
  if (n == 6 && !digits_at(time, pos, 2, second)) return false;
  return set_valid(out, year, month, day, hour, minute, second, 0);
}

}  // namespace kivo::time
