#pragma once
// The faces between a media UDP socket and whatever moves its datagrams:
// the datagram backend (one operating-system socket per local interface
// address), the sink that takes received datagrams, the engine's own bridge
// socket factory, and the RTP shared context that every media socket of a
// user agent is created with.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_critical_section.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_string.h"

namespace kivo::network {
class nat64_detector;
namespace low_latency {
class communicator;
}
}  // namespace kivo::network
namespace kivo::random::uniform {
class generator;
}

namespace Rtp {

// Where the call's signalling goes: the target of the priming packets.
struct HintAddresses {
  kivo::network::address SignallingChannel;
};

namespace Bridge {

struct OutgoingUdpDataSinkWriteResult {
  enum : int32_t { Written = 0, NotWritten = 1, NetworkUnreachable = 2 };
};

class IOutgoingUdpDataSink {
 public:
  virtual ~IOutgoingUdpDataSink();
  // Written also covers a datagram dropped without a socket failure.
  virtual int32_t outgoingUdpDataSinkWrite(const kivo::network::address& local, const kivo::network::address& remote,
                                           const uint8_t* data, uint32_t size) = 0;
};

class IUdpSocket : public IOutgoingUdpDataSink {
 public:
  struct State {
    enum : int32_t { Initializing = 0, Ready = 1, Started = 2, Error = 3 };
  };
  // "Initializing", "Ready", "Started", "Error"; "!!!" for any other value.
  static const char* stateText(int32_t state) noexcept;

  struct LocalAddress {
    int32_t cellular = 0;  // 1 for an interface of the cellular kind
    kivo::network::address localAddress;
    kivo::string interfaceName;
    kivo::string interfaceLabel;  // "name [address]"
  };

  virtual int32_t udpSocketState() = 0;
  // Kept (an earlier one is deleted) and posted once when the state moves.
  virtual void setUdpSocketStateMessage(kivo::auto_ptr<kivo::message> m) = 0;
  virtual void resetUdpSocketStateMessage() = 0;
  // One record per underlying socket, also one that awaits re-creation.
  virtual void udpSocketLocalAddresses(kivo::array<LocalAddress>& out) = 0;
  virtual void udpSocketStart() = 0;
};

class IIncomingUdpDataSink {
 public:
  virtual ~IIncomingUdpDataSink();
  // Called on the backend's thread for every datagram read.
  virtual void incomingUdpDataSinkWrite(const kivo::network::address& local, const kivo::network::address& remote,
                                        const uint8_t* data, uint32_t size) = 0;
};

namespace UdpIo {
// The engine's bridge socket: (kind, bridge context, hint addresses, port,
// sink, result). A non-zero result means failure; 2 asks for another port.
using UdpSocketFactory = kivo::callback<kivo::auto_ptr<IUdpSocket>(int32_t, void*, const HintAddresses&, uint16_t,
                                                                    IIncomingUdpDataSink*, int*)>;
}  // namespace UdpIo

}  // namespace Bridge

namespace Private {

// What the media sockets of one user agent share. Set up by the owner before
// the first socket is created and outliving all of them.
struct SharedContext {
  // The engine's bridge socket instead of the low-latency backend.
  bool useBridgeSocket = false;
  void* bridgeContext = nullptr;
  Bridge::UdpIo::UdpSocketFactory bridgeSocketFactory;
  // The low-latency socket factory and the NAT64 detector of its network
  // (both on the loop thread of the sockets).
  kivo::network::low_latency::communicator* lowLatency = nullptr;
  kivo::network::nat64_detector* nat64 = nullptr;
  // The uniform generator of the loop thread, only used under the lock.
  kivo::critical_section lock;
  kivo::random::uniform::generator* random = nullptr;
};

}  // namespace Private
}  // namespace Rtp
