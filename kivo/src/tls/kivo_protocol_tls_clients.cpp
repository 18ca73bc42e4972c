#include "kivo_protocol_tls_clients.h"

#include <utility>

#include "kivo_asn1.h"
#include "kivo_math_unbounded_unsigned_integer.h"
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
// Sets the holder's message: re-arm, then run the member function, so each
// posted notification leaves the holder ready for the next one.
template <class Self>
void arm(message::holder& h, Self* self, void (Self::*run)()) {
  h.set(make_fun_message(KIVO_HERE, [&h, self, run] {
    arm(h, self, run);
    (self->*run)();
  }));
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
    const int32_t bits = math::unbounded_unsigned_integer::bit_length_of_bytes(rsa.modulus.ref());
    if (bits == 0) return false;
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

template <class Record, class Transport, int Generation>
basic_client<Record, Transport, Generation>::basic_client(int32_t transport_kind, shared_ptr<message::dispatcher> route, key_exchange_runner* runner)
    : transport_kind_(transport_kind),
      runner_(runner),
      record_(0, transport_kind, route),
      transport_(0, transport_kind, route),
      transcript_(transport_kind),
      received_(Generation == 2 ? own_received_ : *record_.received),
      encoded_(Generation == 2 ? own_encoded_ : *record_.output),
      flights_(Generation == 2 ? own_flights_ : *transport_.flights_received),
      work_route_(route),
      engine_(Generation, transport_kind, *this, route) {
  if constexpr (Generation == 2) {
    record_.received = &received_;
    record_.output = &encoded_;
    transport_.flights_received = &flights_;
    transport_.records_to_send = &record_.send;
    received_.changed = [this] { records_ready(); };
    encoded_.changed = [this] { encoded_ready(); };
    flights_.changed = [this] { flights_ready(); };
  } else {
    arm_notifications();
  }
  arm_record_state();
}

template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::arm_notifications() {
  if constexpr (Generation == 1) {
    arm(record_.received_ready, this, &basic_client::records_ready);
    arm(record_.output_ready, this, &basic_client::encoded_ready);
    arm(transport_.flights_ready, this, &basic_client::flights_ready);
    arm(transport_.records_ready, this, &basic_client::transport_records_ready);
  }
}

template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::transport_records_ready() {
  if constexpr (Generation == 1) {
    while (!transport_.send_records.empty()) record_.send.push(transport_.send_records.take());
    record_.send.signal();
  }
}

template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::flights_ready() {
  while (!flights_.empty()) engine_.flight_arrived(flights_.take());
}

template <class Record, class Transport, int Generation>
basic_client<Record, Transport, Generation>::~basic_client() {
  if (runner_) runner_->cancel();
}

template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::arm_record_state() {
  arm(record_.state_changed, this, &basic_client::record_state_ready);
}

template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::record_state_ready() {
  engine_.record_state_changed();
}

template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::records_ready() {
  while (!received_.empty()) {
    record::plaintext p = received_.take();
    pending_records_.push_back(received_record{static_cast<uint8_t>(p.content_type), static_cast<uint32_t>(p.epoch), std::move(p.fragment)});
  }
  engine_.records_received(pending_records_, received_.ended());
}

template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::encoded_ready() {
  while (!encoded_.empty()) engine_.encoded_output(encoded_.take(), false);
  if (encoded_.ended() && !encoded_end_passed_) {
    encoded_end_passed_ = true;
    engine_.encoded_output(handshake::bytes(), true);
  }
  // The first generation's disconnecting ends once the alert went out.
  if (Generation == 1 && engine_.state_internal() == handshake_engine::disconnecting && record_.send.empty())
    engine_.record_output_drained();
}

template <class Record, class Transport, int Generation>
int32_t basic_client<Record, Transport, Generation>::record_state() const { return record_.state; }
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::record_open(protocol_version min_version, protocol_version max_version) {
  if (record_.state == record2::stopped) record_.start(min_version, max_version);
}
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::record_reset() {
  record_.stop();
  received_.clear();
  received_.set_ended(false);
  encoded_.clear();
  encoded_.set_ended(false);
  pending_records_.clear();
  encoded_end_passed_ = false;
  arm_record_state();
}
template <class Record, class Transport, int Generation>
uint32_t basic_client<Record, Transport, Generation>::write_epoch() const { return static_cast<uint32_t>(record_.write_epoch()); }
template <class Record, class Transport, int Generation>
protocol_version basic_client<Record, Transport, Generation>::connection_version() const { return record_.record_version; }
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::set_pending_security_parameters(const security_parameters& parameters) {
  record_.set_pending_security_parameters(parameters);
}
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::send_record(uint8_t content_type, uint32_t epoch, handshake::bytes payload) {
  record_.send.push(make_plaintext(content_type, epoch, std::move(payload)));
  record_.send.signal();
}
template <class Record, class Transport, int Generation>
bool basic_client<Record, Transport, Generation>::record_output_ended() const { return encoded_.ended() || record_.send.ended(); }
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::append_record_errors(error_stack& out) const { out.append(record_.errors); }
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::transport_start() { transport_.start(); }
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::transport_reset() {
  transport_.stop();
  flights_.clear();
  transcript_.clear();
}
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::transport_send(handshake::flight f) {
  transport_.flights_to_send.push(std::move(f));
  transport_.flights_to_send.signal();
}
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::transcript_append(const handshake::flight_entry& message) { transcript_.add(message); }
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::transcript_clear() { transcript_.clear(); }
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::client_verify_data(const security_parameters& parameters, uint8_t (&out)[12]) {
  transcript_.compute_client_finished(parameters, array_ref<uint8_t>(out, 12));
}
template <class Record, class Transport, int Generation>
bool basic_client<Record, Transport, Generation>::verify_server_finished(const security_parameters& parameters, handshake::byte_view verify_data) {
  return transcript_.verify_server_finished(parameters, verify_data);
}
template <class Record, class Transport, int Generation>
bool basic_client<Record, Transport, Generation>::inspect_server_certificate(handshake::byte_view der, server_key_info& out) {
  return inspect_certificate_key(der, out);
}
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::start_key_exchange(key_exchange_request request) {
  if (!runner_) return;
  runner_->start(std::move(request), [this](key_exchange_result r) { engine_.key_exchange_complete(std::move(r)); });
}
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::cancel_key_exchange() {
  if (runner_) runner_->cancel();
}
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::transport_receive(uint8_t content_type, uint32_t epoch, handshake::bytes payload) {
  transport_.records_received.push(make_plaintext(content_type, epoch, std::move(payload)));
  transport_.records_received.signal();
}
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::transport_application_data_arrived() { transport_.stop_retransmission(); }
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::record_input(handshake::bytes data, bool finished) {
  if (!data.empty()) record_.input.push(std::move(data));
  if (finished) record_.input.set_ended(true);
  record_.input.signal();
}
template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::record_end_plaintext_input() {
  record_.send.set_ended(true);
  record_.send.signal();
}


template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::start_signature(shared_ptr<private_certificate> certificate,
                                                                   protocol_version version,
                                                                   array<signature_and_hash_algorithm> peer_algorithms) {
  signature_work_ = launch_background_work<signature>(
      KIVO_HERE, [certificate, version, peer = std::move(peer_algorithms), transcript = transcript_]() {
        return certificate->sign(version, peer, transcript);
      },
      &work_route_);
  signature_work_.set_completion(make_fun_message(KIVO_HERE, [this] {
    const auto* slot = signature_work_.result();
    signature s;
    if (slot && *slot) s = **slot;
    engine_.signature_complete(std::move(s));
  }));
}

template <class Record, class Transport, int Generation>
void basic_client<Record, Transport, Generation>::cancel_signature() {
  signature_work_.cancel();
}

template class basic_client<record2, handshake::transport2, 2>;
template class basic_client<record::layer, handshake::transport, 1>;

}  // namespace kivo::protocol::tls
