// link: OpenSSL::SSL OpenSSL::Crypto
// Full TLS 1.2 handshakes of our server against OpenSSL's server, both
// driven by one OpenSSL client over memory buffers in the same process and
// with the same certificate: ECDHE-ECDSA on P-256, ECDHE-RSA and RSA key
// exchange with an RSA-2048 certificate. Our server runs its public-key work
// on the thread pool and its completions on this thread's loop, as in use.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kivo/tests/s05/tls_openssl_support.h"
#include "kivo_msg_loop.h"
#include "kivo_protocol_tls_server2.h"
#include "openssl_masked_rerun.h"
#include "platform/message_window.h"

namespace {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
namespace srv = kivo::protocol::tls::server2;
namespace pkc = kivo::public_key_cryptography;

// One key and self-signed certificate, for both servers.
struct credential {
  tls_test::openssl_credentials made;
  EVP_PKEY* key;
  X509* cert;
  kivo::shared_ptr<tls::private_certificate> ours;

  explicit credential(bool rsa) : made(rsa), key(made.key), cert(made.cert) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    kivo::shared_ptr<pkc::pem::binary_data> pem(new pkc::pem::binary_data);
    pkc::pem::reader::read(*pem, kivo::array_const_ref<char>(data, static_cast<int32_t>(n)));
    ours = kivo::make_shared<tls::private_certificate>(pem);
    BIO_free(b);
  }
};

credential& ec_credential() {
  static credential c(false);
  return c;
}
credential& rsa_credential() {
  static credential c(true);
  return c;
}

SSL_CTX* client_context(const char* cipher) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, cipher);
  SSL_CTX_set1_groups_list(ctx, "P-256");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// Moves everything pending in `from` into `to`; true when anything moved.
bool move_bio(BIO* from, BIO* to) {
  char buf[16384];
  bool any = false;
  for (int n; (n = BIO_read(from, buf, sizeof buf)) > 0;) {
    BIO_write(to, buf, n);
    any = true;
  }
  return any;
}

// One client SSL over memory buffers: in (what the client reads) and out.
struct client_end {
  SSL* ssl;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  explicit client_end(SSL_CTX* ctx) : ssl(SSL_new(ctx)) {
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~client_end() { SSL_free(ssl); }
};

// Our server on this thread's loop; its outputs are collected here.
struct our_end {
  tls::record::byte_queue plaintext_out, network_out;
  srv::server server{hs::transport_tls, kivo::shared_ptr<kivo::message::dispatcher>()};
  explicit our_end(const srv::options& o) {
    server.plaintext_out = &plaintext_out;
    server.network_out = &network_out;
    server.start(o);
  }
};

srv::options our_options(credential& c, uint16_t suite) {
  srv::options o;
  o.min_version = tls::tls_1_2;
  o.max_version = tls::tls_1_2;
  o.cipher_suites.push_back(tls::cipher_suite::from_value(suite));
  o.elliptic_curves.push_back(23);
  o.certificates[kivo::string("*")] = c.ours;
  return o;
}

// One full handshake of the OpenSSL client with our server; false on failure.
bool handshake_with_ours(SSL_CTX* ctx, const srv::options& o) {
  client_end c(ctx);
  our_end s(o);
  for (int rounds = 0; rounds < 200000; ++rounds) {
    SSL_do_handshake(c.ssl);
    char buf[16384];
    bool moved = false;
    for (int n; (n = BIO_read(c.out, buf, sizeof buf)) > 0;) {
      s.server.network_in.push(hs::bytes(hs::byte_view(reinterpret_cast<uint8_t*>(buf), n)));
      moved = true;
    }
    if (moved) s.server.network_in.signal();
    while (platform::pending_window_messages() > 0) platform::pump_pending();
    if (s.server.state() == srv::server::received_client_finished) s.server.finish_handshake();
    while (!s.network_out.empty()) {
      const hs::bytes b = s.network_out.take();
      BIO_write(c.in, b.data(), b.size());
      moved = true;
    }
    if (SSL_is_init_finished(c.ssl) && s.server.state() == srv::server::connected) return true;
    if (s.server.state() == srv::server::error) return false;
    if (!moved) std::this_thread::yield();
  }
  return false;
}

bool handshake_with_openssl(SSL_CTX* client_ctx, SSL_CTX* server_ctx) {
  client_end c(client_ctx);
  SSL* s = SSL_new(server_ctx);
  BIO* s_in = BIO_new(BIO_s_mem());
  BIO* s_out = BIO_new(BIO_s_mem());
  SSL_set_bio(s, s_in, s_out);
  SSL_set_accept_state(s);
  bool ok = false;
  for (int rounds = 0; rounds < 100; ++rounds) {
    SSL_do_handshake(c.ssl);
    move_bio(c.out, s_in);
    SSL_do_handshake(s);
    move_bio(s_out, c.in);
    if (SSL_is_init_finished(c.ssl) && SSL_is_init_finished(s)) {
      ok = true;
      break;
    }
  }
  SSL_free(s);
  return ok;
}

struct kind {
  const char* name;
  bool rsa;
  uint16_t suite;
  const char* cipher;
};
const kind kinds[] = {
    {"ecdhe_ecdsa_p256", false, 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"ecdhe_rsa2048", true, 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"rsa2048", true, 0x009C, "AES128-GCM-SHA256"},
};

void handshake_ours(benchmark::State& st, const kind* k) {
  kivo::message_loop loop;
  credential& cred = k->rsa ? rsa_credential() : ec_credential();
  SSL_CTX* ctx = client_context(k->cipher);
  const srv::options o = our_options(cred, k->suite);
  for (auto _ : st)
    if (!handshake_with_ours(ctx, o)) {
      st.SkipWithError("handshake failed");
      break;
    }
  SSL_CTX_free(ctx);
}

void handshake_openssl(benchmark::State& st, const kind* k) {
  credential& cred = k->rsa ? rsa_credential() : ec_credential();
  SSL_CTX* ctx = client_context(k->cipher);
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(server_ctx, cred.cert);
  SSL_CTX_use_PrivateKey(server_ctx, cred.key);
  SSL_CTX_set_cipher_list(server_ctx, k->cipher);
  SSL_CTX_set1_groups_list(server_ctx, "P-256");
  SSL_CTX_set_session_cache_mode(server_ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(server_ctx, SSL_OP_NO_TICKET);
  for (auto _ : st)
    if (!handshake_with_openssl(ctx, server_ctx)) {
      st.SkipWithError("handshake failed");
      break;
    }
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_openssl_masked_too(argc, argv, [](bool) {
    for (const kind& k : kinds) {
      benchmark::RegisterBenchmark((std::string(k.name) + "/ours").c_str(), handshake_ours, &k)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
      benchmark::RegisterBenchmark((std::string(k.name) + "/openssl").c_str(), handshake_openssl, &k)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
    }
  });
}
