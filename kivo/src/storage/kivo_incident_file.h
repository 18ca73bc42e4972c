#pragma once
// The persistent incident log: one ring file of at most 2 MiB whose first
// 8 bytes give, in hexadecimal, the offset of the next write. Setting its
// path registers its writer with the incident dispatcher.
#include <cstdint>

#include "kivo_filesystem2.h"
#include "kivo_incident_dispatch.h"

namespace kivo::incident::persistent_file {
// Appends the entry's text to the ring file of at most 2 MiB, when a path is set.
void write(const entry& e);
// Sets the ring file's path (an empty path: nothing is written).
void set_path(const filesystem2::path& p);
// The largest size of the file and the size of its header.
constexpr int32_t max_size = 0x200000;
constexpr int32_t header_size = 8;
}  // namespace kivo::incident::persistent_file
