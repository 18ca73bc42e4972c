#pragma once
// The sending half of record protection: the encryptors of the record
// ciphers and their in-place holder.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_protocol_tls_registry.h"

namespace kivo::protocol::tls::prf {
class prf_holder;
}

namespace kivo::protocol::tls::record::encryptor {

class abstract_encryptor {
 public:
  virtual ~abstract_encryptor() = default;
  // Enciphers the record behind its 5-byte header in place (adding explicit
  // IV, padding or tag); the header still carries the plaintext length.
  virtual void encrypt(array<uint8_t>& record, uint64_t sequence_number) noexcept = 0;
  virtual void load_iv(prf::prf_holder& /*key_block*/) noexcept {}
};

class null_encryptor final : public abstract_encryptor {
 public:
  void encrypt(array<uint8_t>&, uint64_t) noexcept override {}
};

class encryptor_holder {
 public:
  encryptor_holder() noexcept;
  ~encryptor_holder();
  encryptor_holder(const encryptor_holder&) = delete;
  encryptor_holder& operator=(const encryptor_holder&) = delete;

  // The CBC encryptors also build their explicit-IV generator with the key
  // block's PRF algorithm.
  void select(protocol_version version, int32_t cipher, int32_t prf_algorithm, prf::prf_holder& key_block);
  void load_iv(prf::prf_holder& key_block) noexcept { live_->load_iv(key_block); }
  void reset() noexcept;
  abstract_encryptor* operator->() noexcept { return live_; }
  abstract_encryptor* get() noexcept { return live_; }

  static constexpr size_t storage_bytes = 1536;

 private:
  alignas(16) unsigned char storage_[storage_bytes];
  abstract_encryptor* live_ = nullptr;
};

}  // namespace kivo::protocol::tls::record::encryptor

namespace kivo::protocol::tls::record {
using encryptor::encryptor_holder;
}
