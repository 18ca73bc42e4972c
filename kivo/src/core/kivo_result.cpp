#include "kivo_result.h"

namespace kivo::hidden {

string result_failure_message(string_ref error_text) {
  string s("Assertion failed, result was not OK!");
  s.append(" Error: ");
  s.append(error_text);
  return s;
}

const location& result_module_location() {
  static constexpr location here(__FILE__, __LINE__);
  return here;
}

}  // namespace kivo::hidden
