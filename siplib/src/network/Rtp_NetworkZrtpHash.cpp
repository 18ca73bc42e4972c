// The hash and MAC computers of the ZRTP layer, the KDF and the hash chain.
#include "kivo_hash_hmac.h"
#include "kivo_hash_sha.h"
#include "kivo_memory.h"
#include "Rtp_NetworkZrtp.h"

namespace Rtp::Private {

namespace {

template <class C>
class PlainHash : public NetworkZrtp::Hash {
 public:
  void put(kivo::bytes_ref bytes) override { c_.put(bytes); }
  void finish(kivo::array<uint8_t>& digest) override {
    digest.resize(C::digest_bytes);
    c_.finish_into(digest.data());
  }
  void restart() override { c_.reset(); }
  int32_t digestLength() const noexcept override { return C::digest_bytes; }

 private:
  C c_;
};

// The keyed computer is kept as first prepared, so that restart goes back
// to the absorbed inner key block without the key itself being kept.
template <class M>
class HmacHash : public NetworkZrtp::Hash {
 public:
  explicit HmacHash(kivo::bytes_ref key) : prepared_(key), work_(prepared_) {}
  void put(kivo::bytes_ref bytes) override { work_.put(bytes); }
  void finish(kivo::array<uint8_t>& digest) override {
    digest.resize(M::digest_bytes);
    work_.finish_into(digest.data());
  }
  void restart() override { work_ = prepared_; }
  int32_t digestLength() const noexcept override { return M::digest_bytes; }

 private:
  M prepared_;
  M work_;
};

}  // namespace

class NetworkZrtp::Hash_SHA256 final : public PlainHash<kivo::hash::sha256::computer_optimized> {};
class NetworkZrtp::Hash_SHA384 final : public PlainHash<kivo::hash::sha384::computer_optimized> {};
class NetworkZrtp::Hash_HMAC_SHA256 final : public HmacHash<kivo::hash::hmac_sha256> {
 public:
  using HmacHash::HmacHash;
};
class NetworkZrtp::Hash_HMAC_SHA384 final : public HmacHash<kivo::hash::hmac_sha384> {
 public:
  using HmacHash::HmacHash;
};

std::unique_ptr<NetworkZrtp::Hash> NetworkZrtp::makeHash(int32_t hash) {
  switch (hash) {
    case S256: return std::make_unique<Hash_SHA256>();
    case S384: return std::make_unique<Hash_SHA384>();
    default: return nullptr;
  }
}

std::unique_ptr<NetworkZrtp::Hash> NetworkZrtp::makeHmac(int32_t hash, kivo::bytes_ref key) {
  switch (hash) {
    case S256: return std::make_unique<Hash_HMAC_SHA256>(key);
    case S384: return std::make_unique<Hash_HMAC_SHA384>(key);
    default: return nullptr;
  }
}

void NetworkZrtp::finishTruncated(Hash& h, kivo::array<uint8_t>& out, int32_t n) {
  h.finish(out);
  if (n < out.size()) {
    kivo::secure_wipe(out.data() + n, size_t(out.size() - n));
    out.resize(n);
  }
}

void NetworkZrtp::kdf(kivo::array<uint8_t>& out, int32_t hash, kivo::bytes_ref key, kivo::string_ref label,
                      kivo::bytes_ref context, uint32_t lengthInBits) {
  std::unique_ptr<Hash> mac = makeHmac(hash, key);
  if (!mac) {
    out.clear();
    return;
  }
  const uint8_t counter[4] = {0, 0, 0, 1};
  const uint8_t zero = 0;
  const uint8_t length[4] = {uint8_t(lengthInBits >> 24), uint8_t(lengthInBits >> 16), uint8_t(lengthInBits >> 8),
                             uint8_t(lengthInBits)};
  mac->put(kivo::bytes_ref(counter, 4));
  mac->put(kivo::bytes_ref(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  mac->put(kivo::bytes_ref(&zero, 1));
  mac->put(context);
  mac->put(kivo::bytes_ref(length, 4));
  mac->finish(out);
}

void NetworkZrtp::hashChain(const uint8_t h0[32], uint8_t h1[32], uint8_t h2[32], uint8_t h3[32]) {
  kivo::hash::sha256::computer_optimized c;
  c.put(kivo::bytes_ref(h0, 32)).finish_into(h1);
  c.put(kivo::bytes_ref(h1, 32)).finish_into(h2);
  c.put(kivo::bytes_ref(h2, 32)).finish_into(h3);
}

}  // namespace Rtp::Private
