#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivo_exception.h"
#include "kivo_protected_memory.h"
#include "kivo_protocol_tls_mac.h"
#include "kivo_protocol_tls_prf.h"
#include "kivo_protocol_tls_registry.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_prf_test {

namespace tls = kivo::protocol::tls;
using bytes = std::vector<uint8_t>;

namespace {

kivo::array_const_ref<uint8_t> view(const bytes& b) { return {b.data(), int32_t(b.size())}; }
kivo::array_const_ref<uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())};
}

bytes pattern(size_t n, uint8_t start) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + 7 * i);
  return b;
}

const char* openssl_digest(int32_t prf_id) {
  return prf_id == tls::prf_legacy ? "MD5-SHA1" : prf_id == tls::prf_sha256 ? "SHA256" : "SHA384";
}

// P_hash of RFC 5246 built from OpenSSL's HMAC (OpenSSL's KDF refuses an
// empty secret).
bytes reference_p_hash(const char* digest, const bytes& secret, const bytes& seed, size_t n) {
  const EVP_MD* md = EVP_get_digestbyname(digest);
  uint8_t a[64], block[64];
  unsigned int length = 0;
  HMAC(md, secret.data(), int(secret.size()), seed.data(), seed.size(), a, &length);
  bytes out;
  while (out.size() < n) {
    bytes input(a, a + length);
    input.insert(input.end(), seed.begin(), seed.end());
    HMAC(md, secret.data(), int(secret.size()), input.data(), input.size(), block, &length);
    out.insert(out.end(), block, block + length);
    HMAC(md, secret.data(), int(secret.size()), a, length, a, &length);
  }
  out.resize(n);
  return out;
}

// OpenSSL's TLS1-PRF over secret, label + seed.
bytes reference_prf(int32_t prf_id, const bytes& secret, const std::string& label, const bytes& seed, size_t n) {
  bytes full_seed(label.begin(), label.end());
  full_seed.insert(full_seed.end(), seed.begin(), seed.end());
  if (secret.empty() && prf_id == tls::prf_sha256) return reference_p_hash("SHA256", secret, full_seed, n);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(openssl_digest(prf_id)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full_seed.data(), full_seed.size()),
      OSSL_PARAM_construct_end()};
  bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

bytes generate(tls::prf::prf_holder& h, size_t n) {
  bytes out(n);
  h->generate(kivo::array_ref<uint8_t>(out.data(), int32_t(n)));
  return out;
}

}  // namespace

TEST(TlsPrf, MatchesOpenSslForEveryPrfLabelAndLength) {
  struct {
    int32_t prf;
    size_t secret_length;
    const char* label;
    size_t output;
  } cases[] = {
      {tls::prf_legacy, 47, "master secret", 48},  // odd secret: halves share the middle byte
      {tls::prf_legacy, 48, "key expansion", 104},
      {tls::prf_legacy, 48, "client finished", 12},
      {tls::prf_sha256, 48, "master secret", 48},
      {tls::prf_sha256, 48, "key expansion", 104},
      {tls::prf_sha256, 48, "client finished", 12},
      {tls::prf_sha256, 0, "key expansion", 100},  // empty secret: an empty HMAC key
      {tls::prf_sha384, 48, "master secret", 48},
      {tls::prf_sha384, 48, "key expansion", 136},
      {tls::prf_sha384, 48, "client finished", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " prf " + std::to_string(c.prf) + " secret " + std::to_string(c.secret_length));
    const bytes secret = pattern(c.secret_length, 3);
    const bytes seed = pattern(64, 101);
    const std::string label = c.label;
    tls::prf::prf_holder stream(c.prf, view(secret), view(label), view(seed));
    EXPECT_EQ(generate(stream, c.output), reference_prf(c.prf, secret, label, seed, c.output));
  }
}

TEST(TlsPrf, AnySplitOfTheRequestsGivesTheSameStream) {
  const bytes secret = pattern(48, 1), seed = pattern(64, 2);
  const std::string label = "key expansion";
  for (int32_t prf : {tls::prf_legacy, tls::prf_sha256, tls::prf_sha384}) {
    tls::prf::prf_holder whole(prf, view(secret), view(label), view(seed));
    const bytes all = generate(whole, 300);
    tls::prf::prf_holder pieces(prf, view(secret), view(label), view(seed));
    bytes joined;
    for (size_t n : {6, 6, 1, 31, 33, 100, 123}) {
      const bytes part = generate(pieces, n);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, all) << prf;
  }
}

