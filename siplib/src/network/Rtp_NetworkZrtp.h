#pragma once
// The ZRTP layer of one media stream's RTP network (RFC 6189, version
// "1.10"): the algorithm enumerations with their wire codes, the packet and
// message layouts, the hash chain, MACs and key derivation, the
// Diffie-Hellman and curve key agreements, the retained and preshared
// secrets, the SAS and the hand-over of the new keys to SRTP.
//
// What is declared here is the key side of the layer; the protocol engine
// (states, timers, who sends what when) drives it. Parsers never throw: a
// message that breaks a layout rule gives false or a ZRTP error code.
// Every buffer that holds key material is wiped before it is released.
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "RtpSettings.h"
#include "Rtp_NetworkSrtp.h"
#include "Rtp_NetworkZrtpCache.h"
#include "Rtp_NetworkZrtpShared.h"
#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_critical_section.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_string.h"

namespace kivo::incident {
class report;
}

namespace Rtp::Private {

class NetworkZrtp {
 public:
  // ------------------------------------------------------------ enumerations
  enum class MessageType : int32_t {
    Hello = 0,
    HelloAck = 1,
    Commit = 2,
    DhPart1 = 3,
    DhPart2 = 4,
    Confirm1 = 5,
    Confirm2 = 6,
    Conf2Ack = 7,
    SasRelay = 8,
    SasRelayAck = 9,
    Error = 10,
    ErrorAck = 11,
    Ping = 12,
    PingAck = 13,
    GoClear = 14,
    ClearAck = 15,
  };
  enum HashType : int32_t { S256 = 1, S384 = 2, N256 = 3, N384 = 4 };
  enum CipherType : int32_t { AES1 = 1, AES2 = 2, AES3 = 3, TwoFS1 = 4, TwoFS2 = 5, TwoFS3 = 6 };
  enum AuthTagType : int32_t { HS32 = 1, HS80 = 2, SK32 = 3, SK64 = 4 };
  enum KeyAgreementType : int32_t { DH3k = 1, DH2k = 2, EC25 = 3, EC38 = 4, EC52 = 5, Prsh = 6, Mult = 7 };
  enum SasType : int32_t { B32 = 1, B256 = 2 };
  // The five algorithm kinds, in the order of a Hello's lists.
  enum class Algorithm : int32_t { Hash = 0, Cipher = 1, AuthTag = 2, KeyAgreement = 3, Sas = 4 };
  static constexpr int32_t AlgorithmKinds = 5;

  // The codes of the protocol's Error message.
  enum ErrorCode : int32_t {
    NoError = 0x00,
    MalformedPacket = 0x10,
    CriticalSoftwareError = 0x20,
    UnsupportedZrtpVersion = 0x30,
    HelloComponentsMismatch = 0x40,
    HashTypeNotSupported = 0x51,
    CipherTypeNotSupported = 0x52,
    PublicKeyExchangeNotSupported = 0x53,
    SrtpAuthenticationNotSupported = 0x54,
    SasRenderingSchemeNotSupported = 0x55,
    NoSharedSecretAvailable = 0x56,
    BadPublicValue = 0x61,
    BadHvi = 0x62,
    RelayedSasFromUntrustedMitm = 0x63,
    BadConfirmMac = 0x70,
    NonceReuse = 0x80,
    EqualZidsInHello = 0x90,
    SsrcCollision = 0x91,
    ServiceUnavailable = 0xA0,
    ProtocolTimeoutError = 0xB0,
    GoClearNotAllowed = 0x100,
  };
  // The text of a code; "Unknown Error Code" outside the table.
  static const char* errorCodeName(int32_t code) noexcept;
  static bool isKnownErrorCode(int32_t code) noexcept;
  // The "ZRTP" error domain, describing codes by errorCodeName.
  static const kivo::error_domain& errorDomain() noexcept;

