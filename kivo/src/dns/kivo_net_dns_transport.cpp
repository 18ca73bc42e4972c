#include "kivo_net_dns_transport.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_random_fortuna.h"
#include "kivo_ticker.h"
#include "platform/clock.h"

namespace kivo::network::dns {

client::host::~host() = default;
client::transport::~transport() = default;

namespace {

constexpr int64_t expiry_ms = 10000;
constexpr int64_t window_ms = 500;
constexpr int64_t read_pass_ms = 50;
constexpr int32_t receive_buffer_size = 2048;

int64_t elapsed_ms(int64_t since, int64_t now) {
  const int64_t f = platform::performance_frequency();
  const int64_t d = now - since;
  return d / f * 1000 + d % f * 1000 / f;
}

bool ipv6_less(const ipv6_address& a, const ipv6_address& b) { return ipv6_three_way_compare(a, b) < 0; }

string address_text(const address& a) {
  string s;
  a.append_to(s);
  return s;
}

}  // namespace

struct client::transport2::state {
  struct slot;
  struct queued_query {
    slot* owner;
    int64_t queued_at;
    int32_t sends;
  };
  struct nameserver_entry {
    address where;
    std::vector<queued_query> queue;
    int32_t next_unsent = 0;
    int32_t rotation = 0;

    void remove_at(int32_t k) {
      --queue[static_cast<size_t>(k)].owner->queued;
      queue.erase(queue.begin() + k);
      if (next_unsent > k) --next_unsent;
      if (rotation > k) --rotation;
      if (rotation == next_unsent) rotation = 0;
    }
  };
  struct slot {
    auto_ptr<transaction> t;
    completion done;
    int32_t queued = 0;
    int64_t started_at = 0;
    uint16_t packet_id = 0;
    // The nameserver addresses (IP and port) the query goes to: answers
    // count only from there.
    std::vector<address> targets;
    // A socket of the query's own: each query leaves from a fresh ephemeral
    // port, one more thing an off-path sender has to guess.
    low_latency::datagram_socket socket;
    low_latency::simple_flags_changed::subscription socket_events;
    void drop_socket() {
      socket_events.reset();
      socket.reset();
    }
  };

  ticker* ticker_use = nullptr;
  std::vector<std::unique_ptr<nameserver_entry>> table;
  std::vector<std::pair<nameserver_entry*, float>> ranking;
  std::vector<std::unique_ptr<slot>> slots;
  std::vector<uint8_t> receive_buffer;
  handle2 ticker_subscription;
  shared_ptr<kivo::message::dispatcher> dispatcher;
  // Completions go out through this source, so that the ones still queued
  // when the transport goes are withdrawn with it.
  std::unique_ptr<kivo::message::source> poster;
  int32_t entropy_pool = 0;
  kivo::message::holder communication_listener;

  explicit state(const shared_ptr<kivo::message::dispatcher>& d) : dispatcher(d), communication_listener(d) {}

  void rank_nameservers(const array<address>& list, float minimum, float maximum) {
    ranking.clear();
    const int32_t n = list.count();
    const int32_t top = std::max(n, 2) - 1;
    for (int32_t i = n - 1; i >= 0; --i) {
      const float priority = minimum + (maximum - minimum) * static_cast<float>(top - i) / static_cast<float>(top);
      for (int family = 0; family < 2; ++family) {
        address candidate = list[i];
        if (family == 0) {
          if (candidate.ipv4 == 0) continue;
          candidate.ipv6 = ipv6_address();
        } else {
          if (candidate.ipv6.is_unspecified()) continue;
          candidate.ipv4 = 0;
        }
        nameserver_entry* entry = nullptr;
        for (auto& e : table)
          if (same_ip(e->where, candidate)) {
            entry = e.get();
            break;
          }
        if (!entry) {
          table.push_back(std::make_unique<nameserver_entry>());
          entry = table.back().get();
          entry->where = candidate;
        }
        ranking.emplace_back(entry, priority);
      }
    }
    std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? std::less<nameserver_entry*>()(a.first, b.first) : a.second > b.second;
    });
    ranking.erase(std::unique(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                  ranking.end());
  }

