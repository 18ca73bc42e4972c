#include "kivo_protocol_tls_record_decryptor.h"

#include <cstring>
#include <memory>
#include <new>

#include "kivo_cbc.h"
#include "kivo_crypto_rc4.h"
#include "kivo_exception.h"
#include "kivo_gcm.h"
#include "kivo_memory.h"
#include "kivo_protocol_tls_prf.h"
#include "kivo_protocol_tls_record_bytes.h"

namespace kivo::protocol::tls::record::decryptor {

using record::hidden::header_bytes;
using record::hidden::with_key;

namespace {

constexpr alert decode_error = alert::fatal(alert_description::decode_error);
constexpr alert bad_record_mac = alert::fatal(alert_description::bad_record_mac);


}  // namespace

template <class Cipher, int32_t KeyLength>
class stream_decryptor_ final : public abstract_decryptor {
 public:
  explicit stream_decryptor_(prf::prf_holder& key_block) {
    with_key<KeyLength>(key_block, [this](array_const_ref<uint8_t> key) { cipher_.set_key(key); });
  }
  alert decrypt(array<uint8_t>& record, uint64_t) noexcept override {
    transform(record.mut().sub(header_bytes));
    return alert::none();
  }
  void transform(array_ref<uint8_t> bytes) noexcept { cipher_.process(bytes); }

 private:
  Cipher cipher_;
};

template <class Mode, int32_t KeyLength>
class block_decryptor_ final : public abstract_decryptor {
 public:
  block_decryptor_(protocol_version version, prf::prf_holder& key_block) : version_(version) {
    with_key<KeyLength>(key_block, [this](array_const_ref<uint8_t> key) { mode_.set_decryption_key(key); });
  }
  void load_iv(prf::prf_holder& key_block) noexcept override {
    uint8_t iv[block_size];
    key_block->generate(array_ref<uint8_t>(iv, block_size));
    set_record_iv(array_const_ref<uint8_t>(iv, block_size));
    secure_wipe(iv, sizeof(iv));
  }
  void set_record_iv(array_const_ref<uint8_t> iv) noexcept { mode_.set_chaining_value(iv); }
  void decrypt_blocks(array_ref<uint8_t> bytes) noexcept { mode_.decrypt(bytes); }

  alert decrypt(array<uint8_t>& record, uint64_t) noexcept override {
    if (version_ >= tls_1_1) {
      if (record.size() - header_bytes < block_size) return decode_error;
      set_record_iv(record.ref().sub(header_bytes, block_size));
      record.replace(header_bytes, block_size, 0, 0);
    }
    const int32_t payload = record.size() - header_bytes;
    if (payload == 0 || payload % block_size != 0) return decode_error;
    decrypt_blocks(record.mut().sub(header_bytes));

    const uint8_t* data = record.data() + header_bytes;
    const int32_t padding = data[payload - 1];
    if (padding + 1 > payload) {
      // Too little is left for any MAC: the caller reports decode_error.
      record.replace(header_bytes, payload, 0, 0);
      return alert::none();
    }
    // Every byte that could be padding is looked at, whatever the padding
    // length, so the check takes the same time for good and bad padding.
    const int32_t candidates = payload - 1 < 255 ? payload - 1 : 255;
    uint32_t difference = 0;
    for (int32_t i = 0; i < candidates; ++i) {
      const uint32_t inside = uint32_t(i - padding) >> 31;  // 1 when i < padding
      difference |= (0u - inside) & uint32_t(data[payload - 2 - i] ^ padding);
    }
    if (difference != 0) {
      // RFC 5246 6.2.3.2: the MAC is still computed, as if the padding were
      // empty, so a bad padding costs as much as a bad MAC.
      record.resize(record.size() - 1);
      return bad_record_mac;
    }
    record.resize(record.size() - padding - 1);
    return alert::none();
  }

 private:
  static constexpr int32_t block_size = Mode::block_bytes;
  protocol_version version_;
  Mode mode_;
};

template <class Mode, int32_t KeyLength, int32_t TagLength, int32_t FixedIvLength, int32_t RecordIvLength>
class aead_decryptor_ final : public abstract_decryptor {
 public:
  explicit aead_decryptor_(prf::prf_holder& key_block) {
    with_key<KeyLength>(key_block, [this](array_const_ref<uint8_t> key) {
      context_.reset(new (std::nothrow) Mode(key));
      if (!context_) raise_out_of_memory(KIVO_HERE);
    });
  }
  ~aead_decryptor_() override { secure_wipe(nonce_, sizeof(nonce_)); }
  void load_iv(prf::prf_holder& key_block) noexcept override {
    key_block->generate(array_ref<uint8_t>(nonce_, FixedIvLength));
  }
  void set_record_iv(array_const_ref<uint8_t> iv) noexcept {
    if (iv.count() == RecordIvLength) std::memcpy(nonce_ + FixedIvLength, iv.data(), RecordIvLength);
  }
  alert open(array_const_ref<uint8_t> nonce, array_ref<uint8_t> ciphertext, array_const_ref<uint8_t> tag,
             const array_const_ref<uint8_t>* additional, int32_t additional_count) noexcept {
    return context_->open(nonce, ciphertext, tag, additional, additional_count) ? alert::none() : bad_record_mac;
  }

