#include "kivo_protocol_tls_client_key_exchange.h"

#include <utility>

#include "kivo_asn1.h"
#include "kivo_hash_computer.h"
#include "kivo_math_prime.h"
#include "kivo_math_unbounded_unsigned_integer.h"
#include "kivo_protocol_tls_prf.h"
#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509.h"
#include "kivo_random_fortuna.h"

namespace kivo::protocol::tls {

namespace {

namespace pkc = kivo::public_key_cryptography;

struct certificate_keys {
  pkc::rsa::public_key rsa;
  pkc::ecc::key ec;
  bool has_rsa = false;
  bool has_ec = false;
};

bool read_keys(handshake::byte_view der, certificate_keys& out) {
  asn1::bytes_view in(der.data(), der.count());
  asn1::bytes_view content;
  pkc::x509::certificate cert;
  if (!asn1::read_expected_element(0x20000010, content, in) || !pkc::x509::read_certificate(cert, content)) return false;
  const auto& info = cert.tbs_certificate.subject_public_key_info;
  out.has_rsa = out.rsa.from_subject_public_key_info(info);
  if (!out.has_rsa) out.has_ec = out.ec.from_subject_public_key_info(info);
  return out.has_rsa || out.has_ec;
}

handshake::byte_view significant(const fixed_buffer& b) {
  int32_t i = 0;
  while (i < b.size && b.data[i] == 0) ++i;
  return handshake::byte_view(b.data + i, b.size - i);
}

auto_ptr<pkc::ecc::curve> load_curve(int32_t ecc_kind) {
  auto_ptr<pkc::ecc::curve> c(new pkc::ecc::curve);
  pkc::ecc::named_curves::load(*c, ecc_kind);
  return c;
}

// PKCS #1 type 1 block holding exactly `digest` after its padding.
bool pkcs1_type1_matches(handshake::bytes block, handshake::byte_view digest) {
  const int32_t k = block.size();
  if (k < digest.count() + 11 || block[0] != 0 || block[1] != 1) return false;
  int32_t i = 2;
  while (i < k && block[i] == 0xFF) ++i;
  if (i < 10 || i >= k || block[i] != 0) return false;
  return block.ref().skip(i + 1) == digest;
}

bool ecdsa_verify(const pkc::ecc::key& key, handshake::byte_view der_signature, handshake::byte_view digest) {
  asn1::bytes_view in(der_signature.data(), der_signature.count());
  asn1::bytes_view content;
  pkc::ecc::signature sig;
  if (!asn1::read_expected_element(0x20000010, content, in) || !in.empty() || !sig.read_der_content(content)) return false;
  auto_ptr<pkc::ecc::curve> c = load_curve(key.parameters.curve);
  int32_t result = 1;
  return pkc::ecc::verify(result, sig, digest, key.public_key.ref(), c) == 0;
}

using integer = math::unbounded_unsigned_integer;

integer from_bytes(handshake::byte_view b) {
  const int32_t limbs = b.count() > 4 ? (b.count() + 3) / 4 : 1;
  integer x(limbs);
  integer::from_bytes(x.limbs(), b);
  return x;
}

// Big-endian without leading zero bytes.
void to_bytes(const integer& x, handshake::bytes& out) {
  out.resize(x.count() * 4);
  integer::to_bytes(out.mut(), x.limbs());
  int32_t lead = 0;
  while (lead < out.size() && out[lead] == 0) ++lead;
  out.erase(0, lead);
}

// 1 < y < p - 1.
bool strictly_inside(const integer& y, const integer& p) {
  integer p_minus_1(p);
  p_minus_1.subtract(integer(1).assign_word(1).limbs());
  integer one(1);
  one.assign_word(1);
  return integer::compare(y.limbs(), one.limbs()) > 0 && integer::compare(y.limbs(), p_minus_1.limbs()) < 0;
}

// The DHE computation: the client's public value and the pre-master secret
// Z, or false when p or Ys is not acceptable.
bool dhe_exchange(const handshake::server_dh_params& dh, int32_t rounds, handshake::bytes& yc_out, handshake::bytes& z_out) {
  const integer p = from_bytes(dh.p);
  integer g = from_bytes(dh.g);
  integer ys = from_bytes(dh.ys);
  if (!math::prime::is_well_known_prime(p.limbs()) && rounds > 0) {
    const optional<bool> prime = math::prime::is_probable_prime(p, rounds);
    if (!prime || !*prime) return false;
  }
  if (!strictly_inside(ys, p)) return false;
  g.reduce(p);
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint8_t secret[64];
    random::fortuna::generate(array_ref<uint8_t>(secret, 64));
    integer x = from_bytes(handshake::byte_view(secret, 64));
    secure_wipe(secret, sizeof secret);
    integer yc(g);
    p.power_mod(yc, x.limbs());
    if (!strictly_inside(yc, p)) continue;
    integer z(ys);
    p.power_mod(z, x.limbs());
    to_bytes(yc, yc_out);
    to_bytes(z, z_out);
    return true;
  }
  return false;
}

}  // namespace

