#pragma once
// The datagram backend of a media socket over the low-latency sockets: one
// socket per local interface, datagrams read on the socket group's worker
// thread and handed to the media socket, sends through the socket bound to
// the requested local address. A failed socket is closed and re-created
// every 300 ms until it comes back; an RTP socket that stops receiving while
// it keeps sending (a silently broken path) is re-created once.
#include <cstdint>

#include "Rtp_UdpSocketBridge.h"
#include "kivo_array.h"
#include "kivo_critical_section.h"
#include "kivo_message.h"
#include "kivo_net_interface_detector.h"
#include "kivo_net_low_latency_socket.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_time.h"

namespace Rtp::Private {

class UdpSocketLowLatencyBackend final : public Bridge::IUdpSocket {
 public:
  // Socket kinds as the media socket names them.
  struct Kind {
    enum : int32_t { Other = 0, AudioRtp = 1, AudioRtcp = 2, VideoRtp = 3, VideoRtcp = 4 };
  };
  // "Audio RTP", ..., "Other"; "!!!" for an unknown kind.
  static const char* kindText(int32_t kind) noexcept;
  // "Rtp-Audio", "Rtp-Video" or "Rtp-Other": the socket group's name.
  static const char* socketName(int32_t kind) noexcept;
  // 8, 5, 9, 6; 10 for the rest: the key into the type-of-service table.
  static uint32_t trafficCode(int32_t kind) noexcept;

  struct SocketRecord {
    kivo::network::interface_description interface;  // address with the bound port
    kivo::critical_section lock;
    kivo::network::low_latency::datagram_socket socket;  // empty while awaiting re-creation
  };

  // What the worker's callbacks share with the backend; outlives both.
  struct SharedWithSocket {
    kivo::critical_section lock;  // delivery and teardown
    Bridge::IIncomingUdpDataSink* sink = nullptr;
    kivo::array<kivo::auto_ptr<SocketRecord>>* records = nullptr;
    UdpSocketLowLatencyBackend* backend = nullptr;  // touched on the loop thread only
    kivo::shared_ptr<kivo::message::dispatcher::multi_thread_context> context;
    kivo::string logSource;
    int32_t kind = 0;
    uint64_t packetsSent = 0;      // under sendLock
    uint64_t packetsReceived = 0;  // on the worker thread only
    kivo::critical_section sendLock;
    kivo::critical_section lossWatchLock;
    int32_t lossWatchState = 0;  // 0 idle, 1 receiving, 3 done
    kivo::time::stopwatch sinceFirstReceived;
    kivo::time::stopwatch sinceLastReceived;
  };

  // The result is set to 0 when at least one socket exists, else to 1
  // (and the state is Error).
  UdpSocketLowLatencyBackend(kivo::network::low_latency::communicator& sockets, int32_t kind,
                             const kivo::array<kivo::network::interface_description>& interfaces, uint16_t port,
                             Bridge::IIncomingUdpDataSink* sink, int* result, kivo::string_ref logTag);
  ~UdpSocketLowLatencyBackend() override;

  int32_t outgoingUdpDataSinkWrite(const kivo::network::address& local, const kivo::network::address& remote,
                                   const uint8_t* data, uint32_t size) override;
  int32_t udpSocketState() override;
  void setUdpSocketStateMessage(kivo::auto_ptr<kivo::message> m) override;
  void resetUdpSocketStateMessage() override;
  void udpSocketLocalAddresses(kivo::array<LocalAddress>& out) override;
  void udpSocketStart() override;

  // On the loop thread: re-creates the sockets that failed.
  void attemptSocketRecovery();

  // Tests: the number of records that currently have a socket.
  int32_t openSocketCount();

 private:
  bool openSocket(SocketRecord& record, kivo::network::low_latency::datagram_socket& out);
  void installCallback(kivo::network::low_latency::datagram_socket& s, int32_t index);
  void armRecovery();
  static void socketFlagsChanged(const kivo::shared_ptr<SharedWithSocket>& shared, int32_t index);
  static void dropSocketAndRecover(const kivo::shared_ptr<SharedWithSocket>& shared, SocketRecord& record);
  static void requestRecovery(const kivo::shared_ptr<SharedWithSocket>& shared);

  kivo::network::low_latency::communicator* sockets_;
  kivo::critical_section stateLock_;
  int32_t state_ = State::Initializing;
  kivo::message::holder stateMessage_;
  kivo::array<kivo::auto_ptr<SocketRecord>> records_;
  kivo::critical_section sharedLock_;
  kivo::shared_ptr<SharedWithSocket> shared_;
  kivo::message::holder recoveryMessage_;
  kivo::string socketName_;
  kivo::network::datagram_socket_options options_;
};

}  // namespace Rtp::Private
