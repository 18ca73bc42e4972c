#include "kivo_incident.h"

#include <algorithm>
#include <string.h>

#include <cstring>

#include "kivo_charset.h"
#include "kivo_format.h"
#include "kivo_incident_dispatch.h"
#include "kivo_time.h"
#include "platform/clock.h"

namespace kivo::incident {
namespace {

// Writes v with at least `digits` digits right to left, ending before
// `end`; returns where the digits begin.
char* put_padded(char* end, int64_t v, int digits) {
  char* p = end;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v > 0 || end - p < digits);
  return p;
}

// 'YYYY-MM-DDThh:mm:ss.sssZ (<micro>)' of Unix microseconds. The time
// module's text forms raise before 1601 and keep four year digits, while an
// entry may carry any time (one read back from a damaged file, say): only
// its calendar is shared here. Written right to left into one buffer and
// appended at once (every log line carries it).
void append_time_line(string& out, int64_t micro) {
  // Floor divisions that hold down to INT64_MIN.
  int64_t ms = micro / 1000 - (micro % 1000 < 0);
  int64_t days = ms / 86400000 - (ms % 86400000 < 0);
  int64_t in_day = ms - days * 86400000;
  int64_t y, m, d;
  kivo::hidden::civil_from_days(days, y, m, d);
  char buf[128];
  char* const end = buf + sizeof buf;
  char* p = end;
  *--p = ')';
  // Two digits a step: the count has 16 digits, each step a division.
  static constexpr char pairs[] =
      "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
      "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";
  uint64_t u = micro < 0 ? 0 - static_cast<uint64_t>(micro) : static_cast<uint64_t>(micro);
  while (u >= 100) {
    const uint64_t pair = u % 100 * 2;
    u /= 100;
    *--p = pairs[pair + 1];
    *--p = pairs[pair];
  }
  if (u >= 10) {
    *--p = pairs[u * 2 + 1];
    *--p = pairs[u * 2];
  } else {
    *--p = char('0' + u);
  }
  if (micro < 0) *--p = '-';
  *--p = '(';
  *--p = ' ';
  *--p = 'Z';
  p = put_padded(p, in_day % 1000, 3);
  *--p = '.';
  p = put_padded(p, in_day / 1000 % 60, 2);
  *--p = ':';
  p = put_padded(p, in_day / 60000 % 60, 2);
  *--p = ':';
  p = put_padded(p, in_day / 3600000, 2);
  *--p = 'T';
  p = put_padded(p, d, 2);
  *--p = '-';
  p = put_padded(p, m, 2);
  *--p = '-';
  p = put_padded(p, y, 4);
  out.append(string_ref(p, int32_t(end - p)));
}

// Appends text's lines, the first as is, every further one on a new line
// indented by indent spaces.
void append_indented(string& out, string_ref text, int32_t indent) {
  int32_t start = 0;
  for (;;) {
    int32_t nl = text.find('\n', start);
    if (nl == npos) {
      out.append(text.sub(start));
      return;
    }
    out.append(text.sub(start, nl - start)).append('\n').append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

string_ref severity_name(int32_t severity) {
  switch (severity) {
    case request_only: return "Request Only";
    case debug_severity: return "Debug";
    case info_severity: return "Info";
    case warning_severity: return "Warning";
    case error_severity: return "Error";
    case bug_severity: return "Bug";
    default: return "???";
  }
}

domain::~domain() = default;

void domain::describe(int32_t code, string& out) const {
  out.append(name()).append('(');
  kivo::hidden::append_decimal(out, code);
  out.append(')');
}

namespace general {
string_ref _domain::name() const { return "GENERAL"; }
void _domain::describe(int32_t code, string& out) const {
  out.append(code == message_code ? "Message" : code == busy_code ? "Busy Code" : "???");
}
const _domain& domain() noexcept {
  static const _domain instance;
  return instance;
}
}  // namespace general

void entry::set_field(string_ref name, string_ref value) {
  stable_string interned(value);
  for (field& f : fields) {
    if (f.name.ref() == name) {
      f.value = std::move(interned);
      return;
    }
  }
  fields.push_back(field{stable_string(name), std::move(interned)});
}

const stable_string* entry::find_field(string_ref name) const {
  for (const field& f : fields)
    if (f.name.ref() == name) return &f.value;
  return nullptr;
}

void entry::format(string& out, const entry* previous, bool omit_time) const {
  const bool full = !(code.is_default() && severity == debug_severity);
  int32_t w = 0;
  for (const field& f : fields)
    if (f.name.length() > w) w = f.name.length();
  if (!correlation_id.empty() && w < 14) w = 14;

  if (full) {
    out.append(severity_name(severity)).append('\n');
    if (!code.is_default()) {
      code.domain->describe(code.value, out);
      out.append('\n');
    }
  }
  if (!omit_time) {
    append_time_line(out, time);
    if (previous != nullptr) {
      // Milliseconds in the formatter's signed fixed form: "+12.0", "+0.0".
      const float delta = float(double(time - previous->time) / 1000.0);
      out.append(" (");
      formatter::append_float(out, delta, "+f");
      out.append(" ms)");
    }
  }
  out.append('\n');
  if (full && !origin.empty()) out.append("Origin: ").append(origin).append('\n');
  if (!message.empty()) out.append(message).append('\n');
  if (!correlation_id.empty()) {
    out.append(w - 14, ' ').append("Correlation Id: ");
    append_indented(out, correlation_id, w + 2);
    out.append('\n');
  }
  for (const field& f : fields) {
    out.append(w - f.name.length(), ' ').append(f.name.ref()).append(": ");
    append_indented(out, f.value.ref(), w + 2);
    out.append('\n');
  }
  if (!attachment.empty()) out.append(attachment).append('\n');
  out.append('\n');
}

void append_origin(string& out, const location& at) {
  out.append(at.file_name()).append(':');
  kivo::hidden::append_decimal(out, at.line);
}

namespace {

// The origin text on the stack: the decision must not allocate.
struct origin_buffer {
  char text[128];
  int32_t size = 0;
  explicit origin_buffer(const location& at) {
    // The file name after the last separator: the last '/', then any '\\'
    // after it.
    const char* file = at.file;
    const size_t length = std::strlen(file);
    const char* name = file;
    if (const void* slash = memrchr(file, '/', length)) name = static_cast<const char*>(slash) + 1;
    if (const void* back = memrchr(name, '\\', length - size_t(name - file)))
      name = static_cast<const char*>(back) + 1;
    const size_t take = std::min<size_t>(length - size_t(name - file), 96);
    std::memcpy(text, name, take);
    size = int32_t(take);
    text[size++] = ':';
    char digits[12];
    int32_t n = 0;
    int64_t line = at.line < 0 ? -int64_t(at.line) : at.line;
    do {
      digits[n++] = char('0' + line % 10);
      line /= 10;
    } while (line > 0);
    if (at.line < 0) text[size++] = '-';
    while (n > 0) text[size++] = digits[--n];
  }
  string_ref ref() const { return string_ref(text, size); }
};

}  // namespace

report report::make(int32_t severity, const location& at, string correlation_id, incident::code c) {
  report r;
  origin_buffer origin(at);
  filter_input input{origin.ref(), &correlation_id, severity, c};
  r.log = hidden::retain_if_exists(input, r.wants);
  if (r.log == nullptr) return r;
  // The clock is read once the entry is wanted: a refused statement costs
  // the decision alone.
  const int64_t now = platform::realtime_ns() / 1000;
  auto* e = new (std::nothrow) incident::entry();
  if (e == nullptr) return r;
  r.entry.reset(e);
  e->origin = origin.ref();
  e->correlation_id = std::move(correlation_id);
  e->time = now;
  e->severity = severity;
  e->code = c;
  return r;
}

report report::request_only(const location& at, string id, incident::code c) { return make(0, at, std::move(id), c); }
report report::debug(const location& at, string id, incident::code c) { return make(1, at, std::move(id), c); }
report report::info(const location& at, string id, incident::code c) { return make(2, at, std::move(id), c); }
report report::warning(const location& at, string id, incident::code c) { return make(3, at, std::move(id), c); }
report report::error(const location& at, string id, incident::code c) { return make(4, at, std::move(id), c); }
report report::bug(const location& at, string id, incident::code c) { return make(5, at, std::move(id), c); }

report::report(report&& o) noexcept
    : entry(std::move(o.entry)),
      wants(o.wants),
      log(o.log),
      scratch(std::move(o.scratch)),
      persist(o.persist),
      discard(o.discard) {
  o.log = nullptr;
  o.wants = 0;
}

report& report::append_message(string_ref text) {
  if (entry) entry->message.append(text);
  return *this;
}

report& report::append_message(int64_t value) {
  if (entry) kivo::hidden::append_decimal(entry->message, value);
  return *this;
}

report& report::add_field(string_ref name, string_ref value) {
  if (entry) entry->set_field(name, value);
  return *this;
}

report& report::add_field(string_ref name, int32_t value) { return add_field(name, int64_t(value)); }

report& report::add_field(string_ref name, int64_t value) {
  if (!entry) return *this;
  scratch.clear();
  kivo::hidden::append_decimal(scratch, value);
  entry->set_field(name, scratch);
  return *this;
}

report& report::add_field(string_ref name, wstring_ref value) {
  if (!entry) return *this;
  scratch.clear();
  str::from_wide(scratch, value);
  entry->set_field(name, scratch);
  return *this;
}

report& report::append_attachment(string_ref text) {
  if (entry) entry->attachment.append(text);
  return *this;
}

void report::submit() {
  if (log == nullptr) return;
  hidden::log* l = log;
  log = nullptr;
  hidden::submit(*this, l);
  entry.reset();
}

}  // namespace kivo::incident
