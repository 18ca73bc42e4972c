#pragma once
// Heap blocks of the foundation containers and the wipe of released memory.
//
// Every container releases its storage through wipe_and_free, so a freed block
// never keeps text or key material. Tests install free_hook to look at each
// block just before it goes back to the C heap.
#include <cstddef>

namespace kivo {

// Zero-fills n bytes in a way the compiler may not drop as a dead store.
void secure_wipe(void* p, size_t n) noexcept;

namespace hidden {

// Allocates n bytes (at least 16-byte aligned); raises
// kivo::out_of_memory_exception when the heap is exhausted.
void* allocate(size_t n);
// Frees a block of n bytes as it is (no wipe).
void free_block(void* p, size_t n) noexcept;
// Zero-fills the n bytes of the block, then frees it.
void wipe_and_free(void* p, size_t n) noexcept;

// Whether start-up set the C heap's trim and mapping thresholds (see the .cpp;
// not when the environment sets them).
bool process_heap_configured() noexcept;

// Test-only: called with every block (pointer, size) right before it is freed
// by free_block or wipe_and_free. nullptr (the default) calls nothing.
using free_hook_fn = void (*)(const void* p, size_t n);
extern free_hook_fn free_hook;
// Test-only: asked before every allocation of n bytes; returning false makes
// the allocation fail as if the heap were exhausted.
using allocate_hook_fn = bool (*)(size_t n);
extern allocate_hook_fn allocate_hook;

}  // namespace hidden
}  // namespace kivo
