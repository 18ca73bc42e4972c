#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kivo_cbc.h"
#include "kivo_protocol_tls_connection_state.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_record_protection_test {

namespace tls = kivo::protocol::tls;
using bytes = std::vector<uint8_t>;

namespace {

struct suite {
  int32_t cipher;
  int32_t mac;
  const char* evp_cipher;  // null: none
  int32_t key, iv, block, mac_length;
};
const suite suites[] = {
    {tls::bulk_null, tls::mac_hmac_sha1, nullptr, 0, 0, 0, 20},
    {tls::bulk_rc4_128, tls::mac_hmac_md5, "RC4", 16, 0, 0, 16},
    {tls::bulk_tdes_ede_cbc, tls::mac_hmac_sha1, "DES-EDE3-CBC", 24, 8, 8, 20},
    {tls::bulk_aes_128_cbc, tls::mac_hmac_sha1, "AES-128-CBC", 16, 16, 16, 20},
    {tls::bulk_aes_256_cbc, tls::mac_hmac_sha384, "AES-256-CBC", 32, 16, 16, 48},
    {tls::bulk_aes_128_cbc, tls::mac_hmac_sha256, "AES-128-CBC", 16, 16, 16, 32},
    {tls::bulk_aes_128_gcm, tls::mac_none, "AES-128-GCM", 16, 4, 0, 0},
    {tls::bulk_aes_256_gcm, tls::mac_none, "AES-256-GCM", 32, 4, 0, 0},
};

tls::security_parameters parameters(const suite& s, int32_t prf) {
  tls::security_parameters p;
  p.bulk_cipher = s.cipher;
  p.mac = s.mac;
  p.prf = prf;
  for (int i = 0; i < 32; ++i) {
    p.client_random[i] = uint8_t(i);
    p.server_random[i] = uint8_t(100 + i);
  }
  for (int i = 0; i < 48; ++i) p.master_secret[i] = uint8_t(7 * i + 1);
  return p;
}

kivo::array<uint8_t> plaintext_record(uint8_t type, tls::protocol_version wire, int32_t n) {
  kivo::array<uint8_t> r;
  r.push_back(type);
  r.push_back(wire.major);
  r.push_back(wire.minor);
  r.push_back(uint8_t(n >> 8));
  r.push_back(uint8_t(n));
  for (int32_t i = 0; i < n; ++i) r.push_back(uint8_t(i * 13 + 5));
  return r;
}

bytes to_bytes(const kivo::array<uint8_t>& a) { return bytes(a.begin(), a.end()); }

// The client write items of the key block, computed by OpenSSL.
struct client_keys {
  bytes mac, key, iv;
};
client_keys reference_client_keys(const suite& s, const tls::security_parameters& p) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  const char* digest = p.prf == tls::prf_legacy ? "MD5-SHA1" : p.prf == tls::prf_sha256 ? "SHA256" : "SHA384";
  bytes seed = {'k', 'e', 'y', ' ', 'e', 'x', 'p', 'a', 'n', 's', 'i', 'o', 'n'};
  seed.insert(seed.end(), p.server_random, p.server_random + 32);
  seed.insert(seed.end(), p.client_random, p.client_random + 32);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(p.master_secret), 48),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()), OSSL_PARAM_construct_end()};
  bytes block(size_t(2 * (s.mac_length + s.key + s.iv)));
  EXPECT_EQ(EVP_KDF_derive(ctx, block.data(), block.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  client_keys k;
  size_t at = 0;
  k.mac.assign(block.begin(), block.begin() + s.mac_length);
  at = size_t(2 * s.mac_length);
  k.key.assign(block.begin() + long(at), block.begin() + long(at) + s.key);
  at += size_t(2 * s.key);
  k.iv.assign(block.begin() + long(at), block.begin() + long(at) + s.iv);
  return k;
}

// Undoes a client's protected TLS record with OpenSSL: the plaintext when
// MAC, padding or tag check out, else an empty vector plus a failure.
bytes reference_open(const suite& s, const client_keys& k, tls::protocol_version version, uint64_t sequence,
                     const bytes& record, bytes* iv_state, EVP_CIPHER_CTX* stream) {
  bytes payload(record.begin() + 5, record.end());
  if (s.evp_cipher == nullptr) return payload;  // null cipher: MAC checked below
  if (stream) {
    bytes out(payload.size() + 1);
    int n = 0;
    EVP_DecryptUpdate(stream, out.data(), &n, payload.data(), int(payload.size()));
    out.resize(size_t(n));
    return out;
  }
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, s.evp_cipher, nullptr);
  if (!cipher) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes out(payload.size() + 32);
  int n = 0, m = 0;
  if (s.mac == tls::mac_none) {  // GCM
    bytes nonce = k.iv;
    nonce.insert(nonce.end(), payload.begin(), payload.begin() + 8);
    const size_t length = payload.size() - 8 - 16;
    uint8_t aad[13];
    for (int i = 0; i < 8; ++i) aad[i] = uint8_t(sequence >> (56 - 8 * i));
    aad[8] = record[0];
    aad[9] = record[1];
    aad[10] = record[2];
    aad[11] = uint8_t(length >> 8);
    aad[12] = uint8_t(length);
    EVP_DecryptInit_ex(ctx, cipher, nullptr, k.key.data(), nonce.data());
    EVP_DecryptUpdate(ctx, nullptr, &n, aad, 13);
    EVP_DecryptUpdate(ctx, out.data(), &n, payload.data() + 8, int(length));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, payload.data() + 8 + length);
    const bool ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok);
    out.resize(ok ? length : 0);
    return out;
  }
  const uint8_t* iv = iv_state->empty() ? nullptr : iv_state->data();
  size_t skip = 0;
  if (s.block && version >= tls::tls_1_1) {
    iv = payload.data();
    skip = size_t(s.block);
  }
  EVP_DecryptInit_ex(ctx, cipher, nullptr, k.key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &n, payload.data() + skip, int(payload.size() - skip));
  EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
  out.resize(size_t(n + m));
  if (s.block) {
    iv_state->assign(payload.end() - s.block, payload.end());
    const uint8_t pad = out.back();
    for (size_t i = 0; i <= pad; ++i) EXPECT_EQ(out[out.size() - 1 - i], pad);
    out.resize(out.size() - pad - 1);
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

}  // namespace