TEST(TlsPrf, VerifyComparesTheWholeViewAndAlwaysAdvancesByItsLength) {
  const bytes secret = pattern(48, 9), seed = pattern(64, 4);
  const std::string label = "client finished";
  tls::prf::prf_holder reference(tls::prf_sha256, view(secret), view(label), view(seed));
  const bytes expected = generate(reference, 36);
  struct {
    int flip;  // -1: none
    bool result;
  } cases[] = {{-1, true}, {0, false}, {11, false}};
  for (const auto& c : cases) {
    tls::prf::prf_holder stream(tls::prf_sha256, view(secret), view(label), view(seed));
    bytes first(expected.begin(), expected.begin() + 12);
    if (c.flip >= 0) first[size_t(c.flip)] ^= 1;
    EXPECT_EQ(stream->verify(view(first)), c.result) << c.flip;
    EXPECT_TRUE(stream->verify(kivo::array_const_ref<uint8_t>()));  // consumes nothing
    // Whatever the outcome, the next bytes are the stream's bytes 12..35.
    EXPECT_EQ(generate(stream, 24), bytes(expected.begin() + 12, expected.end())) << c.flip;
  }
}

TEST(TlsPrf, ContextPiecesFollowTheSeedWithTheirTotalLength) {
  // RFC 5705: PRF(secret, label, seed + uint16 length + context).
  const bytes secret = pattern(48, 5), seed = pattern(64, 6), a = pattern(3, 7), b = pattern(5, 8);
  const std::string label = "EXTRACTOR-test";
  const kivo::array_const_ref<uint8_t> pieces[] = {view(a), view(b)};
  tls::prf::prf_holder stream(tls::prf_sha256, view(secret), view(label), view(seed),
                              tls::prf::context_list(pieces, 2));
  bytes joined = seed;
  joined.push_back(0);
  joined.push_back(8);
  joined.insert(joined.end(), a.begin(), a.end());
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(generate(stream, 40), reference_prf(tls::prf_sha256, secret, label, joined, 40));
}

TEST(TlsPrf, ProtectedSecretGivesTheSameStreamAndIsProtectedAgain) {
  kivo::protected_memory guard;
  uint8_t secret[48];
  for (int i = 0; i < 48; ++i) secret[i] = uint8_t(i * 3);
  const bytes plain(secret, secret + 48), seed = pattern(64, 1);
  const std::string label = "master secret";
  guard.protect(kivo::array_ref<uint8_t>(secret, 48));
  tls::prf::prf_holder stream(tls::prf_sha384, guard, kivo::array_ref<uint8_t>(secret, 48), view(label), view(seed));
  EXPECT_EQ(generate(stream, 48), reference_prf(tls::prf_sha384, plain, label, seed, 48));
  {
    kivo::protected_memory_scope scope(guard, kivo::array_ref<uint8_t>(secret, 48));
    EXPECT_EQ(bytes(secret, secret + 48), plain);
  }
  // A bad id raises and still leaves the secret protected (usable again).
  EXPECT_THROW(tls::prf::prf_holder(4, guard, kivo::array_ref<uint8_t>(secret, 48), view(label), view(seed)),
               kivo::general_exception);
  kivo::protected_memory_scope scope(guard, kivo::array_ref<uint8_t>(secret, 48));
  EXPECT_EQ(bytes(secret, secret + 48), plain);
}

TEST(TlsPrf, UnsupportedIdsRaiseTheirMessages) {
  const bytes s = pattern(48, 1);
  try {
    tls::prf::prf_holder h(4, view(s), view(s), view(s));
    FAIL();
  } catch (const kivo::general_exception& e) {
    kivo::string text;
    e.what(text);
    EXPECT_NE(std::string(text.view()).find("Unsupported TLS PRF algorithm"), std::string::npos);
  }
  EXPECT_THROW(tls::finished_hash_computer::computer_holder(0), kivo::general_exception);
  tls::prf::prf_holder key_source(tls::prf_sha256, view(s), view(s), view(s));
  tls::mac::computer_holder mac;
  try {
    mac.select(6, key_source);
    FAIL();
  } catch (const kivo::general_exception& e) {
    kivo::string text;
    e.what(text);
    EXPECT_NE(std::string(text.view()).find("Unsupported TLS MAC algorithm"), std::string::npos);
  }
  EXPECT_EQ(mac.length(), 0);
  EXPECT_TRUE(mac->result().empty());
}

