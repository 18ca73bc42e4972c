#include "rtp_network_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"

namespace s13 {

void RecordingPacketSink::packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence,
                                          uint32_t timestamp, uint32_t ssrc, int32_t csrcCount, const uint32_t* csrcs,
                                          int32_t paddingCount, const uint8_t* extension, int32_t extensionLength,
                                          const uint8_t* payload, int32_t length, kivo::time::ntp_timestamp arrival) {
  Packet p;
  p.marker = marker;
  p.payloadType = payloadType;
  p.extendedSequence = extendedSequence;
  p.timestamp = timestamp;
  p.ssrc = ssrc;
  p.csrcs.assign(csrcs, csrcs + csrcCount);
  p.paddingCount = paddingCount;
  if (extensionLength > 0) p.extension.assign(extension, extension + extensionLength);
  p.payload.assign(payload, payload + length);
  p.arrival = arrival;
  std::lock_guard<std::mutex> g(mutex_);
  got_.push_back(std::move(p));
}

std::vector<RecordingPacketSink::Packet> RecordingPacketSink::take() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<Packet> out;
  out.swap(got_);
  return out;
}

size_t RecordingPacketSink::count() {
  std::lock_guard<std::mutex> g(mutex_);
  return got_.size();
}

SessionHolder::SessionHolder(const Configure& configure) {
  context = Rtp::MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher>(), {}, {});
  kivo::auto_ptr<Rtp::Settings> settings(new Rtp::Settings);
  settings->CName = "alice@example.test";
  if (configure) configure(*settings);
  session = Rtp::Session::create(*context, 1, settings, Rtp::Session::CallDirection::Outgoing, 0, 0, 1, nullptr, "T");
}

SessionHolder::~SessionHolder() {
  session.reset();
  context->releaseUse();
}

NetworkHarness::NetworkHarness(const SessionHolder::Configure& configure, bool audio) : audio_(audio) {
  platform::install_time_source(&clock);
  sessions.reset(new SessionHolder([&](Rtp::Settings& s) {
    s.RtpPortRange.Start = 30000;
    s.RtpPortRange.End = 30100;
    if (configure) configure(s);
  }));
  context.useBridgeSocket = true;
  context.random = &random;
  context.bridgeSocketFactory = Rtp::Bridge::UdpIo::UdpSocketFactory(
      [this](int32_t kind, void*, const Rtp::HintAddresses&, uint16_t port, Rtp::Bridge::IIncomingUdpDataSink*,
             int* r) -> kivo::auto_ptr<Rtp::Bridge::IUdpSocket> {
        attempts.emplace_back(kind, port);
        int status = 0;
        if (!statuses.empty()) {
          status = statuses.front();
          statuses.pop_front();
        }
        *r = status;
        if (status != 0) return {};
        auto* b = new FakeBackend;
        Rtp::Bridge::IUdpSocket::LocalAddress l;
        l.localAddress = v4("127.0.0.1", port);
        l.interfaceName = "lo";
        l.interfaceLabel = "lo [127.0.0.1]";
        b->locals.push_back(l);
        const int component = kind == 1 || kind == 3 ? 1 : 2;
        b->state = backendStates[component];
        backends[component] = b;
        return kivo::auto_ptr<Rtp::Bridge::IUdpSocket>(b);
      });
}

NetworkHarness::~NetworkHarness() {
  network.reset();
  drain();
  sessions.reset();
  drain();
  platform::install_time_source(nullptr);
}

void NetworkHarness::rearmState() {
  network->setStateCallback(kivo::make_fun_message(KIVO_HERE, [this] {
    ++stateNotices;
    rearmState();
  }));
}

void NetworkHarness::create() {
  Rtp::Private::NetworkSocketFactory f;
  f.context = &context;
  network.reset(new Rtp::Private::Network(*sessions->session, media(), &sink, f, layers));
  rearmState();
  drain();
}