  alert decrypt(array<uint8_t>& record, uint64_t sequence_number) noexcept override {
    if (record.size() - header_bytes < RecordIvLength) return decode_error;
    set_record_iv(record.ref().sub(header_bytes, RecordIvLength));
    record.replace(header_bytes, RecordIvLength, 0, 0);
    const int32_t payload = record.size() - header_bytes;
    if (payload < TagLength) return decode_error;
    const int32_t plaintext_length = payload - TagLength;
    uint8_t additional[13];
    record::hidden::aead_additional_data(additional, sequence_number, record, plaintext_length);
    const array_const_ref<uint8_t> parts[1] = {array_const_ref<uint8_t>(additional, 13)};
    const alert result = open(array_const_ref<uint8_t>(nonce_, FixedIvLength + RecordIvLength),
                              record.mut().sub(header_bytes, plaintext_length),
                              record.ref().sub(header_bytes + plaintext_length, TagLength), parts, 1);
    record.resize(record.size() - TagLength);
    return result;
  }

 private:
  uint8_t nonce_[FixedIvLength + RecordIvLength] = {};
  std::unique_ptr<Mode> context_;
};

namespace {
using aes_cbc = block_cipher_mode_of_operation::cbc<aes_optimized2>;
using tdes_cbc = block_cipher_mode_of_operation::cbc<tdea>;
using aes_gcm = block_cipher_mode_of_operation::aead::gcm_optimized1<aes_optimized2>;
static_assert(sizeof(block_decryptor_<aes_cbc, 32>) <= decryptor_holder::storage_bytes);
static_assert(sizeof(block_decryptor_<tdes_cbc, 24>) <= decryptor_holder::storage_bytes);
static_assert(sizeof(stream_decryptor_<rc4, 16>) <= decryptor_holder::storage_bytes);
static_assert(sizeof(aead_decryptor_<aes_gcm, 32, 16, 4, 8>) <= decryptor_holder::storage_bytes);
}  // namespace

decryptor_holder::decryptor_holder() noexcept { live_ = new (storage_) null_decryptor(); }

decryptor_holder::~decryptor_holder() {
  live_->~abstract_decryptor();
  secure_wipe(storage_, sizeof(storage_));
}

void decryptor_holder::reset() noexcept {
  live_->~abstract_decryptor();
  secure_wipe(storage_, sizeof(storage_));
  live_ = new (storage_) null_decryptor();
}

void decryptor_holder::select(protocol_version version, int32_t cipher, prf::prf_holder& key_block) {
  reset();
  // A member whose construction raises leaves the null decryptor in place.
  auto build = [&](auto make) {
    live_->~abstract_decryptor();
    live_ = nullptr;
    try {
      live_ = make();
    } catch (...) {
      live_ = new (storage_) null_decryptor();
      throw;
    }
  };
  switch (cipher) {
    case bulk_null: break;
    case bulk_rc4_128: build([&] { return new (storage_) stream_decryptor_<rc4, 16>(key_block); }); break;
    case bulk_tdes_ede_cbc: build([&] { return new (storage_) block_decryptor_<tdes_cbc, 24>(version, key_block); }); break;
    case bulk_aes_128_cbc: build([&] { return new (storage_) block_decryptor_<aes_cbc, 16>(version, key_block); }); break;
    case bulk_aes_256_cbc: build([&] { return new (storage_) block_decryptor_<aes_cbc, 32>(version, key_block); }); break;
    case bulk_aes_128_gcm: build([&] { return new (storage_) aead_decryptor_<aes_gcm, 16, 16, 4, 8>(key_block); }); break;
    case bulk_aes_256_gcm: build([&] { return new (storage_) aead_decryptor_<aes_gcm, 32, 16, 4, 8>(key_block); }); break;
    default: raise_general("Unsupported TLS cipher algorithm", KIVO_HERE);
  }
}

}  // namespace kivo::protocol::tls::record::decryptor
