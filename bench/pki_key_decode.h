#pragma once
// OpenSSL decodes a certificate's public key while it reads the certificate
// (an RSA modulus and exponent, or an elliptic-curve point checked to lie on
// its curve). Ours keeps the key as bytes until a signature needs it, so the
// certificate rows decode it too, to time the same work on both sides.
#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509.h"

namespace bench {

// False when the key is neither RSA nor a point on a named curve we build.
inline bool decode_public_key(const kivo::public_key_cryptography::x509::subject_public_key_info& info) {
  namespace pkc = kivo::public_key_cryptography;
  if (info.algorithm.is(pkc::object_identifiers::rsa_encryption)) {
    pkc::rsa::public_key key;
    return key.from_subject_public_key_info(info);
  }
  pkc::ecc::key key;
  if (!key.from_subject_public_key_info(info)) return false;
  const kivo::auto_ptr<pkc::ecc::curve> curve = pkc::ecc::make_curve(key.parameters);
  pkc::ecc::point q;
  return curve && pkc::ecc::hidden::decode_point(q, key.public_key.ref(), *curve) && !q.at_infinity &&
         curve->group->is_on_curve(q);
}

}  // namespace bench