  // ------------------------------------------------------- protocol states
  enum class State : int32_t {
    Inactive = 0,
    Error = 1,
    WaitingForSessionSharedInfo = 2,
    WaitingForHelloOrHelloAck = 3,
    WaitingForHello = 4,
    WaitingForHelloAckOrCommit = 5,
    WaitingForCommitOrDhPart1 = 6,
    WaitingForDhPart1 = 7,
    WaitingForConfirm1 = 8,
    WaitingForCommitOrConfirm1 = 9,
    WaitingForConf2Ack = 10,
    Confirmed1 = 11,
    WaitingForDhPart2 = 12,
    WaitingForConfirm2 = 13,
    Confirmed2 = 14,
  };
  // "Inactive" ... "Confirmed2"; "!!!" otherwise.
  static const char* stateName(int32_t state) noexcept;
  // "DH3k" ... "Pre-Shared", "Multi-Stream"; "Unspecified" for 0, "!!!" otherwise.
  static const char* keyAgreementShortName(int32_t value) noexcept;
  // "Base32", "Base256"; "Unspecified" for 0, "!!!" otherwise.
  static const char* sasRenderingName(int32_t value) noexcept;

  // 4-byte code of an algorithm value; "Bug!" outside the table.
  static void algorithmCode(Algorithm kind, int32_t value, uint8_t out[4]) noexcept;
  // The value whose code equals the 4 bytes exactly; false otherwise.
  static bool parseAlgorithmCode(Algorithm kind, const uint8_t code[4], int32_t& value) noexcept;
  // Display name; "Unspecified" for 0, "!!!" outside the table.
  static const char* algorithmName(Algorithm kind, int32_t value) noexcept;
  // 8-byte type block; "Bug     " outside the table.
  static void typeBlock(MessageType type, uint8_t out[8]) noexcept;
  static const char* messageTypeName(MessageType type) noexcept;
  static bool parseMessageType(const uint8_t block[8], MessageType& type) noexcept;

  // Digest bytes of a hash type (32 or 48), 0 for none.
  static int32_t hashLength(int32_t hash) noexcept;
  // Key bytes of a cipher (16, 24 or 32), 0 for none.
  static int32_t cipherKeyLength(int32_t cipher) noexcept;
  // Public value bytes of a DH mode; 0 for Prsh, Mult and unknown values.
  static int32_t publicValueLength(int32_t keyAgreement) noexcept;
  // DH result bytes of a DH mode; 0 otherwise.
  static int32_t dhResultLength(int32_t keyAgreement) noexcept;
  static bool isDhMode(int32_t keyAgreement) noexcept { return keyAgreement >= DH3k && keyAgreement <= EC52; }

  // Up to 15 values of one kind, in order of preference.
  struct AlgorithmList {
    static constexpr int32_t Capacity = 15;
    int32_t count = 0;
    int32_t values[Capacity] = {};
    bool contains(int32_t v) const noexcept;
    bool add(int32_t v) noexcept;  // false when full
  };

  // -------------------------------------------------------- hash computers
  // A hash or MAC computer. finish writes the digest and leaves the
  // computer ready for a new computation under the same key; restart
  // discards what was absorbed.
  class Hash {
   public:
    virtual ~Hash() = default;
    virtual void put(kivo::bytes_ref bytes) = 0;
    virtual void finish(kivo::array<uint8_t>& digest) = 0;
    virtual void restart() = 0;
    virtual int32_t digestLength() const noexcept = 0;
  };
  class Hash_SHA256;
  class Hash_SHA384;
  class Hash_HMAC_SHA256;
  class Hash_HMAC_SHA384;

  // S256 and S384 have computers; nothing for any other value.
  static std::unique_ptr<Hash> makeHash(int32_t hash);
  static std::unique_ptr<Hash> makeHmac(int32_t hash, kivo::bytes_ref key);
  // Finishes into out and keeps its first n bytes (the rest wiped).
  static void finishTruncated(Hash& h, kivo::array<uint8_t>& out, int32_t n);
  // KDF(KI, label, context, L): the HMAC of the hash keyed by KI over
  // counter 1, the label, 0x00, the context and L in bits; whole MAC out.
  static void kdf(kivo::array<uint8_t>& out, int32_t hash, kivo::bytes_ref key, kivo::string_ref label,
                  kivo::bytes_ref context, uint32_t lengthInBits);
  // H1 = SHA-256(H0) and so on.
  static void hashChain(const uint8_t h0[32], uint8_t h1[32], uint8_t h2[32], uint8_t h3[32]);

