#pragma once
// kivo::network::high_level::stream_socket: a client byte stream, plain TCP
// or TLS, that does all of its connecting by itself. It resolves the host
// (A first, AAAA only when every IPv4 address failed), honours the
// communicator's interface constraint and SOCKS4 proxy, tries every
// address and feasible local address in turn, and then moves bytes between
// the network and two byte pipes shared with its user. The user is told of
// every change of the flags by one posted message per arming.
//
// Everything runs on the communicator's thread; the pipes are shared with
// the user without a lock.
#include <cstdint>

#include "kivo_auto_ptr.h"
#include "kivo_byte_pipe.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket.h"
#include "kivo_string.h"

namespace kivo::network::high_level {

struct stream_socket_flags {
  static constexpr uint32_t connecting = 0x001;
  static constexpr uint32_t connected = 0x002;
  static constexpr uint32_t reading_at_least = 0x004;
  static constexpr uint32_t reading_exact = 0x008;
  static constexpr uint32_t reading_all = 0x010;
  static constexpr uint32_t read_finished = 0x020;
  static constexpr uint32_t writing = 0x040;
  static constexpr uint32_t finishing_write = 0x080;
  static constexpr uint32_t write_finished = 0x100;
  static constexpr uint32_t error = 0x200;

  uint32_t value = 0;

  bool has(uint32_t bits) const noexcept { return (value & bits) != 0; }
  // "0x%{08X}", then the names of the set bits after ":" joined by ",".
  void append_to(string& out) const;
  static void append_to(string& out, uint32_t flags);
};

// The user's side of a connection: the socket appends what it reads to
// `input` and invokes its `changed`; the user appends what it sends to
// `*output` (the socket's own pipe) and invokes that pipe's `changed`.
struct stream_endpoint {
  byte_pipe input;
  byte_pipe* output = nullptr;
};

namespace hidden {
class stream_socket;
}  // namespace hidden

// Single owner of the implementation; destroying it closes everything.
class stream_socket {
 public:
  stream_socket() noexcept;
  explicit stream_socket(hidden::stream_socket* impl) noexcept;
  stream_socket(stream_socket&& o) noexcept;
  stream_socket& operator=(stream_socket&& o) noexcept;
  ~stream_socket();

  bool is_null() const noexcept { return impl_ == nullptr; }

  void attach(stream_endpoint& endpoint);
  // At least n more bytes into the endpoint's input pipe.
  void read_at_least(int32_t n);
  stream_socket_flags flags() const;
  // The socket's own entries, then those of the connected stream.
  void errors(error_stack& out) const;
  low_latency::endpoints_result endpoints() const;
  // Posted at the next change of the flags; re-arm after each delivery.
  void set_flags_changed_message(auto_ptr<message> m);
  void reset_flags_changed_message();

  // Tests: the implementation.
  hidden::stream_socket* get() const noexcept { return impl_; }

 private:
  hidden::stream_socket* impl_ = nullptr;
};

}  // namespace kivo::network::high_level
