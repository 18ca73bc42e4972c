#pragma once
// Incidents: the log statements of the system.
//
// A log statement begins a report with a severity, a location and a code.
// Whether anything is built is decided there, by the filters of the
// registered consumers (kivo_incident_dispatch.h): with nobody interested
// the report stays empty and the statement costs one test:
//
//   if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
//     r.append_message("kivo::thing::method\nWhat happened");
//     r.add_field("Path", path_text);
//   }
//
// The entry is submitted when the report ends.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_format.h"
#include "kivo_location.h"
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace kivo::incident {

enum severity_type : int32_t {
  request_only = 0,
  debug_severity = 1,
  info_severity = 2,
  warning_severity = 3,
  error_severity = 4,
  bug_severity = 5,
};
// "Request Only", "Debug", "Info", "Warning", "Error", "Bug"; "???" otherwise.
string_ref severity_name(int32_t severity);

// The namer of codes; one process-wide instance per family, compared by address.
class domain {
 public:
  domain() = default;
  domain(const domain&) = delete;
  domain& operator=(const domain&) = delete;
  virtual ~domain();
  virtual string_ref name() const = 0;
  // Appends the text of a code: by default "NAME(7)".
  virtual void describe(int32_t code, string& out) const;
};

namespace general {
enum : int32_t { message_code = 0, busy_code = 1 };
class _domain final : public incident::domain {
 public:
  string_ref name() const override;                       // "GENERAL"
  void describe(int32_t code, string& out) const override;  // "Message", "Busy Code", "???"
};
const _domain& domain() noexcept;
}  // namespace general

struct code {
  int32_t value = 0;
  const incident::domain* domain = &general::domain();
  bool is_default() const noexcept { return value == 0 && domain == &general::domain(); }
};

struct field {
  stable_string name;
  stable_string value;
};

struct entry {
  string origin;
  string correlation_id;
  int64_t time = 0;  // Unix microseconds, UTC
  int32_t severity = info_severity;
  incident::code code;
  string message;
  array<field> fields;  // in the order of their first addition; names unique
  string attachment;

  // Replaces the value of the field with this name, or appends the field.
  void set_field(string_ref name, string_ref value);
  // The value of a field, or null.
  const stable_string* find_field(string_ref name) const;

  // Appends the text form; previous (optional) adds the time since it,
  // omit_time leaves the time line empty.
  void format(string& out, const entry* previous = nullptr, bool omit_time = false) const;
};

// The origin text of a location: file name (after the last '\' or '/'), ':', line.
void append_origin(string& out, const location& at);

// What a filter sees of an entry.
struct filter_input {
  string_ref origin;
  const string* correlation_id;
  int32_t severity;
  incident::code code;
};

// Bits of a filter's answer.
using filter_result = uint32_t;
enum : filter_result {
  wants_tap = 1,        // build the entry for the tap
  wants_dispatch = 2,   // queue it for the consumers
  wants_persistent = 4  // also write it to the persistent log file
};

namespace hidden {
class log;
}  // namespace hidden

class report {
 public:
  static report request_only(const location& at, string correlation_id = string(), incident::code c = {});
  static report debug(const location& at, string correlation_id = string(), incident::code c = {});
  static report info(const location& at, string correlation_id = string(), incident::code c = {});
  static report warning(const location& at, string correlation_id = string(), incident::code c = {});
  static report error(const location& at, string correlation_id = string(), incident::code c = {});
  static report bug(const location& at, string correlation_id = string(), incident::code c = {});
  static report make(int32_t severity, const location& at, string correlation_id = string(), incident::code c = {});

  report(report&& o) noexcept;
  report(const report&) = delete;
  report& operator=(const report&) = delete;
  report& operator=(report&&) = delete;
  ~report() { submit(); }

  // Each is a no-op when entry is empty.
  report& append_message(string_ref text);
  report& append_message(const char* text) { return append_message(string_ref(text)); }
  report& append_message(int64_t value);
  report& add_field(string_ref name, string_ref value);
  report& add_field(string_ref name, const char* value) { return add_field(name, string_ref(value)); }
  report& add_field(string_ref name, int32_t value);
  report& add_field(string_ref name, int64_t value);
  report& add_field(string_ref name, wstring_ref value);  // written as UTF-8
  report& append_attachment(string_ref text);

  // Any other value goes through the formatter under "%{}".
  template <class T>
  report& append_message(const T& value) {
    if (entry) append_formatted(entry->message, "%{}", value);
    return *this;
  }
  template <class T>
  report& add_field(string_ref name, const T& value) {
    if (!entry) return *this;
    scratch.clear();
    append_formatted(scratch, "%{}", value);
    return add_field(name, string_ref(scratch));
  }
  template <class T>
  report& append_attachment(const T& value) {
    if (entry) append_formatted(entry->attachment, "%{}", value);
    return *this;
  }
  template <class T>
  report& operator<<(const T& value) {
    return append_message(value);
  }

  // Hands the entry on (tap, persistent file, dispatch) and releases the log.
  // Runs once; the destructor calls it.
  void submit();

  auto_ptr<incident::entry> entry;
  uint32_t wants = 0;
  hidden::log* log = nullptr;
  string scratch;
  bool persist = false;
  bool discard = false;

 private:
  report() = default;
};

}  // namespace kivo::incident
