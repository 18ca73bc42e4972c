// fuzz-label: s03
// The elliptic-curve key-format readers over arbitrary bytes: ECParameters,
// ECPrivateKey content, PKCS #8 private keys and SubjectPublicKeyInfo keys,
// and ECDSA-Sig-Value. Every reader either fails or gives a record that
// can be written again; small curves read from the input are built and a
// point decoded on them.
#include <cstdint>
#include <cstdlib>

#include "kivo_asn1.h"
#include "kivo_public_key_cryptography.h"
#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_x509.h"

namespace ecc = kivo::public_key_cryptography::ecc;
namespace pkc = kivo::public_key_cryptography;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Builds small described curves (the cost of big explicit ones would only
// slow the fuzzer down) and decodes the generator bytes again on them.
void use(const ecc::domain_parameters& d) {
  if (d.p.size > 40 || d.order.size > 40) return;
  auto c = ecc::make_curve(d);
  check(!c || d.is_valid());
  if (c && d.generator.size > 0) {
    ecc::point P;
    ecc::hidden::decode_point(P, d.generator.ref(), *c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const kivo::asn1::bytes_view input(data + 1, static_cast<int32_t>(size - 1));
  kivo::asn1::bytes_view in = input, content;
  uint32_t tag = 0;
  switch (selector % 5) {
    case 0: {
      ecc::domain_parameters d;
      if (kivo::asn1::read_element(tag, content, in) && d.read_der(tag, content)) {
        kivo::string out;
        ecc::write_parameters(out, d);
        use(d);
      }
      break;
    }
    case 1: {
      ecc::key k;
      if (kivo::asn1::read_element(tag, content, in) && k.read_der_content(tag, content)) {
        kivo::string out;
        k.write_der_content(out);
        use(k.parameters);
      }
      break;
    }
    case 2: {
      pkc::private_key_info info;
      ecc::key k;
      if (kivo::asn1::read_expected_element(0x20000010, content, in) && info.read_content(content) &&
          k.from_private_key_info(info)) {
        pkc::x509::subject_public_key_info spki;
        k.to_subject_public_key_info(spki);
      }
      break;
    }
    case 3: {
      pkc::x509::subject_public_key_info spki;
      ecc::key k;
      if (kivo::asn1::read_expected_element(0x20000010, content, in) && spki.algorithm.read(content)) {
        kivo::asn1::bytes_view bits;
        if (kivo::asn1::read_expected_element(3, bits, content) && bits.count() >= 1) {
          spki.public_key.padding_bit_count = bits[0];
          spki.public_key.data.assign(bits.skip(1));
          if (k.from_subject_public_key_info(spki)) use(k.parameters);
        }
      }
      break;
    }
    default: {
      ecc::signature s;
      if (s.read_der_content(input)) {
        kivo::string out;
        s.write_der_content(out);
      }
      break;
    }
  }
  return 0;
}
