#pragma once
// Helpers of the stream network tests: a session on the test thread's loop,
// media sockets over scripted backends (each send captured, the creation
// status scripted) and a packet sink that records what the receiver
// delivers.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rtp_MediaContext.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session.h"
#include "kivo_msg_loop.h"
#include "platform/clock.h"
#include "rtp_udp_socket_support.h"

namespace s13 {

class RecordingPacketSink final : public Rtp::Private::IPacketSink {
 public:
  struct Packet {
    bool marker = false;
    int32_t payloadType = 0;
    uint32_t extendedSequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint32_t> csrcs;
    int32_t paddingCount = 0;
    std::vector<uint8_t> extension;
    std::vector<uint8_t> payload;
    uint64_t arrival = 0;
  };
  void packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence, uint32_t timestamp, uint32_t ssrc,
                       int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount, const uint8_t* extension,
                       int32_t extensionLength, const uint8_t* payload, int32_t length,
                       kivo::time::ntp_timestamp arrival) override;
  std::vector<Packet> take();
  size_t count();

 private:
  std::mutex mutex_;
  std::vector<Packet> got_;
};

// A media context and a session; the settings are adjusted before the
// session takes them.
struct SessionHolder {
  using Configure = std::function<void(Rtp::Settings&)>;
  explicit SessionHolder(const Configure& configure = {});
  ~SessionHolder();
  Rtp::MediaContext* context = nullptr;
  kivo::auto_ptr<Rtp::Session> session;
};

// A network over scripted backends in virtual time. Each socket gets one
// FakeBackend whose local address is 127.0.0.1 and the socket's port.
class NetworkHarness {
 public:
  explicit NetworkHarness(const SessionHolder::Configure& configure = {}, bool audio = true);
  ~NetworkHarness();

  // Creation statuses of the next backends, in order (0 when none left).
  std::deque<int> statuses;
  // The state new backends start in, by component (1 RTP, 2 RTCP).
  int32_t backendStates[3] = {0, Rtp::Bridge::IUdpSocket::State::Ready, Rtp::Bridge::IUdpSocket::State::Ready};
  // Ports of every backend creation attempt, with their kinds.
  std::vector<std::pair<int32_t, uint16_t>> attempts;

  void create();
  // Runs every message posted to the loop so far.
  void drain();
  // create, gather, start with the peer at 127.0.0.2 (RTP port 40000).
  void createAndStart(bool rtcpMux = false, kivo::auto_ptr<Rtp::Private::NetworkSrtp::Keys> sdes = {});
  void start(bool rtcpMux = false, kivo::auto_ptr<Rtp::Private::NetworkSrtp::Keys> sdes = {}, int32_t dtlsMode = 0);
  Rtp::Session::MediaRecord& media() { return audio_ ? sessions->session->audioRecord : sessions->session->videoRecord; }

  // What the RTP (1) or RTCP (2) socket sent since the last call.
  std::vector<FakeBackend::Write> sent(int component);
  // A datagram from the peer's address on the RTP (1) or RTCP (2) socket.
  void receive(int component, const std::vector<uint8_t>& data, const address& from = address());
  address peer(int component) const;
  address local(int component) const;

  platform::virtual_time clock;
  kivo::message_loop loop;
  std::unique_ptr<SessionHolder> sessions;
  Rtp::Private::SharedContext context;
  kivo::random::uniform::generator random;
  RecordingPacketSink sink;
  FakeBackend* backends[3] = {};
  std::unique_ptr<Rtp::Private::Network> network;
  Rtp::Private::NetworkSecurityLayers layers;  // what create() builds the network with
  int stateNotices = 0;

 private:
  void rearmState();
  bool audio_;
};

// An RTP packet: version 2, the given fields, payload bytes.
std::vector<uint8_t> rtp(uint16_t seq, uint32_t timestamp, uint32_t ssrc, std::vector<uint8_t> payload,
                         int32_t payloadType = 0, bool marker = false);
uint16_t be16(const std::vector<uint8_t>& b, size_t at);
uint32_t be32(const std::vector<uint8_t>& b, size_t at);
// The RTCP packet types of a compound, in order.
std::vector<int> rtcpTypes(const std::vector<uint8_t>& compound);

}  // namespace s13

namespace kivo::network::low_latency::platform {
class communicator;
}

namespace s13 {
// The media sockets of real loopback networks: the loop of the test thread,
// the socket group and the context the sockets share.
struct LoopbackSockets {
  LoopbackSockets();
  ~LoopbackSockets();
  kivo::message_loop loop;
  std::unique_ptr<kivo::network::low_latency::platform::communicator> sockets;
  Rtp::Private::SharedContext context;
};

// A session's audio network on loopback sockets (ports 20000 to 60000).
struct LoopbackEndpoint {
  explicit LoopbackEndpoint(LoopbackSockets& sockets);
  SessionHolder sessions;
  RecordingPacketSink sink;
  std::unique_ptr<Rtp::Private::Network> network;
  Rtp::Session::MediaRecord& media() { return sessions.session->audioRecord; }
  // Starts towards the peer's first addresses with a copy of the keys.
  void startTowards(LoopbackEndpoint& peer, const Rtp::Private::NetworkSrtp::Keys& keys);
};

// A classic capture file of UDP datagrams between 127.0.0.1 ports (source
// and destination port the same); the file's path, empty on failure.
std::string writeUdpCapture(const std::vector<std::vector<uint8_t>>& datagrams, uint16_t port);
// The standard output of a shell command.
std::string runCommand(const std::string& command);
}  // namespace s13
