#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivo_base64.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"
#include "kivo_math_modp.h"
#include "kivo_protocol_tls_ephemeral_private_key.h"
#include "kivo_protocol_tls_public_key_cryptography.h"
#include "tls_openssl_support.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_public_key_test {

namespace tls = kivo::protocol::tls;
namespace pkc = kivo::public_key_cryptography;
using bytes = std::vector<uint8_t>;

namespace {

std::string bio_text(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

// A key and a self-signed certificate for it, as PEM texts.
struct material : tls_test::openssl_credentials {
  explicit material(bool rsa) : openssl_credentials(rsa) {}
  std::string cert_pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    return bio_text(b);
  }
  std::string pkcs8_pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(b);
  }
  // PKCS#1 "RSA PRIVATE KEY" or SEC1 "EC PRIVATE KEY".
  std::string traditional_pem() const {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bio_text(b);
  }
};

// A PKCS#1 PEM of a key of our own generator: OpenSSL makes no RSA key
// under 512 bits, and the modulus limits sit below that.
std::string small_rsa_pem(int bits, pkc::rsa::private_key& key) {
  EXPECT_TRUE(pkc::rsa::generate_key(key, bits, 65537));
  kivo::string content;
  key.write_der_content(content);
  std::string der = {char(0x30)};
  const size_t n = size_t(content.size());
  if (n < 128) {
    der += char(n);
  } else if (n < 256) {
    der += {char(0x81), char(n)};
  } else {
    der += {char(0x82), char(n >> 8), char(n & 0xFF)};
  }
  der.append(content.view());
  kivo::string text;
  kivo::base64::encode_append(text, kivo::bytes_ref(reinterpret_cast<const uint8_t*>(der.data()), int32_t(der.size())));
  return "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(text.view()) + "\n-----END RSA PRIVATE KEY-----\n";
}

tls::private_certificate load(const std::string& text) {
  pkc::pem::binary_data blocks;
  pkc::pem::reader::read(blocks, kivo::array_const_ref<char>(text.data(), int32_t(text.size())));
  return tls::private_certificate(blocks.ref());
}

kivo::array_const_ref<uint8_t> view(const bytes& b) { return {b.data(), int32_t(b.size())}; }
bytes to_bytes(const kivo::array<uint8_t>& a) { return bytes(a.begin(), a.end()); }

bytes digest(const EVP_MD* md, const bytes& data) {
  uint8_t out[64];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return bytes(out, out + n);
}

}  // namespace

