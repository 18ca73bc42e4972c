#pragma once
// Stand-in for the system's file API (CreateFile, ReadFile, WriteFile,
// SetFilePointerEx, GetFileInformationByHandle, SetEndOfFile,
// FlushFileBuffers, SetFileTime, GetFileAttributes(Ex), CopyFile,
// MoveFileEx, DeleteFile, CreateDirectory, RemoveDirectory,
// FindFirstFile/FindNextFile/FindClose) over file descriptors.
//
// Paths are UTF-8 in the Windows form the foundation writes: '\' and '/'
// both separate. Failing calls return false (or an invalid handle) and
// record a Windows error number as the thread's last error
// (platform/system_error.h), keeping the errno for the message text.
//
// New files are created 0600 and folders 0700: settings, keys and databases
// live in them. Share modes are honoured between the handles this process
// opened: an open whose access the other handles do not share, or whose own
// sharing excludes theirs, fails with a sharing violation (32), as the
// system does; other processes are not checked.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::file {

using handle = int;
constexpr handle invalid_handle = -1;

// Desired access.
constexpr uint32_t generic_read = 0x80000000u;
constexpr uint32_t generic_write = 0x40000000u;
constexpr uint32_t write_attributes = 0x00000100u;
// Share mode.
constexpr uint32_t share_read = 1;
constexpr uint32_t share_write = 2;
constexpr uint32_t share_delete = 4;
// Creation disposition.
constexpr uint32_t create_new = 1;
constexpr uint32_t create_always = 2;
constexpr uint32_t open_existing = 3;
constexpr uint32_t open_always = 4;
// Seek origin.
constexpr int seek_begin = 0;
constexpr int seek_current = 1;
constexpr int seek_end = 2;

// The path as the operating system takes it ('\' becomes '/').
std::string native_path(std::string_view path);

handle create_file(std::string_view path, uint32_t access, uint32_t share, uint32_t creation);
bool close_handle(handle h);
// Reads up to size bytes; *done = 0 at the end of the file.
bool read_file(handle h, void* buf, uint32_t size, uint32_t* done);
bool write_file(handle h, const void* buf, uint32_t size, uint32_t* done);
bool set_file_pointer(handle h, int64_t distance, int origin, int64_t* position);

struct information {
  bool directory = false;
  int64_t size = 0;
  int64_t last_write = 0;  // file time (100 ns since 1601-01-01 UTC)
};
bool get_information(handle h, information* info);
bool set_end_of_file(handle h);
bool flush_buffers(handle h);
// Sets only the last-write time (file time).
bool set_last_write_time(handle h, int64_t file_time);

// Attributes by path (follows symbolic links).
bool get_attributes(std::string_view path, information* info);
// Whether the path itself is a symbolic link (false when it does not exist).
bool is_symbolic_link(std::string_view path);

bool copy_file(std::string_view existing, std::string_view target, bool fail_if_exists);
// Rename; with replace an existing target is replaced. Across file systems
// the file is copied and the original deleted. The target's folder is
// flushed before returning (write-through).
bool move_file(std::string_view existing, std::string_view target, bool replace);
bool delete_file(std::string_view path);
bool create_directory(std::string_view path);
bool remove_directory(std::string_view path);

// Folder search. The pattern is a folder followed by a separator and a
// wildcard name ("*" for everything). Entries are reported without
// following symbolic links: a link is a file, whatever it points to, so a
// recursive walk never leaves the tree it was given. "." and ".." are
// reported like the system does.
struct find_data {
  bool directory = false;
  std::string name;
  int64_t size = 0;
  int64_t last_write = 0;
};
struct search;
search* find_first(std::string_view pattern, find_data* out);
// False with last error 18 (no more files) at the end.
bool find_next(search* s, find_data* out);
void find_close(search* s);

}  // namespace platform::file
