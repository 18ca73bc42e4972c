// link: OpenSSL::SSL OpenSSL::Crypto
// TLS 1.2 record protection: one 16 KiB application-data record protected
// by a client state and unprotected by a server state, against OpenSSL's
// record layer doing SSL_write then SSL_read between two connected SSL
// objects over memory BIOs, for the same four suites; and a 104-byte key
// block from our PRF against OpenSSL's TLS1-PRF KDF. The program runs again
// with OpenSSL's CPU extensions masked (openssl_masked_rerun.h).
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_protocol_tls_connection_state.h"
#include "kivo_protocol_tls_prf.h"
#include "openssl_masked_rerun.h"
#include "../kivo/tests/s05/tls_openssl_support.h"

namespace tls = kivo::protocol::tls;

namespace {

constexpr int32_t record_bytes = 16384;

struct suite {
  const char* family;
  const char* openssl_name;
  int32_t cipher, mac, prf;
};
const suite suites[] = {
    {"aes128_gcm", "ECDHE-ECDSA-AES128-GCM-SHA256", tls::bulk_aes_128_gcm, tls::mac_none, tls::prf_sha256},
    {"aes256_gcm", "ECDHE-ECDSA-AES256-GCM-SHA384", tls::bulk_aes_256_gcm, tls::mac_none, tls::prf_sha384},
    {"aes128_cbc_sha", "ECDHE-ECDSA-AES128-SHA", tls::bulk_aes_128_cbc, tls::mac_hmac_sha1, tls::prf_sha256},
    {"aes256_cbc_sha384", "ECDHE-ECDSA-AES256-SHA384", tls::bulk_aes_256_cbc, tls::mac_hmac_sha384,
     tls::prf_sha384},
};

void record_ours(benchmark::State& state, const suite& s) {
  tls::security_parameters p;
  p.bulk_cipher = s.cipher;
  p.mac = s.mac;
  p.prf = s.prf;
  for (int i = 0; i < 48; ++i) p.master_secret[i] = uint8_t(i);
  tls::record::connection_state client(0, 0, tls::tls_1_2, 0, p);
  tls::record::connection_state server(1, 0, tls::tls_1_2, 0, p);
  std::vector<uint8_t> payload(record_bytes, 0x61);
  kivo::array<uint8_t> record;
  record.reserve(record_bytes + 256);
  for (auto _ : state) {
    record.clear();
    const uint8_t header[5] = {23, 3, 3, uint8_t(record_bytes >> 8), uint8_t(record_bytes)};
    record.append(kivo::array_const_ref<uint8_t>(header, 5));
    record.append(kivo::array_const_ref<uint8_t>(payload.data(), record_bytes));
    if (!client.protect(record).is_none() || !server.unprotect(record).is_none()) state.SkipWithError("failed");
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * record_bytes);
}

// A connected client and server over memory BIOs with one suite.
struct openssl_pair {
  SSL_CTX* server_ctx = nullptr;
  SSL_CTX* client_ctx = nullptr;
  SSL* server = nullptr;
  SSL* client = nullptr;
  tls_test::openssl_credentials credentials;

  explicit openssl_pair(const char* cipher) {
    server_ctx = SSL_CTX_new(TLS_server_method());
    client_ctx = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* c : {server_ctx, client_ctx}) {
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(c, cipher);
      SSL_CTX_set_options(c, SSL_OP_NO_ENCRYPT_THEN_MAC);
    }
    SSL_CTX_use_certificate(server_ctx, credentials.cert);
    SSL_CTX_use_PrivateKey(server_ctx, credentials.key);
    server = SSL_new(server_ctx);
    client = SSL_new(client_ctx);
    BIO *a = nullptr, *b = nullptr;
    BIO_new_bio_pair(&a, 1 << 20, &b, 1 << 20);
    SSL_set_bio(client, a, a);
    SSL_set_bio(server, b, b);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    for (int i = 0; i < 20 && (!SSL_is_init_finished(client) || !SSL_is_init_finished(server)); ++i) {
      SSL_do_handshake(client);
      SSL_do_handshake(server);
    }
  }
  ~openssl_pair() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
  }
};

void record_openssl(benchmark::State& state, const suite& s) {
  openssl_pair pair(s.openssl_name);
  if (!SSL_is_init_finished(pair.client)) {
    state.SkipWithError("OpenSSL handshake failed");
    return;
  }
  std::vector<uint8_t> payload(record_bytes, 0x61), into(record_bytes);
  for (auto _ : state) {
    if (SSL_write(pair.client, payload.data(), record_bytes) != record_bytes ||
        SSL_read(pair.server, into.data(), record_bytes) != record_bytes)
      state.SkipWithError("OpenSSL record failed");
    benchmark::DoNotOptimize(into.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * record_bytes);
}

void key_block_ours(benchmark::State& state) {
  uint8_t master[48], seed[64], block[104];
  std::memset(master, 1, 48);
  std::memset(seed, 2, 64);
  static const uint8_t label[] = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};
  for (auto _ : state) {
    tls::prf::prf_holder stream(tls::prf_sha256, kivo::array_const_ref<uint8_t>(master, 48),
                                kivo::array_const_ref<uint8_t>(label, 13), kivo::array_const_ref<uint8_t>(seed, 64));
    stream->generate(kivo::array_ref<uint8_t>(block, 104));
    benchmark::DoNotOptimize(block);
  }
}

void key_block_openssl(benchmark::State& state) {
  uint8_t master[48], seed[13 + 64], block[104];
  std::memset(master, 1, 48);
  std::memcpy(seed, "key expansion", 13);
  std::memset(seed + 13, 2, 64);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  for (auto _ : state) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, 48),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof(seed)),
                           OSSL_PARAM_construct_end()};
    EVP_KDF_derive(ctx, block, 104, params);
    EVP_KDF_CTX_free(ctx);
    benchmark::DoNotOptimize(block);
  }
  EVP_KDF_free(kdf);
}

void register_all(bool masked) {
  const std::string ossl = masked ? "openssl_noext" : "openssl";
  for (const suite& s : suites) {
    benchmark::RegisterBenchmark((std::string(s.family) + "/ours").c_str(),
                                 [&s](benchmark::State& st) { record_ours(st, s); });
    benchmark::RegisterBenchmark((std::string(s.family) + "/" + ossl).c_str(),
                                 [&s](benchmark::State& st) { record_openssl(st, s); });
  }
  benchmark::RegisterBenchmark("key_block_104/ours", key_block_ours);
  benchmark::RegisterBenchmark(("key_block_104/" + ossl).c_str(), key_block_openssl);
}

}  // namespace

int main(int argc, char** argv) { return bench::run_with_openssl_masked_too(argc, argv, register_all); }
