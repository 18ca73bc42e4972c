#include "platform/c_locale.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace platform {
namespace {

struct c_locale_holder {
  locale_t handle = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  ~c_locale_holder() {
    if (handle) freelocale(handle);
  }
};

locale_t c_locale() {
  static c_locale_holder holder;  // thread-safe one-time initialisation
  return holder.handle;
}

}  // namespace

void* c_locale_handle() { return c_locale(); }

double strtod_c(const char* text, char** end) { return strtod_l(text, end, c_locale()); }

int snprintf_c(char* buffer, size_t size, const char* format, ...) {
  // glibc has no snprintf_l; switch this thread's locale for the call.
  locale_t previous = uselocale(c_locale());
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, size, format, args);
  va_end(args);
  uselocale(previous);
  return n;
}

}  // namespace platform
