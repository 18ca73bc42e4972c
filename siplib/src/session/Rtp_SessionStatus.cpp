// The session's media, security and NAT-traversal statuses, their
// announcement to the call, and the statistics whose loss history steers
// the outgoing video bit rate.
#include <algorithm>

#include "RtpText.h"
#include "Rtp_Audio.h"
#include "Rtp_Session.h"
#include "Rtp_Video.h"
#include "kivo_format.h"
#include "kivo_incident.h"

namespace Rtp {

namespace {

using kivo::network::ice::check_list_state;

// Loss medians above these (percent) make the outgoing video rate go down.
constexpr uint32_t AudioLossLimit = 1;
constexpr uint32_t VideoLossLimit = 4;
// At most these reported losses let it go up.
constexpr uint32_t AudioGoodLoss = 1;
constexpr uint32_t VideoGoodLoss = 2;
constexpr float IncreaseFactor = 1.1f;
constexpr float SmallestFactor = 0.5f;
constexpr float LargestReduction = 0.9f;

bool peerSends(int32_t direction) {
  return direction == int32_t(kivo::sdp::direction::sendonly) || direction == int32_t(kivo::sdp::direction::sendrecv);
}
bool peerReceives(int32_t direction) {
  return direction == int32_t(kivo::sdp::direction::recvonly) || direction == int32_t(kivo::sdp::direction::sendrecv);
}

// The flags of one half after the I/O session's codec status: only what
// the peer's negotiated direction lets flow counts as active.
void applyDirection(Session::MediaStatus::Half& half, const Session::MediaStream& stream) {
  const int32_t direction = stream.info ? stream.info->theirDirection : int32_t(kivo::sdp::direction::none);
  half.incomingActive = half.incomingActive && peerSends(direction);
  half.outgoingActive = half.outgoingActive && peerReceives(direction);
}

kivo::string halfText(const kivo::string& codec, bool active) {
  return kivo::format("%{}; %{}", codec.empty() ? kivo::string("-") : codec, active ? "Active" : "Inactive");
}

bool emptyAddress(const kivo::network::address& a) {
  return a.host.empty() && a.ipv4 == 0 && a.ipv6.is_unspecified();
}

// The fields the comparison of NAT-traversal statuses looks at.
bool sameNatStatus(const Session::NatTraversalStatus& a, const Session::NatTraversalStatus& b) {
  return a.localInterface.address == b.localInterface.address && a.localInterface.name == b.localInterface.name &&
         a.detectedNat == b.detectedNat && a.detectedSymmetricNat == b.detectedSymmetricNat &&
         a.usingRelayServer == b.usingRelayServer && a.relayServer == b.relayServer && a.iceState == b.iceState &&
         a.iceFoundValidPair == b.iceFoundValidPair;
}

// Networks change only on the loop thread, which runs this; the network
// locks its sockets itself.
Private::StreamNatValues natValuesOf(Session::MediaStream& stream) {
  return stream.network ? stream.network->natTraversalValues() : Private::StreamNatValues();
}

// Copies one stream's statistics out of its media record, which the
// network keeps; taking the period's loss starts the next period.
void readStatistics(Session::MediaRecord& record, Session::Statistics& out) {
  kivo::critical_section_lock lock(record.lock);
  out.receivedPackets = record.receivedPackets;
  out.receivedBytes = record.receivedBytes;
  out.sentPackets = record.sentPackets;
  out.sentBytes = record.sentBytes;
  out.incomingLossPercent = takePeriodLossPercent(record.loss);
  out.reportsReceived = record.reportsReceived;
  out.reportedLossPercent = record.fractionLostPercent;
  const ShortHistory& rtt = record.roundTripTimes;
  out.roundTripTime = rtt.count > 0 ? rtt.values[rtt.count - 1] : 0;
  out.jitter = uint32_t(std::max(record.jitter.mean, 0.0));
}

}  // namespace

kivo::string Session::NatTraversalStatus::LocalInterface::text() const {
  return kivo::format("%{}[%{}@%{}]", label, address, name);
}

void Session::LossRing::push(uint32_t value) noexcept {
  samples[index] = value;
  index = (index + 1) % 5;
  if (index == 0) full = true;
}

uint32_t Session::LossRing::median() const noexcept {
  uint32_t sorted[5];
  std::copy(std::begin(samples), std::end(samples), sorted);
  std::sort(std::begin(sorted), std::end(sorted));
  return sorted[2];
}

// ---------------------------------------------------------------- media

bool Session::collectMediaStatus() {
  MediaStatus next = mediaStatus_;
  if (audio.ioSession) {
    Private::AudioIo::CodecStatus codecs;
    audio.ioSession->collectCodecStatus(codecs);
    next.audio.incomingCodec = codecs.incomingCodec;
    next.audio.outgoingCodec = codecs.outgoingCodec;
    next.audio.incomingActive = next.audio.outgoingActive = true;
    applyDirection(next.audio, audio);
  } else {
    next.audio.incomingActive = next.audio.outgoingActive = false;
  }
  if (video.ioSession) {
    Private::VideoIo::CodecStatus codecs;
    video.ioSession->collectCodecStatus(codecs);
    next.video.incomingCodec = codecs.incomingCodec;
    next.video.outgoingCodec = codecs.outgoingCodec;
    next.video.incomingActive = codecs.incomingActive;
    next.video.outgoingActive = codecs.outgoingActive;
    applyDirection(next.video, video);
  } else {
    next.video.incomingActive = next.video.outgoingActive = false;
  }
  if (next == mediaStatus_) return false;
  mediaStatus_ = std::move(next);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::collectMediaStatus\nMedia status changed.");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Audio Incoming", halfText(mediaStatus_.audio.incomingCodec, mediaStatus_.audio.incomingActive).ref());
    r.add_field("Audio Outgoing", halfText(mediaStatus_.audio.outgoingCodec, mediaStatus_.audio.outgoingActive).ref());
    r.add_field("Video Incoming", halfText(mediaStatus_.video.incomingCodec, mediaStatus_.video.incomingActive).ref());
    r.add_field("Video Outgoing", halfText(mediaStatus_.video.outgoingCodec, mediaStatus_.video.outgoingActive).ref());
  }
  return true;
}

