#include "kivo_protocol_tls_public_key_cryptography.h"

#include <cstring>
#include <utility>

#include "kivo_asn1.h"
#include "kivo_crypto_memory.h"
#include "kivo_hash_computer.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "kivo_math_montgomery.h"
#include "kivo_math_prime.h"
#include "kivo_math_unbounded_unsigned_integer.h"
#include "kivo_memory.h"
#include "kivo_protected_bytes.h"
#include "kivo_protected_memory.h"
#include "kivo_protocol_tls_ephemeral_private_key.h"
#include "kivo_protocol_tls_handshake_transport.h"
#include "kivo_protocol_tls_prf.h"
#include "kivo_public_key_cryptography.h"
#include "kivo_random_fortuna.h"

namespace kivo::protocol::tls {

namespace pkc = kivo::public_key_cryptography;
using bytes_view = array_const_ref<uint8_t>;

namespace {

constexpr uint32_t tag_sequence = 0x20000010;
constexpr alert handshake_failure = alert::fatal(alert_description::handshake_failure);

// Wipes a buffer when the scope ends, also on an exception.
struct wipe_on_exit {
  void* p;
  size_t n;
  ~wipe_on_exit() { secure_wipe(p, n); }
};

bytes_view significant(bytes_view v) noexcept {
  int32_t i = 0;
  while (i < v.count() && v[i] == 0) ++i;
  return v.skip(i);
}

// Big-endian magnitudes: -1, 0, 1.
int compare_magnitudes(bytes_view a, bytes_view b) noexcept {
  a = significant(a);
  b = significant(b);
  if (a.count() != b.count()) return a.count() < b.count() ? -1 : 1;
  const int c = a.count() ? std::memcmp(a.data(), b.data(), size_t(a.count())) : 0;
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// 1 < y < p - 1 for an odd p.
bool is_inner_value(bytes_view y, bytes_view p) {
  static const uint8_t one[1] = {1};
  if (compare_magnitudes(y, bytes_view(one, 1)) <= 0) return false;
  array<uint8_t> p_minus_one(p);
  if (p_minus_one.empty()) return false;
  p_minus_one.mut()[p_minus_one.size() - 1] = uint8_t(p_minus_one.back() - 1);
  return compare_magnitudes(y, p_minus_one.ref()) < 0;
}

// base ^ exponent mod p into out (p's length, then leading zeros dropped);
// false for an even or empty modulus.
bool power_mod(array<uint8_t>& out, bytes_view base, bytes_view exponent, bytes_view p) {
  math::montgomery m;
  if (!m.init(p)) return false;
  array<math::montgomery::limb> x;
  m.from_bytes(x, base);
  m.power(x, exponent, true);
  out.resize(p.count());
  m.to_bytes(out.mut(), x);
  const int32_t zeros = out.count() - significant(out.ref()).count();
  out.replace(0, zeros, 0, 0);
  secure_wipe(x.mut().data(), size_t(x.size()) * sizeof(math::montgomery::limb));
  return true;
}

void random_bytes(array_ref<uint8_t> out) { random::fortuna::generate(out); }

void derive(security_parameters& parameters, bytes_view pre_master) { derive_master_secret(parameters, pre_master); }

bool read_sequence(bytes_view der, bytes_view& content) {
  bytes_view in = der;
  return asn1::read_expected_element(tag_sequence, content, in) && in.empty();
}

// An ECDSA-Sig-Value SEQUENCE in DER.
array<uint8_t> ecdsa_signature_der(const pkc::ecc::signature& s) {
  string der;
  asn1::append_tag(der, tag_sequence);
  asn1::append_uint16_be(der, 0);
  const int32_t start = der.size();
  s.write_der_content(der);
  asn1::patch_length(der, start);
  return array<uint8_t>(bytes_view(reinterpret_cast<const uint8_t*>(der.view().data()), der.size()));
}

template <class Feed>
array<uint8_t> digest_of(hash::algorithm kind, Feed& feed) {
  hash::computer c(kind);
  feed(c);
  const bytes_view d = c.finish();
  return array<uint8_t>(d);
}

constexpr uint8_t certificate_types[] = {64, 1};

// The prime of a curve, big-endian.
array<uint8_t> ecc_prime(const pkc::ecc::curve& c) {
  array<uint8_t> out;
  if (!c.group) return out;
  const math::unbounded_unsigned_integer& p = c.group->modulus();
  out.resize((math::unbounded_unsigned_integer::bit_length(p.limbs()) + 7) / 8);
  math::unbounded_unsigned_integer::to_bytes(out.mut(), p.limbs());
  return out;
}

void add_hex(incident::report& r, const char* name, bytes_view value) {
  string text;
  append_hex(text, value, false);
  r.add_field(name, string_ref(text));
}

// Only public values: digests, the signature and the modulus or prime.
void log_signature(const signature& out, std::initializer_list<std::pair<const char*, bytes_view>> fields) {
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::protocol::tls::private_certificate::sign_digest");
    const signature_algorithm_text_type algorithm = signature_algorithm_text(out.algorithm.signature);
    r.add_field("Algorithm", string_ref(algorithm.c_str(), algorithm.length()));
    for (const auto& f : fields) add_hex(r, f.first, f.second);
  }
}

}  // namespace

array_const_ref<uint8_t> supported_certificate_types() noexcept { return bytes_view(certificate_types, 2); }

// ---------------------------------------------------------------------------
// Private certificate

private_certificate::private_certificate(const shared_ptr<pkc::pem::binary_data>& pem)
    : private_certificate(pem ? pem->ref() : array_const_ref<pkc::pem::block>()) {}

private_certificate::private_certificate(array_const_ref<pkc::pem::block> blocks) {
  private_certificate read;
  for (const pkc::pem::block& b : blocks) {
    if (pkc::pem::has_label(b, "CERTIFICATE")) {
      read.chain.push_back(b.data);
      continue;
    }
    if (read.has_rsa_key || read.has_ec_key) continue;
    bytes_view content;
    if (pkc::pem::has_label(b, "PRIVATE KEY")) {
      pkc::private_key_info info;
      if (!read_sequence(b.data.ref(), content) || !info.read_content(content)) continue;
      pkc::rsa::private_key rsa;
      pkc::ecc::key ec;
      if (rsa.from_private_key_info(info)) {
        read.rsa_key.swap(rsa);
        read.has_rsa_key = true;
      } else if (ec.from_private_key_info(info)) {
        std::swap(read.ec_key.parameters, ec.parameters);
        std::swap(read.ec_key.public_key, ec.public_key);
        read.ec_key.private_key.swap(ec.private_key);
        read.has_ec_key = true;
      }
    } else if (pkc::pem::has_label(b, "RSA PRIVATE KEY")) {
      pkc::rsa::private_key rsa;
      if (read_sequence(b.data.ref(), content) && rsa.read_der_content(content) && content.empty()) {
        read.rsa_key.swap(rsa);
        read.has_rsa_key = true;
      }
    } else if (pkc::pem::has_label(b, "EC PRIVATE KEY")) {
      pkc::ecc::key ec;
      if (read_sequence(b.data.ref(), content) && ec.read_der_content(tag_sequence, content)) {
        std::swap(read.ec_key.parameters, ec.parameters);
        std::swap(read.ec_key.public_key, ec.public_key);
        read.ec_key.private_key.swap(ec.private_key);
        read.has_ec_key = true;
      }
    }
  }
  if (!read.chain.empty()) {
    bytes_view content;
    pkc::x509::certificate c;
    if (read_sequence(read.chain[0].ref(), content) && pkc::x509::read_certificate(c, content)) {
      read.certificate.swap(c);
      read.loaded = true;
    }
  }
  // An RSA modulus needs room for the 36-byte digest pair with padding.
  const bool rsa_ok = read.has_rsa_key && significant(read.rsa_key.modulus.ref()).count() >= 47;
  if (read.loaded && (rsa_ok || read.has_ec_key)) {
    if (!rsa_ok) read.has_rsa_key = false;
    swap(read);
  }
}

private_certificate::~private_certificate() {
  for (array<uint8_t>& der : chain) secure_wipe(der.mut().data(), size_t(der.size()));
}

void private_certificate::swap(private_certificate& other) noexcept {
  chain.swap(other.chain);
  certificate.swap(other.certificate);
  rsa_key.swap(other.rsa_key);
  std::swap(ec_key.parameters, other.ec_key.parameters);
  std::swap(ec_key.public_key, other.ec_key.public_key);
  ec_key.private_key.swap(other.ec_key.private_key);
  std::swap(loaded, other.loaded);
  std::swap(has_rsa_key, other.has_rsa_key);
  std::swap(has_ec_key, other.has_ec_key);
}

array_const_ref<signature_and_hash_algorithm> private_certificate::signature_algorithms() const noexcept {
  const array_const_ref<signature_and_hash_algorithm> all = supported_signature_algorithms();
  if (has_rsa_key) return all.sub(5, 5);
  if (has_ec_key) return all.sub(0, 5);
  return {};
}

template <class Feed>
signature private_certificate::sign_with(protocol_version version, array_const_ref<signature_and_hash_algorithm> peer,
                                         Feed&& feed) const {
  signature out;
  out.version = version;
  out.algorithm = {0, 0};
  if (version < tls_1_2) {
    if (has_rsa_key) {
      const array<uint8_t> md5 = digest_of(hash::algorithm::md5, feed);
      const array<uint8_t> sha1 = digest_of(hash::algorithm::sha1, feed);
      sign_digest(out, md5.ref(), sha1.ref());
    } else if (has_ec_key) {
      out.algorithm = {hash_sha1, sig_ecdsa};
      sign_digest(out, digest_of(hash::algorithm::sha1, feed).ref());
    }
    return out;
  }
  const array_const_ref<signature_and_hash_algorithm> ours = signature_algorithms();
  const int32_t chosen = select_signature_algorithm(ours, peer);
  if (chosen >= ours.count()) return out;
  out.algorithm = ours[chosen];
  sign_digest(out, digest_of(hash_kind_from_hash_algorithm(out.algorithm.hash), feed).ref());
  return out;
}

signature private_certificate::sign(protocol_version version, array_const_ref<signature_and_hash_algorithm> peer,
                                    const handshake::transcript& data) const {
  return sign_with(version, peer, [&](hash::computer& c) { data.feed([&](bytes_view v) { c.put(v); }); });
}

signature private_certificate::sign(protocol_version version, array_const_ref<signature_and_hash_algorithm> peer,
                                    byte_views data) const {
  return sign_with(version, peer, [&](hash::computer& c) { c.put(data); });
}

void private_certificate::sign_digest(signature& out, bytes_view md5, bytes_view sha1) const {
  const int32_t k = significant(rsa_key.modulus.ref()).count();
  if (!has_rsa_key || k < 47 || md5.count() != 16 || sha1.count() != 20) return;
  array<uint8_t> block;
  block.resize(k, 0xFF);
  block.mut()[0] = 0;
  block.mut()[1] = 1;
  block.mut()[k - 37] = 0;
  std::memcpy(block.mut().data() + k - 36, md5.data(), 16);
  std::memcpy(block.mut().data() + k - 20, sha1.data(), 20);
  pkc::rsa::private_operation(block.mut(), rsa_key);
  out.signature = std::move(block);
  log_signature(out, {{"MD5", md5}, {"SHA1", sha1}, {"Signature", out.signature.ref()},
                      {"RSA Modulus", rsa_key.modulus.ref()}});
}

void private_certificate::sign_digest(signature& out, bytes_view digest) const {
  if (out.algorithm.signature == sig_rsa && has_rsa_key) {
    out.signature = pkc::rsa::sign_digest(rsa_key, digest, hash_kind_from_hash_algorithm(out.algorithm.hash));
    log_signature(out, {{"Digest", digest}, {"Signature", out.signature.ref()}, {"RSA Modulus", rsa_key.modulus.ref()}});
  } else if (out.algorithm.signature == sig_ecdsa && has_ec_key) {
    const auto_ptr<pkc::ecc::curve> c = pkc::ecc::make_curve(ec_key.parameters);
    pkc::ecc::signature s;
    int32_t result = -1;
    pkc::ecc::sign(result, s, digest, ec_key.private_key, c);
    if (result != 0) return;
    out.signature = ecdsa_signature_der(s);
    const array<uint8_t> prime = ecc_prime(*c);
    log_signature(out, {{"Digest", digest}, {"Signature", out.signature.ref()}, {"ECC Prime", prime.ref()}});
  }
}

// ---------------------------------------------------------------------------
// Public key

bool public_key::assign_from_certificate(const pkc::x509::certificate& c) {
  pkc::rsa::public_key r;
  if (r.from_subject_public_key_info(c.tbs_certificate.subject_public_key_info)) {
    rsa.swap(r);
    has_rsa = true;
    has_ec = false;
    ec = pkc::ecc::key();
    return true;
  }
  pkc::ecc::key e;
  if (e.from_subject_public_key_info(c.tbs_certificate.subject_public_key_info)) {
    std::swap(ec.parameters, e.parameters);
    std::swap(ec.public_key, e.public_key);
    has_ec = true;
    has_rsa = false;
    pkc::rsa::public_key none;
    rsa.swap(none);
    return true;
  }
  return false;
}

template <class Feed>
bool public_key::verify_with(const signature& s, Feed&& feed) const {
  if (s.version < tls_1_2) {
    if (has_rsa) {
      const array<uint8_t> md5 = digest_of(hash::algorithm::md5, feed);
      const array<uint8_t> sha1 = digest_of(hash::algorithm::sha1, feed);
      return verify_md5_sha1(s.signature.ref(), md5.ref(), sha1.ref());
    }
    if (!has_ec) return false;
    signature pair = s;
    pair.algorithm = {hash_sha1, sig_ecdsa};
    return verify_digest(pair, digest_of(hash::algorithm::sha1, feed).ref());
  }
  bool supported = false;
  for (const signature_and_hash_algorithm& a : supported_signature_algorithms()) supported |= a == s.algorithm;
  if (!supported) return false;
  return verify_digest(s, digest_of(hash_kind_from_hash_algorithm(s.algorithm.hash), feed).ref());
}

bool public_key::verify(const signature& s, const handshake::transcript& data) const {
  return verify_with(s, [&](hash::computer& c) { data.feed([&](bytes_view v) { c.put(v); }); });
}

bool public_key::verify(const signature& s, byte_views data) const {
  return verify_with(s, [&](hash::computer& c) { c.put(data); });
}

bool public_key::verify_md5_sha1(bytes_view signature_bytes, bytes_view md5, bytes_view sha1) const {
  const int32_t n = signature_bytes.count();
  if (!has_rsa || n < 47 || md5.count() != 16 || sha1.count() != 20) return false;
  array<uint8_t> block(signature_bytes);
  wipe_on_exit guard{block.mut().data(), size_t(n)};
  pkc::rsa::public_operation(block.mut(), rsa);
  const uint8_t* b = block.data();
  uint8_t bad = uint8_t(b[0] | (b[1] ^ 1) | b[n - 37]);
  for (int32_t i = 2; i <= n - 38; ++i) bad |= uint8_t(b[i] ^ 0xFF);
  return bad == 0 && constant_time_equal(b + n - 36, md5.data(), 16) && constant_time_equal(b + n - 20, sha1.data(), 20);
}

bool public_key::verify_digest(const signature& s, bytes_view digest) const {
  if (s.algorithm.signature == sig_rsa) {
    return has_rsa && pkc::rsa::verify_digest(s.signature.ref(), digest, rsa, hash_kind_from_hash_algorithm(
                                                                                 s.algorithm.hash)) ==
                          pkc::rsa::verification_result::verified;
  }
  if (s.algorithm.signature != sig_ecdsa || !has_ec) return false;
  bytes_view content;
  pkc::ecc::signature parsed;
  if (!read_sequence(s.signature.ref(), content) || !parsed.read_der_content(content)) return false;
  const auto_ptr<pkc::ecc::curve> c = pkc::ecc::make_curve(ec.parameters);
  int32_t result = -1;
  pkc::ecc::verify(result, parsed, digest, ec.public_key.ref(), c);
  return result == 0;
}

// ---------------------------------------------------------------------------
// Signature pairs

int32_t first_common(array_const_ref<signature_and_hash_algorithm> a,
                     array_const_ref<signature_and_hash_algorithm> b) noexcept {
  for (int32_t i = 0; i < a.count(); ++i)
    for (const signature_and_hash_algorithm& x : b)
      if (a[i] == x) return i;
  return a.count();
}

int32_t select_signature_algorithm(array_const_ref<signature_and_hash_algorithm> ours,
                                   array_const_ref<signature_and_hash_algorithm> peer) noexcept {
  const int32_t i = first_common(ours, peer);
  if (i == ours.count()) return i;
  const int32_t j = first_common(peer, ours);
  auto index_in = [](array_const_ref<signature_and_hash_algorithm> list, signature_and_hash_algorithm x) {
    for (int32_t k = 0; k < list.count(); ++k)
      if (list[k] == x) return k;
    return list.count();
  };
  const int32_t sum_a = i + index_in(peer, ours[i]);
  const int32_t in_ours = index_in(ours, peer[j]);
  const int32_t sum_b = j + in_ours;
  return sum_b < sum_a ? in_ours : i;
}

// ---------------------------------------------------------------------------
// Key exchanges

alert send_premaster_rsa(int32_t protocol, protocol_version offered, security_parameters& parameters,
                         array<uint8_t>& out, const pkc::rsa::public_key& server_key) {
  const int32_t k = significant(server_key.modulus.ref()).count();
  if (k < 59) return handshake_failure;
  uint8_t pre_master[48];
  wipe_on_exit pre_guard{pre_master, sizeof(pre_master)};
  const protocol_version wire = handshake::version_to_wire(offered, protocol);
  pre_master[0] = wire.major;
  pre_master[1] = wire.minor;
  random_bytes(array_ref<uint8_t>(pre_master + 2, 46));
  array<uint8_t> block;
  block.resize(k);
  wipe_on_exit block_guard{block.mut().data(), size_t(k)};
  block.mut()[0] = 0;
  block.mut()[1] = 2;
  random_bytes(block.mut().sub(2, k - 51));
  for (int32_t i = 2; i < k - 49; ++i)
    if (block[i] == 0) block.mut()[i] = 1;
  block.mut()[k - 49] = 0;
  std::memcpy(block.mut().data() + k - 48, pre_master, 48);
  pkc::rsa::public_operation(block.mut(), server_key);
  out.assign(block.ref());
  derive(parameters, bytes_view(pre_master, 48));
  return alert::none();
}

alert receive_premaster_rsa(int32_t protocol, protocol_version client_version, security_parameters& parameters,
                            bytes_view encrypted, const private_certificate& certificate) {
  // One path whatever the input: a bad block gives a random pre-master
  // secret, so the failure shows only at Finished.
  const int32_t n = encrypted.count();
  array<uint8_t> block(encrypted);
  wipe_on_exit block_guard{block.mut().data(), size_t(n)};
  uint8_t fallback[48];
  wipe_on_exit fallback_guard{fallback, sizeof(fallback)};
  random_bytes(array_ref<uint8_t>(fallback, 48));
  uint8_t pre_master[48];
  wipe_on_exit pre_guard{pre_master, sizeof(pre_master)};
  uint32_t good = n >= 59 && certificate.has_rsa_key ? 1 : 0;
  if (good) pkc::rsa::private_operation(block.mut(), certificate.rsa_key);
  if (n >= 59) {
    const uint8_t* b = block.data();
    uint8_t bad = uint8_t(b[0] | (b[1] ^ 2) | b[n - 49]);
    uint32_t zero_seen = 0;
    for (int32_t i = 2; i <= n - 50; ++i) zero_seen |= uint32_t(b[i] == 0);
    const protocol_version v = handshake::version_from_wire(protocol_version{b[n - 48], b[n - 47]}, protocol);
    bad |= uint8_t(v != client_version);
    good &= uint32_t(bad == 0) & (zero_seen ^ 1);
  }
  const uint8_t mask = uint8_t(0 - good);
  for (int32_t i = 0; i < 48; ++i) {
    const uint8_t received = n >= 48 ? block[n - 48 + i] : 0;
    pre_master[i] = uint8_t((received & mask) | (fallback[i] & ~mask));
  }
  derive(parameters, bytes_view(pre_master, 48));
  return alert::none();
}

alert send_premaster_dhe(array<uint8_t>& out, bytes_view p, bytes_view g, bytes_view ys,
                         security_parameters& parameters, int32_t iterations) {
  p = significant(p);
  if (p.empty() || (p.back() & 1) == 0) return handshake_failure;
  math::unbounded_unsigned_integer prime((p.count() + 3) / 4);
  math::unbounded_unsigned_integer::from_bytes(prime.limbs(), p);
  if (!math::prime::is_well_known_prime(prime.limbs()) && iterations > 0) {
    if (!math::prime::is_probable_prime(prime, iterations).value()) return handshake_failure;
  }
  if (!is_inner_value(ys, p)) return handshake_failure;
  uint8_t x[64];
  wipe_on_exit x_guard{x, sizeof(x)};
  array<uint8_t> yc;
  do {
    random_bytes(array_ref<uint8_t>(x, 64));
    if (!power_mod(yc, g, bytes_view(x, 64), p)) return handshake_failure;
  } while (!is_inner_value(yc.ref(), p));
  array<uint8_t> z;
  power_mod(z, ys, bytes_view(x, 64), p);
  wipe_on_exit z_guard{z.mut().data(), size_t(z.size())};
  out = std::move(yc);
  derive(parameters, z.ref());
  return alert::none();
}

alert receive_premaster_dhe(security_parameters& parameters, bytes_view yc, server2::ephemeral_private_key& key) {
  const bytes_view p = key.p.ref();
  array<uint8_t> value(yc);
  if (!is_inner_value(value.ref(), p)) {
    // Out of range: continue with a random value so that the handshake
    // fails at Finished, not here.
    uint8_t r[32];
    wipe_on_exit r_guard{r, sizeof(r)};
    do {
      random_bytes(array_ref<uint8_t>(r, 32));
      if (!power_mod(value, key.g.ref(), bytes_view(r, 32), p)) break;
    } while (!is_inner_value(value.ref(), p));
  }
  array<uint8_t> z;
  {
    protected_memory_scope open(key.private_guard, key.private_exponent.ref());
    power_mod(z, value.ref(), key.private_exponent.ref(), p);
  }
  wipe_on_exit z_guard{z.mut().data(), size_t(z.size())};
  derive(parameters, z.ref());
  return alert::none();
}

alert send_premaster_ecdhe(security_parameters& parameters, array<uint8_t>& out, const pkc::ecc::key& server_key) {
  const auto_ptr<pkc::ecc::curve> c = pkc::ecc::make_curve(server_key.parameters);
  protected_bytes own_private;
  fixed_buffer own_public;
  int32_t result = -1;
  pkc::ecc::generate_key_pair(result, own_private, own_public, c);
  if (result != 0) return handshake_failure;
  protected_bytes secret;
  pkc::ecc::compute_shared_secret(result, secret, own_private, server_key.public_key.ref(), c);
  if (result != 0) return handshake_failure;
  out.assign(own_public.ref());
  protected_bytes::access open(secret);
  derive(parameters, open.bytes());
  return alert::none();
}

alert receive_premaster_ecdhe(security_parameters& parameters, bytes_view client_point,
                              const pkc::ecc::key& server_key) {
  const auto_ptr<pkc::ecc::curve> c = pkc::ecc::make_curve(server_key.parameters);
  protected_bytes secret;
  int32_t result = -1;
  pkc::ecc::compute_shared_secret(result, secret, server_key.private_key, client_point, c);
  if (result != 0) {
    uint8_t r[48];
    wipe_on_exit r_guard{r, sizeof(r)};
    random_bytes(array_ref<uint8_t>(r, 48));
    secret.assign(bytes_view(r, 48));
  }
  protected_bytes::access open(secret);
  derive(parameters, open.bytes());
  return alert::none();
}

}  // namespace kivo::protocol::tls

