// fuzz-label: s07
// fuzz-sources: kivo/tests/s07/sip_channel_support.cpp
// Datagrams from the network into a running UDP channel that is still in
// STUN discovery: SIP or STUN, from the peer, the STUN server or a stranger.
// Input: records of [sender byte][length byte][payload]; a sender byte with
// 0x80 set stamps the payload with the cookie and the newest Binding id, so
// that answers reach the mapped-address logic.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivo/tests/s07/sip_channel_support.h"
#include "kivo_net_stun.h"

using namespace sip_channel_test;

namespace {

kivo::auto_ptr<kivo::xml::tree> first_request() {
  kivo::auto_ptr<kivo::xml::tree> m = parse_sip(
      "OPTIONS sip:b@example.org SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nCall-ID: c1\r\n"
      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  m->attributes.set("host", "127.0.0.1");
  m->attributes.set("port", "5070");
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  platform::scoped_virtual_time vt;
  fake_communicator comm;
  comm.loop->clock = &vt.time();
  comm.route_local = addr("127.0.0.1");
  layer::peer_registry registry;
  layer::abstract_transport::settings settings;
  settings.stun_server = addr("127.0.0.2:3478");
  settings.enable_udp_messages_from_unknown_addresses = data[0] & 1;
  settings.ignore_symmetric_nat = (data[0] >> 1) & 1;
  int delivered = 0;
  {
    layer::transport2 transport(comm, registry, settings, "Fuzz");
    transport.request_callback = [&](kivo::auto_ptr<kivo::xml::tree>) { ++delivered; };
    transport.response_callback = [&](kivo::auto_ptr<kivo::xml::tree>) { ++delivered; };
    transport.do_send(first_request());
    comm.loop->run();
    const char* senders[] = {"127.0.0.1:5070", "127.0.0.2:3478", "127.0.0.3:5070", "[2001:db8::1]:5070"};
    size_t at = 1;
    while (at + 2 <= size && !transport.channels().empty()) {
      const uint8_t who = data[at];
      size_t n = data[at + 1];
      at += 2;
      if (n > size - at) n = size - at;
      std::string payload(reinterpret_cast<const char*>(data + at), n);
      at += n;
      socket_script& sock = *comm.sockets.back();
      if ((who & 0x80) && payload.size() >= 20) {
        for (auto it = sock.sent.rbegin(); it != sock.sent.rend(); ++it) {
          kivo::network::stun::message m;
          kivo::array<uint8_t> input;
          if (!kivo::network::stun::decode(m, input, reinterpret_cast<const uint8_t*>(it->second.data()),
                                           int32_t(it->second.size())))
            continue;
          std::memcpy(&payload[4], m.transaction_id.bytes, 16);
          break;
        }
      }
      sock.inbound.emplace_back(addr(senders[who & 3]), payload);
      if (sock.notify) sock.notify();
      comm.loop->run();
      if (who & 0x40) comm.loop->run_for(200);
      if (!transport.channels().empty()) {
        auto* udp = static_cast<layer::transport2::udp_channel2*>(transport.channels()[0].get());
        if (udp->receive_buffer_size() > layer::transport2::udp_channel2::max_buffer) std::abort();
      }
    }
  }
  comm.loop->run();
  (void)delivered;
  return 0;
}
