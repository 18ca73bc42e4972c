#include "kivo_protocol_tls_client_key_exchange.h"

#include <utility>

#include "kivo_asn1.h"
#include "kivo_protocol_tls_public_key_cryptography.h"
#include "kivo_public_key_cryptography_x509.h"

namespace kivo::protocol::tls {

namespace {

namespace pkc = kivo::public_key_cryptography;

// The certificate's subject key; false when the DER does not parse or the
// key is neither RSA nor EC.
bool read_key(handshake::byte_view der, public_key& out) {
  asn1::bytes_view in(der.data(), der.count());
  asn1::bytes_view content;
  pkc::x509::certificate cert;
  if (!asn1::read_expected_element(0x20000010, content, in) || !pkc::x509::read_certificate(cert, content)) return false;
  return out.assign_from_certificate(cert);
}

}  // namespace

bool verify_server_key_exchange(const key_exchange_request& request) {
  public_key key;
  if (!read_key(request.server_certificate, key)) return false;
  uint8_t randoms[64];
  request.parameters.client_server_randoms(randoms);
  const handshake::byte_view pieces[] = {handshake::byte_view(randoms, 64), request.server_key_exchange.params_bytes};
  return key.verify(request.server_key_exchange.signature, byte_views(pieces, 2));
}

key_exchange_result generate_final_security_parameters(const key_exchange_request& request) {
  key_exchange_result out;
  out.parameters = request.parameters;
  const alert failure = alert::fatal(alert_description::handshake_failure);
  public_key key;
  if (!read_key(request.server_certificate, key)) {
    out.failure = failure;
    return out;
  }
  handshake::bytes value;
  switch (request.parameters.key_exchange) {
    case kx_rsa:
      if (!key.has_rsa) {
        out.failure = failure;
        return out;
      }
      out.failure = send_premaster_rsa(request.transport_kind, request.client_version, out.parameters, value, key.rsa);
      if (out.failure.is_none()) handshake::client_key_exchange::write_rsa(out.client_key_exchange, value);
      return out;
    case kx_dhe_rsa: {
      const handshake::server_dh_params& dh = request.server_key_exchange.dh;
      if (!request.has_server_key_exchange || !verify_server_key_exchange(request)) {
        out.failure = failure;
        return out;
      }
      out.failure = send_premaster_dhe(value, dh.p, dh.g, dh.ys, out.parameters, request.dh_prime_test_rounds);
      if (out.failure.is_none()) handshake::client_key_exchange::write_dh(out.client_key_exchange, value);
      return out;
    }
    case kx_ecdhe_rsa:
    case kx_ecdhe_ecdsa: {
      if (!request.has_server_key_exchange || !verify_server_key_exchange(request)) {
        out.failure = failure;
        return out;
      }
      const handshake::server_ecdh_params& ecdh = request.server_key_exchange.ecdh;
      pkc::ecc::key server_key;
      server_key.parameters.curve = ecc_curve_from_named_curve(static_cast<named_curve>(ecdh.parameters.named_curve));
      server_key.public_key = ecdh.point.ref();
      out.failure = send_premaster_ecdhe(out.parameters, value, server_key);
      if (out.failure.is_none()) handshake::client_key_exchange::write_ecdh(out.client_key_exchange, value);
      return out;
    }
    default:
      out.failure = failure;
      return out;
  }
}

void background_key_exchange::start(key_exchange_request request, callback<void(key_exchange_result)> done) {
  handle_ = launch_background_work<key_exchange_result>(
      KIVO_HERE, [request = std::move(request)]() { return generate_final_security_parameters(request); }, &route_);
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
