// The receive side of a stream's network: RTP datagrams on the socket
// thread (sorting, header checks, SRTP, source validation, address latch and
// delivery) and the RTCP compounds the loop takes from the queue.
#include <cstring>
#include <utility>

#include "Rtp_NetworkCommon.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "platform/clock.h"

namespace Rtp::Private {

using kivo::network::address;

namespace {

constexpr uint32_t rxLatchPackets = 10;

uint16_t rxBe16(const uint8_t* p) noexcept { return uint16_t(p[0] << 8 | p[1]); }
uint32_t rxBe32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

kivo::string rxHex(const uint8_t* data, int32_t size) {
  kivo::string out;
  kivo::append_hex(out, kivo::array_const_ref<uint8_t>(data, size), false);
  return out;
}

// Per-packet entries: the first 100, then every 100th.
bool rxSampled(uint32_t n) noexcept { return n <= 100 || n % 100 == 0; }

bool rxIsSet(const address& a) noexcept { return !a.host.empty() || a.ipv4 != 0 || !a.ipv6.is_unspecified(); }

}  // namespace

NetworkReceiver::NetworkReceiver(NetworkShared& shared, ThreadSafeSharedQueue<IncomingPacket>::Sink rtcpSink,
                                 IPacketSink* packetSink)
    : shared_(&shared), rtcpSink_(std::move(rtcpSink)), packetSink_(packetSink) {
  kivo::critical_section_lock m(shared.media->lock);
  firstReceivedCount_ = shared.media->receivedPackets;
}

NetworkReceiver::~NetworkReceiver() = default;

bool NetworkReceiver::parseRtp(const uint8_t* data, uint32_t size, Parsed& p) noexcept {
  if (size < 12 || (data[0] >> 6) != 2) return false;
  const int32_t cc = data[0] & 0x0F;
  const bool extension = (data[0] & 0x10) != 0;
  uint32_t header = 12 + 4 * uint32_t(cc);
  if (size < header + (extension ? 4 : 0)) return false;
  p.extension = nullptr;
  p.extensionLength = 0;
  if (extension) {
    const uint32_t words = rxBe16(data + header + 2);
    if (size - header < 4 + 4 * words) return false;
    p.extension = data + header + 4;
    p.extensionLength = int32_t(4 * words);
    header += 4 + 4 * words;
  }
  if (size - header < 1) return false;
  p.marker = (data[1] & 0x80) != 0;
  p.payloadType = data[1] & 0x7F;
  p.sequence = rxBe16(data + 2);
  p.timestamp = rxBe32(data + 4);
  p.ssrc = rxBe32(data + 8);
  p.csrcCount = cc;
  for (int32_t i = 0; i < cc; ++i) p.csrcs[i] = rxBe32(data + 12 + 4 * i);
  p.paddingCount = 0;
  p.headerLength = int32_t(header);
  p.payload = data + header;
  p.payloadLength = int32_t(size - header);
  return true;
}

bool NetworkReceiver::checkPadding(const uint8_t* data, Parsed& p) noexcept {
  if ((data[0] & 0x20) == 0) return true;
  const int32_t count = p.payload[p.payloadLength - 1];
  if (count >= 4 || count > p.payloadLength) return false;
  p.paddingCount = count;
  return true;
}

void NetworkReceiver::incomingUdpDataSinkWrite(const address& local, const address& remote, const uint8_t* data,
                                               uint32_t size) {
  SessionRecords::MediaRecord& media = *shared_->media;
  NetworkShared::Ctrl& ctrl = shared_->ctrl;
  {
    kivo::critical_section_lock m(media.lock);
    ++media.receivedPackets;
    media.receivedBytes += size;
  }
  {
    kivo::critical_section_lock c(ctrl.lock);
    if (ctrl.rtcpMux == 1 && Rtcp::isRtcp(kivo::bytes_ref(data, int32_t(size)))) {
      IncomingPacket packet;
      packet.local = local;
      packet.remote = remote;
      packet.data.assign(kivo::array_const_ref<uint8_t>(data, int32_t(size)));
      rtcpSink_.privateWrite(packet);
      return;
    }
  }
  if (shared_->dtls && shared_->dtls->consumeDatagram(1, local, remote, data, size)) return;
  if (shared_->zrtp && shared_->zrtp->consumeDatagram(local, remote, data, size)) return;

  Parsed p;
  if (!parseRtp(data, size, p)) return;

  {
    kivo::critical_section_lock m(media.lock);
    if (media.srtp) {
      const uint32_t n = media.receivedPackets - firstReceivedCount_;
      const uint64_t previousFailures = media.successiveSrtpFailures;
      payloadBuffer_.assign(kivo::array_const_ref<uint8_t>(p.payload, p.payloadLength));
      NetworkSrtp::Result result = NetworkSrtp::NotSrtpPacket;
      media.srtp->unprotectRtp(result, payloadBuffer_, p.sequence, p.ssrc, kivo::bytes_ref(data, int32_t(size)));
      media.successiveSrtpFailures = result == NetworkSrtp::Decrypted ? 0 : previousFailures + 1;
      if (result == NetworkSrtp::Decrypted) {
        p.payload = payloadBuffer_.data();
        p.payloadLength = payloadBuffer_.size();
        if (shared_->zrtp) shared_->zrtp->srtpPacketDecrypted();
        if (rxSampled(n) || previousFailures != 0) {
          if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_->logSource); r.entry) {
            r.append_message(kivo::format("Decrypted SRTP packet #%{}", int64_t(n)));
            if (previousFailures != 0)
              r.append_message(kivo::format(
                  "\nSuccessfully decrypted SRTP packet again after previous %{} decryption failure(s).",
                  int64_t(previousFailures)));
            r.add_field("SRTP Packet Size", int64_t(size));
            r.add_field("SRTP Packet", rxHex(data, int32_t(size)));
            r.add_field("Decrypted Payload Size", int64_t(p.payloadLength));
            // Media stays out of the log: the header and the length only.
            r.add_field("Decrypted Payload", kivo::format("%{} + %{} bytes", rxHex(data, p.headerLength),
                                                          int64_t(p.payloadLength)));
          }
        }
      } else {
        if (result != NetworkSrtp::NotSrtpPacket &&
            (rxSampled(n) || previousFailures == 0 || (previousFailures + 1) % 100 == 0)) {
          if (auto r = kivo::incident::report::error(KIVO_HERE, shared_->logSource); r.entry) {
            r.append_message(kivo::format("Failed to decrypt SRTP packet #%{}", int64_t(n)));
            r.add_field("Reason", NetworkSrtp::resultName(result));
            r.add_field("Successive Error Count", int64_t(previousFailures + 1));
            r.add_field("SRTP Packet Size", int64_t(size));
            r.add_field("SRTP Packet", rxHex(data, int32_t(size)));
          }
        }
        return;
      }
    }
  }
  if (!checkPadding(data, p)) return;

  kivo::array<PendingPacket> deliver;
  bool deliverCurrent = false;
  uint32_t extended = 0;
  {
    kivo::critical_section_lock m(media.lock);
    kivo::critical_section_lock c(ctrl.lock);
    if (ctrl.state != Network::Started) return;
    uint64_t ntp = 0;
    uint32_t rtpNow = 0;
    shared_->clockNow(ntp, rtpNow);
    const double transit = double(uint32_t(rtpNow - p.timestamp));
    if (media.hasRemoteSource && media.remoteSource.ssrc == p.ssrc) {
      SessionRecords::RemoteSource& source = media.remoteSource;
      if (source.update(p.sequence, transit)) {
        addToRunningStatistics(media.jitter, source.jitter);
        media.sequenceStatistics.last = source.extended_max;
        if (media.sequenceStatistics.count++ == 0) media.sequenceStatistics.first = source.extended_max;
        for (PendingPacket& h : held_) {
          h.extendedSequence = (source.cycles << 16) + h.sequence;
          latchSource(h.remote);
        }
        latchSource(remote);
        extended = (source.cycles << 16) + p.sequence;
        deliver.swap(held_);
        deliverCurrent = true;
      } else {
        hold(held_, remote, p);
        if (held_.size() == 2) held_.erase(1);
      }
    } else {
      const uint32_t cycles = media.hasRemoteSource ? media.remoteSource.cycles : 0;
      media.remoteSource = SessionRecords::RemoteSource();
      media.remoteSource.ssrc = p.ssrc;
      media.remoteSource.start(p.sequence, transit);
      media.remoteSource.cycles = cycles;
      media.hasRemoteSource = true;
      media.remoteSsrc = p.ssrc;
      held_.clear();
      hold(held_, remote, p);
    }
  }
  if (!deliverCurrent) return;
  const kivo::time::ntp_timestamp arrival = kivo::time::to_ntp(kivo::time::now_utc());
  for (const PendingPacket& h : deliver)
    packetSink_->packetSinkWrite(h.marker, h.payloadType, h.extendedSequence, h.timestamp, h.ssrc, h.csrcCount,
                                 h.csrcs, h.paddingCount, h.extension.data(), h.extension.size(), h.payload.data(),
                                 h.payload.size(), arrival);
  packetSink_->packetSinkWrite(p.marker, p.payloadType, extended, p.timestamp, p.ssrc,
                               p.csrcCount, p.csrcs, p.paddingCount, p.extension, p.extensionLength, p.payload,
                               p.payloadLength, arrival);
}

