#pragma once
// The part of an RTP session that its streams' networks and media I/O work
// on: the session's common part, the media record of each stream with its
// security record, the ZRTP Multistream record and the playout anchor. The
// session derives from it, so the layers below the session reach these
// records without seeing the session itself; what the session reads of a
// stream's network is declared here for the same reason.
#include <cstdint>

#include "RtpSettings.h"
#include "RtpText.h"
#include "Rtp_CodecInterfaces.h"
#include "Rtp_NetworkZrtpShared.h"
#include "Rtp_Rtcp.h"
#include "Rtp_SessionCommon.h"
#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_net_address.h"
#include "kivo_sdp.h"
#include "kivo_string.h"

namespace kivo::random::uniform {
class generator;
}

namespace Rtp {

class MediaContext;
struct LossStatisticsOwner;

namespace Private {
class IMediaClock;
class NetworkSrtp;

// What a stream's RTP socket learned of the network path.
struct StreamNatValues {
  int32_t kind = 0;
  kivo::network::address localAddress;
  kivo::string interfaceName;
  kivo::string interfaceLabel;
  bool natDetected = false;
  bool symmetricNatDetected = false;
  bool relayed = false;
  kivo::network::address relayAddress;
};

// What the session reads of a stream's network when it writes and reads
// media lines; the stream's RTP network provides it.
class IStreamNetwork {
 public:
  virtual ~IStreamNetwork() = default;
  // Wifi (0) or ThreeG (1) for a local address; Wifi when unknown.
  virtual int32_t networkTypeOf(const kivo::network::address& local) = 0;
  virtual kivo::network::address defaultLocalRtpAddress() = 0;
  virtual kivo::network::address defaultLocalRtcpAddress() = 0;
  // The fingerprint of the certificate presented in DTLS; empty without one.
  virtual kivo::sdp::fingerprint localDtlsFingerprint() = 0;
  // "zrtp-hash:1.10 " and the hash of our Hello in hexadecimal.
  virtual kivo::string zrtpHashAttribute() = 0;
  // The DTLS layer's endpoint role: 0 before an endpoint exists, else 1 or 2.
  virtual int32_t dtlsEndpointRole() = 0;
  // Empty for a network without sockets.
  virtual StreamNatValues natTraversalValues() { return StreamNatValues(); }
  // Where the stream's encoded payloads go (encoder threads); none for a
  // network that sends nothing.
  virtual IPayloadSink* payloadSender() { return nullptr; }
  // A keep-alive payload; the network may act on a pending restart first.
  virtual void writeKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length, bool force) {
    if (IPayloadSink* s = payloadSender()) s->payloadSinkWriteKeepAlive(marker, timestamp, payload, length, force);
  }
};

}  // namespace Private

class SessionRecords {
 public:
  struct CallDirection {
    enum : int32_t { Incoming = 0, Outgoing = 1 };
  };

  // ------------------------------------------------------- security record
  // How one stream's media is protected. The security layers write it under
  // the media record's lock; the session copies it out for the call.
  struct SecurityStatus {
    enum KeyExchangeState : int32_t { Unencrypted = 0, KeyExchange = 1, Encrypted = 2 };
    struct Sas {
      bool valid = false;  // holds a SAS
      kivo::string text;
      bool verified = false;  // the peer's V flag
      bool disclosed = false;  // the peer's D flag
      friend bool operator==(const Sas&, const Sas&) = default;
    };
    struct CipherSuite {
      kivo::string name;
      kivo::string description;
      friend bool operator==(const CipherSuite&, const CipherSuite&) = default;
    };
    enum SecretState : int32_t { Matched = 0, Mismatched = 1, NotAvailable = 2 };

    bool active = false;  // the stream has a media I/O session (session side only)
    int32_t reserved = 0;  // left at 0 by the security layers
    int32_t state = Unencrypted;
    int32_t keyExchange = KeyExchange::None;  // Rtp::KeyExchange
    CipherSuite cipherSuite;
    uint8_t remoteZid[12] = {};
    uint32_t flags = 0;  // ZRTP cache flags
    // rs1, rs2, PBX secret, aux secret.
    int32_t secretStates[4] = {NotAvailable, NotAvailable, NotAvailable, NotAvailable};
    bool mismatch = false;
    bool pbxEnrollment = false;  // the peer's E flag
    bool mitm = false;           // the peer's M flag
    Sas confirmInfo;             // the SAS with the peer
    Sas confirmInfoFromMitm;     // the SAS with a trusted intermediary

    // Method and state 0, secret states NotAvailable, texts empty, the rest
    // zero. `active` belongs to the session and is kept.
    void reset();
    friend bool operator==(const SecurityStatus&, const SecurityStatus&) = default;
  };

