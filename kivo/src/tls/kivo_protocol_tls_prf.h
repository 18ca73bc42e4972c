#pragma once
// The TLS pseudo-random function as an endless keyed byte stream (legacy
// MD5/SHA-1, SHA-256, SHA-384), the transcript hash behind the Finished
// messages, and the derivation of the master secret.
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo {
class protected_memory;
}

namespace kivo::protocol::tls {
struct security_parameters;
}

namespace kivo::protocol::tls::prf {

using byte_view = array_const_ref<uint8_t>;
// Context pieces of an exporter (RFC 5705); empty for the plain PRF.
using context_list = array_const_ref<byte_view>;

class abstract_prf {
 public:
  virtual ~abstract_prf() = default;
  // Writes the next bytes of the stream into the whole view.
  virtual array_ref<uint8_t> generate(array_ref<uint8_t> out) noexcept = 0;
  // Compares the view with the next view-length bytes of the stream, in
  // constant time; the stream always advances by the view's length.
  virtual bool verify(byte_view expected) noexcept = 0;
  int32_t algorithm() const noexcept { return algorithm_; }

 protected:
  explicit abstract_prf(int32_t algorithm) noexcept : algorithm_(algorithm) {}
  int32_t algorithm_;
};

// Holds one PRF stream in place. The label, seed and context views (and
// the list itself) are read again for every block: they must outlive the
// holder. The secret is consumed by the construction and not kept.
class prf_holder {
 public:
  // prf_id: 1 legacy, 2 SHA-256, 3 SHA-384; another id raises
  // "Unsupported TLS PRF algorithm".
  prf_holder(int32_t prf_id, byte_view secret, byte_view label, byte_view seed, context_list context = {});
  // The same from a 48-byte secret kept enciphered under its guard.
  prf_holder(int32_t prf_id, protected_memory& guard, array_ref<uint8_t> secret48, byte_view label, byte_view seed,
             context_list context = {});
  ~prf_holder();
  prf_holder(const prf_holder&) = delete;
  prf_holder& operator=(const prf_holder&) = delete;

  abstract_prf* operator->() noexcept { return prf; }
  abstract_prf& operator*() noexcept { return *prf; }
  abstract_prf* get() noexcept { return prf; }

  abstract_prf* prf = nullptr;

  static constexpr size_t storage_bytes = 1024;

 private:
  void build(int32_t prf_id, byte_view secret, byte_view label, byte_view seed, context_list context);
  alignas(16) unsigned char storage_[storage_bytes];
};

}  // namespace kivo::protocol::tls::prf

namespace kivo::protocol::tls::finished_hash_computer {

class abstract_computer {
 public:
  virtual ~abstract_computer() = default;
  virtual void put(array_const_ref<uint8_t> bytes) noexcept = 0;
  // Once per computer.
  virtual void finish() noexcept = 0;
  // 36 (MD5 then SHA-1), 32 or 48 bytes.
  virtual array_const_ref<uint8_t> result() const noexcept = 0;
};

class computer_holder {
 public:
  // prf_id 1 legacy, 2 SHA-256, 3 SHA-384; another raises
  // "Unsupported TLS PRF algorithm".
  explicit computer_holder(int32_t prf_id);
  ~computer_holder();
  computer_holder(const computer_holder&) = delete;
  computer_holder& operator=(const computer_holder&) = delete;

  void put(array_const_ref<uint8_t> bytes) noexcept { live_->put(bytes); }
  void finish() noexcept { live_->finish(); }
  array_const_ref<uint8_t> result() const noexcept { return live_->result(); }
  abstract_computer* operator->() noexcept { return live_; }

  static constexpr size_t storage_bytes = 512;

 private:
  alignas(16) unsigned char storage_[storage_bytes];
  abstract_computer* live_ = nullptr;
};

}  // namespace kivo::protocol::tls::finished_hash_computer

namespace kivo::protocol::tls {

// master_secret = PRF(pre-master, "master secret", client random + server
// random)[0..47], with the parameters' PRF id.
void derive_master_secret(security_parameters& parameters, array_const_ref<uint8_t> pre_master_secret);

}  // namespace kivo::protocol::tls
