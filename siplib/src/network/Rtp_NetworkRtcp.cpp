// RTCP of a stream's network: the periodic compound reports and the
// key-frame requests (a full intra request at once from the encoder thread,
// a compound with a picture loss indication from the loop).
#include "Rtp_NetworkCommon.h"
#include "kivo_msg_loop.h"
#include "kivo_random_uniform.h"

namespace Rtp::Private {

namespace {
constexpr uint32_t rtcpTickBaseMs = 2500;
constexpr uint32_t rtcpTickSpreadMs = 5000;
}  // namespace

void Network::rtcpTick(int32_t flags) {
  rtcpTimer_.cancel_all();
  sendRtcp(flags);
  const uint32_t delay = rtcpTickBaseMs + random_->draw(rtcpTickSpreadMs);
  rtcpTimer_.post_delayed(kivo::make_fun_message(KIVO_HERE, &Network::rtcpTick, this, int32_t(Sr | Sdes)), delay);
}

void Network::sendCompound(kivo::array<uint8_t>& compound) {
  SessionRecords::MediaRecord& media = *shared_.media;
  if (media.srtp) {
    if (media.srtp->keyLifetimeExceeded(media.ssrc)) return;
    media.srtp->protectRtcp(compound, media.ssrc);
  }
  UdpSocket* socket = shared_.ctrl.rtcpMux == 1 ? shared_.rtpSocket.get() : shared_.rtcpSocket.get();
  if (socket) socket->sendData(compound.data(), uint32_t(compound.size()));
}

void Network::sendRtcp(int32_t flags) {
  SessionRecords::MediaRecord& media = *shared_.media;
  kivo::critical_section_lock m(media.lock);
  kivo::critical_section_lock c(shared_.ctrl.lock);
  if (shared_.ctrl.state != Started) return;
  rtcpBuffer_.clear();
  if ((flags & Sr) != 0) {
    if (media.srPacketCount == 0) {
      // Nothing sent since the start: a receiver report instead.
      flags |= Rr;
    } else {
      Rtcp::SenderReport sr;
      sr.ssrc = media.ssrc;
      shared_.clockNow(sr.ntp, sr.rtpTimestamp);
      sr.packetCount = media.srPacketCount;
      sr.octetCount = media.srOctetCount;
      if (media.hasRemoteSource) sr.blocks.push_back(media.remoteSource.makeReportBlock());
      Rtcp::writeSenderReport(sr, rtcpBuffer_);
    }
  }
  if ((flags & Rr) != 0) {
    Rtcp::ReceiverReport rr;
    rr.ssrc = media.ssrc;
    if (media.hasRemoteSource) rr.blocks.push_back(media.remoteSource.makeReportBlock());
    Rtcp::writeReceiverReport(rr, rtcpBuffer_);
    if (shared_.isAudio()) media.refreshVoipMetrics();
    if (shared_.isAudio() && media.hasVoipMetrics) {
      Rtcp::ExtendedReport xr;
      xr.ssrc = media.ssrc;
      // What the audio path does not measure goes out as unavailable.
      Rtcp::VoipMetrics block = media.voipMetrics;
      for (uint32_t* v : {&block.signalLevel, &block.noiseLevel, &block.residualEchoReturnLoss, &block.rFactor,
                          &block.externalRFactor, &block.mosLq, &block.mosCq})
        if (*v == 0) *v = 127;
      xr.blocks.push_back(block);
      Rtcp::writeExtendedReport(xr, rtcpBuffer_);
    }
  }
  if ((flags & Sdes) != 0) {
    Rtcp::SourceDescription sdes;
    Rtcp::SdesChunk& chunk = sdes.chunks.push_back(Rtcp::SdesChunk());
    chunk.ssrc = media.ssrc;
    chunk.items[Rtcp::SdesChunk::Cname] = shared_.settings().CName;
    Rtcp::writeSourceDescription(sdes, rtcpBuffer_);
  }
  if ((flags & Pli) != 0) {
    Rtcp::PayloadSpecificFeedback pli;
    pli.fmt = Rtcp::PictureLossIndication;
    pli.senderSsrc = media.ssrc;
    pli.mediaSsrc = media.remoteSsrc;
    Rtcp::writePayloadSpecificFeedback(pli, rtcpBuffer_);
  }
  sendCompound(rtcpBuffer_);
}

void Network::writePayloadWithRequests(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                       bool force) {
  sender_.payloadSinkWriteKeepAlive(marker, timestamp, payload, length, force);
  SessionRecords::MediaRecord& media = *shared_.media;
  {
    kivo::critical_section_lock m(media.lock);
    const bool wanted = media.weWantKeyFrame;
    media.weWantKeyFrame = false;
    if (!wanted) return;
  }
  keyFrameSink_.privateWrite(true);
  kivo::array<uint8_t> fir;
  kivo::critical_section_lock m(media.lock);
  Rtcp::writeFullIntraRequest(media.ssrc, fir);
  kivo::critical_section_lock c(shared_.ctrl.lock);
  sendCompound(fir);
}

void Network::processKeyFrameRequests() {
  keyFramesTaken_.clear();
  ThreadSafeSharedQueue<bool>::takeAll(*keyFrameQueue_, keyFramesTaken_);
  if (keyFramesTaken_.empty()) return;
  keyFramesTaken_.clear();
  sendRtcp(Sr | Sdes | Pli);
}

}  // namespace Rtp::Private