TEST(TlsPrivateCertificate, LoadsFromPemInItsForms) {
  material rsa(true), ec(false);
  pkc::rsa::private_key k46, k47;
  const std::string key46 = small_rsa_pem(368, k46), key47 = small_rsa_pem(376, k47);
  std::string lower_cert = rsa.cert_pem();
  for (const char* word : {"BEGIN CERTIFICATE", "END CERTIFICATE"}) {
    const size_t at = lower_cert.find(word);
    for (size_t i = at + 4; i < at + std::strlen(word); ++i) lower_cert[i] = char(std::tolower(lower_cert[i]));
  }
  const std::string broken_pkcs8 = "-----BEGIN PRIVATE KEY-----\nAgEA\n-----END PRIVATE KEY-----\n";
  const std::string encrypted = "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAgEA\n-----END ENCRYPTED PRIVATE KEY-----\n";
  struct {
    const char* name;
    std::string text;
    bool usable, rsa_key, ec_key;
    int chain;
  } cases[] = {
      {"pkcs8 rsa", rsa.cert_pem() + rsa.pkcs8_pem(), true, true, false, 1},
      {"key before certificate", rsa.pkcs8_pem() + rsa.cert_pem(), true, true, false, 1},
      {"pkcs1 rsa", rsa.traditional_pem() + rsa.cert_pem(), true, true, false, 1},
      {"pkcs8 ec", ec.cert_pem() + ec.pkcs8_pem(), true, false, true, 1},
      {"sec1 ec", ec.traditional_pem() + ec.cert_pem(), true, false, true, 1},
      {"chain order", ec.cert_pem() + ec.pkcs8_pem() + rsa.cert_pem(), true, false, true, 2},
      {"second key ignored", ec.cert_pem() + ec.pkcs8_pem() + rsa.pkcs8_pem(), true, false, true, 1},
      {"failed pkcs8 then pkcs1", rsa.cert_pem() + broken_pkcs8 + rsa.traditional_pem(), true, true, false, 1},
      {"lower-case label", lower_cert + rsa.pkcs8_pem(), true, true, false, 1},
      {"certificate only", rsa.cert_pem(), false, false, false, 0},
      {"encrypted key only", encrypted, false, false, false, 0},
      // The key is not matched against the certificate.
      {"46-byte modulus", rsa.cert_pem() + key46, false, false, false, 0},
      {"47-byte modulus", rsa.cert_pem() + key47, true, true, false, 1},
  };
  for (const auto& c : cases) {
    const tls::private_certificate pc = load(c.text);
    EXPECT_EQ(pc.is_usable(), c.usable) << c.name;
    EXPECT_EQ(pc.can_sign_rsa(), c.rsa_key) << c.name;
    EXPECT_EQ(pc.can_sign_ecdsa(), c.ec_key) << c.name;
    EXPECT_EQ(pc.chain.size(), c.chain) << c.name;
  }
  // The chain keeps file order: the first certificate is the own one.
  const tls::private_certificate pc = load(ec.cert_pem() + ec.pkcs8_pem() + rsa.cert_pem());
  unsigned char* der = nullptr;
  const int n = i2d_X509(rsa.cert, &der);
  EXPECT_EQ(bytes(pc.chain[1].begin(), pc.chain[1].end()), bytes(der, der + n));
  OPENSSL_free(der);
}

