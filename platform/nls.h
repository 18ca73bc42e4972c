#pragma once
// Stand-in for the locale-aware text comparison (CompareString with
// linguistic case folding) under the user's locale.
#include <string_view>

namespace platform::nls {

// Compares two texts of code points ignoring case (simple case folding of
// the C.UTF-8 locale), ordered by the user's collation (LC_COLLATE, or code
// point order when the locale cannot be loaded). Returns -1, 0 or 1.
int compare_ignore_case(std::u32string_view a, std::u32string_view b);

}  // namespace platform::nls
