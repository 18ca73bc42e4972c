#include "kivo_public_key_cryptography_rsa.h"

#include <cstring>
#include <utility>

#include "kivo_crypto_memory.h"
#include "kivo_math_montgomery.h"
#include "kivo_math_prime.h"
#include "kivo_math_unbounded_unsigned_integer.h"
#include "kivo_memory.h"
#include "kivo_public_key_cryptography_x509.h"
#include "kivo_random_fortuna.h"

namespace kivo::public_key_cryptography::rsa {

namespace oids = object_identifiers;
using bytes_view = array_const_ref<uint8_t>;
using math::montgomery;
using math::unbounded_unsigned_integer;

namespace {

constexpr uint32_t tag_integer = 2, tag_sequence = 0x20000010;

bytes_view significant(bytes_view v) {
  int32_t i = 0;
  while (i < v.count() && v[i] == 0) ++i;
  return v.skip(i);
}

void swap_buffers(fixed_buffer& a, fixed_buffer& b) noexcept {
  std::swap(a.size, b.size);
  std::swap(a.data, b.data);
}

void append_integer(string& out, bytes_view magnitude) {
  asn1::append_tag(out, tag_integer);
  asn1::append_uint16_be(out, 0);
  const int32_t at = out.size();
  asn1::append_integer_content(out, magnitude);
  asn1::patch_length(out, at);
}

void append_protected_integer(string& out, const protected_bytes& number) {
  protected_bytes::access open(number);
  append_integer(out, open.bytes());
}

// --------------------------------------------------------- digest table

struct digest_kind {
  hash::algorithm algorithm;
  int32_t digest_bytes;
  const object_identifier_constant& digest_oid;
  const object_identifier_constant& signature_oid;
};

const digest_kind digest_kinds[] = {
    {hash::algorithm::md5, 16, oids::id_md5, oids::md5_with_rsa_encryption},
    {hash::algorithm::sha1, 20, oids::id_sha1, oids::sha1_with_rsa_encryption},
    {hash::algorithm::sha224, 28, oids::id_sha224, oids::sha224_with_rsa_encryption},
    {hash::algorithm::sha256, 32, oids::id_sha256, oids::sha256_with_rsa_encryption},
    {hash::algorithm::sha384, 48, oids::id_sha384, oids::sha384_with_rsa_encryption},
    {hash::algorithm::sha512, 64, oids::id_sha512, oids::sha512_with_rsa_encryption},
};

const digest_kind* kind_of(hash::algorithm a) {
  for (const digest_kind& k : digest_kinds)
    if (k.algorithm == a) return &k;
  return nullptr;
}

// The DER DigestInfo up to the digest octets: SEQUENCE { SEQUENCE { OID,
// NULL when `with_null` }, OCTET STRING header }. The standard form carries
// the NULL; some signers leave the parameters out.
int32_t digest_info_prefix(uint8_t* out, const digest_kind& k, bool with_null) {
  uint8_t oid[16];
  string content;
  asn1::append_oid_content(content, k.digest_oid.arcs());
  const int32_t oid_len = content.size();
  std::memcpy(oid, content.data(), size_t(oid_len));
  const int32_t algorithm_len = 2 + oid_len + (with_null ? 2 : 0);
  int32_t n = 0;
  out[n++] = 0x30;
  out[n++] = uint8_t(2 + algorithm_len + 2 + k.digest_bytes);
  out[n++] = 0x30;
  out[n++] = uint8_t(algorithm_len);
  out[n++] = 0x06;
  out[n++] = uint8_t(oid_len);
  std::memcpy(out + n, oid, size_t(oid_len));
  n += oid_len;
  if (with_null) {
    out[n++] = 0x05;
    out[n++] = 0x00;
  }
  out[n++] = 0x04;
  out[n++] = uint8_t(k.digest_bytes);
  return n;
}

// EMSA-PKCS1-v1_5 block of k bytes around prefix and digest; false when k
// is too short.
bool encode_block(array<uint8_t>& em, int32_t k, bytes_view prefix, bytes_view digest) {
  const int32_t t_len = prefix.count() + digest.count();
  if (k < t_len + 11) return false;
  em.clear();
  em.resize(k, 0xFF);
  em[0] = 0x00;
  em[1] = 0x01;
  em[k - t_len - 1] = 0x00;
  std::memcpy(em.data() + k - t_len, prefix.data(), size_t(prefix.count()));
  if (digest.count()) std::memcpy(em.data() + k - digest.count(), digest.data(), size_t(digest.count()));
  return true;
}

// The algorithm identifier a DigestInfo names, as its reader gives it.
void report_digest_algorithm(algorithm_identifier& out, const digest_kind& k, bool with_null) {
  out.object_identifier.assign(k.digest_oid.arcs());
  static const uint8_t null_der[2] = {0x05, 0x00};
  out.parameters = with_null ? bytes_view(null_der, 2) : bytes_view();
}

// Classifies a block that is none of the accepted encodings: a well-formed
// EMSA-PKCS1-v1_5 DigestInfo naming an algorithm outside the six is
// reported as unsupported (with its identifier); anything else, including
// a supported identifier with parameters other than absent or NULL, is a
// bad encoding. Never used to accept a signature.
verification_result classify_refused(bytes_view em, algorithm_identifier& digest_algorithm) {
  if (em.count() < 11 || em[0] != 0 || em[1] != 1) return verification_result::bad_encoding;
  int32_t i = 2;
  while (i < em.count() && em[i] == 0xFF) ++i;
  if (i - 2 < 8 || i >= em.count() || em[i] != 0) return verification_result::bad_encoding;
  bytes_view rest = em.skip(i + 1), info, digest;
  algorithm_identifier named;
  if (!asn1::read_expected_element(tag_sequence, info, rest) || !rest.empty() || !named.read(info) ||
      !asn1::read_expected_element(4, digest, info) || !info.empty())
    return verification_result::bad_encoding;
  for (const digest_kind& k : digest_kinds)
    if (k.digest_oid.matches(named.object_identifier.ref())) return verification_result::bad_encoding;
  digest_algorithm = std::move(named);
  return verification_result::unsupported_digest;
}

// Which supported encoding the block claims: the digest kind and whether its
// parameters hold the NULL, found by the DigestInfo prefix at the place its
// length implies. Only the public block is examined.
const digest_kind* claimed_kind(bytes_view em, bool& with_null) {
  uint8_t prefix[32];
  for (const digest_kind& k : digest_kinds) {
    for (bool null_form : {true, false}) {
      const int32_t n = digest_info_prefix(prefix, k, null_form);
      const int32_t t_len = n + k.digest_bytes;
      if (em.count() < t_len + 11) continue;
      if (std::memcmp(em.data() + em.count() - t_len, prefix, size_t(n)) == 0) {
        with_null = null_form;
        return &k;
      }
    }
  }
  return nullptr;
}

// Steps shared by both verifiers up to the recovered block.
verification_result recover_block(const public_key& key, bytes_view signature, array<uint8_t>& em) {
  const bytes_view n = significant(key.modulus.ref()), s = significant(signature);
  if (s.count() > n.count() || (s.count() == n.count() && std::memcmp(s.data(), n.data(), size_t(n.count())) >= 0))
    return verification_result::not_verified;
  em.assign(signature);
  public_operation(em.mut(), key);
  if (em.size() < 11 || em.size() != n.count()) return verification_result::bad_encoding;
  return verification_result::verified;
}

// Compares the whole recovered block with the expected encoding of the
// digest, in constant time: the part before the digest decides between a bad
// encoding and a wrong digest.
verification_result compare_block(bytes_view em, const digest_kind& k, bool with_null, bytes_view digest) {
  if (digest.count() != k.digest_bytes) return verification_result::not_verified;
  uint8_t prefix[32];
  const int32_t n = digest_info_prefix(prefix, k, with_null);
  array<uint8_t> expected;
  if (!encode_block(expected, em.count(), bytes_view(prefix, n), digest)) return verification_result::bad_encoding;
  const int32_t head = em.count() - k.digest_bytes;
  const bool head_ok = constant_time_equal(em.data(), expected.data(), size_t(head));
  const bool digest_ok = constant_time_equal(em.data() + head, expected.data() + head, size_t(k.digest_bytes));
  if (!head_ok) return verification_result::bad_encoding;
  return digest_ok ? verification_result::verified : verification_result::not_verified;
}

}  // namespace

// ============================================================ public key

void public_key::swap(public_key& other) noexcept {
  swap_buffers(modulus, other.modulus);
  swap_buffers(public_exponent, other.public_exponent);
}

bool public_key::from_subject_public_key_info(const x509::subject_public_key_info& info) {
  if (!info.algorithm.is(oids::rsa_encryption) || info.public_key.padding_bit_count != 0) return false;
  bytes_view data = info.public_key.data.ref(), seq, n, e;
  if (!asn1::read_expected_element(tag_sequence, seq, data) || !asn1::read_expected_element(tag_integer, n, seq) ||
      !asn1::read_expected_element(tag_integer, e, seq) || !seq.empty())
    return false;
  public_key fresh;
  fresh.modulus = n;
  fresh.public_exponent = e;
  swap(fresh);
  return true;
}

void public_key::to_subject_public_key_info(x509::subject_public_key_info& out) const {
  x509::subject_public_key_info fresh;
  fresh.algorithm.object_identifier.assign(oids::rsa_encryption.arcs());
  static const uint8_t null_der[2] = {0x05, 0x00};
  fresh.algorithm.parameters = bytes_view(null_der, 2);
  string der;
  asn1::append_tag(der, tag_sequence);
  asn1::append_uint16_be(der, 0);
  const int32_t at = der.size();
  append_integer(der, modulus.ref());
  append_integer(der, public_exponent.ref());
  asn1::patch_length(der, at);
  fresh.public_key.padding_bit_count = 0;
  fresh.public_key.data.assign(as_bytes(der.ref()));
  out.swap(fresh);
}

// =========================================================== private key

void private_key::swap(private_key& other) noexcept {
  public_key::swap(other);
  private_exponent.swap(other.private_exponent);
  prime1.swap(other.prime1);
  prime2.swap(other.prime2);
  exponent1.swap(other.exponent1);
  exponent2.swap(other.exponent2);
  coefficient.swap(other.coefficient);
  other_prime_infos.swap(other.other_prime_infos);
}

void private_key::write_der_content(string& out) const {
  static const uint8_t version[3] = {0x02, 0x01, 0x00};
  out.append(as_text(bytes_view(version, 3)));
  append_integer(out, modulus.ref());
  append_integer(out, public_exponent.ref());
  append_protected_integer(out, private_exponent);
  append_protected_integer(out, prime1);
  append_protected_integer(out, prime2);
  append_protected_integer(out, exponent1);
  append_protected_integer(out, exponent2);
  append_protected_integer(out, coefficient);
}

bool private_key::read_der_content(array_const_ref<uint8_t>& in) {
  private_key fresh;
  bytes_view p = in;
  uint32_t version = 0;
  if (!asn1::read_uint32(version, tag_integer, p, &p)) return false;
  if (!asn1::read_bytes(fresh.modulus, tag_integer, p, &p) ||
      !asn1::read_bytes(fresh.public_exponent, tag_integer, p, &p))
    return false;
  protected_bytes* secrets[6] = {&fresh.private_exponent, &fresh.prime1,    &fresh.prime2,
                                 &fresh.exponent1,        &fresh.exponent2, &fresh.coefficient};
  for (protected_bytes* number : secrets)
    if (!asn1::read_protected_bytes(*number, tag_integer, p, &p)) return false;
  if (version == 0) {
    if (!p.empty()) return false;
  } else if (!p.empty()) {
    bytes_view infos;
    if (!asn1::read_expected_element(tag_sequence, infos, p) || !p.empty() || infos.empty()) return false;
    while (!infos.empty()) {
      bytes_view one;
      if (!asn1::read_expected_element(tag_sequence, one, infos)) return false;
      other_prime_info& info = fresh.other_prime_infos.emplace_back();
      if (!asn1::read_protected_bytes(info.prime, tag_integer, one, &one) ||
          !asn1::read_protected_bytes(info.exponent, tag_integer, one, &one) ||
          !asn1::read_protected_bytes(info.coefficient, tag_integer, one, &one) || !one.empty())
        return false;
    }
  }
  swap(fresh);
  in = p;
  return true;
}

bool private_key::from_private_key_info(const private_key_info& info) {
  if (!info.algorithm.is(oids::rsa_encryption)) return false;
  protected_bytes::access open(info.private_key);
  bytes_view der = open.bytes(), content;
  return asn1::read_expected_element(tag_sequence, content, der) && read_der_content(content);
}

// ======================================================== raw operations

array_ref<uint8_t> public_operation(array_ref<uint8_t> bytes, array_const_ref<uint8_t> modulus,
                                    array_const_ref<uint8_t> exponent) {
  montgomery m;
  if (m.init(modulus)) {
    array<montgomery::limb> x;
    m.from_bytes(x, bytes);
    m.power(x, exponent, false);
    m.to_bytes(bytes, x);
    return bytes;
  }
  // An even modulus (no valid key has one): the plain method.
  const bytes_view n = significant(modulus);
  if (n.empty()) return bytes;
  unbounded_unsigned_integer mod((n.count() + 3) / 4), base((bytes.count() + 3) / 4 + 1),
      e((exponent.count() + 3) / 4 + 1);
  unbounded_unsigned_integer::from_bytes(mod.limbs(), n);
  unbounded_unsigned_integer::from_bytes(base.limbs(), bytes);
  unbounded_unsigned_integer::from_bytes(e.limbs(), exponent);
  base.reduce(mod);
  mod.power_mod(base, e.limbs());
  unbounded_unsigned_integer::to_bytes(bytes, base.limbs());
  return bytes;
}

array_ref<uint8_t> public_operation(array_ref<uint8_t> bytes, const public_key& key) {
  return public_operation(bytes, key.modulus.ref(), key.public_exponent.ref());
}

namespace {

using limb = montgomery::limb;
using u128 = unsigned __int128;

int32_t bit_length(bytes_view v) {
  v = significant(v);
  return v.empty() ? 0 : 8 * v.count() - __builtin_clz(uint32_t(v[0])) + 24;
}

// x := v mod m: by Montgomery reduction when v is known to lie below m R
// (always so for the values of a key whose primes have the same width:
// the primes are secret, a division by one would leak through its timing),
// else by long division.
void reduce(const montgomery& m, array<limb>& x, bytes_view v, bool below_m_r) {
  if (below_m_r && m.reduce_wide(x, v)) return;
  m.from_bytes(x, v);
}

// Whether every value of `v_bits` bits lies below m R.
bool bits_below(const montgomery& m, int32_t m_bits, int32_t v_bits) {
  return v_bits <= 64 * m.limb_count() + m_bits - 1;
}

// Bytes (right-aligned, zero-padded) of `n` limbs.
void limbs_to_bytes(array_ref<uint8_t> out, const limb* x, int32_t n) {
  const int32_t total = out.count();
  for (int32_t k = 0; k < total; ++k) {
    const int32_t li = k / 8;
    out[total - 1 - k] = li < n ? uint8_t(x[li] >> (8 * (k % 8))) : 0;
  }
}

// The CRT private operation: m1 = c^dp mod p, m2 = c^dq mod q,
// h = (m1 - m2) qInv mod p, m = m2 + q h, all in fixed widths set by the
// primes' lengths. `below_pq`: the caller reduced the input modulo p q.
// False, the bytes untouched, when a prime is zero or even (no key has
// one).
bool crt_operation(array_ref<uint8_t> bytes, bool below_pq, array_const_ref<uint8_t> p,
                   array_const_ref<uint8_t> q, array_const_ref<uint8_t> dp, array_const_ref<uint8_t> dq,
                   array_const_ref<uint8_t> qinv) {
  montgomery mp, mq;
  if (!mp.init(p) || !mq.init(q)) return false;
  const int32_t p_bits = bit_length(p), q_bits = bit_length(q);
  array<limb> m1, m2, h, t;
  const int32_t n = mp.limb_count(), nq = mq.limb_count();
  // c < p q < p R when q fits p's width, and the other way round.
  const int32_t input_bits = 8 * bytes.count();
  reduce(mp, m1, bytes, below_pq ? q_bits <= 64 * n : bits_below(mp, p_bits, input_bits));
  mp.power(m1, dp, true);
  reduce(mq, m2, bytes, below_pq ? p_bits <= 64 * nq : bits_below(mq, q_bits, input_bits));
  mq.power(m2, dq, true);
  // h = (m1 - m2) qInv mod p, with m2 (below q) reduced modulo p first.
  array<uint8_t> scratch;
  scratch.resize(nq * 8);
  mq.to_bytes(scratch.mut(), m2);
  reduce(mp, t, scratch.ref(), bits_below(mp, p_bits, q_bits));
  h.resize(n);
  limb borrow = 0;
  for (int32_t j = 0; j < n; ++j) {
    const u128 d = u128(m1[j]) - t[j] - borrow;
    h[j] = limb(d);
    borrow = limb(d >> 64) & 1;
  }
  // Add p back when the difference went negative, without a branch.
  const limb mask = limb(0) - borrow;
  limb carry = 0;
  for (int32_t j = 0; j < n; ++j) {
    const u128 s = u128(h[j]) + (mp.modulus()[j] & mask) + carry;
    h[j] = limb(s);
    carry = limb(s >> 64);
  }
  reduce(mp, t, qinv, bits_below(mp, p_bits, 8 * qinv.count()));
  mp.to_montgomery(t.data());
  mp.multiply(h.data(), h.data(), t.data());  // plain h times Montgomery qInv: plain product
  // m = m2 + q h in n + nq limbs: a schoolbook product with no early exit.
  array<limb> m;
  m.resize(n + nq + 1);
  const limb* ql = mq.modulus();
  for (int32_t i = 0; i < n; ++i) {
    limb c = 0;
    for (int32_t j = 0; j < nq; ++j) {
      const u128 x = u128(h[i]) * ql[j] + m[i + j] + c;
      m[i + j] = limb(x);
      c = limb(x >> 64);
    }
    m[i + nq] = c;
  }
  carry = 0;
  for (int32_t j = 0; j < n + nq; ++j) {
    const u128 x = u128(m[j]) + (j < nq ? m2[j] : 0) + carry;
    m[j] = limb(x);
    carry = limb(x >> 64);
  }
  limbs_to_bytes(bytes, m.data(), n + nq);
  return true;
}

// The private operation with base blinding and a check of the result:
// c' = c r^e for a fresh random r, s' = CRT(c') = s r, s = s' r^-1, and s
// only when s^e = c. r^-1 comes from the inverse of r u (u random too), so
// the variable-time inversion sees a value unrelated to r. False, the
// bytes untouched, when the primes cannot be used or the check fails (a
// fault in the computation would otherwise hand out a multiple of one
// prime). A key without its public half takes the unblinded operation.
bool private_operation_with(array_ref<uint8_t> bytes, const private_key& key) {
  protected_bytes::access p(key.prime1), q(key.prime2), dp(key.exponent1), dq(key.exponent2),
      qinv(key.coefficient);
  montgomery mn;
  const bytes_view e = significant(key.public_exponent.ref());
  if (e.empty() || !mn.init(key.modulus.ref()))
    return crt_operation(bytes, false, p.bytes(), q.bytes(), dp.bytes(), dq.bytes(), qinv.bytes());
  const int32_t nl = mn.limb_count(), nb = mn.byte_count();
  const bytes_view modulus = significant(key.modulus.ref());
  unbounded_unsigned_integer n_minus_2((nb + 3) / 4);
  unbounded_unsigned_integer::from_bytes(n_minus_2.limbs(), modulus);
  unbounded_unsigned_integer::subtract_word(n_minus_2.limbs(), 2);
  array<limb> c, r, u, x, y;
  mn.from_bytes(c, bytes);  // c mod N: a division by the public modulus
  array<uint8_t> block;
  block.resize(nb);
  // r and u uniform in [1, N - 1].
  auto draw = [&](array<limb>& out) {
    unbounded_unsigned_integer v;
    math::random::integer::draw_in_place(&kivo::random::fortuna::generate, v, n_minus_2);
    v.add(1u);
    unbounded_unsigned_integer::to_bytes(block.mut(), v.limbs());
    mn.reduce_wide(out, block.ref());
  };
  for (int attempt = 0; attempt < 8; ++attempt) {
    draw(r);
    draw(u);
    // (r u)^-1; r shares a factor with N only by a negligible chance.
    mn.to_montgomery(u.data());
    y = r;
    mn.multiply(y.data(), y.data(), u.data());
    if (!mn.invert_variable_time(y)) continue;
    mn.multiply(y.data(), y.data(), u.data());  // (r u)^-1 u = r^-1, plain
    // c' = c r^e.
    x = r;
    mn.power(x, e, false);
    mn.to_montgomery(x.data());
    mn.multiply(x.data(), x.data(), c.data());
    mn.to_bytes(block.mut(), x);
    if (!crt_operation(block.mut(), true, p.bytes(), q.bytes(), dp.bytes(), dq.bytes(), qinv.bytes()))
      return false;
    // s = s' r^-1.
    mn.reduce_wide(x, block.ref());
    mn.to_montgomery(y.data());
    mn.multiply(x.data(), x.data(), y.data());
    // s^e = c, compared over every limb.
    y = x;
    mn.power(y, e, false);
    limb differ = 0;
    for (int32_t j = 0; j < nl; ++j) differ |= y[j] ^ c[j];
    if (differ != 0) return false;
    mn.to_bytes(bytes, x);
    return true;
  }
  return false;
}

}  // namespace

array_ref<uint8_t> private_operation_crt(array_ref<uint8_t> bytes, array_const_ref<uint8_t> p,
                                         array_const_ref<uint8_t> q, array_const_ref<uint8_t> dp,
                                         array_const_ref<uint8_t> dq, array_const_ref<uint8_t> qinv) {
  // No public half here: neither blinding nor the check, as the caller
  // asked for the bare operation.
  crt_operation(bytes, false, p, q, dp, dq, qinv);
  return bytes;
}

array_ref<uint8_t> private_operation(array_ref<uint8_t> bytes, const private_key& key) {
  private_operation_with(bytes, key);
  return bytes;
}

// ============================================================ signatures

array<uint8_t> sign_digest_info(const private_key& key, array_const_ref<uint8_t> digest_info_prefix,
                                array_const_ref<uint8_t> digest) {
  array<uint8_t> em;
  if (!encode_block(em, significant(key.modulus.ref()).count(), digest_info_prefix, digest)) return em;
  // A key whose primes cannot be used gives no signature rather than the
  // unsigned encoding.
  if (!private_operation_with(em.mut(), key)) em.clear();
  return em;
}

array<uint8_t> sign_digest(const private_key& key, array_const_ref<uint8_t> digest, hash::algorithm algorithm) {
  const digest_kind* k = kind_of(algorithm);
  if (!k || digest.count() != k->digest_bytes) return array<uint8_t>();
  uint8_t prefix[32];
  const int32_t n = digest_info_prefix(prefix, *k, true);
  return sign_digest_info(key, bytes_view(prefix, n), digest);
}

namespace {
array<uint8_t> sign_data(const private_key& key, array_const_ref<uint8_t> data, hash::algorithm a) {
  hash::computer h(a);
  h.put(data);
  const bytes_view d = h.finish();
  uint8_t digest[64];
  std::memcpy(digest, d.data(), size_t(d.count()));
  array<uint8_t> signature = sign_digest(key, bytes_view(digest, d.count()), a);
  secure_wipe(digest, sizeof(digest));
  return signature;
}
}  // namespace

array<uint8_t> sign_sha1(const private_key& key, array_const_ref<uint8_t> data) {
  return sign_data(key, data, hash::algorithm::sha1);
}

array<uint8_t> sign_sha256(const private_key& key, array_const_ref<uint8_t> data) {
  return sign_data(key, data, hash::algorithm::sha256);
}

verification_result verify(const public_key& key, const algorithm_identifier* signature_algorithm,
                           array_const_ref<uint8_t> signature, const array_const_ref<uint8_t>* data_pieces,
                           int piece_count, algorithm_identifier& digest_algorithm) {
  array<uint8_t> em;
  verification_result r = recover_block(key, signature, em);
  if (r != verification_result::verified) return r;
  bool with_null = false;
  const digest_kind* k = claimed_kind(em.ref(), with_null);
  if (!k) return classify_refused(em.ref(), digest_algorithm);
  report_digest_algorithm(digest_algorithm, *k, with_null);
  hash::computer h(k->algorithm);
  for (int i = 0; i < piece_count; ++i) h.put(data_pieces[i]);
  const bytes_view digest = h.finish();
  r = compare_block(em.ref(), *k, with_null, digest);
  if (r != verification_result::verified) return r;
  if (signature_algorithm && !k->signature_oid.matches(signature_algorithm->object_identifier.ref()))
    return verification_result::not_verified;
  return verification_result::verified;
}

verification_result verify(const public_key& key, const algorithm_identifier* signature_algorithm,
                           array_const_ref<uint8_t> signature, const array_const_ref<uint8_t>* data_pieces,
                           int piece_count) {
  algorithm_identifier scratch;
  return verify(key, signature_algorithm, signature, data_pieces, piece_count, scratch);
}

verification_result verify_digest(array_const_ref<uint8_t> signature, array_const_ref<uint8_t> digest,
                                  const public_key& key, hash::algorithm algorithm) {
  array<uint8_t> em;
  verification_result r = recover_block(key, signature, em);
  if (r != verification_result::verified) return r;
  bool with_null = false;
  const digest_kind* k = claimed_kind(em.ref(), with_null);
  algorithm_identifier named;
  if (!k) return classify_refused(em.ref(), named);
  r = compare_block(em.ref(), *k, with_null, digest);
  if (r != verification_result::verified) return r;
  if (k->algorithm != algorithm) return verification_result::unsupported_digest;
  return verification_result::verified;
}

// ======================================================= key generation

namespace {

// Big-endian in exactly as many bytes as the value needs (wiped when dropped).
array<uint8_t> minimal_bytes(const unbounded_unsigned_integer& v) {
  array<uint8_t> bytes;
  bytes.resize((unbounded_unsigned_integer::bit_length(v.limbs()) + 7) / 8);
  unbounded_unsigned_integer::to_bytes(bytes.mut(), v.limbs());
  return bytes;
}

void store(fixed_buffer& out, const unbounded_unsigned_integer& v) { out = minimal_bytes(v).ref(); }
void store(protected_bytes& out, const unbounded_unsigned_integer& v) { out.assign(minimal_bytes(v).ref()); }

void fortuna_fill(array_ref<uint8_t> out) { kivo::random::fortuna::generate(out); }

// 2^bits as an integer.
unbounded_unsigned_integer power_of_two(int32_t bits) {
  unbounded_unsigned_integer v(bits / 32 + 1);
  v.limbs()[0] = uint32_t(1) << (bits % 32);
  return v;
}

}  // namespace

bool generate_key(private_key& key, int bits, int e, const callback<bool()>& cancel) {
  const int32_t c = int32_t(int64_t(43) * bits / 83);
  if (c <= bits - c) return false;
  // No prime p has gcd(p - 1, e) = 1 for an even e (or e = 0): the search
  // would never end.
  if (e < 3 || (e & 1) == 0) return false;
  unbounded_unsigned_integer exponent;
  exponent.assign_word(uint32_t(e));
  unbounded_unsigned_integer low1 = power_of_two(c - 1), high1 = power_of_two(c);
  high1.subtract(unbounded_unsigned_integer().assign_word(1).limbs());
  unbounded_unsigned_integer p, q;
  if (!math::prime::random::draw_in_place_with_relative_prime_constraint(fortuna_fill, p, low1, high1, exponent,
                                                                         cancel))
    return false;
  // Q in [2^(bits-1) / P + 1, 2^bits / P], so that P Q has exactly `bits` bits.
  unbounded_unsigned_integer low2 = power_of_two(bits - 1), high2 = power_of_two(bits);
  {
    unbounded_unsigned_integer d(p);
    low2.divide_by(d.limbs());
    unbounded_unsigned_integer d2(p);
    high2.divide_by(d2.limbs());
  }
  low2.add(uint32_t(1));
  if (!math::prime::random::draw_in_place_with_relative_prime_constraint(fortuna_fill, q, low2, high2, exponent,
                                                                         cancel))
    return false;
  if (unbounded_unsigned_integer::compare(p.limbs(), q.limbs()) < 0) p.swap(q);
  private_key fresh;
  store(fresh.prime1, p);
  store(fresh.prime2, q);
  unbounded_unsigned_integer n(p);
  n.multiply(q.limbs());
  store(fresh.modulus, n);
  unbounded_unsigned_integer q_inv(q);
  q_inv.inverse_mod(p.limbs());
  store(fresh.coefficient, q_inv);
  // lambda = (p - 1)(q - 1) / gcd(p - 1, q - 1).
  unbounded_unsigned_integer p1(p), q1(q);
  p1.subtract(unbounded_unsigned_integer().assign_word(1).limbs());
  q1.subtract(unbounded_unsigned_integer().assign_word(1).limbs());
  unbounded_unsigned_integer g(p1);
  g.gcd(static_cast<const unbounded_unsigned_integer&>(q1));
  unbounded_unsigned_integer lambda(p1);
  lambda.multiply(q1.limbs());
  lambda.divide_by(g.limbs());
  store(fresh.public_exponent, exponent);
  unbounded_unsigned_integer d(exponent);
  d.inverse_mod(lambda.limbs());
  store(fresh.private_exponent, d);
  unbounded_unsigned_integer dp(d), dq(d);
  dp.reduce(p1);
  dq.reduce(q1);
  store(fresh.exponent1, dp);
  store(fresh.exponent2, dq);
  key.swap(fresh);
  return true;
}

}  // namespace kivo::public_key_cryptography::rsa
