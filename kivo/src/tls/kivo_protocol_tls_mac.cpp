#include "kivo_protocol_tls_mac.h"

#include <new>

#include "kivo_exception.h"
#include "kivo_hash_hmac.h"
#include "kivo_hash_md5.h"
#include "kivo_hash_sha.h"
#include "kivo_memory.h"
#include "kivo_protocol_tls_prf.h"
#include "kivo_protocol_tls_registry.h"

namespace kivo::protocol::tls::mac {
namespace {

template <class H>
class computer_hmac_ final : public computer {
 public:
  static constexpr int32_t length = H::digest_bytes;
  explicit computer_hmac_(array_const_ref<uint8_t> key) noexcept : hmac_(key) {}
  ~computer_hmac_() override { secure_wipe(result_, sizeof(result_)); }
  void put(array_const_ref<uint8_t> bytes) noexcept override { hmac_.put(bytes); }
  void finish() noexcept override { hmac_.finish_into(result_); }
  array_const_ref<uint8_t> result() const noexcept override { return {result_, length}; }
  void restart() noexcept override {
    // finish re-arms the inner hash with the inner pad block; the partial
    // MAC it yields is thrown away.
    uint8_t scratch[length];
    hmac_.finish_into(scratch);
    secure_wipe(scratch, sizeof(scratch));
  }

 private:
  hash::hmac<H> hmac_;
  uint8_t result_[length] = {};
};

static_assert(sizeof(computer_hmac_<hash::sha384::computer_optimized>) <= computer_holder::storage_bytes);
static_assert(sizeof(computer_hmac_<hash::sha256::computer_optimized>) <= computer_holder::storage_bytes);

template <class H>
computer* build_hmac(void* storage, prf::prf_holder& key_source) {
  uint8_t key[H::digest_bytes];
  key_source->generate(array_ref<uint8_t>(key, H::digest_bytes));
  computer* c = new (storage) computer_hmac_<H>(array_const_ref<uint8_t>(key, H::digest_bytes));
  secure_wipe(key, sizeof(key));
  return c;
}

}  // namespace

int32_t mac_length(int32_t mac_id) noexcept {
  switch (mac_id) {
    case mac_none: return 0;
    case mac_hmac_md5: return 16;
    case mac_hmac_sha1: return 20;
    case mac_hmac_sha256: return 32;
    case mac_hmac_sha384: return 48;
    default: return -1;
  }
}

computer_holder::computer_holder() noexcept { live_ = new (storage_) computer_null(); }

computer_holder::~computer_holder() {
  live_->~computer();
  secure_wipe(storage_, sizeof(storage_));
}

void computer_holder::reset() noexcept {
  live_->~computer();
  secure_wipe(storage_, sizeof(storage_));
  live_ = new (storage_) computer_null();
  length_ = 0;
}

void computer_holder::select(int32_t mac_id, prf::prf_holder& key_source) {
  const int32_t length = mac_length(mac_id);
  if (length < 0) raise_general("Unsupported TLS MAC algorithm", KIVO_HERE);
  reset();
  switch (mac_id) {
    case mac_hmac_md5: live_ = build_hmac<hash::md5::computer_optimized>(storage_, key_source); break;
    case mac_hmac_sha1: live_ = build_hmac<hash::sha1::computer_optimized>(storage_, key_source); break;
    case mac_hmac_sha256: live_ = build_hmac<hash::sha256::computer_optimized>(storage_, key_source); break;
    case mac_hmac_sha384: live_ = build_hmac<hash::sha384::computer_optimized>(storage_, key_source); break;
    default: return;
  }
  length_ = length;
}

}  // namespace kivo::protocol::tls::mac
