#include "kivo_hash_hmac.h"

#include <cstring>

#include "kivo_memory.h"

namespace kivo::hash {

template <class C>
hmac<C>::hmac(array_const_ref<uint8_t> key) noexcept {
  std::memset(inner_block_, 0, sizeof(inner_block_));
  std::memset(outer_block_, 0, sizeof(outer_block_));
  if (key.count() <= block_bytes) {
    std::memcpy(inner_block_, key.data(), size_t(key.count()));
    std::memcpy(outer_block_, key.data(), size_t(key.count()));
  } else {
    C long_key;
    long_key.put(key);
    long_key.finish_into(inner_block_);
    std::memcpy(outer_block_, inner_block_, size_t(digest_bytes));
  }
  for (int32_t i = 0; i < block_bytes; ++i) {
    inner_block_[i] ^= 0x36;
    outer_block_[i] ^= 0x5C;
  }
  inner_.reset();
  inner_.put(inner_block_);
}

template <class C>
hmac<C>::~hmac() {
  kivo::secure_wipe(inner_block_, sizeof(inner_block_));
  kivo::secure_wipe(outer_block_, sizeof(outer_block_));
}

template <class C>
void hmac<C>::finish_into(uint8_t* out) noexcept {
  digest_type inner_digest = inner_.finish();
  inner_.reset();
  inner_.put(inner_block_);
  C outer;
  outer.put(outer_block_);
  outer.put(inner_digest);
  outer.finish_into(out);
}

template class hmac<md5::computer_optimized>;
template class hmac<sha1::computer_optimized>;
template class hmac<sha256::computer_optimized>;
template class hmac<sha384::computer_optimized>;
template class hmac<sha512::computer_optimized>;

}  // namespace kivo::hash