TEST(TlsRecordProtection, ClientRecordsOpenWithOpenSslAndOurServerState) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");  // RC4, when installed
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  for (const suite& s : suites) {
    for (tls::protocol_version version : {tls::tls_1_0, tls::tls_1_1, tls::tls_1_2}) {
      if (s.mac == tls::mac_none && version != tls::tls_1_2) continue;
      const int32_t prf = version == tls::tls_1_2 ? (s.mac == tls::mac_hmac_sha384 ? tls::prf_sha384 : tls::prf_sha256)
                                                  : tls::prf_legacy;
      SCOPED_TRACE(std::string(s.evp_cipher ? s.evp_cipher : "NULL") + " 3." + std::to_string(version.minor));
      const tls::security_parameters p = parameters(s, prf);
      tls::record::connection_state client(0, 0, version, 0, p);
      tls::record::connection_state server(1, 0, version, 0, p);
      const client_keys keys = reference_client_keys(s, p);
      bytes iv_state = s.block ? keys.iv : bytes();
      EVP_CIPHER* fetched = s.evp_cipher ? EVP_CIPHER_fetch(nullptr, s.evp_cipher, nullptr) : nullptr;
      const bool have_reference = s.evp_cipher == nullptr || fetched != nullptr;
      std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> stream(nullptr, EVP_CIPHER_CTX_free);
      if (fetched && s.cipher == tls::bulk_rc4_128) {
        stream.reset(EVP_CIPHER_CTX_new());
        EVP_DecryptInit_ex(stream.get(), fetched, nullptr, keys.key.data(), nullptr);
      }
      if (!fetched && s.evp_cipher) std::printf("note: OpenSSL lacks %s here, checked by round trip only\n", s.evp_cipher);
      uint64_t sequence = 0;
      for (int32_t length : {0, 1, 15, 16, 17, 1000, 16384}) {
        kivo::array<uint8_t> record = plaintext_record(23, version, length);
        const bytes plain = to_bytes(record);
        ASSERT_TRUE(client.protect(record).is_none());
        const bytes wire = to_bytes(record);
        ASSERT_EQ(int32_t(wire.size()), ((wire[3] << 8) | wire[4]) + 5);
        if (have_reference) {
          bytes opened = reference_open(s, keys, version, sequence, wire, &iv_state, stream.get());
          ASSERT_GE(opened.size(), size_t(s.mac_length));
          const bytes mac(opened.end() - s.mac_length, opened.end());
          opened.resize(opened.size() - size_t(s.mac_length));
          EXPECT_EQ(opened, bytes(plain.begin() + 5, plain.end()));
          if (s.mac_length) {
            bytes input(8);
            for (int i = 0; i < 8; ++i) input[size_t(i)] = uint8_t(sequence >> (56 - 8 * i));
            input.insert(input.end(), plain.begin(), plain.end());
            const char* d = s.mac == tls::mac_hmac_md5 ? "MD5" : s.mac == tls::mac_hmac_sha1 ? "SHA1"
                            : s.mac == tls::mac_hmac_sha256 ? "SHA256" : "SHA384";
            uint8_t expected[64];
            unsigned int n = 0;
            HMAC(EVP_get_digestbyname(d), keys.mac.data(), int(keys.mac.size()), input.data(), input.size(), expected, &n);
            EXPECT_EQ(mac, bytes(expected, expected + n));
          }
        }
        ASSERT_TRUE(server.unprotect(record).is_none());
        EXPECT_EQ(to_bytes(record), plain);
        ++sequence;
      }
      EVP_CIPHER_free(fetched);
    }
  }
  if (legacy) OSSL_PROVIDER_unload(legacy);
  if (base) OSSL_PROVIDER_unload(base);
}

