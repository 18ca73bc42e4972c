#pragma once
// A writer of gzip-compressed tar archives (old tar layout, one gzip
// member). Entries are files on disk, byte buffers, texts or byte sources;
// `write` streams them through 16 KiB buffers on the calling thread and
// reports failures as error entries, never by raising.
#include <cstdint>
#include <mutex>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_error.h"
#include "kivo_filesystem2.h"
#include "kivo_message.h"
#include "kivo_optional.h"
#include "kivo_shared_ptr.h"
#include "kivo_stream.h"
#include "kivo_string.h"

namespace kivo::file_archive::tar {

// The reading side of an entry: read returns the count, 0 at the end;
// errors found on the way go to `errors`.
class writer_input_source {
 public:
  virtual ~writer_input_source();
  virtual int32_t read(array_ref<uint8_t> buffer) = 0;
  error_stack errors;
};

class writer_file_entry {
 public:
  filesystem2::path name;
  // One of: a file path, an owned source, an owned byte array, a text.
  enum kind_type : uint8_t { file = 0, stream = 1, bytes = 2, text = 3, empty = 4 };
  kind_type kind = empty;
  filesystem2::path file_path;
  deserializer2 source;
  array<uint8_t> data;
  string text_data;
  int64_t size = 0;
};

class writer {
 public:
  enum state_type : int32_t { idle = 0, writing = 1, written = 2, failed = 3 };
  static constexpr int64_t max_entry_size = 8589934591LL;  // 11 octal digits
  static constexpr int32_t max_name_bytes = 99;

  struct shared_info {
    std::mutex lock;  // guards every field below
    filesystem2::path current_entry;
    int64_t total = 0;
    int64_t processed = 0;
    int64_t compressed = 0;
    array<writer_file_entry> entries;
    optional<filesystem2::path> output;
    int32_t overwrite = 0;
    error_stack errors;
  };

  writer() = default;
  ~writer() = default;
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Only while idle; otherwise nothing happens.
  void add(const filesystem2::path& name, const filesystem2::path& file);
  void add(const filesystem2::path& name, array<uint8_t> bytes);
  void add(const filesystem2::path& name, string text);
  // The stream's remaining() is the entry's size.
  void add(const filesystem2::path& name, deserializer2 source);

  // Only while idle: writes the archive, then the state is written or failed.
  // An existing output file is replaced only when overwrite is 1.
  void write(const optional<filesystem2::path>& output, int32_t overwrite);
  // In the failed state, copies the errors into target.
  void errors(error_stack& target) const;
  int32_t state() const noexcept { return state_; }
  // Progress, read under shared()->lock.
  const shared_ptr<shared_info>& shared() const noexcept { return shared_; }

  // Posted whenever the state changes, if the owner put a message in it.
  message::holder state_changed;

 private:
  writer_file_entry& new_entry(const filesystem2::path& name);
  void set_state(int32_t s);

  int32_t state_ = idle;
  shared_ptr<shared_info> shared_;
};

}  // namespace kivo::file_archive::tar
