#include "rtp_network_fuzz_support.h"

#include <atomic>

#include "platform/message_window.h"

namespace s13fuzz {

namespace {

using kivo::network::address;

address loopback(uint16_t port) {
  address a;
  a.ipv4 = 0x7F000001;
  a.port = port;
  return a;
}

// Ready at once, Started when asked; sends go nowhere.
class DroppingBackend final : public Rtp::Bridge::IUdpSocket {
 public:
  explicit DroppingBackend(uint16_t port) : port_(port) {}
  int32_t outgoingUdpDataSinkWrite(const address&, const address&, const uint8_t*, uint32_t) override { return 0; }
  int32_t udpSocketState() override { return state_; }
  void setUdpSocketStateMessage(kivo::auto_ptr<kivo::message> m) override { message_.set(std::move(m)); }
  void resetUdpSocketStateMessage() override { message_.reset(); }
  void udpSocketLocalAddresses(kivo::array<LocalAddress>& out) override {
    out.clear();
    LocalAddress& l = out.emplace_back();
    l.localAddress = loopback(port_);
    l.interfaceName = "lo";
    l.interfaceLabel = "lo [127.0.0.1]";
  }
  void udpSocketStart() override {
    state_ = State::Started;
    message_.post();
  }

 private:
  uint16_t port_;
  int32_t state_ = State::Ready;
  kivo::message::holder message_;
};

class CountingSink final : public Rtp::Private::IPacketSink {
 public:
  void packetSinkWrite(bool, int32_t, uint32_t, uint32_t, uint32_t, int32_t csrcCount, const uint32_t*, int32_t padding,
                       const uint8_t*, int32_t extensionLength, const uint8_t*, int32_t length,
                       kivo::time::ntp_timestamp) override {
    if (csrcCount < 0 || csrcCount > 15 || padding < 0 || padding > 3 || extensionLength < 0 || length < 1)
      __builtin_trap();
    ++count;
  }
  std::atomic<size_t> count{0};
};

}  // namespace

struct FuzzNetwork::Parts {
  Rtp::Private::SharedContext context;
  CountingSink sink;
};

Rtp::Private::NetworkSrtp::Keys FuzzNetwork::keys() {
  Rtp::Private::NetworkSrtp::Keys k;
  k.suite = 1;
  k.localKey.resize(16, 0x11);
  k.localSalt.resize(14, 0x22);
  k.remoteKey.resize(16, 0x33);
  k.remoteSalt.resize(14, 0x44);
  return k;
}

FuzzNetwork::FuzzNetwork(bool srtp, bool rtcpMux, const std::function<void(Rtp::Settings&)>& configure,
                         const Rtp::Private::NetworkSecurityLayers& layers)
    : parts_(new Parts) {
  context_ = Rtp::MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher>(), {}, {});
  kivo::auto_ptr<Rtp::Settings> settings(new Rtp::Settings);
  if (configure) configure(*settings);
  session_ = Rtp::Session::create(*context_, 1, settings, 1, 0, 0, 1, nullptr, "Fuzz");
  parts_->context.useBridgeSocket = true;
  parts_->context.bridgeSocketFactory = Rtp::Bridge::UdpIo::UdpSocketFactory(
      [](int32_t, void*, const Rtp::HintAddresses&, uint16_t port, Rtp::Bridge::IIncomingUdpDataSink*, int* r) {
        *r = 0;
        return kivo::auto_ptr<Rtp::Bridge::IUdpSocket>(new DroppingBackend(port));
      });
  Rtp::Private::NetworkSocketFactory f;
  f.context = &parts_->context;
  network_.reset(new Rtp::Private::Network(*session_, session_->audioRecord, &parts_->sink, f, layers));
  drain();
  const uint16_t port = network_->shared().rtpPort;
  const address local[2] = {loopback(port), loopback(uint16_t(port + 1))};
  const address remote[2] = {loopback(40000), loopback(40001)};
  network_->start(local, remote, rtcpMux, 0, kivo::sdp::fingerprint(),
                  srtp ? kivo::auto_ptr<Rtp::Private::NetworkSrtp::Keys>(new Rtp::Private::NetworkSrtp::Keys(keys()))
                       : kivo::auto_ptr<Rtp::Private::NetworkSrtp::Keys>());
  drain();
  if (network_->state() != Rtp::Private::Network::Started) __builtin_trap();
}

FuzzNetwork::~FuzzNetwork() {
  network_.reset();
  session_.reset();
  context_->releaseUse();
  drain();
}

void FuzzNetwork::receive(int component, const uint8_t* data, size_t size) {
  Rtp::Private::UdpSocket& s = component == 1 ? *network_->shared().rtpSocket : *network_->shared().rtcpSocket;
  const uint16_t port = uint16_t(network_->shared().rtpPort + component - 1);
  s.incomingUdpDataSinkWrite(loopback(port), loopback(uint16_t(40000 + component - 1)), data, uint32_t(size));
}

void FuzzNetwork::drain() {
  for (int i = 0; i < 100 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

size_t FuzzNetwork::delivered() const { return parts_->sink.count; }

}  // namespace s13fuzz
