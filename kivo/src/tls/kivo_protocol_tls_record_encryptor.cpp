#include "kivo_protocol_tls_record_encryptor.h"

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
#include "kivo_random_fortuna.h"

namespace kivo::protocol::tls::record::encryptor {

using record::hidden::header_bytes;
using record::hidden::with_key;

namespace {


// The secret and seed of the explicit-IV generator, drawn from Fortuna; the
// generator reads the seed again for every block, so both stay here.
struct iv_generator_seed {
  uint8_t secret[64];
  uint8_t seed[64];
  iv_generator_seed() {
    random::fortuna::generate(array_ref<uint8_t>(secret, 64));
    random::fortuna::generate(array_ref<uint8_t>(seed, 64));
  }
  ~iv_generator_seed() {
    secure_wipe(secret, sizeof(secret));
    secure_wipe(seed, sizeof(seed));
  }
};

constexpr uint8_t iv_generator_label[] = {'i', 'v', ' ', 'g', 'e', 'n', 'e', 'r', 'a', 't', 'o', 'r'};

}  // namespace

template <class Cipher, int32_t KeyLength>
class stream_encryptor_ final : public abstract_encryptor {
 public:
  explicit stream_encryptor_(prf::prf_holder& key_block) {
    with_key<KeyLength>(key_block, [this](array_const_ref<uint8_t> key) { cipher_.set_key(key); });
  }
  void encrypt(array<uint8_t>& record, uint64_t) noexcept override { transform(record.mut().sub(header_bytes)); }
  void transform(array_ref<uint8_t> bytes) noexcept { cipher_.process(bytes); }

 private:
  Cipher cipher_;
};

// MAC-then-encrypt CBC: explicit IV from TLS 1.1 on, padding of 1 to one
// block of bytes each holding the padding length.
class block_encryptor : public abstract_encryptor {
 public:
  block_encryptor(protocol_version version, int32_t block_size, int32_t prf_algorithm)
      : version_(version),
        block_size_(block_size),
        iv_generator_(prf_algorithm, array_const_ref<uint8_t>(random_.secret, 64),
                      array_const_ref<uint8_t>(iv_generator_label, 12), array_const_ref<uint8_t>(random_.seed, 64)) {}

  void encrypt(array<uint8_t>& record, uint64_t) noexcept override {
    int32_t start = header_bytes;
    const int32_t plaintext = record.size() - header_bytes;
    const int32_t padding = block_size_ - plaintext % block_size_;
    const bool explicit_iv = version_ >= tls_1_1;
    record.reserve(record.size() + (explicit_iv ? block_size_ : 0) + padding);
    if (explicit_iv) {
      record.replace(header_bytes, 0, 0, block_size_);
      std::memcpy(record.mut().data() + header_bytes, next_record_iv().data(), size_t(block_size_));
      start += block_size_;
    }
    record.resize(record.size() + padding, uint8_t(padding - 1));
    encrypt_blocks(record.mut().sub(start));
  }
  // The next explicit IV, which also becomes the chaining value.
  virtual array_const_ref<uint8_t> next_record_iv() noexcept = 0;
  virtual void encrypt_blocks(array_ref<uint8_t> bytes) noexcept = 0;

 protected:
  protocol_version version_;
  int32_t block_size_;
  iv_generator_seed random_;
  prf::prf_holder iv_generator_;
};

template <class Mode, int32_t KeyLength>
class block_encryptor_ final : public block_encryptor {
 public:
  block_encryptor_(protocol_version version, int32_t prf_algorithm, prf::prf_holder& key_block)
      : block_encryptor(version, block_size, prf_algorithm) {
    with_key<KeyLength>(key_block, [this](array_const_ref<uint8_t> key) { mode_.set_encryption_key(key); });
  }
  ~block_encryptor_() override { secure_wipe(iv_, sizeof(iv_)); }
  void load_iv(prf::prf_holder& key_block) noexcept override {
    key_block->generate(array_ref<uint8_t>(iv_, block_size));
    mode_.set_chaining_value(array_const_ref<uint8_t>(iv_, block_size));
  }
  array_const_ref<uint8_t> next_record_iv() noexcept override {
    iv_generator_->generate(array_ref<uint8_t>(iv_, block_size));
    mode_.set_chaining_value(array_const_ref<uint8_t>(iv_, block_size));
    return array_const_ref<uint8_t>(iv_, block_size);
  }
  void encrypt_blocks(array_ref<uint8_t> bytes) noexcept override { mode_.encrypt(bytes); }

