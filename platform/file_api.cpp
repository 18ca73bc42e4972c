#include "platform/file_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/system_error.h"

namespace platform::file {
namespace {

bool fail_errno() {
  set_last_error_from_errno();
  return false;
}

bool fail(uint32_t code) {
  set_last_error(code, 0);
  return false;
}

int64_t to_file_time(const timespec& ts) {
  return filetime_unix_epoch + int64_t(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100;
}

void fill_information(const struct stat& st, information* info) {
  info->directory = S_ISDIR(st.st_mode);
  info->size = int64_t(st.st_size);
  info->last_write = to_file_time(st.st_mtim);
}

// Share-mode bookkeeping for the handles of this process.
struct open_record {
  int fd;
  dev_t dev;
  ino_t ino;
  uint32_t access;
  uint32_t share;
};

std::mutex g_open_mutex;
std::vector<open_record>& open_records() {
  static auto* records = new std::vector<open_record>();  // outlives static destruction
  return *records;
}

constexpr uint32_t k_read_like = generic_read;
constexpr uint32_t k_write_like = generic_write;

bool compatible(const open_record& other, uint32_t access, uint32_t share) {
  // The other handle must share what we ask for, and we must share what it has.
  if ((access & k_read_like) && !(other.share & share_read)) return false;
  if ((access & k_write_like) && !(other.share & share_write)) return false;
  if ((other.access & k_read_like) && !(share & share_read)) return false;
  if ((other.access & k_write_like) && !(share & share_write)) return false;
  return true;
}

void close_fd(int fd) {
  int saved = errno;
  ::close(fd);
  errno = saved;
}

}  // namespace

std::string native_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

handle create_file(std::string_view path, uint32_t access, uint32_t share, uint32_t creation) {
  int flags = O_CLOEXEC;
  if ((access & generic_read) && (access & generic_write))
    flags |= O_RDWR;
  else if (access & generic_write)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  bool truncate = false;
  switch (creation) {
    case create_new: flags |= O_CREAT | O_EXCL; break;
    case create_always: flags |= O_CREAT; truncate = true; break;
    case open_existing: break;
    case open_always: flags |= O_CREAT; break;
    default: fail(win_error::invalid_parameter); return invalid_handle;
  }
  if (truncate && !(access & generic_write)) {
    fail(win_error::access_denied);
    return invalid_handle;
  }
  std::string native = native_path(path);
  int fd;
  do {
    fd = ::open(native.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fail_errno();
    return invalid_handle;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    fail_errno();
    close_fd(fd);
    return invalid_handle;
  }
  if (S_ISDIR(st.st_mode)) {  // the system opens no folder as a file
    close_fd(fd);
    fail(win_error::access_denied);
    return invalid_handle;
  }
  {
    std::lock_guard<std::mutex> lock(g_open_mutex);
    for (const auto& r : open_records()) {
      if (r.dev == st.st_dev && r.ino == st.st_ino && !compatible(r, access, share)) {
        close_fd(fd);
        fail(win_error::sharing_violation);
        return invalid_handle;
      }
    }
    // Truncate only once the share check passed, so a refused open never
    // destroys the contents another handle is using.
    if (truncate && ::ftruncate(fd, 0) != 0) {
      fail_errno();
      close_fd(fd);
      return invalid_handle;
    }
    open_records().push_back({fd, st.st_dev, st.st_ino, access, share});
  }
  set_last_error(0);
  return fd;
}

bool close_handle(handle h) {
  if (h < 0) return fail(win_error::invalid_handle);
  {
    std::lock_guard<std::mutex> lock(g_open_mutex);
    auto& records = open_records();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].fd == h) {
        records.erase(records.begin() + long(i));
        break;
      }
    }
  }
  if (::close(h) != 0 && errno != EINTR) return fail_errno();
  return true;
}

bool read_file(handle h, void* buf, uint32_t size, uint32_t* done) {
  uint32_t total = 0;
  auto* p = static_cast<char*>(buf);
  while (total < size) {
    ssize_t n = ::read(h, p + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done) *done = total;
      return fail_errno();
    }
    if (n == 0) break;
    total += uint32_t(n);
  }
  if (done) *done = total;
  return true;
}

bool write_file(handle h, const void* buf, uint32_t size, uint32_t* done) {
  uint32_t total = 0;
  auto* p = static_cast<const char*>(buf);
  while (total < size) {
    ssize_t n = ::write(h, p + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done) *done = total;
      return fail_errno();
    }
    total += uint32_t(n);
  }
  if (done) *done = total;
  return true;
}

bool set_file_pointer(handle h, int64_t distance, int origin, int64_t* position) {
  int whence = origin == seek_begin ? SEEK_SET : origin == seek_current ? SEEK_CUR : origin == seek_end ? SEEK_END : -1;
  if (whence < 0) return fail(win_error::invalid_parameter);
  off_t r = ::lseek(h, off_t(distance), whence);
  if (r < 0) return fail_errno();
  if (position) *position = int64_t(r);
  return true;
}

bool get_information(handle h, information* info) {
  struct stat st{};
  if (::fstat(h, &st) != 0) return fail_errno();
  fill_information(st, info);
  return true;
}

bool set_end_of_file(handle h) {
  off_t pos = ::lseek(h, 0, SEEK_CUR);
  if (pos < 0) return fail_errno();
  if (::ftruncate(h, pos) != 0) return fail_errno();
  return true;
}

bool flush_buffers(handle h) {
  if (::fsync(h) != 0) return fail_errno();
  return true;
}

