// The ZRTP engine's sending side: packets are never written while a
// message is handled; they wait on a send queue (sent once) or in the
// retransmission list (repeated until answered) for the 50 ms tick. Also
// the time-outs, the Error and ACK packets and the "ZRTP" error domain.
#include <cstdio>
#include <cstring>

#include "Rtp_NetworkZrtp.h"
#include "kivo_hash_crc32.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "kivo_random_fortuna.h"

namespace Rtp::Private {

namespace {

const char* const TickLogTag = "Zrtp";

kivo::incident::report tickDebug(const kivo::location& at, const char* operation) {
  kivo::incident::report r = kivo::incident::report::debug(at, kivo::string(TickLogTag));
  if (r.entry) r.append_message(operation);
  return r;
}

// The first 32 bytes of a packet in hexadecimal, then "...".
kivo::string tickDump(kivo::bytes_ref packet) {
  kivo::string text;
  kivo::append_hex(text, packet.first(packet.size() < 32 ? packet.size() : 32), false);
  text += "...";
  return text;
}

struct ZrtpErrorCodeName {
  int32_t code;
  const char* text;
};
const ZrtpErrorCodeName zrtpErrorCodeNames[] = {{0x00, "None"},
                              {0x10, "Malformed Packet"},
                              {0x20, "Critical Software Error"},
                              {0x30, "Unsupported ZRTP Version"},
                              {0x40, "Hello Components Mismatch"},
                              {0x51, "Hash Type Not Supported"},
                              {0x52, "Cipher Type Not Supported"},
                              {0x53, "Public Key Exchange Not Supported"},
                              {0x54, "SRTP Authentication Not Supported"},
                              {0x55, "SAS Rendering Scheme Not Supported"},
                              {0x56, "No Shared Secret Available"},
                              {0x61, "Bad Pvi or Pvr"},
                              {0x62, "Bad Hvi"},
                              {0x63, "Received Relayed SAS From Untrusted MitM"},
                              {0x70, "Bad Confirm Packet MAC"},
                              {0x80, "Nonce Reuse"},
                              {0x90, "Equal ZIDs In Hello"},
                              {0x91, "SSRC Collision"},
                              {0xA0, "Service Unavailable"},
                              {0xB0, "Protocol Timeout Error"},
                              {0x100, "GoClear Message Received But Not Allowed"}};

class ZrtpDomain final : public kivo::error_domain {
 public:
  kivo::string_ref name() const override { return "ZRTP"; }
  void describe(int32_t code, kivo::string& out) const override { out += NetworkZrtp::errorCodeName(code); }
};

}  // namespace

const char* NetworkZrtp::errorCodeName(int32_t code) noexcept {
  for (const ZrtpErrorCodeName& c : zrtpErrorCodeNames)
    if (c.code == code) return c.text;
  return "Unknown Error Code";
}

bool NetworkZrtp::isKnownErrorCode(int32_t code) noexcept {
  for (const ZrtpErrorCodeName& c : zrtpErrorCodeNames)
    if (c.code == code) return true;
  return false;
}

const kivo::error_domain& NetworkZrtp::errorDomain() noexcept {
  static const ZrtpDomain domain;
  return domain;
}

// ------------------------------------------------------------------ records

NetworkZrtp::PacketRecord NetworkZrtp::createPacketRecord(MessageType type) const {
  PacketRecord r;
  r.type = type;
  if (type == MessageType::Hello) {
    r.sendLimit = 2 * maxRetransmissions_;
    r.firstInterval = 50;
    r.intervalCap = 200;
    r.timeoutAction = &NetworkZrtp::helloTimedOut;
  } else {
    r.sendLimit = maxRetransmissions_;
    r.firstInterval = 150;
    r.intervalCap = 1200;
    if (type == MessageType::Commit || type == MessageType::DhPart2 || type == MessageType::Confirm2)
      r.timeoutAction = &NetworkZrtp::commitTimedOut;
  }
  return r;
}

void NetworkZrtp::frame(kivo::array<uint8_t>& packet, uint16_t sequence, kivo::bytes_ref message) {
  buildPacket(packet, sequence, stream_ ? stream_->ssrc() : 0, message);
}

void NetworkZrtp::queuePacket(kivo::array<uint8_t>&& packet) { sendQueue_.push_back(std::move(packet)); }

void NetworkZrtp::addRecord(MessageType type, kivo::array<uint8_t>&& packet) {
  PacketRecord r = createPacketRecord(type);
  r.bytes = std::move(packet);
  records_.push_back(std::move(r));
}

// Every datagram takes the next sequence number as it leaves, a repeat
// included, and so the numbers on the wire only grow. A peer may drop any
// packet whose number is not above the last one it took: a Hello numbered
// when it was built and repeated after a HelloACK numbered later (the ACK
// leaves first within a tick) would never be taken by such a peer.
void NetworkZrtp::transmit(kivo::array<uint8_t>& packet) {
  if (packet.size() >= 16) {
    const uint16_t sequence = nextSequence();
    packet[2] = uint8_t(sequence >> 8);
    packet[3] = uint8_t(sequence);
    kivo::hash::crc32c crc;
    const uint32_t value = crc.put(packet.ref().first(packet.size() - 4)).finish();
    for (int32_t i = 0; i < 4; ++i) packet[packet.size() - 4 + i] = uint8_t(value >> (8 * i));
  }
  if (stream_) stream_->sendPacket(packet.ref());
}

void NetworkZrtp::removePackets(MessageType type) {
  auto r = tickDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::removePackets");
  r.add_field("Type", messageTypeName(type));
  r.add_field("Entry Packet Count", records_.size());
  kivo::array<PacketRecord> kept;
  for (PacketRecord& p : records_)
    if (p.type != type) kept.push_back(std::move(p));
  records_.swap(kept);
  r.add_field("Type", messageTypeName(type));
  r.add_field("Exit Packet Count", records_.size());
}

void NetworkZrtp::sendAck(MessageType type) {
  kivo::array<uint8_t> message, packet;
  writeAck(message, type);
  frame(packet, nextSequence(), message.ref());
  queuePacket(std::move(packet));
}

// -------------------------------------------------------------------- errors

void NetworkZrtp::reportError(Held& held, int32_t code) {
  tickDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::reportError").add_field("Code", errorCodeName(code));
  kivo::array<uint8_t> message, packet;
  writeError(message, uint32_t(code));
  frame(packet, nextSequence(), message.ref());
  addRecord(MessageType::Error, std::move(packet));
  enterErrorState(held, code, KIVO_HERE, kivo::string());
}

void NetworkZrtp::enterErrorState(Held&, int32_t code, const kivo::location& at, kivo::string text) {
  if (state_ == State::Error) return;
  if (stream_) stream_->keyExchangeFailed();
  errors_.push(code, errorDomain(), at, std::move(text));
  setState(State::Error);
}

void NetworkZrtp::helloTimedOut(Held& held) {
  enterErrorState(held, ProtocolTimeoutError, KIVO_HERE, kivo::string("No response to ZRTP Hello packet."));
}

// The text is the one the network's error reports have always carried.
void NetworkZrtp::commitTimedOut(Held& held) {
  enterErrorState(held, ProtocolTimeoutError, KIVO_HERE, kivo::string("No resonse to ZRTP Commit packet."));
}

// --------------------------------------------------------------- the state

void NetworkZrtp::setState(State next) {
  if (next == state_) return;
  auto r = tickDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::setState");
  r.add_field("Current State", stateName(int32_t(state_)));
  r.add_field("Next State", stateName(int32_t(next)));
  state_ = next;
  if (trafficSeen_) protocolCountdown_ = protocolTimeoutTicks_;
}

NetworkZrtp::State NetworkZrtp::getState() {
  std::lock_guard<std::mutex> lock(engineLock_);
  return state_;
}

void NetworkZrtp::watchState(State seenState, kivo::auto_ptr<kivo::message> callback) {
  std::lock_guard<std::mutex> lock(engineLock_);
  watchedState_ = seenState;
  if (!watcher_) watcher_ = std::make_unique<kivo::message::holder>(loop_);
  watcher_->set(std::move(callback));
  if (state_ != watchedState_) watcher_->post();
}

void NetworkZrtp::copyErrors(kivo::error_stack& stack) {
  std::lock_guard<std::mutex> lock(engineLock_);
  stack.append(errors_);
}

int32_t NetworkZrtp::retransmissionCount() {
  std::lock_guard<std::mutex> lock(engineLock_);
  return records_.size();
}

int32_t NetworkZrtp::sendQueueSize() {
  std::lock_guard<std::mutex> lock(engineLock_);
  return sendQueue_.size();
}

// ------------------------------------------------------------------ the tick

void NetworkZrtp::retransmissionTick() {
  Held held(engineLock_);
  // 1. What is sent once.
  kivo::array<kivo::array<uint8_t>> queue;
  queue.swap(sendQueue_);
  for (kivo::array<uint8_t>& packet : queue) {
    tickDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::retransmissionTick\nSending packet.")
        .append_message(kivo::string_ref(tickDump(packet.ref())));
    transmit(packet);
  }
  // 2. What is repeated, newest record first.
  for (int32_t i = records_.size() - 1; i >= 0; --i) {
    if (i >= records_.size()) continue;  // a time-out action removed records
    PacketRecord& p = records_[i];
    if (p.countdown > 0) {
      --p.countdown;
    } else if (p.sends >= p.sendLimit) {
      PacketRecord gone = std::move(p);
      records_.erase(i);
      if (gone.timeoutAction) (this->*gone.timeoutAction)(held);
    } else {
      if (auto r = tickDebug(KIVO_HERE, "Rtp::Private::NetworkZrtp::retransmissionTick"); r.entry) {
        char text[64];
        std::snprintf(text, sizeof text, "\nSending %s packet.", messageTypeName(p.type));
        r.append_message(text);
        r.append_message(kivo::string_ref(tickDump(p.bytes.ref())));
      }
      transmit(p.bytes);
      int64_t interval = p.firstInterval;
      for (int32_t s = 0; s < p.sends && interval < p.intervalCap; ++s) interval *= 2;
      if (interval > p.intervalCap) interval = p.intervalCap;
      ++p.sends;
      p.countdown = int32_t((interval + 49) / 50);
    }
  }
  // 3. By state.
  if (state_ == State::Error) {
    // nothing: the exchange is over
  } else if (state_ == State::Confirmed1 || state_ == State::Confirmed2) {
    if (exchange.keyAgreement != Mult) publishMultistream();
  } else if (trafficSeen_ && protocolCountdown_ > 0) {
    if (--protocolCountdown_ == 0) reportError(held, ProtocolTimeoutError);
  }
  // 4. The watcher.
  if (watcher_ && state_ != watchedState_) watcher_->post();
}

void NetworkZrtp::publishMultistream() {
  ZrtpMultistream* m = stream_ ? stream_->multistream() : nullptr;
  if (!m || sessionKey_.empty()) return;
  const Exchange& x = exchange;
  if (m->sessionKey().size() == sessionKey_.size() &&
      std::memcmp(m->sessionKey().data(), sessionKey_.data(), size_t(sessionKey_.size())) == 0 &&
      m->hash() == uint32_t(x.hash) && m->cipher() == uint32_t(x.cipher) && m->authTag() == uint32_t(x.authTag) &&
      m->sas() == uint32_t(x.sas))
    return;
  m->publish(sessionKey_.ref(), uint32_t(x.hash), uint32_t(x.cipher), uint32_t(x.authTag), uint32_t(x.sas));
}

}  // namespace Rtp::Private