 private:
  static constexpr int32_t block_size = Mode::block_bytes;
  Mode mode_;
  uint8_t iv_[block_size] = {};
};

template <class Mode, int32_t KeyLength, int32_t TagLength, int32_t FixedIvLength, int32_t RecordIvLength>
class aead_encryptor_ final : public abstract_encryptor {
 public:
  explicit aead_encryptor_(prf::prf_holder& key_block) {
    with_key<KeyLength>(key_block, [this](array_const_ref<uint8_t> key) {
      context_.reset(new (std::nothrow) Mode(key));
      if (!context_) raise_out_of_memory(KIVO_HERE);
    });
  }
  ~aead_encryptor_() override { secure_wipe(nonce_, sizeof(nonce_)); }
  void load_iv(prf::prf_holder& key_block) noexcept override {
    key_block->generate(array_ref<uint8_t>(nonce_, FixedIvLength));
  }
  // The explicit nonce is a big-endian counter, 1 for the first record.
  array_const_ref<uint8_t> next_record_iv() noexcept {
    for (int32_t i = FixedIvLength + RecordIvLength - 1; i >= FixedIvLength; --i)
      if (++nonce_[i] != 0) break;
    return array_const_ref<uint8_t>(nonce_ + FixedIvLength, RecordIvLength);
  }
  void seal(array_const_ref<uint8_t> nonce, array_ref<uint8_t> plaintext, array_ref<uint8_t> tag,
            const array_const_ref<uint8_t>* additional, int32_t additional_count) noexcept {
    context_->seal(nonce, plaintext, tag, additional, additional_count);
  }

  void encrypt(array<uint8_t>& record, uint64_t sequence_number) noexcept override {
    const int32_t plaintext_length = record.size() - header_bytes;
    uint8_t additional[13];
    record::hidden::aead_additional_data(additional, sequence_number, record, plaintext_length);
    record.reserve(record.size() + RecordIvLength + TagLength);
    record.replace(header_bytes, 0, 0, RecordIvLength);
    std::memcpy(record.mut().data() + header_bytes, next_record_iv().data(), RecordIvLength);
    record.resize(record.size() + TagLength);
    const array_const_ref<uint8_t> parts[1] = {array_const_ref<uint8_t>(additional, 13)};
    seal(array_const_ref<uint8_t>(nonce_, FixedIvLength + RecordIvLength),
         record.mut().sub(header_bytes + RecordIvLength, plaintext_length),
         record.mut().sub(header_bytes + RecordIvLength + plaintext_length, TagLength), parts, 1);
  }

 private:
  uint8_t nonce_[FixedIvLength + RecordIvLength] = {};
  std::unique_ptr<Mode> context_;
};

namespace {
using aes_cbc = block_cipher_mode_of_operation::cbc<aes_optimized2>;
using tdes_cbc = block_cipher_mode_of_operation::cbc<tdea>;
using aes_gcm = block_cipher_mode_of_operation::aead::gcm_optimized1<aes_optimized2>;
static_assert(sizeof(block_encryptor_<aes_cbc, 32>) <= encryptor_holder::storage_bytes);
static_assert(sizeof(block_encryptor_<tdes_cbc, 24>) <= encryptor_holder::storage_bytes);
static_assert(sizeof(stream_encryptor_<rc4, 16>) <= encryptor_holder::storage_bytes);
static_assert(sizeof(aead_encryptor_<aes_gcm, 32, 16, 4, 8>) <= encryptor_holder::storage_bytes);
}  // namespace

encryptor_holder::encryptor_holder() noexcept { live_ = new (storage_) null_encryptor(); }

encryptor_holder::~encryptor_holder() {
  live_->~abstract_encryptor();
  secure_wipe(storage_, sizeof(storage_));
}

void encryptor_holder::reset() noexcept {
  live_->~abstract_encryptor();
  secure_wipe(storage_, sizeof(storage_));
  live_ = new (storage_) null_encryptor();
}

void encryptor_holder::select(protocol_version version, int32_t cipher, int32_t prf_algorithm,
                              prf::prf_holder& key_block) {
  reset();
  auto build = [&](auto make) {
    live_->~abstract_encryptor();
    live_ = nullptr;
    try {
      live_ = make();
    } catch (...) {
      live_ = new (storage_) null_encryptor();
      throw;
    }
  };
  switch (cipher) {
    case bulk_null: break;
    case bulk_rc4_128: build([&] { return new (storage_) stream_encryptor_<rc4, 16>(key_block); }); break;
    case bulk_tdes_ede_cbc:
      build([&] { return new (storage_) block_encryptor_<tdes_cbc, 24>(version, prf_algorithm, key_block); });
      break;
    case bulk_aes_128_cbc:
      build([&] { return new (storage_) block_encryptor_<aes_cbc, 16>(version, prf_algorithm, key_block); });
      break;
    case bulk_aes_256_cbc:
      build([&] { return new (storage_) block_encryptor_<aes_cbc, 32>(version, prf_algorithm, key_block); });
      break;
    case bulk_aes_128_gcm: build([&] { return new (storage_) aead_encryptor_<aes_gcm, 16, 16, 4, 8>(key_block); }); break;
    case bulk_aes_256_gcm: build([&] { return new (storage_) aead_encryptor_<aes_gcm, 32, 16, 4, 8>(key_block); }); break;
    default: raise_general("Unsupported TLS cipher algorithm", KIVO_HERE);
  }
}

}  // namespace kivo::protocol::tls::record::encryptor
