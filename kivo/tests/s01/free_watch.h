#pragma once
// Test helper: records every block the foundation frees while it is alive
// (through kivo::hidden::free_hook), with a copy of the block's bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kivo_memory.h"

namespace test {

struct freed_block {
  const void* ptr;
  size_t size;
  std::vector<unsigned char> bytes;
  bool all_zero() const {
    for (unsigned char b : bytes)
      if (b) return false;
    return true;
  }
};

class free_watch {
 public:
  free_watch() {
    current() = this;
    kivo::hidden::free_hook = &hook;
  }
  ~free_watch() {
    kivo::hidden::free_hook = nullptr;
    current() = nullptr;
  }
  free_watch(const free_watch&) = delete;
  free_watch& operator=(const free_watch&) = delete;

  std::vector<freed_block> blocks;

  // The recorded block that started at p, or nullptr.
  const freed_block* find(const void* p) const {
    for (const auto& b : blocks)
      if (b.ptr == p) return &b;
    return nullptr;
  }

 private:
  static free_watch*& current() {
    static free_watch* w = nullptr;
    return w;
  }
  static void hook(const void* p, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    current()->blocks.push_back(freed_block{p, n, std::vector<unsigned char>(bytes, bytes + n)});
  }
};

// Builds a T in a block of the foundation's heap, destroys it, and returns the
// bytes the block held when it was freed (unwiped): the destroyed object's
// poisoned fields.
template <class T, class Fill>
std::vector<unsigned char> bytes_after_destruction(Fill&& fill) {
  free_watch watch;
  void* block = kivo::hidden::allocate(sizeof(T));
  T* object = new (block) T();
  fill(*object);
  object->~T();
  kivo::hidden::free_block(block, sizeof(T));
  return watch.find(block)->bytes;
}

template <class V>
V read_at(const std::vector<unsigned char>& bytes, size_t offset) {
  V v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

}  // namespace test
