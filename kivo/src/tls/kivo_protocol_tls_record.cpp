#include "kivo_protocol_tls_record.h"

#include <utility>

#include "kivo_exception.h"
#include "kivo_protocol_tls_connection_state.h"
#include "kivo_protocol_tls_handshake.h"
#include "kivo_protocol_tls_record_bytes.h"

namespace kivo::protocol::tls {

namespace {

constexpr int32_t tls_header = 5;
constexpr int32_t dtls_header = 13;
// 2^14 + 2048 bytes of protected fragment, plus the header.
constexpr int32_t tls_record_limit = 16384 + 2048 + tls_header;
constexpr int32_t dtls_record_limit = 16384 + 2048 + dtls_header;
// What is kept of the next epoch before its keys: a Finished flight fits
// easily; anything beyond is dropped as before and left to retransmission.
constexpr int32_t early_record_limit = 4;
constexpr int32_t early_byte_limit = 4096;

protocol_version wire_version(const uint8_t* at, int32_t protocol) noexcept {
  return handshake::version_from_wire(protocol_version{at[0], at[1]}, protocol);
}

record::connection_state* new_state(int32_t entity, int32_t protocol, protocol_version version, int32_t epoch,
                                    const security_parameters& parameters) {
  auto* s = new (std::nothrow) record::connection_state(entity, protocol, version, uint16_t(epoch), parameters);
  if (!s) raise_out_of_memory(KIVO_HERE);
  return s;
}

}  // namespace

record2::record2(int32_t entity_, int32_t protocol_, shared_ptr<message::dispatcher> route)
    : entity(entity_), protocol(protocol_), state_changed(std::move(route)) {
  send.changed = [this] { run_send(); };
  input.changed = [this] { run_receive(); };
}

record2::~record2() {
  clear_states();
  secure_wipe(receive_buffer_.mut().data(), size_t(receive_buffer_.size()));
}

void record2::clear_states() noexcept {
  delete previous_;
  delete current_;
  delete pending_;
  previous_ = current_ = pending_ = write_state_ = read_state_ = nullptr;
  early_records_.clear();
  early_bytes_ = 0;
}

void record2::set_state(int32_t s) {
  state = s;
  state_changed.post();
}

void record2::start(protocol_version record_version_, protocol_version maximum_version_) {
  if (state != stopped) {
    errors.push(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, string("Bad state."));
    return;
  }
  record_version = record_version_;
  maximum_version = maximum_version_;
  version_locked = false;
  epoch = 0;
  const security_parameters null_parameters;
  current_ = new_state(entity, protocol, record_version, 0, null_parameters);
  write_state_ = read_state_ = current_;
  set_state(running);
}

void record2::stop() {
  state_changed.source().cancel_as(&state_changed);
  state = stopped;
  send.clear();
  send.set_ended(false);
  input.clear();
  input.set_ended(false);
  errors.clear();
  secure_wipe(receive_buffer_.mut().data(), size_t(receive_buffer_.size()));
  receive_buffer_.clear();
  epoch = 0;
  clear_states();
}

void record2::set_pending_security_parameters(const security_parameters& parameters) {
  if (state != running) {
    errors.push(generic_error::precondition_violation, generic_error::domain(), KIVO_HERE, string("Bad state."));
    return;
  }
  record::connection_state* fresh = new_state(entity, protocol, record_version, epoch + 1, parameters);
  if (write_state_ == pending_ && pending_) write_state_ = fresh;
  delete pending_;
  pending_ = fresh;
  if (read_state_ == nullptr) {
    // A ChangeCipherSpec arrived before the keys: reading resumes now.
    read_state_ = pending_;
    if (protocol == 0) run_receive();
  }
  if (protocol == 1) replay_early_records();
}

void record2::replay_early_records() {
  if (early_records_.empty()) return;
  array<array<uint8_t>> held = std::move(early_records_);
  early_records_ = array<array<uint8_t>>();
  early_bytes_ = 0;
  bool added = false;
  for (array<uint8_t>& r : held) {
    if (state != running) break;
    const int32_t record_epoch = (int32_t(r[3]) << 8) | r[4];
    receive_dtls_record(r, record_epoch, added);
  }
  if (added && received) received->signal();
}

int32_t record2::write_epoch() const noexcept {
  return write_state_ != nullptr && write_state_ == pending_ ? epoch + 1 : epoch;
}

void record2::lock_version(protocol_version version) {
  if (state != running) return;
  record_version = version;
  version_locked = true;
}

record::connection_state* record2::state_for_epoch(int32_t e) noexcept {
  if (e == epoch) return current_;
  if (e == epoch - 1 && protocol == 1) return previous_;
  if (e == epoch + 1) return pending_;
  return nullptr;
}

void record2::advance_epoch() {
  if (!pending_ || write_state_ != pending_ || read_state_ != pending_) return;
  ++epoch;
  if (protocol == 1) {
    delete previous_;
    previous_ = current_;
  } else {
    delete current_;
  }
  current_ = pending_;
  pending_ = nullptr;
}

void record2::fail(alert a, const location& at, string text) {
  if (state == failed) return;
  if (state == running && output && !output->ended() && write_state_) {
    array<uint8_t> r;
    r.reserve(tls_header + 2 + 64);
    const protocol_version wire = handshake::version_to_wire(record_version, protocol);
    const uint8_t header[tls_header] = {ct_alert, wire.major, wire.minor, 0, 2};
    r.append(array_const_ref<uint8_t>(header, tls_header));
    r.push_back(a.level);
    r.push_back(a.description);
    if (write_state_->protect(r).is_none()) {
      output->push(std::move(r));
      output->signal();
    }
  }
  errors.push(a.description, alert_description::domain(), at, std::move(text));
  set_state(failed);
}

void record2::run_send() {
  if (state != running || !output) return;
  bool added = false;
  while (!send.empty()) {
    record::plaintext& item = send.front();
    record::connection_state* s = state_for_epoch(item.epoch);
    if (!s) {
      fail(alert::fatal(alert_description::internal_error), KIVO_HERE);
      return;
    }
    array<uint8_t> r;
    r.reserve(tls_header + item.fragment.size() + 64 + 48 + 13);
    const protocol_version wire = handshake::version_to_wire(record_version, protocol);
    const int32_t n = item.fragment.size();
    const uint8_t header[tls_header] = {uint8_t(item.content_type), wire.major, wire.minor, uint8_t(n >> 8),
                                        uint8_t(n)};
    r.append(array_const_ref<uint8_t>(header, tls_header));
    r.append(item.fragment.ref());
    const alert a = s->protect(r);
    if (!a.is_none()) {
      fail(a, KIVO_HERE);
      return;
    }
    const bool change_cipher_spec = item.content_type == ct_change_cipher_spec && item.epoch == epoch;
    output->push(std::move(r));
    added = true;
    send.pop();
    if (change_cipher_spec && pending_) {
      write_state_ = pending_;
      advance_epoch();
    }
  }
  bool end_set = false;
  if (send.ended() && !output->ended()) {
    output->set_ended(true);
    end_set = true;
  }
  if (added || end_set) output->signal();
}

void record2::run_receive() {
  if (state != running) return;
  if (protocol == 1)
    run_receive_dtls();
  else
    run_receive_tls();
}

void record2::hand_up(array<uint8_t>& r, int32_t record_epoch, bool& added) {
  const protocol_version version = wire_version(r.data() + 1, protocol);
  const int32_t type = r[0];
  record::plaintext item;
  item.epoch = record_epoch;
  item.content_type = type;
  r.replace(0, tls_header, 0, 0);
  item.fragment = std::move(r);
  if (entity == 0 && !version_locked && type == ct_handshake && !item.fragment.empty() &&
      item.fragment[0] == hs_server_hello) {
    record_version = version;
    version_locked = true;
  }
  if (received) {
    received->push(std::move(item));
    added = true;
  }
}

void record2::run_receive_tls() {
  while (!input.empty()) {
    array<uint8_t> chunk = input.take();
    receive_buffer_.append(chunk.ref());
  }
  bool added = false;
  int32_t consumed = 0;
  while (state == running && read_state_) {
    const int32_t available = receive_buffer_.size() - consumed;
    if (available < tls_header) break;
    const uint8_t* h = receive_buffer_.data() + consumed;
    const int32_t length = (int32_t(h[3]) << 8) | h[4];
    if (tls_header + length > tls_record_limit) {
      fail(alert::fatal(alert_description::decode_error), KIVO_HERE);
      break;
    }
    const protocol_version version = wire_version(h + 1, protocol);
    if (version_locked ? version != record_version : version > maximum_version) {
      fail(alert::fatal(alert_description::protocol_version), KIVO_HERE);
      break;
    }
    if (available < tls_header + length) break;
    array<uint8_t> r(receive_buffer_.ref().sub(consumed, tls_header + length));
    consumed += tls_header + length;
    const bool pending_read = read_state_ == pending_;
    const alert a = read_state_->unprotect(r);
    if (!a.is_none()) {
      fail(a, KIVO_HERE);
      break;
    }
    const bool change_cipher_spec = r[0] == ct_change_cipher_spec;
    hand_up(r, pending_read ? epoch + 1 : epoch, added);
    if (change_cipher_spec) {
      // Reading pauses until the pending keys exist.
      read_state_ = pending_;
      advance_epoch();
    }
  }
  if (consumed > 0) {
    secure_wipe(receive_buffer_.mut().data(), size_t(consumed));
    receive_buffer_.replace(0, consumed, 0, 0);
  }
  bool end_set = false;
  if (state == running && input.ended() && received && !received->ended()) {
    if (!receive_buffer_.empty()) {
      fail(alert::fatal(alert_description::decode_error), KIVO_HERE, string("Unexpected end of stream"));
    } else {
      received->set_ended(true);
      end_set = true;
    }
  }
  if ((added || end_set) && received) received->signal();
}

void record2::receive_dtls_record(array<uint8_t>& r, int32_t record_epoch, bool& added) {
  record::connection_state* s = state_for_epoch(record_epoch);
  if (!s && record_epoch == epoch + 1 && early_records_.size() < early_record_limit &&
      early_bytes_ + r.size() <= early_byte_limit) {
    early_bytes_ += r.size();
    early_records_.push_back(std::move(r));
    return;
  }
  if (!s || !s->unprotect(r).is_none()) return;  // dropped silently
  const bool change_cipher_spec = r[0] == ct_change_cipher_spec && record_epoch == epoch;
  hand_up(r, record_epoch, added);
  if (change_cipher_spec) {
    read_state_ = pending_;
    advance_epoch();
  }
}

void record2::run_receive_dtls() {
  bool added = false;
  while (!input.empty() && state == running) {
    array<uint8_t> datagram = input.take();
    int32_t at = 0;
    while (datagram.size() - at >= dtls_header) {
      const uint8_t* h = datagram.data() + at;
      const int32_t length = (int32_t(h[11]) << 8) | h[12];
      if (dtls_header + length > dtls_record_limit) break;
      const protocol_version version = wire_version(h + 1, protocol);
      if (version_locked ? version != record_version : version > maximum_version) break;
      if (datagram.size() - at < dtls_header + length) break;
      const int32_t record_epoch = (int32_t(h[3]) << 8) | h[4];
      array<uint8_t> r(datagram.ref().sub(at, dtls_header + length));
      at += dtls_header + length;
      receive_dtls_record(r, record_epoch, added);
    }
  }
  if (state == running && received && received->ended() != input.ended()) {
    received->set_ended(input.ended());
    added = true;
  }
  if (added && received) received->signal();
}

}  // namespace kivo::protocol::tls

