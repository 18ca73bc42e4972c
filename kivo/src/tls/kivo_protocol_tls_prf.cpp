#include "kivo_protocol_tls_prf.h"

#include <cstring>
#include <new>

#include "kivo_crypto_memory.h"
#include "kivo_exception.h"
#include "kivo_hash_md5.h"
#include "kivo_hash_sha.h"
#include "kivo_memory.h"
#include "kivo_protected_memory.h"
#include "kivo_protocol_tls_registry.h"

namespace kivo::protocol::tls::prf {
namespace {

// HMAC (RFC 2104) with the hash states after the inner and the outer pad
// block kept, so that each MAC of the stream starts from a copy instead of
// hashing a pad block again.
template <class H>
class keyed_hmac {
 public:
  static constexpr int32_t block_bytes = H::block_bytes;
  static constexpr int32_t digest_bytes = H::digest_bytes;

  explicit keyed_hmac(byte_view key) noexcept {
    uint8_t k0[block_bytes] = {};
    if (key.count() > block_bytes) {
      H h;
      h.put(key);
      h.finish_into(k0);
    } else if (key.count() > 0) {
      std::memcpy(k0, key.data(), size_t(key.count()));
    }
    uint8_t pad[block_bytes];
    for (int32_t i = 0; i < block_bytes; ++i) pad[i] = uint8_t(k0[i] ^ 0x36);
    inner_.put(byte_view(pad, block_bytes));
    for (int32_t i = 0; i < block_bytes; ++i) pad[i] = uint8_t(k0[i] ^ 0x5C);
    outer_.put(byte_view(pad, block_bytes));
    secure_wipe(pad, sizeof(pad));
    secure_wipe(k0, sizeof(k0));
  }
  // A running MAC: start(), put the message into it, end() into out.
  H start() const noexcept { return inner_; }
  void end(H& running, uint8_t* out) const noexcept {
    uint8_t inner_digest[digest_bytes];
    running.finish_into(inner_digest);
    H outer = outer_;
    outer.put(byte_view(inner_digest, digest_bytes));
    outer.finish_into(out);
    secure_wipe(inner_digest, sizeof(inner_digest));
  }

 private:
  H inner_;
  H outer_;
};

// One P_hash stream of RFC 5246 section 5, producing its bytes lazily one
// HMAC block at a time.
template <class H>
class p_hash {
 public:
  static constexpr int32_t digest_bytes = H::digest_bytes;

  p_hash(byte_view secret, byte_view label, byte_view seed, context_list context) noexcept
      : hmac_(secret), label_(label), seed_(seed), context_(context) {
    H running = hmac_.start();
    put_seed_input(running);
    hmac_.end(running, a_);  // A(1)
    fill_block();
  }
  ~p_hash() {
    secure_wipe(a_, sizeof(a_));
    secure_wipe(block_, sizeof(block_));
    position_ = 0;
  }
  p_hash(const p_hash&) = delete;
  p_hash& operator=(const p_hash&) = delete;

