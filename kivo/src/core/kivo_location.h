#pragma once
// Source location that accompanies every raise, post and log entry.
#include <cstdint>

namespace kivo {

class string;

extern const char empty_literal[1];

struct location {
  const char* file = empty_literal;
  int32_t line = 0;
  int32_t reserved = 0;  // always 0

  constexpr location() = default;
  constexpr location(const char* f, int32_t l) : file(f ? f : empty_literal), line(l) {}

  // The file name after the last '\' or '/', or the whole path without one.
  const char* file_name() const;

  // "<file name>:<line>"; a default location reads ":0".
  string to_string() const;
  void append_to(string& out) const;
};

// The part of a path after its last '/' or '\' (the whole path without one).
const char* file_name_part(const char* path);

}  // namespace kivo

#define KIVO_HERE (::kivo::location(__FILE__, __LINE__))
