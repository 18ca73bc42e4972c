#include "kivo_optional.h"

namespace kivo::hidden {

void raise_optional_is_null_here() { raise_optional_is_null(KIVO_HERE); }

}  // namespace kivo::hidden
