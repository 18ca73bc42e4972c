// The server's handshake steps: reading the client's flights, choosing
// version, certificate, cipher suite, curve and SRTP profile, building and
// sending the first flight, and the Finished exchange. Public-key work
// (ephemeral keys with the signed ServerKeyExchange, the premaster secret,
// the client's CertificateVerify) runs as background work; its completions
// come back here on the loop.
#include <cstring>
#include <utility>

#include "kivo_asn1.h"
#include "kivo_math_modp.h"
#include "kivo_protocol_tls_server2.h"

namespace kivo::protocol::tls::server2 {

namespace {

namespace pkc = kivo::public_key_cryptography;

constexpr uint32_t der_sequence = 0x20000010;
constexpr uint16_t renegotiation_info_extension = 0xFF01;
constexpr uint16_t renegotiation_info_scsv = 0x00FF;

array<uint16_t> suite_codes(array_const_ref<cipher_suite> suites) {
  array<uint16_t> out;
  out.reserve(suites.count());
  for (const cipher_suite s : suites) out.push_back(s.value());
  return out;
}

int32_t index_of(array_const_ref<uint16_t> list, uint16_t v) noexcept {
  for (int32_t i = 0; i < list.count(); ++i)
    if (list[i] == v) return i;
  return list.count();
}

bool contains(array_const_ref<uint16_t> list, uint16_t v) noexcept { return index_of(list, v) < list.count(); }

// A host name from the wire as text (the certificate map ignores case).
string host_text(handshake::byte_view name) {
  return string(array_const_ref<char>(reinterpret_cast<const char*>(name.data()), name.count()));
}

// The name with its first label replaced by "*": "a.b.c" gives "*.b.c",
// a name without a dot gives "*".
string wildcard_of(handshake::byte_view name) {
  int32_t dot = 0;
  while (dot < name.count() && name[dot] != '.') ++dot;
  string out("*");
  if (dot < name.count()) out.append(array_const_ref<char>(reinterpret_cast<const char*>(name.data()) + dot, name.count() - dot));
  return out;
}

// The significant bit length of a big-endian magnitude.
int32_t bit_length(handshake::byte_view v) noexcept {
  int32_t i = 0;
  while (i < v.count() && v[i] == 0) ++i;
  if (i == v.count()) return 0;
  int32_t bits = (v.count() - i) * 8;
  for (uint8_t top = v[i]; (top & 0x80) == 0; top = uint8_t(top << 1)) --bits;
  return bits;
}

// What the ephemeral-key work needs, copied off the handshake state.
struct signing_context {
  uint8_t randoms[64];  // client random, then server random
  shared_ptr<private_certificate> certificate;
  array<signature_and_hash_algorithm> peer_algorithms;
  protocol_version version;
  int32_t min_dh_bits = 0;
  uint16_t curve = 0;
  ~signing_context() { secure_wipe(randoms, sizeof randoms); }
};

// The key pair for the context's key exchange, then the signed
// ServerKeyExchange over client random, server random and the parameters.
// Null when no group or curve gives a key, when the work is no longer
// wanted, or when the certificate could not sign.
auto_ptr<ephemeral_private_key> make_ephemeral_key(const signing_context& c, bool dhe) {
  auto_ptr<ephemeral_private_key> key(new ephemeral_private_key);
  handshake::bytes params;
  if (dhe) {
    if (math::modp::generate_key_pair(*key, c.min_dh_bits) != 0) return nullptr;
    handshake::server_dh_params dh;
    dh.p.assign(key->p.ref());
    dh.g.assign(key->g.ref());
    dh.ys.assign(key->ys.ref());
    dh.write(params);
  } else {
    key->named_curve = c.curve;
    key->ec_key.parameters.curve = ecc_curve_from_named_curve(static_cast<named_curve>(c.curve));
    int32_t result = -1;
    pkc::ecc::generate_key_pair(result, key->ec_key.private_key, key->ec_key.public_key,
                                pkc::ecc::make_curve(key->ec_key.parameters));
    if (result != 0) return nullptr;
    handshake::server_ecdh_params ecdh;
    ecdh.parameters.curve_type = ec_named_curve;
    ecdh.parameters.named_curve = c.curve;
    ecdh.point.assign(key->ec_key.public_key.ref());
    ecdh.write(params);
  }
  if (!background_work_wanted()) return nullptr;
  const handshake::byte_view pieces[] = {handshake::byte_view(c.randoms, 64), params.ref()};
  signature s = c.certificate->sign(c.version, c.peer_algorithms.ref(), byte_views(pieces, 2));
  if (s.signature.empty()) return nullptr;
  const int32_t at = handshake::begin_message(key->server_key_exchange, hs_server_key_exchange);
  key->server_key_exchange.append(params.ref());
  s.write(key->server_key_exchange);
  handshake::end_message(key->server_key_exchange, at);
  return key;
}

}  // namespace

int32_t select_common(array_const_ref<uint16_t> ours, array_const_ref<uint16_t> theirs) noexcept {
  if (ours.empty() || theirs.empty()) return ours.count();
  int32_t i = 0;
  while (i < ours.count() && !contains(theirs, ours[i])) ++i;
  if (i == ours.count()) return i;
  int32_t j = 0;
  while (!contains(ours, theirs[j])) ++j;
  const int32_t j_in_ours = index_of(ours, theirs[j]);
  const int32_t our_sum = i + index_of(theirs, ours[i]);
  const int32_t their_sum = j_in_ours + j;
  return their_sum < our_sum ? j_in_ours : i;
}

alert server::fail(uint8_t description, const location& at, string_ref note) {
  const alert a = alert::fatal(description);
  set_state_error(a, at, note);
  return a;
}

handshake::message server::outgoing(handshake::bytes payload) {
  handshake::message m;
  m.message_sequence = handshake_->next_message_seq++;
  m.epoch = uint32_t(record_layer_.write_epoch());
  m.content_type = ct_handshake;
  m.payload = std::move(payload);
  return m;
}

// ---- ClientHello ----------------------------------------------------------

bool server::choose_certificate(const handshake::client_hello& hello) {
  handshake_state& h = *handshake_;
  const certificate_map& certificates = h.settings.certificates;
  auto pick = [&](const string& name) {
    const auto it = certificates.find(name);
    if (it == certificates.end() || !it->second) return false;
    h.selected_certificate = it->second;
    return true;
  };
  for (const handshake::server_name& s : hello.extensions.server_names) {
    if (s.type != 0) continue;
    if (pick(host_text(s.name.ref())) || pick(wildcard_of(s.name.ref()))) return true;
    break;  // only the first host name counts
  }
  if (pick(string("*"))) return true;
  for (const auto& [host, certificate] : certificates) {
    if (certificate && certificate->is_usable()) {
      h.selected_certificate = certificate;
      return true;
    }
  }
  return false;
}

alert server::handshake_client_hello(const handshake::flight& f) {
  handshake_state& h = *handshake_;
  if (f.size() != 1) return fail(alert_description::internal_error, KIVO_HERE, "ClientHello not alone in its flight.");
  const handshake::message& m = f[0];
  uint8_t type = 0;
  handshake::byte_view body;
  handshake::client_hello& hello = h.client_hello;
  hello.transport_kind = mode_;
  if (m.content_type != ct_handshake || !handshake::split_message(m.payload.ref(), type, body) ||
      type != hs_client_hello || !hello.read(body))
    return fail(alert_description::decode_error, KIVO_HERE, "Malformed ClientHello.");
  if (hello.client_version < h.settings.min_version)
    return fail(alert_description::protocol_version, KIVO_HERE, "Client version below the minimum.");
  bool null_compression = false;
  for (const uint8_t c : hello.compression_methods) null_compression |= c == 0;
  if (!null_compression)
    return fail(alert_description::handshake_failure, KIVO_HERE, "No null compression.");
  if (!choose_certificate(hello)) return fail(alert_description::handshake_failure, KIVO_HERE, "No certificate.");

  const protocol_version version = hello.client_version < h.settings.max_version ? hello.client_version
                                                                                  : h.settings.max_version;
  h.version = version;
  handshake::server_hello& reply = h.server_hello;
  reply.server_version = version;
  record_layer_.lock_version(version);
  std::memcpy(reply.random, security_parameters_.server_random, 32);
  std::memcpy(security_parameters_.client_random, hello.random, 32);

  // Only suites the certificate can authenticate.
  const private_certificate& certificate = *h.selected_certificate;
  array<cipher_suite> usable;
  for (const cipher_suite s : h.settings.cipher_suites) {
    const int32_t kx = cipher_suite_info::lookup(s, version).key_exchange;
    if (kx == kx_ecdhe_ecdsa && !certificate.can_sign_ecdsa()) continue;
    if ((kx == kx_rsa || kx == kx_dhe_rsa || kx == kx_ecdhe_rsa) && !certificate.can_sign_rsa()) continue;
    usable.push_back(s);
  }
  h.settings.cipher_suites = std::move(usable);

  // Without a common curve the client's ECDHE suites cannot be served.
  bool common_curve = false;
  for (const uint16_t c : h.settings.elliptic_curves) common_curve |= contains(hello.extensions.supported_groups.ref(), c);
  if (!common_curve) {
    array<cipher_suite> kept;
    for (const cipher_suite s : hello.cipher_suites)
      if (!cipher_suite_info::lookup(s, version).uses_ecdhe()) kept.push_back(s);
    hello.cipher_suites = std::move(kept);
  }

  const array<uint16_t> ours = suite_codes(h.settings.cipher_suites.ref());
  const int32_t chosen = select_common(ours.ref(), suite_codes(hello.cipher_suites.ref()).ref());
  if (chosen == ours.count()) return fail(alert_description::handshake_failure, KIVO_HERE, "No common cipher suite.");
  reply.suite = h.settings.cipher_suites[chosen];
  reply.compression_method = 0;
  security_parameters_.set_cipher_suite(reply.suite, version);
  const cipher_suite_info info = cipher_suite_info::lookup(reply.suite, version);
  if (info.uses_ecdhe()) {
    reply.extensions.ec_point_formats.clear();
    reply.extensions.ec_point_formats.push_back(ec_point_uncompressed);
    reply.extensions.ec_point_formats.push_back(ec_point_ansiX962_compressed_prime);
  }
  if (hello.extensions.signature_algorithms.empty()) {
    if (info.key_exchange == kx_rsa || info.key_exchange == kx_dhe_rsa || info.key_exchange == kx_ecdhe_rsa)
      hello.extensions.signature_algorithms.push_back(signature_and_hash_algorithm{hash_sha1, sig_rsa});
    else if (info.key_exchange == kx_ecdhe_ecdsa)
      hello.extensions.signature_algorithms.push_back(signature_and_hash_algorithm{hash_sha1, sig_ecdsa});
  }

  const array<uint16_t> our_profiles = suite_codes(h.settings.srtp_profiles.ref());
  if (!hello.extensions.srtp_profiles.empty()) {
    const int32_t p = select_common(our_profiles.ref(), hello.extensions.srtp_profiles.ref());
    if (p == our_profiles.count()) return fail(alert_description::handshake_failure, KIVO_HERE, "No common SRTP profiles.");
    reply.extensions.srtp_profiles.clear();
    reply.extensions.srtp_profiles.push_back(our_profiles[p]);
    reply.extensions.srtp_mki.clear();
  } else if (!our_profiles.empty()) {
    return fail(alert_description::handshake_failure, KIVO_HERE, "No common SRTP profiles.");
  }

  // A client that signals secure renegotiation (the extension or its
  // signalling suite) gets the empty renegotiation_info back: current
  // clients refuse a server without it. This server never renegotiates, so
  // the empty value of an initial handshake is all it ever sends.
  bool secure_renegotiation = false;
  for (const handshake::raw_extension& e : hello.extensions.other_extensions) {
    if (e.type != renegotiation_info_extension) continue;
    // In an initial handshake the extension holds one zero byte: an empty
    // renegotiated_connection. Anything else claims a connection that never was.
    if (e.body.size() != 1 || e.body[0] != 0)
      return fail(alert_description::handshake_failure, KIVO_HERE, "Renegotiation information in an initial handshake.");
    secure_renegotiation = true;
  }
  for (const cipher_suite s : hello.cipher_suites) secure_renegotiation |= s.value() == renegotiation_info_scsv;
  if (secure_renegotiation) {
    handshake::raw_extension& e = reply.extensions.other_extensions.emplace_back();
    e.type = renegotiation_info_extension;
    e.body.push_back(0);
  }

  h.transcript.add(m);
  if (info.key_exchange == kx_dhe_rsa || info.uses_ecdhe()) {
    if (info.uses_ecdhe()) {
      const int32_t c = select_common(h.settings.elliptic_curves.ref(), hello.extensions.supported_groups.ref());
      h.curve = h.settings.elliptic_curves[c];  // a common curve exists: the client kept the suite
    }
    generate_ephemeral_keys();
    return alert::none();
  }
  send_server_flight();
  set_state(waiting_for_client_finished);
  return alert::none();
}

// ---- the first flight ------------------------------------------------------

void server::generate_ephemeral_keys() {
  handshake_state& h = *handshake_;
  signing_context c;
  security_parameters_.client_server_randoms(c.randoms);
  c.certificate = h.selected_certificate;
  c.peer_algorithms = h.client_hello.extensions.signature_algorithms;
  c.version = h.version;
  const bool dhe = security_parameters_.key_exchange == kx_dhe_rsa;
  c.min_dh_bits = h.settings.min_dh_modulus_size_in_bits;
  c.curve = h.curve;
  h.ephemeral_keys = launch<auto_ptr<ephemeral_private_key>>(
      KIVO_HERE, [c = std::move(c), dhe]() { return make_ephemeral_key(c, dhe); });
  h.ephemeral_keys.set_completion(make_fun_message(KIVO_HERE, [this] { ephemeral_keys_complete(); }));
}

void server::ephemeral_keys_complete() {
  if (!handshake_ || state_ != waiting_for_client_hello) return;
  const auto& job = handshake_->ephemeral_keys;
  if (!job.valid() || !job.completed()) {
    fail(alert_description::internal_error, KIVO_HERE, "Ephemeral key work missing.");
  } else if (!*job.result() || !**job.result()) {
    fail(alert_description::handshake_failure, KIVO_HERE, "No ephemeral key.");
  } else {
    send_server_flight();
    set_state(waiting_for_client_finished);
  }
  let_output_flow();
}

void server::send_server_flight() {
  handshake_state& h = *handshake_;
  handshake::flight f;
  auto add = [&](uint8_t type, auto&& write_body) {
    handshake::bytes payload;
    const int32_t at = handshake::begin_message(payload, type);
    write_body(payload);
    handshake::end_message(payload, at);
    f.push_back(outgoing(std::move(payload)));
    h.transcript.add(f.back());
  };
  add(hs_server_hello, [&](handshake::bytes& out) { h.server_hello.write(out); });
  add(hs_certificate, [&](handshake::bytes& out) {
    handshake::certificate_list list;
    list.certificates = h.selected_certificate->chain;
    list.write(out);
  });
  if (h.ephemeral_keys.valid() && h.ephemeral_keys.result() && *h.ephemeral_keys.result() && **h.ephemeral_keys.result()) {
    const ephemeral_private_key& key = ***h.ephemeral_keys.result();
    f.push_back(outgoing(handshake::bytes(key.server_key_exchange)));
    h.transcript.add(f.back());
  }
  if (h.settings.request_client_certificate) {
    add(hs_certificate_request, [&](handshake::bytes& out) {
      handshake::certificate_request request;
      request.version = h.version;
      request.certificate_types.assign(supported_certificate_types());
      request.supported_signature_algorithms.assign(supported_signature_algorithms());
      request.certificate_authorities = h.settings.certificate_authorities;
      request.write(out);
    });
  }
  add(hs_server_hello_done, [](handshake::bytes&) {});
  transport_.flights_to_send.push(std::move(f));
  transport_.flights_to_send.signal();
}

// ---- the client's key-exchange flight ----------------------------------------

alert server::handshake_client_key_exchange_flight(const handshake::flight& f) {
  handshake_state& h = *handshake_;
  int32_t index = 0;
  alert a = handshake_client_certificate(f, index);
  if (a.is_none()) a = handshake_client_key_exchange(f, index);
  if (a.is_none()) a = handshake_client_certificate_verify(f, index);
  if (!a.is_none()) return a;
  if (f.content_type(index) != ct_change_cipher_spec)
    return fail(alert_description::unexpected_message, KIVO_HERE, "ChangeCipherSpec expected.");
  if (++index != f.size()) return fail(alert_description::unexpected_message, KIVO_HERE, "Messages after ChangeCipherSpec.");
  // Both jobs run at once; the signature check is taken first.
  if (h.certificate_verify.valid())
    h.certificate_verify.set_completion(make_fun_message(KIVO_HERE, [this] { certificate_verify_complete(); }));
  else
    h.key_exchange.set_completion(make_fun_message(KIVO_HERE, [this] { key_exchange_complete(); }));
  return alert::none();
}

alert server::handshake_client_certificate(const handshake::flight& f, int32_t& index) {
  handshake_state& h = *handshake_;
  const bool present = f.handshake_type(index) == hs_certificate;
  if (present != h.settings.request_client_certificate)
    return fail(alert_description::unexpected_message, KIVO_HERE, "Client Certificate presence differs from the request.");
  if (!present) return alert::none();
  const handshake::message& m = f[index];
  uint8_t type = 0;
  handshake::byte_view body;
  handshake::certificate_list list;
  if (!handshake::split_message(m.payload.ref(), type, body) || !list.read(body) || !body.empty())
    return fail(alert_description::decode_error, KIVO_HERE, "Malformed client Certificate.");
  if (list.certificates.empty()) return fail(alert_description::bad_certificate, KIVO_HERE, "Empty client certificate list.");
  asn1::bytes_view in(list.certificates[0].data(), list.certificates[0].count());
  asn1::bytes_view content;
  pkc::x509::certificate parsed;
  public_key key;
  if (!asn1::read_expected_element(der_sequence, content, in) || !pkc::x509::read_certificate(parsed, content) ||
      !key.assign_from_certificate(parsed))
    return fail(alert_description::bad_certificate, KIVO_HERE, "Unreadable client certificate.");
  if (key.has_rsa) {
    if (bit_length(key.rsa.modulus.ref()) < h.settings.min_rsa_modulus_size_in_bits)
      return fail(alert_description::insufficient_security, KIVO_HERE, "Client RSA key too small.");
  } else if (key.has_ec) {
    named_curve curve;
    if (!named_curve_from_ecc_curve(key.ec.parameters.curve, curve) ||
        !contains(h.settings.elliptic_curves.ref(), static_cast<uint16_t>(curve)))
      return fail(alert_description::bad_certificate, KIVO_HERE, "Client certificate curve not allowed.");
  } else {
    return fail(alert_description::internal_error, KIVO_HERE, "Client key neither RSA nor EC.");
  }
  h.client_certificate = list.certificates[0];
  h.client_public_key = std::move(key);
  h.client_certificate_chain = std::move(list.certificates);
  h.transcript.add(m);
  ++index;
  return alert::none();
}

alert server::handshake_client_key_exchange(const handshake::flight& f, int32_t& index) {
  handshake_state& h = *handshake_;
  if (f.handshake_type(index) != hs_client_key_exchange)
    return fail(alert_description::unexpected_message, KIVO_HERE, "ClientKeyExchange expected.");
  const handshake::message& m = f[index];
  uint8_t type = 0;
  handshake::byte_view body;
  handshake::bytes value;
  const int32_t kx = security_parameters_.key_exchange;
  bool read = handshake::split_message(m.payload.ref(), type, body);
  switch (kx) {
    case kx_rsa:
    case kx_dhe_rsa:
      read = read && handshake::client_key_exchange::read_opaque16(body, value);
      break;
    case kx_ecdhe_rsa:
    case kx_ecdhe_ecdsa:
      read = read && handshake::client_key_exchange::read_opaque8(body, value);
      break;
    default:
      return fail(alert_description::internal_error, KIVO_HERE, "Unsupported key exchange.");
  }
  if (!read) return fail(alert_description::decode_error, KIVO_HERE, "Malformed ClientKeyExchange.");

  security_parameters parameters = security_parameters_;
  if (kx == kx_rsa) {
    // The premaster secret carries the version the client offered, not the
    // negotiated one.
    h.key_exchange = launch<final_security_parameters>(
        KIVO_HERE, [parameters, value = std::move(value), mode = mode_, offered = h.client_hello.client_version,
                    certificate = h.selected_certificate]() {
          final_security_parameters r;
          r.parameters = parameters;
          r.result = receive_premaster_rsa(mode, offered, r.parameters, value.ref(), *certificate);
          return r;
        });
  } else {
    auto_ptr<ephemeral_private_key> key;
    if (h.ephemeral_keys.valid() && h.ephemeral_keys.result() && *h.ephemeral_keys.result())
      key = std::move(const_cast<auto_ptr<ephemeral_private_key>&>(**h.ephemeral_keys.result()));
    if (!key) return fail(alert_description::internal_error, KIVO_HERE, "No ephemeral key.");
    h.key_exchange = launch<final_security_parameters>(
        KIVO_HERE, [parameters, value = std::move(value), key = std::move(key), dhe = kx == kx_dhe_rsa]() {
          final_security_parameters r;
          r.parameters = parameters;
          r.result = dhe ? receive_premaster_dhe(r.parameters, value.ref(), *key)
                         : receive_premaster_ecdhe(r.parameters, value.ref(), key->ec_key);
          return r;
        });
  }
  h.transcript.add(m);
  ++index;
  return alert::none();
}

alert server::handshake_client_certificate_verify(const handshake::flight& f, int32_t& index) {
  handshake_state& h = *handshake_;
  const bool present = f.handshake_type(index) == hs_certificate_verify;
  if (present != h.settings.request_client_certificate)
    return fail(alert_description::unexpected_message, KIVO_HERE, "CertificateVerify presence differs from the request.");
  if (!present) return alert::none();
  const handshake::message& m = f[index];
  uint8_t type = 0;
  handshake::byte_view body;
  signature s;
  s.version = h.version;
  if (!handshake::split_message(m.payload.ref(), type, body) || !s.read(body) || !body.empty())
    return fail(alert_description::decode_error, KIVO_HERE, "Malformed CertificateVerify.");
  h.certificate_verify = launch<bool>(
      KIVO_HERE, [s = std::move(s), key = std::move(h.client_public_key), transcript = h.transcript]() {
        return key.verify(s, transcript);
      });
  h.transcript.add(m);
  ++index;
  return alert::none();
}

void server::certificate_verify_complete() {
  if (!handshake_ || state_ != waiting_for_client_finished) return;
  handshake_state& h = *handshake_;
  if (!h.key_exchange.valid() || !h.certificate_verify.valid() || !h.certificate_verify.completed()) {
    fail(alert_description::internal_error, KIVO_HERE, "Certificate-verify work missing.");
  } else if (!*h.certificate_verify.result() || !**h.certificate_verify.result()) {
    fail(alert_description::handshake_failure, KIVO_HERE, "The client's CertificateVerify does not verify.");
  } else {
    h.key_exchange.set_completion(make_fun_message(KIVO_HERE, [this] { key_exchange_complete(); }));
    return;
  }
  let_output_flow();
}

void server::key_exchange_complete() {
  if (!handshake_ || state_ != waiting_for_client_finished) return;
  const auto& job = handshake_->key_exchange;
  if (!job.valid() || !job.completed()) {
    fail(alert_description::internal_error, KIVO_HERE, "Key-exchange work missing.");
  } else if (!*job.result()) {
    fail(alert_description::handshake_failure, KIVO_HERE, "The key exchange failed.");
  } else if (const final_security_parameters& r = **job.result(); !r.result.is_none()) {
    fail(r.result.description, KIVO_HERE, "The key exchange failed.");
  } else {
    security_parameters_ = r.parameters;
    // Reading resumes under the new keys: the client's Finished follows.
    record_layer_.set_pending_security_parameters(security_parameters_);
  }
  let_output_flow();
}

// ---- Finished --------------------------------------------------------------

alert server::handshake_client_finished(const handshake::flight& f) {
  handshake_state& h = *handshake_;
  if (f.size() != 1) return fail(alert_description::internal_error, KIVO_HERE, "Finished not alone in its flight.");
  const handshake::message& m = f[0];
  uint8_t type = 0;
  handshake::byte_view body;
  if (m.content_type != ct_handshake || !handshake::split_message(m.payload.ref(), type, body) ||
      type != hs_finished || body.count() != 12)
    return fail(alert_description::decode_error, KIVO_HERE, "Malformed client Finished.");
  if (!h.transcript.verify_client_finished(security_parameters_, body))
    return fail(alert_description::decode_error, KIVO_HERE, "Wrong client Finished.");
  h.transcript.add(m);
  set_state(received_client_finished);
  return alert::none();
}

alert server::write_server_finished(handshake::flight& out) {
  handshake_state& h = *handshake_;
  handshake::message& ccs = out.emplace_back();
  ccs.message_sequence = 0;
  ccs.epoch = uint32_t(record_layer_.write_epoch());
  ccs.content_type = ct_change_cipher_spec;
  ccs.payload.push_back(1);
  handshake::bytes payload;
  const int32_t at = handshake::begin_message(payload, hs_finished);
  payload.resize(at + 4 + 12);
  h.transcript.compute_server_finished(security_parameters_, payload.mut().sub(at + 4, 12));
  handshake::end_message(payload, at);
  handshake::message finished = outgoing(std::move(payload));
  finished.epoch += 1;
  h.transcript.add(finished);
  out.push_back(std::move(finished));
  return alert::none();
}

}  // namespace kivo::protocol::tls::server2
