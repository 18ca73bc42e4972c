#pragma once
// The foundation's platform layer: the error domains of COM, Win32 and
// Winsock codes, the platform exception every failing system call raises,
// and small services over the system (entropy, text comparison, UUID text,
// known folders, environment expansion, code-page conversion).
#include <cstdint>

#include "kivo_error.h"
#include "kivo_exception.h"
#include "kivo_string.h"
#include "platform/known_folder.h"

namespace kivo::win {

namespace com::error {
class _domain final : public error_domain {
 public:
  string_ref name() const override;  // "COM"
  // "0x%{08X}; %{}, %{}, %{d} (0x%{04X})": code, ERROR or SUCCESS, facility,
  // low 16 bits in decimal and hexadecimal.
  void describe(int32_t code, string& out) const override;
};
const _domain& domain() noexcept;
// The facility name of an HRESULT's bits 16 to 28, "?" when unknown.
string_ref facility_name(int32_t facility);
}  // namespace com::error

namespace error {
class _domain final : public error_domain {
 public:
  string_ref name() const override;  // "WIN32"
  // "0x%{08X}; " and the system's message for the code.
  void describe(int32_t code, string& out) const override;
};
const _domain& domain() noexcept;
}  // namespace error

namespace network::winsock_error {
class _domain final : public error_domain {
 public:
  string_ref name() const override;  // "WINSOCK"
  void describe(int32_t code, string& out) const override;
};
const _domain& domain() noexcept;
}  // namespace network::winsock_error

// A failed system call: the call's text, the location and the Win32 error.
class platform_exception : public exception {
 public:
  platform_exception(uint32_t code, string_ref call_text);
  platform_exception(const platform_exception& o) noexcept;
  platform_exception& operator=(const platform_exception& o) noexcept;
  ~platform_exception() override;

  // "<call text> failed: " and the WIN32 domain's text of the code.
  void what(string& out) const override;
  string_ref call_text() const noexcept { return call_; }
  uint32_t code() const noexcept;
  const error_domain& domain() const noexcept;

 private:
  struct error_block;
  string_ref call_;
  error_block* error_;
};

// Writes a Debug incident (message: the call's text, field "System Error")
// and throws platform_exception.
[[noreturn]] void raise_platform_error(uint32_t code, const location& at, string_ref call_text);
// The same with the calling thread's last error.
[[noreturn]] void raise_last_error(const location& at, string_ref call_text);
// The WIN32 domain's text of a code ("0x00000002; No such file...").
void append_system_error(string& out, uint32_t code);

// Fills the range with random bytes from the system; raises
// general_exception "BCryptGenRandom()" when the system cannot.
void fill_random(void* data, int32_t size);

// Case-folding comparison under the user's locale: -1, 0 or 1.
int32_t compare(string_ref a, string_ref b);
int32_t compare(wstring_ref a, wstring_ref b);

struct uuid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};
// "0123ABCD-0000-0000-0000-000000000000" (upper case, no braces).
void append_uuid_text(string& out, const uuid& id);

// Appends the folder's path; on failure pushes {HRESULT, COM domain, here,
// "SHGetKnownFolderPath()"} onto errors (when given) and returns false.
bool known_folder_path(platform::known_folder id, wstring& out, error_stack* errors = nullptr);

// Appends text with "%NAME%" references expanded from the environment.
void expand_environment(wstring& out, wstring_ref text);

constexpr uint32_t code_page_ansi = 0;
constexpr uint32_t code_page_utf8 = 65001;
// Appends the conversion of wide text; raises the platform error for a code
// page the system does not have.
void wide_to_multibyte(string& out, wstring_ref text, uint32_t code_page);
void multibyte_to_wide(wstring& out, string_ref text, uint32_t code_page);

}  // namespace kivo::win