  bool packet_id_in_flight(uint16_t id) const {
    for (const auto& s : slots)
      if (s->t && s->packet_id == id) return true;
    return false;
  }

  // A packet id an off-path sender cannot predict: drawn from Fortuna, never
  // 0 and never one that a transaction in flight still waits on.
  uint16_t next_packet_id() const {
    for (;;) {
      uint8_t b[2];
      random::fortuna::generate(array_ref<uint8_t>(b, 2));
      const uint16_t id = static_cast<uint16_t>(b[0] << 8 | b[1]);
      if (id != 0 && !packet_id_in_flight(id)) return id;
    }
  }

  void finish_transaction(slot& s, bytes_ref bytes) {
    if (s.queued != 0) {
      for (auto& e : table)
        for (int32_t k = static_cast<int32_t>(e->queue.size()) - 1; k >= 0; --k)
          if (e->queue[static_cast<size_t>(k)].owner == &s) e->remove_at(k);
    }
    auto_ptr<transaction> t = std::move(s.t);
    t->response.clear();
    t->response.append(bytes);
    t->result = bytes.count() > 0 ? success : timeout;
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::transport2::finish_transaction");
      r.add_field("Query Name", t->name.view().data() ? string_ref(t->name.view().data(), int32_t(t->name.view().size())) : string_ref());
      r.add_field("Query Type", type_name(t->type));
      r.add_field("Result", result_name(t->result));
    }
    completion done = std::move(s.done);
    s.targets.clear();
    s.drop_socket();
    poster->post(make_fun_message(KIVO_HERE, [done = std::move(done)](auto_ptr<transaction>& tr) mutable {
      done(std::move(tr));
    }, std::move(t)));
    const int64_t ticks = platform::performance_counter() - s.started_at;
    uint8_t event[3] = {static_cast<uint8_t>(ticks), static_cast<uint8_t>(ticks >> 8), static_cast<uint8_t>(ticks >> 16)};
    entropy_pool = random::fortuna::add_random_event(2, entropy_pool, bytes_ref(event, 3));
  }

  void drop_sockets() {
    for (auto& s : slots) s->drop_socket();
  }

  bool open_socket(slot& s, client::host& host, callback<void()> on_flags) {
    datagram_socket_options options;
    options.traffic_class = 1;
    options.protocol = datagram_protocol::udp;
    low_latency::datagram_socket socket = host.create_datagram_socket(options);
    if (!socket) return false;
    auto sub = low_latency::simple_flags_changed::notify_flags_changed(socket, dispatcher, std::move(on_flags));
    if (!sub) return false;
    s.socket = std::move(socket);
    s.socket_events = std::move(sub);
    return true;
  }

  static void reset_socket(slot& s, string_ref write_failed) {
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::network::dns::client::transport2::tick\nResetting socket because of socket error.");
      r.add_field("All Writes Failed", write_failed);
      error_stack errors;
      s.socket.errors(errors);
      if (!errors.empty()) r.add_field("Socket Error", errors.to_string());
    }
    s.drop_socket();
  }
};

client::transport2::transport2(client::host& host) : host_(host), state_(new state(host.dispatcher())) {
  state_->poster = std::make_unique<kivo::message::source>(state_->dispatcher);
  state_->communication_listener.set(
      make_fun_message(KIVO_HERE, [this] { communication_desired_changed(); }));
  host_.add_communication_listener(&state_->communication_listener);
  state_->ticker_use = ticker::acquire();
  state_->receive_buffer.resize(receive_buffer_size);
}

client::transport2::~transport2() {
  host_.remove_communication_listener(&state_->communication_listener);
  state_->ticker_subscription.reset();
  state_->poster.reset();
  state_->slots.clear();
  state_->ranking.clear();
  state_->table.clear();
  ticker* t = state_->ticker_use;
  delete state_;
  ticker::release(t);
}

shared_ptr<kivo::message::dispatcher> client::transport2::dispatcher() { return state_->dispatcher; }

