#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivo_protocol_tls_connection_state.h"
#include "kivo_protocol_tls_handshake_transport.h"
#include "tls_openssl_support.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_openssl_splice_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
using bytes = std::vector<uint8_t>;

namespace {

bytes drain(BIO* b) {
  bytes out;
  uint8_t buf[4096];
  int n;
  while ((n = BIO_read(b, buf, sizeof(buf))) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}
void feed(BIO* b, const bytes& data) {
  if (!data.empty()) BIO_write(b, data.data(), int(data.size()));
}

// TLS records of a captured stream.
std::vector<bytes> split_records(const bytes& stream) {
  std::vector<bytes> out;
  size_t at = 0;
  while (at + 5 <= stream.size()) {
    const size_t n = 5 + ((size_t(stream[at + 3]) << 8) | stream[at + 4]);
    out.emplace_back(stream.begin() + long(at), stream.begin() + long(at + n));
    at += n;
  }
  return out;
}
bytes join(const std::vector<bytes>& records) {
  bytes all;
  for (const bytes& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}
kivo::array<uint8_t> to_array(const bytes& b) {
  return kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(b.data(), int32_t(b.size())));
}
bytes to_bytes(const kivo::array<uint8_t>& a) { return bytes(a.begin(), a.end()); }

using credentials = tls_test::openssl_credentials;

// Appends the handshake messages of plaintext records before the first
// ChangeCipherSpec to the transcript; returns the records from it on.
std::vector<bytes> plaintext_part(const std::vector<bytes>& records, hs::transcript& t) {
  std::vector<bytes> rest;
  bool after = false;
  for (const bytes& r : records) {
    if (r[0] == tls::ct_change_cipher_spec) after = true;
    if (after) {
      rest.push_back(r);
    } else if (r[0] == tls::ct_handshake) {
      hs::message m;
      m.content_type = tls::ct_handshake;
      m.payload = to_array(bytes(r.begin() + 5, r.end()));
      t.add(m);
    }
  }
  return rest;
}

}  // namespace

// An OpenSSL client and server handshake over memory BIOs; from the randoms
// and the master secret our states open every protected record, our
// Finished values equal theirs, our client's records replace OpenSSL's and
// the server reads them, and the exporters agree.
TEST(TlsOpenSslSplice, OurStatesSpeakWithOpenSslRecordLayers) {
  struct {
    int version;
    const char* cipher;
  } cases[] = {
      {TLS1_VERSION, "ECDHE-ECDSA-AES128-SHA"},          {TLS1_1_VERSION, "ECDHE-ECDSA-AES256-SHA"},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA"},        {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256"},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384"},     {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  credentials creds;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + " " + std::to_string(c.version));
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* ctx : {server_ctx, client_ctx}) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, c.version);
      SSL_CTX_set_max_proto_version(ctx, c.version);
      SSL_CTX_set_cipher_list(ctx, (std::string(c.cipher) + ":@SECLEVEL=0").c_str());
      SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_NO_TICKET);
    }
    ASSERT_EQ(SSL_CTX_use_certificate(server_ctx, creds.cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx, creds.key), 1);
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    BIO *client_in = BIO_new(BIO_s_mem()), *client_out = BIO_new(BIO_s_mem());
    BIO *server_in = BIO_new(BIO_s_mem()), *server_out = BIO_new(BIO_s_mem());
    SSL_set_bio(client, client_in, client_out);
    SSL_set_bio(server, server_in, server_out);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);

    hs::transcript transcript;
    SSL_do_handshake(client);
    const std::vector<bytes> client_hello = split_records(drain(client_out));
    plaintext_part(client_hello, transcript);
    feed(server_in, join(client_hello));
    SSL_do_handshake(server);
    const std::vector<bytes> server_flight = split_records(drain(server_out));
    plaintext_part(server_flight, transcript);
    feed(client_in, join(server_flight));
    SSL_do_handshake(client);
    const std::vector<bytes> client_flight = split_records(drain(client_out));
    const std::vector<bytes> client_protected = plaintext_part(client_flight, transcript);
    ASSERT_EQ(client_protected.size(), 2u);  // ChangeCipherSpec, Finished

    // The parameters from what OpenSSL negotiated.
    tls::security_parameters p;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(client);
    ASSERT_NE(cipher, nullptr);
    const uint16_t id = SSL_CIPHER_get_protocol_id(cipher);
    const tls::protocol_version version{3, uint8_t(c.version & 0xFF)};
    p.set_cipher_suite(tls::cipher_suite::from_value(id), version);
    SSL_get_client_random(client, p.client_random, 32);
    SSL_get_server_random(client, p.server_random, 32);
    ASSERT_EQ(SSL_SESSION_get_master_key(SSL_get_session(client), p.master_secret, 48), 48u);
    tls::record::connection_state ours_client(0, 0, version, 1, p);
    tls::record::connection_state ours_server(1, 0, version, 1, p);

    // OpenSSL's client Finished opens with our server state and carries our
    // verify_data.
    kivo::array<uint8_t> finished = to_array(client_protected[1]);
    ASSERT_TRUE(ours_server.unprotect(finished).is_none());
    uint8_t verify_data[12];
    transcript.compute_client_finished(p, kivo::array_ref<uint8_t>(verify_data, 12));
    const bytes plain_finished = to_bytes(finished);
    ASSERT_EQ(plain_finished.size(), 5u + 4 + 12);
    EXPECT_EQ(bytes(plain_finished.begin() + 9, plain_finished.end()), bytes(verify_data, verify_data + 12));

    // Our client's Finished replaces OpenSSL's; the server accepts it.
    kivo::array<uint8_t> ours = to_array(plain_finished);
    ASSERT_TRUE(ours_client.protect(ours).is_none());
    std::vector<bytes> delivered(client_flight.begin(), client_flight.end() - 1);
    delivered.push_back(to_bytes(ours));
    feed(server_in, join(delivered));
    if (c.version == TLS1_VERSION) {
      EXPECT_EQ(to_bytes(ours), client_protected[1]);  // no random explicit IV: the same bytes
    }
    const int done = SSL_do_handshake(server);
    ASSERT_EQ(done, 1) << SSL_get_error(server, done) << " " << ERR_error_string(ERR_get_error(), nullptr);
    hs::message client_finished;
    client_finished.content_type = tls::ct_handshake;
    client_finished.payload = to_array(bytes(plain_finished.begin() + 5, plain_finished.end()));
    transcript.add(client_finished);

    // The server's Finished opens with our client state.
    const std::vector<bytes> server_final = split_records(drain(server_out));
    ASSERT_EQ(server_final.size(), 2u);
    kivo::array<uint8_t> server_finished = to_array(server_final[1]);
    ASSERT_TRUE(ours_client.unprotect(server_finished).is_none());
    EXPECT_TRUE(transcript.verify_server_finished(
        p, kivo::array_const_ref<uint8_t>(server_finished.data() + 9, server_finished.size() - 9)));

    // Application data both ways between our client state and OpenSSL.
    kivo::array<uint8_t> ping = to_array({23, 3, uint8_t(c.version & 0xFF), 0, 4, 'p', 'i', 'n', 'g'});
    ASSERT_TRUE(ours_client.protect(ping).is_none());
    feed(server_in, to_bytes(ping));
    char got[16] = {};
    EXPECT_EQ(SSL_read(server, got, sizeof(got)), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    EXPECT_EQ(SSL_write(server, "pong!", 5), 5);
    std::string pong;  // TLS 1.0: OpenSSL may send an empty record first
    for (const bytes& r : split_records(drain(server_out))) {
      kivo::array<uint8_t> record = to_array(r);
      ASSERT_TRUE(ours_client.unprotect(record).is_none());
      pong.append(record.begin() + 5, record.end());
    }
    EXPECT_EQ(pong, "pong!");

    // The keying-material exporter.
    hs::keying_material_exporter exporter;
    exporter.set(p);
    const std::string label = "EXTRACTOR-dtls_srtp";
    uint8_t theirs[60], mine[60];
    ASSERT_EQ(SSL_export_keying_material(server, theirs, 60, label.data(), label.size(), nullptr, 0, 0), 1);
    const kivo::array_ref<uint8_t> outs[] = {kivo::array_ref<uint8_t>(mine, 28), kivo::array_ref<uint8_t>(mine + 28, 32)};
    exporter.export_keying_material(
        kivo::array_const_ref<kivo::array_ref<uint8_t>>(outs, 2),
        kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), int32_t(label.size())));
    EXPECT_EQ(bytes(mine, mine + 60), bytes(theirs, theirs + 60));

    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
  }
}

