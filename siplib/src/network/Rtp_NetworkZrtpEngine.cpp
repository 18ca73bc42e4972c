// The ZRTP protocol engine of one stream: the states, how each received
// message moves them, Commit contention between the two sides, the
// initiator's and the responder's paths in the DH, Preshared and
// Multistream modes, and the MAC and hash checks on the way.
//
// One plain mutex guards the engine. Handling a message holds it
// throughout and passes it down, so that the slow DH steps can release it
// and take it again; after that they go on only if neither the state nor
// the reset generation moved meanwhile.
#include <cstring>
#include <thread>

#include "Rtp_NetworkZrtp.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"

namespace Rtp::Private {

using Bridge::Zrtp::CacheEntry;

namespace {

const char* const EngineLogTag = "Zrtp";

kivo::incident::report engineDebug(const kivo::location& at, const char* operation) {
  kivo::incident::report r = kivo::incident::report::debug(at, kivo::string(EngineLogTag));
  if (r.entry) r.append_message(operation);
  return r;
}

void engineWipe(kivo::array<uint8_t>& a) {
  if (!a.empty()) kivo::secure_wipe(a.data(), size_t(a.size()));
  a.clear();
}

bool sameBytes(const kivo::array<uint8_t>& a, kivo::bytes_ref b) {
  return a.size() == b.size() && (b.size() == 0 || std::memcmp(a.data(), b.data(), size_t(b.size())) == 0);
}

const char* const stateNames[] = {"Inactive",
                                  "Error",
                                  "WaitingForSessionSharedInfo",
                                  "WaitingForHelloOrHelloAck",
                                  "WaitingForHello",
                                  "WaitingForHelloAckOrCommit",
                                  "WaitingForCommitOrDhPart1",
                                  "WaitingForDhPart1",
                                  "WaitingForConfirm1",
                                  "WaitingForCommitOrConfirm1",
                                  "WaitingForConf2Ack",
                                  "Confirmed1",
                                  "WaitingForDhPart2",
                                  "WaitingForConfirm2",
                                  "Confirmed2"};

}  // namespace

const char* NetworkZrtp::stateName(int32_t state) noexcept {
  return state >= 0 && state <= 14 ? stateNames[state] : "!!!";
}

// ------------------------------------------------------------- life cycle

void NetworkZrtp::attach(IStream& stream, kivo::shared_ptr<kivo::message::dispatcher> loop) {
  std::lock_guard<std::mutex> lock(engineLock_);
  stream_ = &stream;
  loop_ = loop;
  timer_ = std::make_unique<kivo::message::source>(loop);
  watcher_ = std::make_unique<kivo::message::holder>(loop);
  if (ZrtpMultistream* m = stream.multistream()) {
    m->addListener(listener_);
    listenedTo_ = m;
  }
}

void NetworkZrtp::resetPeer() {
  resetExchange();
  peerHello_ = HelloBody();
  kivo::secure_wipe(peerH2_, 32);
  kivo::secure_wipe(peerH1_, 32);
  kivo::secure_wipe(peerH0_, 32);
  kivo::secure_wipe(hvi_, 32);
  kivo::secure_wipe(nonce_, 16);
  engineWipe(ourPublicValue_);
  dhValuesFor_[0] = dhValuesFor_[1] = 0;
  engineWipe(pendingDhPart_);
  engineWipe(confirm1Packet_);
  sasRelaySeen_ = peerA_ = false;
}

NetworkZrtp& NetworkZrtp::reset() {
  Held held(engineLock_);
  passive_ = false;
  errors_.clear();
  state_ = State::Inactive;
  if (watcher_) watcher_->reset();
  watchedState_ = State::Inactive;
  listener_.callback = nullptr;
  uint32_t seed = 0;
  random(kivo::array_ref<uint8_t>(reinterpret_cast<uint8_t*>(&seed), 4));
  sequence_ = seed;
  records_.clear();
  sendQueue_.clear();
  if (timer_) timer_->cancel_all();
  trafficSeen_ = false;
  protocolCountdown_ = protocolTimeoutTicks_;
  // A DH step running with the lock released still reads the exchange: it
  // is let finish (it then finds the generation moved and drops its
  // result) before the exchange is cleared. The thread running the step
  // itself, should it reset from there, does not wait for itself.
  ++generation_;
  if (computing_ && computingThread_ != std::this_thread::get_id()) idle_.wait(held, [this] { return !computing_; });
  resetPeer();
  const HelloBody& h = hello_;
  auto first = [&](Algorithm kind) {
    const AlgorithmList& l = h.lists[int32_t(kind)];
    return l.count > 0 ? l.values[0] : 0;
  };
  exchange.hash = first(Algorithm::Hash);
  exchange.cipher = first(Algorithm::Cipher);
  exchange.authTag = first(Algorithm::AuthTag);
  exchange.keyAgreement = first(Algorithm::KeyAgreement);
  exchange.sas = first(Algorithm::Sas);
  return *this;
}

void NetworkZrtp::start(bool passive) {
  engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::start");
  Held held(engineLock_);
  passive_ = passive;
  const AlgorithmList& agreements = hello_.lists[int32_t(Algorithm::KeyAgreement)];
  if (agreements.count > 0 && agreements.values[0] == Mult) {
    ZrtpMultistream* m = stream_ ? stream_->multistream() : nullptr;
    if (m && !m->complete()) {
      listener_.callback = [this] { sessionSharedInfoChanged(); };
      setState(State::WaitingForSessionSharedInfo);
      return;
    }
  }
  startNow(held);
}

void NetworkZrtp::sessionSharedInfoChanged() {
  engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::sessionSharedInfoChanged");
  Held held(engineLock_);
  // A reset since the callback was posted leaves nothing to start.
  if (state_ != State::WaitingForSessionSharedInfo) return;
  startNow(held);
}

void NetworkZrtp::startNow(Held& held) {
  engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::startNow");
  const AlgorithmList& agreements = hello_.lists[int32_t(Algorithm::KeyAgreement)];
  if (agreements.count > 0 && agreements.values[0] == Mult) {
    ZrtpMultistream* m = stream_ ? stream_->multistream() : nullptr;
    if (!m || !m->complete()) {
      enterErrorState(held, CriticalSoftwareError, KIVO_HERE, kivo::string());
      return;
    }
    exchange.multistreamKey.assign(m->sessionKey().ref());
    exchange.keyAgreement = Mult;
    exchange.hash = int32_t(m->hash());
    exchange.cipher = int32_t(m->cipher());
    exchange.authTag = int32_t(m->authTag());
    exchange.sas = int32_t(m->sas());
  }
  setState(State::WaitingForHelloOrHelloAck);
  if (!passive_) sendHello();
  if (timer_) {
    timer_->cancel_all();
    timer_->post_repeating(kivo::make_fun_message(KIVO_HERE, [this] { retransmissionTick(); }), 50);
  }
}

// -------------------------------------------------------------- reception

bool NetworkZrtp::processIncomingPacket(const uint8_t* bytes, uint32_t length) {
  {
    std::lock_guard<std::mutex> lock(engineLock_);
    if (state_ != State::Inactive && state_ != State::Error) trafficSeen_ = true;
  }
  uint16_t sequence = 0;
  uint32_t ssrc = 0;
  kivo::bytes_ref message;
  switch (checkPacket(kivo::bytes_ref(bytes, int32_t(length)), sequence, ssrc, message)) {
    case PacketCheck::NotZrtp: return false;
    case PacketCheck::BadCrc: return true;
    case PacketCheck::Accepted: break;
  }
  processIncomingMessage(sequence, ssrc, message);
  return true;
}

void NetworkZrtp::processIncomingMessage(uint16_t sequence, uint32_t ssrc, kivo::bytes_ref message) {
  MessageType type;
  if (message.size() % 4 != 0 || !checkMessage(message, type)) return;
  Held held(engineLock_);
  if (auto r = engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::processIncomingMessage"); r.entry) {
    r.add_field("Message", messageTypeName(type));
    r.add_field("Seq", int32_t(sequence));
    r.add_field("Ssrc", int64_t(ssrc));
    r.add_field("State", stateName(int32_t(state_)));
  }
  if (state_ != State::Inactive && state_ != State::WaitingForSessionSharedInfo) {
    switch (type) {
      case MessageType::Hello: sendAck(MessageType::HelloAck); break;
      case MessageType::Confirm2: sendAck(MessageType::Conf2Ack); break;
      case MessageType::SasRelay: sendAck(MessageType::SasRelayAck); break;
      case MessageType::Error: sendAck(MessageType::ErrorAck); break;
      case MessageType::Ping: sendPingAck(ssrc, message); return;
      default: break;
    }
  }
  if (type == MessageType::Error) {
    if (message.size() != 16) return;
    uint32_t raw = 0;
    parseError(message, raw);
    int32_t code = int32_t(raw);
    auto r = engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::processIncomingMessage");
    if (isKnownErrorCode(code)) {
      r.add_field("Reason", errorCodeName(code));
    } else {
      r.add_field("Reason", int64_t(raw));
      code = CriticalSoftwareError;
    }
    // Anyone on the path can forge an Error: a finished exchange keeps its
    // keys, so one datagram cannot strip a call of its protection.
    if (state_ == State::Confirmed1 || state_ == State::Confirmed2) {
      kivo::incident::report::warning(KIVO_HERE, kivo::string(EngineLogTag))
          .append_message("Rtp::Private::NetworkZrtp::processIncomingMessage\nIgnored Error packet after the key "
                          "exchange was confirmed.")
          .add_field("Reason", errorCodeName(code));
      return;
    }
    enterErrorState(held, code, KIVO_HERE, kivo::string("Received Error packet from the peer."));
    return;
  }
  dispatchIncomingMessage(held, type, message);
}

void NetworkZrtp::mediaPacketDecrypted() {
  Held held(engineLock_);
  if (state_ == State::WaitingForConf2Ack) finishAsInitiator(held);
}

void NetworkZrtp::dispatchIncomingMessage(Held& held, MessageType type, kivo::bytes_ref message) {
  using T = MessageType;
  if (state_ == State::Inactive || state_ == State::WaitingForSessionSharedInfo) return;
  {
    kivo::string handler("Rtp::Private::NetworkZrtp::processIncomingMessageWhile");
    handler += stateName(int32_t(state_));
    kivo::incident::report::debug(KIVO_HERE, kivo::string(EngineLogTag)).append_message(kivo::string_ref(handler));
  }
  switch (state_) {
    case State::Error:
      if (type == T::ErrorAck) removePackets(T::Error);
      break;
    case State::WaitingForHelloOrHelloAck:
      if (type == T::Hello) {
        if (processIncomingHelloMessage(held, message)) {
          if (passive_) sendHello();
          setState(State::WaitingForHelloAckOrCommit);
        }
      } else if (type == T::HelloAck) {
        removePackets(T::Hello);
        setState(State::WaitingForHello);
      }
      break;
    case State::WaitingForHello:
      if (type == T::Hello && processIncomingHelloMessage(held, message)) startKeyExchange(held);
      break;
    case State::WaitingForHelloAckOrCommit:
      if (type == T::HelloAck) {
        removePackets(T::Hello);
        startKeyExchange(held);
      } else if (type == T::Commit) {
        removePackets(T::Hello);
        startKeyExchange(held);
        if (state_ != State::WaitingForHelloAckOrCommit && state_ != State::Error)
          dispatchIncomingMessage(held, type, message);
      }
      break;
    case State::WaitingForCommitOrDhPart1:
      if (type == T::Commit) {
        processIncomingCommitMessage(held, message);
      } else if (type == T::DhPart1) {
        removePackets(T::Commit);
        processIncomingDhPart1Message(held, message);
      }
      break;
    case State::WaitingForDhPart1:
      if (type == T::DhPart1) {
        removePackets(T::Commit);
        processIncomingDhPart1Message(held, message);
      }
      break;
    case State::WaitingForConfirm1:
      if (type == T::Confirm1) {
        removePackets(T::DhPart2);
        processIncomingConfirm1Message(held, message);
      }
      break;
    case State::WaitingForCommitOrConfirm1:
      if (type == T::Commit) {
        if (!sameBytes(exchange.peerCommit, message)) processIncomingCommitMessage(held, message);
      } else if (type == T::Confirm1) {
        removePackets(T::Commit);
        if (calculateKeys(held, true, false)) processIncomingConfirm1Message(held, message);
      }
      break;
    case State::WaitingForConf2Ack:
      if (type == T::Conf2Ack) finishAsInitiator(held);
      break;
    case State::Confirmed1:
    case State::Confirmed2:
      if (type == T::SasRelay) processIncomingSasRelayMessage(message);
      break;
    case State::WaitingForDhPart2:
      if (type == T::Commit && !pendingDhPart_.empty()) {
        queuePacket(kivo::array<uint8_t>(pendingDhPart_));
      } else if (type == T::DhPart2) {
        processIncomingDhPart2Message(held, message);
      }
      break;
    case State::WaitingForConfirm2:
      if (type == T::DhPart2 || (type == T::Commit && (exchange.keyAgreement == Prsh || exchange.keyAgreement == Mult))) {
        if (!confirm1Packet_.empty()) queuePacket(kivo::array<uint8_t>(confirm1Packet_));
      } else if (type == T::Confirm2) {
        processIncomingConfirm2Message(held, message);
      }
      break;
    default: break;
  }
}

// ------------------------------------------------- with the lock released

bool NetworkZrtp::unlocked(Held& held, const char* before, const char* after, const std::function<void()>& work) {
  const State state = state_;
  const uint64_t generation = generation_;
  computing_ = true;
  computingThread_ = std::this_thread::get_id();
  held.unlock();
  engineDebug(KIVO_HERE, before);
  work();
  engineDebug(KIVO_HERE, after);
  held.lock();
  computing_ = false;
  idle_.notify_all();
  return generation == generation_ && state_ == state;
}

bool NetworkZrtp::generateDhValues(Held& held) {
  const int32_t ka = exchange.keyAgreement, cipher = exchange.cipher;
  kivo::array<uint8_t> secret, publicValue;
  bool made = false;
  const RandomSource source = deps_.random;
  const bool fresh = unlocked(held, "Rtp::Private::NetworkZrtp::generateKeyPair\nCalculating private & public values...",
                              "Rtp::Private::NetworkZrtp::generateKeyPair\nFinished calculating private & public values.",
                              [&] {
                                const RandomSource r = source ? source : RandomSource([](kivo::array_ref<uint8_t> out) {
                                  kivo::random::fortuna::generate(out);
                                });
                                made = generateKeyPair(secret, publicValue, ka, cipher, r);
                              });
  if (!fresh) {
    engineWipe(secret);
    return false;
  }
  if (!made) {
    reportError(held, CriticalSoftwareError);
    return false;
  }
  engineWipe(exchange.ourDhSecret);
  exchange.ourDhSecret.swap(secret);
  ourPublicValue_.swap(publicValue);
  dhValuesFor_[0] = ka;
  dhValuesFor_[1] = cipherKeyLength(cipher);
  return true;
}

bool NetworkZrtp::calculateKeys(Held& held, bool weAreInitiator, bool releaseLock) {
  int32_t result = 0;
  if (releaseLock) {
    if (!unlocked(held, "Rtp::Private::NetworkZrtp::calculateKeys\nCalculating keys...",
                  "Rtp::Private::NetworkZrtp::calculateKeys\nFinished calculating keys.",
                  [&] { calculateKeysAndUpdateCacheEntry(result, weAreInitiator); }))
      return false;
  } else {
    calculateKeysAndUpdateCacheEntry(result, weAreInitiator);
  }
  if (result != 0) {
    reportError(held, result);
    return false;
  }
  return true;
}

// ------------------------------------------------------------- builders

void NetworkZrtp::buildDhPartPacket(kivo::array<uint8_t>& packet, MessageType type, uint16_t sequence) {
  DhPartBody body;
  std::memcpy(body.h1, hashImages_[1], 32);
  SecretIds ids;
  computeSecretIds(exchange.hash, secrets_, type == MessageType::DhPart2 ? "Initiator" : "Responder", hashImages_[3],
                   ids);
  std::memcpy(body.rs1Id, ids.rs1, 8);
  std::memcpy(body.rs2Id, ids.rs2, 8);
  std::memcpy(body.auxSecretId, ids.aux, 8);
  std::memcpy(body.pbxSecretId, ids.pbx, 8);
  body.publicValueLength = ourPublicValue_.size();
  std::memcpy(body.publicValue, ourPublicValue_.data(), size_t(ourPublicValue_.size()));
  std::unique_ptr<Hash> mac = makeHmac(S256, kivo::bytes_ref(hashImages_[0], 32));
  writeDhPart(exchange.ourDhPart, type, body, *mac);
  frame(packet, sequence, exchange.ourDhPart.ref());
}

void NetworkZrtp::buildCommitPacket(kivo::array<uint8_t>& packet, uint16_t sequence) {
  CommitBody body;
  std::memcpy(body.h2, hashImages_[2], 32);
  std::memcpy(body.zid, hello_.zid, 12);
  body.hash = exchange.hash;
  body.cipher = exchange.cipher;
  body.authTag = exchange.authTag;
  body.keyAgreement = exchange.keyAgreement;
  body.sas = exchange.sas;
  std::memcpy(body.hvi, hvi_, 32);
  std::memcpy(body.nonce, nonce_, 16);
  if (exchange.keyAgreement == Prsh) {
    const uint32_t f = entry_.flags;
    const bool aux = f & CacheEntry::AuxValid;
    const bool pbx = (f & CacheEntry::PbxPresent) && (f & CacheEntry::PbxTrusted);
    presharedKey(exchange.presharedKey, exchange.hash, secrets_, aux, pbx, zfoneCompatibility_);
    presharedKeyId(body.keyId, exchange.hash, exchange.presharedKey.ref(), zfoneCompatibility_);
  }
  std::unique_ptr<Hash> mac = makeHmac(S256, kivo::bytes_ref(hashImages_[1], 32));
  writeCommit(exchange.ourCommit, body, *mac);
  frame(packet, sequence, exchange.ourCommit.ref());
}

void NetworkZrtp::buildConfirmPacket(kivo::array<uint8_t>& packet, MessageType type, uint16_t sequence) {
  ConfirmBody body;
  std::memcpy(body.h0, hashImages_[0], 32);
  body.v = entry_.flags & CacheEntry::SasVerified;
  uint8_t iv[16];
  random(kivo::array_ref<uint8_t>(iv, 16));
  kivo::array<uint8_t> message;
  writeConfirm(message, type, body, iv, exchange.hash, macKey_.ref(), zrtpKey_.ref());
  frame(packet, sequence, message.ref());
}

void NetworkZrtp::hvi(uint8_t out[32], kivo::bytes_ref dhPart2, kivo::bytes_ref responderHello) const {
  std::unique_ptr<Hash> h = makeHash(exchange.hash);
  std::memset(out, 0, 32);
  if (!h) return;
  kivo::array<uint8_t> digest;
  h->put(dhPart2);
  h->put(responderHello);
  h->finish(digest);
  std::memcpy(out, digest.data(), 32);
  kivo::secure_wipe(digest.data(), size_t(digest.size()));
}

// ------------------------------------------------------ the key exchange

void NetworkZrtp::startKeyExchange(Held& held) {
  if (auto r = engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::startKeyExchange"); r.entry) logChoice(r);
  if (stream_) stream_->keyExchangeStarted(exchange.peerZid);
  removePackets(MessageType::Commit);
  const int32_t ka = exchange.keyAgreement;
  kivo::array<uint8_t> commit;
  if (ka == Mult || ka == Prsh) {
    random(kivo::array_ref<uint8_t>(nonce_, 16));
    buildCommitPacket(commit, nextSequence());
    addRecord(MessageType::Commit, std::move(commit));
    setState(State::WaitingForCommitOrConfirm1);
    return;
  }
  if (!generateDhValues(held)) return;
  const uint16_t s = nextSequence();
  const uint16_t s1 = nextSequence();
  buildDhPartPacket(pendingDhPart_, MessageType::DhPart2, s1);
  hvi(hvi_, exchange.ourDhPart.ref(), exchange.peerHello.ref());
  buildCommitPacket(commit, s);
  addRecord(MessageType::Commit, std::move(commit));
  setState(State::WaitingForCommitOrDhPart1);
}

void NetworkZrtp::processIncomingCommitMessage(Held& held, kivo::bytes_ref message) {
  CommitBody commit;
  if (!parseCommit(message, commit)) {
    removePackets(MessageType::Commit);
    reportError(held, MalformedPacket);
    return;
  }
  const int32_t ours = exchange.keyAgreement, theirs = commit.keyAgreement;
  if (ours != theirs && (ours == Mult || theirs == Mult)) {
    removePackets(MessageType::Commit);
    reportError(held, CriticalSoftwareError);
    return;
  }
  exchange.peerCommit.assign(message);
  bool initiator;
  if (isDhMode(ours) && theirs == Prsh) {
    initiator = true;
  } else if (ours == Prsh && isDhMode(theirs)) {
    initiator = false;
  } else if (ours == Prsh && theirs == Prsh && peerHello_.mitm != hello_.mitm) {
    initiator = peerHello_.mitm;
  } else if ((ours == Prsh && theirs == Prsh) || (ours == Mult && theirs == Mult)) {
    initiator = compareBigEndian(kivo::bytes_ref(nonce_, 16), kivo::bytes_ref(commit.nonce, 16)) > 0;
  } else {
    initiator = compareBigEndian(kivo::bytes_ref(hvi_, 32), kivo::bytes_ref(commit.hvi, 32)) > 0;
  }
  if (initiator) {
    if (auto r = engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::processIncomingCommitMessage\nWe are the Initiator.");
        r.entry) {
      r.append_message("\nNegotiated Algorithms:");
      logChoice(r);
    }
    setState(ours == Prsh || ours == Mult ? State::WaitingForCommitOrConfirm1 : State::WaitingForDhPart1);
    return;
  }
  engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::processIncomingCommitMessage\nWe are the Responder.");
  removePackets(MessageType::Commit);
  proceedAsTheResponder(held, commit);
}

void NetworkZrtp::proceedAsTheResponder(Held& held, const CommitBody& commit) {
  const int32_t rememberedAgreement = exchange.keyAgreement;
  const int32_t rememberedKeyLength = cipherKeyLength(exchange.cipher);
  exchange.hash = commit.hash;
  exchange.cipher = commit.cipher;
  exchange.authTag = commit.authTag;
  exchange.keyAgreement = commit.keyAgreement;
  exchange.sas = commit.sas;
  if (auto r = engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::proceedAsTheResponder\nNegotiated Algorithms:"); r.entry)
    logChoice(r);
  std::memcpy(peerH2_, commit.h2, 32);
  if (!verifyHelloMac()) {
    reportError(held, CriticalSoftwareError);
    return;
  }
  const int32_t ka = commit.keyAgreement;
  if (ka == Mult) {
    if (calculateKeys(held, false, false)) sendConfirm1();
    return;
  }
  if (ka == Prsh) {
    if (findPresharedKey(exchange.presharedKey, commit.keyId)) {
      if (calculateKeys(held, false, false)) sendConfirm1();
      return;
    }
    engineDebug(KIVO_HERE,
          "Rtp::Private::NetworkZrtp::proceedAsTheResponder\nShared secret cache mismatch.\nProceeding with a DH key "
          "exchange.");
    entry_.flags &= ~uint32_t(CacheEntry::Rs1Valid | CacheEntry::SasVerified);
    const int32_t failure = negotiateAlgorithms();
    if (failure != NoError) {
      reportError(held, failure);
      return;
    }
    startKeyExchange(held);
    return;
  }
  if ((ka == EC38 || ka == EC52) && exchange.hash != S384 && exchange.hash != N384) {
    reportError(held, HashTypeNotSupported);
    return;
  }
  const bool reuse = ka == rememberedAgreement && cipherKeyLength(exchange.cipher) == rememberedKeyLength &&
                     dhValuesFor_[0] == ka && !exchange.ourDhSecret.empty();
  if (!reuse && !generateDhValues(held)) return;
  kivo::array<uint8_t> packet;
  buildDhPartPacket(packet, MessageType::DhPart1, nextSequence());
  pendingDhPart_ = packet;
  queuePacket(std::move(packet));
  setState(State::WaitingForDhPart2);
}

void NetworkZrtp::sendConfirm1() {
  buildConfirmPacket(confirm1Packet_, MessageType::Confirm1, nextSequence());
  queuePacket(kivo::array<uint8_t>(confirm1Packet_));
  setState(State::WaitingForConfirm2);
}

int32_t NetworkZrtp::parseIncomingDhPartMessage(kivo::bytes_ref message, DhPartBody& body) {
  return parseDhPart(message, exchange.keyAgreement, body);
}

void NetworkZrtp::processIncomingDhPart1Message(Held& held, kivo::bytes_ref message) {
  DhPartBody body;
  if (parseIncomingDhPartMessage(message, body) != 0) {
    reportError(held, MalformedPacket);
    return;
  }
  std::memcpy(peerH1_, body.h1, 32);
  exchange.peerDhPart.assign(message);
  // exchange.ourDhPart holds the DHPart2 built with our Commit.
  if (!calculateKeys(held, true, true)) return;
  addRecord(MessageType::DhPart2, std::move(pendingDhPart_));
  pendingDhPart_.clear();
  setState(State::WaitingForConfirm1);
}

void NetworkZrtp::processIncomingDhPart2Message(Held& held, kivo::bytes_ref message) {
  DhPartBody body;
  if (parseIncomingDhPartMessage(message, body) != 0) {
    reportError(held, MalformedPacket);
    return;
  }
  std::memcpy(peerH1_, body.h1, 32);
  if (!verifyCommitMac()) {
    reportError(held, CriticalSoftwareError);
    return;
  }
  exchange.peerDhPart.assign(message);
  if (!verifyCommitHvi()) {
    reportError(held, BadHvi);
    return;
  }
  if (!calculateKeys(held, false, true)) return;
  sendConfirm1();
}

int32_t NetworkZrtp::parseIncomingConfirmMessage(kivo::bytes_ref message) {
  if (message.size() % 4 != 0 || message.size() < 76) return MalformedPacket;
  ConfirmBody body;
  const int32_t result = parseConfirm(message, exchange.hash, peerMacKey_.ref(), peerZrtpKey_.ref(), body);
  if (result != MalformedPacket)
    engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::parseIncomingConfirmMessage")
        .add_field("Confirm MAC verification", result == 0 ? "PASSED" : "FAILED");
  if (result != 0) return result;
  std::memcpy(peerH0_, body.h0, 32);
  exchange.peerE = body.e;
  exchange.peerV = body.v;
  peerA_ = body.a;
  exchange.peerD = body.d;
  exchange.peerCacheExpiration = body.cacheExpiration;
  return 0;
}

bool NetworkZrtp::acceptConfirm(Held& held, kivo::bytes_ref message) {
  const int32_t result = parseIncomingConfirmMessage(message);
  if (result != 0) {
    reportError(held, result);
    return false;
  }
  // The peer's H0 opens the MAC of its DHPart.
  if (isDhMode(exchange.keyAgreement) && !verifyDhPartMac()) {
    reportError(held, CriticalSoftwareError);
    return false;
  }
  return true;
}

void NetworkZrtp::processIncomingConfirm1Message(Held& held, kivo::bytes_ref message) {
  if (!acceptConfirm(held, message)) return;
  kivo::array<uint8_t> packet;
  buildConfirmPacket(packet, MessageType::Confirm2, nextSequence());
  addRecord(MessageType::Confirm2, std::move(packet));
  setState(State::WaitingForConf2Ack);
}

void NetworkZrtp::processIncomingConfirm2Message(Held& held, kivo::bytes_ref message) {
  if (!acceptConfirm(held, message)) return;
  setState(State::Confirmed2);
  // Agreed values that make no SRTP context must not pass for a keyed call.
  if (!stream_ || !finishKeyExchange(false, *stream_)) reportError(held, CriticalSoftwareError);
}

void NetworkZrtp::finishAsInitiator(Held& held) {
  removePackets(MessageType::Confirm2);
  setState(State::Confirmed1);
  if (!stream_ || !finishKeyExchange(true, *stream_)) reportError(held, CriticalSoftwareError);
}

// ------------------------------------------------------------------ checks

bool NetworkZrtp::verifyMac(const char* what, const uint8_t key[32], const kivo::array<uint8_t>& message) {
  bool passed = false;
  if (message.size() >= 8) {
    std::unique_ptr<Hash> mac = makeHmac(S256, kivo::bytes_ref(key, 32));
    kivo::array<uint8_t> digest;
    mac->put(message.ref().first(message.size() - 8));
    mac->finish(digest);
    uint8_t d = 0;
    for (int32_t i = 0; i < 8; ++i) d |= uint8_t(digest[i] ^ message[message.size() - 8 + i]);
    passed = d == 0;
  }
  engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::verifyMac").add_field(what, passed ? "PASSED" : "FAILED");
  return passed;
}

bool NetworkZrtp::verifyHelloMac() { return verifyMac("Hello MAC verification", peerH2_, exchange.peerHello); }
bool NetworkZrtp::verifyCommitMac() { return verifyMac("Commit MAC verification", peerH1_, exchange.peerCommit); }
bool NetworkZrtp::verifyDhPartMac() { return verifyMac("DHPart MAC verification", peerH0_, exchange.peerDhPart); }

bool NetworkZrtp::verifyCommitHvi() {
  uint8_t expected[32];
  hvi(expected, exchange.peerDhPart.ref(), exchange.ourHello.ref());
  const kivo::array<uint8_t>& c = exchange.peerCommit;
  const bool passed = c.size() >= 40 && std::memcmp(expected, c.data() + c.size() - 40, 32) == 0;
  engineDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::verifyCommitHvi")
      .add_field("Commit HVI verification", passed ? "PASSED" : "FAILED");
  return passed;
}

}  // namespace Rtp::Private
