#pragma once
// kivo::string_pair: a (name, value) pair of texts. Header fields and
// parameters are arrays of pairs kept in insertion order.
#include "kivo_string.h"

namespace kivo {

struct string_pair {
  string name;
  string value;

  string_pair() = default;
  string_pair(string_ref n, string_ref v) : name(n), value(v) {}

  friend bool operator==(const string_pair& a, const string_pair& b) noexcept {
    return a.name == b.name && a.value == b.value;
  }
};

}  // namespace kivo
