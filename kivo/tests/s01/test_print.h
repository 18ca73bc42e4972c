#pragma once
// Readable gtest output for the foundation's text types.
#include <ostream>
#include <string>

#include "kivo_string.h"

namespace kivo {
inline void PrintTo(const string& s, std::ostream* os) { *os << '"' << std::string(s.data(), static_cast<size_t>(s.length())) << '"'; }
inline void PrintTo(const string_ref& s, std::ostream* os) { *os << '"' << std::string(s.data(), static_cast<size_t>(s.count())) << '"'; }
inline void PrintTo(const wstring& s, std::ostream* os) {
  *os << "u\"";
  for (char16_t c : s) *os << (c < 0x80 ? std::string(1, static_cast<char>(c)) : "\\u" + std::to_string(c));
  *os << '"';
}
}  // namespace kivo

namespace kivo_test {
// The text as a standard string, for comparisons in expectations.
inline std::string s(const kivo::string& x) { return std::string(x.data(), static_cast<size_t>(x.length())); }
}  // namespace kivo_test
