#pragma once
// The media socket of one RTP component. Every RTP, RTCP, DTLS and ZRTP
// datagram of a stream, every STUN and TURN exchange with the configured
// server and every ICE connectivity check passes through it. It drives a
// datagram backend (one operating-system socket per local address) and
// demultiplexes what that backend reads on its own thread: STUN and TURN
// traffic is queued for the loop thread, media goes to the sink at once.
//
// On the loop thread it gathers its addresses (host, mapped by STUN, relayed
// by TURN), keeps NAT bindings and TURN allocations alive, carries the ICE
// agent's checks (directly or through the relay) and sends media on the path
// the owner selected. Every timer counts ticks of the thread's 100 ms ticker.
#include <cstdint>

#include "Rtp_UdpSocketBridge.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_error.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_ice.h"
#include "kivo_net_interface_detector.h"
#include "kivo_net_stun.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_time.h"

namespace kivo {
class ticker;
}

namespace Rtp::Private {

class UdpSocketLowLatencyBackend;

class UdpSocket final : public Bridge::IIncomingUdpDataSink {
 public:
  using LowLatencyBackend = UdpSocketLowLatencyBackend;

  struct State {
    enum : int32_t { Initializing = 0, Ready = 1, Started = 2, Error = 3 };
  };
  // "Initializing", "Ready", "Started", "Error"; "!!!" otherwise.
  static const char* stateText(int32_t state) noexcept;

  // One received STUN or TURN datagram waiting for the loop thread.
  struct Datagram {
    kivo::network::address localAddress;
    kivo::network::address remoteAddress;
    kivo::array<uint8_t> payload;
  };

  // A TURN channel binding: 0x4000-0x7FFF, 0 for none.
  struct Channel {
    uint32_t number = 0;
    kivo::network::address peerAddress;
  };

  // The STUN/TURN server and the symmetric-NAT options of the settings.
  struct Server {
    bool enabled = true;
    kivo::network::address address;
    kivo::string userName;
    kivo::string password;
    kivo::string userAgent;
    bool requireResponseMAC = false;
    struct {
      bool ignore = false;
      uint32_t substituteIPv4 = 0;
      kivo::network::ipv6_address substituteIPv6;
    } symmetricNat;
  };

  // One STUN request with its timers (counted in ticks).
  struct Transaction {
    kivo::string realm;
    kivo::string nonce;
    kivo::network::stun::message message;
    kivo::array<uint8_t> encoded;
    int32_t initialInterval = 2;
    int32_t maximumInterval = 8;
    int32_t transmissionsLeft = 0;
    int32_t countdown = 0;
    int32_t currentInterval = 2;
    int32_t refreshCountdown = 0;
    int32_t refreshPeriod = 0;  // 0: no refresh
  };

  struct Permissions {
    kivo::array<kivo::network::address> peers;  // port 0
    Transaction transaction;
  };

  // One STUN message between the socket and the session's ICE agent.
  struct IcePacket {
    int32_t component = 1;
    kivo::network::address localAddress;
    kivo::network::address remoteAddress;
    kivo::network::stun::message message;
    kivo::array<uint8_t> encoded;
    kivo::array<uint8_t> integrityInput;  // incoming only
    bool timedOut = false;
  };
  using IcePacketQueue = kivo::array<kivo::auto_ptr<IcePacket>>;

  struct PendingIceTransmission {
    kivo::auto_ptr<IcePacket> packet;
    kivo::network::address destination;
    kivo::array<uint8_t> datagram;
    int32_t transmissionsLeft = 0;
    int32_t countdown = 0;
    int32_t currentInterval = 0;
  };

  struct Entry {
    struct Stage {
      enum : int32_t {
        Initial = 0,
        QueryingMappedAddress = 1,
        QueryingChangedAddress = 2,
        AllocatingRelayedAddress = 3,
        Finished = 4
      };
    };
    int32_t cellular = 0;
    kivo::network::address localAddress;
    kivo::string interfaceName;
    kivo::string interfaceLabel;
    kivo::network::address hostAddress;
    kivo::network::address changedServerAddress;
    kivo::network::address mappedAddress[2];
    kivo::network::address relayedAddress;
    Channel channel;
    int32_t stage = Stage::Initial;
    Transaction transaction;
    Permissions permissions;
    int32_t iceInitialInterval = 2;
    int32_t iceMaximumInterval = 8;
    kivo::array<kivo::auto_ptr<PendingIceTransmission>> iceTransmissions;

    bool natDetected() const noexcept;
    bool symmetricNatDetected() const noexcept;
    // "label[local@name]": the "Local Address" of most log entries.
    kivo::string text() const;
  };

