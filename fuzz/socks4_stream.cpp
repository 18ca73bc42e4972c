// fuzz-label: s04
// The high-level stream socket through a SOCKS4 proxy whose bytes come from
// the input, over scripted connections in virtual time: the reply check
// (exactly eight bytes, granted only by 0 and 90), replies in pieces, the
// proxy closing early or never answering, and the application bytes that
// follow a grant. The first byte picks the target (bit 0: by name, sent in
// the request; else an IPv4 address); the rest is the records of
// scripted_connections.h, the proxy's side. The socket is connected only
// after a granting reply, and then reads exactly what followed it.
#include <cstdint>
#include <string>

#include "kivo_net_high_level_stream_socket.h"
#include "scripted_connections.h"

namespace {

namespace hl = kivo::network::high_level;
using hlf = hl::stream_socket_flags;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const uint8_t opt = data[0];
  script s = read_records(data, size, 1);
  // What the proxy sends on its first connection, up to its first close.
  std::string sent;
  for (const record& r : s.records) {
    sent += r.bytes;
    if (r.close) break;
  }

  run_scripted([&](platform::scoped_virtual_time& clock, scripted_comm& fake, net::communicator2& comm) {
    comm._socks4_enabled = true;
    comm._socks4_proxy = net::address::from_string("127.0.0.1:1080");
    comm._socks4_user_id = kivo::string("u");
    net::address remote;
    if (opt & 1) remote.host = kivo::string("pbx.example.com");
    else remote.ipv4 = 0x0A000001;
    remote.port = 443;
    net::stream_socket_options o;
    o.protocol = net::stream_protocol::tcp;
    hl::stream_socket socket = comm.connect_stream(kivo::optional<net::address>(remote), o, kivo::string("fuzz"), "Fuzz.");
    hl::stream_endpoint ep;
    socket.attach(ep);
    // The proxy goes on sending once it has the request.
    run_limits limits;
    limits.server_talks_freely = true;
    run_records(clock, fake, s, limits, [&] {
      const uint32_t f = socket.flags().value;
      if ((f & hlf::connected) && !(f & (hlf::reading_at_least | hlf::reading_exact | hlf::reading_all | hlf::read_finished | hlf::error)))
        socket.read_at_least(1);
      return (f & (hlf::error | hlf::read_finished)) != 0;
    });
    const uint32_t f = socket.flags().value;
    if (f & hlf::connected) {
      if (sent.size() < 8 || sent[0] != 0 || sent[1] != 90) __builtin_trap();
      const std::string input(reinterpret_cast<const char*>(ep.input.data.data()), size_t(ep.input.data.size()));
      if (sent.compare(8, input.size(), input) != 0) __builtin_trap();
    }
    socket = hl::stream_socket();
    settle();
  });
  return 0;
}
