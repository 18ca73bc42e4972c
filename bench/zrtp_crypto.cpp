// link: siplib OpenSSL::Crypto
// ZRTP's key-agreement and key-derivation work against OpenSSL in the same
// run: DH3k key pair and result against BN_mod_exp_mont_consttime on the
// same prime and exponent, the three curves against EC_POINT_mul, the KDF
// against OpenSSL's HMAC, and CRC-32C on its SSE4.2 and portable paths.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "bench_report.h"
#include "kivo_cpu_features.h"
#include "kivo_hash_crc32.h"

namespace {

using Rtp::Private::NetworkZrtp;

NetworkZrtp::RandomSource counterRandom() {
  auto n = std::make_shared<uint8_t>(1);
  return [n](kivo::array_ref<uint8_t> out) {
    for (auto& b : out) b = uint8_t((*n)++ * 151 + 7);
  };
}

// One party's secret and the other's public value, made once.
struct Pair {
  kivo::array<uint8_t> secret, publicValue, peerSecret, peerPublic;
  explicit Pair(int32_t ka) {
    NetworkZrtp::generateKeyPair(secret, publicValue, ka, NetworkZrtp::AES3, counterRandom());
    NetworkZrtp::generateKeyPair(peerSecret, peerPublic, ka, NetworkZrtp::AES3, counterRandom());
  }
};

void keyPairOurs(benchmark::State& st, int32_t ka) {
  Pair p(ka);
  kivo::array<uint8_t> pub;
  for (auto _ : st) {
    NetworkZrtp::publicValueOf(pub, p.secret.ref(), ka);
    benchmark::DoNotOptimize(pub.data());
  }
}

void resultOurs(benchmark::State& st, int32_t ka) {
  Pair p(ka);
  kivo::array<uint8_t> result;
  for (auto _ : st) {
    if (!NetworkZrtp::computeDhResult(result, p.secret.ref(), p.peerPublic.ref(), ka)) st.SkipWithError("refused");
    benchmark::DoNotOptimize(result.data());
  }
}

void dh3kOpenssl(benchmark::State& st, bool result) {
  Pair p(NetworkZrtp::DH3k);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* prime = BN_get_rfc3526_prime_3072(nullptr);
  BIGNUM* base = BN_new();
  if (result) {
    BN_bin2bn(p.peerPublic.data(), p.peerPublic.size(), base);
  } else {
    BN_set_word(base, 2);
  }
  BIGNUM* x = BN_bin2bn(p.secret.data(), p.secret.size(), nullptr);
  BIGNUM* r = BN_new();
  BN_MONT_CTX* mont = BN_MONT_CTX_new();
  BN_MONT_CTX_set(mont, prime, ctx);
  std::vector<uint8_t> out(384);
  for (auto _ : st) {
    BN_mod_exp_mont_consttime(r, base, x, prime, ctx, mont);
    BN_bn2binpad(r, out.data(), 384);
    benchmark::DoNotOptimize(out.data());
  }
  for (BIGNUM* n : {prime, base, x, r}) BN_free(n);
  BN_MONT_CTX_free(mont);
  BN_CTX_free(ctx);
}

void ecOpenssl(benchmark::State& st, int nid, int32_t ka, bool result) {
  Pair p(ka);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* d = BN_bin2bn(p.secret.data(), p.secret.size(), nullptr);
  EC_POINT* peer = EC_POINT_new(group);
  EC_POINT* out = EC_POINT_new(group);
  const int32_t L = p.peerPublic.size() / 2;
  BIGNUM* x = BN_bin2bn(p.peerPublic.data(), L, nullptr);
  BIGNUM* y = BN_bin2bn(p.peerPublic.data() + L, L, nullptr);
  EC_POINT_set_affine_coordinates(group, peer, x, y, ctx);
  for (auto _ : st) {
    if (result) {
      EC_POINT_mul(group, out, nullptr, peer, d, ctx);
    } else {
      EC_POINT_mul(group, out, d, nullptr, nullptr, ctx);
    }
    EC_POINT_get_affine_coordinates(group, out, x, y, ctx);
    benchmark::DoNotOptimize(x);
  }
  for (BIGNUM* n : {d, x, y}) BN_free(n);
  EC_POINT_free(peer);
  EC_POINT_free(out);
  EC_GROUP_free(group);
  BN_CTX_free(ctx);
}

// ECDH on brainpoolP256r1 in OpenSSL: the generic-code rate P-256 is held to.
void brainpoolOpenssl(benchmark::State& st) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_brainpoolP256r1);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* d = BN_new();
  BN_rand_range(d, EC_GROUP_get0_order(group));
  EC_POINT* out = EC_POINT_new(group);
  for (auto _ : st) {
    EC_POINT_mul(group, out, d, nullptr, nullptr, ctx);
    benchmark::DoNotOptimize(out);
  }
  BN_free(d);
  EC_POINT_free(out);
  EC_GROUP_free(group);
  BN_CTX_free(ctx);
}