  void generate(uint8_t* out, int32_t n) noexcept {
    while (n > 0) {
      if (position_ == digest_bytes) next_block();
      const int32_t take = n < digest_bytes - position_ ? n : digest_bytes - position_;
      std::memcpy(out, block_ + position_, size_t(take));
      position_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void put_seed_input(H& running) const noexcept {
    running.put(label_);
    running.put(seed_);
    if (context_.count() > 0) {
      uint32_t total = 0;
      for (const byte_view& piece : context_) total += uint32_t(piece.count());
      const uint8_t length[2] = {uint8_t(total >> 8), uint8_t(total)};
      running.put(byte_view(length, 2));
      for (const byte_view& piece : context_) running.put(piece);
    }
  }
  // block = HMAC(A(i) + seed input)
  void fill_block() noexcept {
    H running = hmac_.start();
    running.put(byte_view(a_, digest_bytes));
    put_seed_input(running);
    hmac_.end(running, block_);
    position_ = 0;
  }
  void next_block() noexcept {
    H running = hmac_.start();
    running.put(byte_view(a_, digest_bytes));
    hmac_.end(running, a_);  // A(i+1) = HMAC(A(i))
    fill_block();
  }

  keyed_hmac<H> hmac_;
  byte_view label_;
  byte_view seed_;
  context_list context_;
  uint8_t a_[digest_bytes];
  uint8_t block_[digest_bytes];
  int32_t position_ = 0;
};

// Compares the next bytes of a stream with the expected ones without an
// early exit, consuming exactly expected.count() bytes.
template <class Stream>
bool verify_stream(Stream& stream, byte_view expected) noexcept {
  uint8_t chunk[64];
  uint8_t difference = 0;
  int32_t done = 0;
  while (done < expected.count()) {
    const int32_t n = expected.count() - done < 64 ? expected.count() - done : 64;
    stream.generate_raw(chunk, n);
    for (int32_t i = 0; i < n; ++i) difference |= uint8_t(chunk[i] ^ expected[done + i]);
    done += n;
  }
  secure_wipe(chunk, sizeof(chunk));
  return difference == 0;
}

template <class H>
class prf_ final : public abstract_prf {
 public:
  prf_(int32_t id, byte_view secret, byte_view label, byte_view seed, context_list context) noexcept
      : abstract_prf(id), stream_(secret, label, seed, context) {}
  array_ref<uint8_t> generate(array_ref<uint8_t> out) noexcept override {
    generate_raw(out.data(), out.count());
    return out;
  }
  bool verify(byte_view expected) noexcept override { return verify_stream(*this, expected); }
  void generate_raw(uint8_t* out, int32_t n) noexcept { stream_.generate(out, n); }

 private:
  p_hash<H> stream_;
};

class prf_legacy final : public abstract_prf {
 public:
  // S1 = the first (L + 1) / 2 bytes, S2 = as many from offset L / 2, so an
  // odd-length secret shares its middle byte.
  prf_legacy(byte_view secret, byte_view label, byte_view seed, context_list context) noexcept
      : abstract_prf(prf_algorithm::prf_legacy),
        md5_(secret.sub(0, (secret.count() + 1) / 2), label, seed, context),
        sha1_(secret.sub(secret.count() / 2, (secret.count() + 1) / 2), label, seed, context) {}
  array_ref<uint8_t> generate(array_ref<uint8_t> out) noexcept override {
    generate_raw(out.data(), out.count());
    return out;
  }
  bool verify(byte_view expected) noexcept override { return verify_stream(*this, expected); }
  void generate_raw(uint8_t* out, int32_t n) noexcept {
    uint8_t other[64];
    while (n > 0) {
      const int32_t take = n < 64 ? n : 64;
      md5_.generate(out, take);
      sha1_.generate(other, take);
      for (int32_t i = 0; i < take; ++i) out[i] ^= other[i];
      out += take;
      n -= take;
    }
    secure_wipe(other, sizeof(other));
  }

 private:
  p_hash<hash::md5::computer_optimized> md5_;
  p_hash<hash::sha1::computer_optimized> sha1_;
};

static_assert(sizeof(prf_legacy) <= prf_holder::storage_bytes);
static_assert(sizeof(prf_<hash::sha256::computer_optimized>) <= prf_holder::storage_bytes);
static_assert(sizeof(prf_<hash::sha384::computer_optimized>) <= prf_holder::storage_bytes);

}  // namespace

prf_holder::prf_holder(int32_t prf_id, byte_view secret, byte_view label, byte_view seed, context_list context) {
  build(prf_id, secret, label, seed, context);
}

prf_holder::prf_holder(int32_t prf_id, protected_memory& guard, array_ref<uint8_t> secret48, byte_view label,
                       byte_view seed, context_list context) {
  protected_memory_scope scope(guard, secret48);
  build(prf_id, secret48.as_const(), label, seed, context);
}

void prf_holder::build(int32_t prf_id, byte_view secret, byte_view label, byte_view seed, context_list context) {
  switch (prf_id) {
    case prf_algorithm::prf_legacy:
      prf = new (storage_) prf_legacy(secret, label, seed, context);
      break;
    case prf_algorithm::prf_sha256:
      prf = new (storage_) prf_<hash::sha256::computer_optimized>(prf_id, secret, label, seed, context);
      break;
    case prf_algorithm::prf_sha384:
      prf = new (storage_) prf_<hash::sha384::computer_optimized>(prf_id, secret, label, seed, context);
      break;
    default:
      raise_general("Unsupported TLS PRF algorithm", KIVO_HERE);
  }
}

prf_holder::~prf_holder() {
  if (prf) prf->~abstract_prf();
  prf = nullptr;
  secure_wipe(storage_, sizeof(storage_));
}

}  // namespace kivo::protocol::tls::prf

namespace kivo::protocol::tls::finished_hash_computer {
namespace {

class computer_legacy final : public abstract_computer {
 public:
  ~computer_legacy() override { secure_wipe(result_, sizeof(result_)); }
  void put(array_const_ref<uint8_t> bytes) noexcept override {
    md5_.put(bytes);
    sha1_.put(bytes);
  }
  void finish() noexcept override {
    md5_.finish_into(result_);
    sha1_.finish_into(result_ + 16);
  }
  array_const_ref<uint8_t> result() const noexcept override { return {result_, 36}; }

