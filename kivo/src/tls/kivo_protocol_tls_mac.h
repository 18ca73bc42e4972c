#pragma once
// The record MAC computers of TLS and DTLS: none and HMAC over MD5, SHA-1,
// SHA-256 and SHA-384, held in place so that switching keys or algorithms
// during a handshake allocates nothing.
#include <cstdint>

#include "kivo_array_ref.h"

namespace kivo::protocol::tls::prf {
class prf_holder;
}

namespace kivo::protocol::tls::mac {

class computer {
 public:
  virtual ~computer() = default;
  virtual void put(array_const_ref<uint8_t> bytes) noexcept = 0;
  // Computes the MAC of everything put since the last finish into result();
  // the computer is then ready for the next record.
  virtual void finish() noexcept = 0;
  virtual array_const_ref<uint8_t> result() const noexcept = 0;
  // Drops any partial input.
  virtual void restart() noexcept = 0;
};

class computer_null final : public computer {
 public:
  void put(array_const_ref<uint8_t>) noexcept override {}
  void finish() noexcept override {}
  array_const_ref<uint8_t> result() const noexcept override { return {}; }
  void restart() noexcept override {}
};

// The output (and key) length of a MAC id; -1 for an unknown id.
int32_t mac_length(int32_t mac_id) noexcept;

class computer_holder {
 public:
  computer_holder() noexcept;
  ~computer_holder();
  computer_holder(const computer_holder&) = delete;
  computer_holder& operator=(const computer_holder&) = delete;

  // Builds the computer of a MAC id (1 none, 2 HMAC-MD5, 3 HMAC-SHA1,
  // 4 HMAC-SHA256, 5 HMAC-SHA384), drawing exactly its key length from the
  // key source. An unknown id raises "Unsupported TLS MAC algorithm" and
  // keeps the current computer.
  void select(int32_t mac_id, prf::prf_holder& key_source);
  // Back to computer_null.
  void reset() noexcept;

  computer* operator->() noexcept { return live_; }
  computer& operator*() noexcept { return *live_; }
  computer* get() noexcept { return live_; }
  int32_t length() const noexcept { return length_; }

  static constexpr size_t storage_bytes = 768;

 private:
  alignas(16) unsigned char storage_[storage_bytes];
  computer* live_ = nullptr;
  int32_t length_ = 0;
};

}  // namespace kivo::protocol::tls::mac