// Our signatures checked by OpenSSL and OpenSSL's by us, for each version
// form and key type.
TEST(TlsPrivateCertificate, SignaturesCheckBothWaysWithOpenSsl) {
  const bytes client_random(32, 1), server_random(32, 2), params = {3, 0, 23, 65, 4, 5, 6};
  bytes data = client_random;
  data.insert(data.end(), server_random.begin(), server_random.end());
  data.insert(data.end(), params.begin(), params.end());
  const kivo::array_const_ref<uint8_t> pieces[] = {view(client_random), view(server_random), view(params)};
  const tls::byte_views views(pieces, 3);
  const tls::signature_and_hash_algorithm peer[] = {{4, 1}, {2, 1}, {5, 3}, {4, 3}};
  for (bool rsa : {true, false}) {
    material m(rsa);
    const tls::private_certificate pc = load(m.cert_pem() + m.pkcs8_pem());
    ASSERT_TRUE(pc.is_usable());
    tls::public_key pk;
    ASSERT_TRUE(pk.assign_from_certificate(pc.certificate));
    for (tls::protocol_version version : {tls::tls_1_0, tls::tls_1_2}) {
      SCOPED_TRACE(std::string(rsa ? "RSA " : "ECDSA ") + std::to_string(version.minor));
      const tls::signature s = pc.sign(version, kivo::array_const_ref<tls::signature_and_hash_algorithm>(peer, 4), views);
      ASSERT_FALSE(s.signature.empty());
      EXPECT_TRUE(pk.verify(s, views));
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m.key, nullptr);
      EVP_PKEY_verify_init(ctx);
      bytes d;
      if (version < tls::tls_1_2 && rsa) {
        EXPECT_EQ(s.algorithm, (tls::signature_and_hash_algorithm{0, 0}));
        d = digest(EVP_md5(), data);
        const bytes sha1 = digest(EVP_sha1(), data);
        d.insert(d.end(), sha1.begin(), sha1.end());
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);  // no DigestInfo: 36 raw bytes
      } else if (version < tls::tls_1_2) {
        EXPECT_EQ(s.algorithm, (tls::signature_and_hash_algorithm{2, 3}));
        d = digest(EVP_sha1(), data);
      } else {
        EXPECT_EQ(s.algorithm, rsa ? (tls::signature_and_hash_algorithm{4, 1}) : (tls::signature_and_hash_algorithm{5, 3}));
        d = digest(rsa ? EVP_sha256() : EVP_sha384(), data);
        EVP_PKEY_CTX_set_signature_md(ctx, rsa ? EVP_sha256() : EVP_sha384());
      }
      EXPECT_EQ(EVP_PKEY_verify(ctx, s.signature.data(), size_t(s.signature.size()), d.data(), d.size()), 1);
      // OpenSSL signs the same digest; we check it.
      EVP_PKEY_CTX* sctx = EVP_PKEY_CTX_new(m.key, nullptr);
      EVP_PKEY_sign_init(sctx);
      if (version < tls::tls_1_2 && rsa) EVP_PKEY_CTX_set_rsa_padding(sctx, RSA_PKCS1_PADDING);
      if (version >= tls::tls_1_2) EVP_PKEY_CTX_set_signature_md(sctx, rsa ? EVP_sha256() : EVP_sha384());
      size_t n = 0;
      EVP_PKEY_sign(sctx, nullptr, &n, d.data(), d.size());
      bytes theirs(n);
      ASSERT_EQ(EVP_PKEY_sign(sctx, theirs.data(), &n, d.data(), d.size()), 1);
      theirs.resize(n);
      tls::signature t = s;
      t.signature = kivo::array<uint8_t>(view(theirs));
      EXPECT_TRUE(pk.verify(t, views));
      t.signature.mut()[t.signature.size() / 2] ^= 1;
      EXPECT_FALSE(pk.verify(t, views));
      EVP_PKEY_CTX_free(sctx);
      EVP_PKEY_CTX_free(ctx);
    }
    // A TLS 1.2 signature with MD5 is refused whatever its bytes.
    tls::signature md5 = pc.sign(tls::tls_1_2, kivo::array_const_ref<tls::signature_and_hash_algorithm>(peer, 4), views);
    md5.algorithm = {1, uint8_t(rsa ? 1 : 3)};
    EXPECT_FALSE(pk.verify(md5, views));
  }
}

TEST(TlsPrivateCertificate, LegacyRsaBlockLayout) {
  material m(true);
  pkc::rsa::private_key k47;
  const tls::private_certificate pc = load(m.cert_pem() + small_rsa_pem(376, k47));
  ASSERT_TRUE(pc.is_usable());
  tls::public_key pk;
  pk.has_rsa = true;
  pk.rsa.modulus = k47.modulus.ref();
  pk.rsa.public_exponent = k47.public_exponent.ref();
  const bytes md5(16, 0xA5), sha1(20, 0x5A);
  tls::signature s;
  pc.sign_digest(s, view(md5), view(sha1));
  ASSERT_EQ(s.signature.size(), 47);
  kivo::array<uint8_t> opened = s.signature;
  pkc::rsa::public_operation(opened.mut(), pk.rsa);
  bytes expected = {0, 1};
  expected.insert(expected.end(), 8, 0xFF);  // k - 39
  expected.push_back(0);
  expected.insert(expected.end(), md5.begin(), md5.end());
  expected.insert(expected.end(), sha1.begin(), sha1.end());
  EXPECT_EQ(to_bytes(opened), expected);
  EXPECT_TRUE(pk.verify_md5_sha1(s.signature.ref(), view(md5), view(sha1)));
  // One padding byte changed, re-signed with the raw private operation.
  for (size_t at : {2u, 9u}) {
    kivo::array<uint8_t> bad(view(expected));
    bad.mut()[int32_t(at)] = 0xFE;
    pkc::rsa::private_operation(bad.mut(), pc.rsa_key);
    EXPECT_FALSE(pk.verify_md5_sha1(bad.ref(), view(md5), view(sha1))) << at;
  }
}