void client::transport2::start(auto_ptr<transaction> t, completion done) {
  state& st = *state_;
  if (t->query.count() < 2 || t->nameservers.empty()) {
    if (done) {
      t->response.clear();
      t->result = logic_error;
      st.poster->post(make_fun_message(KIVO_HERE, [done = std::move(done)](auto_ptr<transaction>& tr) mutable {
        done(std::move(tr));
      }, std::move(t)));
    }
    return;
  }
  if (!done) return;
  const int64_t now = platform::performance_counter();
  state::slot* s = nullptr;
  for (auto& candidate : st.slots)
    if (!candidate->t) {
      s = candidate.get();
      break;
    }
  if (!s) {
    st.slots.push_back(std::make_unique<state::slot>());
    s = st.slots.back().get();
    s->started_at = now;
  }
  st.rank_nameservers(t->nameservers, 0.8f, 1.0f);
  // Highest priority first; at equal priority IPv4 before IPv6 (stable).
  for (size_t i = 1; i < st.ranking.size(); ++i) {
    auto item = st.ranking[i];
    size_t k = i;
    auto before = [](const std::pair<state::nameserver_entry*, float>& a, const std::pair<state::nameserver_entry*, float>& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first->where.ipv4 != 0 && b.first->where.ipv4 == 0;
    };
    for (; k > 0 && before(item, st.ranking[k - 1]); --k) st.ranking[k] = st.ranking[k - 1];
    st.ranking[k] = item;
  }
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::dns::client::transport2::start");
    r.add_field("Query Name", string_ref(t->name.view().data(), int32_t(t->name.view().size())));
    r.add_field("Query Type", type_name(t->type));
    string lines("      Priority = Index Pr.   Nameserver\n");
    for (size_t i = 0; i < st.ranking.size(); ++i) {
      if (i) lines.append('\n');
      append_formatted(lines, "[%{3d}] %{8.3f} = %{9.3f}   %{}", int32_t(i), st.ranking[i].second, st.ranking[i].second,
                       st.ranking[i].first->where);
    }
    r.add_field("Nameservers", lines);
  }
  s->packet_id = st.next_packet_id();
  t->query[0] = static_cast<uint8_t>(s->packet_id >> 8);
  t->query[1] = static_cast<uint8_t>(s->packet_id);
  t->responder.reset();
  s->t = std::move(t);
  s->done = std::move(done);
  s->started_at = now;
  s->targets.clear();
  for (size_t r = 0; r < st.ranking.size(); ++r) {
    state::nameserver_entry* e = st.ranking[r].first;
    state::queued_query q{s, now, static_cast<int32_t>(std::min<size_t>(r, 3))};
    if (r == 0) {
      e->queue.push_back(q);
    } else {
      e->queue.insert(e->queue.begin() + e->next_unsent, q);
      ++e->next_unsent;
    }
    ++s->queued;
    s->targets.push_back(e->where);
  }
  if (!st.ticker_subscription) st.ticker_subscription = ticker::subscribe(KIVO_HERE, {this, &transport2::tick}, 100);
}

void client::transport2::poll() {
  if (state_->ticker_subscription) tick(0);
}

