#pragma once
// A reader of ZIP archives: finds the end record, loads the central
// directory and extracts single entries (stored or deflated, optionally
// with the traditional PKWARE encryption) into a byte sink, inflating with a
// decoder of its own and checking each entry's CRC-32. No writer exists.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_filesystem2.h"
#include "kivo_string.h"

namespace kivo::file_archive::zip {

// A seekable byte source. read returns the count (0 at the end); seek
// returns the new position (negative on failure).
class byte_source {
 public:
  virtual ~byte_source();
  virtual int32_t read(array_ref<uint8_t> buffer) = 0;
  virtual int64_t seek_from_start(int64_t position) = 0;
  virtual int64_t seek_from_current(int64_t offset) = 0;
  virtual int64_t seek_from_end(int64_t offset) = 0;
};

// Where extracted bytes go. write returns the count taken.
class byte_sink {
 public:
  virtual ~byte_sink();
  virtual int32_t write(array_const_ref<uint8_t> bytes) = 0;
  // The most bytes the sink can still take.
  virtual int64_t available() = 0;
};

class memory_source final : public byte_source {
 public:
  explicit memory_source(array_const_ref<uint8_t> bytes) noexcept : bytes_(bytes) {}
  int32_t read(array_ref<uint8_t> buffer) override;
  int64_t seek_from_start(int64_t position) override;
  int64_t seek_from_current(int64_t offset) override { return seek_from_start(position_ + offset); }
  int64_t seek_from_end(int64_t offset) override { return seek_from_start(bytes_.count() + offset); }

 private:
  array_const_ref<uint8_t> bytes_;
  int64_t position_ = 0;
};

class memory_sink final : public byte_sink {
 public:
  explicit memory_sink(int64_t limit = 0x7FFFFFFF) noexcept : limit_(limit) {}
  int32_t write(array_const_ref<uint8_t> bytes) override;
  int64_t available() override { return limit_ - bytes.size(); }
  array<uint8_t> bytes;

 private:
  int64_t limit_;
};

// Writes a new file (an existing one is replaced); the file is removed when
// the sink is destroyed before keep() was called.
class file_sink final : public byte_sink {
 public:
  explicit file_sink(c_wstring_const_ref path);
  ~file_sink() override;
  bool is_open() const noexcept { return h_.valid(); }
  int32_t write(array_const_ref<uint8_t> bytes) override;
  int64_t available() override { return h_.valid() ? INT64_MAX : 0; }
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
  // The source must stay alive while the reader uses it.
  bool open(byte_source& source);
  void close();
  // Writes the entry's bytes to the sink: true when all was written and the
  // CRC-32 matched. Output stops at the entry's declared uncompressed size.
  bool extract(const entry& e, byte_sink& sink);

  array<auto_ptr<entry>> entries;
  string password;  // for entries with the traditional encryption

 private:
  byte_source* source_ = nullptr;
  auto_ptr<end_record> end_;
  auto_ptr<byte_source> owned_source_;
};

namespace hidden {
// Raw DEFLATE (RFC 1951) of input into the sink through a 32 KiB window;
// fails when the output would exceed limit bytes. crc receives the CRC-32
// of the output.
bool inflate(array_const_ref<uint8_t> input, byte_sink& sink, int64_t limit, uint32_t& crc);
}  // namespace hidden

}  // namespace kivo::file_archive::zip
