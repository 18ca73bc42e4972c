#pragma once
// A reader of ZIP archives: finds the end record, loads the central
// directory and extracts single entries (stored or deflated, optionally
// with the traditional PKWARE encryption) into a byte sink, inflating with a
// decoder of its own and checking each entry's CRC-32. No writer exists.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_filesystem2.h"
#include "kivo_stream.h"
#include "kivo_string.h"

namespace kivo::file_archive::zip {

// A sink over memory taking at most limit bytes.
class memory_sink final : public serializer {
 public:
  explicit memory_sink(int64_t limit = 0x7FFFFFFF) noexcept : limit_(limit) {}
  seekable* as_seekable() override { return nullptr; }
  int32_t write(array_const_ref<uint8_t> bytes) override;
  int64_t available() override { return limit_ - bytes.size(); }
  array<uint8_t> bytes;

 private:
  int64_t limit_;
};

// Writes a new file (an existing one is replaced); the file is removed when
// the sink is destroyed before keep() was called, so a failed extraction
// leaves nothing behind.
class file_sink final : public serializer {
 public:
  explicit file_sink(c_wstring_const_ref path);
  ~file_sink() override;
  bool is_open() const noexcept { return h_.valid(); }
  seekable* as_seekable() override { return nullptr; }
  int32_t write(array_const_ref<uint8_t> bytes) override;
  int64_t available() override { return h_.valid() ? unknown_length : 0; }
  // Closes the file and keeps it; false when closing failed.
  bool keep();

 private:
  wstring path_;
  filesystem2::file::handle h_;
};

struct end_record {
  uint16_t this_disk = 0, directory_disk = 0, entries_on_disk = 0, total_entries = 0;
  uint32_t directory_size = 0, directory_offset = 0;
  string comment;
};

struct entry {
  uint16_t version_made_by = 0, version_needed = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc32 = 0, compressed_size = 0, uncompressed_size = 0;
  uint16_t disk_start = 0, internal_attributes = 0;
  uint32_t external_attributes = 0, local_header_offset = 0;
  string name;     // raw bytes as stored: never use as a path unchecked
  string comment;
};

// The entry's name as a relative path with '/' between its parts, for a
// caller that writes entries to disk: false for an empty name, an absolute
// path, a drive letter, a backslash, a NUL, an empty part or a "." or ".."
// part. A folder entry's trailing '/' is dropped.
bool checked_relative_path(const entry& e, string& out);

class reader {
 public:
  reader() = default;
  ~reader();
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // Opens the file for reading (others may read) and the archive in it.
  bool open(c_wstring_const_ref path);
  // A seekable source that must stay alive while the reader uses it.
  bool open(deserializer& source);
  void close();
  // Writes the entry's bytes to the sink: true when all was written and the
  // CRC-32 matched. Output stops at the entry's declared uncompressed size.
  bool extract(const entry& e, serializer& sink);

  array<auto_ptr<entry>> entries;
  string password;  // for entries with the traditional encryption

 private:
  deserializer* source_ = nullptr;
  seekable* seek_ = nullptr;
  auto_ptr<end_record> end_;
  auto_ptr<deserializer> owned_source_;
};

namespace hidden {
// Raw DEFLATE (RFC 1951) of input into the sink through a 32 KiB window;
// fails when the output would exceed limit bytes. crc receives the CRC-32
// of the output.
bool inflate(array_const_ref<uint8_t> input, serializer& sink, int64_t limit, uint32_t& crc);
}  // namespace hidden

}  // namespace kivo::file_archive::zip
