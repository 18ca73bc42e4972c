#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

struct mapping {
  int err;
  uint32_t code;
};

// errno -> Windows number. Where several errnos share a number the first
// one listed gives that number's message text.
constexpr mapping k_errno_map[] = {
    {ENOENT, win_error::file_not_found},
    {ENOTDIR, win_error::path_not_found},
    {EMFILE, win_error::too_many_open_files},
    {ENFILE, win_error::too_many_open_files},
    {EACCES, win_error::access_denied},
    {EPERM, win_error::access_denied},
    {EISDIR, win_error::access_denied},
    {EBADF, win_error::invalid_handle},
    {ENOMEM, win_error::not_enough_memory},
    {EXDEV, win_error::not_same_device},
    {EROFS, win_error::write_protect},
    {EIO, win_error::gen_failure},
    {ENOTSUP, win_error::not_supported},
    {EEXIST, win_error::file_exists},
    {EINVAL, win_error::invalid_parameter},
    {EPIPE, win_error::broken_pipe},
    {ENOSPC, win_error::disk_full},
    {EDQUOT, win_error::disk_full},
    {ENOTEMPTY, win_error::dir_not_empty},
    {EBUSY, win_error::busy},
    {ETXTBSY, win_error::sharing_violation},
    {ENAMETOOLONG, win_error::filename_exced_range},
    {ELOOP, win_error::cant_resolve_filename},
};

// Winsock numbers and the errno whose text describes them.
constexpr mapping k_winsock_map[] = {
    {EINTR, 10004},        {EBADF, 10009},        {EACCES, 10013},      {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},       {EWOULDBLOCK, 10035}, {EINPROGRESS, 10036},
    {EALREADY, 10037},     {ENOTSOCK, 10038},     {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},  {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},     {ENETUNREACH, 10051},  {ENETRESET, 10052},   {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {ENOBUFS, 10055},      {EISCONN, 10056},     {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061}, {ELOOP, 10062},
    {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
};

thread_local uint32_t t_code = 0;
thread_local int t_errno = 0;

int errno_for(uint32_t code) {
  if (code & win_error::customer_bit) return int(code & 0xFFFF);
  if (code == t_code && t_errno != 0) return t_errno;
  for (const auto& m : k_errno_map)
    if (m.code == code) return m.err;
  for (const auto& m : k_winsock_map)
    if (m.code == code) return m.err;
  return 0;
}

}  // namespace

uint32_t win_error_from_errno(int err) {
  if (err == 0) return win_error::success;
  for (const auto& m : k_errno_map)
    if (m.err == err) return m.code;
  return win_error::customer_bit | (uint32_t(err) & 0xFFFF);
}

uint32_t last_error() { return t_code; }
int last_errno() { return t_errno; }

void set_last_error(uint32_t code, int err) {
  t_code = code;
  t_errno = err;
}

uint32_t set_last_error_from_errno() {
  int err = errno;
  set_last_error(win_error_from_errno(err), err);
  return t_code;
}

bool format_message(uint32_t code, std::string& out) {
  if (code == win_error::success) {
    out += "The operation completed successfully.";
    return true;
  }
  int err = errno_for(code);
  if (err == 0) return false;
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  if (text == nullptr || *text == 0 || std::strncmp(text, "Unknown error", 13) == 0) return false;
  out += text;
  return true;
}

}  // namespace platform

namespace platform {
uint32_t winsock_error_from_errno(int err) {
  if (err == 0) return 0;
  for (const auto& m : k_winsock_map)
    if (m.err == err) return m.code;
  return win_error::customer_bit | (uint32_t(err) & 0xFFFF);
}
}  // namespace platform
