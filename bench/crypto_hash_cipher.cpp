// link: OpenSSL::Crypto ZLIB::ZLIB
// Our hashes, HMAC, AES and checksums against OpenSSL and zlib on the same
// input in the same process.
//
// The program runs twice: first with OpenSSL as it is (reference "openssl",
// AES-NI, SHA-NI and AVX in use), then it starts itself again with
// OPENSSL_ia32cap set (reference "openssl_noext"). OpenSSL reads that variable
// when the library loads, so it has to be set for a new process. The default
// mask clears, from CPUID leaf 1 ECX, PCLMULQDQ, FMA, AES-NI and AVX, and from
// leaf 7 EBX/ECX, BMI1/2, AVX2, ADX, SHA-NI and the AVX-512 and VAES family;
// SSSE3 stays, so OpenSSL still uses its SSSE3 code (vector-permutation AES,
// SSSE3 SHA message schedule). SOFTPHONE_BENCH_IA32CAP replaces the mask;
// "~0x1200120200000000:~0x1e42f02b0128" also clears SSSE3.
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_report.h"
#include "openssl_masked_rerun.h"
#include "kivo_bytes.h"
#include "kivo_crypto_aes.h"
#include "kivo_hash_crc32.h"
#include "kivo_hash_hmac.h"
#include "kivo_hash_lookup3.h"
#include "kivo_hash_sha.h"


namespace {


std::vector<uint8_t> input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + 7);
  return v;
}

const uint8_t key_bytes[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void set_bytes(benchmark::State& state, size_t n) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n)); }

// ---- hashes ------------------------------------------------------------------

template <class C>
void hash_ours(benchmark::State& state) {
  auto data = input(size_t(state.range(0)));
  C c;
  for (auto _ : state) {
    c.put(data);
    auto d = c.finish();
    benchmark::DoNotOptimize(d.bytes[0]);
  }
  set_bytes(state, data.size());
}

void hash_openssl(benchmark::State& state, const EVP_MD* md) {
  auto data = input(size_t(state.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out[0]);
  }
  EVP_MD_CTX_free(ctx);
  set_bytes(state, data.size());
}

// ---- HMAC-SHA1-80 over SRTP-sized packets -----------------------------------

void hmac_ours(benchmark::State& state) {
  auto data = input(size_t(state.range(0)));
  kivo::hash::hmac_sha1 mac(kivo::bytes_ref(key_bytes, 20));
  uint8_t tag[10];
  for (auto _ : state) {
    auto d = mac.put(data).finish();
    std::memcpy(tag, d.bytes, 10);
    benchmark::DoNotOptimize(tag[0]);
  }
  set_bytes(state, data.size());
}

void hmac_openssl(benchmark::State& state) {
  auto data = input(size_t(state.range(0)));
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA1"), 0), OSSL_PARAM_END};
  EVP_MAC_init(ctx, key_bytes, 20, params);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t n = 0;
  for (auto _ : state) {
    EVP_MAC_init(ctx, nullptr, 0, nullptr);  // same key again
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out, &n, sizeof(out));
    benchmark::DoNotOptimize(out[0]);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  set_bytes(state, data.size());
}

// ---- AES ---------------------------------------------------------------------

void aes_block_ours(benchmark::State& state, int key_length) {
  auto data = input(size_t(state.range(0)));
  kivo::aes_optimized2 aes;
  aes.set_encryption_key(kivo::bytes_ref(key_bytes, key_length));
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += 16) aes.encrypt_block(data.data() + i);
    benchmark::DoNotOptimize(data[0]);
  }
  set_bytes(state, data.size());
}

// Counter mode as SRTP and the protected memory use it: the cipher's counter
// loop (the hardware loop of GCM when the CPU has AES instructions).
void aes_ctr_ours(benchmark::State& state, int key_length) {
  auto data = input(size_t(state.range(0)));
  kivo::aes_optimized2 aes;
  aes.set_encryption_key(kivo::bytes_ref(key_bytes, key_length));
  uint8_t counter[16] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0, 0, 0, 0};
  for (auto _ : state) {
    aes.counter_mode_xor(counter, data.data(), data.size());
    benchmark::DoNotOptimize(data[0]);
  }
  set_bytes(state, data.size());
}

// The same with the keystream made several counter blocks at a time.
void aes_ctr_blocks_ours(benchmark::State& state, int key_length) {
  auto data = input(size_t(state.range(0)));
  kivo::aes_optimized2 aes;
  aes.set_encryption_key(kivo::bytes_ref(key_bytes, key_length));
  uint8_t counter[16] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0, 0, 0, 0};
  constexpr int batch = 4;
  uint8_t stream[16 * batch];
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += 16 * batch) {
      const size_t n = std::min(size_t(16 * batch), data.size() - i);
      const int blocks = int((n + 15) / 16);
      for (int b = 0; b < blocks; ++b) {
        std::memcpy(stream + 16 * b, counter, 16);
        kivo::bytes::increment_big_endian(kivo::array_ref<uint8_t>(counter + 12, 4));
      }
      aes.encrypt_blocks(stream, blocks);
      for (size_t j = 0; j < n; ++j) data[i + j] ^= stream[j];
    }
    benchmark::DoNotOptimize(data[0]);
  }
  set_bytes(state, data.size());
}

