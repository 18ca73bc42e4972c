#pragma once
// A test PKI made with the openssl tool at test time: keys made once per
// process, certificates issued on demand with any extension section, DER
// and PEM files side by side, and `openssl verify` as the reference.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kivo_asn1.h"
#include "kivo_incident_dispatch.h"
#include "kivo_public_key_cryptography_x509.h"
#include "kivo_time.h"
#include "pki_test_util.h"
#include "platform/message_window.h"

namespace cert_trust_test {

using pki_test::bytes;

class test_pki {
 public:
  // One per process: the keys are the slow part.
  static test_pki& shared() {
    static test_pki instance;
    return instance;
  }

  const pki_test::scratch_dir& dir() const { return dir_; }
  bool ready() const { return ready_; }

  // A 2048-bit RSA key, or an EC key when `ec`: P-384 for a name that
  // starts with "ec384", brainpoolP256r1 for "ecbp", else P-256; made once
  // per name.
  bool key(const std::string& name, bool ec = false) {
    if (keys_.count(name)) return true;
    const std::string curve = name.rfind("ec384", 0) == 0  ? "P-384"
                              : name.rfind("ecbp", 0) == 0 ? "brainpoolP256r1"
                                                           : "P-256";
    const std::string cmd = ec ? "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " + name + ".key"
                               : "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name + ".key";
    if (!dir_.run(cmd)) return false;
    keys_[name] = ec;
    return true;
  }

  // A self-signed certificate `name` with key `key_name`; `extensions` are
  // extension-file lines.
  bool root(const std::string& name, const std::string& key_name, const std::string& subject,
            const std::string& extensions = default_ca_extensions, int days = 3650,
            const std::string& digest = "sha256") {
    if (!key(key_name, key_name.rfind("ec", 0) == 0)) return false;
    write_config(name, extensions);
    return dir_.run("openssl req -x509 -new -key " + key_name + ".key -subj '" + subject + "' -days " +
                    std::to_string(days) + " -" + digest + " -config " + name + ".cnf -extensions v3 -set_serial " +
                    std::to_string(++serial_) + " -out " + name + ".pem") &&
           to_der(name);
  }

  // A certificate `name` for key `key_name`, issued by `issuer` (whose key
  // is `issuer_key`).
  bool issue(const std::string& name, const std::string& key_name, const std::string& subject,
             const std::string& issuer, const std::string& issuer_key, const std::string& extensions,
             int days = 365, const std::string& digest = "sha256") {
    if (!key(key_name, key_name.rfind("ec", 0) == 0)) return false;
    write_config(name, extensions);
    return dir_.run("openssl req -new -key " + key_name + ".key -subj '" + subject + "' -config " + name +
                    ".cnf -out " + name + ".csr") &&
           dir_.run("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer_key +
                    ".key -set_serial " + std::to_string(++serial_) + " -days " + std::to_string(days) + " -" +
                    digest + " -extfile " + name + ".cnf -extensions v3 -out " + name + ".pem") &&
           to_der(name);
  }

  bytes der(const std::string& name) const { return dir_.read(name + ".der"); }
  std::string pem(const std::string& name) const { return dir_.read_text(name + ".pem"); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // `openssl verify -partial_chain` of a leaf against trusted and untrusted
  // certificate names; extra options such as -attime or -verify_hostname.
  bool openssl_accepts(const std::string& leaf, const std::vector<std::string>& trusted,
                       const std::vector<std::string>& untrusted, const std::string& options = "") {
    const std::string trusted_file = "trusted_" + std::to_string(++serial_) + ".pem";
    join(trusted, trusted_file);
    std::string cmd = "openssl verify -partial_chain " + options + " -CAfile " + trusted_file;
    if (!untrusted.empty()) {
      const std::string untrusted_file = "untrusted_" + std::to_string(++serial_) + ".pem";
      join(untrusted, untrusted_file);
      cmd += " -untrusted " + untrusted_file;
    }
    return dir_.run(cmd + " " + leaf + ".pem");
  }

  static constexpr const char* default_ca_extensions =
      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n";
  static constexpr const char* default_leaf_extensions =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
      "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n"
      "subjectAltName=DNS:sip.example.test,DNS:*.wild.example.test,IP:127.0.0.1,IP:::1\n";

 private:
  test_pki() { ready_ = pki_test::have_openssl(); }

  void write_config(const std::string& name, const std::string& extensions) const {
    dir_.write_text(name + ".cnf",
                    "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\n[v3]\n" + extensions);
  }
  bool to_der(const std::string& name) const {
    return dir_.run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
  }
  void join(const std::vector<std::string>& names, const std::string& out) const {
    std::string text;
    for (const std::string& n : names) text += dir_.read_text(n + ".pem");
    dir_.write_text(out, text);
  }

  pki_test::scratch_dir dir_;
  std::map<std::string, bool> keys_;
  int serial_ = 100;
  bool ready_ = false;
};

// Keeps the log entries that reach the dispatcher while it lives.
class log_capture : public kivo::incident::consumer {
 public:
  log_capture()
      : kivo::incident::consumer(
            kivo::string("certificate validation test"),
            kivo::make_shared<const kivo::incident::filter>([](const kivo::incident::filter_input& in) {
              const bool busy = in.code.value == kivo::incident::general::busy_code &&
                                in.code.domain == &kivo::incident::general::domain();
              return busy ? kivo::incident::filter_result(0) : kivo::incident::filter_result(kivo::incident::wants_dispatch);
            })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override { entries.push_back(e); }

  // The entries with the message text, after the queue has drained.
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> with(const std::string& message) {
    platform::pump_run_until(
        [] { return platform::pending_window_messages() == 0 && kivo::incident::hidden::waiting() == 0; }, 2000);
    platform::pump_run_for(20);
    std::vector<kivo::shared_ptr<const kivo::incident::entry>> out;
    for (const auto& e : entries)
      if (std::string(e->message.view()) == message) out.push_back(e);
    return out;
  }
  void clear() { entries.clear(); }

  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;
};

inline std::vector<std::string> field_names(const kivo::incident::entry& e) {
  std::vector<std::string> out;
  for (const auto& f : e.fields) out.emplace_back(f.name.view());
  return out;
}
inline std::string field(const kivo::incident::entry& e, const char* name) {
  const kivo::stable_string* v = e.find_field(name);
  return v ? std::string(v->view()) : std::string("(absent)");
}

// A certificate record from DER; fails the test when it does not read.
inline kivo::public_key_cryptography::x509::certificate read(const bytes& der) {
  kivo::public_key_cryptography::x509::certificate c;
  kivo::array_const_ref<uint8_t> in = pki_test::view(der), content;
  uint32_t tag = 0;
  EXPECT_TRUE(kivo::asn1::read_element(tag, content, in));
  EXPECT_TRUE(kivo::public_key_cryptography::x509::read_certificate(c, content));
  return c;
}

}  // namespace cert_trust_test