void NetworkReceiver::hold(kivo::array<PendingPacket>& held, const address& remote, const Parsed& p) {
  PendingPacket h;
  h.remote = remote;
  h.marker = p.marker;
  h.payloadType = p.payloadType;
  h.sequence = p.sequence;
  h.timestamp = p.timestamp;
  h.ssrc = p.ssrc;
  h.csrcCount = p.csrcCount;
  std::memcpy(h.csrcs, p.csrcs, sizeof h.csrcs);
  h.paddingCount = p.paddingCount;
  if (p.extensionLength > 0) h.extension.assign(kivo::array_const_ref<uint8_t>(p.extension, p.extensionLength));
  h.payload.assign(kivo::array_const_ref<uint8_t>(p.payload, p.payloadLength));
  held.insert(0, std::move(h));
}

void NetworkReceiver::latchSource(const address& remote) {
  NetworkShared::Ctrl& ctrl = shared_->ctrl;
  if (rxIsSet(ctrl.observedRtpSource)) return;
  if (remote == latchCandidate_) {
    if (++latchCount_ == rxLatchPackets) ctrl.observedRtpSource = remote;
  } else {
    latchCandidate_ = remote;
    latchCount_ = 1;
  }
}

void NetworkReceiver::reset() {
  SessionRecords::MediaRecord& media = *shared_->media;
  media.remoteSource = SessionRecords::RemoteSource();
  media.hasRemoteSource = false;
  media.voipMetrics = Rtcp::VoipMetrics();
  media.hasVoipMetrics = false;
  media.remoteSsrc = 0;
  media.jitter = RunningStatistics();
  media.sequenceStatistics = {};
  shared_->ctrl.observedRtpSource.reset();
  latchCandidate_.reset();
  latchCount_ = 0;
  held_.clear();
}

