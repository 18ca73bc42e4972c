#pragma once
// Stream connections scripted by a fuzz input, for targets that run a
// client over the communicator in virtual time: every connection is up at
// once, what the client writes is taken whole, and a server record is
// handed over when the driver delivers it (after the client wrote). The
// input is a run of records: a flag byte (bit 0: the server closes the
// connection after these bytes), two length bytes and the bytes. Kept in
// an anonymous namespace: every target of the one replay executable gets
// its own copy.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

namespace net = kivo::network;
namespace ll = kivo::network::low_latency;

struct record {
  bool close = false;
  std::string bytes;
};

struct script {
  std::deque<record> records;
};

// One scripted connection: connected at once; what the client writes is
// taken whole; the next record arrives when the driver delivers it.
struct conn_state {
  uint32_t flags = ll::stream_socket_flags::read_would_block;
  std::deque<uint8_t> incoming;
  bool ends = false;     // the server closes once incoming is read
  bool wrote = false;    // a request was written since the last delivery
  bool written = false;  // anything was ever written
  std::string out;       // the last bytes written (up to 64 KiB)
  bool done = false;     // the server has sent its last record
  bool alive = true;
  bool notify = false;   // a flags change is owed to the user (posted, as the platform's sockets do)
  bool remind = false;   // bytes were handed over: tell the user once more while they lie unread
  kivo::error_stack errors;
  ll::flags_changed_callback cb;
};

struct conn {
  explicit conn(std::shared_ptr<conn_state> s) : st(std::move(s)) {}
  ~conn() { st->alive = false; }
  void* query_interface(const uint8_t (&)[16]) { return nullptr; }
  uint32_t flags() { return st->flags; }
  ll::transfer_result read(kivo::array_ref<uint8_t> b) {
    if (st->incoming.empty()) {
      if (st->ends) {
        st->flags |= ll::stream_socket_flags::read_finished;
        return {0, ll::stream_error::finished};
      }
      st->flags |= ll::stream_socket_flags::read_would_block;
      return {0, ll::stream_error::would_block};
    }
    uint32_t n = 0;
    while (n < uint32_t(b.size()) && !st->incoming.empty()) {
      b[int32_t(n++)] = st->incoming.front();
      st->incoming.pop_front();
    }
    return {n, ll::stream_error::no_error};
  }
  ll::transfer_result write(kivo::array_const_ref<uint8_t> d) {
    if (st->ends) return {0, ll::stream_error::general};
    if (d.size() == 0) return {0, ll::stream_error::no_error};
    st->wrote = st->written = true;
    st->out.append(reinterpret_cast<const char*>(d.data()), size_t(d.size()));
    if (st->out.size() > 65536) st->out.erase(0, st->out.size() - 65536);
    return {uint32_t(d.size()), ll::stream_error::no_error};
  }
  uint32_t finish_write() { return st->flags; }
  uint32_t set_flags_changed_callback(ll::flags_changed_callback c) {
    st->cb = std::move(c);
    return st->flags;
  }
  void set_would_block(uint32_t) {}
  ll::endpoints_result endpoints() {
    ll::endpoints_result r;
    r.status = 0;
    r.local = net::address::from_string("127.0.0.1:5555");
    r.remote = net::address::from_string("127.0.0.1:8080");
    return r;
  }
  void errors(kivo::error_stack& out) {
    if (st->errors.size() > 0) {
      out = st->errors;
      return;
    }
    out.push(net::socket_error::code(net::socket_error::connection_reset), KIVO_HERE, kivo::string("scripted"));
  }
  void set_errors(kivo::error_stack e) {
    if (st->flags & ll::stream_socket_flags::error) return;
    st->flags |= ll::stream_socket_flags::error;
    st->errors = std::move(e);
    st->notify = true;
  }
  void post_flags_changed() { st->notify = true; }
  void construct_background_object(ll::background_object::holder&) {}
  void add_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
  void remove_traffic_counter(const kivo::shared_ptr<ll::traffic_counter>&) {}
  std::shared_ptr<conn_state> st;
};

class scripted_comm final : public ll::communicator {
 public:
  std::vector<std::shared_ptr<conn_state>> opened;
  ll::stream_socket connect_stream(const kivo::optional<net::address>&, const net::address&,
                                   const net::stream_socket_options&, const kivo::string&) override {
    opened.push_back(std::make_shared<conn_state>());
    return ll::stream_socket(
        kivo::auto_ptr<ll::stream_socket::abstract_concept>(new ll::stream_socket::model<conn>(opened.back())));
  }
  ll::stream_socket::listener listen_stream(const net::address&, const net::stream_socket_options&,
                                            const kivo::string&) override {
    return {};
  }
  ll::datagram_socket connect_datagram(const kivo::optional<net::address>&, const kivo::optional<net::address>&,
                                       const net::datagram_socket_options&, const kivo::string&) override {
    return {};
  }
  ll::datagram_socket listen_datagram(const net::address&, const net::datagram_socket_options&,
                                      const kivo::string&) override {
    return {};
  }
  void construct_background_object(ll::background_object::holder&, const kivo::string&) override {}
};