// ------------------------------------------------------------- security

bool Session::collectSecurityStatus() {
  SecurityStatus a, v;
  {
    kivo::critical_section_lock lock(audioRecord.lock);
    a = audioRecord.security;
  }
  {
    kivo::critical_section_lock lock(videoRecord.lock);
    v = videoRecord.security;
  }
  a.active = bool(audio.ioSession);
  v.active = bool(video.ioSession);
  if (a == audioSecurity_ && v == videoSecurity_) return false;
  audioSecurity_ = std::move(a);
  videoSecurity_ = std::move(v);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::collectSecurityStatus\nSecurity status changed.");
    r.add_field("State", sessionStateText(state_));
  }
  return true;
}

// ---------------------------------------------------------- NAT traversal

bool Session::collectNatTraversalStatus() {
  const Private::StreamNatValues a = natValuesOf(audio);
  const Private::StreamNatValues v = natValuesOf(video);
  NatTraversalStatus next;
  const Private::StreamNatValues* local = !emptyAddress(a.localAddress)   ? &a
                                          : !emptyAddress(v.localAddress) ? &v
                                                                          : nullptr;
  if (local) next.localInterface = {local->kind, local->localAddress, local->interfaceName, local->interfaceLabel};
  next.detectedNat = a.natDetected || v.natDetected;
  next.detectedSymmetricNat = a.symmetricNatDetected || v.symmetricNatDetected;
  next.usingRelayServer = a.relayed || v.relayed;
  if (a.relayed)
    next.relayServer = a.relayAddress;
  else if (v.relayed)
    next.relayServer = v.relayAddress;

  // The streams that run ICE checks: those with a network while ICE is in use.
  int32_t streams = 0, completed = 0, running = 0, failed = 0;
  if (iceInUse()) {
    for (MediaStream* s : {static_cast<MediaStream*>(&audio), static_cast<MediaStream*>(&video)}) {
      if (!s->network) continue;
      ++streams;
      completed += s->ice.checkListState == check_list_state::completed;
      running += s->ice.checkListState == check_list_state::running;
      failed += s->ice.checkListState == check_list_state::failed;
    }
  }
  next.iceState = streams == 0           ? IceState::Off
                  : completed == streams ? IceState::Completed
                  : running > 0          ? IceState::Running
                  : failed == streams    ? IceState::Failed
                                         : IceState::Completed;
  // A valid pair for every component of the audio check list: RTP, and RTCP
  // unless it is multiplexed.
  const bool rtcpMux = audio.info && audio.info->rtcpMux;
  next.iceFoundValidPair = iceInUse() && audio.network && bool(audio.ice.selectedRtp) &&
                           (rtcpMux || bool(audio.ice.selectedRtcp));

  if (sameNatStatus(next, natStatus_)) return false;
  natStatus_ = std::move(next);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::collectNatTraversalStatus\nNAT traversal status changed.");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Local Address", natStatus_.localInterface.text().ref());
    r.add_field("Detected NAT", natStatus_.detectedNat ? "Yes" : "No");
    r.add_field("Detected Symmetric NAT", natStatus_.detectedSymmetricNat ? "Yes" : "No");
    r.add_field("Using Relay Server", natStatus_.usingRelayServer ? "Yes" : "No");
    r.add_field("Relay Server Address", kivo::format("%{}", natStatus_.relayServer).ref());
    r.add_field("Ice State", iceStateText(natStatus_.iceState));
    r.add_field("Ice Found Some Valid Pair", natStatus_.iceFoundValidPair ? "Yes" : "No");
  }
  return true;
}

