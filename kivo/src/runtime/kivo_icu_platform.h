#pragma once
// The process-wide table of ICU entry points. Every use of ICU in the
// foundation goes through it, so the library is reached in one place.
#include <cstdint>

namespace kivo::icu {

// ICU's status convention: 0 success, positive values errors (15 is the
// buffer-overflow error); an entry point called with an error already in its
// status word does nothing.
using status_word = int32_t;
constexpr status_word buffer_overflow_error = 15;

struct entry_points {
  // 0: open a transliterator: NUL-terminated UTF-8 id (null reads as empty),
  // direction (0 forward, 1 reverse), rules, rules length, parse-error record.
  void* (*open_transliterator)(const char* id, int32_t direction, const char16_t* rules, int32_t rules_length,
                               void* parse_error, status_word* status);
  // 1: transliterate UTF-16 text in place.
  void (*transliterate)(const void* handle, char16_t* text, int32_t* length, int32_t capacity, int32_t start,
                        int32_t* limit, status_word* status);
  // 2: close an ICU object (null does nothing).
  void (*close_object)(void* object);
  // 3, 4: case mappings (upper, lower) of UTF-16 text; return the length.
  int32_t (*to_upper)(char16_t* dest, int32_t capacity, const char16_t* src, int32_t length, const char* locale,
                      status_word* status);
  int32_t (*to_lower)(char16_t* dest, int32_t capacity, const char16_t* src, int32_t length, const char* locale,
                      status_word* status);
  // 5-9: collators.
  void* (*open_collator)(const char* locale, status_word* status);
  void (*close_collator)(void* collator);
  void (*set_collator_strength)(void* collator, int32_t strength);
  void (*set_collator_attribute)(void* collator, int32_t attribute, int32_t value, status_word* status);
  int32_t (*collate)(const void* collator, const char16_t* a, int32_t a_length, const char16_t* b, int32_t b_length);
  // 10-12: plural rules.
  void* (*open_plural_rules)(const char* locale, status_word* status);
  void (*close_plural_rules)(void* rules);
  int32_t (*select_plural)(const void* rules, double number, char16_t* keyword, int32_t capacity,
                           status_word* status);
};

// The table, fixed at build time.
const entry_points& platform_functions();

}  // namespace kivo::icu