inline void settle() {
  for (int i = 0; i < 100000 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

// Runs the flags changes owed to the users, else reminds users of bytes
// they have not read, else hands the next record to every connection that
// has been written to; true when anything changed.
// `rewrite`, when given, may edit a record's bytes before the connection
// gets them (to fill in what the client chose, such as its ids).
template <class Rewrite>
bool deliver(scripted_comm& comm, script& s, Rewrite rewrite) {
  bool changed = false;
  for (auto& c : comm.opened) {
    if (!c->alive || !c->notify) continue;
    c->notify = false;
    changed = true;
    if (c->cb) c->cb(ll::flags_changed_parameters{});
  }
  if (changed) return true;
  // A user that armed its read after the bytes came is told again, as a
  // readable socket would keep telling it.
  for (auto& c : comm.opened) {
    if (!c->alive || !c->remind) continue;
    c->remind = false;
    if (c->incoming.empty()) continue;
    changed = true;
    if (c->cb) c->cb(ll::flags_changed_parameters{});
  }
  if (changed) return true;
  for (auto& c : comm.opened) {
    if (!c->alive || !c->wrote || c->ends) continue;
    c->wrote = false;
    if (s.records.empty()) {
      c->ends = true;
    } else {
      record r = std::move(s.records.front());
      s.records.pop_front();
      rewrite(r.bytes, *c);
      c->incoming.insert(c->incoming.end(), r.bytes.begin(), r.bytes.end());
      c->ends = r.close;
      c->remind = true;
    }
    c->flags &= ~ll::stream_socket_flags::read_would_block;
    changed = true;
    if (c->cb) c->cb(ll::flags_changed_parameters{});
  }
  return changed;
}

inline bool deliver(scripted_comm& comm, script& s) {
  return deliver(comm, s, [](std::string&, const conn_state&) {});
}

// A server that sends whenever it likes once the client has spoken: every
// connection written to takes the next record at the next delivery.
inline void server_talks_freely(scripted_comm& comm) {
  for (auto& c : comm.opened)
    if (c->written) c->wrote = true;
}

// Runs `body(clock, fake, comm)` with a loop on this thread in virtual time
// and a communicator whose stream connections are scripted.
template <class Body>
void run_scripted(Body body) {
  settle();
  platform::scoped_virtual_time clock;
  {
    kivo::message_loop loop;
    auto* fake = new scripted_comm;
    net::communicator2 comm{kivo::shared_ptr<ll::communicator>(fake), kivo::maybe_owned_ptr<net::interface_detector_base>()};
    body(clock, *fake, comm);
  }
  settle();
}

// How run_records moves: virtual time steps of `step_ms` while records are
// left (`drained_step_ms` after), until `quiet_ms` have passed without a
// record taken (the client has nothing more to say, or nothing can take
// what is left) or `limit_ms` in all.
struct run_limits {
  int64_t step_ms = 500;
  int64_t drained_step_ms = 5000;
  int64_t quiet_ms = 60000;
  int64_t limit_ms = 600000;
  bool server_talks_freely = false;
};

// Runs the exchange: `each_step()` before every delivery (true: stop now),
// then the next flags change or record for the connections.
template <class EachStep, class Rewrite>
void run_records(platform::scoped_virtual_time& clock, scripted_comm& fake, script& s, const run_limits& limits,
                 EachStep each_step, Rewrite rewrite) {
  int64_t quiet = 0, elapsed = 0;
  int deliveries = 0;  // in this time step: a user that asks to be told forever still lets time pass
  while (elapsed < limits.limit_ms) {
    settle();
    if (each_step()) break;
    if (limits.server_talks_freely) server_talks_freely(fake);
    const size_t left = s.records.size();
    if (++deliveries < 20 && deliver(fake, s, rewrite)) {
      if (s.records.size() < left) quiet = 0;
      continue;
    }
    deliveries = 0;
    if (quiet >= limits.quiet_ms) break;
    const int64_t step = s.records.empty() ? limits.drained_step_ms : limits.step_ms;
    quiet += step;
    elapsed += step;
    clock.time().advance_ms(step);
  }
  settle();
}

template <class EachStep>
void run_records(platform::scoped_virtual_time& clock, scripted_comm& fake, script& s, const run_limits& limits,
                 EachStep each_step) {
  run_records(clock, fake, s, limits, each_step, [](std::string&, const conn_state&) {});
}

// The records of data[at..size).
inline script read_records(const uint8_t* data, size_t size, size_t at) {
  script s;
  while (at + 3 <= size) {
    record r;
    r.close = data[at] & 1;
    const size_t n = size_t(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    const size_t take = n < size - at ? n : size - at;
    r.bytes.assign(reinterpret_cast<const char*>(data + at), take);
    at += take;
    s.records.push_back(std::move(r));
  }
  return s;
}

}  // namespace
