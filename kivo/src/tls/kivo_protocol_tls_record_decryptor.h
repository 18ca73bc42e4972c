#pragma once
// The receiving half of record protection: the decryptors of the record
// ciphers (none, RC4, triple DES and AES in CBC mode, AES-GCM) and their
// in-place holder.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_protocol_tls_registry.h"

namespace kivo::protocol::tls::prf {
class prf_holder;
}

namespace kivo::protocol::tls::record::decryptor {

class abstract_decryptor {
 public:
  virtual ~abstract_decryptor() = default;
  // Deciphers the fragment behind the 5-byte header in place; the header's
  // length field is left to the caller. May return an alert and still leave
  // bytes for the MAC check (bad CBC padding).
  virtual alert decrypt(array<uint8_t>& record, uint64_t sequence_number) noexcept = 0;
  virtual void load_iv(prf::prf_holder& /*key_block*/) noexcept {}
};

class null_decryptor final : public abstract_decryptor {
 public:
  alert decrypt(array<uint8_t>&, uint64_t) noexcept override { return alert::none(); }
};

class decryptor_holder {
 public:
  decryptor_holder() noexcept;
  ~decryptor_holder();
  decryptor_holder(const decryptor_holder&) = delete;
  decryptor_holder& operator=(const decryptor_holder&) = delete;

  // Builds the decryptor of a cipher algorithm (1..7) and reads its key
  // from the key block; another value raises "Unsupported TLS cipher
  // algorithm" and leaves a null decryptor.
  void select(protocol_version version, int32_t cipher, prf::prf_holder& key_block);
  void load_iv(prf::prf_holder& key_block) noexcept { live_->load_iv(key_block); }
  void reset() noexcept;
  abstract_decryptor* operator->() noexcept { return live_; }
  abstract_decryptor* get() noexcept { return live_; }

  static constexpr size_t storage_bytes = 640;

 private:
  alignas(16) unsigned char storage_[storage_bytes];
  abstract_decryptor* live_ = nullptr;
};

}  // namespace kivo::protocol::tls::record::decryptor

namespace kivo::protocol::tls::record {
using decryptor::decryptor_holder;
}
