#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_exception.h"
#include "kivo_protocol_tls_handshake.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_handshake_messages_test {

namespace hs = kivo::protocol::tls::handshake;
namespace tls = kivo::protocol::tls;

namespace {

using vec = std::vector<uint8_t>;

hs::byte_view view(const vec& v) { return hs::byte_view(v.data(), static_cast<int32_t>(v.size())); }
vec to_vec(const hs::bytes& b) { return vec(b.begin(), b.end()); }
hs::bytes to_bytes(const vec& v) { return hs::bytes(view(v)); }
vec cat(std::initializer_list<vec> parts) {
  vec out;
  for (const vec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
vec fill(size_t n, uint8_t b) { return vec(n, b); }

// A ServerHello body up to and including the compression method.
vec server_hello_head(uint8_t major = 3, uint8_t minor = 3) {
  return cat({{major, minor}, fill(32, 0x5A), {0}, {0xC0, 0x2F}, {0}});
}

}  // namespace

TEST(TlsHandshakeMessages, ClientHelloRoundTripTlsAndDtls) {
  for (int32_t kind : {hs::transport_tls, hs::transport_dtls}) {
    hs::client_hello ch;
    ch.transport_kind = kind;
    ch.client_version = tls::tls_1_2;
    for (int i = 0; i < 32; ++i) ch.random[i] = static_cast<uint8_t>(i);
    if (kind == hs::transport_dtls) ch.cookie = to_bytes({1, 2, 3});
    ch.cipher_suites.push_back(tls::cipher_suite{0xC0, 0x2F});
    ch.cipher_suites.push_back(tls::cipher_suite{0x00, 0x2F});
    ch.compression_methods.push_back(0);
    ch.extensions.server_names.push_back(hs::server_name{0, to_bytes({'a', 'b'})});
    ch.extensions.supported_groups.push_back(23);
    ch.extensions.ec_point_formats = to_bytes({0, 1});
    for (auto p : tls::supported_signature_algorithms()) ch.extensions.signature_algorithms.push_back(p);
    ch.extensions.srtp_profiles.push_back(1);
    ch.extensions.srtp_mki = to_bytes({9});
    ch.extensions.application_protocols.push_back(to_bytes({'h', '2'}));
    hs::bytes out;
    ch.write(out);
    // Version on the wire follows the transport's mapping.
    EXPECT_EQ(out[0], kind == hs::transport_dtls ? 254 : 3);
    EXPECT_EQ(out[1], kind == hs::transport_dtls ? 253 : 3);

    hs::client_hello back;
    back.transport_kind = kind;
    ASSERT_TRUE(back.read(out));
    EXPECT_EQ(back.client_version, tls::tls_1_2);
    EXPECT_EQ(back.cookie, ch.cookie);
    EXPECT_EQ(back.cipher_suites.size(), 2);
    EXPECT_EQ(back.extensions.server_names[0].name, ch.extensions.server_names[0].name);
    EXPECT_EQ(back.extensions.supported_groups, ch.extensions.supported_groups);
    EXPECT_EQ(back.extensions.ec_point_formats, ch.extensions.ec_point_formats);
    EXPECT_EQ(back.extensions.signature_algorithms.size(), 10);
    EXPECT_EQ(back.extensions.srtp_mki, ch.extensions.srtp_mki);
    EXPECT_EQ(back.extensions.application_protocols[0], ch.extensions.application_protocols[0]);
    hs::bytes again;
    back.write(again);
    EXPECT_EQ(again, out);
  }
}

TEST(TlsHandshakeMessages, ExtensionsBlockOrderAndOmission) {
  hs::hello_extensions e;
  hs::bytes out;
  e.write(out);
  EXPECT_TRUE(out.empty()) << "an empty block is left out";
  // Other extensions come after the known ones in array order; 0xFFFF is skipped.
  e.other_extensions.push_back(hs::raw_extension{0x0017, {}});
  e.other_extensions.push_back(hs::raw_extension{0xFFFF, to_bytes({1})});
  e.ec_point_formats = to_bytes({0});
  e.supported_groups.push_back(0x0017);
  e.write(out);
  EXPECT_EQ(to_vec(out), (vec{0, 18, 0, 10, 0, 4, 0, 2, 0, 0x17, 0, 11, 0, 2, 1, 0, 0, 0x17, 0, 0}));
  // Protocol names of 0 or 256 bytes are skipped; a list left with nothing drops ALPN.
  hs::hello_extensions alpn;
  alpn.application_protocols.push_back({});
  alpn.application_protocols.push_back(to_bytes(fill(256, 'x')));
  hs::bytes none;
  alpn.write(none);
  EXPECT_TRUE(none.empty());
}

// Rows: the bytes after the fixed ServerHello head, and whether the read
// succeeds.
TEST(TlsHandshakeMessages, ExtensionsBlockReadTable) {
  struct row {
    const char* what;
    vec rest;
    bool ok;
  };
  const row rows[] = {
      {"no extensions", {}, true},
      {"one stray byte", {0}, false},
      {"block declares 10, 8 remain", {0, 10, 0, 0x17, 0, 0, 0, 0, 0, 0}, false},
      {"unknown extension then 3 ignored bytes", {0, 4, 0, 0x17, 0, 0, 7, 7, 7}, true},
      {"extension body longer than block", {0, 4, 0, 0x17, 0, 1, 0}, false},
      {"point formats with a trailing byte", {0, 7, 0, 11, 0, 3, 1, 0, 9}, false},
      {"point formats exact", {0, 6, 0, 11, 0, 2, 1, 0}, true},
      {"point formats empty list", {0, 5, 0, 11, 0, 1, 0}, false},
      {"empty server_name acknowledgement", {0, 4, 0, 0, 0, 0}, true},
      {"server_name with empty name", {0, 9, 0, 0, 0, 5, 0, 3, 0, 0, 0}, false},
      {"groups odd length", {0, 7, 0, 10, 0, 3, 0, 1, 0}, false},
      {"signature pairs exact", {0, 8, 0, 13, 0, 4, 0, 2, 4, 1}, true},
      {"use_srtp with MKI", {0, 9, 0, 14, 0, 5, 0, 2, 0, 1, 0}, true},
      {"use_srtp missing MKI", {0, 8, 0, 14, 0, 4, 0, 2, 0, 1}, false},
      {"ALPN exact", {0, 9, 0, 16, 0, 5, 0, 3, 2, 'h', '2'}, true},
      {"ALPN empty name", {0, 7, 0, 16, 0, 3, 0, 1, 0}, false},
  };
  for (const row& r : rows) {
    hs::server_hello sh;
    sh.suite = tls::cipher_suite{1, 1};
    EXPECT_EQ(sh.read(view(cat({server_hello_head(), r.rest}))), r.ok) << r.what;
    if (!r.ok) {
      EXPECT_EQ(sh.suite, (tls::cipher_suite{1, 1})) << r.what << ": a failed read changed the record";
    }
  }
  hs::server_hello sh;
  ASSERT_TRUE(sh.read(view(cat({server_hello_head(), {0, 4, 0, 0x17, 0, 0, 7, 7, 7}}))));
  ASSERT_EQ(sh.extensions.other_extensions.size(), 1);
  EXPECT_EQ(sh.extensions.other_extensions[0].type, 0x17);
  // A second occurrence of a type, known or not, makes the hello malformed.
  EXPECT_FALSE(sh.read(view(cat({server_hello_head(), {0, 12, 0, 11, 0, 2, 1, 0, 0, 11, 0, 2, 1, 1}}))));
  EXPECT_FALSE(sh.read(view(cat({server_hello_head(), {0, 8, 0, 0x17, 0, 0, 0, 0x17, 0, 0}}))));
  EXPECT_EQ(sh.extensions.other_extensions.size(), 1);
}

TEST(TlsHandshakeMessages, HelloVersionMappingAndMalformedHellos) {
  hs::server_hello dtls;
  dtls.transport_kind = hs::transport_dtls;
  ASSERT_TRUE(dtls.read(view(server_hello_head(254, 253))));
  EXPECT_EQ(dtls.server_version, tls::tls_1_2);
  EXPECT_EQ(dtls.suite, (tls::cipher_suite{0xC0, 0x2F}));
  hs::server_hello plain;
  ASSERT_TRUE(plain.read(view(server_hello_head(254, 253))));
  EXPECT_EQ(plain.server_version, (tls::protocol_version{254, 253}));
  vec truncated = server_hello_head();
  truncated.pop_back();
  EXPECT_FALSE(plain.read(view(truncated)));

  // ClientHello rows.
  const vec head = cat({{3, 3}, fill(32, 1)});
  struct row {
    const char* what;
    vec body;
    bool ok;
  };
  const row rows[] = {
      {"minimal", cat({head, {0}, {0, 2, 0, 0x2F}, {1, 0}}), true},
      {"33-byte session id", cat({head, {33}, fill(33, 0), {0, 2, 0, 0x2F}, {1, 0}}), false},
      {"odd suites length", cat({head, {0}, {0, 3, 0, 0x2F, 0}, {1, 0}}), false},
      {"no compression methods", cat({head, {0}, {0, 2, 0, 0x2F}, {0}}), false},
      {"31 bytes of random", cat({{3, 3}, fill(31, 1)}), false},
  };
  for (const row& r : rows) {
    hs::client_hello ch;
    EXPECT_EQ(ch.read(view(r.body)), r.ok) << r.what;
  }
}

TEST(TlsHandshakeMessages, HelloVerifyRequestMustBeExact) {
  hs::hello_verify_request hvr;
  ASSERT_TRUE(hvr.read(view({254, 255, 2, 0xAA, 0xBB})));
  EXPECT_EQ(hvr.server_version, (tls::protocol_version{254, 255}));
  EXPECT_EQ(to_vec(hvr.cookie), (vec{0xAA, 0xBB}));
  EXPECT_FALSE(hvr.read(view({254, 255, 2, 0xAA, 0xBB, 0})));
  EXPECT_FALSE(hvr.read(view({254, 255, 3, 0xAA, 0xBB})));
  EXPECT_EQ(to_vec(hvr.cookie), (vec{0xAA, 0xBB}));
}

TEST(TlsHandshakeMessages, CertificateListForms) {
  hs::certificate_list list;
  hs::bytes out;
  list.write(out);
  EXPECT_EQ(to_vec(out), (vec{0, 0, 0}));
  hs::byte_view in = out;
  list.certificates.push_back(to_bytes({1}));
  ASSERT_TRUE(list.read(in));
  EXPECT_TRUE(list.certificates.empty());

  list.certificates.push_back(to_bytes({0x30, 0x01}));
  list.certificates.push_back({});  // skipped
  list.certificates.push_back(to_bytes({7}));
  out.clear();
  list.write(out);
  EXPECT_EQ(to_vec(out), (vec{0, 0, 9, 0, 0, 2, 0x30, 1, 0, 0, 1, 7}));
  const vec bad[] = {
      {0, 0},                       // too short
      {0, 0, 5, 0, 0, 2, 1},        // list beyond the body
      {0, 0, 3, 0, 0, 0},           // empty entry
      {0, 0, 4, 0, 0, 2, 1},        // entry beyond the list
      {0, 0, 5, 0, 0, 1, 1, 9},     // leftover inside the list
  };
  for (const vec& b : bad) {
    hs::certificate_list l;
    hs::byte_view v = view(b);
    EXPECT_FALSE(l.read(v)) << testing::PrintToString(b);
  }
}

TEST(TlsHandshakeMessages, EcParametersAndServerKeyExchange) {
  struct row {
    const char* what;
    vec bytes;
    bool ok;
  };
  const row rows[] = {
      {"named curve", {3, 0, 23}, true},
      {"named curve with one byte of identifier", {3, 0}, false},
      {"char2 with basis 3", {2, 0, 163, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, false},
      {"char2 trinomial", {2, 0, 163, 1, 1, 7, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5}, true},
      {"char2 pentanomial", {2, 0, 163, 2, 1, 7, 1, 6, 1, 3, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5}, true},
      {"explicit prime", {1, 1, 9, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5}, true},
      {"explicit prime with an empty field", {1, 1, 9, 0, 1, 2, 1, 3, 1, 4, 1, 5}, false},
      {"unknown curve type", {4}, false},
  };
  for (const row& r : rows) {
    hs::ec_parameters p;
    hs::byte_view v = view(r.bytes);
    EXPECT_EQ(p.read(v), r.ok) << r.what;
    if (r.ok) {
      EXPECT_TRUE(v.empty()) << r.what;
      hs::bytes again;
      p.write(again);
      EXPECT_EQ(to_vec(again), r.bytes) << r.what;
    }
  }

  // ECDHE ServerKeyExchange: parameters, point, then the signature, whose
  // pair is present from TLS 1.2 on.
  const vec params = {3, 0, 23, 3, 4, 1, 2};
  const vec sig12 = {4, 1, 0, 2, 0xAB, 0xCD};
  hs::server_key_exchange ske;
  ASSERT_TRUE(ske.read_ecdhe(view(cat({params, sig12})), tls::tls_1_2));
  EXPECT_EQ(to_vec(ske.params_bytes), params);
  EXPECT_EQ(ske.signature.algorithm, (tls::signature_and_hash_algorithm{4, 1}));
  EXPECT_EQ(to_vec(ske.ecdh.point), (vec{4, 1, 2}));
  // The same bytes under TLS 1.1: 4,1 is read as the signature length.
  EXPECT_FALSE(ske.read_ecdhe(view(cat({params, sig12})), tls::tls_1_1));
  ASSERT_TRUE(ske.read_ecdhe(view(cat({params, {0, 2, 0xAB, 0xCD}})), tls::tls_1_1));
  EXPECT_EQ(ske.signature.algorithm, (tls::signature_and_hash_algorithm{0, 0}));
  EXPECT_FALSE(ske.read_ecdhe(view(cat({params, sig12, {0}})), tls::tls_1_2)) << "trailing byte";

  const vec dh = {0, 1, 23, 0, 1, 5, 0, 2, 1, 2};
  ASSERT_TRUE(ske.read_dhe(view(cat({dh, sig12})), tls::tls_1_2));
  EXPECT_EQ(to_vec(ske.dh.ys), (vec{1, 2}));
  EXPECT_EQ(to_vec(ske.params_bytes), dh);
  EXPECT_FALSE(ske.read_dhe(view(cat({{0, 0}, dh, sig12})), tls::tls_1_2)) << "empty p";
}

TEST(TlsHandshakeMessages, CertificateRequestAndDigitallySigned) {
  hs::certificate_request cr;
  cr.version = tls::tls_1_2;
  cr.certificate_types = to_bytes({1, 64});
  cr.supported_signature_algorithms.push_back({6, 1});
  cr.certificate_authorities.push_back(to_bytes({0x30, 0}));
  cr.certificate_authorities.push_back({});  // skipped
  hs::bytes out;
  cr.write(out);
  EXPECT_EQ(to_vec(out), (vec{2, 1, 64, 0, 2, 6, 1, 0, 4, 0, 2, 0x30, 0}));
  hs::certificate_request back;
  back.version = tls::tls_1_2;
  ASSERT_TRUE(back.read(out));
  EXPECT_EQ(back.certificate_authorities.size(), 1);
  out.push_back(0);
  EXPECT_FALSE(back.read(out)) << "trailing byte after the authorities";
  hs::certificate_request old;
  old.version = tls::tls_1_1;
  EXPECT_TRUE(old.read(view({1, 1, 0, 0})));
  EXPECT_TRUE(old.supported_signature_algorithms.empty());

  hs::digitally_signed ds;
  ds.version = tls::tls_1_1;
  ds.signature = to_bytes({1, 2, 3});
  hs::bytes sig;
  ds.write(sig);
  EXPECT_EQ(to_vec(sig), (vec{0, 3, 1, 2, 3}));
  ds.version = tls::tls_1_2;
  ds.algorithm = {4, 3};
  sig.clear();
  ds.write(sig);
  EXPECT_EQ(to_vec(sig), (vec{4, 3, 0, 3, 1, 2, 3}));
}

TEST(TlsHandshakeMessages, FlightFramingAndClientKeyExchange) {
  hs::flight f;
  EXPECT_EQ(f.content_type(0), 255);
  EXPECT_EQ(f.handshake_type(-1), 255);
  for (int i = 0; i < 5; ++i) f.push_back(hs::flight_entry{static_cast<uint32_t>(i), 0, tls::ct_handshake, to_bytes({14, 0, 0, 0})});
  EXPECT_THROW(f.push_back(hs::flight_entry{}), kivo::general_exception);
  EXPECT_EQ(f.size(), 5);
  EXPECT_EQ(f.handshake_type(4), 14);
  f[1].content_type = tls::ct_change_cipher_spec;
  EXPECT_EQ(f.handshake_type(1), 255);

  hs::bytes msg;
  hs::client_key_exchange::write_ecdh(msg, view({4, 9, 9}));
  EXPECT_EQ(to_vec(msg), (vec{16, 0, 0, 4, 3, 4, 9, 9}));
  uint8_t type = 0;
  hs::byte_view body;
  ASSERT_TRUE(hs::split_message(msg, type, body));
  EXPECT_EQ(type, 16);
  hs::bytes value;
  ASSERT_TRUE(hs::client_key_exchange::read_opaque8(body, value));
  EXPECT_EQ(to_vec(value), (vec{4, 9, 9}));
  EXPECT_FALSE(hs::client_key_exchange::read_opaque16(body, value));
  EXPECT_TRUE(hs::client_key_exchange::read_opaque16({}, value));
  EXPECT_TRUE(value.empty());
  msg.push_back(0);
  EXPECT_FALSE(hs::split_message(msg, type, body)) << "length shorter than the payload";

  tls::alert a;
  EXPECT_FALSE(hs::read_alert(view({2}), a));
  EXPECT_FALSE(hs::read_alert(view({2, 40, 0}), a));
  ASSERT_TRUE(hs::read_alert(view({2, 40}), a));
  EXPECT_EQ(a, tls::alert::fatal(40));

  uint8_t r1[32], r2[32];
  hs::make_random(r1);
  hs::make_random(r2);
  EXPECT_NE(std::memcmp(r1 + 4, r2 + 4, 28), 0);
  const uint32_t t = (uint32_t(r1[0]) << 24) | (r1[1] << 16) | (r1[2] << 8) | r1[3];
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(time(nullptr)), 5.0);
}

// Messages an OpenSSL client and server exchanged (kept as the fuzz corpus:
// a selector byte, then the body) all read and use their body exactly;
// all but the hellos (whose extension order is the peer's) write back
// byte for byte.
TEST(TlsHandshakeMessages, CapturedOpenSslMessagesRead) {
  const std::string dir = std::string(SOFTPHONE_SOURCE_DIR) + "/fuzz/corpus/tls_handshake_messages";
  int checked = 0;
  for (const char* name : {"msg_1_1_1", "msg_1_2_2", "msg_1_11_3", "msg_1_12_4", "msg_1_13_5", "msg_2_12_11", "msg_3_2_16",
                           "msg_3_13_18", "msg_4_12_24", "msg_4_11_23"}) {
    FILE* f = fopen((dir + "/" + name).c_str(), "rb");
    ASSERT_NE(f, nullptr) << name;
    vec data;
    for (int c; (c = fgetc(f)) != EOF;) data.push_back(static_cast<uint8_t>(c));
    fclose(f);
    const uint8_t sel = data[0];
    const vec body(data.begin() + 1, data.end());
    const tls::protocol_version version = (sel & 0x20) ? tls::tls_1_2 : tls::tls_1_1;
    hs::bytes again;
    switch (sel & 0x0F) {
      case 0: {
        hs::client_hello r;
        ASSERT_TRUE(r.read(view(body))) << name;
        EXPECT_FALSE(r.cipher_suites.empty());
        EXPECT_FALSE(r.extensions.supported_groups.empty());
        again.assign(view(body));  // extensions are written in this library's order, not the peer's
        break;
      }
      case 1: {
        hs::server_hello r;
        ASSERT_TRUE(r.read(view(body))) << name;
        EXPECT_NE(r.suite.value(), 0);
        again.assign(view(body));
        break;
      }
      case 3: {
        hs::certificate_list r;
        hs::byte_view v = view(body);
        ASSERT_TRUE(r.read(v)) << name;
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(r.certificates[0][0], 0x30);
        r.write(again);
        break;
      }
      case 4:
      case 5: {
        hs::server_key_exchange r;
        ASSERT_TRUE((sel & 0x0F) == 4 ? r.read_dhe(view(body), version) : r.read_ecdhe(view(body), version)) << name;
        EXPECT_FALSE(r.signature.signature.empty());
        again = r.params_bytes;
        r.signature.write(again);
        break;
      }
      case 6: {
        hs::certificate_request r;
        r.version = version;
        ASSERT_TRUE(r.read(view(body))) << name;
        r.write(again);
        break;
      }
    }
    EXPECT_EQ(to_vec(again), body) << name;
    ++checked;
  }
  EXPECT_EQ(checked, 10);
}

}  // namespace tls_handshake_messages_test