namespace kivo::protocol::tls::record {

layer::layer(int32_t entity_, int32_t protocol_, shared_ptr<message::dispatcher> route)
    : record2(entity_, protocol_, route),
      received_ready(route),
      output_ready(route),
      send_run_(route),
      receive_run_(std::move(route)) {
  received = &received_items;
  output = &output_bytes;
  received_items.changed = [this] { received_ready.post(); };
  output_bytes.changed = [this] { output_ready.post(); };
  send.changed = [this] { send_run_.post(); };
  input.changed = [this] { receive_run_.post(); };
  arm_runs();
}

layer::~layer() = default;

void layer::arm_runs() {
  // Each run re-arms its holder first; after a failure the runs only empty
  // their queue.
  struct runs {
    static void send(layer* self) {
      self->send_run_.set(make_fun_message(KIVO_HERE, &runs::send, self));
      if (self->state == failed)
        self->send.clear();
      else
        self->run_send();
    }
    static void receive(layer* self) {
      self->receive_run_.set(make_fun_message(KIVO_HERE, &runs::receive, self));
      if (self->state == failed)
        self->input.clear();
      else
        self->run_receive();
    }
  };
  send_run_.set(make_fun_message(KIVO_HERE, &runs::send, this));
  receive_run_.set(make_fun_message(KIVO_HERE, &runs::receive, this));
}

void layer::start(protocol_version record_version_, protocol_version maximum_version_) {
  received_items.clear();
  output_bytes.clear();
  record2::start(record_version_, maximum_version_);
}

void layer::stop() {
  send_run_.reset();
  receive_run_.reset();
  received_ready.source().cancel_as(&received_ready);
  output_ready.source().cancel_as(&output_ready);
  record2::stop();
  received_items.clear();
  output_bytes.clear();
  arm_runs();
}

}  // namespace kivo::protocol::tls::record
