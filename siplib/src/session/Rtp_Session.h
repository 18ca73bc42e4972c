#pragma once
// The media side of one call: the RTP session. The call creates one per call
// and drives it with the peer's offers and answers; the session keeps our
// description and theirs, decides per media line what it accepts, builds our
// offers and answers and tells the call through one-shot notifications.
//
// Everything here runs on the call's message-loop thread. Other threads
// (network, audio and video paths) reach a stream only through the lock of
// its media record.
#include <cstdint>
#include <map>

#include "RtpSettings.h"
#include "RtpText.h"
#include "Rtp_CodecInfo.h"
#include "Rtp_NetworkZrtpShared.h"
#include "Rtp_Rtcp.h"
#include "Rtp_SessionCommon.h"
#include "Rtp_SessionRecords.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_critical_section.h"
#include "kivo_error.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_net_dns_record.h"
#include "kivo_net_ice.h"
#include "kivo_net_ice_sdp.h"
#include "kivo_net_interface_detector.h"
#include "kivo_sdp.h"
#include "kivo_shared_ptr.h"
#include "kivo_srtp_suites.h"
#include "kivo_string.h"

namespace kivo::random::uniform {
class generator;
}
namespace Msrp::Core {
struct Chunk;
struct TransactionResult;
}  // namespace Msrp::Core
namespace Msrp::BinaryMessage {
class IncomingTransfer;
class Sender;
class StorageProvider;
struct ReceivedMessage;
}  // namespace Msrp::BinaryMessage

namespace Rtp {

class MediaContext;

namespace Private {
class Network;
namespace AudioIo {
class Session;
struct SessionOwner;
}
namespace VideoIo {
class Session;
}

// The MSRP session of the text-message stream, as the session sees it.
class IMsrpSession {
 public:
  enum State : int32_t { Initializing = 0, Ready = 1, Listening = 2, Connecting = 3, Established = 4, Error = 5 };
  virtual ~IMsrpSession() = default;
  virtual int32_t state() = 0;
  virtual uint16_t localPort() = 0;
  virtual kivo::network::address localAddress() = 0;
  // Our path URIs in order; the first begins with "msrps:" over TLS.
  virtual kivo::array<kivo::string> localPath() = 0;

  // One-shot notifications, each replacing the message set before: the
  // state changed; results or chunks arrived; the relay gave us another
  // path, so the peer needs a new offer.
  virtual void setStateCallback(kivo::auto_ptr<kivo::message> m) = 0;
  virtual void setTrafficCallback(kivo::auto_ptr<kivo::message> m) = 0;
  virtual void setChangeMessage(kivo::auto_ptr<kivo::message> m) = 0;
  virtual void setAcceptTypes(const kivo::array<kivo::mime::content_type>& types) = 0;
  // The outcome of a SEND of ours or a REPORT received; none when none is left.
  virtual kivo::auto_ptr<Msrp::Core::TransactionResult> nextResult() = 0;
  virtual kivo::auto_ptr<Msrp::Core::Chunk> nextChunk() = 0;
  // Further chunks of that incoming message are refused.
  virtual void refuse(kivo::string_ref messageId) = 0;
  // Issues a SEND of the chunk; the identifier of its transaction.
  virtual kivo::string send(const Msrp::Core::Chunk& chunk) = 0;
  // The peer's path in use, empty before a start.
  virtual kivo::array<kivo::string> peerPath() = 0;
  // Wait for the peer to connect on its path, or connect to it.
  virtual void listen(const kivo::array<kivo::string>& path) = 0;
  virtual void connect(const kivo::array<kivo::string>& path) = 0;
};

// The user agent's MSRP core: its URI reader.
class IMsrpCore {
 public:
  virtual ~IMsrpCore() = default;
  // True when the text is an MSRP URI; `uri` receives its text form.
  virtual bool parseUri(kivo::string_ref text, kivo::string& uri) = 0;
  virtual kivo::auto_ptr<IMsrpSession> createSession() = 0;
  // Where incoming files are stored; none refuses them.
  virtual Msrp::BinaryMessage::StorageProvider* binaryStorage() = 0;
};
}  // namespace Private

class Session : public SessionRecords {
 public:
  // ----------------------------------------------------------- enumerations
  enum State : int32_t {
    NotInitialized = 0,
    PreparingOurOffer = 1,
    PreparingOurAnswer = 2,
    OurOfferChanged = 3,
    OurAnswerReady = 4,
    NotInTransaction = 5,
    Error = 6,
  };
  using HoldState = Rtp::HoldState;  // Active 0, Held 1
  using Media = Rtp::StreamKind;     // Audio 1, IncomingVideo 2, OutgoingVideo 4, TextMessage 8
  // One bit per SDP transport protocol name (compared ignoring case).
  struct Transport {
    enum : int32_t {
      RtpAvp = 1,
      RtpAvpf = 2,
      RtpSavp = 4,
      RtpSavpf = 8,
      UdpTlsRtpSavp = 16,
      UdpTlsRtpSavpf = 32,
      TcpMsrp = 64,
      TcpTlsMsrp = 128,
      AllRtp = 63,
      Secure = 60,
      Plain = 3,
      Sdes = 12,
      Dtls = 48,
      Msrp = 192,
    };
  };
  struct Error_ {
    enum Code : int32_t { NoAcceptableMediaStream = 0, NoNetwork = 1 };
    class Domain final : public kivo::error_domain {
     public:
      constexpr Domain() = default;
      kivo::string_ref name() const override;  // "RTP"
      void describe(int32_t code, kivo::string& out) const override;
    };
    static const Domain& domain() noexcept;
  };

