// TLS server certificates: the chain decision against `openssl verify` on
// certificates made by openssl, the status texts and the diagnostic entry,
// the user's exceptions and their two files (checked with python3's
// AES-GCM and `openssl enc`), and a refusal, an accepted exception and a
// connection against `openssl s_server` on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "CertificateVerifier.h"
#include "http_support.h"
#include "kivo_net_http_client.h"
#include "net_namespace_support.h"
#include "s03/cert_trust_test_support.h"
#include "web_service_support.h"

namespace {

namespace sc = Security::Certificates;
using cert_trust_test::test_pki;

std::string s(kivo::string_ref r) { return std::string(r.data(), size_t(r.count())); }
kivo::string k(const std::string& t) { return kivo::string(kivo::string_ref(t.data(), int32_t(t.size()))); }

std::string run(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

const char* const leaf_ext =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n";

// A CA, an intermediate and leaves for the cases, made once per process.
struct certificates {
  test_pki& pki = test_pki::shared();
  bool ready = false;
  certificates() {
    const std::string ca = test_pki::default_ca_extensions;
    ready = pki.ready() && pki.root("v_root", "v_root_key", "/CN=Verifier Test Root") &&
            pki.issue("v_inter", "v_inter_key", "/CN=Verifier Test Intermediate", "v_root", "v_root_key", ca) &&
            pki.issue("v_leaf", "v_leaf_key", "/CN=server.test", "v_inter", "v_inter_key",
                      std::string(leaf_ext) + "subjectAltName=DNS:server.test,DNS:localhost\n") &&
            pki.issue("v_short", "v_leaf_key", "/CN=server.test", "v_inter", "v_inter_key",
                      std::string(leaf_ext) + "subjectAltName=DNS:server.test\n", 1) &&
            pki.issue("v_ip", "v_leaf_key", "/CN=address", "v_inter", "v_inter_key",
                      std::string(leaf_ext) + "subjectAltName=IP:127.0.0.1\n") &&
            pki.issue("v_ec_inter", "ec_v_inter_key", "/CN=EC Intermediate", "v_root", "v_root_key", ca) &&
            pki.issue("v_ec_leaf", "ec_v_leaf_key", "/CN=server.test", "v_ec_inter", "ec_v_inter_key",
                      std::string(leaf_ext) + "subjectAltName=DNS:server.test\n") &&
            pki.root("v_self", "v_self_key", "/CN=server.test",
                     std::string(leaf_ext) + "subjectAltName=DNS:server.test\n");
  }
  std::vector<uint8_t> der(const std::string& name) const { return pki.der(name); }
  std::string pem(const std::string& name) const { return pki.pem(name); }
};

certificates& certs() {
  static certificates c;
  return c;
}

struct chain_holder {
  std::vector<std::vector<uint8_t>> ders;
  kivo::array<kivo::array_const_ref<uint8_t>> views;
  explicit chain_holder(const std::vector<std::string>& names) {
    for (const std::string& n : names) ders.push_back(certs().der(n));
    for (const auto& d : ders) views.push_back(kivo::array_const_ref<uint8_t>(d.data(), int32_t(d.size())));
  }
};

kivo::network::address peer(const std::string& host) {
  kivo::network::address a;
  if (!kivo::network::address::parse_ipv4(k(host), a.ipv4)) a.host = k(host);
  a.port = 443;
  return a;
}

TEST(CertificateVerifier, ChainDecisionsMatchOpensslVerify) {
  ASSERT_TRUE(certs().ready) << certs().pki.dir().log();
  test_pki& pki = certs().pki;
  struct row {
    const char* what;
    std::vector<std::string> chain;
    std::string domain;
    int days_ahead;  // judged this many days from now
    uint32_t policy;
  } rows[] = {
      {"valid chain with intermediate (RSA-2048)", {"v_leaf", "v_inter"}, "server.test", 0, 0},
      {"valid chain (P-256)", {"v_ec_leaf", "v_ec_inter"}, "server.test", 0, 0},
      {"expired leaf", {"v_short", "v_inter"}, "server.test", 3, sc::PolicyError::Expired},
      {"wrong host", {"v_leaf", "v_inter"}, "other.test", 0, sc::PolicyError::CnNoMatch},
      {"self-signed", {"v_self"}, "server.test", 0, sc::PolicyError::UntrustedRoot},
      {"IP address in the certificate", {"v_ip", "v_inter"}, "127.0.0.1", 0, 0},
      {"IP address not in the certificate", {"v_leaf", "v_inter"}, "127.0.0.1", 0, sc::PolicyError::CnNoMatch},
      {"intermediate missing", {"v_leaf"}, "server.test", 0, sc::PolicyError::Chaining},
  };
  sc::CertificatePolicy policy(k(pki.pem("v_root")), false);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    chain_holder c(r.chain);
    kivo::array<kivo::array<uint8_t>> chain;
    for (const auto& v : c.views) chain.push_back(kivo::array<uint8_t>(v));
    const int64_t when = kivo::time::now_unix() + int64_t(r.days_ahead) * 86400;
    const sc::ChainStatus status = policy.check(chain, k(r.domain), kivo::time::parts_from_unix(when));
    EXPECT_EQ(status.policy, r.policy) << s(sc::CertificatePolicy::policyStatusText(status.policy));
    std::vector<std::string> untrusted(r.chain.begin() + 1, r.chain.end());
    const bool ip = r.domain == "127.0.0.1";
    const std::string options = std::string(ip ? "-verify_ip " : "-verify_hostname ") + r.domain + " -attime " +
                                std::to_string(when);
    // Without -partial_chain: the anchor must be the root itself.
    const std::string trusted = pki.file("v_root.pem");
    std::string cmd = "openssl verify " + options + " -CAfile " + trusted;
    if (!untrusted.empty()) {
      std::string joined;
      for (const auto& u : untrusted) joined += pki.pem(u);
      http_test::write_file(pki.file("untrusted_now.pem"), joined);
      cmd += " -untrusted " + pki.file("untrusted_now.pem");
    }
    const bool openssl_accepts = std::system((cmd + " " + pki.file(r.chain[0] + ".pem") + " >/dev/null 2>&1").c_str()) == 0;
    EXPECT_EQ(status.accepted(), openssl_accepts);
  }
}

TEST(CertificateVerifier, StatusTextsAndTheDiagnosticEntry) {
  struct text_row {
    kivo::string (*form)(uint32_t);
    uint32_t value;
    const char* text;
  } texts[] = {
      {sc::CertificatePolicy::errorStatusText, 0, "0x00000000; CERT_TRUST_NO_ERROR"},
      {sc::CertificatePolicy::errorStatusText, 0x3, "0x00000003; CERT_TRUST_IS_NOT_TIME_VALID, 0x00000002"},
      {sc::CertificatePolicy::errorStatusText, 0x10020, "0x00010020; CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_TRUST_IS_PARTIAL_CHAIN"},
      {sc::CertificatePolicy::errorStatusText, 0x2, "0x00000002; 0x00000002"},
      {sc::CertificatePolicy::infoStatusText, 0, "0x00000000"},
      {sc::CertificatePolicy::infoStatusText, 0x10C, "0x0000010C; CERT_TRUST_HAS_NAME_MATCH_ISSUER, CERT_TRUST_IS_SELF_SIGNED, CERT_TRUST_HAS_PREFERRED_ISSUER"},
      {sc::CertificatePolicy::infoStatusText, 0x80000004, "0x80000004; CERT_TRUST_HAS_NAME_MATCH_ISSUER, 0x80000000"},
      {sc::CertificatePolicy::policyStatusText, 0, "0x00000000; Certificate Accepted"},
      {sc::CertificatePolicy::policyStatusText, 0x800B0109, "0x800B0109; CERT_E_UNTRUSTEDROOT"},
      {sc::CertificatePolicy::policyStatusText, 0x800B010F, "0x800B010F; CERT_E_CN_NO_MATCH"},
      {sc::CertificatePolicy::policyStatusText, 0x12345678, "0x12345678; ?"},
  };
  for (const text_row& r : texts) EXPECT_EQ(s(r.form(r.value)), r.text);

  ASSERT_TRUE(certs().ready);
  web_test::log_recorder log;
  sc::CertificateVerifier verifier(1, k(certs().pem("v_root")), false);
  struct row {
    std::vector<std::string> chain;
    const char* domain;
    const char* policy;
    const char* error_has;
  } rows[] = {
      {{"v_self"}, "server.test", "0x800B0109; CERT_E_UNTRUSTEDROOT", "CERT_TRUST_IS_UNTRUSTED_ROOT"},
      {{"v_leaf", "v_inter"}, "other.test", "0x800B010F; CERT_E_CN_NO_MATCH", "CERT_TRUST_NO_ERROR"},
      {{"v_leaf"}, "server.test", "0x800B010A; CERT_E_CHAINING", "CERT_TRUST_IS_PARTIAL_CHAIN"},
  };
  for (const row& r : rows) {
    chain_holder c(r.chain);
    EXPECT_FALSE(verifier.verify(peer(r.domain), c.views));
  }
  // An intermediate that does not read is left out and logged; the leaf alone decides.
  std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  chain_holder c({"v_leaf", "v_inter"});
  c.views.insert(1, kivo::array_const_ref<uint8_t>(junk.data(), int32_t(junk.size())));
  EXPECT_TRUE(verifier.verify(peer("server.test"), c.views));

  std::vector<web_test::log_recorder::line> refusals;
  int skipped = 0;
  for (const auto& l : log.lines()) {
    if (l.message == "Security::Certificates::CertificateVerifier::platformVerify\nFailed to verify certificate chain policy.")
      refusals.push_back(l);
    if (l.message.find("Failed to add intermediate certificate") != std::string::npos) ++skipped;
  }
  EXPECT_EQ(skipped, 1);
  ASSERT_EQ(refusals.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].policy);
    std::vector<std::string> names;
    std::map<std::string, std::string> fields;
    for (const auto& f : refusals[i].fields) {
      names.push_back(f.first);
      fields[f.first] = f.second;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Remote Address", "Remote Host Name", "Trust Error Status",
                                               "Trust Info Status", "Policy Status", "Problematic Chain Index",
                                               "Problematic Element Index", "Input Certificate Chain",
                                               "Output Certificate Chain"}));
    EXPECT_EQ(fields["Remote Host Name"], rows[i].domain);
    EXPECT_EQ(fields["Policy Status"], rows[i].policy);
    EXPECT_NE(fields["Trust Error Status"].find(rows[i].error_has), std::string::npos) << fields["Trust Error Status"];
    EXPECT_EQ(fields["Output Certificate Chain"].rfind("Chain[0]Element[0]\nTrust Error Status: 0x", 0), 0u);
    EXPECT_NE(fields["Input Certificate Chain"].find("-----BEGIN CERTIFICATE-----\n"), std::string::npos);
  }
}

