#pragma once
// kivo::protected_bytes: a byte buffer under its own protected-memory guard,
// enciphered whenever nobody reads or writes it. Private key numbers live in
// it; every use unprotects the buffer for the length of one operation.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_fixed_buffer.h"
#include "kivo_protected_memory.h"

namespace kivo {

class protected_bytes {
 public:
  // Empty and protected (the guard's lock count is 0).
  protected_bytes();
  // A copy under a new guard; the source is unprotected only while copying.
  protected_bytes(const protected_bytes& other);
  protected_bytes& operator=(const protected_bytes& other);
  // Wipes and frees the bytes, then releases the guard.
  ~protected_bytes() = default;

  int32_t size() const noexcept { return buffer.size; }
  bool empty() const noexcept { return buffer.size == 0; }

  // Replaces the bytes (unprotect, replace, protect the new range).
  void assign(array_const_ref<uint8_t> bytes);
  // Exchanges bytes and guards.
  void swap(protected_bytes& other) noexcept;

  // Unprotects the bytes for a scope and protects them again when the scope
  // ends, also when an exception passes.
  class access {
   public:
    explicit access(const protected_bytes& owner);
    ~access();
    access(const access&) = delete;
    access& operator=(const access&) = delete;
    array_const_ref<uint8_t> bytes() const noexcept { return owner_.buffer.ref(); }

   private:
    protected_bytes& owner_;
  };

  // The guard comes first so that it outlives the buffer it protects: the
  // buffer is wiped before the guard is released.
  mutable protected_memory guard;
  mutable fixed_buffer buffer;
};

}  // namespace kivo