void aes_openssl(benchmark::State& state, const EVP_CIPHER* cipher) {
  auto data = input(size_t(state.range(0)));
  std::vector<uint8_t> out(data.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0, 0, 0, 0};
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key_bytes, iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
    benchmark::DoNotOptimize(out[0]);
  }
  EVP_CIPHER_CTX_free(ctx);
  set_bytes(state, data.size());
}

// ---- checksums ---------------------------------------------------------------

void crc32_ours(benchmark::State& state) {
  auto data = input(size_t(state.range(0)));
  kivo::hash::crc32 crc;
  for (auto _ : state) benchmark::DoNotOptimize(crc.put(data).finish());
  set_bytes(state, data.size());
}

void crc32_zlib(benchmark::State& state) {
  auto data = input(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, data.data(), uInt(data.size())));
  set_bytes(state, data.size());
}

void lookup3_ours(benchmark::State& state) {
  auto data = input(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kivo::hash::lookup3(data, 0));
  set_bytes(state, data.size());
}

void lookup3_std(benchmark::State& state) {
  auto data = input(size_t(state.range(0)));
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string_view>()(text));
  set_bytes(state, data.size());
}

template <class F>
void add(const std::string& name, F f, std::initializer_list<int64_t> sizes) {
  auto* b = benchmark::RegisterBenchmark(name.c_str(), f);
  for (int64_t n : sizes) b->Arg(n);
}

void register_all(bool masked) {
  const std::string ossl = masked ? "openssl_noext" : "openssl";
  const auto sizes = {int64_t(64), int64_t(1024), int64_t(16384)};
  add("aes128_block/ours", [](benchmark::State& s) { aes_block_ours(s, 16); }, sizes);
  add("aes128_block/" + ossl, [](benchmark::State& s) { aes_openssl(s, EVP_aes_128_ecb()); }, sizes);
  add("aes256_block/ours", [](benchmark::State& s) { aes_block_ours(s, 32); }, sizes);
  add("aes256_block/" + ossl, [](benchmark::State& s) { aes_openssl(s, EVP_aes_256_ecb()); }, sizes);
  add("aes128_ctr/ours", [](benchmark::State& s) { aes_ctr_ours(s, 16); }, sizes);
  add("aes128_ctr/" + ossl, [](benchmark::State& s) { aes_openssl(s, EVP_aes_128_ctr()); }, sizes);
  add("aes256_ctr/ours", [](benchmark::State& s) { aes_ctr_ours(s, 32); }, sizes);
  add("aes128_ctr_batched/ours", [](benchmark::State& s) { aes_ctr_blocks_ours(s, 16); }, sizes);
  add("aes128_ctr_batched/" + ossl, [](benchmark::State& s) { aes_openssl(s, EVP_aes_128_ctr()); }, sizes);
  add("aes256_ctr_batched/ours", [](benchmark::State& s) { aes_ctr_blocks_ours(s, 32); }, sizes);
  add("aes256_ctr_batched/" + ossl, [](benchmark::State& s) { aes_openssl(s, EVP_aes_256_ctr()); }, sizes);
  add("aes256_ctr/" + ossl, [](benchmark::State& s) { aes_openssl(s, EVP_aes_256_ctr()); }, sizes);
  add("sha1/ours", hash_ours<kivo::hash::sha1::computer_optimized>, sizes);
  add("sha1/" + ossl, [](benchmark::State& s) { hash_openssl(s, EVP_sha1()); }, sizes);
  add("sha256/ours", hash_ours<kivo::hash::sha256::computer_optimized>, sizes);
  add("sha256/" + ossl, [](benchmark::State& s) { hash_openssl(s, EVP_sha256()); }, sizes);
  add("sha512/ours", hash_ours<kivo::hash::sha512::computer_optimized>, sizes);
  add("sha512/" + ossl, [](benchmark::State& s) { hash_openssl(s, EVP_sha512()); }, sizes);
  add("hmac_sha1_80/ours", hmac_ours, {200});
  add("hmac_sha1_80/" + ossl, hmac_openssl, {200});
  if (!masked) {  // zlib and the standard library do not read OpenSSL's mask
    add("crc32/ours", crc32_ours, sizes);
    add("crc32/zlib", crc32_zlib, sizes);
    add("lookup3/ours", lookup3_ours, sizes);
    add("lookup3/std", lookup3_std, sizes);
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::run_with_openssl_masked_too(argc, argv, register_all); }
