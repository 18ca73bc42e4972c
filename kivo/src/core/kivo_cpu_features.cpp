#include "kivo_cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kivo::cpu {

namespace {

uint32_t detect() noexcept {
  uint32_t found = 0;
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  const unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) {
    if (c & bit_AES) found |= aes;
    if (c & bit_PCLMUL) found |= pclmul;
    if (c & bit_SSSE3) found |= ssse3;
    if (c & bit_SSE4_1) found |= sse41;
    if (c & bit_SSE4_2) found |= sse42;
  }
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    if (b & bit_SHA) found |= sha;
  }
#endif
  return found;
}

const uint32_t detected_features = detect();
std::atomic<bool> forced{false};

}  // namespace

namespace hidden {
// Zero until the initialiser below has run: anything used during static
// initialisation simply takes the portable path.
std::atomic<uint32_t> usable{detected_features};
}  // namespace hidden

uint32_t detected() noexcept { return detected_features; }

void force_portable(bool on) noexcept {
  forced.store(on, std::memory_order_relaxed);
  hidden::usable.store(on ? 0 : detected_features, std::memory_order_relaxed);
}

bool portable_forced() noexcept { return forced.load(std::memory_order_relaxed); }

}  // namespace kivo::cpu
