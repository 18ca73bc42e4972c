// link: OpenSSL::Crypto
// Certificate trust against OpenSSL in the same run: validating a
// three-certificate RSA-2048 chain (leaf and intermediate sent by the peer,
// the root in a store that also holds the system bundle), and loading the
// system bundle into a store. The chain is made with the openssl tool in a
// temporary folder.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_critical_section.h"
#include "kivo_net_address.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_public_key_cryptography_x509_validation.h"
#include "pki_key_decode.h"
#include "platform/system_certificates.h"

namespace {

namespace pkc = kivo::public_key_cryptography;
namespace x509 = kivo::public_key_cryptography::x509;
using bytes = std::vector<uint8_t>;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct fixture {
  std::filesystem::path dir;
  std::string bundle_text;  // the system bundle with the test root appended
  std::filesystem::path bundle_path;
  bytes leaf, inter;
  bool ok = false;

  fixture() {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("kivo_bench_chain_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    const std::string ca = "basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign,cRLSign\\n"
                           "subjectKeyIdentifier=hash\\nauthorityKeyIdentifier=keyid:always\\n";
    const std::string cmd =
        "cd '" + dir.string() +
        "' && printf '[req]\\ndistinguished_name=dn\\nprompt=no\\n[dn]\\n[ca]\\n" + ca +
        "[leaf]\\nbasicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\nsubjectKeyIdentifier=hash\\n"
        "authorityKeyIdentifier=keyid:always\\nsubjectAltName=DNS:sip.example.test\\n' > x.cnf"
        " && for k in root inter leaf; do openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $k.key; done"
        " && openssl req -x509 -new -key root.key -subj '/CN=Bench Root' -days 30 -config x.cnf -extensions ca -out root.pem"
        " && openssl req -new -key inter.key -subj '/CN=Bench Intermediate' -config x.cnf -out inter.csr"
        " && openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 -extfile x.cnf -extensions ca -out inter.pem"
        " && openssl req -new -key leaf.key -subj '/CN=sip.example.test' -config x.cnf -out leaf.csr"
        " && openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -set_serial 3 -days 30 -extfile x.cnf -extensions leaf -out leaf.pem"
        " && openssl x509 -in leaf.pem -outform DER -out leaf.der && openssl x509 -in inter.pem -outform DER -out inter.der"
        " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    std::string system_text;
    if (!platform::system_certificates::read_trusted_roots(system_text)) return;
    bundle_text = system_text + read_file(dir / "root.pem");
    bundle_path = dir / "bundle.pem";
    std::ofstream(bundle_path, std::ios::binary) << bundle_text;
    const std::string l = read_file(dir / "leaf.der"), i = read_file(dir / "inter.der");
    leaf.assign(l.begin(), l.end());
    inter.assign(i.begin(), i.end());
    ok = !leaf.empty() && !inter.empty();
  }
  ~fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

fixture& shared() {
  static fixture f;
  return f;
}

kivo::array_const_ref<char> text(const std::string& s) { return kivo::array_const_ref<char>(s.data(), int32_t(s.size())); }

void validate_ours(benchmark::State& state) {
  fixture& f = shared();
  if (!f.ok) return state.SkipWithError("no test chain (openssl tool or system bundle missing)");
  auto holder = pkc::make_trusted_store(text(f.bundle_text));
  kivo::network::address peer;
  peer.host.assign(kivo::string_ref("sip.example.test"));
  const kivo::optional<kivo::network::address> peer_option(peer);
  kivo::array<kivo::array<uint8_t>> chain;
  chain.push_back(kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(f.leaf.data(), int32_t(f.leaf.size()))));
  chain.push_back(kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(f.inter.data(), int32_t(f.inter.size()))));
  const kivo::time::parts now = kivo::time::now_parts();
  for (auto _ : state) {
    kivo::critical_section_lock lock(holder->section());
    pkc::certificate_store& store = holder->value();
    pkc::certificate_set* sets[2] = {store.find_set(0), store.find_set(1)};
    const bool trusted = x509::verify_server_chain(peer_option, chain.ref(), store,
                                                   kivo::array_const_ref<pkc::certificate_set*>(sets, 2), now);
    if (!trusted) return state.SkipWithError("our validation refused the chain");
  }
}

X509* read_der(const bytes& b) {
  const unsigned char* p = b.data();
  return d2i_X509(nullptr, &p, long(b.size()));
}

void validate_openssl(benchmark::State& state) {
  fixture& f = shared();
  if (!f.ok) return state.SkipWithError("no test chain (openssl tool or system bundle missing)");
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, f.bundle_path.c_str());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  for (auto _ : state) {
    // The same work as ours: read the peer's DER, then verify with the host name.
    X509* leaf = read_der(f.leaf);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    sk_X509_push(untrusted, read_der(f.inter));
    X509_STORE_CTX_init(ctx, store, leaf, untrusted);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "sip.example.test", 0);
    const int ok = X509_verify_cert(ctx);
    X509_STORE_CTX_cleanup(ctx);
    sk_X509_pop_free(untrusted, X509_free);
    X509_free(leaf);
    if (ok != 1) return state.SkipWithError("OpenSSL refused the chain");
  }
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
}

void load_ours(benchmark::State& state) {
  fixture& f = shared();
  if (!f.ok) return state.SkipWithError("no system bundle");
  platform::system_certificates::set_path(f.bundle_path.string());
  int32_t count = 0;
  for (auto _ : state) {
    std::string pem_text;
    platform::system_certificates::read_trusted_roots(pem_text);
    auto holder = pkc::make_trusted_store(text(pem_text));
    kivo::critical_section_lock lock(holder->section());
    const pkc::certificate_store& store = holder->value();
    count = store.entry_count();
    // OpenSSL decodes each certificate's key as it loads the bundle.
    for (int32_t i = 0; i < count; ++i)
      if (!bench::decode_public_key(store.entry_at(i)->certificate.tbs_certificate.subject_public_key_info))
        return state.SkipWithError("a public key of the bundle does not decode");
  }
  platform::system_certificates::set_path("");
  state.counters["entries"] = count;
}

void load_openssl(benchmark::State& state) {
  fixture& f = shared();
  if (!f.ok) return state.SkipWithError("no system bundle");
  int count = 0;
  for (auto _ : state) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, f.bundle_path.c_str());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    count = sk_X509_OBJECT_num(objects);
    X509_STORE_free(store);
  }
  ERR_clear_error();
  state.counters["entries"] = count;
}

BENCHMARK(validate_ours)->Name("validate_chain/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(validate_openssl)->Name("validate_chain/openssl")->Unit(benchmark::kMicrosecond);
BENCHMARK(load_ours)->Name("load_bundle/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(load_openssl)->Name("load_bundle/openssl")->Unit(benchmark::kMillisecond);

}  // namespace

SOFTPHONE_BENCH_MAIN()
