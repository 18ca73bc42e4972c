// link: OpenSSL::Crypto
// RSA-2048 signing and verification and X.509 certificate reading, ours
// against OpenSSL on the same key and certificates in the same process.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kivo_asn1.h"
#include "kivo_hash_computer.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509.h"
#include "openssl_masked_rerun.h"
#include "pki_key_decode.h"

namespace {

namespace rsa = kivo::public_key_cryptography::rsa;
namespace x509 = kivo::public_key_cryptography::x509;
namespace pem = kivo::public_key_cryptography::pem;
using bytes = std::vector<uint8_t>;

kivo::array_const_ref<uint8_t> view(const bytes& b) { return kivo::array_const_ref<uint8_t>(b.data(), int32_t(b.size())); }

// One RSA-2048 key for the whole run, made by OpenSSL and read into ours.
struct shared_key {
  EVP_PKEY* pkey = nullptr;
  rsa::private_key ours;
  bytes digest;
  bytes signature;
  shared_key() {
    pkey = EVP_RSA_gen(2048);
    unsigned char* der = nullptr;
    const int n = i2d_PrivateKey(pkey, &der);
    kivo::asn1::bytes_view in(der, n), content;
    if (!kivo::asn1::read_expected_element(0x20000010, content, in) || !ours.read_der_content(content)) std::abort();
    OPENSSL_free(der);
    const bytes message(1000, 0x61);
    kivo::hash::computer h(kivo::hash::algorithm::sha256);
    h.put(view(message));
    const auto d = h.finish();
    digest.assign(d.begin(), d.end());
    const auto s = rsa::sign_digest(ours, view(digest), kivo::hash::algorithm::sha256);
    signature.assign(s.begin(), s.end());
  }
};

shared_key& key() {
  static shared_key k;
  return k;
}

void sign_ours(benchmark::State& state) {
  shared_key& k = key();
  for (auto _ : state) {
    auto s = rsa::sign_digest(k.ours, view(k.digest), kivo::hash::algorithm::sha256);
    benchmark::DoNotOptimize(s.data());
  }
}

void sign_openssl(benchmark::State& state) {
  shared_key& k = key();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  unsigned char out[256];
  for (auto _ : state) {
    size_t n = sizeof(out);
    if (EVP_PKEY_sign(ctx, out, &n, k.digest.data(), k.digest.size()) != 1) state.SkipWithError("sign failed");
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
}

void verify_ours(benchmark::State& state) {
  shared_key& k = key();
  for (auto _ : state) {
    if (rsa::verify_digest(view(k.signature), view(k.digest), k.ours, kivo::hash::algorithm::sha256) !=
        rsa::verification_result::verified)
      state.SkipWithError("verify failed");
  }
}

void verify_openssl(benchmark::State& state) {
  shared_key& k = key();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  for (auto _ : state) {
    if (EVP_PKEY_verify(ctx, k.signature.data(), k.signature.size(), k.digest.data(), k.digest.size()) != 1)
      state.SkipWithError("verify failed");
  }
  EVP_PKEY_CTX_free(ctx);
}

// The system's root certificates as DER.
const std::vector<bytes>& roots() {
  static const std::vector<bytes> all = [] {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pem::binary_data blocks;
    pem::reader::read(blocks, kivo::array_const_ref<char>(text.data(), int32_t(text.size())));
    std::vector<bytes> out;
    for (const pem::block& b : blocks) out.emplace_back(b.data.begin(), b.data.end());
    return out;
  }();
  return all;
}

// Both sides read the certificate and decode its public key (d2i_X509 does).
void parse_ours(benchmark::State& state) {
  const auto& certs = roots();
  if (certs.empty()) return state.SkipWithError("no root certificates");
  for (auto _ : state) {
    for (const bytes& der : certs) {
      x509::view in = view(der), content;
      x509::certificate c;
      if (!kivo::asn1::read_expected_element(0x20000010, content, in) || !x509::read_certificate(c, content))
        return state.SkipWithError("read failed");
      if (!bench::decode_public_key(c.tbs_certificate.subject_public_key_info))
        return state.SkipWithError("public key does not decode");
      benchmark::DoNotOptimize(c.tbs_certificate.version);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(certs.size()));
}

void parse_openssl(benchmark::State& state) {
  const auto& certs = roots();
  if (certs.empty()) return state.SkipWithError("no root certificates");
  for (auto _ : state) {
    for (const bytes& der : certs) {
      const unsigned char* p = der.data();
      X509* c = d2i_X509(nullptr, &p, long(der.size()));
      if (!c) return state.SkipWithError("d2i_X509 failed");
      benchmark::DoNotOptimize(c);
      X509_free(c);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(certs.size()));
}

void register_all(bool masked) {
  const std::string ossl = masked ? "openssl_noext" : "openssl";
  benchmark::RegisterBenchmark("rsa2048_sign/ours", sign_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("rsa2048_sign/" + ossl).c_str(), sign_openssl)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("rsa2048_verify/ours", verify_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("rsa2048_verify/" + ossl).c_str(), verify_openssl)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("x509_parse_roots/ours", parse_ours)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("x509_parse_roots/" + ossl).c_str(), parse_openssl)->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) { return bench::run_with_openssl_masked_too(argc, argv, register_all); }