TEST(TlsSignaturePairs, SelectionRanksBothLists) {
  using pair = tls::signature_and_hash_algorithm;
  const pair rsa_list[] = {{6, 1}, {5, 1}, {4, 1}, {3, 1}, {2, 1}};
  struct {
    std::vector<pair> peer;
    int32_t chosen;
  } cases[] = {
      {{{4, 1}, {2, 1}}, 2},
      {{{2, 1}, {6, 1}}, 0},
      {{{2, 1}, {5, 1}}, 1},          // A (5,1): 1 + 1 = 2, B (2,1): 0 + 4 = 4
      {{{3, 1}, {2, 1}, {6, 1}}, 0},  // A: 0 + 2 = 2, B: 0 + 3 = 3
      {{{3, 1}, {5, 1}}, 1},          // A: 1 + 1 = 2, B: 0 + 3 = 3
      {{{4, 1}, {6, 1}}, 0},          // A: 0 + 1 = 1, B: 0 + 2 = 2
      {{{3, 3}}, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls::select_signature_algorithm(
                  kivo::array_const_ref<pair>(rsa_list, 5),
                  kivo::array_const_ref<pair>(c.peer.data(), int32_t(c.peer.size()))),
              c.chosen);
  }
  const pair a[] = {{4, 1}, {4, 3}}, b[] = {{4, 3}};
  EXPECT_EQ(tls::first_common(kivo::array_const_ref<pair>(a, 2), kivo::array_const_ref<pair>(b, 1)), 1);
  EXPECT_EQ(tls::first_common(kivo::array_const_ref<pair>(b, 1), kivo::array_const_ref<pair>(rsa_list, 5)), 1);
}

namespace {
tls::security_parameters fresh_parameters() {
  tls::security_parameters p;
  p.prf = tls::prf_sha256;
  for (int i = 0; i < 32; ++i) {
    p.client_random[i] = uint8_t(i);
    p.server_random[i] = uint8_t(i * 3);
  }
  return p;
}
bytes master(const tls::security_parameters& p) { return bytes(p.master_secret, p.master_secret + 48); }
}  // namespace

TEST(TlsKeyExchange, RsaBothSidesAndOpenSslAgree) {
  material m(true);
  const tls::private_certificate pc = load(m.cert_pem() + m.pkcs8_pem());
  tls::public_key pk;
  ASSERT_TRUE(pk.assign_from_certificate(pc.certificate));
  tls::security_parameters client = fresh_parameters(), server = fresh_parameters();
  kivo::array<uint8_t> encrypted;
  ASSERT_TRUE(tls::send_premaster_rsa(1, tls::tls_1_2, client, encrypted, pk.rsa).is_none());
  // OpenSSL opens the block: the pre-master begins with the DTLS 1.2 version.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(m.key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  uint8_t pre[512];
  size_t n = sizeof(pre);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, pre, &n, encrypted.data(), size_t(encrypted.size())), 1);
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(n, 48u);
  EXPECT_EQ(pre[0], 0xFE);
  EXPECT_EQ(pre[1], 0xFD);
  ASSERT_TRUE(tls::receive_premaster_rsa(1, tls::tls_1_2, server, encrypted.ref(), pc).is_none());
  EXPECT_EQ(master(server), master(client));

  // Bad input never gives an alert, only a different master secret.
  struct {
    const char* name;
    tls::protocol_version expected_version;
    int32_t length;
  } cases[] = {{"wrong version", tls::tls_1_1, -1}, {"58 bytes", tls::tls_1_2, 58}, {"empty", tls::tls_1_2, 0}};
  for (const auto& c : cases) {
    tls::security_parameters s = fresh_parameters();
    kivo::array<uint8_t> input = encrypted;
    if (c.length >= 0) input.resize(c.length);
    EXPECT_TRUE(tls::receive_premaster_rsa(1, c.expected_version, s, input.ref(), pc).is_none()) << c.name;
    EXPECT_NE(master(s), master(client)) << c.name;
  }
  // A modulus under 59 bytes is refused by the client.
  pkc::rsa::public_key small_key;
  small_key.modulus = view(bytes(58, 0xC3));
  small_key.public_exponent = view(bytes{1, 0, 1});
  tls::security_parameters p = fresh_parameters();
  EXPECT_EQ(tls::send_premaster_rsa(0, tls::tls_1_2, p, encrypted, small_key),
            tls::alert::fatal(tls::alert_description::handshake_failure));
}