bool set_last_write_time(handle h, int64_t file_time) {
  int64_t ticks = file_time - filetime_unix_epoch;
  int64_t sec = ticks / 10000000LL;
  int64_t rem = ticks % 10000000LL;
  if (rem < 0) {
    rem += 10000000LL;
    --sec;
  }
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(sec);
  times[1].tv_nsec = long(rem * 100);
  if (::futimens(h, times) != 0) return fail_errno();
  return true;
}

bool get_attributes(std::string_view path, information* info) {
  struct stat st{};
  if (::stat(native_path(path).c_str(), &st) != 0) return fail_errno();
  if (info != nullptr) fill_information(st, info);
  return true;
}

bool is_symbolic_link(std::string_view path) {
  struct stat st{};
  return ::lstat(native_path(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool copy_file(std::string_view existing, std::string_view target, bool fail_if_exists) {
  handle src = create_file(existing, generic_read, share_read, open_existing);
  if (src == invalid_handle) return false;
  struct stat sst{};
  ::fstat(src, &sst);
  struct stat tst{};
  std::string native_target = native_path(target);
  if (::stat(native_target.c_str(), &tst) == 0 && tst.st_dev == sst.st_dev && tst.st_ino == sst.st_ino) {
    // Copying a file onto itself would truncate it before reading.
    close_handle(src);
    return fail(fail_if_exists ? win_error::file_exists : win_error::sharing_violation);
  }
  handle dst = create_file(target, generic_write, 0, fail_if_exists ? create_new : create_always);
  if (dst == invalid_handle) {
    uint32_t code = last_error();
    int err = last_errno();
    close_handle(src);
    set_last_error(code, err);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    uint32_t n = 0;
    if (!read_file(src, buf, sizeof buf, &n)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_file(dst, buf, n, nullptr)) {
      ok = false;
      break;
    }
  }
  // The copy keeps the original's last-write time.
  if (ok) ok = set_last_write_time(dst, to_file_time(sst.st_mtim));
  uint32_t code = last_error();
  int err = last_errno();
  close_handle(src);
  if (!close_handle(dst) && ok) return false;
  if (!ok) {
    ::unlink(native_target.c_str());
    set_last_error(code, err);
    return false;
  }
  set_last_error(0);
  return true;
}

namespace {

bool sync_parent_folder(const std::string& native) {
  size_t slash = native.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  int r = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (r != 0 && errno != EINVAL) return fail_errno();
  return true;
}

}  // namespace

bool move_file(std::string_view existing, std::string_view target, bool replace) {
  std::string from = native_path(existing);
  std::string to = native_path(target);
  int r = replace ? ::rename(from.c_str(), to.c_str())
                  : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (r != 0) {
    if (errno != EXDEV) return fail_errno();
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return fail_errno();
    if (!S_ISREG(st.st_mode)) return fail(win_error::not_same_device);  // folders are not copied
    if (!copy_file(existing, target, !replace)) return false;
    {  // the copy must be on disk before the original goes
      int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail_errno();
      int fr = ::fsync(fd);
      int saved = errno;
      ::close(fd);
      errno = saved;
      if (fr != 0) return fail_errno();
    }
    if (::unlink(from.c_str()) != 0) return fail_errno();
  }
  if (!sync_parent_folder(to)) return false;
  set_last_error(0);
  return true;
}

bool delete_file(std::string_view path) {
  if (::unlink(native_path(path).c_str()) != 0) return fail_errno();
  return true;
}

bool create_directory(std::string_view path) {
  if (::mkdir(native_path(path).c_str(), 0700) != 0) {
    if (errno == EEXIST) return fail(win_error::already_exists);
    return fail_errno();
  }
  return true;
}

bool remove_directory(std::string_view path) {
  if (::rmdir(native_path(path).c_str()) != 0) {
    if (errno == EEXIST) errno = ENOTEMPTY;  // some file systems say EEXIST
    return fail_errno();
  }
  return true;
}

struct search {
  DIR* dir = nullptr;
  std::string wildcard;
};

namespace {

bool next_entry(search* s, find_data* out) {
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(s->dir);
    if (d == nullptr) {
      if (errno != 0) return fail_errno();
      return fail(win_error::no_more_files);
    }
    if (s->wildcard != "*" && ::fnmatch(s->wildcard.c_str(), d->d_name, FNM_PERIOD) != 0) continue;
    out->name = d->d_name;
    struct stat st{};
    if (::fstatat(::dirfd(s->dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out->directory = S_ISDIR(st.st_mode);
      out->size = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_size);
      out->last_write = to_file_time(st.st_mtim);
    } else {  // vanished meanwhile: still reported, as a file
      out->directory = false;
      out->size = 0;
      out->last_write = 0;
    }
    return true;
  }
}

}  // namespace

search* find_first(std::string_view pattern, find_data* out) {
  std::string native = native_path(pattern);
  size_t slash = native.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
  std::string wildcard = slash == std::string::npos ? native : native.substr(slash + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // A missing folder is "path not found": only a missing match is "file not found".
    if (errno == ENOENT) {
      fail(win_error::path_not_found);
      return nullptr;
    }
    fail_errno();
    return nullptr;
  }
  auto* s = new search{dir, wildcard.empty() ? std::string("*") : wildcard};
  if (!next_entry(s, out)) {
    uint32_t code = last_error() == win_error::no_more_files ? win_error::file_not_found : last_error();
    int err = last_errno();
    find_close(s);
    set_last_error(code, err);
    return nullptr;
  }
  set_last_error(0);
  return s;
}

bool find_next(search* s, find_data* out) { return next_entry(s, out); }

void find_close(search* s) {
  if (s == nullptr) return;
  ::closedir(s->dir);
  delete s;
}

}  // namespace platform::file