  // ------------------------------------------------------------ messages
  struct HelloBody {
    uint8_t version[4] = {'1', '.', '1', '0'};
    uint8_t clientId[16] = {};
    uint8_t h3[32] = {};
    uint8_t zid[12] = {};
    bool signatureCapable = false;  // S
    bool mitm = false;              // M
    bool passive = false;           // P
    AlgorithmList lists[AlgorithmKinds];
    ~HelloBody();
  };
  struct CommitBody {
    uint8_t h2[32] = {};
    uint8_t zid[12] = {};
    int32_t hash = 0, cipher = 0, authTag = 0, keyAgreement = 0, sas = 0;
    uint8_t hvi[32] = {};    // DH modes
    uint8_t nonce[16] = {};  // Mult and Prsh
    uint8_t keyId[8] = {};   // Prsh
    ~CommitBody();
  };
  struct DhPartBody {
    uint8_t h1[32] = {};
    uint8_t rs1Id[8] = {}, rs2Id[8] = {}, auxSecretId[8] = {}, pbxSecretId[8] = {};
    int32_t publicValueLength = 0;
    uint8_t publicValue[384] = {};
    ~DhPartBody();
  };
  // The encrypted part of a Confirm, in the clear.
  struct ConfirmBody {
    uint8_t h0[32] = {};
    bool e = false, v = false, a = false, d = false;
    uint32_t cacheExpiration = 0xFFFFFFFF;
    ~ConfirmBody();
  };
  struct SasRelayBody {
    bool v = false, a = false, d = false;
    int32_t sas = 0;  // SasType
    uint8_t mitmSasHash[32] = {};
    ~SasRelayBody();
  };

  // Framing: header, message, CRC-32C stored least significant byte first.
  static void buildPacket(kivo::array<uint8_t>& packet, uint16_t sequenceNumber, uint32_t ssrc,
                          kivo::bytes_ref message);
  enum class PacketCheck : int32_t { NotZrtp = 0, BadCrc = 1, Accepted = 2 };
  // A datagram of at least 16 bytes with the version bits and the cookie is
  // ZRTP; message points into the datagram on Accepted.
  static PacketCheck checkPacket(kivo::bytes_ref datagram, uint16_t& sequenceNumber, uint32_t& ssrc,
                                 kivo::bytes_ref& message) noexcept;
  // The preamble, a length field that equals the byte count (a multiple of
  // 4, at least 12) and a known type block.
  static bool checkMessage(kivo::bytes_ref message, MessageType& type) noexcept;

  static void writeHello(kivo::array<uint8_t>& buffer, const HelloBody& body, Hash& mac);
  // Length, flags word and every code from the tables; the MAC is not
  // checked (the key comes later).
  static bool parseHello(kivo::bytes_ref message, HelloBody& body) noexcept;
  static void writeCommit(kivo::array<uint8_t>& buffer, const CommitBody& body, Hash& mac);
  static bool parseCommit(kivo::bytes_ref message, CommitBody& body) noexcept;
  static void writeDhPart(kivo::array<uint8_t>& buffer, MessageType type, const DhPartBody& body, Hash& mac);
  // 0, or MalformedPacket when the length does not fit the agreed mode.
  static int32_t parseDhPart(kivo::bytes_ref message, int32_t keyAgreement, DhPartBody& body) noexcept;
  // Confirm1 or Confirm2: encrypts with our ZRTP key under iv, MACs with
  // our MAC key (the HMAC of the agreed hash).
  static void writeConfirm(kivo::array<uint8_t>& buffer, MessageType type, const ConfirmBody& body,
                           const uint8_t iv[16], int32_t hash, kivo::bytes_ref macKey, kivo::bytes_ref zrtpKey);
  // 0, MalformedPacket or BadConfirmMac.
  static int32_t parseConfirm(kivo::bytes_ref message, int32_t hash, kivo::bytes_ref peerMacKey,
                              kivo::bytes_ref peerZrtpKey, ConfirmBody& body) noexcept;
  // 0 or MalformedPacket (short, bad MAC, unknown rendering code).
  static int32_t parseSasRelay(kivo::bytes_ref message, int32_t hash, kivo::bytes_ref peerMacKey,
                               kivo::bytes_ref peerZrtpKey, SasRelayBody& body) noexcept;
  // HelloACK, Conf2ACK, ErrorACK, RelayACK: preamble, length 3, type.
  static void writeAck(kivo::array<uint8_t>& buffer, MessageType type);
  static void writeError(kivo::array<uint8_t>& buffer, uint32_t code);
  static bool parseError(kivo::bytes_ref message, uint32_t& code) noexcept;
  static bool parsePing(kivo::bytes_ref message, uint8_t endpointHash[8]) noexcept;
  static void writePingAck(kivo::array<uint8_t>& buffer, const uint8_t ourZid[12], const uint8_t pingHash[8],
                           uint32_t pingSsrc);
  // -1, 0 or 1 for two big-endian numbers of the same length.
  static int32_t compareBigEndian(kivo::bytes_ref a, kivo::bytes_ref b) noexcept;
  // "zrtp-hash:1.10 " and the SHA-256 of the Hello in 64 upper-case digits.
  static kivo::string helloHashText(kivo::bytes_ref hello);

