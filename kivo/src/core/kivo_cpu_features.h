#pragma once
// Instruction-set extensions the crypto code may use, found once at start-up
// from CPUID. The portable code is the reference path: force_portable(true)
// makes every user take it from its next call on (tests compare both paths,
// benchmarks compare portable code with portable code).
#include <atomic>
#include <cstdint>

namespace kivo::cpu {

enum feature : uint32_t {
  aes = 1u << 0,     // AES-NI
  pclmul = 1u << 1,  // carry-less multiplication
  sha = 1u << 2,     // SHA-1 and SHA-256 extensions
  ssse3 = 1u << 3,
  sse41 = 1u << 4,
  sse42 = 1u << 5,    // includes the CRC-32C instruction
};

namespace hidden {
// Usable features: detected, minus everything while the portable path is forced.
extern std::atomic<uint32_t> usable;
}  // namespace hidden

// True when the running CPU has every feature in mask and the portable path
// is not forced.
inline bool usable(uint32_t mask) noexcept {
  return (hidden::usable.load(std::memory_order_relaxed) & mask) == mask;
}

// What the CPU has, whether or not the portable path is forced.
uint32_t detected() noexcept;

void force_portable(bool on) noexcept;
bool portable_forced() noexcept;

}  // namespace kivo::cpu
