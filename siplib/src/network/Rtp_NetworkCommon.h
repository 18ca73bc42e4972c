#pragma once
// The RTP network of one media stream: its two media sockets, the receive
// path (socket thread), the send path (encoder threads), RTCP reports and the
// control on the session's message loop, and the queue through which data
// crosses from the other threads to that loop.
//
// Lock order: the media record's lock, then the control block's lock; the
// queue locks and the sockets' locks are taken alone.
#include <cstdint>
#include <functional>
#include <utility>

#include "Rtp_CodecInterfaces.h"
#include "Rtp_NetworkSrtp.h"
#include "Rtp_SessionRecords.h"
#include "Rtp_UdpSocket.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_sdp.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo::random::uniform {
class generator;
}

namespace Rtp::Private {

// The queue through which the RTP network layer hands data from its socket
// threads to its message loop. Writers append under the state's lock and
// wake the reader once per time it asked to be woken, so a burst of writes
// costs one message. A queue nobody drains stops growing at MaxQueued
// items; later writes are dropped and counted.
template <class T>
class ThreadSafeSharedQueue {
 public:
  static constexpr uint32_t MaxQueued = 4096;

  struct Shared {
    kivo::critical_section lock;
    // A ring: the counts only grow and are taken modulo the array length.
    kivo::array<T> ring;
    uint32_t readCount = 0;
    uint32_t writeCount = 0;
    // Where the wake-up goes, and what it runs there (the reader's drain).
    kivo::shared_ptr<kivo::message::dispatcher::multi_thread_context> target;
    std::function<void(Shared&)> drain;
    bool wakeUpWanted = false;
    uint64_t dropped = 0;

    uint32_t queued() const noexcept { return writeCount - readCount; }
  };

  class Sink {
   public:
    Sink() = default;
    explicit Sink(kivo::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    const kivo::shared_ptr<Shared>& shared() const noexcept { return shared_; }

    void privateWrite(const T& item) {
      if (!shared_) return;
      Shared& s = *shared_;
      kivo::critical_section_lock lock(s.lock);
      const uint32_t length = uint32_t(s.ring.size());
      if (s.writeCount - s.readCount >= MaxQueued) {
        ++s.dropped;
        return;
      }
      if (s.writeCount - s.readCount == length) {
        if (length == 0) {
          s.ring.push_back(item);
        } else {
          // Full: grow by one at the write position, keeping the order.
          s.readCount %= length;
          s.writeCount = length + s.readCount;
          s.ring.insert(int32_t(s.readCount), item);
          ++s.readCount;
          ++s.writeCount;
        }
      } else {
        s.ring[int32_t(s.writeCount % length)] = item;
      }
      ++s.writeCount;
      if (s.wakeUpWanted && s.target) {
        s.wakeUpWanted = false;
        kivo::shared_ptr<Shared> keep(shared_);
        s.target->post(kivo::make_fun_message(KIVO_HERE, [keep] {
          if (keep->drain) keep->drain(*keep);
        }));
      }
    }

   private:
    kivo::shared_ptr<Shared> shared_;
  };

  // Reader side, on the loop: every queued item in order; asks to be woken
  // for the next one.
  static void takeAll(Shared& s, kivo::array<T>& out) {
    kivo::critical_section_lock lock(s.lock);
    const uint32_t length = uint32_t(s.ring.size());
    while (s.readCount != s.writeCount) out.push_back(std::move(s.ring[int32_t(s.readCount++ % length)]));
    s.wakeUpWanted = true;
  }

