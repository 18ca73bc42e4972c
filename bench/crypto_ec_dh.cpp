// link: OpenSSL::Crypto
// Diffie-Hellman and elliptic-curve work against OpenSSL in the same run:
// MODP modular powers of ZRTP's exponent size (2048 and 3072 bits) and the
// TLS server's key pair; ECDH and ECDSA on secp256r1 and brainpoolP256r1.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "bench_report.h"
#include "kivo_math_modp.h"
#include "kivo_protocol_tls_ephemeral_private_key.h"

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

}  // namespace

SOFTPHONE_BENCH_MAIN()
