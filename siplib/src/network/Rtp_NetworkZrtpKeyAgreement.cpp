// The Diffie-Hellman key agreements of ZRTP: the 2048-bit and 3072-bit MODP
// groups with generator 2, and NIST P-256, P-384 and P-521. Received public
// values are checked before they are used; a value that fails gives false,
// never an exception.
#include <cstring>

#include "Rtp_NetworkZrtp.h"
#include "kivo_math_modp.h"
#include "kivo_memory.h"
#include "kivo_public_key_cryptography_ecc.h"

namespace Rtp::Private {

namespace {

namespace ecc = kivo::public_key_cryptography::ecc;
using integer = kivo::math::unbounded_unsigned_integer;

// The three curves, loaded once; their operations do not change them.
const kivo::auto_ptr<ecc::curve>& curveHolder(int32_t keyAgreement) {
  struct Curves {
    kivo::auto_ptr<ecc::curve> c[3];
    Curves() {
      // The TLS NamedCurve values of secp256r1, secp384r1 and secp521r1.
      for (int32_t i = 0; i < 3; ++i) {
        c[i] = kivo::auto_ptr<ecc::curve>(new ecc::curve);
        ecc::named_curves::load(*c[i], ecc::named_curves::from_tls_named_curve(23 + i));
      }
    }
  };
  static const Curves curves;
  return curves.c[keyAgreement - NetworkZrtp::EC25];
}

const ecc::curve& curveOf(int32_t keyAgreement) { return *curveHolder(keyAgreement); }

int32_t coordinateLength(int32_t keyAgreement) noexcept { return NetworkZrtp::publicValueLength(keyAgreement) / 2; }

// Big-endian bytes into an integer with room for them.
void load(integer& x, kivo::bytes_ref bytes) {
  integer fresh((bytes.size() + 3) / 4 + 1);
  integer::from_bytes(fresh.limbs(), bytes);
  x = static_cast<integer&&>(fresh);
}

template <class G>
bool modpPower(kivo::array<uint8_t>& out, kivo::bytes_ref base, kivo::bytes_ref exponent) {
  typename G::element prime, value;
  G::load_prime(prime);
  value.clear();
  if (base.size() > G::prime_bytes || !integer::from_bytes(value.ref(), base)) return false;
  integer e;
  load(e, exponent);
  G::power(prime, value, e.limbs());
  out.resize(G::prime_bytes);
  integer::to_bytes(out.mut(), value.ref());
  value.clear();
  return true;
}

template <class G>
bool modpPeerPower(kivo::array<uint8_t>& out, kivo::bytes_ref peer, kivo::bytes_ref secret) {
  typename G::element value;
  value.clear();
  if (peer.size() != G::prime_bytes || !integer::from_bytes(value.ref(), peer)) return false;
  const bool acceptable = G::is_public_value(value.ref());
  value.clear();
  return acceptable && modpPower<G>(out, peer, secret);
}

// d·G, x then y on the coordinate size.
bool curvePoint(kivo::array<uint8_t>& publicValue, kivo::bytes_ref secret, int32_t keyAgreement) {
  const ecc::curve& c = curveOf(keyAgreement);
  integer d;
  load(d, secret);
  if (!c.order->is_nonzero_element(d.limbs())) return false;
  ecc::point Q;
  c.group->multiply(Q, c.generator, d.limbs());
  integer::fill(d.limbs(), 0);
  if (Q.at_infinity) return false;
  const int32_t L = coordinateLength(keyAgreement);
  publicValue.resize(2 * L);
  integer::to_bytes(publicValue.mut().sub(0, L), Q.x.limbs());
  integer::to_bytes(publicValue.mut().sub(L, L), Q.y.limbs());
  return true;
}

}  // namespace

bool NetworkZrtp::publicValueOf(kivo::array<uint8_t>& publicValue, kivo::bytes_ref secret, int32_t keyAgreement) {
  static const uint8_t two = 2;
  switch (keyAgreement) {
    case DH3k: return modpPower<kivo::math::modp::group3072>(publicValue, kivo::bytes_ref(&two, 1), secret);
    case DH2k: return modpPower<kivo::math::modp::group2048>(publicValue, kivo::bytes_ref(&two, 1), secret);
    case EC25:
    case EC38:
    case EC52: return curvePoint(publicValue, secret, keyAgreement);
    default: return false;
  }
}

bool NetworkZrtp::generateKeyPair(kivo::array<uint8_t>& secret, kivo::array<uint8_t>& publicValue,
                                  int32_t keyAgreement, int32_t cipher, const RandomSource& random) {
  const int32_t length = secretLength(keyAgreement, cipher);
  if (length == 0) return false;
  secret.resize(length);
  if (keyAgreement == DH3k || keyAgreement == DH2k) {
    random(secret.mut());
  } else {
    // d = r + 1 with r uniform below n - 2: drawn with as many bits as n
    // has and drawn again until below the bound.
    const ecc::curve& c = curveOf(keyAgreement);
    integer bound(c.order->modulus());
    integer::subtract_word(bound.limbs(), 2);
    const int32_t bits = integer::bit_length(bound.limbs());
    const int32_t topBits = bits - 8 * (length - 1);
    for (;;) {
      random(secret.mut());
      if (topBits > 0 && topBits < 8) secret[0] &= uint8_t((1u << topBits) - 1);
      integer r;
      load(r, secret);
      const bool below = integer::compare(r.limbs(), bound.limbs()) < 0;
      if (below) {
        integer::add_word(r.limbs(), 1);
        integer::to_bytes(secret.mut(), r.limbs());
      }
      integer::fill(r.limbs(), 0);
      if (below) break;
    }
  }
  if (publicValueOf(publicValue, secret, keyAgreement)) return true;
  kivo::secure_wipe(secret.data(), size_t(secret.size()));
  secret.clear();
  return false;
}

bool NetworkZrtp::computeDhResult(kivo::array<uint8_t>& result, kivo::bytes_ref secret,
                                  kivo::bytes_ref peerPublicValue, int32_t keyAgreement) {
  switch (keyAgreement) {
    case DH3k: return modpPeerPower<kivo::math::modp::group3072>(result, peerPublicValue, secret);
    case DH2k: return modpPeerPower<kivo::math::modp::group2048>(result, peerPublicValue, secret);
    case EC25:
    case EC38:
    case EC52: {
      if (peerPublicValue.size() != publicValueLength(keyAgreement)) return false;
      // The library reads the uncompressed encoding and checks that both
      // coordinates lie below p and that the point is on the curve.
      kivo::array<uint8_t> encoded;
      encoded.push_back(4);
      encoded.append(peerPublicValue);
      kivo::protected_bytes d, shared;
      d.assign(secret);
      int32_t code = 0;
      if (ecc::compute_shared_secret(code, shared, d, encoded.ref(), curveHolder(keyAgreement)) != 0) return false;
      kivo::protected_bytes::access bytes(shared);
      if (bytes.bytes().size() != dhResultLength(keyAgreement)) return false;
      result.assign(bytes.bytes());
      return true;
    }
    default: return false;
  }
}

}  // namespace Rtp::Private
