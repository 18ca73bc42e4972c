#include "xmpp_prosody_support.h"

#include <cstdlib>

#include "kivo_public_key_cryptography_certificate_store.h"
#include "xmpp_services_support.h"

namespace xmpp_test {

TlsProsody::TlsProsody() {
  const std::string cfg = dir + "/prosody.cfg.lua";
  if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + dir +
                   "/cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
                   ">/dev/null 2>&1").c_str()) != 0)
    return;
  http_test::write_file(cfg, prosodyConfig(dir, port,
                                           "\"roster\"; \"saslauth\"; \"tls\"; \"disco\"; \"presence\"; \"message\"",
                                           "c2s_require_encryption = true\nssl = { certificate = \"" + dir +
                                               "/cert.pem\"; key = \"" + dir + "/key.pem\" }\n"));
  for (const char* user : {"alice", "bob"})
    if (std::system(("prosodyctl --config " + cfg + " register " + user + " 127.0.0.1 secret >/dev/null 2>&1").c_str()) != 0)
      return;
  process = std::make_unique<http_test::child>("exec prosody --config " + cfg + " >" + dir + "/out.txt 2>&1");
  ok = true;
}

std::string TlsProsody::log() const { return http_test::read_file(dir + "/prosody.log"); }

void TlsProsody::trustedBy(http_test::comm_fixture& t) const {
  const std::string ca = http_test::read_file(dir + "/cert.pem");
  t.comm.set_certificate_store(
      kivo::public_key_cryptography::make_trusted_store(kivo::string_ref(ca.data(), int32_t(ca.size()))));
}

}  // namespace xmpp_test