  // --------------------------------------------------------- key agreement
  // Where the layer's random bytes come from: H0, IVs, nonces, secrets.
  // The process-wide generator unless a test installs its own.
  using RandomSource = std::function<void(kivo::array_ref<uint8_t>)>;

  // Secret value bytes for a DH mode and cipher.
  static int32_t secretLength(int32_t keyAgreement, int32_t cipher) noexcept;
  // False for Prsh, Mult and unknown values.
  static bool generateKeyPair(kivo::array<uint8_t>& secret, kivo::array<uint8_t>& publicValue,
                              int32_t keyAgreement, int32_t cipher, const RandomSource& random);
  // The public value of a given secret (the second half of generateKeyPair).
  static bool publicValueOf(kivo::array<uint8_t>& publicValue, kivo::bytes_ref secret, int32_t keyAgreement);
  // False when the peer's value fails its checks (the caller reports 0x61).
  static bool computeDhResult(kivo::array<uint8_t>& result, kivo::bytes_ref secret, kivo::bytes_ref peerPublicValue,
                              int32_t keyAgreement);

  // ---------------------------------------------------------------- secrets
  enum SecretState : int32_t { Matched = 0, Mismatched = 1, NotAvailable = 2 };
  struct SecretIds {
    uint8_t rs1[8] = {}, rs2[8] = {}, aux[8] = {}, pbx[8] = {};
  };
  // The working secrets: from the cache entry where its flags allow, random
  // stand-ins otherwise.
  struct Secrets {
    uint8_t rs1[32] = {}, rs2[32] = {}, aux[32] = {}, pbx[32] = {};
    ~Secrets();
  };
  static void computeSecretIds(int32_t hash, const Secrets& secrets, kivo::string_ref role, const uint8_t h3[32],
                               SecretIds& ids);
  // Standard: lengths big-endian, key id = HMAC(key, "Prsh"). Compatibility:
  // lengths little-endian, key id = HMAC("Prsh", key).
  static void presharedKey(kivo::array<uint8_t>& out, int32_t hash, const Secrets& secrets, bool includeAux,
                           bool includePbx, bool compatibility);
  static void presharedKeyId(uint8_t keyId[8], int32_t hash, kivo::bytes_ref presharedKey, bool compatibility);

  // ---------------------------------------------------------------- the layer
  struct Dependencies {
    Bridge::Zrtp::ICache* cache = nullptr;
    ZrtpTotalHashes* totalHashes = nullptr;  // the RTP context's list
    RandomSource random;                     // empty: the process-wide generator
    std::function<int64_t()> unixTime;       // empty: the system clock
  };

  // Fetches our ZID, draws H0 and computes the chain, builds our Hello
  // lists from the ZRTP settings (Mult alone unless audio).
  NetworkZrtp(const Settings::Srtp_::Zrtp_& settings, bool audioStream, Dependencies dependencies);
  ~NetworkZrtp();
  NetworkZrtp(const NetworkZrtp&) = delete;
  NetworkZrtp& operator=(const NetworkZrtp&) = delete;

  const HelloBody& ourHello() const noexcept { return hello_; }
  const uint8_t* h(int32_t i) const noexcept { return hashImages_[i]; }
  // Our Hello in the form it is sent (MAC keyed by H2).
  void serializeHello(kivo::array<uint8_t>& out);
  kivo::string helloHashAttribute();

