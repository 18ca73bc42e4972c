// link: siplib OpenSSL::Crypto
// Answering a 401: the challenge header value is parsed, H(A1), H(A2) and
// the response are computed and the Authorization header is written as
// text. Ours: the message layer's header parser, the digest set (stale
// challenge, so the realm state prepares afresh each time) and the header
// writer. Reference: the same steps with a hand-written parameter scan,
// OpenSSL EVP digests and snprintf, on the same challenge in the same run.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "SipSettings.h"
#include "Sip_AuthenticationDigest.h"
#include "bench_report.h"
#include "kivo_net_sip_layer_message.h"

namespace msg = kivo::network::sip::layer::message;

namespace {

std::string challenge(const char* algorithm) {
  return std::string("Digest realm=\"sip.example.com\", nonce=\"5c9f1a0e3b7d4c21a8e6f0b2d4c6e8a0\", "
                     "opaque=\"b0a1c2d3e4f5\", stale=true, algorithm=") +
         algorithm;
}

void ours(benchmark::State& state, const char* algorithm) {
  Sip::Settings settings;
  settings.ProxyUserName = "alice";
  settings.ProxyPassword = "correct horse battery staple";
  Sip::AuthenticationSet set(0, settings, "Bench");
  kivo::xml::tree request(kivo::string_ref("Request"));
  request.attributes.set("method", "REGISTER");
  request.attributes.set("uri", "sip:sip.example.com");
  const std::string value = challenge(algorithm);
  auto parse = msg::find_header_parser("WWW-Authenticate");
  kivo::string wire;
  for (auto _ : state) {
    kivo::xml::tree response(kivo::string_ref("Response"));
    response.attributes.set("code", "401");
    kivo::string v(kivo::string_ref(value.c_str()));
    parse(response["Headers"], "WWW-Authenticate", v);
    kivo::xml::tree attempt(request);
    if (!set.processChallenges(attempt, response)) state.SkipWithError("refused");
    set.authenticate(attempt);
    wire.clear();
    msg::write_credentials(wire, "Authorization", attempt["Headers"]["Authorization-List"].child(0));
    benchmark::DoNotOptimize(wire.data());
  }
}

// The value of name="..." (or name=token) in the header value.
std::string scan(const std::string& v, const char* name) {
  const std::string key = std::string(name) + "=";
  size_t at = 0;
  while ((at = v.find(key, at)) != std::string::npos) {
    if (at == 0 || v[at - 1] == ' ' || v[at - 1] == ',') break;
    ++at;
  }
  if (at == std::string::npos) return "";
  at += key.size();
  if (v[at] == '"') {
    const size_t end = v.find('"', at + 1);
    return v.substr(at + 1, end - at - 1);
  }
  const size_t end = v.find_first_of(", ", at);
  return v.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string hex_digest(EVP_MD_CTX* ctx, const EVP_MD* md, const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, text.data(), text.size());
  EVP_DigestFinal_ex(ctx, out, &n);
  static const char digits[] = "0123456789abcdef";
  std::string h(2 * n, '0');
  for (unsigned i = 0; i < n; ++i) {
    h[2 * i] = digits[out[i] >> 4];
    h[2 * i + 1] = digits[out[i] & 15];
  }
  return h;
}

void openssl(benchmark::State& state, const char* algorithm) {
  const EVP_MD* md = std::strcmp(algorithm, "MD5") == 0 ? EVP_md5() : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string value = challenge(algorithm);
  char header[1024];
  for (auto _ : state) {
    const std::string realm = scan(value, "realm"), nonce = scan(value, "nonce"), opaque = scan(value, "opaque"),
                      alg = scan(value, "algorithm");
    const std::string ha1 = hex_digest(ctx, md, "alice:" + realm + ":correct horse battery staple");
    const std::string ha2 = hex_digest(ctx, md, "REGISTER:sip:sip.example.com");
    const std::string response = hex_digest(ctx, md, ha1 + ":" + nonce + ":" + ha2);
    std::snprintf(header, sizeof header,
                  "Authorization: Digest username=\"alice\",realm=\"%s\",algorithm=%s,uri=\"sip:sip.example.com\","
                  "nonce=\"%s\",opaque=\"%s\",response=\"%s\"",
                  realm.c_str(), alg.c_str(), nonce.c_str(), opaque.c_str(), response.c_str());
    benchmark::DoNotOptimize(header);
  }
  EVP_MD_CTX_free(ctx);
}

}  // namespace

BENCHMARK_CAPTURE(ours, md5, "MD5")->Name("answer_401_md5/ours");
BENCHMARK_CAPTURE(openssl, md5, "MD5")->Name("answer_401_md5/openssl");
BENCHMARK_CAPTURE(ours, sha256, "SHA-256")->Name("answer_401_sha256/ours");
BENCHMARK_CAPTURE(openssl, sha256, "SHA-256")->Name("answer_401_sha256/openssl");

SOFTPHONE_BENCH_MAIN()
