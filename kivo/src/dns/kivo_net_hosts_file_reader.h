#pragma once
// The hosts-file reader: turns the system hosts file into name-to-address
// entries for the communicator's name resolution. It keeps no entries of
// its own: `reload` fills the caller's array, and leaves it as it was when
// the file has not changed since the last read or cannot be loaded. A
// reload of an unchanged file costs one attribute query.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_net_address.h"
#include "kivo_string.h"

namespace kivo::network {

// Appends the path of the system hosts file.
void default_hosts_file_path(wstring& out);

class hosts_file_reader {
 public:
  enum reload_result : int32_t {
    loaded = 0,     // the entries are exactly the file's (or cleared: empty path)
    unchanged = 1,  // same modification time as the last read; nothing read
    failed = 2,     // the file could not be opened or read; entries untouched
  };

  // Files of this size or larger are refused ("File too large.").
  static constexpr int64_t max_file_size = 10 * 1024 * 1024;

  // Synchronous; failures are logged, never raised.
  void reload(reload_result& result, array<address>& entries, wstring_ref path);

  // Parses hosts-file bytes: per line the address column and the first
  // name; comments, blank lines and lines without a name or a valid
  // address are skipped. Appends to the entries.
  static void parse(string_ref text, array<address>& entries);

 private:
  wstring path_;
  int64_t last_modified_ = 0;  // Unix microseconds when last opened; 0 none
};

}  // namespace kivo::network