 private:
  hash::md5::computer_optimized md5_;
  hash::sha1::computer_optimized sha1_;
  uint8_t result_[36] = {};
};

template <class H>
class computer_ final : public abstract_computer {
 public:
  ~computer_() override { secure_wipe(result_, sizeof(result_)); }
  void put(array_const_ref<uint8_t> bytes) noexcept override { hash_.put(bytes); }
  void finish() noexcept override { hash_.finish_into(result_); }
  array_const_ref<uint8_t> result() const noexcept override { return {result_, H::digest_bytes}; }

 private:
  H hash_;
  uint8_t result_[H::digest_bytes] = {};
};

static_assert(sizeof(computer_legacy) <= computer_holder::storage_bytes);
static_assert(sizeof(computer_<hash::sha384::computer_optimized>) <= computer_holder::storage_bytes);

}  // namespace

computer_holder::computer_holder(int32_t prf_id) {
  switch (prf_id) {
    case prf_algorithm::prf_legacy:
      live_ = new (storage_) computer_legacy();
      break;
    case prf_algorithm::prf_sha256:
      live_ = new (storage_) computer_<hash::sha256::computer_optimized>();
      break;
    case prf_algorithm::prf_sha384:
      live_ = new (storage_) computer_<hash::sha384::computer_optimized>();
      break;
    default:
      raise_general("Unsupported TLS PRF algorithm", KIVO_HERE);
  }
}

computer_holder::~computer_holder() {
  if (live_) live_->~abstract_computer();
  live_ = nullptr;
}

}  // namespace kivo::protocol::tls::finished_hash_computer

namespace kivo::protocol::tls {

void derive_master_secret(security_parameters& parameters, array_const_ref<uint8_t> pre_master_secret) {
  uint8_t seed[64];
  parameters.client_server_randoms(seed);
  static constexpr uint8_t label[] = {'m', 'a', 's', 't', 'e', 'r', ' ', 's', 'e', 'c', 'r', 'e', 't'};
  try {
    prf::prf_holder stream(parameters.prf, pre_master_secret, prf::byte_view(label, 13), prf::byte_view(seed, 64));
    stream->generate(array_ref<uint8_t>(parameters.master_secret, 48));
  } catch (...) {
    secure_wipe(seed, sizeof(seed));
    throw;
  }
  secure_wipe(seed, sizeof(seed));
}

}  // namespace kivo::protocol::tls
