// fuzz-label: s29
// link: trellum
// Datagrams from the server into a UDP request link with a test parser
// ("id|payload"): the input is split at line feeds, each piece one
// datagram; the first two request ids are pending.
#include <cstdint>

#include "UdpRequestProcessor.h"
#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"

namespace {

struct packet : Softphone::UdpClient::AbstractPacket {
  kivo::string id, payload;
  packet(kivo::string_ref i, kivo::string_ref p) : id(i), payload(p) {}
  const kivo::string& requestId() const override { return id; }
  kivo::string serialize() const override { return id + kivo::string_ref("|") + payload; }
};

struct parser {
  static kivo::auto_ptr<Softphone::UdpClient::AbstractPacket> parse(kivo::array_const_ref<char> d) {
    const int32_t bar = d.find('|');
    if (bar == kivo::npos || bar == 0) return {};
    return kivo::auto_ptr<Softphone::UdpClient::AbstractPacket>(new packet(d.first(bar), d.skip(bar + 1)));
  }
};

struct context {
  kivo::message_loop loop;
  kivo::network::communicator2 comm{
      kivo::shared_ptr<kivo::network::low_latency::communicator>(new kivo::network::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<kivo::network::interface_detector_base>()};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 18)) return 0;
  static context* c = new context();
  kivo::network::address remote;
  remote.ipv4 = 0x7F000001;
  remote.port = 9;
  // Disabled: no socket; datagrams are handed in directly.
  Softphone::UdpClient::Link<parser> link(c->comm, false, remote);
  int answered = 0;
  const kivo::callback<void(const Softphone::UdpClient::AbstractPacket&)> count(
      [&answered](const Softphone::UdpClient::AbstractPacket&) { ++answered; });
  link.addPendingRequest("a", count);
  link.addPendingRequest("b", count);
  kivo::string_ref rest(reinterpret_cast<const char*>(data), int32_t(size));
  while (!rest.empty()) {
    const int32_t end = rest.find('\n');
    link.receive(end == kivo::npos ? rest : rest.first(end));
    rest = end == kivo::npos ? kivo::string_ref() : rest.skip(end + 1);
  }
  return 0;
}
