#pragma once
// Stand-in for the thread's last-error value (GetLastError/SetLastError) and
// for the system's message texts of error codes (FormatMessage).
//
// Every stand-in call that fails records a Windows error number for its
// caller and keeps the errno it came from, so the message text is the
// system's own (strerror_r). errno values without a Windows counterpart are
// recorded as "customer" codes (bit 29 set, the low 16 bits the errno), so
// their text can always be recovered.
#include <cstdint>
#include <string>

namespace platform {

// Windows error numbers the foundation distinguishes.
namespace win_error {
constexpr uint32_t success = 0;
constexpr uint32_t file_not_found = 2;
constexpr uint32_t path_not_found = 3;
constexpr uint32_t too_many_open_files = 4;
constexpr uint32_t access_denied = 5;
constexpr uint32_t invalid_handle = 6;
constexpr uint32_t not_enough_memory = 8;
constexpr uint32_t not_same_device = 17;
constexpr uint32_t no_more_files = 18;
constexpr uint32_t write_protect = 19;
constexpr uint32_t gen_failure = 31;
constexpr uint32_t sharing_violation = 32;
constexpr uint32_t handle_eof = 38;
constexpr uint32_t not_supported = 50;
constexpr uint32_t file_exists = 80;
constexpr uint32_t invalid_parameter = 87;
constexpr uint32_t broken_pipe = 109;
constexpr uint32_t buffer_overflow = 111;
constexpr uint32_t disk_full = 112;
constexpr uint32_t insufficient_buffer = 122;
constexpr uint32_t dir_not_empty = 145;
constexpr uint32_t busy = 170;
constexpr uint32_t already_exists = 183;
constexpr uint32_t filename_exced_range = 206;
constexpr uint32_t directory = 267;
constexpr uint32_t buffer_too_small = 603;  // the dial-up API's own code
constexpr uint32_t cant_resolve_filename = 1921;
constexpr uint32_t customer_bit = 0x20000000;
}  // namespace win_error

// The Windows number for an errno value (customer code when none fits).
uint32_t win_error_from_errno(int err);

// The calling thread's last error; set_last_error also records the errno it
// came from (0 when it did not come from one).
uint32_t last_error();
int last_errno();
void set_last_error(uint32_t code, int err = 0);
// Records errno's current value as the last error and returns its number.
uint32_t set_last_error_from_errno();

// The system's message for a Windows or Winsock error number, appended to
// out; false (out unchanged) when the system has no message for it.
bool format_message(uint32_t code, std::string& out);

}  // namespace platform

namespace platform {
// The Winsock number of a socket errno (10000 + ...); 0 for 0, and the
// customer code of win_error_from_errno when Winsock has no such number.
uint32_t winsock_error_from_errno(int err);
}  // namespace platform
