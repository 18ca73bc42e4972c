#include "kivo_zip_reader.h"

#include <cstring>

#include "kivo_exception.h"
#include "kivo_hash_crc32.h"
#include "kivo_memory.h"
#include "kivo_stream_file.h"

namespace kivo::file_archive::zip {

namespace fs = filesystem2;

int32_t memory_sink::write(array_const_ref<uint8_t> b) {
  const int64_t room = available();
  const int32_t n = room < b.count() ? int32_t(room < 0 ? 0 : room) : b.count();
  bytes.append(b.first(n));
  return n;
}

file_sink::file_sink(c_wstring_const_ref path) : path_(path) {
  h_ = fs::file::try_open(path, fs::file::mode_create_always | fs::file::mode_write);
}

file_sink::~file_sink() {
  if (h_.valid()) {
    fs::file::close(h_);
    int32_t ignored = 0;
    fs::remove(path_, &ignored);
  }
}

int32_t file_sink::write(array_const_ref<uint8_t> bytes) {
  if (!h_.valid()) return 0;
  try {
    return fs::file::write(h_, bytes.data(), bytes.count());
  } catch (const exception&) {
    return 0;
  }
}

bool file_sink::keep() { return h_.valid() && fs::file::close(h_) == 0; }

namespace {

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool read_exact(deserializer& s, uint8_t* p, int32_t n) {
  while (n > 0) {
    const int32_t got = s.read(array_ref<uint8_t>(p, n));
    if (got <= 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

bool read_text(deserializer& s, string& out, int32_t n) {
  out.resize(n);
  return n == 0 || read_exact(s, reinterpret_cast<uint8_t*>(out.data()), n);
}

// The traditional PKWARE stream cipher.
class pkware_keys {
 public:
  explicit pkware_keys(string_ref password) {
    for (char c : password) update(uint8_t(c));
  }
  ~pkware_keys() { secure_wipe(keys_, sizeof(keys_)); }
  uint8_t decrypt(uint8_t c) {
    const uint32_t t = (keys_[2] | 2) & 0xFFFF;
    const uint8_t plain = uint8_t(c ^ uint8_t((t * (t ^ 1)) >> 8));
    update(plain);
    return plain;
  }

 private:
  static uint32_t crc_step(uint32_t crc, uint8_t b) {
    static const struct table {
      uint32_t v[256];
      table() {
        for (uint32_t i = 0; i < 256; ++i) {
          uint32_t c = i;
          for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
          v[i] = c;
        }
      }
    } t;
    return t.v[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  void update(uint8_t b) {
    keys_[0] = crc_step(keys_[0], b);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = crc_step(keys_[2], uint8_t(keys_[1] >> 24));
  }
  uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

// Stored data through the same output discipline as the decoder.
bool copy_stored(array_const_ref<uint8_t> data, serializer& sink, int64_t limit, uint32_t& crc_out) {
  if (data.count() > limit) return false;
  hash::crc32 crc;
  for (int32_t at = 0; at < data.count(); at += 32768) {
    const array_const_ref<uint8_t> part = data.sub(at, 32768);
    crc.put(part);
    if (sink.write(part) != part.count()) return false;
  }
  crc_out = crc.finish();
  return true;
}

}  // namespace

bool checked_relative_path(const entry& e, string& out) {
  string_ref name = e.name.ref();
  if (name.empty() || name[0] == '/' || name.contains('\\') || name.contains('\0')) return false;
  if (name.count() >= 2 && name[1] == ':') return false;  // drive letter
  if (name.back() == '/') name = name.first(name.count() - 1);
  if (name.empty()) return false;
  int32_t start = 0;
  while (start <= name.count()) {
    int32_t slash = name.find('/', start);
    if (slash == npos) slash = name.count();
    const string_ref part = name.sub(start, slash - start);
    if (part.empty() || part == string_ref(".") || part == string_ref("..")) return false;
    start = slash + 1;
  }
  out.assign(name);
  return true;
}

reader::~reader() { close(); }

void reader::close() {
  end_.reset();
  entries.clear();
  password.clear();
  source_ = nullptr;
  seek_ = nullptr;
  owned_source_.reset();
}

bool reader::open(c_wstring_const_ref path) {
  fs::file::handle h = fs::file::try_open(path, fs::file::mode_open_existing | fs::file::mode_read | fs::file::mode_share_read);
  if (!h.valid()) return false;
  auto_ptr<deserializer> source(new fs::file::deserializer_<fs::file::handle>(static_cast<fs::file::handle&&>(h)));
  if (!open(*source)) return false;
  owned_source_ = static_cast<auto_ptr<deserializer>&&>(source);
  return true;
}

bool reader::open(deserializer& source) {
  close();
  auto fail = [&] {
    close();
    return false;
  };
  seekable* seek = source.as_seekable();
  if (!seek) return false;
  const int64_t size = seek->seek_from_end(0);
  if (size < 4) return fail();
  uint8_t buf[46];
  int64_t p = size - 4;
  for (;; --p) {
    if (p < 1) return fail();  // a match at 0 is never taken
    if (seek->seek_from_start(p) != p || !read_exact(source, buf, 4)) return fail();
    if (le32(buf) == 0x06054B50u) break;
  }
  if (!read_exact(source, buf, 18)) return fail();
  auto_ptr<end_record> end(new end_record());
  end->this_disk = le16(buf);
  end->directory_disk = le16(buf + 2);
  end->entries_on_disk = le16(buf + 4);
  end->total_entries = le16(buf + 6);
  end->directory_size = le32(buf + 8);
  end->directory_offset = le32(buf + 12);
  if (!read_text(source, end->comment, le16(buf + 16))) return fail();
  if (end->this_disk != 0 || end->directory_disk != 0 || end->entries_on_disk != end->total_entries) return fail();
  if (seek->seek_from_start(end->directory_offset) != int64_t(end->directory_offset)) return fail();
  for (int i = 0; i < end->total_entries; ++i) {
    if (!read_exact(source, buf, 46) || le32(buf) != 0x02014B50u) return fail();
    auto_ptr<entry> e(new entry());
    e->version_made_by = le16(buf + 4);
    e->version_needed = le16(buf + 6);
    e->flags = le16(buf + 8);
    e->method = le16(buf + 10);
    e->time = le16(buf + 12);
    e->date = le16(buf + 14);
    e->crc32 = le32(buf + 16);
    e->compressed_size = le32(buf + 20);
    e->uncompressed_size = le32(buf + 24);
    const int32_t name_length = le16(buf + 28), extra_length = le16(buf + 30), comment_length = le16(buf + 32);
    e->disk_start = le16(buf + 34);
    e->internal_attributes = le16(buf + 36);
    e->external_attributes = le32(buf + 38);
    e->local_header_offset = le32(buf + 42);
    if (!read_text(source, e->name, name_length)) return fail();
    const int64_t here = seek->seek_from_current(0);
    if (here < 0 || seek->seek_from_current(extra_length) != here + extra_length) return fail();
    if (!read_text(source, e->comment, comment_length)) return fail();
    entries.push_back(static_cast<auto_ptr<entry>&&>(e));
  }
  end_ = static_cast<auto_ptr<end_record>&&>(end);
  source_ = &source;
  seek_ = seek;
  return true;
}

bool reader::extract(const entry& e, serializer& sink) {
  if (!source_) return false;
  if (e.compressed_size >= 0x80000000u) return false;
  if (int64_t(e.uncompressed_size) > sink.available()) return false;
  if (e.method != 0 && e.method != 8) return false;
  const bool encrypted = e.flags & 1;
  if (encrypted && password.empty()) return false;
  uint8_t buf[30];
  if (seek_->seek_from_start(e.local_header_offset) != int64_t(e.local_header_offset)) return false;
  if (!read_exact(*source_, buf, 30) || le32(buf) != 0x04034B50u) return false;
  const int64_t skip = int64_t(le16(buf + 26)) + le16(buf + 28);
  const int64_t here = seek_->seek_from_current(0);
  if (here < 0 || seek_->seek_from_current(skip) != here + skip) return false;
  // The declared size must fit in what the archive still holds: a forged
  // directory must not make the reader allocate for bytes that are not there.
  const int64_t data_start = here + skip;
  const int64_t archive_end = seek_->seek_from_end(0);
  if (archive_end < data_start || int64_t(e.compressed_size) > archive_end - data_start ||
      seek_->seek_from_start(data_start) != data_start)
    return false;

  // Read in bounded pieces: the buffer grows only with bytes actually read.
  array<uint8_t> data;  // wiped when released
  constexpr int32_t piece = 16384;
  uint8_t chunk[piece];
  for (int32_t left = int32_t(e.compressed_size); left > 0;) {
    const int32_t n = left < piece ? left : piece;
    if (!read_exact(*source_, chunk, n)) {
      secure_wipe(chunk, sizeof chunk);
      return false;
    }
    data.append(array_const_ref<uint8_t>(chunk, n));
    left -= n;
  }
  secure_wipe(chunk, sizeof chunk);
  array_const_ref<uint8_t> payload = data;
  if (encrypted) {
    if (data.size() < 12) return false;
    pkware_keys keys(password);
    for (auto& b : data.mut()) b = keys.decrypt(b);
    payload = payload.skip(12);
  }
  // Output stops at the declared size: a forged directory cannot make an
  // entry fill the disk.
  uint32_t crc = 0;
  const bool decoded = e.method == 0 ? copy_stored(payload, sink, e.uncompressed_size, crc)
                                     : hidden::inflate(payload, sink, e.uncompressed_size, crc);
  return decoded && crc == e.crc32;
}

}  // namespace kivo::file_archive::zip