// ----------------------------------------------------------- announcing

Session::MediaStatus Session::mediaStatus() {
  collectMediaStatus();
  return mediaStatus_;
}

void Session::securityStatus(SecurityStatus& a, SecurityStatus& v) {
  collectSecurityStatus();
  a = audioSecurity_;
  v = videoSecurity_;
}

Session::NatTraversalStatus Session::natTraversalStatus() {
  collectNatTraversalStatus();
  return natStatus_;
}

void Session::notifyStatusChanged(kivo::auto_ptr<kivo::message> m) {
  statusCallbackInstalled_ = bool(m);
  statusChanged_.set(std::move(m));
  notifiedMediaStatus_ = mediaStatus_;
  notifiedAudioSecurity_ = audioSecurity_;
  notifiedVideoSecurity_ = videoSecurity_;
  notifiedNatStatus_ = natStatus_;
}

void Session::withdrawStateNotification() { stateChanged_.reset(); }

void Session::refreshStatuses() {
  const bool media = collectMediaStatus() && !(mediaStatus_ == notifiedMediaStatus_);
  const bool security = collectSecurityStatus() &&
                        !(audioSecurity_ == notifiedAudioSecurity_ && videoSecurity_ == notifiedVideoSecurity_);
  const bool nat = collectNatTraversalStatus() && !sameNatStatus(natStatus_, notifiedNatStatus_);
  // The held message goes out once; later changes before the call has
  // re-installed it are seen in the values it reads.
  if ((media || security || nat) && statusCallbackInstalled_) statusChanged_.post();
}

// ------------------------------------------------------------ statistics

void Session::updateStats(Statistics& out) {
  const bool audioActive = audio.network && audio.ioSession;
  const bool videoActive = video.network && video.ioSession;
  bool newAudioReport = false, newVideoReport = false;
  const auto take = [](MediaRecord& record, Statistics& stats, LossRing& incoming, LossRing& reported,
                       Statistics& last) {
    readStatistics(record, stats);
    incoming.push(stats.incomingLossPercent);
    if (stats.reportsReceived == last.reportsReceived) return false;
    last = stats;
    reported.push(stats.reportedLossPercent);
    return true;
  };
  if (audioActive) newAudioReport = take(audioRecord, out, incomingAudioLoss_, reportedAudioLoss_, lastAudioReport_);
  if (videoActive) {
    Statistics videoStats;
    newVideoReport = take(videoRecord, videoStats, incomingVideoLoss_, reportedVideoLoss_, lastVideoReport_);
  }
  if (!audioActive || !videoActive || ourHoldState_ != HoldState::Active || theirHoldState_ != HoldState::Active)
    return;

  const char* reason = nullptr;
  uint32_t loss = 0;
  if (!reportedAudioLoss_.full && incomingAudioLoss_.full && incomingAudioLoss_.median() > AudioLossLimit) {
    reason = "Incoming audio packet loss too high.";
    loss = incomingAudioLoss_.median();
  } else if (newAudioReport && reportedAudioLoss_.full && reportedAudioLoss_.median() > AudioLossLimit) {
    reason = "Reported outgoing audio packet loss too high.";
    loss = reportedAudioLoss_.median();
  } else if (!reportedVideoLoss_.full && incomingVideoLoss_.full && incomingVideoLoss_.median() > VideoLossLimit) {
    reason = "Incoming video packet loss too high.";
    loss = incomingVideoLoss_.median();
  } else if (newVideoReport && reportedVideoLoss_.full && reportedVideoLoss_.median() > VideoLossLimit) {
    reason = "Reported outgoing video packet loss too high.";
    loss = reportedVideoLoss_.median();
  }
  if (reason) {
    const float factor = std::clamp(1.0f - float(loss) / 100.0f, SmallestFactor, LargestReduction);
    if (!video.ioSession->scaleBitRate(factor)) return;
    if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
      r.append_message(kivo::format("Rtp::Session::updateStats\n%{}\nReducing outgoing video bit rate by %{}%.", reason,
                                    int32_t((1.0f - factor) * 100.0f))
                           .ref());
      r.add_field("State", sessionStateText(state_));
      r.add_field("Packet Loss", kivo::format("%{}%", loss).ref());
    }
    return;
  }
  if ((newAudioReport || newVideoReport) && reportedAudioLoss_.full && reportedVideoLoss_.full &&
      reportedAudioLoss_.median() <= AudioGoodLoss && reportedVideoLoss_.median() <= VideoGoodLoss &&
      video.ioSession->scaleBitRate(IncreaseFactor)) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
      r.append_message("Rtp::Session::updateStats\nGood reception conditions detected.\nIncreasing outgoing video bit rate by 10%.");
      r.add_field("State", sessionStateText(state_));
    }
  }
}

}  // namespace Rtp