namespace {

// OpenSSL's datagram side over memory BIOs: what it writes is taken as
// one unit of records, what we give it is read as the next packet.
struct datagram_link {
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  datagram_link() { BIO_set_mem_eof_return(in, -1); }
  std::vector<bytes> take() {
    std::vector<bytes> out_units;
    bytes all = drain(out);
    if (!all.empty()) out_units.push_back(all);
    return out_units;
  }
  void give(const bytes& datagram) { feed(in, datagram); }
};

std::vector<bytes> split_dtls_records(const bytes& datagram) {
  std::vector<bytes> out;
  size_t at = 0;
  while (at + 13 <= datagram.size()) {
    const size_t n = 13 + ((size_t(datagram[at + 11]) << 8) | datagram[at + 12]);
    out.emplace_back(datagram.begin() + long(at), datagram.begin() + long(at + n));
    at += n;
  }
  return out;
}

// Handshake messages of a plaintext DTLS record (whole messages only) into
// the transcript.
void add_dtls_messages(const bytes& record, hs::transcript& t) {
  size_t at = 13;
  while (at + 12 <= record.size()) {
    const size_t length = (size_t(record[at + 1]) << 16) | (size_t(record[at + 2]) << 8) | record[at + 3];
    const size_t fragment = (size_t(record[at + 9]) << 16) | (size_t(record[at + 10]) << 8) | record[at + 11];
    EXPECT_EQ(fragment, length);
    hs::message m;
    m.content_type = tls::ct_handshake;
    m.message_sequence = (uint32_t(record[at + 4]) << 8) | record[at + 5];
    bytes payload(record.begin() + long(at), record.begin() + long(at + 4));
    payload.insert(payload.end(), record.begin() + long(at + 12), record.begin() + long(at + 12 + fragment));
    m.payload = to_array(payload);
    t.add(m);
    at += 12 + fragment;
  }
}

}  // namespace

