#include "kivo_array.h"

#include "kivo_exception.h"

namespace kivo::hidden {

void raise_array_capacity_error() { raise_capacity_error(KIVO_HERE); }

int32_t grown_capacity(int32_t c, int32_t limit, int32_t needed) {
  if (limit - c < needed) raise_array_capacity_error();
  const int32_t half = c / 2, room = limit - c;
  const int32_t growth = half < room ? half : room;
  const int32_t cap = c + (growth > needed ? growth : needed);
  return cap < 5 ? 4 : cap;
}

}  // namespace kivo::hidden