TEST(CertificateVerifier, SwitchExceptionsAndTheFailureCallback) {
  ASSERT_TRUE(certs().ready);
  sc::CertificateVerifier verifier(1, k(certs().pem("v_root")), false);
  std::vector<std::pair<std::string, std::string>> failures;
  verifier.setVerificationFailedCallback(
      kivo::callback<void(const kivo::string&, const kivo::string&)>([&](const kivo::string& d, const kivo::string& h) {
        failures.push_back({s(d), s(h)});
      }));
  chain_holder self({"v_self"});
  chain_holder chain({"v_leaf", "v_inter"});
  chain_holder other_inter({"v_leaf", "v_ec_inter"});

  // The chain hash: SHA-1 over each certificate followed by ":".
  const std::string file = certs().pki.file("hash_input.bin");
  {
    std::string bytes;
    for (const auto& d : chain.ders) bytes += std::string(d.begin(), d.end()) + ":";
    http_test::write_file(file, bytes);
  }
  const std::string hash = s(sc::VerifierBase::getChainHash(chain.views));
  EXPECT_EQ(run("sha1sum " + file).substr(0, 40), hash);

  EXPECT_FALSE(verifier.verify(peer("server.test"), self.views));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, "server.test");
  EXPECT_EQ(failures[0].second, s(sc::VerifierBase::getChainHash(self.views)));
  verifier.addException("SERVER.Test", k(failures[0].second));
  EXPECT_TRUE(verifier.verify(peer("server.test"), self.views));
  EXPECT_TRUE(verifier.hasException("Server.TEST", k(failures[0].second)));
  EXPECT_FALSE(verifier.verify(peer("other.test"), self.views));  // not for another domain
  EXPECT_NE(sc::VerifierBase::getChainHash(other_inter.views), sc::VerifierBase::getChainHash(chain.views));
  kivo::network::address named = peer("10.0.0.1");
  named.server_name = "server.test";  // the TLS name decides the domain
  EXPECT_TRUE(verifier.verify(named, self.views));

  // Switched off: everything passes, nothing is asked, one warning.
  web_test::log_recorder log;
  failures.clear();
  verifier.setEnabled(0);
  EXPECT_TRUE(verifier.verify(peer("x.test"), self.views));
  EXPECT_TRUE(verifier.verify(peer("x.test"), kivo::array<kivo::array_const_ref<uint8_t>>()));
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(log.count("Server certificates are not verified.", kivo::incident::warning_severity), 1);
  verifier.setEnabled(1);
  EXPECT_FALSE(verifier.verify(peer("x.test"), self.views));

  verifier.removeException("server.test", k(failures.empty() ? "" : failures[0].second));
  verifier.removeException("server.test", sc::VerifierBase::getChainHash(self.views));
  EXPECT_TRUE(verifier.getExceptions().empty());

  // Without a platform verifier an engine still gets the checking one.
  kivo::auto_ptr<sc::VerifierBase> v = sc::createVerifier(1);
  EXPECT_FALSE(v->verify(peer("server.test"), self.views));
}

