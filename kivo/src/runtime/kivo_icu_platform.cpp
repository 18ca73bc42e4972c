#include "kivo_icu_platform.h"

#include <unicode/ucol.h>
#include <unicode/uobject.h>
#include <unicode/upluralrules.h>
#include <unicode/ustring.h>
#include <unicode/utrans.h>

#include <cstring>
#include <vector>

namespace kivo::icu {
namespace {

static_assert(sizeof(UChar) == sizeof(char16_t));

UErrorCode* as_icu(status_word* status) { return reinterpret_cast<UErrorCode*>(status); }
UChar* as_icu(char16_t* s) { return reinterpret_cast<UChar*>(s); }
const UChar* as_icu(const char16_t* s) { return reinterpret_cast<const UChar*>(s); }

void* open_transliterator(const char* id, int32_t direction, const char16_t* rules, int32_t rules_length,
                          void* parse_error, status_word* status) {
  if (U_FAILURE(*as_icu(status))) return nullptr;
  // The id reaches ICU as UTF-16, invalid sequences as U+FFFD.
  if (id == nullptr) id = "";
  std::vector<UChar> wide(std::strlen(id) + 1);
  int32_t length = 0;
  u_strFromUTF8WithSub(wide.data(), int32_t(wide.size()), &length, id, -1, 0xFFFD, nullptr, as_icu(status));
  if (U_FAILURE(*as_icu(status))) return nullptr;
  return utrans_openU(wide.data(), -1, UTransDirection(direction), as_icu(rules), rules_length,
                      static_cast<UParseError*>(parse_error), as_icu(status));
}

void transliterate(const void* handle, char16_t* text, int32_t* length, int32_t capacity, int32_t start,
                   int32_t* limit, status_word* status) {
  utrans_transUChars(static_cast<const UTransliterator*>(handle), as_icu(text), length, capacity, start, limit,
                     as_icu(status));
}

void close_object(void* object) { delete static_cast<::icu::UObject*>(object); }

int32_t to_upper(char16_t* dest, int32_t capacity, const char16_t* src, int32_t length, const char* locale,
                 status_word* status) {
  return u_strToUpper(as_icu(dest), capacity, as_icu(src), length, locale, as_icu(status));
}

int32_t to_lower(char16_t* dest, int32_t capacity, const char16_t* src, int32_t length, const char* locale,
                 status_word* status) {
  return u_strToLower(as_icu(dest), capacity, as_icu(src), length, locale, as_icu(status));
}

void* open_collator(const char* locale, status_word* status) { return ucol_open(locale, as_icu(status)); }
void close_collator(void* collator) { ucol_close(static_cast<UCollator*>(collator)); }
void set_collator_strength(void* collator, int32_t strength) {
  if (collator != nullptr) ucol_setStrength(static_cast<UCollator*>(collator), UCollationStrength(strength));
}
void set_collator_attribute(void* collator, int32_t attribute, int32_t value, status_word* status) {
  if (collator == nullptr || U_FAILURE(*as_icu(status))) return;
  ucol_setAttribute(static_cast<UCollator*>(collator), UColAttribute(attribute), UColAttributeValue(value),
                    as_icu(status));
}
int32_t collate(const void* collator, const char16_t* a, int32_t a_length, const char16_t* b, int32_t b_length) {
  return ucol_strcoll(static_cast<const UCollator*>(collator), as_icu(a), a_length, as_icu(b), b_length);
}

void* open_plural_rules(const char* locale, status_word* status) { return uplrules_open(locale, as_icu(status)); }
void close_plural_rules(void* rules) { uplrules_close(static_cast<UPluralRules*>(rules)); }
int32_t select_plural(const void* rules, double number, char16_t* keyword, int32_t capacity, status_word* status) {
  return uplrules_select(static_cast<const UPluralRules*>(rules), number, as_icu(keyword), capacity, as_icu(status));
}

constexpr entry_points k_table = {
    open_transliterator, transliterate,         close_object,          to_upper,          to_lower,
    open_collator,       close_collator,        set_collator_strength, set_collator_attribute, collate,
    open_plural_rules,   close_plural_rules,    select_plural,
};

}  // namespace

const entry_points& platform_functions() { return k_table; }

}  // namespace kivo::icu