  using RemoteSource = Rtcp::ReceptionStatistics;

  // ----------------------------------------------------------- media record
  // The network-side part of one RTP stream, shared by the session, the
  // stream's network and its media I/O. Every field is read and written
  // under `lock`, except the tag, the track id and the lock itself.
  struct MediaRecord {
    MediaRecord(const kivo::string& sessionTag, const char* classWord, kivo::random::uniform::generator& random);
    MediaRecord(const MediaRecord&) = delete;
    MediaRecord& operator=(const MediaRecord&) = delete;
    ~MediaRecord();

    kivo::string tag;  // the session's tag, class word, "[", address, "]"
    uint8_t trackId[16] = {};
    kivo::critical_section lock;

    uint32_t ssrc = 0;
    uint32_t startSequence = 0;
    uint32_t sequence = 0;  // low 16 bits go on the wire
    int32_t payloadType = 0;
    int32_t dtmfPayloadType = 0;  // negative: no telephone events
    uint32_t remoteSsrc = 0;
    struct {
      bool valid = false;
      uint32_t rtpTime = 0;
      uint64_t ntpTime = 0;
    } lastSenderReport;
    RemoteSource remoteSource;
    bool hasRemoteSource = false;  // remoteSource describes the sender of remoteSsrc
    uint32_t srPacketCount = 0;
    uint32_t srOctetCount = 0;
    uint32_t receivedPackets = 0;
    uint32_t receivedBytes = 0;
    uint32_t sentPackets = 0;
    uint32_t sentBytes = 0;
    uint32_t reportsReceived = 0;
    uint32_t fractionLostPercent = 0;
    ShortHistory roundTripTimes;
    RunningStatistics jitter;
    struct {
      uint32_t first = 0;
      uint32_t last = 0;
      uint32_t count = 0;
    } sequenceStatistics;
    LossCounter loss;
    TrafficCounters traffic;
    PercentagePair discards;
    Rtcp::VoipMetrics voipMetrics;
    bool hasVoipMetrics = false;  // the audio path filled voipMetrics
    // The audio decoder's loss/discard window (under its own lock, taken
    // after this one); none for video and while no audio I/O ran.
    LossStatisticsOwner* lossStatistics = nullptr;
    // Copies the decoder's window into voipMetrics once it is placed.
    void refreshVoipMetrics();
    bool peerWantsKeyFrame = false;
    bool weWantKeyFrame = false;
    bool keyFrameRequested = false;        // set by the call, taken by video I/O
    bool decoderWantsKeyFrame[2] = {};     // set by video I/O, taken by the sender
    Private::IMediaClock* mediaClock = nullptr;  // the encoder's; none while not sending
    struct {
      uint64_t ntpNow = 0;
      uint32_t rtpNow = 0;
      int32_t clockRateKHz = 0;
    } clock;
    // The SRTP context a key exchange installed; replaced whole.
    kivo::auto_ptr<Private::NetworkSrtp> srtp;
    uint64_t successiveSrtpFailures = 0;
    SecurityStatus security;
  };

  SessionRecords(const SessionRecords&) = delete;
  SessionRecords& operator=(const SessionRecords&) = delete;

  const kivo::string& tag() const noexcept { return common_.tag; }
  const Settings& settings() const noexcept { return common_.settings; }
  const Settings::Srtp_& srtp() const noexcept { return common_.srtp; }
  const Settings::NatTraversal_& natTraversal() const noexcept { return common_.natTraversal; }
  int32_t callDirection() const noexcept { return common_.callDirection; }
  int32_t sessionNumber() const noexcept { return common_.sessionNumber; }
  MediaContext& mediaContext() const noexcept { return *common_.context; }

 protected:
  // The common part takes a use of the context and the settings over (the
  // caller's record is left default); `session` is the object the log tag
  // names.
  SessionRecords(MediaContext& context, int32_t sessionNumber, kivo::string_ref logName, const void* session,
                 Settings& settings, int32_t callDirection);
  ~SessionRecords();

  // Declared in the order they are built; the common part first.
  SessionCommon common_;

 public:
  MediaRecord audioRecord;
  MediaRecord videoRecord;
  // The audio stream's ZRTP offers the Diffie-Hellman modes; every other
  // stream only Multistream.
  bool isAudioRecord(const MediaRecord& record) const noexcept { return &record == &audioRecord; }
  // Published by the stream that finished a Diffie-Hellman exchange first.
  ZrtpMultistream zrtpMultistream;
  using PlayoutAnchor = Rtp::PlayoutAnchor;
  kivo::critical_section anchorLock;
  PlayoutAnchor anchor;  // under anchorLock
};

}  // namespace Rtp
