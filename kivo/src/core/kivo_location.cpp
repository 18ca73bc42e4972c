#include "kivo_location.h"

#include "kivo_string.h"

namespace kivo {

const char empty_literal[1] = {0};

namespace hidden {
alignas(16) const unsigned char empty_block[16] = {};
}

const char* file_name_part(const char* path) {
  if (!path) return empty_literal;
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

const char* location::file_name() const { return file_name_part(file); }

void location::append_to(string& out) const {
  out.append(file_name());
  out.append(':');
  hidden::append_decimal(out, line);
}

string location::to_string() const {
  string s;
  append_to(s);
  return s;
}

}  // namespace kivo