void NetworkHarness::drain() {
  for (int i = 0; i < 100 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

address NetworkHarness::peer(int component) const { return v4("127.0.0.2", uint16_t(40000 + component - 1)); }

address NetworkHarness::local(int component) const {
  return v4("127.0.0.1", uint16_t(network->shared().rtpPort + component - 1));
}

void NetworkHarness::start(bool rtcpMux, kivo::auto_ptr<Rtp::Private::NetworkSrtp::Keys> sdes, int32_t dtlsMode) {
  const address locals[2] = {local(1), local(2)};
  const address remotes[2] = {peer(1), rtcpMux ? peer(1) : peer(2)};
  network->start(locals, remotes, rtcpMux, dtlsMode, kivo::sdp::fingerprint(), std::move(sdes));
  drain();
}

void NetworkHarness::createAndStart(bool rtcpMux, kivo::auto_ptr<Rtp::Private::NetworkSrtp::Keys> sdes) {
  create();
  ASSERT_EQ(network->state(), Rtp::Private::Network::Ready);
  start(rtcpMux, std::move(sdes));
  ASSERT_EQ(network->state(), Rtp::Private::Network::Started);
}

std::vector<FakeBackend::Write> NetworkHarness::sent(int component) {
  return backends[component] ? backends[component]->takeWrites() : std::vector<FakeBackend::Write>();
}

void NetworkHarness::receive(int component, const std::vector<uint8_t>& data, const address& from) {
  Rtp::Private::UdpSocket& s = component == 1 ? *network->shared().rtpSocket : *network->shared().rtcpSocket;
  s.incomingUdpDataSinkWrite(local(component), from.is_unspecified() ? peer(component) : from, data.data(),
                             uint32_t(data.size()));
}

std::vector<uint8_t> rtp(uint16_t seq, uint32_t timestamp, uint32_t ssrc, std::vector<uint8_t> payload,
                         int32_t payloadType, bool marker) {
  std::vector<uint8_t> b = {0x80, uint8_t((marker ? 0x80 : 0) | payloadType), uint8_t(seq >> 8), uint8_t(seq),
                            uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                            uint8_t(timestamp), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }
uint32_t be32(const std::vector<uint8_t>& b, size_t at) { return uint32_t(be16(b, at)) << 16 | be16(b, at + 2); }

std::vector<int> rtcpTypes(const std::vector<uint8_t>& compound) {
  std::vector<int> types;
  size_t at = 0;
  while (at + 4 <= compound.size()) {
    types.push_back(compound[at + 1]);
    at += 4 * (size_t(be16(compound, at + 2)) + 1);
  }
  return types;
}

}  // namespace s13

namespace s13 {

LoopbackSockets::LoopbackSockets() : sockets(new kivo::network::low_latency::platform::communicator) {
  context.lowLatency = sockets.get();
}

LoopbackSockets::~LoopbackSockets() = default;

LoopbackEndpoint::LoopbackEndpoint(LoopbackSockets& sockets)
    : sessions([](Rtp::Settings& s) {
        s.RtpPortRange.Start = 20000;
        s.RtpPortRange.End = 60000;
      }) {
  Rtp::Private::NetworkSocketFactory f;
  f.context = &sockets.context;
  f.interfaces = loopbackInterface();
  network.reset(new Rtp::Private::Network(*sessions.session, media(), &sink, f));
}

void LoopbackEndpoint::startTowards(LoopbackEndpoint& peer, const Rtp::Private::NetworkSrtp::Keys& keys) {
  const address local[2] = {network->defaultLocalRtpAddress(), network->defaultLocalRtcpAddress()};
  const address remote[2] = {peer.network->defaultLocalRtpAddress(), peer.network->defaultLocalRtcpAddress()};
  network->start(local, remote, false, 0, kivo::sdp::fingerprint(),
                 kivo::auto_ptr<Rtp::Private::NetworkSrtp::Keys>(new Rtp::Private::NetworkSrtp::Keys(keys)));
}

std::string writeUdpCapture(const std::vector<std::vector<uint8_t>>& datagrams, uint16_t port) {
  // Little-endian header, version 2.4, Ethernet frames.
  std::vector<uint8_t> pcap = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0};
  auto le32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) pcap.push_back(uint8_t(v >> (8 * i)));
  };
  uint32_t at = 1700000000;
  for (const auto& d : datagrams) {
    const uint32_t frame = 14 + 20 + 8 + uint32_t(d.size());
    le32(at++);
    le32(0);
    le32(frame);
    le32(frame);
    const uint32_t ip = frame - 14, udp = ip - 20;
    const uint8_t headers[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0x08, 0x00, 0x45, 0, uint8_t(ip >> 8), uint8_t(ip),
                               0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8),
                               uint8_t(port), uint8_t(port >> 8), uint8_t(port), uint8_t(udp >> 8), uint8_t(udp), 0, 0};
    pcap.insert(pcap.end(), std::begin(headers), std::end(headers));
    pcap.insert(pcap.end(), d.begin(), d.end());
  }
  char name[] = "/tmp/rtp_network_capture_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return std::string();
  const bool ok = write(fd, pcap.data(), pcap.size()) == ssize_t(pcap.size());
  close(fd);
  return ok ? std::string(name) : std::string();
}

std::string runCommand(const std::string& command) {
  std::string text;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return text;
  char line[4096];
  while (fgets(line, sizeof line, p)) text += line;
  pclose(p);
  return text;
}

}  // namespace s13