bool verify_server_key_exchange(const key_exchange_request& request) {
  certificate_keys keys;
  if (!read_keys(request.server_certificate, keys)) return false;
  const handshake::digitally_signed& ds = request.server_key_exchange.signature;
  uint8_t randoms[64];
  request.parameters.client_server_randoms(randoms);
  const handshake::byte_view pieces[] = {handshake::byte_view(randoms, 64), request.server_key_exchange.params_bytes};
  auto digest_of = [&](hash::algorithm a, handshake::bytes& out) {
    hash::computer h(a);
    for (const auto& p : pieces) h.put(p);
    out.assign(h.finish());
  };
  handshake::bytes digest;
  if (ds.version >= tls_1_2) {
    bool supported = false;
    for (const auto& pair : supported_signature_algorithms()) supported |= pair == ds.algorithm;
    if (!supported) return false;
    digest_of(hash_kind_from_hash_algorithm(ds.algorithm.hash), digest);
    if (ds.algorithm.signature == sig_rsa && keys.has_rsa)
      return pkc::rsa::verify_digest(ds.signature, digest, keys.rsa, hash_kind_from_hash_algorithm(ds.algorithm.hash)) ==
             pkc::rsa::verification_result::verified;
    if (ds.algorithm.signature == sig_ecdsa && keys.has_ec) return ecdsa_verify(keys.ec, ds.signature, digest);
    return false;
  }
  if (keys.has_rsa) {
    handshake::bytes md5_sha1, sha1;
    digest_of(hash::algorithm::md5, md5_sha1);
    digest_of(hash::algorithm::sha1, sha1);
    md5_sha1.append(sha1);
    const handshake::byte_view modulus = significant(keys.rsa.modulus);
    if (ds.signature.size() != modulus.count()) return false;
    handshake::bytes block(ds.signature);
    pkc::rsa::public_operation(block.mut(), keys.rsa);
    return pkcs1_type1_matches(std::move(block), md5_sha1);
  }
  digest_of(hash::algorithm::sha1, digest);
  return ecdsa_verify(keys.ec, ds.signature, digest);
}

key_exchange_result generate_final_security_parameters(const key_exchange_request& request) {
  key_exchange_result out;
  out.parameters = request.parameters;
  const alert failure = alert::fatal(alert_description::handshake_failure);
  switch (request.parameters.key_exchange) {
    case kx_rsa: {
      certificate_keys keys;
      if (!read_keys(request.server_certificate, keys) || !keys.has_rsa) {
        out.failure = failure;
        return out;
      }
      const int32_t k = significant(keys.rsa.modulus).count();
      if (k < 59) {
        out.failure = failure;
        return out;
      }
      uint8_t pre_master[48];
      const protocol_version v = handshake::version_to_wire(request.client_version, request.transport_kind);
      pre_master[0] = v.major;
      pre_master[1] = v.minor;
      random::fortuna::generate(array_ref<uint8_t>(pre_master + 2, 46));
      handshake::bytes block;
      block.resize(k);
      block[1] = 2;
      random::fortuna::generate(array_ref<uint8_t>(block.data() + 2, k - 51));
      for (int32_t i = 2; i < k - 49; ++i)
        if (block[i] == 0) block[i] = 1;
      std::memcpy(block.data() + k - 48, pre_master, 48);
      pkc::rsa::public_operation(block.mut(), keys.rsa);
      derive_master_secret(out.parameters, handshake::byte_view(pre_master, 48));
      secure_wipe(pre_master, sizeof pre_master);
      handshake::client_key_exchange::write_rsa(out.client_key_exchange, block);
      return out;
    }
    case kx_dhe_rsa: {
      handshake::bytes yc, z;
      if (!verify_server_key_exchange(request) ||
          !dhe_exchange(request.server_key_exchange.dh, request.dh_prime_test_rounds, yc, z)) {
        out.failure = failure;
        return out;
      }
      derive_master_secret(out.parameters, z);
      handshake::client_key_exchange::write_dh(out.client_key_exchange, yc);
      return out;
    }
    case kx_ecdhe_rsa:
    case kx_ecdhe_ecdsa: {
      if (!verify_server_key_exchange(request)) {
        out.failure = failure;
        return out;
      }
      const handshake::server_ecdh_params& ecdh = request.server_key_exchange.ecdh;
      const int32_t kind = ecc_curve_from_named_curve(static_cast<named_curve>(ecdh.parameters.named_curve));
      auto_ptr<pkc::ecc::curve> c = load_curve(kind);
      protected_bytes private_key, secret;
      fixed_buffer public_key;
      int32_t result = 1;
      if (pkc::ecc::generate_key_pair(result, private_key, public_key, c) != 0 ||
          pkc::ecc::compute_shared_secret(result, secret, private_key, ecdh.point, c) != 0) {
        out.failure = failure;
        return out;
      }
      {
        protected_bytes::access a(secret);
        derive_master_secret(out.parameters, a.bytes());
      }
      handshake::client_key_exchange::write_ecdh(out.client_key_exchange, public_key.ref());
      return out;
    }
    default:
      out.failure = failure;
      return out;
  }
}

void background_key_exchange::start(key_exchange_request request, callback<void(key_exchange_result)> done) {
  handle_ = launch_background_work<key_exchange_result>(
      KIVO_HERE, [request = std::move(request)]() { return generate_final_security_parameters(request); });
  handle_.set_completion(make_fun_message(KIVO_HERE, [this, done = std::move(done)]() {
    key_exchange_result r;
    const auto* slot = handle_.result();
    if (slot && *slot)
      r = std::move(const_cast<key_exchange_result&>(**slot));
    else
      r.failure = alert::fatal(alert_description::internal_error);
    done(std::move(r));
  }));
}

void background_key_exchange::cancel() { handle_.cancel(); }

}  // namespace kivo::protocol::tls
