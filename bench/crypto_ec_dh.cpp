// link: OpenSSL::Crypto
// Diffie-Hellman and elliptic-curve work against OpenSSL in the same run:
// MODP modular powers of ZRTP's exponent size (2048 and 3072 bits) and the
// TLS server's key pair; ECDH and ECDSA on secp256r1, secp384r1 and
// brainpoolP256r1.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY and ECDSA_do_sign/verify are the reference here
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "bench_report.h"
#include "kivo_math_modp.h"
#include "kivo_protocol_tls_ephemeral_private_key.h"
#include "kivo_public_key_cryptography_ecc.h"
#include <openssl/obj_mac.h>

namespace {

using uui = kivo::math::unbounded_unsigned_integer;
namespace modp = kivo::math::modp;

std::vector<uint32_t> random_limbs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(n);
  for (auto& w : v) w = rng();
  return v;
}

template <class G>
void dh_power_ours(benchmark::State& st) {
  typename G::element prime, base;
  G::load_prime(prime);
  std::vector<uint32_t> e = random_limbs(17, 7);
  std::vector<uint32_t> b = random_limbs(G::element_limbs, 8);
  b[0] = 0;
  for (auto _ : st) {
    std::copy(b.begin(), b.end(), base.limbs);
    G::power(prime, base, uui::view(e.data(), 17));
    benchmark::DoNotOptimize(base.limbs[0]);
  }
}

BIGNUM* bn_from_limbs(const uint32_t* limbs, size_t n) {
  std::vector<uint8_t> bytes(n * 4);
  for (size_t i = 0; i < n; ++i) {
    bytes[4 * i] = uint8_t(limbs[i] >> 24);
    bytes[4 * i + 1] = uint8_t(limbs[i] >> 16);
    bytes[4 * i + 2] = uint8_t(limbs[i] >> 8);
    bytes[4 * i + 3] = uint8_t(limbs[i]);
  }
  return BN_bin2bn(bytes.data(), int(bytes.size()), nullptr);
}

template <class G>
void dh_power_openssl(benchmark::State& st) {
  const uui::view pv = G::prime();
  BIGNUM* p = bn_from_limbs(pv.data(), size_t(pv.count()));
  std::vector<uint32_t> e = random_limbs(17, 7);
  std::vector<uint32_t> b = random_limbs(G::element_limbs, 8);
  b[0] = 0;
  BIGNUM* eb = bn_from_limbs(e.data(), e.size());
  BIGNUM* bb = bn_from_limbs(b.data(), b.size());
  BN_CTX* ctx = BN_CTX_new();
  BN_mod(bb, bb, p, ctx);
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, p, ctx);
  BIGNUM* r = BN_new();
  for (auto _ : st) {
    BN_mod_exp_mont(r, bb, eb, p, ctx, mont);
    benchmark::DoNotOptimize(r);
  }
  BN_free(r);
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
  BN_free(bb);
  BN_free(eb);
  BN_free(p);
}

