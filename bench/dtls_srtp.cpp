// link: siplib OpenSSL::SSL OpenSSL::Crypto
// DTLS-SRTP key exchange from the first datagram to SRTP keys: our DTLS
// client against our DTLS server, and an OpenSSL DTLS client against an
// OpenSSL DTLS server, each pair over an in-memory datagram pump in this
// process, with ECDHE-ECDSA on P-256 and ECDHE-RSA with RSA-2048
// certificates, use_srtp and the exporter. Also the recognition of a DTLS
// record on the media receive path, offered an RTP datagram.
#include <openssl/err.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Rtp_NetworkDtls.h"
#include "kivo_msg_loop.h"
#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_clients.h"
#include "kivo_protocol_tls_server2.h"
#include "kivo_public_key_cryptography_pem.h"
#include "openssl_masked_rerun.h"
#include "platform/message_window.h"

namespace {

namespace tls = kivo::protocol::tls;

struct Certificate {
  std::string cert, key;
  kivo::shared_ptr<tls::private_certificate> ours;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Left to the process's end: the keys' protected memory must not be
// released after its registry has gone.
Certificate* const made = new Certificate[2];

// Made once by the openssl tool; ec: P-256, rsa: 2048 bits.
const Certificate& certificate(bool ec) {
  Certificate& c = made[ec ? 1 : 0];
  if (c.ours) return c;
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(getpid()) + (ec ? "ec" : "rsa");
  c.cert = (dir / ("bench_dtls_" + tag + ".cert.pem")).string();
  c.key = (dir / ("bench_dtls_" + tag + ".key.pem")).string();
  const std::string cmd = std::string("openssl req -x509 -newkey ") +
                          (ec ? "ec -pkeyopt ec_paramgen_curve:P-256" : "rsa:2048") + " -nodes -keyout " + c.key +
                          " -out " + c.cert + " -days 2 -subj /CN=bench >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) std::abort();
  const std::string text = readFile(c.cert) + readFile(c.key);
  kivo::shared_ptr<kivo::public_key_cryptography::pem::binary_data> pem(
      new kivo::public_key_cryptography::pem::binary_data);
  kivo::public_key_cryptography::pem::reader::read(*pem, kivo::array_const_ref<char>(text.data(), int32_t(text.size())));
  c.ours = kivo::make_shared<tls::private_certificate>(pem);
  if (!c.ours->is_usable()) std::abort();
  return c;
}

// ---- ours: client2 against server2, both on this thread's loop (their
// public-key work on the pool, answered on the loop).

bool ourHandshake(bool ec) {
  const Certificate& c = certificate(ec);
  const uint16_t suite = ec ? 0xC02B : 0xC02F;
  tls::server2::options so;
  so.min_version = tls::tls_1_2;
  so.max_version = tls::tls_1_2;
  so.cipher_suites.push_back(tls::cipher_suite::from_value(suite));
  so.elliptic_curves.push_back(23);
  so.certificates[kivo::string("*")] = c.ours;
  so.request_client_certificate = true;
  so.srtp_profiles.push_back(tls::cipher_suite::from_value(1));
  tls::server2::server server(tls::handshake::transport_dtls, {});
  tls::record::byte_queue plain, serverOut;
  server.plaintext_out = &plain;
  server.network_out = &serverOut;

  tls::client2_options co;
  co.min_version = tls::tls_1_2;
  co.max_version = tls::tls_1_2;
  co.cipher_suites.push_back(tls::cipher_suite::from_value(suite));
  co.elliptic_curves.push_back(tls::named_curve::secp256r1);
  co.srtp_protection_profiles.push_back(1);
  tls::background_key_exchange runner;
  tls::client2 client(tls::handshake::transport_dtls, {}, &runner);
  tls::client_pipe appOut, netOut;
  client.connect_pipes(&appOut, &netOut);
  server.start(so);
  client.start(co);
  while (true) {
    bool moved = false;
    while (platform::pending_window_messages() > 0) {
      platform::pump_pending();
      moved = true;
    }
    if (!netOut.data.empty()) {
      while (!netOut.data.empty()) server.network_in.push(netOut.data.take_front());
      server.network_in.signal();
      moved = true;
    }
    if (!serverOut.empty()) {
      while (!serverOut.empty()) client.engine().network_input().data.push_back(serverOut.take());
      client.engine().network_input().changed();
      moved = true;
    }
    if (client.engine().state() == tls::handshake_engine::received_server_hello_done) {
      client.engine().set_client_certificate(c.ours);
      client.engine().continue_handshake();
      moved = true;
    }
    if (server.state() == tls::server2::server::received_client_finished) {
      server.finish_handshake();
      moved = true;
    }
    if (client.engine().state() == 5 && server.state() == tls::server2::server::connected) break;
    if (client.engine().state() == 7 || server.state() == tls::server2::server::error) return false;
    // The server drops a Finished that arrives during its key work; the
    // client's retransmission timer (real time here) brings it again.
    if (!moved) platform::pump_run_until([] { return platform::pending_window_messages() > 0; }, 5);
  }
  uint8_t keys[60];
  const kivo::array_ref<uint8_t> out[] = {kivo::array_ref<uint8_t>(keys, 60)};
  static const char label[] = "EXTRACTOR-dtls_srtp";
  tls::handshake::keying_material_exporter x;
  client.engine().keying_material_exporter(x);
  x.export_keying_material(kivo::array_const_ref<kivo::array_ref<uint8_t>>(out, 1),
                           kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(label), 19));
  benchmark::DoNotOptimize(keys);
  return true;
}

void handshakeOurs(benchmark::State& st, bool ec) {
  kivo::message_loop loop;
  for (auto _ : st)
    if (!ourHandshake(ec)) st.SkipWithError("handshake failed");
}

// ---- OpenSSL: DTLS client and server over memory BIOs.

int acceptAny(int, X509_STORE_CTX*) { return 1; }

bool opensslHandshake(SSL_CTX* clientCtx, SSL_CTX* serverCtx) {
  SSL* client = SSL_new(clientCtx);
  SSL* server = SSL_new(serverCtx);
  // A datagram socket pair: the kernel keeps the datagrams apart.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) std::abort();
  for (int fd : fds) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  BIO* cb = BIO_new_dgram(fds[0], BIO_NOCLOSE);
  BIO* sb = BIO_new_dgram(fds[1], BIO_NOCLOSE);
  // The pair is connected already: the BIOs write without an address.
  BIO_ADDR* any = BIO_ADDR_new();
  const uint32_t loopback = htonl(0x7F000001);
  BIO_ADDR_rawmake(any, AF_INET, &loopback, sizeof loopback, htons(9));
  BIO_ctrl(cb, BIO_CTRL_DGRAM_SET_CONNECTED, 0, any);
  BIO_ctrl(sb, BIO_CTRL_DGRAM_SET_CONNECTED, 0, any);
  BIO_ADDR_free(any);
  SSL_set_bio(client, cb, cb);
  SSL_set_bio(server, sb, sb);
  DTLS_set_link_mtu(client, 1500);
  DTLS_set_link_mtu(server, 1500);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool ok = false;
  for (int i = 0; i < 100; ++i) {
    const int a = SSL_do_handshake(client);
    const int b = SSL_do_handshake(server);
    if (a == 1 && b == 1) {
      ok = true;
      break;
    }
  }
  if (!ok) ERR_print_errors_fp(stderr);
  if (ok) {
    uint8_t keys[60];
    ok = SSL_export_keying_material(client, keys, 60, "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0) == 1 &&
         SSL_get_selected_srtp_profile(client) != nullptr;
    benchmark::DoNotOptimize(keys);
  }
  SSL_free(client);
  SSL_free(server);
  close(fds[0]);
  close(fds[1]);
  return ok;
}

void handshakeOpenSsl(benchmark::State& st, bool ec) {
  const Certificate& c = certificate(ec);
  SSL_CTX* serverCtx = SSL_CTX_new(DTLS_server_method());
  SSL_CTX* clientCtx = SSL_CTX_new(DTLS_client_method());
  for (SSL_CTX* ctx : {serverCtx, clientCtx}) {
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, ec ? "ECDHE-ECDSA-AES128-GCM-SHA256" : "ECDHE-RSA-AES128-GCM-SHA256");
    SSL_CTX_set1_groups_list(ctx, "P-256");
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80");
    SSL_CTX_use_certificate_file(ctx, c.cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAny);
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
  }
  for (auto _ : st)
    if (!opensslHandshake(clientCtx, serverCtx)) st.SkipWithError("handshake failed");
  SSL_CTX_free(clientCtx);
  SSL_CTX_free(serverCtx);
}

// ---- recognition on the receive path

void recognition(benchmark::State& st) {
  std::vector<uint8_t> rtp(172, 0x11);
  rtp[0] = 0x80;
  for (auto _ : st) {
    benchmark::DoNotOptimize(rtp.data());
    benchmark::DoNotOptimize(Rtp::Private::NetworkDtls::isDtlsRecord(rtp.data(), uint32_t(rtp.size())));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::run_with_openssl_masked_too(argc, argv, [](bool) {
    benchmark::RegisterBenchmark("handshake_p256/ours", handshakeOurs, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("handshake_p256/openssl", handshakeOpenSsl, true)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("handshake_rsa2048/ours", handshakeOurs, false)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("handshake_rsa2048/openssl", handshakeOpenSsl, false)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("recognition/ours", recognition);
  });
  for (int i = 0; i < 2; ++i) {
    if (!made[i].ours) continue;
    std::filesystem::remove(made[i].cert);
    std::filesystem::remove(made[i].key);
  }
  return rc;
}