  // Reader side, when the reader goes: no more wake-ups, and the state lets
  // go of the loop (a wake-up still queued there holds the state).
  static void detach(Shared& s) {
    kivo::shared_ptr<kivo::message::dispatcher::multi_thread_context> target;
    std::function<void(Shared&)> drain;
    {
      kivo::critical_section_lock lock(s.lock);
      s.wakeUpWanted = false;
      target = std::move(s.target);
      drain = std::move(s.drain);
    }
  }
};

class Network;
class NetworkReceiver;
class NetworkSender;

// What the network asks of its DTLS-SRTP layer. Datagrams reach it on the
// socket thread; everything else runs on the loop.
class INetworkDtlsLayer {
 public:
  enum State : int32_t { Inactive = 0, Passive = 1, KeyExchangeInProgress = 2, Finished = 3, Error = 4 };
  virtual ~INetworkDtlsLayer() = default;
  virtual int32_t state() = 0;  // under the layer's own lock
  virtual int32_t mode() = 0;
  virtual void stop() = 0;
  virtual void start(int32_t mode, const kivo::sdp::fingerprint& peer) = 0;
  // One-shot: posted at the next state change.
  virtual void setStateMessage(kivo::auto_ptr<kivo::message> m) = 0;
  virtual kivo::error_stack errors() = 0;
  // True when the datagram was a DTLS record and is consumed; component 1
  // is the RTP socket, 2 the RTCP socket.
  virtual bool consumeDatagram(int32_t component, const kivo::network::address& local,
                               const kivo::network::address& remote, const uint8_t* data, uint32_t size) = 0;
  // Our certificate's fingerprint for the SDP (empty without one).
  virtual kivo::sdp::fingerprint fingerprint() { return kivo::sdp::fingerprint(); }
  // 1 while we are the DTLS client, 2 while the server, else 0.
  virtual int32_t role() { return 0; }
};

// What the network asks of its ZRTP layer (states 0 Inactive, 1 Error, ...
// 11 Confirmed1, 14 Confirmed2).
class INetworkZrtpLayer {
 public:
  virtual ~INetworkZrtpLayer() = default;
  virtual int32_t state() = 0;  // under the layer's own lock
  virtual void reset() = 0;
  virtual void start(bool passive) = 0;
  virtual void setStateMessage(kivo::auto_ptr<kivo::message> m) = 0;
  virtual kivo::error_stack errors() = 0;
  // True when the datagram was a ZRTP packet and is consumed.
  virtual bool consumeDatagram(const kivo::network::address& local, const kivo::network::address& remote,
                               const uint8_t* data, uint32_t size) = 0;
  // An SRTP packet of the peer authenticated (socket thread).
  virtual void srtpPacketDecrypted() = 0;
  // "zrtp-hash:1.10 " and the hash of our Hello, for the SDP.
  virtual kivo::string helloHashAttribute() { return kivo::string(); }
};

struct NetworkShared;
// The security layers a network is built with; either may be absent (an
// absent DTLS layer reads as Inactive, an absent ZRTP layer as state 0).
struct NetworkSecurityLayers {
  std::function<kivo::auto_ptr<INetworkDtlsLayer>(NetworkShared&)> dtls;
  std::function<kivo::auto_ptr<INetworkZrtpLayer>(NetworkShared&)> zrtp;
};

// What the media sockets of a network are created with, passed through.
struct NetworkSocketFactory {
  SharedContext* context = nullptr;
  HintAddresses hints;
  kivo::array<kivo::network::interface_description> interfaces;
};

// The record the network shares with its receiver, sender and security
// layers.
struct NetworkShared {
  struct Ctrl {
    struct IncomingPacket {
      kivo::network::address local;
      kivo::network::address remote;
      kivo::array<uint8_t> data;
    };
    kivo::critical_section lock;
    int32_t state = 3;  // Network::State
    int32_t rtcpMux = 0;
    kivo::network::address observedRtpSource;
    kivo::network::address observedRtcpSource;
  };

  NetworkShared(SessionRecords& s, SessionRecords::MediaRecord& m);

  SessionRecords* session;
  SessionRecords::MediaRecord* media;
  kivo::string logSource;
  kivo::error_stack errors;
  kivo::network::address failureAddresses[2];
  uint16_t rtpPort = 0;
  kivo::auto_ptr<UdpSocket> rtpSocket;
  bool rtpGathered = false;
  kivo::auto_ptr<UdpSocket> rtcpSocket;
  bool rtcpGathered = false;
  Ctrl ctrl;
  INetworkDtlsLayer* dtls = nullptr;
  INetworkZrtpLayer* zrtp = nullptr;

  bool isAudio() const noexcept;
  const Settings& settings() const noexcept;
  // The session's media security for its call direction.
  const Settings::Srtp_& srtp() const noexcept;
  // DTLS exchanging keys, or ZRTP between Hello and confirmation (6 to 13
  // but 11). Takes the layers' locks; call it before the media lock.
  bool keyExchangeInProgress() const;
  // A mode "Required" without an SRTP context yet (media lock held).
  bool srtpRequiredButNotReady() const noexcept;
  // The media clock's wall-clock and RTP time now (media lock held).
  void clockNow(uint64_t& ntp, uint32_t& rtp) const;
};

// The receive side: the RTP socket's sink (socket thread).
class NetworkReceiver final : public Bridge::IIncomingUdpDataSink {
 public:
  using IncomingPacket = NetworkShared::Ctrl::IncomingPacket;
  NetworkReceiver(NetworkShared& shared, ThreadSafeSharedQueue<IncomingPacket>::Sink rtcpSink, IPacketSink* packetSink);
  ~NetworkReceiver() override;