namespace kivo::public_key_cryptography::certificate_template {

array<uint8_t>& attribute(x509::relative_distinguished_name& name, const uint32_t (&type)[4]) {
  const array_const_ref<uint32_t> key(type, 4);
  const int32_t at = name.lower_bound(key);
  if (at < name.size() && array_const_ref<uint32_t>::compare(name.at_index(at).key.ref(), key) == 0)
    return name.at_index(at).value;
  return name.insert_or_assign(x509::arcs(key), array<uint8_t>());
}

void set_text(array<uint8_t>& value, string_ref text) {
  const uint32_t n = uint32_t(text.size());
  array<uint8_t> out;
  out.push_back(12);  // UTF8String
  if (n < 128) {
    out.push_back(uint8_t(n));
  } else {
    int32_t octets = 1;
    while (octets < 4 && (n >> (8 * octets)) != 0) ++octets;
    out.push_back(uint8_t(0x80 | octets));
    for (int32_t i = octets - 1; i >= 0; --i) out.push_back(uint8_t(n >> (8 * i)));
  }
  out.append(array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), int32_t(n)));
  value = std::move(out);
}

void set_extended_key_usage(x509::extended_key_usage& usage, const uint32_t (&purpose)[9], bool present) {
  const array_const_ref<uint32_t> wanted(purpose, 9);
  auto same = [&](const x509::arcs& a) { return array_const_ref<uint32_t>::compare(a.ref(), wanted) == 0; };
  if (present) {
    for (const x509::arcs& a : usage.purposes)
      if (same(a)) return;
    usage.purposes.push_back(x509::arcs(wanted));
    return;
  }
  array<x509::arcs> kept;
  for (x509::arcs& a : usage.purposes)
    if (!same(a)) kept.push_back(std::move(a));
  usage.purposes = std::move(kept);
}

}  // namespace kivo::public_key_cryptography::certificate_template
