#include "kivo_stream_file.h"

#include "kivo_charset.h"

namespace kivo::filesystem2::file {

wstring path_text(string_ref utf8_name) {
  wstring wide;
  str::to_wide(wide, utf8_name);
  return path(wide.ref()).native();
}

}  // namespace kivo::filesystem2::file