  void incomingUdpDataSinkWrite(const kivo::network::address& local, const kivo::network::address& remote,
                                const uint8_t* data, uint32_t size) override;
  // The network leaves Started (media and control locks held).
  void reset();

  // One RTP packet as parsed; the pointers look into the datagram or into
  // the decrypted payload.
  struct Parsed {
    bool marker = false;
    int32_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    int32_t csrcCount = 0;
    uint32_t csrcs[15] = {};
    int32_t paddingCount = 0;
    const uint8_t* extension = nullptr;
    int32_t extensionLength = 0;
    int32_t headerLength = 0;
    const uint8_t* payload = nullptr;
    int32_t payloadLength = 0;
  };
  // The header checks of an RTP datagram; false drops it.
  static bool parseRtp(const uint8_t* data, uint32_t size, Parsed& out) noexcept;
  // The padding check on the (decrypted) payload; false drops the packet.
  static bool checkPadding(const uint8_t* data, Parsed& p) noexcept;

 private:
  struct PendingPacket {
    kivo::network::address remote;
    bool marker = false;
    int32_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t extendedSequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    int32_t csrcCount = 0;
    uint32_t csrcs[15] = {};
    int32_t paddingCount = 0;
    kivo::array<uint8_t> extension;
    kivo::array<uint8_t> payload;
  };
  void latchSource(const kivo::network::address& remote);
  static void hold(kivo::array<PendingPacket>& held, const kivo::network::address& remote, const Parsed& p);

  NetworkShared* shared_;
  ThreadSafeSharedQueue<IncomingPacket>::Sink rtcpSink_;
  IPacketSink* packetSink_;
  kivo::array<uint8_t> payloadBuffer_;
  kivo::network::address latchCandidate_;
  uint32_t latchCount_ = 0;
  kivo::array<PendingPacket> held_;
  uint32_t firstReceivedCount_ = 0;
};

// The send side: the stream's payload sink (encoder threads).
class NetworkSender final : public IPayloadSink {
 public:
  explicit NetworkSender(NetworkShared& shared);

  bool isPayloadSinkReady() override;
  void payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) override;
  void payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) override;
  void payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                 bool force) override;
  // The network leaves Started (media and control locks held).
  void resetEvent() noexcept;

  // The byte after the event code: E in bit 7, the volume below it; the
  // volume's magnitude is capped at 63 so that it never reaches E or R.
  static uint8_t eventFlags(bool isEnd, int32_t volume) noexcept;

 private:
  // Which shared condition fails, as the DTMF log names it; null when none.
  const char* blocked(bool keyExchange, bool checkExpiry, bool dtmf = false) const;
  // Builds, protects, sends and counts one packet (locks held).
  // markFirst: the stream's first three packets carry the marker (media,
  // not telephone events, whose marker opens an event).
  int32_t writeRtpPacket(bool marker, bool markFirst, int32_t payloadType, uint32_t timestamp, const uint8_t* payload, int32_t length);

  NetworkShared* shared_;
  kivo::array<uint8_t> packet_;
  uint32_t lastTimestamp_ = 0;
  int64_t lastSendTime_ = 0;
  bool eventStarted_ = false;
  bool eventEnded_ = true;
  uint32_t eventStartTimestamp_ = 0;
  uint32_t eventEndTimestamp_ = 0;
  kivo::array<uint8_t> logCopy_;
  uint32_t firstSentCount_ = 0;
};

// The transport of one media stream of a session.
class Network final : public Bridge::IIncomingUdpDataSink, public IStreamNetwork {
 public:
  enum State : int32_t { Initializing = 0, Ready = 1, Started = 2, Error = 3 };
  // "Initializing", "Ready", "Started", "Error"; "!!!" otherwise.
  static const char* stateText(int32_t state) noexcept;

  // RTCP flags of sendRtcp and rtcpTick.
  enum RtcpFlag : int32_t { Sr = 1, Rr = 2, Sdes = 4, Pli = 8 };

  using IncomingPacket = NetworkShared::Ctrl::IncomingPacket;
  using IcePacket = UdpSocket::IcePacket;

  // On the session's loop thread. The state is Initializing, or Error when
  // the sockets could not be made.
  Network(SessionRecords& session, SessionRecords::MediaRecord& media, IPacketSink* packetSink,
          const NetworkSocketFactory& sockets, const NetworkSecurityLayers& layers = NetworkSecurityLayers());
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  void setStateCallback(kivo::auto_ptr<kivo::message> m) { stateNotifier_.set(std::move(m)); }
  int32_t state();
  const kivo::error_stack& errors() const noexcept { return shared_.errors; }
  NetworkShared& shared() noexcept { return shared_; }

