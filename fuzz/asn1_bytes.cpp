// fuzz-label: s01
// DER octet strings and key material: the byte readers either fail or hand
// back a rest inside their input, and key bytes end up in the guarded
// buffer with the length of the plain reader's result.
#include <cstdint>
#include <cstring>

#include "kivo_asn1.h"
#include "kivo_fixed_buffer.h"
#include "kivo_protected_memory.h"

namespace asn1 = kivo::asn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint32_t tag = data[0];
  const asn1::bytes_view input(data + 1, int32_t(size - 1));
  kivo::fixed_buffer plain(0);
  asn1::bytes_view rest;
  const bool ok = asn1::read_bytes(plain, tag, input, &rest);
  if (ok && (rest.data() < input.data() || rest.data() + rest.count() != input.data() + input.count())) __builtin_trap();
  kivo::fixed_buffer key(0);
  kivo::protected_memory guard;
  guard.protect(key.ref());
  asn1::bytes_view key_rest;
  const bool key_ok = asn1::read_key_bytes(key, guard, tag, input, &key_rest);
  if (key_ok != ok) __builtin_trap();
  if (ok) {
    guard.unprotect(key.ref());
    if (key.size != plain.size || (key.size && std::memcmp(key.data, plain.data, size_t(key.size)) != 0) ||
        key_rest.data() != rest.data())
      __builtin_trap();
  }
  return 0;
}
