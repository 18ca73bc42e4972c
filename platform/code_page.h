#pragma once
// Stand-in for the code-page conversions (WideCharToMultiByte,
// MultiByteToWideChar). The system's ANSI code page on Linux is UTF-8, so
// the only code pages are 0 (CP_ACP) and 65001 (CP_UTF8), both UTF-8.
// Invalid sequences become U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::code_page {

constexpr uint32_t ansi = 0;
constexpr uint32_t utf8 = 65001;

// Appends the conversion; false (last error 87, invalid parameter) for a
// code page other than the two above.
bool wide_to_multibyte(uint32_t code_page, std::u16string_view in, std::string& out);
bool multibyte_to_wide(uint32_t code_page, std::string_view in, std::u16string& out);

}  // namespace platform::code_page