TEST(TlsRecordProtection, LayoutOfEmptyCbcRecordAndFirstGcmNonce) {
  {
    const tls::security_parameters p = parameters(suites[3], tls::prf_sha256);  // AES-128-CBC, HMAC-SHA1
    tls::record::connection_state client(0, 0, tls::tls_1_2, 0, p);
    kivo::array<uint8_t> record = plaintext_record(23, tls::tls_1_2, 0);
    ASSERT_TRUE(client.protect(record).is_none());
    EXPECT_EQ(record.size(), 5 + 16 + 20 + 12);  // IV, MAC, 12 bytes of padding
  }
  {
    const tls::security_parameters p = parameters(suites[6], tls::prf_sha256);
    tls::record::connection_state client(0, 0, tls::tls_1_2, 0, p);
    for (uint8_t expected_nonce : {1, 2}) {
      kivo::array<uint8_t> record = plaintext_record(23, tls::tls_1_2, 10);
      ASSERT_TRUE(client.protect(record).is_none());
      EXPECT_EQ(record.size(), 5 + 8 + 10 + 16);
      EXPECT_EQ(bytes(record.begin() + 5, record.begin() + 13), bytes({0, 0, 0, 0, 0, 0, 0, expected_nonce}));
    }
  }
}

TEST(TlsRecordProtection, TamperedOrMalformedRecordsGiveTheirAlertsAndAreEmptied) {
  using ad = tls::alert_description;
  struct {
    int suite;
    tls::protocol_version version;
    int32_t length;
    const char* change;
    uint8_t alert;
  } cases[] = {
      {3, tls::tls_1_2, 30, "flip-previous", ad::bad_record_mac}, // flips one padding byte through CBC
      {3, tls::tls_1_0, 30, "flip-first", ad::bad_record_mac},    // plaintext changes, MAC fails
      {3, tls::tls_1_2, 30, "cut-to-iv", ad::decode_error},       // 0 bytes after the explicit IV
      {3, tls::tls_1_2, 30, "cut-one", ad::decode_error},         // not a multiple of the block
      {3, tls::tls_1_2, 30, "length-field", ad::decode_error},    // size disagrees with header
      {3, tls::tls_1_2, 30, "header-only", ad::decode_error},
      {3, tls::tls_1_2, 30, "bad-padding", ad::bad_record_mac},
      {3, tls::tls_1_2, 30, "huge-padding", ad::decode_error},
      {6, tls::tls_1_2, 30, "flip-last", ad::bad_record_mac},     // tag
      {6, tls::tls_1_2, 30, "flip-first", ad::bad_record_mac},    // explicit nonce
      {6, tls::tls_1_2, 30, "gcm-short", ad::decode_error},       // 8 + 15 payload bytes
      {6, tls::tls_1_2, 30, "cut-to-iv", ad::decode_error},
      {1, tls::tls_1_1, 30, "flip-mac", ad::bad_record_mac},      // RC4 + MD5
      {0, tls::tls_1_0, 0, "flip-mac", ad::bad_record_mac},       // null cipher, MAC only
      {0, tls::tls_1_0, 0, "cut-one", ad::decode_error},          // shorter than the MAC
  };
  for (const auto& c : cases) {
    const suite& s = suites[c.suite];
    SCOPED_TRACE(std::string(c.change) + " suite " + std::to_string(c.suite));
    const tls::security_parameters p = parameters(s, c.version == tls::tls_1_2 ? tls::prf_sha256 : tls::prf_legacy);
    tls::record::connection_state client(0, 0, c.version, 0, p);
    tls::record::connection_state server(1, 0, c.version, 0, p);
    kivo::array<uint8_t> record = plaintext_record(23, c.version, c.length);
    const std::string change = c.change;
    if (change == "bad-padding" || change == "huge-padding") {
      // A record enciphered here with a valid MAC and chosen padding bytes:
      // one padding byte wrong, or a padding length beyond the payload.
      tls::record::connection_state forger(0, 0, c.version, 0, p);
      kivo::array<uint8_t> body = plaintext_record(23, c.version, 0);
      uint8_t seq[8] = {};
      forger.write_mac->put(kivo::array_const_ref<uint8_t>(seq, 8));
      kivo::array<uint8_t> plain = plaintext_record(23, c.version, c.length);
      forger.write_mac->put(plain.ref());
      forger.write_mac->finish();
      for (int32_t i = 5; i < plain.size(); ++i) body.push_back(plain[i]);
      body.append(forger.write_mac->result());
      const int32_t pad = 16 - (body.size() - 5) % 16;
      for (int32_t i = 0; i < pad; ++i) body.push_back(uint8_t(pad - 1));
      if (change == "bad-padding") body.mut()[body.size() - 3] ^= 0x40;
      else body.mut()[body.size() - 1] = 0xFF;
      kivo::block_cipher_mode_of_operation::cbc<kivo::aes_optimized2> mode;
      const auto keys = reference_client_keys(s, p);
      mode.set_encryption_key(kivo::array_const_ref<uint8_t>(keys.key.data(), int32_t(keys.key.size())));
      uint8_t iv[16] = {9, 8, 7};
      mode.set_chaining_value(kivo::array_const_ref<uint8_t>(iv, 16));
      kivo::array<uint8_t> wire;
      for (int32_t i = 0; i < 5; ++i) wire.push_back(body[i]);
      wire.append(kivo::array_const_ref<uint8_t>(iv, 16));
      const int32_t start = wire.size();
      wire.append(body.ref().skip(5));
      mode.encrypt(wire.mut().sub(start));
      wire.mut()[3] = uint8_t((wire.size() - 5) >> 8);
      wire.mut()[4] = uint8_t(wire.size() - 5);
      record = std::move(wire);
    } else {
      ASSERT_TRUE(client.protect(record).is_none());
      auto m = record.mut();
      if (change == "flip-mac" || change == "flip-last") m[record.size() - 1] ^= 1;
      else if (change == "flip-previous") m[record.size() - 21] ^= 1;
      else if (change == "flip-first") m[5] ^= 1;
      else if (change == "cut-to-iv") record.resize(5 + (c.suite == 6 ? 8 : 16));
      else if (change == "cut-one") record.resize(record.size() - 1);
      else if (change == "header-only") record.resize(5);
      else if (change == "gcm-short") record.resize(5 + 8 + 15);
      if (change != "length-field" && change != "flip-mac" && change != "flip-last" && change != "flip-first" &&
          change != "flip-previous") {
        record.mut()[3] = uint8_t((record.size() - 5) >> 8);
        record.mut()[4] = uint8_t(record.size() - 5);
      }
      if (change == "length-field") record.mut()[4] ^= 1;
    }
    const tls::alert a = server.unprotect(record);
    EXPECT_EQ(a.level, tls::alert_fatal);
    EXPECT_EQ(a.description, c.alert);
    EXPECT_TRUE(record.empty());
  }
}