TEST(TlsKeyExchange, EcdheBothSidesAgreeAndABadPointIsHidden) {
  material m(false);
  const tls::private_certificate pc = load(m.cert_pem() + m.pkcs8_pem());
  ASSERT_TRUE(pc.can_sign_ecdsa());
  tls::public_key pk;
  ASSERT_TRUE(pk.assign_from_certificate(pc.certificate));
  tls::security_parameters client = fresh_parameters(), server = fresh_parameters();
  kivo::array<uint8_t> point;
  ASSERT_TRUE(tls::send_premaster_ecdhe(client, point, pk.ec).is_none());
  ASSERT_TRUE(tls::receive_premaster_ecdhe(server, point.ref(), pc.ec_key).is_none());
  EXPECT_EQ(master(server), master(client));
  kivo::array<uint8_t> off_curve = point;
  off_curve.mut()[off_curve.size() - 1] ^= 1;
  tls::security_parameters other = fresh_parameters();
  EXPECT_TRUE(tls::receive_premaster_ecdhe(other, off_curve.ref(), pc.ec_key).is_none());
  EXPECT_NE(master(other), master(client));
  // A client given a bad server point fails.
  pkc::ecc::key bad;
  bad.parameters.curve = pk.ec.parameters.curve;
  bad.public_key = off_curve.ref();
  tls::security_parameters p = fresh_parameters();
  EXPECT_EQ(tls::send_premaster_ecdhe(p, point, bad), tls::alert::fatal(tls::alert_description::handshake_failure));
}

TEST(TlsKeyExchange, DheBothSidesAgreeAndRangesAreChecked) {
  tls::server2::ephemeral_private_key key;
  ASSERT_EQ(kivo::math::modp::generate_key_pair(key, 2048), 0);
  tls::security_parameters client = fresh_parameters(), server = fresh_parameters();
  kivo::array<uint8_t> yc;
  ASSERT_TRUE(tls::send_premaster_dhe(yc, key.p.ref(), key.g.ref(), key.ys.ref(), client, 8).is_none());
  ASSERT_TRUE(tls::receive_premaster_dhe(server, yc.ref(), key).is_none());
  EXPECT_EQ(master(server), master(client));

  bytes p_minus_one(key.p.ref().begin(), key.p.ref().end());
  p_minus_one.back() -= 1;
  const bytes one = {1};
  for (const bytes& ys : {one, p_minus_one}) {
    tls::security_parameters p = fresh_parameters();
    EXPECT_EQ(tls::send_premaster_dhe(yc, key.p.ref(), key.g.ref(), view(ys), p, 8),
              tls::alert::fatal(tls::alert_description::handshake_failure));
  }
  // A composite "prime" is refused.
  bytes composite(key.p.ref().begin(), key.p.ref().end());
  composite.back() = uint8_t(composite.back() ^ 2);
  tls::security_parameters q = fresh_parameters();
  EXPECT_EQ(tls::send_premaster_dhe(yc, view(composite), key.g.ref(), key.ys.ref(), q, 8),
            tls::alert::fatal(tls::alert_description::handshake_failure));
  // The server continues with a random value for Yc = 0.
  const bytes zero = {0};
  tls::security_parameters s = fresh_parameters();
  EXPECT_TRUE(tls::receive_premaster_dhe(s, view(zero), key).is_none());
  EXPECT_NE(master(s), master(client));
}