const std::vector<uint8_t> kdfKey(32, 0x42), kdfContext(24 + 32, 0x17);

void kdfOurs(benchmark::State& st) {
  kivo::array<uint8_t> out;
  for (auto _ : st) {
    NetworkZrtp::kdf(out, NetworkZrtp::S256, kivo::bytes_ref(kdfKey.data(), 32), "Initiator SRTP master key",
                     kivo::bytes_ref(kdfContext.data(), int32_t(kdfContext.size())), 128);
    benchmark::DoNotOptimize(out.data());
  }
}

void kdfOpenssl(benchmark::State& st) {
  std::vector<uint8_t> message = {0, 0, 0, 1};
  const char label[] = "Initiator SRTP master key";
  message.insert(message.end(), label, label + sizeof label);  // the terminator is the 0x00 byte
  message.insert(message.end(), kdfContext.begin(), kdfContext.end());
  message.insert(message.end(), {0, 0, 0, 128});
  uint8_t out[32];
  unsigned int length = 0;
  for (auto _ : st) {
    HMAC(EVP_sha256(), kdfKey.data(), 32, message.data(), message.size(), out, &length);
    benchmark::DoNotOptimize(out);
  }
}

void crc(benchmark::State& st, bool portable) {
  std::vector<uint8_t> data(size_t(st.range(0)), 0x5A);
  kivo::cpu::force_portable(portable);
  kivo::hash::crc32c c;
  for (auto _ : st) {
    c.put(kivo::bytes_ref(data.data(), int32_t(data.size())));
    benchmark::DoNotOptimize(c.finish());
  }
  kivo::cpu::force_portable(false);
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

BENCHMARK_CAPTURE(keyPairOurs, dh3k, NetworkZrtp::DH3k)->Name("dh3k_key_pair/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dh3kOpenssl, pair, false)->Name("dh3k_key_pair/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(resultOurs, dh3k, NetworkZrtp::DH3k)->Name("dh3k_result/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dh3kOpenssl, result, true)->Name("dh3k_result/openssl")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(keyPairOurs, ec25, NetworkZrtp::EC25)->Name("ec25_key_pair/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecOpenssl, ec25, NID_X9_62_prime256v1, NetworkZrtp::EC25, false)->Name("ec25_key_pair/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(brainpoolOpenssl)->Name("ec25_key_pair/openssl_brainpool")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(resultOurs, ec25, NetworkZrtp::EC25)->Name("ec25_result/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecOpenssl, ec25r, NID_X9_62_prime256v1, NetworkZrtp::EC25, true)->Name("ec25_result/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(keyPairOurs, ec38, NetworkZrtp::EC38)->Name("ec38_key_pair/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecOpenssl, ec38, NID_secp384r1, NetworkZrtp::EC38, false)->Name("ec38_key_pair/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(resultOurs, ec38, NetworkZrtp::EC38)->Name("ec38_result/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecOpenssl, ec38r, NID_secp384r1, NetworkZrtp::EC38, true)->Name("ec38_result/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(keyPairOurs, ec52, NetworkZrtp::EC52)->Name("ec52_key_pair/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecOpenssl, ec52, NID_secp521r1, NetworkZrtp::EC52, false)->Name("ec52_key_pair/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(resultOurs, ec52, NetworkZrtp::EC52)->Name("ec52_result/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ecOpenssl, ec52r, NID_secp521r1, NetworkZrtp::EC52, true)->Name("ec52_result/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(kdfOurs)->Name("kdf/ours");
BENCHMARK(kdfOpenssl)->Name("kdf/openssl");
BENCHMARK_CAPTURE(crc, sse42, false)->Name("crc32c/ours")->Arg(1500)->Arg(65536);
BENCHMARK_CAPTURE(crc, portable, true)->Name("crc32c/portable")->Arg(1500)->Arg(65536);

}  // namespace

SOFTPHONE_BENCH_MAIN()