  // What the engine settles before the calculation; the layer keeps copies.
  struct Exchange {
    int32_t hash = S256, cipher = AES1, authTag = HS32, keyAgreement = DH3k, sas = B32;
    kivo::array<uint8_t> ourHello, peerHello, ourCommit, peerCommit, ourDhPart, peerDhPart;
    uint8_t peerZid[12] = {};
    uint8_t peerH3[32] = {};
    bool peerMitm = false;                  // M of the peer's Hello
    bool peerE = false, peerV = false, peerD = false;  // from its Confirm
    uint32_t peerCacheExpiration = 0xFFFFFFFF;
    kivo::array<uint8_t> ourDhSecret;       // DH modes
    kivo::array<uint8_t> presharedKey;      // Prsh: found or made for the Commit
    kivo::array<uint8_t> multistreamKey;    // Mult: the master stream's session key
  };
  Exchange exchange;

  // Loads the peer's cache entry (expired: rs1 and rs2 invalid) and fills
  // the working secrets. Called when the peer's Hello is accepted.
  void loadPeerSecrets(const uint8_t peerZid[12]);
  const Secrets& secrets() const noexcept { return secrets_; }
  const Bridge::Zrtp::CacheEntry& cacheEntry() const noexcept { return entry_; }
  Bridge::Zrtp::CacheEntry& cacheEntry() noexcept { return entry_; }

  // The first variant (standard first, then compatibility; each without
  // and with aux and PBX as the flags allow) whose key id is the peer's.
  bool findPresharedKey(kivo::array<uint8_t>& key, const uint8_t peerKeyId[8]);

  // 0, NonceReuse or BadPublicValue. See the derived fields below.
  void calculateKeysAndUpdateCacheEntry(int32_t& result, bool weAreInitiator);

  // Derived values of the last calculation.
  const kivo::array<uint8_t>& totalHash() const noexcept { return totalHash_; }
  const kivo::array<uint8_t>& kdfContext() const noexcept { return kdfContext_; }
  const kivo::array<uint8_t>& s0() const noexcept { return s0_; }
  const kivo::array<uint8_t>& sessionKey() const noexcept { return sessionKey_; }
  uint32_t sasValue() const noexcept { return sasValue_; }
  const kivo::array<uint8_t>& sasHash() const noexcept { return sasHash_; }
  const kivo::array<uint8_t>& macKey() const noexcept { return macKey_; }
  const kivo::array<uint8_t>& peerMacKey() const noexcept { return peerMacKey_; }
  const kivo::array<uint8_t>& zrtpKey() const noexcept { return zrtpKey_; }
  const kivo::array<uint8_t>& peerZrtpKey() const noexcept { return peerZrtpKey_; }
  const NetworkSrtp::Keys* srtpKeys() const noexcept { return srtpKeys_.get(); }
  int32_t secretState(int32_t i) const noexcept { return secretStates_[i]; }
  bool cacheMismatch() const noexcept { return cacheMismatch_; }

  // The SAS text of the agreed rendering, appended.
  void renderSas(kivo::string& out) const;
  static void renderSas(kivo::string& out, int32_t sas, uint32_t value);

  // Where finishKeyExchange writes: the stream's security record and SRTP
  // slot, under the stream's lock. The stream's network provides it.
  class IKeySink {
   public:
    virtual ~IKeySink() = default;
    // Called once with the lock held by the sink: the status to fill and
    // the keys to install.
    struct Result {
      int32_t keyExchangeMethod = 0;
      kivo::string description;
      bool sasForMitm = false;  // the SAS goes into the intermediary's slot
      bool hasSas = false;
      kivo::string sas;
      bool peerV = false, peerD = false, peerE = false, peerM = false;
      uint8_t peerZid[12] = {};
      uint32_t cacheFlags = 0;
      int32_t secretStates[4] = {NotAvailable, NotAvailable, NotAvailable, NotAvailable};
      bool cacheMismatch = false;
    };
    virtual void installZrtpKeys(const Result& status, std::unique_ptr<NetworkSrtp::Keys> keys) = 0;
  };
  // Saves the cache entry (not for Mult), then hands status and keys over.
  // False, handing nothing over, when the agreed cipher and auth tag make
  // no SRTP suite (SRTP could not be keyed with them).
  bool finishKeyExchange(bool weAreInitiator, IKeySink& sink);

  // Resets the per-exchange state (secret states, derived keys, peer data).
  void resetExchange();


