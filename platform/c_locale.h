#pragma once
// Locale-free floating-point text: the C library's conversions run under the
// "C" locale whatever the process's locale is, so a decimal point is always
// "." and never the user's decimal comma.
#include <cstddef>

namespace platform {

// strtod in the "C" locale: the longest prefix strtod accepts; *end gets the
// position behind it (text itself when nothing was converted, value 0).
double strtod_c(const char* text, char** end);

// snprintf in the "C" locale. Returns what snprintf returns: the length of
// the full output, or a negative number on failure.
int snprintf_c(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The process-wide "C" locale handle (a locale_t), made on first use and
// freed at exit.
void* c_locale_handle();

}  // namespace platform
