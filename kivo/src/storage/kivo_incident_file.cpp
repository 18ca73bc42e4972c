#include "kivo_incident_file.h"

#include "kivo_convert.h"
#include "kivo_critical_section.h"

namespace kivo::incident {

namespace persistent_file {
namespace {

struct state {
  critical_section lock;
  bool busy = false;
  filesystem2::path path;
};

state& the_state() {
  static auto* s = new state();  // kept until the process ends
  return *s;
}

void write_at(filesystem2::file::handle& h, int64_t offset, const char* data, int32_t size) {
  filesystem2::file::seek(h, offset);
  while (size > 0) {
    int32_t n = filesystem2::file::write(h, data, size);
    data += n;
    size -= n;
  }
}

void write_header(filesystem2::file::handle& h, int32_t offset) {
  char header[header_size];
  auto hex = convert::to_hex_text(uint32_t(offset));
  string_ref digits = hex.ref();
  int32_t pad = header_size - digits.size();
  for (int32_t i = 0; i < header_size; ++i) header[i] = i < pad ? '0' : digits[i - pad];
  write_at(h, 0, header, header_size);
}

// Appends text to the ring behind the offset in the header.
void write_ring(filesystem2::file::handle& h, string_ref text) {
  namespace f = filesystem2::file;
  const int64_t size = f::size(h);
  int64_t v = 0;
  bool fresh = size == 0;
  if (!fresh) {
    char header[header_size] = {};
    f::seek(h, 0);
    int32_t got = size >= header_size ? f::read(h, header, header_size) : 0;
    string_ref rest;
    if (size < header_size || size > max_size || got != header_size ||
        !convert::parse_hex_int(v, 0, 0x7FFFFFFF, string_ref(header, header_size), &rest) || !rest.empty() ||
        v < header_size || v > size) {
      f::seek(h, 0);
      f::truncate(h);
      fresh = true;
    }
  }
  if (fresh) {
    write_header(h, header_size);
    v = header_size;
  }
  string_ref kept = text.last(max_size - header_size);
  const int32_t c = kept.size();
  int32_t next;
  if (v + c > max_size) {
    const int32_t first = int32_t(max_size - v);
    if (first > 0) write_at(h, v, kept.data(), first);
    write_at(h, header_size, kept.data() + first, c - first);
    next = header_size + (c - first);
  } else {
    write_at(h, v, kept.data(), c);
    next = int32_t(v + c);
  }
  write_header(h, next);
  f::flush(h);
}

}  // namespace

void set_path(const filesystem2::path& p) {
  state& s = the_state();
  critical_section_lock lock(s.lock);
  s.path = p;
  set_writer(&write);
}

void write(const entry& e) {
  state& s = the_state();
  critical_section_lock lock(s.lock);
  if (s.busy || s.path.empty()) return;
  s.busy = true;
  try {
    string text;
    e.format(text);
    namespace f = filesystem2::file;
    const wstring native = s.path.native();
    constexpr int32_t mode = f::mode_open_always | f::mode_read | f::mode_write | f::mode_share_read | f::mode_share_write;
    f::open_result opened;
    f::handle h = f::try_open(native, mode, &opened);
    if (!h && opened.code == f::open_result::not_found) {
      int32_t created = 0;
      filesystem2::folder::create_parents(s.path, &created);
      if (created == 0) h = f::try_open(native, mode, &opened);
    }
    if (h) write_ring(h, text);
  } catch (...) {
    // A log file that cannot be written must not stop the statement.
  }
  s.busy = false;
}

}  // namespace persistent_file
}  // namespace kivo::incident
