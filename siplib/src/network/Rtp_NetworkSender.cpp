// The send side of a stream's network: payloads, keep-alives and telephone
// events from the encoder threads, framed as RTP, protected and counted.
#include <cstring>

#include "Rtp_MediaClock.h"
#include "Rtp_NetworkCommon.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "platform/clock.h"

namespace Rtp::Private {

namespace {

constexpr int64_t txKeepAliveSeconds = 11;

kivo::string txHex(const uint8_t* data, int32_t size) {
  kivo::string out;
  kivo::append_hex(out, kivo::array_const_ref<uint8_t>(data, size), false);
  return out;
}

void txBe16(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void txBe32(uint8_t* p, uint32_t v) noexcept {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

const char* txYesNo(bool b) noexcept { return b ? "Yes" : "No"; }

}  // namespace

NetworkSender::NetworkSender(NetworkShared& shared)
    : shared_(&shared), lastSendTime_(platform::performance_counter()) {
  kivo::critical_section_lock m(shared.media->lock);
  firstSentCount_ = shared.media->sentPackets;
}

uint8_t NetworkSender::eventFlags(bool isEnd, int32_t volume) noexcept {
  int32_t v = volume < 0 ? -volume : volume;
  if (v > 63) v = 63;
  return uint8_t((isEnd ? 0x80 : 0) | v);
}

void NetworkSender::resetEvent() noexcept {
  eventStarted_ = false;
  eventEnded_ = true;
  eventStartTimestamp_ = 0;
  eventEndTimestamp_ = 0;
}

const char* NetworkSender::blocked(bool keyExchange, bool checkExpiry, bool dtmf) const {
  const SessionRecords::MediaRecord& media = *shared_->media;
  if (!shared_->rtpSocket) return "Data socket is not available.";
  if (shared_->ctrl.state != Network::Started) return "Network is not in Started state.";
  if (dtmf && media.dtmfPayloadType < 0) return "Session doesn't allow DTMF payload.";
  if (shared_->srtpRequiredButNotReady()) return "SRTP is required, but is not ready yet.";
  if (checkExpiry && media.srtp && media.srtp->keyLifetimeExceeded(media.ssrc)) return "Master SRTP key has expired.";
  if (keyExchange) return "SRTP key exchange is still in progress.";
  return nullptr;
}

bool NetworkSender::isPayloadSinkReady() {
  const bool keyExchange = shared_->keyExchangeInProgress();
  kivo::critical_section_lock m(shared_->media->lock);
  kivo::critical_section_lock c(shared_->ctrl.lock);
  return blocked(keyExchange, false) == nullptr;
}

void NetworkSender::payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) {
  const bool keyExchange = shared_->keyExchangeInProgress();
  kivo::critical_section_lock m(shared_->media->lock);
  kivo::critical_section_lock c(shared_->ctrl.lock);
  if (blocked(keyExchange, true)) return;
  lastTimestamp_ = timestamp;
  lastSendTime_ = platform::performance_counter();
  writeRtpPacket(marker != 0, true, shared_->media->payloadType, timestamp, payload, length);
}

void NetworkSender::payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload,
                                              int32_t length, bool force) {
  if (length == 0) return;
  const bool keyExchange = shared_->keyExchangeInProgress();
  kivo::critical_section_lock m(shared_->media->lock);
  kivo::critical_section_lock c(shared_->ctrl.lock);
  const SessionRecords::MediaRecord& media = *shared_->media;
  if (!shared_->rtpSocket || shared_->ctrl.state != Network::Started) return;
  if (media.srtp && media.srtp->keyLifetimeExceeded(media.ssrc)) return;
  if (keyExchange) return;
  if (timestamp == lastTimestamp_) return;
  // Until the required keys arrive the keep-alives hold the path open.
  const bool notReady = shared_->srtpRequiredButNotReady();
  const int64_t now = platform::performance_counter();
  const bool due = (now - lastSendTime_) / platform::performance_frequency() >= txKeepAliveSeconds;
  if (!force && !notReady && !due) return;
  lastTimestamp_ = timestamp;
  lastSendTime_ = now;
  writeRtpPacket(marker != 0, true, media.payloadType, timestamp, payload, length);
}

int32_t NetworkSender::writeRtpPacket(bool marker, bool markFirst, int32_t payloadType, uint32_t timestamp, const uint8_t* payload,
                                      int32_t length) {
  SessionRecords::MediaRecord& media = *shared_->media;
  // The first three packets of the stream carry the marker.
  const bool first = markFirst && media.sequence - media.startSequence < 3;
  packet_.resize(12 + length);
  uint8_t* p = packet_.data();
  p[0] = 0x80;
  p[1] = uint8_t((marker || first ? 0x80 : 0) | (payloadType & 0x7F));
  txBe16(p + 2, media.sequence & 0xFFFF);
  txBe32(p + 4, timestamp);
  txBe32(p + 8, media.ssrc);
  if (length > 0) std::memcpy(p + 12, payload, size_t(length));
  if (media.srtp) {
    const uint32_t n = media.sentPackets - firstSentCount_ + 1;
    const bool sampled = n <= 100 || n % 100 == 0;
    if (sampled) logCopy_.assign(kivo::array_const_ref<uint8_t>(packet_.data(), 12));
    media.srtp->protectRtp(packet_, uint16_t(media.sequence), media.ssrc, length);
    if (sampled) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_->logSource); r.entry) {
        r.append_message(kivo::format("Encrypted SRTP packet #%{}", int64_t(n)));
        r.add_field("RTP Packet Size", int64_t(12 + length));
        // Media stays out of the log: the header and the length only.
        r.add_field("RTP Packet", kivo::format("%{} + %{} bytes", txHex(logCopy_.data(), 12), int64_t(length)));
        r.add_field("SRTP Packet Size", int64_t(packet_.size()));
        r.add_field("SRTP Packet", txHex(packet_.data(), packet_.size()));
      }
    }
  }
  shared_->rtpSocket->sendData(packet_.data(), uint32_t(packet_.size()));
  ++media.sequence;
  ++media.sentPackets;
  media.sentBytes += uint32_t(packet_.size());
  ++media.srPacketCount;
  media.srOctetCount += uint32_t(length);
  return packet_.size();
}