  void start(const kivo::network::address (&local)[2], const kivo::network::address (&remote)[2], bool rtcpMux,
             int32_t dtlsMode, const kivo::sdp::fingerprint& fingerprint, kivo::auto_ptr<NetworkSrtp::Keys> sdes);
  void startIfReady(const kivo::network::address (&local)[2], const kivo::network::address (&remote)[2],
                    bool rtcpMux, int32_t dtlsMode, const kivo::sdp::fingerprint& fingerprint,
                    kivo::auto_ptr<NetworkSrtp::Keys> sdes);
  void stop();
  void copyObservedAddresses(kivo::network::address& rtp, kivo::network::address& rtcp);
  // 0 when neither socket knows the address or the state is neither Ready
  // nor Started; else 1 + the index of the socket's entry.
  uint32_t localInterfaceOf(const kivo::network::address& local);
  void rtpSocketInfo(kivo::network::ice::candidate_list& out);

  // ICE channel.
  void iceSubscribe(kivo::auto_ptr<kivo::message> m);
  void iceTakePackets(UdpSocket::IcePacketQueue& out);
  void iceWritePacket(kivo::auto_ptr<IcePacket> packet);
  void iceCancelRequest(const uint8_t (&id)[16]);
  void iceReset();

  // The stream's encoders write through this (encoder threads).
  IPayloadSink& sender() noexcept { return sender_; }
  void writePayloadWithRequests(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length, bool force);

  // The RTCP socket's datagrams (socket thread).
  void incomingUdpDataSinkWrite(const kivo::network::address& local, const kivo::network::address& remote,
                                const uint8_t* data, uint32_t size) override;

  // RTCP (loop).
  void rtcpTick(int32_t flags);
  void sendRtcp(int32_t flags);

  // IStreamNetwork.
  int32_t networkTypeOf(const kivo::network::address& local) override;
  kivo::network::address defaultLocalRtpAddress() override;
  kivo::network::address defaultLocalRtcpAddress() override;
  kivo::sdp::fingerprint localDtlsFingerprint() override {
    return dtls_ ? dtls_->fingerprint() : kivo::sdp::fingerprint();
  }
  kivo::string zrtpHashAttribute() override { return zrtp_ ? zrtp_->helloHashAttribute() : kivo::string(); }
  int32_t dtlsEndpointRole() override { return dtls_ ? dtls_->role() : 0; }
  StreamNatValues natTraversalValues() override;

  // Failure on the loop: an entry of the generic domain with the text, then
  // the socket errors that explain it.
  void fail(kivo::string_ref text, const kivo::location& at);
  void failWithErrors(const kivo::error_stack& errors);

 private:
  void setState(int32_t next);  // media and control locks held
  void setStateLocked(int32_t next);
  void rtpSocketStateChanged();
  void rtcpSocketStateChanged();
  void socketStateChanged(bool rtp);
  void rtpCandidatesGathered();
  void rtcpCandidatesGathered();
  void candidatesGathered(bool rtp);
  void dtlsStateChanged();
  void zrtpStateChanged(int32_t seen);
  void processIncomingRtcp();
  void processReportBlocks(const Rtcp::ReportBlocks& blocks);
  void processKeyFrameRequests();
  void iceRtpPacketsAvailable();
  void iceRtcpPacketsAvailable();
  void icePacketsAvailable(bool rtp);
  // SRTCP and the send on the socket RTCP uses (media and control locks held).
  void sendCompound(kivo::array<uint8_t>& compound);

  NetworkShared shared_;
  kivo::message::holder stateNotifier_;
  kivo::auto_ptr<INetworkDtlsLayer> dtls_;
  kivo::auto_ptr<INetworkZrtpLayer> zrtp_;
  bool dtlsCompleted_ = false;
  bool zrtpCompleted_ = false;
  kivo::shared_ptr<ThreadSafeSharedQueue<IncomingPacket>::Shared> rtcpQueue_;
  ThreadSafeSharedQueue<IncomingPacket>::Sink rtcpSink_;
  kivo::shared_ptr<ThreadSafeSharedQueue<bool>::Shared> keyFrameQueue_;
  ThreadSafeSharedQueue<bool>::Sink keyFrameSink_;
  NetworkSender sender_;
  NetworkReceiver receiver_;
  struct {
    kivo::message::holder notification;
    UdpSocket::IcePacketQueue ring;
    bool started = false;
  } ice_;
  kivo::message::source rtcpTimer_;
  kivo::random::uniform::generator* random_;
  kivo::array<IncomingPacket> rtcpTaken_;
  kivo::array<bool> keyFramesTaken_;
  kivo::array<uint8_t> rtcpBuffer_;
};

}  // namespace Rtp::Private
