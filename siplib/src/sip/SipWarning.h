#pragma once
// A SIP warning (warn-code and warn-text) that the engine and the calls
// carry to the Warning headers that report it.
#include <cstdint>

#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace Sip {

struct Warning {
  int32_t code = 0;  // 0: no warning
  kivo::string text;

  Warning() = default;
  // The text of the code's table entry ("Unknown Warning Code" outside it).
  explicit Warning(int32_t code);
  // Code 399 for a non-empty text, else 0.
  explicit Warning(kivo::string_ref text);

  bool isEmpty() const noexcept { return code == 0 && text.empty(); }
  // The description of a warn-code: "Unspecified" for 0, the RFC 3261
  // texts, "Unknown Warning Code" otherwise.
  static kivo::string_ref description(int32_t code) noexcept;
  // Appends a "Warning" under "Headers"/"Warning-List" unless empty.
  void write(kivo::xml::tree& message) const;
};

}  // namespace Sip
