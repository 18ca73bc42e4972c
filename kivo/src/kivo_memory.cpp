#include "kivo_memory.h"

#include <cstdlib>
#include <cstring>

#include "kivo_exception.h"

namespace kivo {

void secure_wipe(void* p, size_t n) noexcept {
  if (p && n) explicit_bzero(p, n);
}

namespace hidden {

free_hook_fn free_hook = nullptr;
allocate_hook_fn allocate_hook = nullptr;

void* allocate(size_t n) {
  void* p = allocate_hook && !allocate_hook(n) ? nullptr : std::malloc(n ? n : 1);
  if (!p) raise_out_of_memory(KIVO_HERE);
  return p;
}

void free_block(void* p, size_t n) noexcept {
  if (!p) return;
  if (free_hook) free_hook(p, n);
  std::free(p);
}

void wipe_and_free(void* p, size_t n) noexcept {
  if (!p) return;
  secure_wipe(p, n);
  free_block(p, n);
}

}  // namespace hidden
}  // namespace kivo