  // ------------------------------------------------------- protocol engine
  // What the engine needs of the stream it runs for. Every call but
  // multistream() comes with the engine's lock held; the stream takes its
  // own locks inside (the engine's lock is always taken first).
  class IStream : public IKeySink {
   public:
    // Our stream's SSRC, for the packet header.
    virtual uint32_t ssrc() = 0;
    // One datagram through the stream's RTP socket; lost when it cannot go.
    virtual void sendPacket(kivo::bytes_ref packet) = 0;
    // Security record: reset, key exchange running, method ZRTP, peer ZID.
    virtual void keyExchangeStarted(const uint8_t peerZid[12]) = 0;
    // Security record reset when its method is ZRTP.
    virtual void keyExchangeFailed() = 0;
    // A trusted intermediary's SAS replaces the one with the peer.
    virtual void sasRelayed(uint32_t cacheFlags, const kivo::string& sas, bool verified, bool disclosed) = 0;
    // The session's Multistream information; null when the stream has none.
    virtual ZrtpMultistream* multistream() = 0;
  };

  // One packet of the retransmission list.
  struct PacketRecord {
    MessageType type = MessageType::Hello;
    kivo::array<uint8_t> bytes;
    int32_t sends = 0;
    int32_t countdown = 0;
    int32_t sendLimit = 0;
    int32_t firstInterval = 0;  // ms
    int32_t intervalCap = 0;    // ms
    // Run with the lock held when the record times out.
    void (NetworkZrtp::*timeoutAction)(std::unique_lock<std::mutex>& held) = nullptr;
  };
  PacketRecord createPacketRecord(MessageType type) const;

  // Binds the engine to its stream and to the loop its timer and
  // notifications run on (before the first start).
  void attach(IStream& stream, kivo::shared_ptr<kivo::message::dispatcher> loop = {});

  // Back to Inactive; returns the engine so that start can follow.
  NetworkZrtp& reset();
  void start(bool passive);
  // True when the datagram was a ZRTP packet (accepted or dropped).
  bool processIncomingPacket(const uint8_t* bytes, uint32_t length);
  // An SRTP packet of the peer was decrypted: in WaitingForConf2Ack, as a Conf2Ack.
  void mediaPacketDecrypted();
  State getState();
  // One-shot: posted when the state differs from seenState.
  void watchState(State seenState, kivo::auto_ptr<kivo::message> callback);
  void copyErrors(kivo::error_stack& stack);
  // The session's Multistream information arrived.
  void sessionSharedInfoChanged();
  // The 50 ms tick (run by the timer; tests may call it).
  void retransmissionTick();

  // Read-only views for the stream and tests.
  int32_t retransmissionCount();
  int32_t sendQueueSize();

 private:
  void random(kivo::array_ref<uint8_t> out) const;
  void wipeDerived();
  void matchSecrets(int32_t& result, bool weAreInitiator, kivo::array<uint8_t>& s1, kivo::array<uint8_t>& s2,
                    kivo::array<uint8_t>& s3);


  // ------------------------------------------------------------- engine
  using Held = std::unique_lock<std::mutex>;
  void startNow(Held& held);
  void setState(State next);
  uint16_t nextSequence() noexcept { return uint16_t(sequence_++); }
  void frame(kivo::array<uint8_t>& packet, uint16_t sequence, kivo::bytes_ref message);
  void queuePacket(kivo::array<uint8_t>&& packet);
  void transmit(kivo::array<uint8_t>& packet);
  void addRecord(MessageType type, kivo::array<uint8_t>&& packet);
  void removePackets(MessageType type);
  void reportError(Held& held, int32_t code);
  void enterErrorState(Held& held, int32_t code, const kivo::location& at, kivo::string text);
  void sendAck(MessageType type);
  void helloTimedOut(Held& held);
  void commitTimedOut(Held& held);
  void publishMultistream();

