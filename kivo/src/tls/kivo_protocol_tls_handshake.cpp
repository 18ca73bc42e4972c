#include "kivo_protocol_tls_handshake.h"

#include <utility>

#include "kivo_random_fortuna.h"
#include "kivo_time.h"

namespace kivo::protocol::tls::handshake {

namespace {

// ---- writing ----------------------------------------------------------

void put_u8(bytes& out, uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
void put_u16(bytes& out, uint32_t v) {
  put_u8(out, v >> 8);
  put_u8(out, v);
}
void put_u24(bytes& out, uint32_t v) {
  put_u8(out, v >> 16);
  put_u16(out, v);
}
void put_bytes(bytes& out, byte_view v) { out.append(v); }

void store_length(bytes& out, int32_t at, int prefix, uint32_t n) {
  for (int i = prefix - 1; i >= 0; --i, n >>= 8) out[at + i] = static_cast<uint8_t>(n);
}

// A vector written in place: the prefix is reserved, the content written by
// `body`, and the prefix filled; a content length outside [min, max] takes
// the whole field out again.
template <class F>
void put_vector(bytes& out, int prefix, uint32_t min, uint32_t max, F&& body) {
  const int32_t at = out.size();
  for (int i = 0; i < prefix; ++i) put_u8(out, 0);
  body();
  const uint32_t n = static_cast<uint32_t>(out.size() - at - prefix);
  if (n < min || n > max) {
    out.resize(at);
    return;
  }
  store_length(out, at, prefix, n);
}
void put_opaque(bytes& out, int prefix, uint32_t min, uint32_t max, byte_view v) {
  if (static_cast<uint32_t>(v.count()) < min || static_cast<uint32_t>(v.count()) > max) return;
  put_vector(out, prefix, min, max, [&] { put_bytes(out, v); });
}
void put_version(bytes& out, protocol_version v) {
  put_u8(out, v.major);
  put_u8(out, v.minor);
}

// ---- reading ----------------------------------------------------------

struct cursor {
  const uint8_t* p;
  int32_t n;
  explicit cursor(byte_view v) noexcept : p(v.data()), n(v.count()) {}
  byte_view rest() const noexcept { return byte_view(p, n); }
  bool done() const noexcept { return n == 0; }

  bool uint(int width, uint32_t& v) noexcept {
    if (n < width) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    p += width;
    n -= width;
    return true;
  }
  bool u8(uint8_t& v) noexcept {
    uint32_t x;
    if (!uint(1, x)) return false;
    v = static_cast<uint8_t>(x);
    return true;
  }
  bool u16(uint16_t& v) noexcept {
    uint32_t x;
    if (!uint(2, x)) return false;
    v = static_cast<uint16_t>(x);
    return true;
  }
  bool take(int32_t len, byte_view& out) noexcept {
    if (len < 0 || len > n) return false;
    out = byte_view(p, len);
    p += len;
    n -= len;
    return true;
  }
  // A length-prefixed vector whose content length is in [min, max].
  bool vector(int prefix, uint32_t min, uint32_t max, byte_view& out) noexcept {
    const uint8_t* keep_p = p;
    const int32_t keep_n = n;
    uint32_t len;
    if (uint(prefix, len) && len >= min && len <= max && take(static_cast<int32_t>(len), out)) return true;
    p = keep_p;
    n = keep_n;
    return false;
  }
  bool opaque(int prefix, uint32_t min, uint32_t max, bytes& out) {
    byte_view v;
    if (!vector(prefix, min, max, v)) return false;
    out.assign(v);
    return true;
  }
  bool version(protocol_version& v) noexcept { return u8(v.major) && u8(v.minor); }
};

bool read_u16_list(byte_view v, array<uint16_t>& out) {
  if (v.count() % 2) return false;
  out.clear();
  out.reserve(v.count() / 2);
  for (int32_t i = 0; i < v.count(); i += 2) out.push_back(static_cast<uint16_t>((v[i] << 8) | v[i + 1]));
  return true;
}
bool read_pairs(byte_view v, array<signature_and_hash_algorithm>& out) {
  if (v.count() % 2) return false;
  out.clear();
  out.reserve(v.count() / 2);
  for (int32_t i = 0; i < v.count(); i += 2) out.push_back(signature_and_hash_algorithm{v[i], v[i + 1]});
  return true;
}
void put_pairs(bytes& out, const array<signature_and_hash_algorithm>& pairs) {
  if (pairs.empty() || pairs.size() > 32767) return;
  put_vector(out, 2, 2, 65534, [&] {
    for (const auto& p : pairs) {
      put_u8(out, p.hash);
      put_u8(out, p.signature);
    }
  });
}
void put_u16_list(bytes& out, const array<uint16_t>& list) {
  if (list.empty() || list.size() > 32767) return;
  put_vector(out, 2, 2, 65534, [&] {
    for (uint16_t v : list) put_u16(out, v);
  });
}

// A list of 1..max-byte opaque entries with `entry_prefix`-byte lengths that
// fills `v` exactly.
bool read_opaque_list(byte_view v, int entry_prefix, uint32_t entry_max, array<bytes>& out) {
  array<bytes> fresh;
  cursor c(v);
  while (!c.done()) {
    bytes& e = fresh.emplace_back();
    if (!c.opaque(entry_prefix, 1, entry_max, e)) return false;
  }
  out = std::move(fresh);
  return true;
}

}  // namespace

// ---- flights, framing, versions ---------------------------------------

void make_random(uint8_t (&out)[32]) {
  const uint32_t now = static_cast<uint32_t>(kivo::time::now_unix_seconds());
  out[0] = static_cast<uint8_t>(now >> 24);
  out[1] = static_cast<uint8_t>(now >> 16);
  out[2] = static_cast<uint8_t>(now >> 8);
  out[3] = static_cast<uint8_t>(now);
  kivo::random::fortuna::generate(array_ref<uint8_t>(out + 4, 28));
}

uint8_t flight::content_type(int32_t i) const noexcept { return i >= 0 && i < size() ? (*this)[i].content_type : 255; }

uint8_t flight::handshake_type(int32_t i) const noexcept {
  if (i < 0 || i >= size()) return 255;
  const flight_entry& e = (*this)[i];
  return e.content_type == ct_handshake && !e.payload.empty() ? e.payload[0] : 255;
}

int32_t begin_message(bytes& out, uint8_t type) {
  const int32_t at = out.size();
  put_u8(out, type);
  put_u24(out, 0);
  return at;
}

void end_message(bytes& out, int32_t header_at) {
  store_length(out, header_at + 1, 3, static_cast<uint32_t>(out.size() - header_at - 4));
}

bool split_message(byte_view payload, uint8_t& type, byte_view& body) noexcept {
  cursor c(payload);
  uint8_t t;
  uint32_t len;
  if (!c.u8(t) || !c.uint(3, len) || static_cast<int64_t>(len) != c.n) return false;
  type = t;
  body = c.rest();
  return true;
}

bool read_alert(byte_view body, alert& out) noexcept {
  if (body.count() != 2) return false;
  out = alert{body[0], body[1]};
  return true;
}

protocol_version version_to_wire(protocol_version v, int32_t kind) noexcept {
  if (kind != transport_dtls) return v;
  if (v == tls_1_1) return dtls_1_0_wire;
  if (v == tls_1_2) return dtls_1_2_wire;
  return v;
}

protocol_version version_from_wire(protocol_version v, int32_t kind) noexcept {
  if (kind != transport_dtls) return v;
  if (v == dtls_1_0_wire) return tls_1_1;
  if (v == dtls_1_2_wire) return tls_1_2;
  return v;
}

// ---- hello extensions -------------------------------------------------

void hello_extensions::write(bytes& out) const {
  auto extension = [&](uint16_t type, auto&& body) {
    const int32_t at = out.size();
    put_u16(out, type);
    put_u16(out, 0);
    body();
    const int32_t n = out.size() - at - 4;
    store_length(out, at + 2, 2, static_cast<uint32_t>(n));
  };
  const int32_t block = out.size();
  put_u16(out, 0);

  if (!server_names.empty()) {
    bytes list;
    for (const server_name& s : server_names) {
      put_u8(list, s.type);
      if (!s.name.empty() && s.name.size() <= 65535) put_opaque(list, 2, 1, 65535, s.name);
    }
    if (!list.empty() && list.size() <= 65535) extension(ext_server_name, [&] { put_opaque(out, 2, 1, 65535, list); });
  }
  if (!supported_groups.empty() && supported_groups.size() <= 32767)
    extension(ext_supported_groups, [&] { put_u16_list(out, supported_groups); });
  if (!ec_point_formats.empty() && ec_point_formats.size() <= 255)
    extension(ext_ec_point_formats, [&] { put_opaque(out, 1, 1, 255, ec_point_formats); });
  if (!signature_algorithms.empty() && signature_algorithms.size() <= 32767)
    extension(ext_signature_algorithms, [&] { put_pairs(out, signature_algorithms); });
  if (!srtp_profiles.empty() && srtp_profiles.size() <= 32767)
    extension(ext_use_srtp, [&] {
      put_u16_list(out, srtp_profiles);
      if (srtp_mki.size() <= 255) put_vector(out, 1, 0, 255, [&] { put_bytes(out, srtp_mki); });
    });
  if (!application_protocols.empty()) {
    bytes list;
    for (const bytes& p : application_protocols) put_opaque(list, 1, 1, 255, p);
    if (list.size() >= 2 && list.size() <= 65535)
      extension(ext_application_layer_protocol_negotiation, [&] { put_opaque(out, 2, 2, 65535, list); });
  }
  for (const raw_extension& e : other_extensions) {
    if (e.type == ext_none || e.body.size() > 65535) continue;
    extension(e.type, [&] { put_bytes(out, e.body); });
  }

  const int32_t n = out.size() - block - 2;
  if (n == 0 || n > 65535) {
    out.resize(block);
    return;
  }
  store_length(out, block, 2, static_cast<uint32_t>(n));
}

bool hello_extensions::read(byte_view rest) {
  hello_extensions fresh;
  if (rest.empty()) {
    *this = std::move(fresh);
    return true;
  }
  cursor outer(rest);
  byte_view block;
  if (!outer.vector(2, 0, 65535, block)) return false;
  cursor c(block);
  array<uint16_t> seen;
  while (!c.done()) {
    uint16_t type;
    byte_view body;
    if (!c.u16(type) || !c.vector(2, 0, 65535, body)) return false;
    // At most one extension of each type.
    if (seen.ref().contains(type)) return false;
    seen.push_back(type);
    cursor e(body);
    byte_view v;
    switch (type) {
      case ext_server_name: {
        if (body.empty()) {
          fresh.server_names.clear();
          break;
        }
        if (!e.vector(2, 1, 65535, v) || !e.done()) return false;
        array<server_name> names;
        cursor l(v);
        while (!l.done()) {
          server_name& s = names.emplace_back();
          if (!l.u8(s.type) || !l.opaque(2, 1, 65535, s.name)) return false;
        }
        fresh.server_names = std::move(names);
        break;
      }
      case ext_supported_groups:
        if (!e.vector(2, 2, 65534, v) || !e.done() || !read_u16_list(v, fresh.supported_groups)) return false;
        break;
      case ext_ec_point_formats:
        if (!e.opaque(1, 1, 255, fresh.ec_point_formats) || !e.done()) return false;
        break;
      case ext_signature_algorithms:
        if (!e.vector(2, 2, 65534, v) || !e.done() || !read_pairs(v, fresh.signature_algorithms)) return false;
        break;
      case ext_use_srtp:
        if (!e.vector(2, 2, 65534, v) || !read_u16_list(v, fresh.srtp_profiles) || !e.opaque(1, 0, 255, fresh.srtp_mki) ||
            !e.done())
          return false;
        break;
      case ext_application_layer_protocol_negotiation:
        if (!e.vector(2, 2, 65535, v) || !e.done() || !read_opaque_list(v, 1, 255, fresh.application_protocols)) return false;
        break;
      default:
        fresh.other_extensions.push_back(raw_extension{type, bytes(body)});
        break;
    }
  }
  *this = std::move(fresh);
  return true;
}

// ---- hellos -----------------------------------------------------------

void client_hello::write(bytes& out) const {
  put_version(out, version_to_wire(client_version, transport_kind));
  put_bytes(out, random);
  const int32_t sid = session_id_count < 0 ? 0 : session_id_count;
  if (sid <= 32) put_opaque(out, 1, 0, 32, byte_view(session_id, sid));
  if (transport_kind == transport_dtls) put_opaque(out, 1, 0, 255, cookie);
  if (!cipher_suites.empty() && cipher_suites.size() <= 32767)
    put_vector(out, 2, 2, 65534, [&] {
      for (cipher_suite s : cipher_suites) put_u16(out, s.value());
    });
  put_opaque(out, 1, 1, 255, compression_methods);
  extensions.write(out);
}

bool client_hello::read(byte_view body) {
  client_hello fresh;
  fresh.transport_kind = transport_kind;
  cursor c(body);
  byte_view v;
  protocol_version wire;
  if (!c.version(wire) || !c.take(32, v)) return false;
  fresh.client_version = version_from_wire(wire, transport_kind);
  std::memcpy(fresh.random, v.data(), 32);
  if (!c.vector(1, 0, 32, v)) return false;
  fresh.session_id_count = v.count();
  if (v.count()) std::memcpy(fresh.session_id, v.data(), static_cast<size_t>(v.count()));
  if (transport_kind == transport_dtls && !c.opaque(1, 0, 255, fresh.cookie)) return false;
  if (!c.vector(2, 2, 65534, v) || v.count() % 2) return false;
  for (int32_t i = 0; i < v.count(); i += 2) fresh.cipher_suites.push_back(cipher_suite{v[i], v[i + 1]});
  if (!c.opaque(1, 1, 255, fresh.compression_methods)) return false;
  if (!fresh.extensions.read(c.rest())) return false;
  *this = std::move(fresh);
  return true;
}

void server_hello::write(bytes& out) const {
  put_version(out, version_to_wire(server_version, transport_kind));
  put_bytes(out, random);
  const int32_t sid = session_id_count < 0 ? 0 : session_id_count;
  if (sid <= 32) put_opaque(out, 1, 0, 32, byte_view(session_id, sid));
  put_u16(out, suite.value());
  put_u8(out, compression_method);
  extensions.write(out);
}

bool server_hello::read(byte_view body) {
  server_hello fresh;
  fresh.transport_kind = transport_kind;
  cursor c(body);
  byte_view v;
  protocol_version wire;
  uint16_t suite_value;
  if (!c.version(wire) || !c.take(32, v)) return false;
  fresh.server_version = version_from_wire(wire, transport_kind);
  std::memcpy(fresh.random, v.data(), 32);
  if (!c.vector(1, 0, 32, v)) return false;
  fresh.session_id_count = v.count();
  if (v.count()) std::memcpy(fresh.session_id, v.data(), static_cast<size_t>(v.count()));
  if (!c.u16(suite_value) || !c.u8(fresh.compression_method)) return false;
  fresh.suite = cipher_suite::from_value(suite_value);
  if (!fresh.extensions.read(c.rest())) return false;
  *this = std::move(fresh);
  return true;
}

bool hello_verify_request::read(byte_view body) {
  hello_verify_request fresh;
  cursor c(body);
  if (!c.version(fresh.server_version) || !c.opaque(1, 0, 255, fresh.cookie) || !c.done()) return false;
  *this = std::move(fresh);
  return true;
}

// ---- certificates -----------------------------------------------------

void certificate_list::write(bytes& out) const {
  const int32_t at = out.size();
  put_u24(out, 0);
  for (const bytes& cert : certificates) {
    if (cert.empty() || cert.size() > 0xFFFFFF) continue;
    put_u24(out, static_cast<uint32_t>(cert.size()));
    put_bytes(out, cert);
    if (out.size() - at - 3 > 0xFFFFFF) {
      out.resize(at);  // the whole list cannot be expressed
      return;
    }
  }
  store_length(out, at, 3, static_cast<uint32_t>(out.size() - at - 3));
}

bool certificate_list::read(byte_view& in) {
  cursor c(in);
  byte_view list;
  array<bytes> certs;
  if (!c.vector(3, 0, 0xFFFFFF, list) || !read_opaque_list(list, 3, 0xFFFFFF, certs)) return false;
  certificates = std::move(certs);
  in = c.rest();
  return true;
}

// ---- key exchange parameters ------------------------------------------

void server_dh_params::write(bytes& out) const {
  put_opaque(out, 2, 1, 65535, p);
  put_opaque(out, 2, 1, 65535, g);
  put_opaque(out, 2, 1, 65535, ys);
}

bool server_dh_params::read(byte_view& in) {
  server_dh_params fresh;
  cursor c(in);
  if (!c.opaque(2, 1, 65535, fresh.p) || !c.opaque(2, 1, 65535, fresh.g) || !c.opaque(2, 1, 65535, fresh.ys)) return false;
  *this = std::move(fresh);
  in = c.rest();
  return true;
}

void ec_parameters::write(bytes& out) const {
  put_u8(out, curve_type);
  auto tail = [&] {
    for (const bytes* f : {&a, &b, &base, &order, &cofactor}) put_opaque(out, 1, 1, 255, *f);
  };
  switch (curve_type) {
    case ec_named_curve:
      put_u16(out, named_curve);
      break;
    case ec_explicit_prime:
      put_opaque(out, 1, 1, 255, prime_p);
      tail();
      break;
    case ec_explicit_char2:
      put_u16(out, m);
      put_u8(out, basis);
      put_opaque(out, 1, 1, 255, k1);
      if (basis == ec_basis_pentanomial) {
        put_opaque(out, 1, 1, 255, k2);
        put_opaque(out, 1, 1, 255, k3);
      }
      tail();
      break;
    default:
      break;
  }
}

bool ec_parameters::read(byte_view& in) {
  ec_parameters fresh;
  cursor c(in);
  if (!c.u8(fresh.curve_type)) return false;
  auto tail = [&] {
    for (bytes* f : {&fresh.a, &fresh.b, &fresh.base, &fresh.order, &fresh.cofactor})
      if (!c.opaque(1, 1, 255, *f)) return false;
    return true;
  };
  switch (fresh.curve_type) {
    case ec_named_curve:
      if (!c.u16(fresh.named_curve)) return false;
      break;
    case ec_explicit_prime:
      if (!c.opaque(1, 1, 255, fresh.prime_p) || !tail()) return false;
      break;
    case ec_explicit_char2:
      if (!c.u16(fresh.m) || !c.u8(fresh.basis)) return false;
      if (fresh.basis == ec_basis_trinomial) {
        if (!c.opaque(1, 1, 255, fresh.k1)) return false;
      } else if (fresh.basis == ec_basis_pentanomial) {
        if (!c.opaque(1, 1, 255, fresh.k1) || !c.opaque(1, 1, 255, fresh.k2) || !c.opaque(1, 1, 255, fresh.k3)) return false;
      } else {
        return false;
      }
      if (!tail()) return false;
      break;
    default:
      return false;
  }
  *this = std::move(fresh);
  in = c.rest();
  return true;
}

void server_ecdh_params::write(bytes& out) const {
  parameters.write(out);
  put_opaque(out, 1, 1, 255, point);
}

bool server_ecdh_params::read(byte_view& in) {
  server_ecdh_params fresh;
  byte_view rest = in;
  if (!fresh.parameters.read(rest)) return false;
  cursor c(rest);
  if (!c.opaque(1, 1, 255, fresh.point)) return false;
  *this = std::move(fresh);
  in = c.rest();
  return true;
}

void digitally_signed::write(bytes& out) const {
  if (version >= tls_1_2) {
    put_u8(out, algorithm.hash);
    put_u8(out, algorithm.signature);
  }
  if (signature.size() <= 65535) put_vector(out, 2, 0, 65535, [&] { put_bytes(out, signature); });
}

bool digitally_signed::read(byte_view& in) {
  digitally_signed fresh;
  fresh.version = version;
  cursor c(in);
  if (version >= tls_1_2 && (!c.u8(fresh.algorithm.hash) || !c.u8(fresh.algorithm.signature))) return false;
  if (!c.opaque(2, 0, 65535, fresh.signature)) return false;
  *this = std::move(fresh);
  in = c.rest();
  return true;
}

bool server_key_exchange::read_dhe(byte_view body, protocol_version version) {
  server_key_exchange fresh;
  byte_view rest = body;
  if (!fresh.dh.read(rest)) return false;
  fresh.params_bytes.assign(body.first(body.count() - rest.count()));
  fresh.signature.version = version;
  if (!fresh.signature.read(rest) || !rest.empty()) return false;
  *this = std::move(fresh);
  return true;
}

bool server_key_exchange::read_ecdhe(byte_view body, protocol_version version) {
  server_key_exchange fresh;
  byte_view rest = body;
  if (!fresh.ecdh.read(rest)) return false;
  fresh.params_bytes.assign(body.first(body.count() - rest.count()));
  fresh.signature.version = version;
  if (!fresh.signature.read(rest) || !rest.empty()) return false;
  *this = std::move(fresh);
  return true;
}

void certificate_request::write(bytes& out) const {
  put_opaque(out, 1, 1, 255, certificate_types);
  if (version >= tls_1_2) put_pairs(out, supported_signature_algorithms);
  const int32_t at = out.size();
  put_u16(out, 0);
  for (const bytes& dn : certificate_authorities) {
    if (dn.empty() || dn.size() > 65535) continue;
    put_opaque(out, 2, 1, 65535, dn);
  }
  const int32_t n = out.size() - at - 2;
  if (n > 65535) {
    out.resize(at);
    return;
  }
  store_length(out, at, 2, static_cast<uint32_t>(n));
}

bool certificate_request::read(byte_view body) {
  certificate_request fresh;
  fresh.version = version;
  cursor c(body);
  byte_view v;
  if (!c.opaque(1, 1, 255, fresh.certificate_types)) return false;
  if (version >= tls_1_2 && (!c.vector(2, 2, 65534, v) || !read_pairs(v, fresh.supported_signature_algorithms))) return false;
  if (!c.vector(2, 0, 65535, v) || !read_opaque_list(v, 2, 65535, fresh.certificate_authorities) || !c.done()) return false;
  *this = std::move(fresh);
  return true;
}

// ---- ClientKeyExchange ------------------------------------------------

void client_key_exchange::write_rsa(bytes& out, byte_view encrypted_pre_master_secret) {
  const int32_t at = begin_message(out, hs_client_key_exchange);
  put_opaque(out, 2, 0, 65535, encrypted_pre_master_secret);
  end_message(out, at);
}

void client_key_exchange::write_dh(bytes& out, byte_view yc) {
  const int32_t at = begin_message(out, hs_client_key_exchange);
  put_opaque(out, 2, 1, 65535, yc);
  end_message(out, at);
}

void client_key_exchange::write_ecdh(bytes& out, byte_view point) {
  const int32_t at = begin_message(out, hs_client_key_exchange);
  put_opaque(out, 1, 1, 255, point);
  end_message(out, at);
}

bool client_key_exchange::read_opaque16(byte_view body, bytes& out) {
  if (body.empty()) {
    out.clear();
    return true;
  }
  cursor c(body);
  byte_view v;
  if (!c.vector(2, 0, 65535, v) || !c.done()) return false;
  out.assign(v);
  return true;
}

bool client_key_exchange::read_opaque8(byte_view body, bytes& out) {
  if (body.empty()) {
    out.clear();
    return true;
  }
  cursor c(body);
  byte_view v;
  if (!c.vector(1, 0, 255, v) || !c.done()) return false;
  out.assign(v);
  return true;
}

}  // namespace kivo::protocol::tls::handshake