TEST(TlsOpenSslSplice, DtlsStatesSpeakWithOpenSslOverDatagrams) {
  struct {
    int version;
    const char* cipher;
  } cases[] = {
      {DTLS1_VERSION, "ECDHE-ECDSA-AES128-SHA"},
      {DTLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384"},
      {DTLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  credentials creds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    SSL_CTX* server_ctx = SSL_CTX_new(DTLS_server_method());
    SSL_CTX* client_ctx = SSL_CTX_new(DTLS_client_method());
    for (SSL_CTX* ctx : {server_ctx, client_ctx}) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, c.version);
      SSL_CTX_set_max_proto_version(ctx, c.version);
      SSL_CTX_set_cipher_list(ctx, (std::string(c.cipher) + ":@SECLEVEL=0").c_str());
      SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_NO_TICKET | SSL_OP_NO_QUERY_MTU);
    }
    ASSERT_EQ(SSL_CTX_use_certificate(server_ctx, creds.cert), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx, creds.key), 1);
    datagram_link client_link, server_link;
    SSL* client = SSL_new(client_ctx);
    SSL* server = SSL_new(server_ctx);
    SSL_set_bio(client, client_link.in, client_link.out);
    SSL_set_bio(server, server_link.in, server_link.out);
    SSL_set_mtu(client, 1400);
    SSL_set_mtu(server, 1400);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);

    hs::transcript transcript(1);
    auto plaintext_records = [&](const std::vector<bytes>& datagrams) {
      for (const bytes& d : datagrams)
        for (const bytes& r : split_dtls_records(d))
          if (r[0] == tls::ct_handshake && r[3] == 0 && r[4] == 0) add_dtls_messages(r, transcript);
    };
    SSL_do_handshake(client);
    std::vector<bytes> flight = client_link.take();
    plaintext_records(flight);
    for (const bytes& d : flight) server_link.give(d);
    SSL_do_handshake(server);
    flight = server_link.take();
    plaintext_records(flight);
    for (const bytes& d : flight) client_link.give(d);
    SSL_do_handshake(client);
    flight = client_link.take();
    plaintext_records(flight);

    ASSERT_NE(SSL_get_current_cipher(client), nullptr);
    tls::security_parameters p;
    const tls::protocol_version version = c.version == DTLS1_VERSION ? tls::tls_1_1 : tls::tls_1_2;
    p.set_cipher_suite(tls::cipher_suite::from_value(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client))),
                       version);
    SSL_get_client_random(client, p.client_random, 32);
    SSL_get_server_random(client, p.server_random, 32);
    ASSERT_EQ(SSL_SESSION_get_master_key(SSL_get_session(client), p.master_secret, 48), 48u);
    tls::record::connection_state ours_client(0, 1, version, 1, p);
    tls::record::connection_state ours_server(1, 1, version, 1, p);

    // Replace OpenSSL's Finished (epoch 1) by ours after checking it.
    bytes plain_finished;
    for (bytes& d : flight) {
      std::vector<bytes> records = split_dtls_records(d);
      for (bytes& r : records) {
        if (r[3] != 0 || r[4] != 1) continue;
        kivo::array<uint8_t> theirs = to_array(r);
        ASSERT_TRUE(ours_server.unprotect(theirs).is_none());
        plain_finished = to_bytes(theirs);
        kivo::array<uint8_t> mine = to_array(plain_finished);
        ASSERT_TRUE(ours_client.protect(mine).is_none());
        r = to_bytes(mine);
      }
      d = join(records);
    }
    ASSERT_EQ(plain_finished.size(), 5u + 12 + 12);
    uint8_t verify_data[12];
    transcript.compute_client_finished(p, kivo::array_ref<uint8_t>(verify_data, 12));
    EXPECT_EQ(bytes(plain_finished.begin() + 17, plain_finished.end()), bytes(verify_data, verify_data + 12));
    for (const bytes& d : flight) server_link.give(d);
    ASSERT_EQ(SSL_do_handshake(server), 1);
    hs::message client_finished;
    client_finished.content_type = tls::ct_handshake;
    client_finished.message_sequence = (uint32_t(plain_finished[9]) << 8) | plain_finished[10];
    bytes payload(plain_finished.begin() + 5, plain_finished.begin() + 9);
    payload.insert(payload.end(), plain_finished.begin() + 17, plain_finished.end());
    client_finished.payload = to_array(payload);
    transcript.add(client_finished);

    bool server_finished_checked = false;
    for (const bytes& d : server_link.take()) {
      for (const bytes& r : split_dtls_records(d)) {
        if (r[3] != 0 || r[4] != 1) continue;
        kivo::array<uint8_t> record = to_array(r);
        ASSERT_TRUE(ours_client.unprotect(record).is_none());
        ASSERT_EQ(record.size(), 5 + 12 + 12);
        EXPECT_TRUE(transcript.verify_server_finished(p, kivo::array_const_ref<uint8_t>(record.data() + 17, 12)));
        server_finished_checked = true;
      }
    }
    EXPECT_TRUE(server_finished_checked);

    const tls::protocol_version wire = c.version == DTLS1_VERSION ? tls::dtls_1_0_wire : tls::dtls_1_2_wire;
    kivo::array<uint8_t> ping = to_array({23, wire.major, wire.minor, 0, 4, 'p', 'i', 'n', 'g'});
    ASSERT_TRUE(ours_client.protect(ping).is_none());
    server_link.give(to_bytes(ping));
    char got[16] = {};
    EXPECT_EQ(SSL_read(server, got, sizeof(got)), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    EXPECT_EQ(SSL_write(server, "pong!", 5), 5);
    std::string pong;
    for (const bytes& d : server_link.take()) {
      for (const bytes& r : split_dtls_records(d)) {
        kivo::array<uint8_t> record = to_array(r);
        ASSERT_TRUE(ours_client.unprotect(record).is_none());
        pong.append(record.begin() + 5, record.end());
      }
    }
    EXPECT_EQ(pong, "pong!");

    hs::keying_material_exporter exporter;
    exporter.set(p);
    const std::string label = "EXTRACTOR-dtls_srtp";
    uint8_t theirs[60], mine[60];
    ASSERT_EQ(SSL_export_keying_material(server, theirs, 60, label.data(), label.size(), nullptr, 0, 0), 1);
    const kivo::array_ref<uint8_t> outs[] = {kivo::array_ref<uint8_t>(mine, 60)};
    exporter.export_keying_material(
        kivo::array_const_ref<kivo::array_ref<uint8_t>>(outs, 1),
        kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), int32_t(label.size())));
    EXPECT_EQ(bytes(mine, mine + 60), bytes(theirs, theirs + 60));

    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_ctx);
    SSL_CTX_free(server_ctx);
  }
}

}  // namespace tls_openssl_splice_test
