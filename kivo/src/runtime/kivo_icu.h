#pragma once
// Transliteration through ICU behind UTF-8 text, for example to fold names
// of any script and with any accents into plain ASCII Latin:
//   kivo::icu::transliterator t("Any-Latin;Latin-ASCII", true);
//   t.transliterate(out, name);
#include <cstdint>

#include "kivo_array.h"
#include "kivo_string.h"

namespace kivo::icu {

class transliterator {
 public:
  // id's characters must be followed by a NUL. A failed creation is logged
  // and leaves a transliterator that passes text through unchanged.
  transliterator(string_ref id, bool forward);
  ~transliterator();
  transliterator(const transliterator&) = delete;
  transliterator& operator=(const transliterator&) = delete;

  // Appends the transliteration of a UTF-8 text (invalid sequences become U+FFFD).
  void transliterate(string& out, string_ref text);

  bool valid() const noexcept { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
  array<uint8_t> buffer_;  // UTF-16 work text, low byte first; reused, only grows
};

}  // namespace kivo::icu
