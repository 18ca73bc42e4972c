#include "kivo_location.h"

namespace kivo {

const char empty_literal[1] = {0};

const char* location::file_name() const {
  const char* name = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

}  // namespace kivo
