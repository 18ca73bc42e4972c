#pragma once
// Wipe that the compiler cannot elide (until the foundation helper lands).
#include <cstddef>
#include <cstring>

namespace kivo::math {
inline void secure_wipe(void* p, size_t n) { explicit_bzero(p, n); }
}  // namespace kivo::math