namespace {
class sign_log_recorder : public kivo::incident::consumer {
 public:
  sign_log_recorder()
      : consumer(kivo::string("tls"), kivo::make_shared<const kivo::incident::filter>(
                                          [](const kivo::incident::filter_input& in) -> kivo::incident::filter_result {
                                            return in.severity == kivo::incident::debug_severity
                                                       ? kivo::incident::wants_dispatch
                                                       : 0;
                                          })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override { received.push_back(e); }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> received;
};
}  // namespace

// The signing log names the public values only: for ECDSA the curve prime.
TEST(TlsPrivateCertificate, SigningLogsPublicValues) {
  kivo::message_loop loop;
  sign_log_recorder log;
  material m(false);
  const tls::private_certificate pc = load(m.cert_pem() + m.pkcs8_pem());
  const bytes data(10, 7);
  const kivo::array_const_ref<uint8_t> pieces[] = {view(data)};
  const tls::signature s = pc.sign(tls::tls_1_2, tls::supported_signature_algorithms(), tls::byte_views(pieces, 1));
  platform::pump_run_until([] { return kivo::incident::hidden::waiting() == 0; }, 2000);
  platform::pump_run_for(20);
  const kivo::incident::entry* found = nullptr;
  for (const auto& e : log.received)
    if (std::string(e->message.view()) == "kivo::protocol::tls::private_certificate::sign_digest") found = e.get();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found->find_field("Algorithm")->view()), "ECDSA (3)");
  EXPECT_EQ(std::string(found->find_field("ECC Prime")->view()),
            "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ(found->find_field("Signature")->size(), 2 * s.signature.size());
  EXPECT_EQ(found->fields.size(), 4);
}

namespace {
namespace ct = kivo::public_key_cryptography::certificate_template;
using arcs_vec = std::vector<uint32_t>;
bytes to_vec(const kivo::array<uint8_t>& a) { return bytes(a.begin(), a.end()); }
arcs_vec keys_of(const pkc::x509::relative_distinguished_name& rdn, int i) {
  const auto& k = rdn.at_index(i).key;
  return arcs_vec(k.begin(), k.end());
}
}  // namespace