TEST(TlsRecordProtection, DtlsHeaderEpochAndSequence) {
  const tls::security_parameters p = parameters(suites[6], tls::prf_sha256);
  tls::record::connection_state client(0, 1, tls::tls_1_2, 3, p);
  tls::record::connection_state server(1, 1, tls::tls_1_2, 3, p);
  kivo::array<uint8_t> record = plaintext_record(22, tls::dtls_1_2_wire, 40);
  const bytes plain = to_bytes(record);
  ASSERT_TRUE(client.protect(record).is_none());
  ASSERT_EQ(record.size(), 13 + 8 + 40 + 16);
  EXPECT_EQ(bytes(record.begin() + 3, record.begin() + 11), bytes({0, 3, 0, 0, 0, 0, 0, 0}));
  const kivo::array<uint8_t> wire = record;
  ASSERT_TRUE(server.unprotect(record).is_none());
  EXPECT_EQ(to_bytes(record), plain);
  // A duplicate authenticates again (no replay window).
  record = wire;
  EXPECT_TRUE(server.unprotect(record).is_none());

  tls::record::connection_state other_epoch(1, 1, tls::tls_1_2, 4, p);
  record = wire;
  EXPECT_EQ(other_epoch.unprotect(record).description, tls::alert_description::internal_error);
  record = wire;
  record.mut()[12] ^= 1;  // length field
  EXPECT_EQ(server.unprotect(record).description, tls::alert_description::decode_error);
  record = wire;
  record.resize(12);
  EXPECT_EQ(server.unprotect(record).description, tls::alert_description::decode_error);
}

