#include "kivo_key_derivation_function_pbkdf2.h"

#include <cstring>

#include "kivo_exception.h"
#include "kivo_memory.h"

namespace kivo::key_derivation {

pbkdf2::pbkdf2(array_const_ref<uint8_t> password, array_const_ref<uint8_t> salt, int32_t iteration_count)
    : _iteration_count(iteration_count), hmac_(password), read_pointer_(block_), left_(0), index_(1) {
  std::memset(block_, 0, sizeof(block_));
  // The destructor does not run when the constructor raises: the keyed state
  // is wiped by its own destructor as a fully built member.
  raise_if(_iteration_count <= 0, "_iteration_count <= 0", KIVO_HERE);
  hmac_.put(salt);
}

pbkdf2::~pbkdf2() { secure_wipe(block_, sizeof(block_)); }

void pbkdf2::next_block() noexcept {
  uint8_t index_bytes[4] = {static_cast<uint8_t>(index_ >> 24), static_cast<uint8_t>(index_ >> 16),
                            static_cast<uint8_t>(index_ >> 8), static_cast<uint8_t>(index_)};
  uint8_t u[64];
  // finish leaves the copy keyed with the password alone, which is the state
  // every further U_j starts from.
  hash::hmac_sha512 keyed(hmac_);
  keyed.put(index_bytes);
  keyed.finish_into(u);
  std::memcpy(block_, u, sizeof(u));
  for (int32_t j = 1; j < _iteration_count; ++j) {
    keyed.put(u);
    keyed.finish_into(u);
    for (int k = 0; k < 64; ++k) block_[k] ^= u[k];
  }
  secure_wipe(u, sizeof(u));
  ++index_;
  left_ = 64;
  read_pointer_ = block_;
}

array_ref<uint8_t> pbkdf2::read(array_ref<uint8_t> output) noexcept {
  uint8_t* out = output.data();
  int32_t wanted = output.count();
  while (wanted > 0) {
    if (left_ == 0) next_block();
    const int32_t take = wanted < left_ ? wanted : left_;
    std::memcpy(out, read_pointer_, static_cast<size_t>(take));
    out += take;
    wanted -= take;
    read_pointer_ += take;
    left_ -= take;
  }
  return output;
}

}  // namespace kivo::key_derivation