  // ---------------------------------------------------------- SDES keys
  struct SdesCrypto {
    kivo::string tag;
    kivo::srtp::crypto_suite suite = kivo::srtp::crypto_suite::none;
    kivo::array<uint8_t> masterKey;
    kivo::array<uint8_t> masterSalt;
    kivo::array<uint8_t> theirMasterKey;
    kivo::array<uint8_t> theirMasterSalt;
    kivo::array<uint8_t> mki;
    uint64_t srtpLifetime = 0;
    uint64_t srtcpLifetime = 0;
    uint64_t keyDerivationRate = 0;

    SdesCrypto() = default;
    SdesCrypto(const SdesCrypto&) = default;
    SdesCrypto& operator=(const SdesCrypto&) = default;
    // Keys and salts are wiped before their memory goes.
    ~SdesCrypto();
  };

  // ------------------------------------------------- negotiated stream info
  struct RemoteCandidates {
    kivo::network::address rtp;
    kivo::network::address rtcp;
  };
  struct RemoteInfo {
    bool iceLite = false;
    bool iceMismatch = false;
    kivo::string ufrag;
    kivo::string password;
    kivo::network::ice::candidate_list candidates;
    kivo::auto_ptr<RemoteCandidates> remoteCandidates;
  };

  struct CaseLess {
    bool operator()(const kivo::string& a, const kivo::string& b) const noexcept;
  };

  // One accepted audio or video media line of the peer.
  struct StreamInfo {
    int32_t mediaIndex = 0;
    int32_t theirDirection = 0;
    int32_t ourHoldState = HoldState::Active;
    int32_t theirHoldState = HoldState::Active;
    Settings::CodecOptions_ codecOptions;
    kivo::string chosenEncodingName;
    int32_t chosenPayloadType = -1;
    std::map<int32_t, int32_t> telephoneEvents;            // clock rate -> payload type
    std::map<int32_t, kivo::string> acceptedFormats;       // payload type -> encoding name
    std::map<kivo::string, int32_t, CaseLess> negotiatedPayloadTypes;  // name -> lowest payload type
    kivo::auto_ptr<SdesCrypto> sdesCrypto;
    RemoteInfo remote;
    kivo::network::address rtpAddress;
    kivo::network::address rtcpAddress;
    bool rtcpMux = false;
    int32_t theirSetup = 0;  // kivo::sdp::setup
    kivo::sdp::fingerprint theirFingerprint;
    int32_t ourSetup = 0;

    bool usesDtls() const noexcept;
  };

  // -------------------------------------------------------------- streams
  // The ICE state of a stream that the description code reads; the ICE
  // agent keeps it current.
  struct StreamIce {
    kivo::network::ice::credentials local;
    kivo::network::ice::candidate_list localCandidates;
    kivo::network::ice::check_list_state checkListState = kivo::network::ice::check_list_state::running;
    kivo::network::ice::counted<kivo::network::ice::candidate_pair> selectedRtp;
    kivo::network::ice::counted<kivo::network::ice::candidate_pair> selectedRtcp;
    kivo::network::ice::role role = kivo::network::ice::role::controlling;

