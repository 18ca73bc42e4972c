#pragma once
// Random identifiers (new account ids, salts, names of temporary objects):
// letters and digits drawn uniformly from the process's cryptographic
// random generator.
#include <cstdint>

#include "kivo_string.h"

namespace Softphone {

// Exactly `length` characters from A-Z, a-z and 0-9 (none for length <= 0).
kivo::string generateRandomId(int32_t length);

}  // namespace Softphone
