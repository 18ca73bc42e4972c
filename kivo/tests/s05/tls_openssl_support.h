#pragma once
// A key and a self-signed certificate made by OpenSSL for the TLS tests.
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tls_test {

struct openssl_credentials {
  EVP_PKEY* key = nullptr;
  X509* cert = X509_new();
  explicit openssl_credentials(bool rsa = false) : key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256")) {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tls"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~openssl_credentials() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  openssl_credentials(const openssl_credentials&) = delete;
  openssl_credentials& operator=(const openssl_credentials&) = delete;
};

}  // namespace tls_test
