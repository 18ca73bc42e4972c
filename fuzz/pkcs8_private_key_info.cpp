// fuzz-label: s03
// The PKCS #8, PKCS #1 and RSA SubjectPublicKeyInfo readers over arbitrary
// bytes: refusals are clean, and an accepted RSA key writes back into a form
// that reads again to the same numbers.
#include <cstdint>
#include <cstdlib>

#include "kivo_public_key_cryptography.h"
#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509.h"

namespace pkc = kivo::public_key_cryptography;
namespace rsa = kivo::public_key_cryptography::rsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const kivo::asn1::bytes_view input(data, int32_t(size));
  kivo::asn1::bytes_view element = input, content;
  if (!kivo::asn1::read_expected_element(0x20000010, content, element)) content = input;

  pkc::private_key_info info;
  kivo::asn1::bytes_view in = content;
  if (info.read_content(in)) {
    if (in.data() < content.data() || in.data() + in.count() != content.data() + content.count()) abort();
    rsa::private_key key;
    key.from_private_key_info(info);
  }

  rsa::private_key key;
  in = content;
  if (key.read_der_content(in)) {
    kivo::string out;
    key.write_der_content(out);
    kivo::asn1::bytes_view written = kivo::as_bytes(out.ref());
    rsa::private_key again;
    if (!again.read_der_content(written)) abort();
    kivo::string rewritten;
    again.write_der_content(rewritten);
    if (!(rewritten == out)) abort();
  }

  pkc::x509::subject_public_key_info spki;
  in = content;
  if (spki.algorithm.read(in)) {
    spki.public_key.data.assign(in);
    rsa::public_key pub;
    if (pub.from_subject_public_key_info(spki)) {
      pkc::x509::subject_public_key_info written;
      pub.to_subject_public_key_info(written);
      rsa::public_key again;
      if (!again.from_subject_public_key_info(written)) abort();
    }
  }
  return 0;
}
