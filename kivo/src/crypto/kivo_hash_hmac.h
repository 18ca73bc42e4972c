#pragma once
// HMAC (RFC 2104) over the concrete hash computers.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_hash_md5.h"
#include "kivo_hash_sha.h"

namespace kivo::hash {

// Holds the inner computer (already primed with the inner key block), then the
// inner and outer key blocks; neither the key nor an outer computer is kept.
// After construction and after every finish the object is ready for the next
// message under the same key. Compare MACs with kivo::constant_time_equal or
// the digest's operator==, both constant time.
template <class C>
class hmac {
 public:
  static constexpr int32_t block_bytes = C::block_bytes;
  static constexpr int32_t digest_bytes = C::digest_bytes;
  using digest_type = typename C::digest_type;

  // Any key length, empty included; keys longer than a block are hashed.
  explicit hmac(array_const_ref<uint8_t> key) noexcept;
  hmac(const hmac&) noexcept = default;
  hmac& operator=(const hmac&) noexcept = default;
  ~hmac();

  hmac& put(array_const_ref<uint8_t> bytes) noexcept {
    inner_.put(bytes);
    return *this;
  }
  // The full-length MAC; truncating it is the caller's business.
  digest_type finish() noexcept {
    digest_type d;
    finish_into(d.bytes);
    return d;
  }
  void finish_into(uint8_t* out) noexcept;

 private:
  C inner_;
  uint8_t inner_block_[block_bytes];
  uint8_t outer_block_[block_bytes];
};

extern template class hmac<md5::computer_optimized>;
extern template class hmac<sha1::computer_optimized>;
extern template class hmac<sha256::computer_optimized>;
extern template class hmac<sha384::computer_optimized>;
extern template class hmac<sha512::computer_optimized>;

using hmac_md5 = hmac<md5::computer_optimized>;
using hmac_sha1 = hmac<sha1::computer_optimized>;
using hmac_sha256 = hmac<sha256::computer_optimized>;
using hmac_sha384 = hmac<sha384::computer_optimized>;
using hmac_sha512 = hmac<sha512::computer_optimized>;

}  // namespace kivo::hash