void client::transport2::tick(int) {
  state& st = *state_;
  const bool desired = host_.is_communication_desired();
  const int64_t now = platform::performance_counter();
  bool ipv4_unreachable = false, ipv6_unreachable = false;
  string sent_lines, unreachable_lines;
  incident::report log = incident::report::debug(KIVO_HERE);
  const bool logging = bool(log.entry);
  for (size_t n = 0; n < st.table.size(); ++n) {
    state::nameserver_entry& e = *st.table[n];
    for (int32_t k = static_cast<int32_t>(e.queue.size()) - 1; k >= 0; --k)
      if (elapsed_ms(e.queue[static_cast<size_t>(k)].queued_at, now) >= expiry_ms) e.remove_at(k);
    if (!desired) continue;
    bool unreachable = (e.where.ipv4 != 0 && (e.where.ipv4 >> 24) == 0) || (e.where.ipv4 != 0 && ipv4_unreachable) ||
                       (!e.where.ipv6.is_unspecified() && ipv6_unreachable);
    if (!unreachable) {
      state::queued_query* chosen = nullptr;
      if (e.next_unsent < static_cast<int32_t>(e.queue.size())) {
        chosen = &e.queue[static_cast<size_t>(e.next_unsent++)];
        ++chosen->sends;
      } else {
        for (int32_t looked = 0; looked < e.next_unsent; ++looked) {
          state::queued_query& q = e.queue[static_cast<size_t>(e.rotation)];
          e.rotation = (e.rotation + 1) % e.next_unsent;
          const int32_t due = static_cast<int32_t>(elapsed_ms(q.queued_at, now) / window_ms + 1);
          if (q.sends < due) {
            q.sends = due;
            chosen = &q;
            break;
          }
        }
      }
      if (!chosen) continue;
      state::slot& owner = *chosen->owner;
      if (!owner.socket && !st.open_socket(owner, host_, callback<void()>([this] { tick(1); }))) continue;
      const transaction& t = *owner.t;
      if (logging) {
        if (!sent_lines.empty()) sent_lines.append('\n');
        append_formatted(sent_lines, "%{} (%{} active transaction(s)) [%{d}] %{} %{}", e.where, int32_t(e.queue.size()),
                         int32_t(t.query[0] << 8 | t.query[1]), type_name(t.type),
                         string_ref(t.name.view().data(), int32_t(t.name.view().size())));
      }
      const low_latency::transfer_result w = owner.socket.write(t.query.ref(), &e.where);
      if (w.status != low_latency::send_error::no_error) {
        if (w.status == low_latency::send_error::network_unreachable) {
          (e.where.ipv4 != 0 ? ipv4_unreachable : ipv6_unreachable) = true;
          unreachable = true;
        } else if (w.status == low_latency::send_error::host_unreachable) {
          unreachable = true;
        } else {
          // Any other failure: the next send of this query gets a new socket.
          state::reset_socket(owner, "Yes");
        }
      }
    }
    if (unreachable && !e.queue.empty()) {
      if (logging) {
        if (!unreachable_lines.empty()) unreachable_lines.append('\n');
        e.where.append_to(unreachable_lines);
      }
      for (int32_t k = static_cast<int32_t>(e.queue.size()) - 1; k >= 0; --k) e.remove_at(k);
    }
  }
  if (sent_lines.empty() && unreachable_lines.empty()) {
    log.discard = true;
  } else if (logging) {
    log.append_message("kivo::network::dns::client::transport2::tick");
    if (!sent_lines.empty()) log.add_field("Sent Packets", sent_lines);
    if (!unreachable_lines.empty()) log.add_field("Unreachable Nameservers", unreachable_lines);
  }
  log.submit();
  process_incoming_messages();
  for (size_t i = 0; i < st.slots.size(); ++i) {
    state::slot& s = *st.slots[i];
    if (s.t && s.queued == 0) st.finish_transaction(s, bytes_ref());
  }
  for (auto& s : st.slots)
    if (s->socket && (s->socket.flags() & low_latency::datagram_socket_flags::error)) state::reset_socket(*s, "No");
}