void NetworkSender::payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) {
  const bool keyExchange = shared_->keyExchangeInProgress();
  kivo::critical_section_lock m(shared_->media->lock);
  kivo::critical_section_lock c(shared_->ctrl.lock);
  SessionRecords::MediaRecord& media = *shared_->media;
  const char* reason = blocked(keyExchange, true, true);
  if (reason) {
    if (auto r = kivo::incident::report::warning(KIVO_HERE, shared_->logSource); r.entry) {
      r.append_message("Rtp::Private::NetworkSender::payloadSinkWriteDTMF\nIgnoring DTMF event.");
      r.add_field("Reason", reason);
      r.add_field("Timestamp", int64_t(timestamp));
      r.add_field("Code", int64_t(code));
      r.add_field("Is End", txYesNo(isEnd));
    }
    return;
  }
  lastTimestamp_ = timestamp;
  lastSendTime_ = platform::performance_counter();

  bool marker = false;
  if (!eventStarted_ && eventEnded_) {
    if (!isEnd) {
      marker = true;
      eventStarted_ = true;
      eventEnded_ = false;
      eventStartTimestamp_ = timestamp;
    }
  } else if (eventStarted_ && !eventEnded_ && isEnd) {
    eventStarted_ = false;
    eventEnded_ = true;
    eventEndTimestamp_ = timestamp;
  }

  uint32_t units = (isEnd ? eventEndTimestamp_ : timestamp) - eventStartTimestamp_;
  if (units <= 1) units = 1;
  const Settings::DtmfRfc2833_& dtmf = shared_->settings().DtmfRfc2833;
  const int32_t rate = media.clock.clockRateKHz;
  uint32_t d = units;
  if (dtmf.EnforceDurationIn8kHzTimestampUnits && media.mediaClock && rate > 0 && rate != 8)
    d = uint32_t(d * 8u) / uint32_t(rate);
  const uint32_t duration = d < 1 ? 1 : d > 65535 ? 65535 : d;

  uint8_t event[4];
  event[0] = uint8_t(code);
  event[1] = eventFlags(isEnd, dtmf.Volume);
  txBe16(event + 2, duration);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_->logSource); r.entry) {
    r.append_message("Rtp::Private::NetworkSender::payloadSinkWriteDTMF\nWriting DTMF payload.");
    r.add_field("Timestamp", int64_t(timestamp));
    r.add_field("Code", int64_t(code));
    r.add_field("Is End", txYesNo(isEnd));
    r.add_field("Marker Bit", txYesNo(marker));
    r.add_field("Event Started", txYesNo(eventStarted_));
    r.add_field("Event Ended", txYesNo(eventEnded_));
    r.add_field("Event Start Timestamp", int64_t(eventStartTimestamp_));
    r.add_field("Volume", int64_t(dtmf.Volume));
    r.add_field("Enforce Duration In 8 kHz TUs", txYesNo(dtmf.EnforceDurationIn8kHzTimestampUnits));
    r.add_field("Duration in Codec TUs", int64_t(units));
    if (media.mediaClock)
      r.add_field("Clock", kivo::format("%{} kHz", int64_t(rate)));
    else
      r.add_field("Clock", "nullptr");
    r.add_field("Duration", int64_t(duration));
    r.add_field("Payload", txHex(event, 4));
  }
  writeRtpPacket(marker, false, media.dtmfPayloadType, eventStartTimestamp_, event, 4);
}

}  // namespace Rtp::Private
