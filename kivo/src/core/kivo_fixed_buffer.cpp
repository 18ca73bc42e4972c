#include "kivo_fixed_buffer.h"

#include <cstring>

#include "kivo_array.h"
#include "kivo_exception.h"
#include "kivo_memory.h"

namespace kivo {

namespace {
uint8_t* allocate(int32_t n) {
  if (n < 0) raise_capacity_error(KIVO_HERE);
  return n == 0 ? nullptr : new uint8_t[static_cast<size_t>(n)]();
}
}  // namespace

fixed_buffer::fixed_buffer(int32_t n) : size(n < 0 ? 0 : n), data(allocate(n)) {}

fixed_buffer::fixed_buffer(array_const_ref<uint8_t> bytes) : size(bytes.count()), data(allocate(bytes.count())) {
  if (size) std::memcpy(data, bytes.data(), static_cast<size_t>(size));
}

void fixed_buffer::release() noexcept {
  if (data) {
    if (size) secure_wipe(data, static_cast<size_t>(size));
    delete[] data;
  }
}

fixed_buffer::~fixed_buffer() {
  release();
  size = 0x7FFFFFFF;
  data = reinterpret_cast<uint8_t*>(~uintptr_t(0));
  hidden::keep_stores(this);
}

fixed_buffer& fixed_buffer::operator=(fixed_buffer&& o) noexcept {
  if (this != &o) {
    release();
    size = o.size;
    data = o.data;
    o.size = 0;
    o.data = nullptr;
  }
  return *this;
}

fixed_buffer& fixed_buffer::operator=(array_const_ref<uint8_t> bytes) {
  if (bytes.count() == size) {
    if (size) std::memmove(data, bytes.data(), static_cast<size_t>(size));
    return *this;
  }
  uint8_t* fresh = allocate(bytes.count());
  if (bytes.count()) std::memcpy(fresh, bytes.data(), static_cast<size_t>(bytes.count()));
  release();
  data = fresh;
  size = bytes.count();
  return *this;
}

}  // namespace kivo