  struct NatTraversalStatus {
    int32_t cellular = 0;
    kivo::network::address localAddress;
    kivo::string interfaceName;
    kivo::string interfaceLabel;
    bool natDetected = false;
    bool symmetricNatDetected = false;
    bool relayed = false;
    kivo::network::address turnServerAddress;
  };

  // result: 0 success; non-zero: the socket failed (2: try another port).
  UdpSocket(SharedContext& owner, int32_t kind, const HintAddresses& hints,
            const kivo::array<kivo::network::interface_description>& interfaces, uint16_t port,
            Bridge::IIncomingUdpDataSink* sink, int* result, kivo::string_ref ownerLogTag);
  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Owner operations, on the owner's loop thread.
  int32_t state();
  void setStateChangedMessage(kivo::auto_ptr<kivo::message> m);
  void setGatheringMessage(kivo::auto_ptr<kivo::message> m);
  void resetAndGatherCandidates(int32_t mode, kivo::auto_ptr<Server> server, kivo::auto_ptr<kivo::message> gathered);
  void start(const kivo::network::address& local, const kivo::network::address& remote);
  void update(const kivo::network::address& local, const kivo::network::address& remote);
  // Any thread.
  void sendData(const uint8_t* data, uint32_t size);
  void collectCandidates(kivo::network::ice::candidate_list& out);
  NatTraversalStatus natTraversalStatus();
  bool findCellularFlag(int32_t& flag, const kivo::network::address& a);
  // Why the socket is in Error (empty otherwise).
  void errors(kivo::error_stack& out);
  // The path media takes: local address, where it goes (the peer or the
  // TURN server) and the TURN channel (number 0 on a direct path).
  void selectedPath(kivo::network::address& local, kivo::network::address& remote, Channel& channel);

  // ICE transport.
  void iceSetPacketMessage(kivo::auto_ptr<kivo::message> m);
  void iceTakePackets(IcePacketQueue& out);
  void iceWritePacket(kivo::auto_ptr<IcePacket> packet);
  void iceCancelRequest(const uint8_t (&id)[16]);
  void iceReset();

  // The backend's thread.
  void incomingUdpDataSinkWrite(const kivo::network::address& local, const kivo::network::address& remote,
                                const uint8_t* data, uint32_t size) override;

  // Loop thread: the ticker, the backend's and the NAT64 detector's notices.
  void tick(int elapsed);
  void backendStateChanged();
  void nat64DetectorStateChanged();

  // Reads for the owner's status and for tests.
  int32_t component() const noexcept { return component_; }
  bool gatheringFinished() const noexcept { return gatheringFinished_; }
  const kivo::array<kivo::auto_ptr<Entry>>& entries() const noexcept { return entries_; }
  Bridge::IUdpSocket* backend() const noexcept { return backend_.get(); }
  const kivo::string& logTag() const noexcept { return logTag_; }
  // STUN datagrams dropped on the backend's thread since the last tick
  // (Binding requests, want of a buffer).
  void dropCounts(uint32_t& bindingRequests, uint32_t& noBuffer);

 private:
  struct Ring {
    kivo::array<Datagram*> items;
    uint32_t read = 0;
    uint32_t write = 0;
    int32_t count() const noexcept { return int32_t(write - read); }
    bool empty() const noexcept { return read == write; }
    void push(Datagram* d);
    Datagram* pop();
    void clearAndDelete();
    void swap(Ring& o) noexcept;
  };

  void setState(int32_t next, const kivo::location& at, kivo::string_ref reason);
  kivo::network::address nat64Synthesize(const kivo::network::address& local, const kivo::network::address& to);
  bool queueStun(const kivo::network::address& local, const kivo::network::address& remote, const uint8_t* data,
                 uint32_t size, bool bindingRequest);
  void createDatagramPool();
  void logEvent(const kivo::location& at, kivo::string_ref method, kivo::string_ref text,
                std::initializer_list<std::pair<const char*, kivo::string>> fields);
  // A received answer with "Local Address", "Remote Address", "STUN Message"
  // and "Data", then the extra parameters.
  void logAnswer(const kivo::location& at, kivo::string_ref method, kivo::string_ref text, const Entry& e,
                 const Datagram& d, const kivo::network::stun::message& m,
                 std::initializer_list<std::pair<const char*, kivo::string>> extra);
  bool incomingWindow();
  bool outgoingWindow();