TEST(TlsRecordProtection, SequenceNumberExhaustion) {
  const tls::security_parameters p = parameters(suites[3], tls::prf_sha256);
  struct {
    int32_t protocol;
    uint64_t last;
  } cases[] = {{0, ~uint64_t(0)}, {1, (uint64_t(2) << 48) | ((uint64_t(1) << 48) - 1)}};
  for (const auto& c : cases) {
    tls::record::connection_state client(0, c.protocol, tls::tls_1_2, 2, p);
    tls::record::connection_state server(1, c.protocol, tls::tls_1_2, 2, p);
    client.write_sequence_number = c.last;
    server.read_sequence_number = c.last;
    const tls::protocol_version wire = c.protocol ? tls::dtls_1_2_wire : tls::tls_1_2;
    kivo::array<uint8_t> record = plaintext_record(23, wire, 5);
    ASSERT_TRUE(client.protect(record).is_none());
    EXPECT_TRUE(server.unprotect(record).is_none());
    record = plaintext_record(23, wire, 5);
    EXPECT_EQ(client.protect(record).description, tls::alert_description::internal_error);
    EXPECT_TRUE(record.empty());
    if (c.protocol == 0) {
      record = plaintext_record(23, wire, 5);
      EXPECT_EQ(server.unprotect(record).description, tls::alert_description::internal_error);
    }
  }
}

}  // namespace tls_record_protection_test
