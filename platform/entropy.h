#pragma once
// Stand-in for the system's cryptographic random source (getrandom(2)).
// Tests may install their own source to check how callers use entropy.
#include <cstddef>
#include <cstdint>

namespace platform {

class entropy_source {
 public:
  virtual ~entropy_source() = default;
  // Fills all of buf; false when the source failed.
  virtual bool fill(void* buf, size_t size) = 0;
};

// Fills buf from the installed source; false on failure (nothing is promised
// about buf's contents then).
bool fill_random(void* buf, size_t size);

// nullptr restores the operating system's source. The source must outlive
// its installation.
void install_entropy_source(entropy_source* source);

}  // namespace platform