  void processIncomingMessage(uint16_t sequence, uint32_t ssrc, kivo::bytes_ref message);
  void dispatchIncomingMessage(Held& held, MessageType type, kivo::bytes_ref message);
  void startKeyExchange(Held& held);
  void processIncomingCommitMessage(Held& held, kivo::bytes_ref message);
  void proceedAsTheResponder(Held& held, const CommitBody& commit);
  void processIncomingDhPart1Message(Held& held, kivo::bytes_ref message);
  void processIncomingDhPart2Message(Held& held, kivo::bytes_ref message);
  void processIncomingConfirm1Message(Held& held, kivo::bytes_ref message);
  void processIncomingConfirm2Message(Held& held, kivo::bytes_ref message);
  bool acceptConfirm(Held& held, kivo::bytes_ref message);
  void finishAsInitiator(Held& held);
  void sendConfirm1();
  // Runs work with the lock released; false when the state or the
  // generation changed meanwhile (the result is then stale).
  bool unlocked(Held& held, const char* before, const char* after, const std::function<void()>& work);
  bool calculateKeys(Held& held, bool weAreInitiator, bool releaseLock);
  bool generateDhValues(Held& held);
  int32_t parseIncomingDhPartMessage(kivo::bytes_ref message, DhPartBody& body);
  int32_t parseIncomingConfirmMessage(kivo::bytes_ref message);
  bool verifyMac(const char* what, const uint8_t key[32], const kivo::array<uint8_t>& message);
  bool verifyHelloMac();
  bool verifyCommitMac();
  bool verifyDhPartMac();
  bool verifyCommitHvi();
  void hvi(uint8_t out[32], kivo::bytes_ref dhPart2, kivo::bytes_ref responderHello) const;
  void buildDhPartPacket(kivo::array<uint8_t>& packet, MessageType type, uint16_t sequence);
  void buildCommitPacket(kivo::array<uint8_t>& packet, uint16_t sequence);
  void buildConfirmPacket(kivo::array<uint8_t>& packet, MessageType type, uint16_t sequence);
  void resetPeer();

  void sendHello();
  bool processIncomingHelloMessage(Held& held, kivo::bytes_ref message);
  int32_t parseIncomingHelloMessage(kivo::bytes_ref message, bool& ignore);
  int32_t negotiateAlgorithms();
  void processIncomingSasRelayMessage(kivo::bytes_ref message);
  int32_t parseIncomingSasRelayMessage(kivo::bytes_ref message);
  void sendPingAck(uint32_t ssrc, kivo::bytes_ref message);
  void logChoice(kivo::incident::report& r) const;

  // Settings.
  int32_t maxRetransmissions_ = 10;
  int32_t protocolTimeoutTicks_ = 300;
  bool zfoneCompatibility_ = true;
  bool freeswitchCompatibility_ = false;

  std::mutex engineLock_;
  IStream* stream_ = nullptr;
  std::unique_ptr<kivo::message::source> timer_;
  kivo::shared_ptr<kivo::message::dispatcher> loop_;
  ZrtpMultistream::Listener listener_;
  ZrtpMultistream* listenedTo_ = nullptr;
  State state_ = State::Inactive;
  uint64_t generation_ = 0;  // counts resets; a computation spanning one is stale
  bool computing_ = false;   // the exchange in use with the lock released
  std::thread::id computingThread_;
  std::condition_variable idle_;  // computing_ went false
  bool passive_ = false;
  uint32_t sequence_ = 0;
  kivo::array<PacketRecord> records_;
  kivo::array<kivo::array<uint8_t>> sendQueue_;
  bool trafficSeen_ = false;
  int32_t protocolCountdown_ = 300;
  kivo::error_stack errors_;
  State watchedState_ = State::Inactive;
  std::unique_ptr<kivo::message::holder> watcher_;
  // The peer.
  HelloBody peerHello_;
  uint8_t peerH2_[32] = {}, peerH1_[32] = {}, peerH0_[32] = {};
  bool sasRelaySeen_ = false, peerA_ = false;
  // Ours.
  uint8_t hvi_[32] = {};
  uint8_t nonce_[16] = {};
  kivo::array<uint8_t> ourPublicValue_;
  int32_t dhValuesFor_[2] = {0, 0};  // key agreement and cipher key length of our DH values
  kivo::array<uint8_t> pendingDhPart_;   // packet
  kivo::array<uint8_t> confirm1Packet_;

  Dependencies deps_;
  kivo::critical_section lock_;
  uint8_t hashImages_[4][32] = {};
  HelloBody hello_;
  Secrets secrets_;
  Bridge::Zrtp::CacheEntry entry_;
  int32_t secretStates_[4] = {NotAvailable, NotAvailable, NotAvailable, NotAvailable};
  bool cacheMismatch_ = false;

  kivo::array<uint8_t> totalHash_, kdfContext_, s0_, sessionKey_, sasHash_;
  uint32_t sasValue_ = 0;
  kivo::array<uint8_t> macKey_, peerMacKey_, zrtpKey_, peerZrtpKey_;
  std::unique_ptr<NetworkSrtp::Keys> srtpKeys_;
};

}  // namespace Rtp::Private
