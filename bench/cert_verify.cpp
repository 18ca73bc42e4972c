// link: trellum OpenSSL::Crypto OpenSSL::SSL
// The certificate verifier's decision for a server chain (chain hash,
// exceptions, chain building, signatures, dates and the server name)
// against OpenSSL's X509_verify_cert on the same chains and the same single
// trusted root, in the same run: chains of 1, 2 and 3 certificates as the
// server sends them (the root is always in the store), RSA-2048 and P-256.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CertificateVerifier.h"
#include "bench_report.h"

namespace {

namespace sc = Security::Certificates;

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A root, two intermediates and a leaf per key type, made with openssl.
struct pki {
  std::string dir;
  bool ok = false;
  pki() {
    char tmpl[] = "/tmp/cert-verify-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const std::string ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n";
    const std::string leaf = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                             "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n"
                             "subjectAltName=DNS:server.test\n";
    std::ofstream(dir + "/ca.ext") << "[v3]\n" << ca;
    std::ofstream(dir + "/leaf.ext") << "[v3]\n" << leaf;
    std::string script = "cd " + dir + " && set -e\n";
    for (const char* kind : {"rsa", "ec"}) {
      const std::string k = kind;
      const std::string gen = k == "rsa" ? "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                                         : "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256";
      for (const char* n : {"root", "i1", "i2", "leaf"}) script += gen + " -out " + k + "_" + n + ".key 2>/dev/null\n";
      script += "openssl req -x509 -new -key " + k + "_root.key -subj /CN=Root -days 30 "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
                "-addext subjectKeyIdentifier=hash -out " + k + "_root.pem\n";
      const char* issuers[][3] = {{"i1", "root", "ca"}, {"i2", "i1", "ca"}, {"leaf", "i2", "leaf"}};
      for (auto& i : issuers) {
        script += "openssl req -new -key " + k + "_" + i[0] + ".key -subj /CN=" + i[0] + " -out " + k + "_" + i[0] +
                  ".csr\nopenssl x509 -req -in " + k + "_" + i[0] + ".csr -CA " + k + "_" + i[1] + ".pem -CAkey " + k +
                  "_" + i[1] + ".key -set_serial " + std::to_string(std::rand() % 100000 + 10) + " -days 30 -extfile " +
                  i[2] + ".ext -extensions v3 -out " + k + "_" + i[0] + ".pem 2>/dev/null\n";
      }
      // A leaf signed by the root itself, for the one-certificate chain.
      script += "openssl x509 -req -in " + k + "_leaf.csr -CA " + k + "_root.pem -CAkey " + k +
                "_root.key -set_serial 7 -days 30 -extfile leaf.ext -extensions v3 -out " + k + "_direct.pem 2>/dev/null\n";
      for (const char* n : {"i1", "i2", "leaf", "direct"})
        script += "openssl x509 -in " + k + "_" + n + ".pem -outform DER -out " + k + "_" + n + ".der\n";
    }
    std::ofstream(dir + "/make.sh") << script;
    ok = std::system(("bash " + dir + "/make.sh >" + dir + "/make.log 2>&1").c_str()) == 0;
  }
  ~pki() { std::system(("rm -rf " + dir).c_str()); }
  std::vector<std::vector<uint8_t>> chain(const std::string& kind, int length) const {
    std::vector<std::string> names = length == 1   ? std::vector<std::string>{"direct"}
                                     : length == 2 ? std::vector<std::string>{"leaf", "i2"}
                                                   : std::vector<std::string>{"leaf", "i2", "i1"};
    // The two-certificate chain ends at i2, so the store needs i1: the
    // three-certificate form is the same path with i1 sent.
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& n : names) {
      const std::string d = read_file(dir + "/" + kind + "_" + n + ".der");
      out.emplace_back(d.begin(), d.end());
    }
    return out;
  }
  std::string root_pem(const std::string& kind) const { return read_file(dir + "/" + kind + "_root.pem"); }
  std::string i1_pem(const std::string& kind) const { return read_file(dir + "/" + kind + "_i1.pem"); }
};

pki& the_pki() {
  static pki p;
  return p;
}

const char* kind_of(const benchmark::State& st) { return st.range(0) == 0 ? "rsa" : "ec"; }

// Anchors: the root, and for the two-certificate chain also i1 (as a
// server that omits one intermediate relies on).
std::string anchors(const std::string& kind, int length) {
  return the_pki().root_pem(kind) + (length == 2 ? the_pki().i1_pem(kind) : std::string());
}

void verify_ours(benchmark::State& st) {
  if (!the_pki().ok) return st.SkipWithError("openssl could not make the certificates");
  const std::string kind = kind_of(st);
  const int length = int(st.range(1));
  const auto ders = the_pki().chain(kind, length);
  kivo::array<kivo::array_const_ref<uint8_t>> views;
  for (const auto& d : ders) views.push_back(kivo::array_const_ref<uint8_t>(d.data(), int32_t(d.size())));
  const std::string roots = anchors(kind, length);
  sc::CertificateVerifier verifier(1, kivo::string_ref(roots.data(), int32_t(roots.size())), false);
  kivo::network::address peer;
  peer.host = "server.test";
  for (auto _ : st)
    if (!verifier.verify(peer, views)) return st.SkipWithError("refused");
}

void verify_openssl(benchmark::State& st) {
  if (!the_pki().ok) return st.SkipWithError("openssl could not make the certificates");
  const std::string kind = kind_of(st);
  const int length = int(st.range(1));
  const auto ders = the_pki().chain(kind, length);
  X509_STORE* store = X509_STORE_new();
  const std::string roots = anchors(kind, length);
  BIO* bio = BIO_new_mem_buf(roots.data(), int(roots.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
  }
  BIO_free(bio);
  for (auto _ : st) {
    std::vector<X509*> parsed;
    for (const auto& d : ders) {
      const unsigned char* p = d.data();
      parsed.push_back(d2i_X509(nullptr, &p, long(d.size())));
    }
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (size_t i = 1; i < parsed.size(); ++i) sk_X509_push(untrusted, parsed[i]);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, parsed[0], untrusted);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "server.test", 0);
    const int ok = X509_verify_cert(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    for (X509* x : parsed) X509_free(x);
    if (ok != 1) return st.SkipWithError("refused");
  }
  X509_STORE_free(store);
}

void arguments(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1})
    for (int length : {1, 2, 3}) b->Args({kind, length});
}

}  // namespace

BENCHMARK(verify_ours)->Name("verify/ours")->Apply(arguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(verify_openssl)->Name("verify/openssl")->Apply(arguments)->Unit(benchmark::kMicrosecond);

SOFTPHONE_BENCH_MAIN();
