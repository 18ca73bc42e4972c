// fuzz-label: s04
// Whatever a proxy sends back after a CONNECT request, in pieces whose sizes
// the input chooses: the layer above takes exactly 8 bytes, is connected only
// for a granting reply, and leaves every byte after the reply unread.
#include <cstdint>
#include <cstdlib>
#include <deque>

#include "kivo_msg_loop.h"
#include "kivo_net_socks4_socket.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

namespace net = kivo::network;
using state = net::socket_state;

// A socket beneath that is connected at once and then hands out the input.
class peer final : public net::socket {
 public:
  std::deque<uint8_t> bytes;
  std::deque<int> pieces;  // how much each read may return
  kivo::callback<void(int)> notify;
  state::type st = state::invalid;
  kivo::message::source route;

  create_result::type create(kivo::callback<void(int)> n, int) override {
    notify = std::move(n);
    st = state::not_connected;
    return create_result::created;
  }
  void set_local_address(const net::address&) override {}
  void connect(const net::address&) override {
    st = state::connected;
    route.post(kivo::make_fun_message(KIVO_HERE, [this] { notify(0); }));
  }
  void disconnect() override { st = state::disconnected; }
  void notify_can_write(kivo::callback<void(int)>) override {}
  int write(kivo::array_const_ref<uint8_t> b) override { return b.size(); }
  void notify_can_read(kivo::callback<void(int)> cb) override {
    if (bytes.empty()) {
      st = state::disconnected;  // the proxy hung up
      return;
    }
    route.post(kivo::make_fun_message(KIVO_HERE, [cb] { cb(0); }));
  }
  int read(kivo::array_ref<uint8_t> b) override {
    int limit = pieces.empty() ? 1 : pieces.front();
    if (!pieces.empty()) pieces.pop_front();
    int n = 0;
    while (n < b.size() && n < limit && !bytes.empty()) {
      b[n++] = bytes.front();
      bytes.pop_front();
    }
    return n;
  }
  const kivo::shared_ptr<kivo::message::dispatcher>& dispatcher() const override { return route.route(); }
  state::type get_state() const override { return st; }
  void errors(kivo::error_stack&) const override {}
  int id() const override { return 0; }
  bool local_address(net::address&) const override { return false; }
  void set_callback(kivo::callback<void(int, int)>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  platform::scoped_virtual_time clock;
  kivo::message_loop loop;
  const size_t split = data[0] % 8 + 1;  // piece-size bytes that follow
  if (size < 1 + split) return 0;
  peer* beneath = new peer;
  for (size_t i = 0; i < split; ++i) beneath->pieces.push_back(data[1 + i] % 9);
  beneath->bytes.assign(data + 1 + split, data + size);
  const std::deque<uint8_t> sent = beneath->bytes;
  net::socks4_socket s(net::socks4_socket::a_query(), kivo::auto_ptr<net::socket>(beneath),
                       net::address::from_string("127.0.0.1:1080"), kivo::string("u"));
  s.create(kivo::callback<void(int)>(), 0);
  s.connect(net::address::from_string("192.0.2.1:5060"));
  for (int i = 0; i < 40; ++i) platform::pump_run_for(1);
  clock.time().advance_ms(net::socks4_socket::reply_timeout_ms);
  platform::pump_run_for(1);
  const bool granted = sent.size() >= 8 && sent[0] == 0 && sent[1] == 90;
  const bool connected = s.get_state() == state::connected;
  if (connected != granted) abort();
  if (connected && beneath->bytes.size() != sent.size() - 8) abort();
  if (!connected && s.get_state() != state::error) abort();
  return 0;
}