    // The ICE agent's working state of the stream.
    kivo::network::ice::pair_list checkList;  // highest priority first; its state is checkListState
    kivo::network::ice::pair_list previousCheckList;
    kivo::network::ice::check_list_state previousCheckListState = kivo::network::ice::check_list_state::running;
    kivo::network::ice::pair_list validList;
    kivo::network::ice::pair_list triggered;  // enqueued at the front, taken from the back
    bool updateOfferNeeded = false;
    // The peer's ICE side as the agent uses it (a copy of the accepted
    // description's, extended with the peer-reflexive candidates learnt).
    struct Remote {
      int32_t mediaIndex = -1;  // none
      bool lite = false;
      bool mismatch = false;
      kivo::network::ice::credentials credentials;
      kivo::network::ice::candidate_list candidates;
      bool hasRemoteCandidates = false;
      RemoteCandidates remoteCandidates;
      kivo::network::address rtpAddress;
      kivo::network::address rtcpAddress;
      int32_t learnt = 0;  // peer-reflexive candidates learnt from requests
    } remote;
  };

  class StreamNetwork;
  class MediaStream : public Private::IPacketSink, public Private::IPayloadSink {
   public:
    MediaStream(MediaRecord& record, int32_t media) : record(record), media(media) {}
    MediaStream(const MediaStream&) = delete;
    MediaStream& operator=(const MediaStream&) = delete;
    ~MediaStream() override = default;

    // One SDES attribute per enabled suite of the list, fresh keys each,
    // tagged "1", "2", ... in list order.
    void generateSdesKeys(const ChoiceList& suites);

    // The network's receiver delivers here (its thread); the packet goes to
    // the media I/O sink when one is installed, else it is dropped.
    void packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence, uint32_t timestamp,
                         uint32_t ssrc, int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount,
                         const uint8_t* extension, int32_t extensionLength, const uint8_t* payload, int32_t length,
                         kivo::time::ntp_timestamp arrival) override;
    // The session's own network of the stream; null without one or when
    // another kind of network was installed.
    StreamNetwork* streamNetwork() const noexcept;