void dh2048_power_ours(benchmark::State& st) { dh_power_ours<modp::group2048>(st); }
void dh2048_power_openssl(benchmark::State& st) { dh_power_openssl<modp::group2048>(st); }
void dh3072_power_ours(benchmark::State& st) { dh_power_ours<modp::group3072>(st); }
void dh3072_power_openssl(benchmark::State& st) { dh_power_openssl<modp::group3072>(st); }
BENCHMARK(dh2048_power_ours)->Name("dh2048_power/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(dh2048_power_openssl)->Name("dh2048_power/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK(dh3072_power_ours)->Name("dh3072_power/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(dh3072_power_openssl)->Name("dh3072_power/openssl")->Unit(benchmark::kMillisecond);

void dh_keypair_ours(benchmark::State& st) {
  for (auto _ : st) {
    kivo::protocol::tls::server2::ephemeral_private_key key;
    modp::generate_key_pair(key, int32_t(st.range(0)));
    benchmark::DoNotOptimize(key.ys.data);
  }
}
BENCHMARK(dh_keypair_ours)->Name("dh_keypair/ours")->Arg(2048)->Arg(3072)->Unit(benchmark::kMillisecond);

namespace ecc = kivo::public_key_cryptography::ecc;

// One party's key pair on each side, made once; the loop computes the
// shared secret (with the peer-point checks each implementation makes).
void ecdh_ours(benchmark::State& st, ecc::named_curve k) {
  ecc::domain_parameters d;
  d.curve = k;
  kivo::protected_bytes a, b, secret;
  kivo::fixed_buffer pa, pb;
  int32_t r;
  {
    auto c = ecc::make_curve(d);
    ecc::generate_key_pair(r, a, pa, c);
    ecc::generate_key_pair(r, b, pb, c);
  }
  for (auto _ : st) {
    auto c = ecc::make_curve(d);
    ecc::compute_shared_secret(r, secret, a, pb.ref(), c);
    if (r != 0) st.SkipWithError("ECDH failed");
  }
}

void ecdh_openssl(benchmark::State& st, int nid) {
  EVP_PKEY* keys[2] = {nullptr, nullptr};
  for (auto& key : keys) {
    EVP_PKEY_CTX* g = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY_keygen_init(g);
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(g, nid);
    EVP_PKEY_keygen(g, &key);
    EVP_PKEY_CTX_free(g);
  }
  unsigned char secret[80];
  for (auto _ : st) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(keys[0], nullptr);
    EVP_PKEY_derive_init(c);
    EVP_PKEY_derive_set_peer(c, keys[1]);
    size_t n = sizeof secret;
    EVP_PKEY_derive(c, secret, &n);
    EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_free(keys[0]);
  EVP_PKEY_free(keys[1]);
}

void ecdsa_ours(benchmark::State& st, ecc::named_curve k, bool signing) {
  ecc::domain_parameters d;
  d.curve = k;
  kivo::protected_bytes priv;
  kivo::fixed_buffer pub;
  int32_t r;
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = uint8_t(i * 7 + 1);
  ecc::signature sig;
  {
    auto c = ecc::make_curve(d);
    ecc::generate_key_pair(r, priv, pub, c);
    ecc::sign(r, sig, kivo::array_const_ref<uint8_t>(digest, 32), priv, c);
  }
  for (auto _ : st) {
    auto c = ecc::make_curve(d);
    if (signing) ecc::sign(r, sig, kivo::array_const_ref<uint8_t>(digest, 32), priv, c);
    else ecc::verify(r, sig, kivo::array_const_ref<uint8_t>(digest, 32), pub.ref(), c);
    if (r != 0) st.SkipWithError("ECDSA failed");
  }
}

void ecdsa_openssl(benchmark::State& st, int nid, bool signing) {
  EC_KEY* key = EC_KEY_new_by_curve_name(nid);
  EC_KEY_generate_key(key);
  uint8_t digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = uint8_t(i * 7 + 1);
  ECDSA_SIG* sig = ECDSA_do_sign(digest, 32, key);
  for (auto _ : st) {
    if (signing) {
      ECDSA_SIG* s = ECDSA_do_sign(digest, 32, key);
      ECDSA_SIG_free(s);
    } else if (ECDSA_do_verify(digest, 32, sig, key) != 1) {
      st.SkipWithError("verify failed");
    }
  }
  ECDSA_SIG_free(sig);
  EC_KEY_free(key);
}

BENCHMARK_CAPTURE(ecdh_ours, p256, 13)->Name("ecdh_p256/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdh_openssl, p256, NID_X9_62_prime256v1)->Name("ecdh_p256/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdh_openssl, bp256, NID_brainpoolP256r1)->Name("ecdh_p256/openssl_brainpool")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdh_ours, bp256, 19)->Name("ecdh_bp256/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdh_openssl, bp256b, NID_brainpoolP256r1)->Name("ecdh_bp256/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_ours, sign_p256, 13, true)->Name("ecdsa_sign_p256/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_openssl, sign_p256, NID_X9_62_prime256v1, true)->Name("ecdsa_sign_p256/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_ours, verify_p256, 13, false)->Name("ecdsa_verify_p256/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_openssl, verify_p256, NID_X9_62_prime256v1, false)->Name("ecdsa_verify_p256/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_ours, sign_bp256, 19, true)->Name("ecdsa_sign_bp256/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_openssl, sign_bp256, NID_brainpoolP256r1, true)->Name("ecdsa_sign_bp256/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_ours, verify_bp256, 19, false)->Name("ecdsa_verify_bp256/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_openssl, verify_bp256, NID_brainpoolP256r1, false)->Name("ecdsa_verify_bp256/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdh_ours, p384, 14)->Name("ecdh_p384/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdh_openssl, p384, NID_secp384r1)->Name("ecdh_p384/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_ours, sign_p384, 14, true)->Name("ecdsa_sign_p384/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_openssl, sign_p384, NID_secp384r1, true)->Name("ecdsa_sign_p384/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_ours, verify_p384, 14, false)->Name("ecdsa_verify_p384/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecdsa_openssl, verify_p384, NID_secp384r1, false)->Name("ecdsa_verify_p384/openssl")->Unit(benchmark::kMicrosecond);

}  // namespace

SOFTPHONE_BENCH_MAIN()