struct scratch {
  std::string dir = http_test::temp_dir();
  ~scratch() { std::system(("rm -rf " + dir).c_str()); }
};

std::string hex(const kivo::array<uint8_t>& b) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out += d[x >> 4];
    out += d[x & 15];
  }
  return out;
}

TEST(CertificateVerifier, ExceptionsFilesInBothForms) {
  if (std::system((std::string(SOFTPHONE_PYTHON3) + " -c 'import cryptography' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3-cryptography is not installed";
  scratch d;
  sc::CertificateVerifier v(1, kivo::string_ref(), false);
  v.setDataFolder(k(d.dir));
  v.setApplicationId("com.example.app");
  const std::string key = hex(v.getExceptionsKey());
  const std::string hash_a(40, 'a'), hash_b(40, 'b'), hash_c(40, 'c');
  v.addException("Alpha.example", k(hash_a));
  v.addException("alpha.example", k(hash_b));
  v.addException("beta.example", k(hash_c));
  ASSERT_TRUE(v.saveExceptions());
  const std::string text = "alpha.example=" + hash_a + "," + hash_b + "\nbeta.example=" + hash_c + "\n";
  EXPECT_EQ(s(v.exceptionsText()), text);

  // The current file, read by python's AES-GCM (ciphertext | tag | IV).
  const std::string py = std::string(SOFTPHONE_PYTHON3) + " -c \"import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM; ";
  const std::string current = d.dir + "/ssl.exceptions2";
  EXPECT_EQ(run(py + "b=open('" + current + "','rb').read(); k=bytes.fromhex('" + key +
                "'); sys.stdout.write(AESGCM(k).decrypt(b[-12:], b[:-28] + b[-28:-12], None).decode())\""),
            text);
  // The older file, read by openssl (16 spaces: the text is 116 bytes, padded to 128).
  EXPECT_EQ(run("openssl enc -d -aes-128-ecb -nopad -K " + key + " -in " + d.dir + "/ssl.exceptions"),
            text + std::string(16 - text.size() % 16, ' '));
  struct stat st {};
  ASSERT_EQ(::stat(current.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat((d.dir + "/ssl.exceptions").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A file python wrote, with the quirks of the text format.
  const std::string written = "gamma.example=" + hash_a + ", " + hash_b + "\nbad=line=here\n\nDelta.Example = " + hash_c + "\n";
  ASSERT_EQ(std::system((py + "import os; k=bytes.fromhex('" + key + "'); iv=os.urandom(12); c=AESGCM(k).encrypt(iv, b'''" +
                         written + "''', None); open('" + current + "','wb').write(c[:-16] + c[-16:] + iv)\"")
                            .c_str()),
            0);
  sc::CertificateVerifier r(1, kivo::string_ref(), false);
  r.setDataFolder(k(d.dir));
  r.setApplicationId("com.example.app");
  ASSERT_TRUE(r.loadExceptions());
  EXPECT_EQ(s(r.exceptionsText()), "delta.example=" + hash_c + "\ngamma.example=" + hash_a + "," + hash_b + "\n");

  // A newer older-form file next to a current one is not read: only the
  // current file counts while it exists.
  sc::CertificateVerifier forger(1, kivo::string_ref(), false);
  forger.setDataFolder(k(d.dir + "/forged"));
  ASSERT_EQ(::mkdir((d.dir + "/forged").c_str(), 0700), 0);
  forger.setApplicationId("com.example.app");
  forger.addException("bank.example", k(hash_a));
  ASSERT_TRUE(forger.saveExceptions());
  ASSERT_EQ(std::system(("cp " + d.dir + "/forged/ssl.exceptions " + d.dir + "/ssl.exceptions && touch -d '+1 hour' " +
                         d.dir + "/ssl.exceptions").c_str()),
            0);
  sc::CertificateVerifier again(1, kivo::string_ref(), false);
  again.setDataFolder(k(d.dir));
  again.setApplicationId("com.example.app");
  ASSERT_TRUE(again.loadExceptions());
  EXPECT_FALSE(again.hasException("bank.example", k(hash_a)));
  EXPECT_TRUE(again.hasException("gamma.example", k(hash_a)));
  // Without a current file the older form is read.
  ASSERT_EQ(::unlink(current.c_str()), 0);
  sc::CertificateVerifier legacy(1, kivo::string_ref(), false);
  legacy.setDataFolder(k(d.dir));
  legacy.setApplicationId("com.example.app");
  ASSERT_TRUE(legacy.loadExceptions());
  EXPECT_TRUE(legacy.hasException("bank.example", k(hash_a)));

  // One flipped byte: nothing loaded, true, the file kept as it was.
  ASSERT_TRUE(v.saveExceptions());
  std::string bytes = http_test::read_file(current);
  bytes[3] = char(bytes[3] ^ 1);
  http_test::write_file(current, bytes);
  web_test::log_recorder log;
  sc::CertificateVerifier flipped(1, kivo::string_ref(), false);
  flipped.setDataFolder(k(d.dir));
  flipped.setApplicationId("com.example.app");
  EXPECT_TRUE(flipped.loadExceptions());
  EXPECT_TRUE(flipped.getExceptions().empty());
  EXPECT_EQ(http_test::read_file(current), bytes);
  EXPECT_EQ(log.count("does not authenticate", kivo::incident::warning_severity), 1);
  // Another application identifier is another key.
  sc::CertificateVerifier foreign(1, kivo::string_ref(), false);
  foreign.setDataFolder(k(d.dir));
  foreign.setApplicationId("com.example.other");
  ASSERT_TRUE(v.saveExceptions());
  EXPECT_TRUE(foreign.loadExceptions());
  EXPECT_TRUE(foreign.getExceptions().empty());

  // A text whose length is a multiple of 16 gets 16 spaces; removing the
  // last hash of a domain drops its line.
  sc::CertificateVerifier sixteen(1, kivo::string_ref(), false);
  sixteen.setDataFolder(k(d.dir + "/forged"));
  sixteen.addException("gone", "1");
  sixteen.removeException("gone", "1");
  sixteen.addException("ab", "123456789012");  // "ab=123456789012\n": 16 bytes
  ASSERT_TRUE(sixteen.saveExceptions());
  EXPECT_EQ(::stat((d.dir + "/forged/ssl.exceptions").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(s(sixteen.exceptionsText()), "ab=123456789012\n");
  // Nothing to read at all: false, nothing changed.
  sc::CertificateVerifier none(1, kivo::string_ref(), false);
  none.setDataFolder(k(d.dir + "/missing"));
  EXPECT_FALSE(none.loadExceptions());
}

// A TLS server on loopback with a self-signed certificate: refused, then
// accepted once the user accepted exactly that chain for the domain.
TEST(CertificateVerifier, RefusalThenAnAcceptedExceptionAgainstOpensslServer) {
  NET_NAMESPACE_TEST_PROLOGUE();
  if (!net_namespace::have("ip")) GTEST_SKIP() << "ip is not installed";
  ASSERT_EQ(net_namespace::shell("ip link set lo up"), 0);
  ASSERT_TRUE(certs().ready);
  const uint16_t port = http_test::free_port();
  http_test::child server("exec openssl s_server -quiet -www -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                          certs().pki.file("v_self.pem") + " -key " + certs().pki.file("v_self_key.key") +
                          " >/dev/null 2>&1");
  ASSERT_TRUE(http_test::wait_for_port(port, 20000));
  http_test::comm_fixture t;
  kivo::auto_ptr<sc::VerifierBase> verifier = sc::createVerifier(1);
  verifier->install(t.comm);
  std::string refused_hash;
  verifier->setVerificationFailedCallback(kivo::callback<void(const kivo::string&, const kivo::string&)>(
      [&](const kivo::string& domain, const kivo::string& hash) {
        if (s(domain) == "server.test") refused_hash = s(hash);
      }));
  kivo::network::http::client c(t.comm, "Test");
  const std::string url = "https://server.test:" + std::to_string(port) + "/";
  // server.test resolves to loopback through the namespace's hosts file.
  ASSERT_EQ(net_namespace::shell("echo '127.0.0.1 server.test' > /tmp/hosts.ws && mount --bind /tmp/hosts.ws /etc/hosts"), 0);
  ASSERT_TRUE(http_test::run(c, "GET", url));
  EXPECT_EQ(c.current_state(), kivo::network::http::client::state::error);
  ASSERT_EQ(refused_hash.size(), 40u);

  verifier->addException("server.test", k(refused_hash));
  kivo::network::http::client d(t.comm, "Test");
  ASSERT_TRUE(http_test::run(d, "GET", url));
  EXPECT_EQ(d.current_state(), kivo::network::http::client::state::done) << http_test::error_text(d);
  EXPECT_EQ(s(d.status_code()), "200");
}

}  // namespace