    // The I/O session's encoded payloads (encoder threads): each takes the
    // network lock, tests the network and forwards; dropped without one.
    bool isPayloadSinkReady() override;
    void payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) override;
    void payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                   bool force) override;
    void payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) override;
    // Replaces the network under both locks (network lock first); the
    // old one is returned for destruction outside them.
    kivo::auto_ptr<Private::IStreamNetwork> exchangeNetwork(kivo::auto_ptr<Private::IStreamNetwork> next);

    MediaRecord& record;
    const int32_t media;  // Media::Audio or Media::IncomingVideo
    // Guards `network` against the encoder threads; taken before
    // record.lock, never while holding it.
    kivo::critical_section networkLock;
    // Replaced and dropped only on the loop thread under record.lock.
    kivo::auto_ptr<Private::IStreamNetwork> network;
    // Guards ioSink against the receiving thread.
    kivo::critical_section ioLock;
    Private::IPacketSink* ioSink = nullptr;
    // The digest of the SDES keys last handed to the network.
    uint8_t sdesDigest[20] = {};
    kivo::auto_ptr<StreamInfo> info;  // the accepted match, null before one
    kivo::array<SdesCrypto> sdesCryptos;
    StreamIce ice;
    bool earlySessionConcluded = false;
  };
  // The session's network of one stream: the stream network with what the
  // session learnt of it (gathered candidates, default addresses, where the
  // peer's media came from, the addresses it was last started with).
  class StreamNetwork final : public Private::IStreamNetwork {
   public:
    StreamNetwork(Session& session, MediaStream& stream, const kivo::array<kivo::network::interface_description>& interfaces);
    ~StreamNetwork() override;
    StreamNetwork(const StreamNetwork&) = delete;
    StreamNetwork& operator=(const StreamNetwork&) = delete;

    int32_t networkTypeOf(const kivo::network::address& local) override;
    kivo::network::address defaultLocalRtpAddress() override { return defaultLocalRtp; }
    kivo::network::address defaultLocalRtcpAddress() override { return defaultLocalRtcp; }
    kivo::sdp::fingerprint localDtlsFingerprint() override;
    kivo::string zrtpHashAttribute() override;
    int32_t dtlsEndpointRole() override;
    Private::StreamNatValues natTraversalValues() override;
    Private::IPayloadSink* payloadSender() override;
    void writeKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                        bool force) override;

    // The network's state under its lock; Error without a network.
    int32_t state();
    // Empties the candidates, takes the sockets' (RTP then RTCP), removes
    // redundant ones and picks the defaults; none when a component has no
    // default candidate.
    void takeCandidates(const kivo::network::ice::default_candidate_merits& merits);

    Session& session;
    kivo::auto_ptr<Private::Network> network;
    kivo::network::ice::candidate_list candidates;
    kivo::network::address defaultLocalRtp;
    kivo::network::address defaultLocalRtcp;
    kivo::network::address incomingRtp;
    kivo::network::address incomingRtcp;
    // Local RTP, local RTCP, remote RTP, remote RTCP.
    kivo::network::address current[4];
  };

  class AudioStream final : public MediaStream {
   public:
    // Out of line, where the I/O session's type is complete.
    explicit AudioStream(MediaRecord& r);
    ~AudioStream() override;
    kivo::auto_ptr<Private::AudioIo::Session> ioSession;  // none while the stream does not run
    // What the I/O session reads of the call (log context, direction,
    // early-media rule) and where its decoder publishes statistics.
    kivo::auto_ptr<Private::AudioIo::SessionOwner> ioOwner;
    double incomingEnergyPeriod = 0.25;
    double outgoingEnergyPeriod = 0.25;
    // Music on hold and ring-back tone; the I/O session borrows them.
    kivo::auto_ptr<Bridge::IAudioDataSource> mohSource;
    kivo::auto_ptr<Bridge::IAudioDataSource> rbtSource;
  };
  class VideoStream final : public MediaStream {
   public:
    explicit VideoStream(MediaRecord& r);
    ~VideoStream() override;
    kivo::auto_ptr<Private::VideoIo::Session> ioSession;
  };
  class MessageStream {
   public:
    struct Info {
      int32_t mediaIndex = 0;
      int32_t answeredByUs = 0;
      kivo::array<kivo::string> theirPath;
    };
    kivo::auto_ptr<Info> info;
    kivo::auto_ptr<Private::IMsrpSession> session;
  };

  // --------------------------------------------------- creation and state
  static kivo::auto_ptr<Session> create(MediaContext& context, int32_t sessionNumber, kivo::auto_ptr<Settings>& settings,
                                        int32_t callDirection, int32_t ourHoldState, int32_t theirHoldState,
                                        int32_t desiredMedia, Private::IMsrpCore* msrpCore, kivo::string_ref logName);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  State state() const noexcept { return state_; }
  const kivo::error_stack& errors() const noexcept { return errors_; }
  int32_t ourHoldState() const noexcept { return ourHoldState_; }
  int32_t theirHoldState() const noexcept { return theirHoldState_; }
  // Ours in the low half.
  uint64_t holdStates() const noexcept { return uint64_t(uint32_t(ourHoldState_)) | uint64_t(uint32_t(theirHoldState_)) << 32; }
  int32_t desiredMedia() const noexcept { return desiredMedia_; }
  int32_t pendingDesiredMedia() const noexcept { return pendingDesiredMedia_; }
  int32_t pendingHoldState() const noexcept { return pendingHoldState_; }

  // Notification installers: each replaces (and destroys) the previous one.
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) { stateChanged_.set(std::move(m)); }
  void notifySessionChanged(kivo::auto_ptr<kivo::message> m) { sessionChanged_.set(std::move(m)); }
  void notifyVideoFastUpdateRequested(kivo::auto_ptr<kivo::message> m) { videoFastUpdate_.set(std::move(m)); }

  void setDesiredMedia(int32_t media);
  void setHoldState(int32_t holdState);

  // A deep copy of our description (the offer the call sends).
  kivo::auto_ptr<kivo::sdp::session_description> ourDescription() const;
  // Our answer: the answer itself once the early session was concluded,
  // else a copy; null when there is none.
  kivo::auto_ptr<kivo::sdp::session_description> takeOurAnswer();

  // Whether the peer's description can give video on the network type.
  static bool descriptionHasMedia(const MediaContext& context, const Settings& settings, int32_t networkType,
                                  const kivo::sdp::session_description& description);

  // ------------------------------------------------------------ statuses
  struct MediaStatus {
    struct Half {
      bool incomingActive = false;
      bool outgoingActive = false;
      kivo::string incomingCodec;  // payload-number text, empty when none
      kivo::string outgoingCodec;
      friend bool operator==(const Half&, const Half&) = default;
    };
    Half audio;
    Half video;
    friend bool operator==(const MediaStatus&, const MediaStatus&) = default;
  };
  struct NatTraversalStatus {
    struct LocalInterface {
      int32_t kind = 0;
      kivo::network::address address;
      kivo::string name;
      kivo::string label;
      // "label[address@name]", as the media sockets write their addresses.
      kivo::string text() const;
      friend bool operator==(const LocalInterface&, const LocalInterface&) = default;
    };
    LocalInterface localInterface;
    bool detectedNat = false;
    bool detectedSymmetricNat = false;
    bool usingRelayServer = false;
    kivo::network::address relayServer;
    int32_t iceState = IceState::Off;
    bool iceFoundValidPair = false;
    friend bool operator==(const NatTraversalStatus&, const NatTraversalStatus&) = default;
  };
  class Group;

  // One stream's statistics of the period since the previous read.
  struct Statistics {
    uint32_t receivedPackets = 0;
    uint32_t receivedBytes = 0;
    uint32_t sentPackets = 0;
    uint32_t sentBytes = 0;
    uint32_t incomingLossPercent = 0;  // of the period
    uint32_t reportsReceived = 0;      // RTCP reports of the peer so far
    uint32_t reportedLossPercent = 0;  // in the peer's last report
    int32_t roundTripTime = 0;         // the latest measured, as the network keeps it
    uint32_t jitter = 0;               // the mean interarrival jitter
  };
  // Five loss samples; the median of a full ring is the third smallest.
  struct LossRing {
    uint32_t samples[5] = {};
    int32_t index = 0;
    bool full = false;
    void push(uint32_t value) noexcept;
    uint32_t median() const noexcept;
  };

  // ------------------------------------------------ operations of the call
  // The offer/answer flows, the session's networks, streams, text messages,
  // statuses and conference groups. Declared here for the call; their
  // definitions come with those facilities.
  void prepareOurOffer();
  void forceOurOffer();
  void ourOfferFailed(const kivo::sdp::session_description& ourOffer);
  void processTheirOffer(const kivo::sdp::session_description& theirOffer);
  void processTheirOfferAndConclude(const kivo::sdp::session_description& theirOffer, bool conclude);
  void processTheirAnswer(const kivo::sdp::session_description& ourOffer, const kivo::sdp::session_description& theirAnswer,
                          bool endTransaction, bool concludeEarlySession);
  void processTheirFinalAnswer(const kivo::sdp::session_description& ourOffer,
                               const kivo::sdp::session_description& theirAnswer);
  void concludeEarlySession(bool conclude);
  void setSignallingHintAddresses(const kivo::array<kivo::network::address>& addresses);
  void networkParametersChanged();
  void requestVideoKeyFrame();
  // Media streams: a negotiation result per stream, tone sources (owned by
  // the session, null clears), energy meters.
  void updateAudioStream(kivo::auto_ptr<StreamInfo> info);
  void updateVideoStream(kivo::auto_ptr<StreamInfo> info);
  void stopAudioStream();
  void stopVideoStream();
  void setMohSource(kivo::auto_ptr<Bridge::IAudioDataSource> source);
  void setRbtSource(kivo::auto_ptr<Bridge::IAudioDataSource> source);
  void setIncomingAudioEnergyUpdatePeriod(double seconds);
  void setOutgoingAudioEnergyUpdatePeriod(double seconds);
  float incomingAudioEnergy();
  float outgoingAudioEnergy();
  void notifyIncomingTextMessage(kivo::auto_ptr<kivo::message> m);
  void notifyTextMessageStatus(kivo::auto_ptr<kivo::message> m);
  void notifyStatusChanged(kivo::auto_ptr<kivo::message> m);
  void withdrawStateNotification();
  MediaStatus mediaStatus();
  void securityStatus(SecurityStatus& audio, SecurityStatus& video);
  NatTraversalStatus natTraversalStatus();
  void refreshStatuses();
  // Recompute one status; true (and logged) when it changed.
  bool collectMediaStatus();
  bool collectSecurityStatus();
  bool collectNatTraversalStatus();
  // The audio statistics of the period; feeds the loss history that steers
  // the outgoing video bit rate.
  void updateStats(Statistics& audio);
  const kivo::shared_ptr<Group>& group() const noexcept { return group_; }
  void tick(int32_t periods);

  // ------------------------------------------------ text-message transport
  // A report on a message or file of ours: its message id, 1 when
  // delivered else 0, and 0 on delivery, 2 when the stream went, 4 when the
  // peer or a relay refused it.
  struct TextMessageStatus {
    kivo::string text;
    int32_t value = 0;
    int32_t code = 0;
  };
  struct TextTransport;  // the queues, Rtp_SessionText.h
  // At most this many incoming messages are assembled at a time; a first
  // chunk of a further one is refused.
  static constexpr int32_t MaxPartlyReceivedTextMessages = 16;

  kivo::auto_ptr<Private::IMsrpSession> textMessageCreateTransport();
  void textMessageNetworkStateChanged();
  // The relay gave the transport another path: a new offer is due.
  void textMessagePathChanged();
  void processTextMessageTraffic();
  void receiveTextChunk(kivo::auto_ptr<Msrp::Core::Chunk> chunk);
  void receiveFileChunk(kivo::auto_ptr<Msrp::Core::Chunk> chunk);
  void sendPendingMessages();
  void pauseIncomingWaits();
  void resumeIncomingWaits();
  // Delivers, incomplete, the partly received messages that waited too long.
  void expireIncomingTextMessages();
  // The oldest record, ownership passing; none when the queue is empty.
  kivo::auto_ptr<Msrp::BinaryMessage::ReceivedMessage> takeIncomingTextMessage();
  kivo::auto_ptr<Msrp::BinaryMessage::IncomingTransfer> takeIncomingTransfer();
  kivo::auto_ptr<TextMessageStatus> takeTextMessageStatus();
  void queueTextMessageStatus(kivo::string_ref text, int32_t value, int32_t code);
  void failPendingTextMessages(int32_t code);
  void flushIncomingTextMessages();
  // A whole message (its first chunk) or a file transfer to send; the
  // text-message transport is made when it is missing.
  void queueOutgoingTextMessage(kivo::auto_ptr<Msrp::Core::Chunk> message);
  void queueOutgoingTransfer(kivo::auto_ptr<Msrp::BinaryMessage::Sender> transfer);
  void notifyIncomingTransfer(kivo::auto_ptr<kivo::message> m);
  int32_t partlyReceivedTextMessages() const noexcept;
  bool hasOutgoingTextMessages() const noexcept;
  // Applies or drops the accepted message line (the stream's part of a
  // negotiation result).
  void updateTextMessageStream(kivo::auto_ptr<MessageStream::Info> match);
  void stopTextMessageStream();

  // ------------------------------------------------------ session networks
  // The first networks of a preparing session: once the media certificate
  // DTLS needs is there, the relay names, then the networks.
  void prepareFirstNetworks();
  // True while the process's media certificate is still being made; the
  // session resumes preparing when it is ready.
  bool awaitingMediaCertificate();
  void resolveTurnServers();
  kivo::array<kivo::network::interface_description> selectNetworkInterfaces();
  void initializeNetworks();
  void audioNetworkStateChanged();
  void videoNetworkStateChanged();
  void someNetworkChanged();
  void noNetworkTimeout();
  // The errors of a failed stream network and whether its DTLS or ZRTP
  // layer is the one that failed.
  void reportNetworkError(const kivo::error_stack& errors, bool dtlsFailed, bool zrtpFailed);
  // Points the stream's network at the addresses to use now.
  void startOrUpdateNetwork(MediaStream& stream, StreamNetwork& network);
  void refreshIncomingAddresses(MediaStream& stream);
  bool noNetwork() const noexcept { return noNetwork_; }

  // ------------------------------------------------- offer/answer helpers
  void finishOurOffer();
  void finishOurAnswer();
  void applyTheirOfferDirection(StreamInfo& match);
  void applyTheirAnswerDirection(StreamInfo& match);
  // The least of applying a negotiation result the exchanges need: the
  // streams take their matches and their networks are started or updated;
  // their hold state follows.
  void applyNegotiatedStreams(kivo::auto_ptr<StreamInfo> audioMatch, kivo::auto_ptr<StreamInfo> videoMatch,
                              kivo::auto_ptr<MessageStream::Info> textMatch);
  // Whether ICE is used for this exchange; when not, the reason is logged,
  // ICE is taken out of our answer (ice-mismatch where a mismatch was found)
  // and the peer's ICE records are cleared.
  bool checkIceSupport(kivo::sdp::session_description* ourAnswerSdp, StreamInfo* audioMatch, StreamInfo* videoMatch);
  // ICE from the exchange (our answer or null, the matches, their
  // description); without ICE in use the streams keep no ICE state.
  void updateIce(kivo::sdp::session_description* ourAnswerSdp, StreamInfo* audioMatch, StreamInfo* videoMatch,
                 const kivo::sdp::session_description& theirs);
  // Back to the state before ICE: no selected pairs, media on the
  // descriptions' default addresses.
  void stopIce();
  // One stream's ICE from the exchange: new start, update, restart or removal.
  void updateStreamIce(kivo::sdp::session_description* ourAnswerSdp, MediaStream& stream, StreamInfo* match);
  // The ICE agent (full ICE for the audio and video streams).
  class Ice;
  kivo::auto_ptr<Ice> ice;
  void joinConferenceOf(Session& other);
  void leaveConference();

  // ----------------------------------------- payload format negotiation
  using Registry = kivo::array_const_ref<const Bridge::ICommonCodecInfo*>;
  using CodecList = kivo::array_const_ref<Settings::Codec>;

  static const Bridge::ICommonCodecInfo* findCodecInfo(Registry registry, kivo::string_ref encodingName,
                                                       CodecList enabled);
  static void readTheirFormats(Registry registry, kivo::array<kivo::string>& names,
                               std::map<kivo::string, int32_t, CaseLess>& nameToPayloadType, CodecList enabled,
                               const kivo::sdp::media_description& theirs);
  static bool chooseCodec(Registry registry, Settings::CodecOptions_& options, int32_t& chosenPayloadType,
                          kivo::string& chosenEncodingName, std::map<int32_t, int32_t>& telephoneEvents,
                          std::map<int32_t, kivo::string>& acceptedFormats, const Settings& settings,
                          const Settings::PerNetworkType_& entry, CodecList enabled,
                          const kivo::sdp::media_description& theirs);
  static void writeAnswerFormats(Registry registry, kivo::sdp::media_description& ours, const Settings& settings,
                                 const Settings::CodecOptions_& options, kivo::string_ref chosenEncodingName,
                                 const std::map<int32_t, kivo::string>& acceptedFormats);

  // ------------------------------------------- reading the peer's description
  // Rebuilds our media list as the answer to theirs (consumed) and returns
  // what was accepted; the match outputs must be empty on entry.
  void processTheirSessionDescription(kivo::sdp::session_description& ours, kivo::auto_ptr<StreamInfo>& audio,
                                      kivo::auto_ptr<StreamInfo>& video,
                                      kivo::auto_ptr<MessageStream::Info>& text,
                                      kivo::sdp::session_description& theirs);
  static bool hasDtlsAttributes(const kivo::sdp::session_description& description, int32_t mediaIndex);
  static kivo::auto_ptr<SdesCrypto> negotiateSdesCrypto(kivo::sdp::media_description& ourAnswer,
                                                        const kivo::sdp::media_description& theirs,
                                                        MediaStream& stream);
  static bool readRemoteCandidates(RemoteCandidates& record, kivo::string_ref attributeText);
  static bool readRemoteCandidates(RemoteCandidates& record, kivo::array_const_ref<kivo::sdp::remote_candidate> triples);
  static int32_t findMessageMedia(const kivo::sdp::session_description& description, int32_t transports);
  static void fillTextMessageMedia(kivo::sdp::media_description& media, MessageStream& stream);

  // ------------------------------------------- building our description
  void updateMediaDescription(kivo::sdp::session_description& ours, MediaStream& stream, Registry codecInfos,
                              int32_t plainProfile, int32_t secureProfile);
  void updateMediaTextMessageDescription(kivo::sdp::session_description& ours, MessageStream& stream);
  void updateMediaTransport(kivo::sdp::media_description& media, MediaStream& stream, bool answering);
  void updateMediaCodecs(Registry codecInfos, kivo::sdp::media_description& media, const Settings& settings,
                         const Settings::CodecOptions_& options, CodecList codecs,
                         const std::map<kivo::string, int32_t, CaseLess>* theirPayloadNumbers);
  static void addSdesCrypto(kivo::sdp::media_description& media, const MediaStream& stream);
  void updateMediaDirection(kivo::sdp::media_description& media, bool onHold) const;
  void addSsrcAttributes(kivo::sdp::media_description& media, const MediaStream& stream) const;
  void fillConnection(kivo::sdp::connection& connection, const kivo::network::address& local,
                      const MediaStream& stream) const;
  void updateOriginAddress();
  static void disableMediaLine(kivo::sdp::media_description& media);
  static void disableMediaLines(kivo::sdp::session_description& d, kivo::string_ref media, int32_t mask);
  static void disableMessageLines(kivo::sdp::session_description& d, kivo::string_ref media, int32_t mask);
  static int32_t findMediaLine(const kivo::sdp::session_description& d, kivo::string_ref media, int32_t mask);
  static bool hasMediaLineWithProfile(const kivo::sdp::session_description& d, int32_t mask);
  // The profile bit of a protocol text (case ignored); false, `bit`
  // unchanged, when it names none.
  static bool parseTransport(kivo::string_ref text, int32_t& bit) noexcept;
  static kivo::string_ref transportText(int32_t bit) noexcept;
  // "0", "3".."18", "25", "26", "28", "31".."34".
  static bool isWellKnownPayloadNumber(kivo::string_ref text) noexcept;

  // The network type the stream's lines and negotiation use.
  int32_t networkTypeOf(MediaStream& stream);
  bool iceInUse() const noexcept;

  void setState(State s);
  void fail(const kivo::error_code& code, const kivo::location& at, kivo::string text);

 private:
  Session(MediaContext& context, int32_t sessionNumber, Settings& settings, int32_t callDirection, int32_t ourHold,
          int32_t theirHold, int32_t desiredMedia, Private::IMsrpCore* msrpCore, kivo::string_ref logName);
  void handlePendingChanges();
  void sendOrPrepareTextTransport();
  void refuseLine(kivo::sdp::session_description& ours, kivo::sdp::session_description& theirs, int32_t index,
                  const char* reason);
  bool acceptStreamLine(kivo::sdp::session_description& ours, kivo::sdp::session_description& theirs, int32_t index,
                        MediaStream& stream, kivo::auto_ptr<StreamInfo>& match, const char*& reason);
  bool acceptTextLine(kivo::sdp::session_description& ours, kivo::sdp::session_description& theirs, int32_t index,
                      kivo::auto_ptr<MessageStream::Info>& match, const char*& reason);

 private:
  State state_ = NotInitialized;
  kivo::error_stack errors_;
  kivo::message::holder stateChanged_;
  int32_t ourHoldState_ = HoldState::Active;
  int32_t theirHoldState_ = HoldState::Active;
  kivo::message::holder sessionChanged_;
  int32_t desiredMedia_ = 0;
  Private::IMsrpCore* msrpCore_ = nullptr;
  bool pendingNetworkParametersChanged_ = false;
  bool pendingForceOffer_ = false;
  int32_t pendingHoldState_ = HoldState::Active;
  int32_t pendingDesiredMedia_ = 0;
  kivo::message::holder videoFastUpdate_;

  // Session networks.
  void streamNetworkStateChanged(MediaStream& stream, const char* headline);
  void dropStreamNetwork(MediaStream& stream);
  void resolveNextTurnServer();
  void turnServerAAnswer(kivo::auto_ptr<kivo::network::dns::request> request,
                         kivo::auto_ptr<kivo::array<kivo::network::dns::a::record>> records);
  void turnServerAaaaAnswer(kivo::auto_ptr<kivo::network::dns::request> request,
                            kivo::auto_ptr<kivo::array<kivo::network::dns::aaaa::record>> records);
  void turnServerAnswered(bool ipv6, kivo::auto_ptr<kivo::network::dns::request> request, bool found,
                          const kivo::network::address& value);
  void subscribeTick();
  void finishLog(const char* headline, const char* reason);
  // An offer or answer the state does not allow: logged, the session fails.
  void failUnexpectedState(const char* headline);
  void renewWmsIdentity(kivo::sdp::session_description& d);
  kivo::message::holder networkChanged_;
  kivo::message::holder networkRetry_;
  bool noNetwork_ = false;
  kivo::message::source noNetworkTimer_;
  kivo::handle2 dnsA_;
  kivo::handle2 dnsAaaa_;
  int32_t resolving_ = -1;  // the TurnServers entry being resolved
  // Lives while the session waits for the media certificate; the message
  // that reports it ready only acts while it does.
  kivo::shared_ptr<int> certificateWait_;
  kivo::handle2 ticker_;
  kivo::network::address signallingLocal_;
  kivo::network::address signallingRemote_;
  kivo::message::source streamsSource_;
  // Statuses, current and as they were when the callback was installed.
  kivo::message::holder statusChanged_;
  bool statusCallbackInstalled_ = false;
  MediaStatus mediaStatus_, notifiedMediaStatus_;
  SecurityStatus audioSecurity_, videoSecurity_, notifiedAudioSecurity_, notifiedVideoSecurity_;
  NatTraversalStatus natStatus_, notifiedNatStatus_;
  LossRing incomingAudioLoss_, incomingVideoLoss_, reportedAudioLoss_, reportedVideoLoss_;
  Statistics lastAudioReport_, lastVideoReport_;
  kivo::shared_ptr<Group> group_;
  kivo::auto_ptr<TextTransport> text_;

 public:
  // Our answer; their description and ours.
  kivo::auto_ptr<kivo::sdp::session_description> ourAnswer;
  kivo::sdp::session_description theirSdp;
  kivo::sdp::session_description ourSdp;
  bool reuseNegotiatedPayloadTypes = true;
  int32_t sessionVersion = 0;
  // The "WMS" media-stream identity.
  uint8_t mediaStreamId[16] = {};
  AudioStream audio;
  VideoStream video;
  MessageStream text;
};

// No host text, IPv4 or IPv6 value (the port is not looked at).
inline bool addressHasNoIp(const kivo::network::address& a) noexcept {
  return a.host.empty() && a.ipv4 == 0 && a.ipv6.is_unspecified();
}

// "Incoming", "Outgoing", "!!!".
const char* callDirectionText(int32_t direction) noexcept;
const char* sessionStateText(int32_t state) noexcept;

}  // namespace Rtp
