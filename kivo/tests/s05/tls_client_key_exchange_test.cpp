// The client's key-exchange work checked with OpenSSL as the reference: the
// RSA ClientKeyExchange decrypts with the server's private key to a
// pre-master secret that starts with the offered version (DTLS numbers
// under DTLS), and the master secret is the one derived from it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_prf.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_client_key_exchange_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;

namespace {

struct rsa_certificate {
  EVP_PKEY* key = nullptr;
  hs::bytes der;
  explicit rsa_certificate(int bits) {
    key = EVP_RSA_gen(static_cast<unsigned>(bits));
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    der = hs::bytes(hs::byte_view(out, n));
    OPENSSL_free(out);
    X509_free(x);
  }
  ~rsa_certificate() { EVP_PKEY_free(key); }
  hs::bytes decrypt(hs::byte_view in) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    size_t n = 1024;
    unsigned char out[1024];
    hs::bytes result;
    if (EVP_PKEY_decrypt(ctx, out, &n, in.data(), static_cast<size_t>(in.count())) == 1) result = hs::bytes(hs::byte_view(out, static_cast<int32_t>(n)));
    EVP_PKEY_CTX_free(ctx);
    return result;
  }
};

tls::key_exchange_request rsa_request(const rsa_certificate& cert, int32_t kind) {
  tls::key_exchange_request r;
  r.parameters.set_cipher_suite(tls::cipher_suite{0x00, 0x2F}, tls::tls_1_2);
  for (int i = 0; i < 32; ++i) {
    r.parameters.client_random[i] = static_cast<uint8_t>(i);
    r.parameters.server_random[i] = static_cast<uint8_t>(100 + i);
  }
  r.transport_kind = kind;
  r.client_version = tls::tls_1_2;
  r.certificate_key.kind = tls::server_key_info::rsa;
  r.server_certificate = cert.der;
  return r;
}

}  // namespace

TEST(TlsClientKeyExchange, RsaPreMasterSecretDecryptsWithTheServerKey) {
  const rsa_certificate cert(1024);
  for (int32_t kind : {hs::transport_tls, hs::transport_dtls}) {
    SCOPED_TRACE(kind);
    const tls::key_exchange_request request = rsa_request(cert, kind);
    const tls::key_exchange_result result = tls::generate_final_security_parameters(request);
    ASSERT_TRUE(result.failure.is_none());
    uint8_t type = 0;
    hs::byte_view body;
    ASSERT_TRUE(hs::split_message(result.client_key_exchange, type, body));
    EXPECT_EQ(type, tls::hs_client_key_exchange);
    hs::bytes encrypted;
    ASSERT_TRUE(hs::client_key_exchange::read_opaque16(body, encrypted));
    EXPECT_EQ(encrypted.size(), 128);
    const hs::bytes pre_master = cert.decrypt(encrypted);
    ASSERT_EQ(pre_master.size(), 48);
    EXPECT_EQ(pre_master[0], kind == hs::transport_dtls ? 254 : 3);
    EXPECT_EQ(pre_master[1], kind == hs::transport_dtls ? 253 : 3);
    tls::security_parameters expected = request.parameters;
    tls::derive_master_secret(expected, pre_master);
    EXPECT_EQ(std::memcmp(expected.master_secret, result.parameters.master_secret, 48), 0);
  }
}

TEST(TlsClientKeyExchange, MissingOrUnusableMaterialFails) {
  const rsa_certificate cert(1024);
  tls::key_exchange_request bad_certificate = rsa_request(cert, hs::transport_tls);
  bad_certificate.server_certificate[10] ^= 0xFF;
  bad_certificate.server_certificate.resize(20);
  EXPECT_EQ(tls::generate_final_security_parameters(bad_certificate).failure, tls::alert::fatal(tls::alert_description::handshake_failure));
  // An ECDHE request whose signature does not verify.
  tls::key_exchange_request ecdhe = rsa_request(cert, hs::transport_tls);
  ecdhe.parameters.set_cipher_suite(tls::cipher_suite{0xC0, 0x2F}, tls::tls_1_2);
  ecdhe.has_server_key_exchange = true;
  ecdhe.server_key_exchange.ecdh.parameters.curve_type = tls::ec_named_curve;
  ecdhe.server_key_exchange.ecdh.parameters.named_curve = 23;
  ecdhe.server_key_exchange.params_bytes = hs::bytes{3, 0, 23, 1, 4};
  ecdhe.server_key_exchange.signature.version = tls::tls_1_2;
  ecdhe.server_key_exchange.signature.algorithm = {tls::hash_sha256, tls::sig_rsa};
  ecdhe.server_key_exchange.signature.signature.resize(128, 0x11);
  const tls::key_exchange_result r = tls::generate_final_security_parameters(ecdhe);
  EXPECT_EQ(r.failure, tls::alert::fatal(tls::alert_description::handshake_failure));
  EXPECT_TRUE(r.client_key_exchange.empty());
  // A pair outside the supported list is refused before any check.
  ecdhe.server_key_exchange.signature.algorithm = {tls::hash_md5, tls::sig_rsa};
  EXPECT_FALSE(tls::verify_server_key_exchange(ecdhe));
}

}  // namespace tls_client_key_exchange_test