// Lookups keep the name sorted (unsigned arcs, shorter first) and insert only
// what is absent; the text value is a UTF8String that OpenSSL reads back.
TEST(TlsCertificateTemplate, AttributesStaySortedAndTextsReadBack) {
  pkc::x509::relative_distinguished_name rdn;
  rdn.insert_or_assign(pkc::x509::arcs(kivo::array_const_ref<uint32_t>(arcs_vec{2, 5, 4}.data(), 3)),
                       kivo::array<uint8_t>());
  const arcs_vec five = {2, 5, 4, 3, 1};
  rdn.insert_or_assign(pkc::x509::arcs(kivo::array_const_ref<uint32_t>(five.data(), 5)), kivo::array<uint8_t>());
  const uint32_t cn[4] = {2, 5, 4, 3}, org[4] = {2, 5, 4, 10}, country[4] = {2, 5, 4, 6},
                 high[4] = {2, 5, 0x80000000u, 1}, low[4] = {1, 2, 3, 4};
  ct::set_text(ct::attribute(rdn, org), "Org");
  ct::set_text(ct::attribute(rdn, high), "H");
  ct::set_text(ct::attribute(rdn, cn), "Name");
  ct::set_text(ct::attribute(rdn, low), "L");
  EXPECT_TRUE(ct::attribute(rdn, country).empty());  // absent: inserted empty
  const std::vector<arcs_vec> order = {{1, 2, 3, 4}, {2, 5, 4},   {2, 5, 4, 3},           {2, 5, 4, 3, 1},
                                       {2, 5, 4, 6}, {2, 5, 4, 10}, {2, 5, 0x80000000u, 1}};
  ASSERT_EQ(rdn.size(), int32_t(order.size()));
  for (int i = 0; i < rdn.size(); ++i) EXPECT_EQ(keys_of(rdn, i), order[size_t(i)]) << i;
  // A second lookup finds the entry instead of adding one.
  EXPECT_EQ(to_vec(ct::attribute(rdn, cn)), (bytes{12, 4, 'N', 'a', 'm', 'e'}));
  EXPECT_EQ(rdn.size(), int32_t(order.size()));

  // Length octets: short form below 128, long form from 128 on.
  struct row {
    size_t n;
    bytes header;
  } rows[] = {{0, {12, 0}}, {127, {12, 127}}, {128, {12, 0x81, 128}}, {300, {12, 0x82, 1, 44}},
              {70000, {12, 0x83, 1, 0x11, 0x70}}};
  for (const row& r : rows) {
    const std::string text(r.n, 'x');
    kivo::array<uint8_t> value;
    value.push_back(99);  // replaced, not appended to
    ct::set_text(value, kivo::string_ref(text.data(), int32_t(text.size())));
    const bytes v = to_vec(value);
    ASSERT_EQ(v.size(), r.header.size() + r.n) << r.n;
    EXPECT_EQ(bytes(v.begin(), v.begin() + long(r.header.size())), r.header) << r.n;
  }

  // A name made with the helpers, read by OpenSSL.
  pkc::x509::name name;
  const std::string long_org(200, 'o');
  const std::string common = "Kivo \xC3\xBC test";
  ct::set_text(ct::attribute(name.emplace_back(), cn), kivo::string_ref(common.data(), int32_t(common.size())));
  ct::set_text(ct::attribute(name.emplace_back(), org), kivo::string_ref(long_org.data(), int32_t(long_org.size())));
  kivo::array<uint8_t> der;
  pkc::x509::write_name(der, name);
  const unsigned char* p = der.data();
  X509_NAME* parsed = d2i_X509_NAME(nullptr, &p, long(der.size()));
  ASSERT_NE(parsed, nullptr);
  char text[512];
  ASSERT_GT(X509_NAME_get_text_by_NID(parsed, NID_commonName, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), common);
  ASSERT_GT(X509_NAME_get_text_by_NID(parsed, NID_organizationName, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), long_org);
  const int at = X509_NAME_get_index_by_NID(parsed, NID_commonName, -1);
  EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(parsed, at))), V_ASN1_UTF8STRING);
  X509_NAME_free(parsed);
}

TEST(TlsCertificateTemplate, ExtendedKeyUsageAddsOnceAndRemovesEveryCopy) {
  const uint32_t client_auth[9] = {1, 3, 6, 1, 5, 5, 7, 3, 2}, server_auth[9] = {1, 3, 6, 1, 5, 5, 7, 3, 1},
                 code_signing[9] = {1, 3, 6, 1, 5, 5, 7, 3, 3};
  auto list = [](const pkc::x509::extended_key_usage& u) {
    std::vector<uint32_t> last;
    for (const auto& a : u.purposes) last.push_back(a.size() == 9 ? a[8] : 0);
    return last;
  };
  pkc::x509::extended_key_usage usage;
  ct::set_extended_key_usage(usage, client_auth, true);
  ct::set_extended_key_usage(usage, server_auth, true);
  ct::set_extended_key_usage(usage, client_auth, true);
  EXPECT_EQ(list(usage), (std::vector<uint32_t>{2, 1}));
  // A list read from elsewhere may hold copies: all of them go.
  ct::set_extended_key_usage(usage, code_signing, true);
  usage.purposes.push_back(usage.purposes[0]);
  EXPECT_EQ(list(usage), (std::vector<uint32_t>{2, 1, 3, 2}));
  ct::set_extended_key_usage(usage, client_auth, false);
  EXPECT_EQ(list(usage), (std::vector<uint32_t>{1, 3}));
  ct::set_extended_key_usage(usage, client_auth, false);  // absent: nothing changes
  EXPECT_EQ(list(usage), (std::vector<uint32_t>{1, 3}));
}

}  // namespace tls_public_key_test
