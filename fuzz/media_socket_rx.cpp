// fuzz-label: s13
// link: siplib
// Datagrams into a media socket's receive path and the next tick, with a
// relayed entry, a TURN channel, a running refresh and a pending ICE check.
// The input is a list of records: a selector byte (low two bits: from the
// relay, from the channel's peer or from a stranger; bit 0x80: the first
// two bytes become the bound channel number), a 16-bit length, the bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "RtpSettings.h"
#include "Rtp_UdpSocket.h"
#include "kivo_msg_loop.h"
#include "kivo_random_uniform.h"

namespace {

using kivo::network::address;
namespace stun = kivo::network::stun;
using Rtp::Private::UdpSocket;

address ip4(uint32_t ip, uint16_t port) {
  address a;
  a.ipv4 = ip;
  a.port = port;
  return a;
}

const address kLocal = ip4(0x7F000001, 40000);
const address kServer = ip4(0x7F000009, 3478);
const address kRelayed = ip4(0x7F000009, 50000);
const address kPeer = ip4(0x7F00001E, 7000);
const address kStranger = ip4(0x7F000003, 9);

class Backend final : public Rtp::Bridge::IUdpSocket {
 public:
  int32_t outgoingUdpDataSinkWrite(const address&, const address&, const uint8_t* data, uint32_t size) override {
    last.assign(data, data + size);
    return 0;
  }
  int32_t udpSocketState() override { return state; }
  void setUdpSocketStateMessage(kivo::auto_ptr<kivo::message> m) override { message.set(std::move(m)); }
  void resetUdpSocketStateMessage() override { message.reset(); }
  void udpSocketLocalAddresses(kivo::array<LocalAddress>& out) override {
    out.resize(1);
    out[0].localAddress = kLocal;
  }
  void udpSocketStart() override { state = State::Started; }
  int32_t state = State::Ready;
  std::vector<uint8_t> last;
  kivo::message::holder message;
};

class Sink final : public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  void incomingUdpDataSinkWrite(const address&, const address&, const uint8_t* data, uint32_t size) override {
    volatile uint8_t x = 0;
    for (uint32_t i = 0; i < size; ++i) x = x ^ data[i];  // every byte handed on must be readable
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 100000) return 0;
  static kivo::message_loop loop;
  kivo::random::uniform::generator random;
  random.seed(1);
  Rtp::Private::SharedContext context;
  context.random = &random;
  context.useBridgeSocket = true;
  Backend* backend = nullptr;
  context.bridgeSocketFactory = Rtp::Bridge::UdpIo::UdpSocketFactory(
      [&](int32_t, void*, const Rtp::HintAddresses&, uint16_t, Rtp::Bridge::IIncomingUdpDataSink*, int* r) {
        backend = new Backend;
        *r = 0;
        return kivo::auto_ptr<Rtp::Bridge::IUdpSocket>(backend);
      });
  Sink sink;
  int result = 0;
  UdpSocket socket(context, 1, Rtp::HintAddresses(), {}, 0, &sink, &result, "F");
  kivo::auto_ptr<UdpSocket::Server> server(new UdpSocket::Server);
  server->address = kServer;
  socket.resetAndGatherCandidates(Rtp::Settings::NatTraversalMode::IceWithTurn, std::move(server), {});
  socket.tick(1);  // the Allocate goes out
  {
    stun::message allocate;
    kivo::array<uint8_t> ii;
    if (!stun::decode(allocate, ii, backend->last.data(), int32_t(backend->last.size()))) __builtin_trap();
    stun::message ok;
    ok.message_class = stun::success;
    ok.method = stun::allocate;
    ok.transaction_id = allocate.transaction_id;
    address x = kRelayed;
    stun::xor_address(x, ok.transaction_id);
    const stun::attribute_position at = stun::add_attribute(ok.attributes, stun::attribute::xor_relayed_address);
    const int32_t before = ok.attributes.size();
    stun::set_address(ok.attributes, at.value_offset(), at.length, x);
    stun::finish_attribute(ok.attributes, at, before, 0);
    kivo::array<uint8_t> wire;
    stun::encode_plain(ok, wire, true);
    socket.incomingUdpDataSinkWrite(kLocal, kServer, wire.data(), uint32_t(wire.size()));
    socket.tick(1);
  }
  kivo::auto_ptr<UdpSocket::IcePacket> check(new UdpSocket::IcePacket);
  check->localAddress = kRelayed;
  check->remoteAddress = kPeer;
  check->message.transaction_id.generate();
  kivo::array<uint8_t> encoded;
  stun::encode_plain(check->message, encoded, true);
  check->encoded = encoded;
  socket.iceSetPacketMessage(kivo::auto_ptr<kivo::message>());
  socket.iceWritePacket(std::move(check));
  socket.start(kRelayed, kPeer);
  address l, r;
  UdpSocket::Channel channel;
  socket.selectedPath(l, r, channel);

  std::vector<uint8_t> record;
  for (size_t at = 0; at + 3 <= size;) {
    const uint8_t selector = data[at];
    size_t n = size_t((data[at + 1] << 8) | data[at + 2]);
    at += 3;
    if (n > size - at) n = size - at;
    record.assign(data + at, data + at + n);
    at += n;
    if ((selector & 0x80) && record.size() >= 2) {
      record[0] = uint8_t(channel.number >> 8);
      record[1] = uint8_t(channel.number);
    }
    const address& from = (selector & 3) == 0 ? kServer : (selector & 3) == 1 ? kPeer : kStranger;
    socket.incomingUdpDataSinkWrite(kLocal, from, record.data(), uint32_t(record.size()));
  }
  socket.tick(1);
  socket.tick(40);
  return 0;
}
