#include "kivo_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "kivo_exception.h"

namespace kivo {

void secure_wipe(void* p, size_t n) noexcept {
  if (p && n) explicit_bzero(p, n);
}

namespace hidden {

namespace {

// The containers grow by reallocation and wipe what they free, so a text or
// array that grows to some tens of kilobytes and is dropped, again and again,
// is the common pattern. With glibc's defaults the freed top of the heap is
// given back to the system each round once it passes 128 KiB (and larger
// blocks are mapped and unmapped singly), so every round faults its pages in
// afresh. Set once at start-up: keep up to 32 MiB of free heap top and serve
// blocks below 4 MiB from the heap. Settings made through the environment
// (GLIBC_TUNABLES, MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_) are left alone.
bool configure_process_heap() noexcept {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if ((tunables && std::strstr(tunables, "glibc.malloc.")) || std::getenv("MALLOC_TRIM_THRESHOLD_") ||
      std::getenv("MALLOC_MMAP_THRESHOLD_"))
    return false;
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  return true;
}

const bool heap_configured = configure_process_heap();

}  // namespace

bool process_heap_configured() noexcept { return heap_configured; }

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
