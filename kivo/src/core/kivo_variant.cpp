#include "kivo_variant.h"

namespace kivo::hidden {

void raise_variant_access() { raise_general("Variant holds another alternative", KIVO_HERE); }
void raise_variant_valueless() { raise_general("Variant holds no value", KIVO_HERE); }

}  // namespace kivo::hidden
