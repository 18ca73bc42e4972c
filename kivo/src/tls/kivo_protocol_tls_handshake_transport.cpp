#include "kivo_protocol_tls_handshake_transport.h"

#include <cstring>
#include <new>
#include <utility>

#include "kivo_memory.h"
#include "kivo_protocol_tls_prf.h"

namespace kivo::protocol::tls::handshake {

// ---------------------------------------------------------------------------
// Flight completion rules, shared by both protocols.
namespace {

constexpr int32_t ccs_part = -1;
constexpr int32_t max_slots = 5;

// The parts of the next complete flight (message indices, ccs_part for the
// ChangeCipherSpec) from the types of the complete leading messages; 0
// parts when no flight is complete.
int32_t complete_flight(int32_t entity, const uint8_t* types, int32_t n, bool ccs, int32_t (&parts)[6]) {
  int32_t count = 0;
  auto messages = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) parts[count++] = i;
  };
  if (entity == 1) {
    if (n == 0) {
      if (ccs) parts[count++] = ccs_part;
      return count;
    }
    int32_t i = types[0] == hs_certificate ? 1 : 0;
    if (i == n) return 0;
    if (types[i] == hs_client_key_exchange) {
      int32_t j = i + 1;
      if (j < n && types[j] == hs_certificate_verify) ++j;
      if (!ccs) return 0;
      messages(0, j);
      parts[count++] = ccs_part;
      return count;
    }
    parts[count++] = 0;
    return count;
  }
  if (n == 0) return 0;
  if (types[0] != hs_server_hello && types[0] != hs_finished) {
    parts[count++] = 0;
    return count;
  }
  if (types[0] == hs_finished) {
    if (!ccs) return 0;
    parts[count++] = ccs_part;
    parts[count++] = 0;
    return count;
  }
  if (n == 1) return 0;
  if (types[1] == hs_finished) {
    if (!ccs) return 0;
    parts[count++] = 0;
    parts[count++] = ccs_part;
    parts[count++] = 1;
    return count;
  }
  int32_t j = 1;
  for (uint8_t optional : {uint8_t(hs_certificate), uint8_t(hs_server_key_exchange), uint8_t(hs_certificate_request)})
    if (j < n && types[j] == optional) ++j;
  if (j == n) return 0;
  if (types[j] == hs_server_hello_done) {
    messages(0, j + 1);
    return count;
  }
  parts[count++] = 0;
  return count;
}