  // Gathering and STUN.
  kivo::network::address serverAddressFor(const kivo::network::address& local) const;
  bool serverMatchesFamily(const kivo::network::address& local) const;
  void advanceState(Entry& e, bool timedOut);
  void finishGatheringIfPossible();
  void applySymmetricNatSubstitution();
  void processIncomingPacket(Entry& e, Datagram& d);
  void processMappedAddressResponse(Entry& e, const kivo::network::stun::message& m);
  void processRefreshResponse(Entry& e, Datagram& d, const kivo::network::stun::message& m);
  void startRefresh(Entry& e);
  void startBinding(Transaction& t);
  void startAllocate(Transaction& t);
  void startRequest(Transaction& t, int32_t method);
  void restart(Transaction& t);
  void encode(Transaction& t);
  void mainTransactionTimer(Entry& e, int elapsed);
  // One due transmission of a request; true when it timed out instead.
  bool transmit(Entry& e, Transaction& t, const kivo::network::address& to);
  static bool readMappedAddress(const kivo::network::stun::message& m, kivo::network::address& out);

  // TURN.
  bool checkResponse(Entry& e, Datagram& d, Transaction& t, const kivo::network::stun::message& m,
                     const kivo::array<uint8_t>& integrityInput);
  bool authenticate(Entry& e, Datagram& d, Transaction& t, const kivo::network::stun::message& m);
  void startChannelBind(Transaction& t, const Channel& c);
  void startCreatePermission(Permissions& p);
  bool addPermission(Permissions& p, const kivo::network::address& peer);
  void permissionTimer(Entry& e, int elapsed);
  void processCreatePermissionResponse(Entry& e, Datagram& d, const kivo::network::stun::message& m);
  void releaseAllocations();
  Channel selectChannel(const kivo::network::address& remote);
  bool fromTurnServer(const Entry& e, const kivo::network::address& from) const;
  bool relayEndpointLocked(const kivo::network::address& from);

  // ICE.
  bool iceReceivePacket(Entry& e, const kivo::network::stun::message& m, const kivo::array<uint8_t>& integrityInput,
                        Datagram& d);
  void failIcePacket(kivo::auto_ptr<IcePacket> p);
  void queueIcePacket(kivo::auto_ptr<IcePacket> p);
  void iceRetransmissionTimer(Entry& e, int elapsed);

  SharedContext* owner_;
  kivo::string logTag_;
  kivo::ticker* ticker_ = nullptr;
  Bridge::IIncomingUdpDataSink* sink_;
  kivo::critical_section mainLock_;
  int32_t state_ = State::Initializing;
  kivo::error_stack errors_;
  kivo::message::holder stateChanged_;
  kivo::handle2 tickSubscription_;
  bool ticking_ = false;  // mirrors the subscription, under the main lock
  int32_t kind_;
  int32_t component_;
  int32_t mode_ = 0;
  kivo::auto_ptr<Server> server_;
  kivo::array<kivo::auto_ptr<Entry>> entries_;
  kivo::message::holder gathered_;
  bool gatheringFinished_ = false;
  bool iceEnabled_ = false;
  kivo::message::holder iceMessage_;
  IcePacketQueue iceQueue_;
  kivo::array<Channel> channels_;
  kivo::network::address turnServer_;  // the server's address, for the backend's thread
  Ring processing_;
  Ring received_;
  Ring free_;
  int32_t poolSize_ = 0;
  kivo::time::stopwatch lastAcceptedBinding_;
  kivo::network::address hintRemote_;
  kivo::network::address selectedLocal_;
  kivo::network::address selectedRemote_;
  Channel selectedChannel_;
  kivo::array<uint8_t> channelData_;
  kivo::auto_ptr<Bridge::IUdpSocket> backend_;
  kivo::shared_ptr<kivo::message::holder> nat64Subscription_;
  int32_t nat64State_ = 0;
  kivo::critical_section nat64Lock_;
  uint32_t nat64Prefix_[8] = {0x64, 0xFF9B, 0, 0, 0, 0, 0, 0};
  int32_t nat64PrefixLength_ = 96;
  uint64_t incomingStunCount_ = 0;
  uint64_t outgoingIceCount_ = 0;
  uint32_t droppedBindingRequests_ = 0;
  uint32_t droppedNoBuffer_ = 0;
  // STUN datagrams arriving while no response of ours is awaited are not
  // worth a datagram: the ids of our pending requests (12 bytes each).
  kivo::array<kivo::network::stun::transaction_id> pendingIds_;
  void refreshPendingIds();
  // Before a request goes out: its answer may arrive before the next tick.
  void expectAnswer(const kivo::network::stun::transaction_id& id);
  bool awaitedLocked(const uint8_t* data) const;
};

}  // namespace Rtp::Private
