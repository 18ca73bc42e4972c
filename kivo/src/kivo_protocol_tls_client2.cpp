#include "kivo_protocol_tls_client2.h"

#include <utility>

#include "kivo_asn1.h"
#include "kivo_public_key_cryptography_ecc.h"
#include "kivo_public_key_cryptography_rsa.h"
#include "kivo_public_key_cryptography_x509.h"

namespace kivo::protocol::tls {

key_exchange_runner::~key_exchange_runner() = default;

namespace {
record::plaintext make_plaintext(uint8_t content_type, uint32_t epoch, handshake::bytes payload) {
  record::plaintext p;
  p.epoch = static_cast<int32_t>(epoch);
  p.content_type = content_type;
  p.fragment = std::move(payload);
  return p;
}
}  // namespace

bool inspect_certificate_key(handshake::byte_view der, server_key_info& out) {
  namespace pkc = kivo::public_key_cryptography;
  // The certificate is one DER SEQUENCE with nothing after it.
  asn1::bytes_view in(der.data(), der.count());
  asn1::bytes_view content;
  if (!asn1::read_expected_element(0x20000010, content, in) || !in.empty()) return false;
  pkc::x509::certificate cert;
  if (!pkc::x509::read_certificate(cert, content)) return false;
  const pkc::x509::subject_public_key_info& info = cert.tbs_certificate.subject_public_key_info;
  server_key_info key;
  pkc::rsa::public_key rsa;
  if (rsa.from_subject_public_key_info(info)) {
    const uint8_t* m = rsa.modulus.data;
    int32_t n = rsa.modulus.size;
    while (n > 0 && *m == 0) {
      ++m;
      --n;
    }
    if (n == 0) return false;
    int32_t bits = n * 8;
    for (uint8_t top = *m; !(top & 0x80); top = static_cast<uint8_t>(top << 1)) --bits;
    key.kind = server_key_info::rsa;
    key.rsa_modulus_bits = bits;
    out = key;
    return true;
  }
  pkc::ecc::key ec;
  if (ec.from_subject_public_key_info(info)) {
    key.kind = server_key_info::ec;
    named_curve curve{};
    key.named_curve = named_curve_from_ecc_curve(static_cast<int32_t>(ec.parameters.curve), curve) ? static_cast<uint16_t>(curve) : 0;
    out = key;
    return true;
  }
  key.kind = server_key_info::other;
  out = key;
  return true;
}

client2::client2(int32_t transport_kind, shared_ptr<message::dispatcher> route, key_exchange_runner* runner)
    : transport_kind_(transport_kind),
      runner_(runner),
      record_(0, transport_kind, route),
      transport_(0, transport_kind, route),
      transcript_(transport_kind),
      engine_(2, transport_kind, *this, route) {
  record_.received = &received_;
  record_.output = &encoded_;
  transport_.flights_received = &flights_;
  transport_.records_to_send = &record_.send;
  received_.changed = [this] { records_ready(); };
  encoded_.changed = [this] { encoded_ready(); };
  flights_.changed = [this] {
    while (!flights_.empty()) engine_.flight_arrived(flights_.take());
  };
  arm_record_state();
}

client2::~client2() {
  if (runner_) runner_->cancel();
}

void client2::arm_record_state() {
  record_.state_changed.set(make_fun_message(KIVO_HERE, [this] {
    arm_record_state();
    engine_.record_state_changed();
  }));
}

void client2::records_ready() {
  while (!received_.empty()) {
    record::plaintext p = received_.take();
    pending_records_.push_back(received_record{static_cast<uint8_t>(p.content_type), static_cast<uint32_t>(p.epoch), std::move(p.fragment)});
  }
  engine_.records_received(pending_records_, received_.ended());
}

void client2::encoded_ready() {
  while (!encoded_.empty()) engine_.encoded_output(encoded_.take(), false);
  if (encoded_.ended() && !encoded_end_passed_) {
    encoded_end_passed_ = true;
    engine_.encoded_output(handshake::bytes(), true);
  }
}

int32_t client2::record_state() const { return record_.state; }
void client2::record_open(protocol_version min_version, protocol_version max_version) {
  if (record_.state == record2::stopped) record_.start(min_version, max_version);
}
void client2::record_reset() {
  record_.stop();
  received_.clear();
  received_.set_ended(false);
  encoded_.clear();
  encoded_.set_ended(false);
  pending_records_.clear();
  encoded_end_passed_ = false;
  arm_record_state();
}
uint32_t client2::write_epoch() const { return static_cast<uint32_t>(record_.write_epoch()); }
protocol_version client2::connection_version() const { return record_.record_version; }
void client2::set_pending_security_parameters(const security_parameters& parameters) {
  record_.set_pending_security_parameters(parameters);
}
void client2::send_record(uint8_t content_type, uint32_t epoch, handshake::bytes payload) {
  record_.send.push(make_plaintext(content_type, epoch, std::move(payload)));
  record_.send.signal();
}
bool client2::record_output_ended() const { return encoded_.ended() || record_.send.ended(); }
void client2::append_record_errors(error_stack& out) const { out.append(record_.errors); }
void client2::transport_start() { transport_.start(); }
void client2::transport_reset() {
  transport_.stop();
  flights_.clear();
  transcript_.clear();
}
void client2::transport_send(handshake::flight f) {
  transport_.flights_to_send.push(std::move(f));
  transport_.flights_to_send.signal();
}
void client2::transcript_append(const handshake::flight_entry& message) { transcript_.add(message); }
void client2::transcript_clear() { transcript_.clear(); }
void client2::client_verify_data(const security_parameters& parameters, uint8_t (&out)[12]) {
  transcript_.compute_client_finished(parameters, array_ref<uint8_t>(out, 12));
}
bool client2::verify_server_finished(const security_parameters& parameters, handshake::byte_view verify_data) {
  return transcript_.verify_server_finished(parameters, verify_data);
}
bool client2::inspect_server_certificate(handshake::byte_view der, server_key_info& out) {
  return inspect_certificate_key(der, out);
}
void client2::start_key_exchange(key_exchange_request request) {
  if (!runner_) return;
  runner_->start(std::move(request), [this](key_exchange_result r) { engine_.key_exchange_complete(std::move(r)); });
}
void client2::cancel_key_exchange() {
  if (runner_) runner_->cancel();
}
void client2::transport_receive(uint8_t content_type, uint32_t epoch, handshake::bytes payload) {
  transport_.records_received.push(make_plaintext(content_type, epoch, std::move(payload)));
  transport_.records_received.signal();
}
void client2::transport_application_data_arrived() { transport_.stop_retransmission(); }
void client2::record_input(handshake::bytes data, bool finished) {
  if (!data.empty()) record_.input.push(std::move(data));
  if (finished) record_.input.set_ended(true);
  record_.input.signal();
}
void client2::record_end_plaintext_input() {
  record_.send.set_ended(true);
  record_.send.signal();
}

}  // namespace kivo::protocol::tls
