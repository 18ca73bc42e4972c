#pragma once
// lookup3's hashlittle, the bucket hash of the string pool.
#include <cstddef>
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::hash {

uint32_t lookup3(array_const_ref<uint8_t> bytes, uint32_t initial) noexcept;

}  // namespace kivo::hash