uint32_t get24(const uint8_t* p) noexcept { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
void put24(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}

record::plaintext& item_for(array<record::plaintext>& items, const message& m) {
  if (items.empty() || items.back().epoch != int32_t(m.epoch) || items.back().content_type != m.content_type) {
    record::plaintext& fresh = items.emplace_back();
    fresh.epoch = int32_t(m.epoch);
    fresh.content_type = m.content_type;
  }
  return items.back();
}

// A set of message slots being filled plus a ChangeCipherSpec slot; the
// flight rules run over the complete slots at the front.
struct slot {
  bool open = false;
  message m;
  // TLS: header + body bytes of the message, -1 while the header is
  // incomplete; DTLS: reassembled_by_ranges.
  int32_t wanted = -1;
  array<int32_t> missing;  // DTLS: sorted start/end pairs of body bytes still missing
  static constexpr int32_t reassembled_by_ranges = -2;
  bool complete() const noexcept {
    if (!open) return false;
    if (wanted == reassembled_by_ranges) return missing.empty();
    return wanted >= 0 && m.payload.size() == wanted;
  }
  void reset() noexcept {
    open = false;
    m = message();
    wanted = -1;
    missing.clear();
  }
};

struct slots {
  slot s[max_slots];
  bool has_ccs = false;
  message ccs;
  // A further message began while five complete ones were waiting: the
  // next flight taken is marked as overflowed.
  bool overflow = false;

  int32_t complete_count() const noexcept {
    int32_t n = 0;
    while (n < max_slots && s[n].complete()) ++n;
    return n;
  }
  // Takes the next complete flight; `taken` is the number of handshake
  // messages it held, `with_ccs` whether it held the ChangeCipherSpec.
  bool extract(int32_t entity, flight& out, int32_t& taken, bool& with_ccs) {
    uint8_t types[max_slots];
    const int32_t n = complete_count();
    for (int32_t i = 0; i < n; ++i) types[i] = s[i].m.payload.empty() ? 255 : s[i].m.payload[0];
    int32_t parts[6];
    const int32_t count = complete_flight(entity, types, n, has_ccs, parts);
    if (count == 0) return false;
    taken = 0;
    with_ccs = false;
    out.overflowed = overflow;
    overflow = false;
    for (int32_t i = 0; i < count; ++i) {
      if (parts[i] == ccs_part) {
        out.push_back(std::move(ccs));
        ccs = message();
        has_ccs = false;
        with_ccs = true;
      } else {
        out.push_back(std::move(s[parts[i]].m));
        ++taken;
      }
    }
    for (int32_t i = 0; i < max_slots; ++i) {
      if (i + taken < max_slots) {
        std::swap(s[i], s[i + taken]);
      }
    }
    for (int32_t i = max_slots - taken; i < max_slots; ++i) s[i].reset();
    return true;
  }
  void clear() noexcept {
    for (slot& x : s) x.reset();
    has_ccs = false;
    ccs = message();
    overflow = false;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
class abstract_transport {
 public:
  explicit abstract_transport(transport2& link) noexcept : link_(link) {}
  virtual ~abstract_transport() = default;
  virtual void start() = 0;
  virtual void stop_retransmission() {}
  virtual void stop() = 0;
  virtual void send() = 0;
  virtual void input() = 0;

 protected:
  // The most recent queued flight; earlier ones are discarded.
  bool take_last_flight(flight& out) {
    if (link_.flights_to_send.empty()) return false;
    while (link_.flights_to_send.size() > 1) link_.flights_to_send.pop();
    out = link_.flights_to_send.take();
    return true;
  }
  void push_records(array<record::plaintext>& items) {
    if (!link_.records_to_send) return;
    for (record::plaintext& p : items) link_.records_to_send->push(std::move(p));
    if (link_.propagate_end_ && link_.flights_to_send.ended()) link_.records_to_send->set_ended(true);
    link_.records_to_send->signal();
  }
  void hand_up(flight&& f) {
    if (link_.flights_received) link_.flights_received->push(std::move(f));
  }
  void signal_received(bool added) {
    if (!link_.flights_received) return;
    bool end_set = false;
    if (link_.propagate_end_ && link_.records_received.ended() && !link_.flights_received->ended()) {
      link_.flights_received->set_ended(true);
      end_set = true;
    }
    if (added || end_set) link_.flights_received->signal();
  }
  bool propagate_end() const noexcept { return link_.propagate_end_; }
  transport2& link_;
};

namespace {

class tls_transport final : public abstract_transport {
 public:
  using abstract_transport::abstract_transport;
  void start() override { stop(); }
  void stop() override {
    slots_.clear();
    stalled_ = false;
    too_long_ = false;
  }
  void send() override {
    flight f;
    if (!take_last_flight(f)) {
      if (propagate_end() && link_.flights_to_send.ended() && link_.records_to_send &&
          !link_.records_to_send->ended()) {
        link_.records_to_send->set_ended(true);
        link_.records_to_send->signal();
      }
      return;
    }
    array<record::plaintext> items;
    for (const message& m : f) item_for(items, m).fragment.append(m.payload.ref());
    push_records(items);
  }
  void input() override {
    bool added = false;
    while (!link_.records_received.empty()) {
      record::plaintext item = link_.records_received.take();
      bool progressed = false;
      if (item.content_type == ct_handshake) {
        const bool was_stalled = stalled_;
        progressed = absorb(item);
        if (too_long_ && !was_stalled) {
          flight f;
          f.too_long = true;
          hand_up(std::move(f));
          added = true;
        }
      } else if (item.content_type == ct_change_cipher_spec) {
        slots_.ccs.message_sequence = 0;
        slots_.ccs.epoch = uint32_t(item.epoch);
        slots_.ccs.content_type = ct_change_cipher_spec;
        slots_.ccs.payload = std::move(item.fragment);
        slots_.has_ccs = true;
        progressed = true;
      }
      if (!progressed && !slots_.overflow) continue;
      flight f;
      int32_t taken = 0;
      bool with_ccs = false;
      while (slots_.extract(link_.entity, f, taken, with_ccs)) {
        hand_up(std::move(f));
        f = flight();
        added = true;
      }
    }
    signal_received(added);
  }

 private:
  // Appends the item's bytes to the slots; true when a message completed.
  bool absorb(const record::plaintext& item) {
    bool completed = false;
    array_const_ref<uint8_t> rest = item.fragment.ref();
    while (!rest.empty() && !stalled_) {
      const int32_t index = slots_.complete_count();
      if (index == max_slots) {
        // Five messages wait and the flight goes on: the rest is dropped and
        // the flight is handed up as overflowed.
        slots_.overflow = true;
        break;
      }
      slot& s = slots_.s[index];
      if (!s.open) {
        s.open = true;
        s.m.epoch = uint32_t(item.epoch);
        s.m.content_type = ct_handshake;
        s.wanted = -1;
      }
      if (s.m.payload.size() < 4) {
        const int32_t n = rest.count() < 4 - s.m.payload.size() ? rest.count() : 4 - s.m.payload.size();
        s.m.payload.append(rest.first(n));
        rest = rest.skip(n);
        if (s.m.payload.size() < 4) break;
        const int32_t length = int32_t(get24(s.m.payload.data() + 1));
        if (length > maximum_message_length) {
          // Too long to be a handshake message: nothing more is read, and
          // the receiver is told at once so that it ends the handshake.
          stalled_ = true;
          too_long_ = true;
          break;
        }
        s.wanted = 4 + length;
      }
      const int32_t need = s.wanted - s.m.payload.size();
      const int32_t n = rest.count() < need ? rest.count() : need;
      s.m.payload.append(rest.first(n));
      rest = rest.skip(n);
      if (s.complete()) completed = true;
    }
    return completed;
  }

  slots slots_;
  bool stalled_ = false;
  bool too_long_ = false;
};

// One DTLS reassembly window: sequence numbers [first, end).
struct window {
  int32_t first = 0;
  int32_t end = 0;
  bool ccs_expected = false;
  slots parts;

  void reset(int32_t first_, int32_t end_, bool ccs) {
    first = first_;
    end = end_;
    ccs_expected = ccs;
    parts.clear();
  }

  // Takes the fragments of a handshake item; true when any was accepted.
  bool offer(const record::plaintext& item) {
    bool accepted = false;
    array_const_ref<uint8_t> rest = item.fragment.ref();
    while (rest.count() >= 12) {
      const uint8_t* h = rest.data();
      const uint8_t type = h[0];
      const int32_t length = int32_t(get24(h + 1));
      const int32_t sequence = (int32_t(h[4]) << 8) | h[5];
      const int32_t offset = int32_t(get24(h + 6));
      const int32_t fragment_length = int32_t(get24(h + 9));
      if (offset > length || offset + fragment_length > length || fragment_length > rest.count() - 12) break;
      // Fragments of an over-long message go before anything is allocated.
      if (length > maximum_message_length) break;
      if (sequence < first || sequence >= end) {
        // Past the window while all five slots hold complete messages: the
        // peer's flight is longer than a flight can be.
        if (sequence >= end && parts.complete_count() == max_slots) parts.overflow = true;
        break;
      }
      const array_const_ref<uint8_t> bytes = rest.sub(12, fragment_length);
      rest = rest.skip(12 + fragment_length);
      slot& s = parts.s[sequence - first];
      if (!s.open) {
        s.open = true;
        s.m.message_sequence = uint32_t(sequence);
        s.m.epoch = uint32_t(item.epoch);
        s.m.content_type = ct_handshake;
        s.m.payload.clear();
        s.m.payload.resize(4 + length, 0);
        s.m.payload.mut()[0] = type;
        put24(s.m.payload.mut().data() + 1, uint32_t(length));
        s.missing.clear();
        s.wanted = slot::reassembled_by_ranges;
        if (length > 0) {
          s.missing.push_back(0);
          s.missing.push_back(length);
        }
      } else if (s.m.payload[0] != type || s.m.payload.size() != 4 + length) {
        continue;  // inconsistent with what we have: skipped
      }
      if (fragment_length > 0) std::memcpy(s.m.payload.mut().data() + 4 + offset, bytes.data(), size_t(fragment_length));
      remove_range(s.missing, offset, offset + fragment_length);
      accepted = true;
    }
    return accepted;
  }

  static void remove_range(array<int32_t>& missing, int32_t from, int32_t to) {
    if (from >= to) return;
    array<int32_t> kept;
    for (int32_t i = 0; i + 1 < missing.size(); i += 2) {
      const int32_t a = missing[i], b = missing[i + 1];
      if (b <= from || a >= to) {
        kept.push_back(a);
        kept.push_back(b);
        continue;
      }
      if (a < from) {
        kept.push_back(a);
        kept.push_back(from);
      }
      if (b > to) {
        kept.push_back(to);
        kept.push_back(b);
      }
    }
    missing = std::move(kept);
  }
};

class dtls_transport final : public abstract_transport {
 public:
  dtls_transport(transport2& link, shared_ptr<kivo::message::dispatcher> route)
      : abstract_transport(link), timer_(std::move(route)) {}
  ~dtls_transport() override { timer_.cancel_all(); }
  void start() override { stop(); }
  void stop() override {
    timer_.cancel_all();
    current_timeout_ = link_.initial_timeout;
    stored_.clear();
    current_.reset(0, max_slots, true);
    previous_.reset(0, 0, false);
  }
  void stop_retransmission() override {
    if (stored_.empty()) return;
    stored_.clear();
    timer_.cancel_all();
  }
  void send() override {
    flight f;
    if (!take_last_flight(f)) return;
    stored_.clear();
    for (const message& m : f) {
      if (m.content_type != ct_handshake || m.payload.size() < 4) {
        item_for(stored_, m).fragment.append(m.payload.ref());
        continue;
      }
      const array_const_ref<uint8_t> body = m.payload.ref().skip(4);
      int32_t offset = 0;
      for (;;) {  // an empty body still gives one fragment
        record::plaintext* it = &item_for(stored_, m);
        const int32_t space = dtls_item_limit - it->fragment.size();
        if (!it->fragment.empty() && space < 24) {
          it = &stored_.emplace_back();
          it->epoch = int32_t(m.epoch);
          it->content_type = m.content_type;
          continue;
        }
        int32_t fragment_length = space < 12 ? 12 : space;
        if (fragment_length > body.count() - offset) fragment_length = body.count() - offset;
        uint8_t header[12];
        header[0] = m.payload[0];
        put24(header + 1, uint32_t(body.count()));
        header[4] = uint8_t(m.message_sequence >> 8);
        header[5] = uint8_t(m.message_sequence);
        put24(header + 6, uint32_t(offset));
        put24(header + 9, uint32_t(fragment_length));
        it->fragment.append(array_const_ref<uint8_t>(header, 12));
        it->fragment.append(body.sub(offset, fragment_length));
        offset += fragment_length;
        if (offset >= body.count()) break;
      }
    }
    current_timeout_ = link_.initial_timeout;
    retransmit();
  }
  void input() override {
    bool added = false;
    while (!link_.records_received.empty()) {
      record::plaintext item = link_.records_received.take();
      if (item.content_type == ct_handshake) {
        if (current_.offer(item) || current_.parts.overflow)
          added |= extract_current();
        else if (previous_.offer(item))
          check_retransmitted();
      } else if (item.content_type == ct_change_cipher_spec) {
        window* w = current_.ccs_expected ? &current_ : previous_.ccs_expected ? &previous_ : nullptr;
        if (!w) continue;
        w->parts.ccs.epoch = uint32_t(item.epoch);
        w->parts.ccs.content_type = ct_change_cipher_spec;
        w->parts.ccs.payload = std::move(item.fragment);
        w->parts.has_ccs = true;
        if (w == &current_)
          added |= extract_current();
        else
          check_retransmitted();
      }
    }
    if (added) stop_retransmission();  // the peer's flight acknowledges ours
    signal_received(added);
  }

  int32_t current_timeout() const noexcept { return current_timeout_; }

 private:
  bool extract_current() {
    bool any = false;
    flight f;
    int32_t taken = 0;
    bool with_ccs = false;
    while (current_.parts.extract(link_.entity, f, taken, with_ccs)) {
      const int32_t delivered_first = current_.first;
      current_.first += taken;
      current_.end += taken;
      if (with_ccs) current_.ccs_expected = false;
      const bool hello_request = f.size() == 1 && f.handshake_type(0) == hs_hello_request;
      if (!hello_request) previous_.reset(delivered_first, delivered_first + taken, with_ccs);
      hand_up(std::move(f));
      f = flight();
      any = true;
    }
    return any;
  }
  void check_retransmitted() {
    flight f;
    int32_t taken = 0;
    bool with_ccs = false;
    if (!previous_.parts.extract(link_.entity, f, taken, with_ccs)) return;
    previous_.parts.clear();
    if (!stored_.empty()) retransmit();
  }
  void retransmit() {
    timer_.cancel_all();
    timer_.post_delayed(make_fun_message(KIVO_HERE, [this] { retransmit(); }), uint32_t(current_timeout_));
    current_timeout_ = current_timeout_ * 2 > link_.maximum_timeout ? link_.maximum_timeout : current_timeout_ * 2;
    if (!link_.records_to_send || !link_.records_to_send->empty()) return;
    for (const record::plaintext& p : stored_) {
      record::plaintext copy;
      copy.epoch = p.epoch;
      copy.content_type = p.content_type;
      copy.fragment = p.fragment;
      link_.records_to_send->push(std::move(copy));
    }
    link_.records_to_send->signal();
  }

  kivo::message::source timer_;
  int32_t current_timeout_ = 1000;
  array<record::plaintext> stored_;
  window previous_;
  window current_;
};

static_assert(sizeof(tls_transport) <= 2048);
static_assert(sizeof(dtls_transport) <= 2048);

}  // namespace

// ---------------------------------------------------------------------------
transport2::transport2(int32_t entity_, int32_t protocol_, shared_ptr<kivo::message::dispatcher> route)
    : entity(entity_), protocol(protocol_) {
  if (protocol == 1)
    impl_ = new (storage_) dtls_transport(*this, std::move(route));
  else
    impl_ = new (storage_) tls_transport(*this);
  impl_->stop();
  flights_to_send.changed = [this] { run_send(); };
  records_received.changed = [this] { run_input(); };
}

transport2::~transport2() { impl_->~abstract_transport(); }

void transport2::start() {
  flights_to_send.clear();
  flights_to_send.set_ended(false);
  records_received.clear();
  records_received.set_ended(false);
  impl_->start();
}

void transport2::stop() {
  flights_to_send.clear();
  flights_to_send.set_ended(false);
  records_received.clear();
  records_received.set_ended(false);
  impl_->stop();
}

void transport2::stop_retransmission() { impl_->stop_retransmission(); }
void transport2::run_send() { impl_->send(); }
void transport2::run_input() { impl_->input(); }

transport::transport(int32_t entity_, int32_t protocol_, shared_ptr<kivo::message::dispatcher> route)
    : transport2(entity_, protocol_, route),
      flights_ready(route),
      records_ready(route),
      send_run_(route),
      input_run_(std::move(route)) {
  propagate_end_ = false;
  flights_received = &received_flights;
  records_to_send = &send_records;
  received_flights.changed = [this] { flights_ready.post(); };
  send_records.changed = [this] { records_ready.post(); };
  flights_to_send.changed = [this] { send_run_.post(); };
  records_received.changed = [this] { input_run_.post(); };
  arm_runs();
}

transport::~transport() = default;

void transport::arm_runs() {
  struct runs {
    static void send(transport* self) {
      self->send_run_.set(make_fun_message(KIVO_HERE, &runs::send, self));
      self->run_send();
    }
    static void input(transport* self) {
      self->input_run_.set(make_fun_message(KIVO_HERE, &runs::input, self));
      self->run_input();
    }
  };
  send_run_.set(make_fun_message(KIVO_HERE, &runs::send, this));
  input_run_.set(make_fun_message(KIVO_HERE, &runs::input, this));
}

void transport::start() {
  send_run_.reset();
  input_run_.reset();
  received_flights.clear();
  send_records.clear();
  transport2::start();
  arm_runs();
  run_send();
  run_input();
}

void transport::stop() {
  send_run_.reset();
  input_run_.reset();
  flights_ready.source().cancel_as(&flights_ready);
  records_ready.source().cancel_as(&records_ready);
  received_flights.clear();
  send_records.clear();
  transport2::stop();
  arm_runs();
}

// ---------------------------------------------------------------------------
void transcript::finished(const security_parameters& parameters, const char* label, array_ref<uint8_t>* out,
                          array_const_ref<uint8_t>* check, bool* verified) const {
  finished_hash_computer::computer_holder hash(parameters.prf);
  feed([&](array_const_ref<uint8_t> bytes) { hash.put(bytes); });
  hash.finish();
  const array_const_ref<uint8_t> seed = hash.result();
  prf::prf_holder stream(parameters.prf, array_const_ref<uint8_t>(parameters.master_secret, 48),
                         array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(label), int32_t(std::strlen(label))),
                         seed);
  if (out) stream->generate(*out);
  if (check) *verified = stream->verify(*check);
}

void transcript::compute_client_finished(const security_parameters& parameters, array_ref<uint8_t> out) const {
  finished(parameters, "client finished", &out, nullptr, nullptr);
}
void transcript::compute_server_finished(const security_parameters& parameters, array_ref<uint8_t> out) const {
  finished(parameters, "server finished", &out, nullptr, nullptr);
}
bool transcript::verify_client_finished(const security_parameters& parameters, array_const_ref<uint8_t> received) const {
  bool ok = false;
  finished(parameters, "client finished", nullptr, &received, &ok);
  return ok;
}
bool transcript::verify_server_finished(const security_parameters& parameters, array_const_ref<uint8_t> received) const {
  bool ok = false;
  finished(parameters, "server finished", nullptr, &received, &ok);
  return ok;
}

// ---------------------------------------------------------------------------
void keying_material_exporter::set(const security_parameters& parameters) noexcept {
  set(array_const_ref<uint8_t>(parameters.client_random, 32), array_const_ref<uint8_t>(parameters.server_random, 32),
      array_const_ref<uint8_t>(parameters.master_secret, 48), parameters.prf);
}

void keying_material_exporter::set(array_const_ref<uint8_t> client_random, array_const_ref<uint8_t> server_random,
                                   array_const_ref<uint8_t> master, int32_t prf_algorithm_) noexcept {
  clear();
  if (client_random.count() == 32) std::memcpy(randoms, client_random.data(), 32);
  if (server_random.count() == 32) std::memcpy(randoms + 32, server_random.data(), 32);
  if (master.count() == 48) std::memcpy(master_secret, master.data(), 48);
  prf_algorithm = prf_algorithm_;
}

void keying_material_exporter::clear() noexcept {
  secure_wipe(randoms, sizeof(randoms));
  secure_wipe(master_secret, sizeof(master_secret));
  prf_algorithm = 0;
}

array_const_ref<array_ref<uint8_t>> keying_material_exporter::export_keying_material(
    array_const_ref<array_ref<uint8_t>> outputs, array_const_ref<uint8_t> label) const {
  prf::prf_holder stream(prf_algorithm, array_const_ref<uint8_t>(master_secret, 48), label,
                         array_const_ref<uint8_t>(randoms, 64));
  for (const array_ref<uint8_t>& out : outputs) stream->generate(out);
  return outputs;
}

}  // namespace kivo::protocol::tls::handshake
