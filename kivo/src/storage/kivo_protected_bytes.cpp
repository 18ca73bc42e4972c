#include "kivo_protected_bytes.h"

namespace kivo {

protected_bytes::protected_bytes() { guard.protect(buffer.ref()); }

protected_bytes::protected_bytes(const protected_bytes& other) {
  {
    protected_memory_scope open(other.guard, other.buffer.ref());
    buffer = other.buffer.ref();
  }
  guard.protect(buffer.ref());
}

protected_bytes& protected_bytes::operator=(const protected_bytes& other) {
  if (this == &other) return *this;
  protected_bytes copy(other);
  swap(copy);
  return *this;
}

void protected_bytes::assign(array_const_ref<uint8_t> bytes) {
  guard.unprotect(buffer.ref());
  try {
    buffer = bytes;
  } catch (...) {
    guard.protect(buffer.ref());
    throw;
  }
  guard.protect(buffer.ref());
}

void protected_bytes::swap(protected_bytes& other) noexcept {
  guard.swap(other.guard);
  fixed_buffer t(static_cast<fixed_buffer&&>(buffer));
  buffer = static_cast<fixed_buffer&&>(other.buffer);
  other.buffer = static_cast<fixed_buffer&&>(t);
}

protected_bytes::access::access(const protected_bytes& owner) : owner_(const_cast<protected_bytes&>(owner)) {
  owner_.guard.unprotect(owner_.buffer.ref());
}

protected_bytes::access::~access() { owner_.guard.protect(owner_.buffer.ref()); }

}  // namespace kivo