TEST(TlsMac, SelectDrawsExactlyTheKeyLengthAndMatchesOpenSslHmac) {
  struct {
    int32_t id;
    const char* digest;
    int32_t length;
  } cases[] = {{tls::mac_none, nullptr, 0},
               {tls::mac_hmac_md5, "MD5", 16},
               {tls::mac_hmac_sha1, "SHA1", 20},
               {tls::mac_hmac_sha256, "SHA256", 32},
               {tls::mac_hmac_sha384, "SHA384", 48}};
  const bytes secret = pattern(48, 11), seed = pattern(64, 12), message = pattern(1000, 13);
  const std::string label = "key expansion";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    tls::prf::prf_holder source(tls::prf_sha256, view(secret), view(label), view(seed));
    tls::prf::prf_holder twin(tls::prf_sha256, view(secret), view(label), view(seed));
    tls::mac::computer_holder mac;
    mac.select(c.id, source);
    mac.select(c.id, source);  // the second selection takes the next key
    const bytes first_key = generate(twin, size_t(c.length));
    const bytes key = generate(twin, size_t(c.length));
    EXPECT_EQ(generate(source, 8), generate(twin, 8));  // both streams drew the same amount
    ASSERT_EQ(mac.length(), c.length);
    for (int round = 0; round < 2; ++round) {  // finish re-arms for the next record
      mac->put(view(message).first(300));
      if (round == 1) {
        mac->restart();  // drops the partial input
        mac->put(view(message).first(300));
      }
      mac->put(view(message).skip(300));
      mac->finish();
      if (!c.digest) {
        EXPECT_TRUE(mac->result().empty());
        continue;
      }
      unsigned int n = 0;
      uint8_t expected[64];
      HMAC(EVP_get_digestbyname(c.digest), key.data(), int(key.size()), message.data(), message.size(), expected, &n);
      EXPECT_EQ(bytes(mac->result().begin(), mac->result().end()), bytes(expected, expected + n));
    }
  }
}

TEST(TlsFinishedHash, DigestsMatchOpenSsl) {
  const bytes transcript = pattern(777, 21);
  struct {
    int32_t prf;
    std::vector<const char*> digests;
  } cases[] = {{tls::prf_legacy, {"MD5", "SHA1"}}, {tls::prf_sha256, {"SHA256"}}, {tls::prf_sha384, {"SHA384"}}};
  for (const auto& c : cases) {
    tls::finished_hash_computer::computer_holder h(c.prf);
    h.put(view(transcript).first(100));
    h.put(view(transcript).skip(100));
    h.finish();
    bytes expected;
    for (const char* d : c.digests) {
      uint8_t out[64];
      unsigned int n = 0;
      EVP_Digest(transcript.data(), transcript.size(), out, &n, EVP_get_digestbyname(d), nullptr);
      expected.insert(expected.end(), out, out + n);
    }
    EXPECT_EQ(bytes(h.result().begin(), h.result().end()), expected) << c.prf;
  }
}

TEST(TlsMasterSecret, DerivedFromClientThenServerRandom) {
  const bytes pre_master = pattern(48, 31);
  for (int32_t prf : {tls::prf_legacy, tls::prf_sha256, tls::prf_sha384}) {
    tls::security_parameters p;
    p.prf = prf;
    for (int i = 0; i < 32; ++i) {
      p.client_random[i] = uint8_t(i);
      p.server_random[i] = uint8_t(0x80 + i);
    }
    uint8_t both[64];
    p.client_server_randoms(both);
    tls::derive_master_secret(p, view(pre_master));
    const bytes expected = reference_prf(prf, pre_master, "master secret", bytes(both, both + 64), 48);
    EXPECT_EQ(bytes(p.master_secret, p.master_secret + 48), expected) << prf;
    tls::security_parameters swapped = p;
    std::memcpy(swapped.client_random, p.server_random, 32);
    std::memcpy(swapped.server_random, p.client_random, 32);
    tls::derive_master_secret(swapped, view(pre_master));
    EXPECT_NE(bytes(swapped.master_secret, swapped.master_secret + 48), expected);
  }
}

}  // namespace tls_prf_test