void client::transport2::process_incoming_messages() {
  state& st = *state_;
  const int64_t began = platform::performance_counter();
  for (size_t reading = 0; reading < st.slots.size(); ++reading) {
    for (;;) {
      state::slot& on = *st.slots[reading];
      if (!on.socket) break;
      address sender;
      const low_latency::transfer_result r =
          on.socket.read(array_ref<uint8_t>(st.receive_buffer.data(), receive_buffer_size), &sender);
      if (r.count == 0) break;
      const bytes_ref packet(st.receive_buffer.data(), static_cast<int32_t>(r.count));
      sender.unmap_ipv4();
      const bool has_sender = sender.ipv4 != 0 || !sender.ipv6.is_unspecified();
      if (auto l = incident::report::debug(KIVO_HERE); l.entry) {
        l.append_message("kivo::network::dns::client::transport2::process_incoming_messages\nProcessing incoming packet.");
        l.add_field("Remote Address", has_sender ? address_text(sender) : string("nullptr"));
        string hex;
        for (uint8_t b : packet) append_formatted(hex, "%{02X}", b);
        l.add_field("Packet", hex);
      }
      const char* reason = nullptr;
      int32_t packet_id = -1;
      state::slot* match = nullptr;
      if (!has_sender) {
        reason = "Unexpected remote address family.";
      } else if (packet.count() < 2) {
        reason = "Malformed packet.";
      } else {
        packet_id = packet[0] << 8 | packet[1];
        for (auto& s : st.slots)
          if (s->t && s->t->query[0] == packet[0] && s->t->query[1] == packet[1]) {
            match = s.get();
            break;
          }
        if (!match) {
          reason = "Matching transaction not found.";
        } else {
          // Only from an address (IP and port) the query was sent to.
          bool from_target = false;
          for (size_t i = match->targets.size(); i-- > 0;)
            if (same_ip(match->targets[i], sender) && match->targets[i].port == sender.port) from_target = true;
          if (!from_target) {
            reason = "Unexpected remote address.";
          } else {
            // The answer must be to this question: a forged packet that guessed
            // the id still has to name what was asked.
            const transaction& t = *match->t;
            string name;
            int p = 12;
            const bool question_ok = packet.count() >= 12 && (packet[4] << 8 | packet[5]) >= 1 &&
                                     read_name(packet, p, name) && packet.count() - p >= 4 &&
                                     (packet[p] << 8 | packet[p + 1]) == t.type && (packet[p + 2] << 8 | packet[p + 3]) == 1;
            string asked(string_ref(t.name.view().data(), int32_t(t.name.view().size())));
            if (!asked.empty() && asked.back() == '.') asked.resize(asked.length() - 1);
            if (!question_ok || !names_equal(name, asked)) reason = "Question mismatch.";
          }
        }
      }
      if (reason) {
        last_ignored_reason_ = reason;
        if (auto l = incident::report::debug(KIVO_HERE); l.entry) {
          l.append_message("kivo::network::dns::client::transport2::process_incoming_messages\nIgnoring incoming packet.");
          if (packet_id >= 0) l.add_field("Packet Id", packet_id);
          l.add_field("Reason", reason);
        }
      } else {
        transaction& t = *match->t;
        if (sender.ipv4 != 0) {
          auto* at = std::lower_bound(t.answered_ipv4.begin(), t.answered_ipv4.end(), sender.ipv4);
          if (at == t.answered_ipv4.end() || *at != sender.ipv4) t.answered_ipv4.insert(int32_t(at - t.answered_ipv4.begin()), sender.ipv4);
          t.responder.ipv4 = sender.ipv4;
        }
        if (!sender.ipv6.is_unspecified()) {
          auto* at = std::lower_bound(t.answered_ipv6.begin(), t.answered_ipv6.end(), sender.ipv6, ipv6_less);
          if (at == t.answered_ipv6.end() || !(*at == sender.ipv6))
            t.answered_ipv6.insert(int32_t(at - t.answered_ipv6.begin()), sender.ipv6);
          t.responder.ipv6 = sender.ipv6;
        }
        st.finish_transaction(*match, packet);
        if (auto l = incident::report::debug(KIVO_HERE); l.entry) {
          l.append_message("kivo::network::dns::client::transport2::process_incoming_messages\nTransaction finished.");
          l.add_field("Packet Id", packet_id);
        }
      }
      if (elapsed_ms(began, platform::performance_counter()) >= read_pass_ms) return;
    }
  }
}

void client::transport2::communication_desired_changed() {
  const bool desired = host_.is_communication_desired();
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::network::dns::client::transport2::communication_desired_changed");
    r.add_field("Is Communication Desired", desired ? "Yes" : "No");
  }
  state_->communication_listener.set(make_fun_message(KIVO_HERE, [this] { communication_desired_changed(); }));
  if (!desired) state_->drop_sockets();
}

}  // namespace kivo::network::dns