// ---- RTCP

void Network::incomingUdpDataSinkWrite(const address& local, const address& remote, const uint8_t* data,
                                       uint32_t size) {
  if (dtls_ && dtls_->consumeDatagram(2, local, remote, data, size)) return;
  if (!Rtcp::isRtcp(kivo::bytes_ref(data, int32_t(size)))) return;
  IncomingPacket packet;
  packet.local = local;
  packet.remote = remote;
  packet.data.assign(kivo::array_const_ref<uint8_t>(data, int32_t(size)));
  rtcpSink_.privateWrite(packet);
}

void Network::processIncomingRtcp() {
  rtcpTaken_.clear();
  ThreadSafeSharedQueue<IncomingPacket>::takeAll(*rtcpQueue_, rtcpTaken_);
  if (state() != Started) {
    rtcpTaken_.clear();
    return;
  }
  SessionRecords::MediaRecord& media = *shared_.media;
  for (IncomingPacket& packet : rtcpTaken_) {
    {
      kivo::critical_section_lock m(media.lock);
      if (media.srtp) {
        if (packet.data.size() < 8) continue;
        NetworkSrtp::Result result = NetworkSrtp::NotSrtpPacket;
        media.srtp->unprotectRtcp(result, packet.data, rxBe32(packet.data.data() + 4));
        if (result != NetworkSrtp::Decrypted) continue;
      }
    }
    bool recognised = false;
    const uint8_t* at = packet.data.data();
    int32_t remaining = packet.data.size();
    while (remaining >= 4 && (at[0] >> 6) == 2) {
      const int32_t type = at[1];
      const int32_t length = 4 * (int32_t(rxBe16(at + 2)) + 1);
      if (type == Rtcp::FullIntraRequest) {
        kivo::critical_section_lock m(media.lock);
        media.peerWantsKeyFrame = true;
        recognised = true;
      }
      if (length > remaining) break;
      const kivo::bytes_ref one(at, length);
      if (type == Rtcp::SenderReportType) {
        Rtcp::SenderReport sr;
        if (!Rtcp::readSenderReport(one, sr)) break;
        {
          kivo::critical_section_lock m(media.lock);
          if (media.hasRemoteSource && media.remoteSource.ssrc == sr.ssrc) {
            media.remoteSource.last_sr_arrival = platform::performance_counter();
            media.remoteSource.last_sr_ntp = sr.ntp;
            ++media.remoteSource.sr_count;
          }
        }
        processReportBlocks(sr.blocks);
        {
          kivo::critical_section_lock m(media.lock);
          media.lastSenderReport.valid = true;
          media.lastSenderReport.rtpTime = sr.rtpTimestamp;
          media.lastSenderReport.ntpTime = sr.ntp;
        }
        recognised = true;
      } else if (type == Rtcp::ReceiverReportType) {
        Rtcp::ReceiverReport rr;
        if (!Rtcp::readReceiverReport(one, rr)) break;
        processReportBlocks(rr.blocks);
        recognised = true;
      } else if (type == Rtcp::PayloadSpecificFeedbackType) {
        if (length < 12) break;
        if ((at[0] & 0x1F) == Rtcp::PictureLossIndication) {
          kivo::critical_section_lock m(media.lock);
          media.peerWantsKeyFrame = true;
        }
        recognised = true;
      }
      at += length;
      remaining -= length;
    }
    if (recognised) {
      kivo::critical_section_lock c(shared_.ctrl.lock);
      shared_.ctrl.observedRtcpSource = packet.remote;
    }
  }
  rtcpTaken_.clear();
}

void Network::processReportBlocks(const Rtcp::ReportBlocks& blocks) {
  SessionRecords::MediaRecord& media = *shared_.media;
  kivo::critical_section_lock m(media.lock);
  const Rtcp::ReportBlock* ours = nullptr;
  for (const Rtcp::ReportBlock& b : blocks)
    if (b.ssrc == media.ssrc) ours = &b;
  uint64_t ntp = 0;
  uint32_t rtp = 0;
  shared_.clockNow(ntp, rtp);
  const uint32_t compactNow = uint32_t(ntp >> 16);
  if (!ours) return;
  ++media.reportsReceived;
  media.fractionLostPercent = (ours->fractionLost * 100 + 128) / 256;
  const uint32_t rtt = compactNow - ours->delaySinceLastSr - ours->lastSr;
  if (rtt <= 0x50000) pushHistory(media.roundTripTimes, int32_t(rtt));
}

}  // namespace Rtp::Private
