// fuzz-label: s03
// The certificate reader over arbitrary bytes: it either refuses or yields a
// record that writes back, reads again and writes the same bytes; the TBS
// writer's output reads again; the checks on the record, and the RSA
// verification of its signature under its own key, never crash.
#include <cstdint>
#include <cstdlib>

#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509.h"

namespace x509 = kivo::public_key_cryptography::x509;
namespace rsa = kivo::public_key_cryptography::rsa;

namespace {
bool read_element(x509::certificate& c, x509::view der) {
  x509::view content;
  return kivo::asn1::read_expected_element(0x20000010, content, der) && x509::read_certificate(c, content);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const x509::view input(data, int32_t(size));
  x509::certificate c;
  if (!read_element(c, input)) return 0;
  kivo::array<uint8_t> written;
  x509::write_certificate(written, c);
  x509::certificate again;
  if (!read_element(again, written.ref())) abort();
  kivo::array<uint8_t> rewritten;
  x509::write_certificate(rewritten, again);
  if (!(rewritten == written)) abort();
  if (!(again.tbs_certificate_blob == c.tbs_certificate_blob)) abort();

  kivo::array<uint8_t> tbs;
  x509::write_tbs_certificate(tbs, c.tbs_certificate);
  x509::tbs_certificate parsed;
  x509::view tbs_view = tbs.ref();
  if (!x509::read_tbs_certificate(parsed, tbs_view)) abort();
  if (!x509::names_equal(parsed.issuer, c.tbs_certificate.issuer)) abort();
  if (!x509::names_equal(parsed.subject, c.tbs_certificate.subject)) abort();

  // Its signature checked with its own key (as for a self-signed root), for
  // keys of a size a peer could make us use.
  rsa::public_key key;
  if (key.from_subject_public_key_info(c.tbs_certificate.subject_public_key_info) && key.modulus.size <= 513 &&
      key.public_exponent.size <= 8) {
    const kivo::array_const_ref<uint8_t> signed_bytes[1] = {c.tbs_certificate_blob.ref()};
    kivo::public_key_cryptography::algorithm_identifier digest;
    const auto r = rsa::verify(key, &c.signature_algorithm, c.signature.data.ref(), signed_bytes, 1, digest);
    if (int32_t(r) < 0 || int32_t(r) > 3) abort();
  }

  x509::has_unsupported_critical_extensions(c);
  x509::is_valid_at(c.tbs_certificate.validity, c.tbs_certificate.validity.not_before);
  const auto& e = c.tbs_certificate.extensions;
  if (e.subject_alt_name) {
    for (const x509::general_name& n : e.subject_alt_name->names) {
      kivo::string text;
      uint32_t v4 = 0;
      uint16_t v6[8];
      x509::dns_name_text(n, text);
      x509::ipv4_address(n, v4);
      x509::ipv6_address(n, v6);
    }
  }
  return 0;
}
