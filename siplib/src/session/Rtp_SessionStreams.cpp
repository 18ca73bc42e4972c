// The session's audio and video streams: what joins a negotiation result to
// the stream's network and its media I/O session. Received packets go from
// the network through the stream into the I/O session; encoded payloads go
// from the I/O session through the stream into the network's sender.
//
// The payload faces run on the encoder threads, the packet face on the
// network's receiving thread, everything else on the session's loop thread.
// Locks: the network lock before the media record's lock; the I/O lock
// before the media record's lock; a payload face holds only the network
// lock while the sender takes the security layers' and the record's locks.
#include "RtpSettingsDump.h"
#include "Rtp_Audio.h"
#include "Rtp_MediaContext.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session.h"
#include "Rtp_SessionGroup.h"
#include "Rtp_Video.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_xml_tree.h"

namespace Rtp {

namespace {

bool sameIgnoringCase(const kivo::string& a, const kivo::string& b) {
  const Session::CaseLess less;
  return !less(a, b) && !less(b, a);
}

// Codec options compare by their full dump: every field, none forgotten.
kivo::string optionsText(const Settings::CodecOptions_& options) {
  kivo::xml::tree root("CodecOptions");
  toFullXml(options, root);
  return kivo::xml::tree::to_string(root, 0, 0);
}

// Whether a renegotiated stream needs another I/O session: another codec
// configuration, codec (letter case aside) or payload map.
bool needsNewIoSession(const Session::StreamInfo& old, const Session::StreamInfo& next) {
  if (optionsText(old.codecOptions) != optionsText(next.codecOptions)) return true;
  if (!sameIgnoringCase(old.chosenEncodingName, next.chosenEncodingName)) return true;
  if (old.acceptedFormats.size() != next.acceptedFormats.size()) return true;
  for (auto a = old.acceptedFormats.begin(), b = next.acceptedFormats.begin(); a != old.acceptedFormats.end(); ++a, ++b)
    if (a->first != b->first || !sameIgnoringCase(a->second, b->second)) return true;
  return false;
}

// The jitter-buffer bounds of the network type in use (Wi-Fi unless 3G).
const auto& jitterDelaysOf(const Settings& settings, int32_t networkType) {
  return settings.PerNetworkType[networkType == 1 ? 1 : 0].JitterBuffer;
}

}  // namespace

Session::AudioStream::AudioStream(MediaRecord& r) : MediaStream(r, Media::Audio) {}

Session::AudioStream::~AudioStream() {
  // The I/O session borrows the owner record and the tone sources; the
  // network's reports read the owner's loss window.
  ioSession.reset();
  kivo::critical_section_lock parameters(record.lock);
  record.lossStatistics = nullptr;
}

// ------------------------------------------------------------ stream faces

kivo::auto_ptr<Private::IStreamNetwork> Session::MediaStream::exchangeNetwork(
    kivo::auto_ptr<Private::IStreamNetwork> next) {
  kivo::critical_section_lock n(networkLock);
  kivo::critical_section_lock r(record.lock);
  next.swap(network);
  return next;
}

bool Session::MediaStream::isPayloadSinkReady() {
  kivo::critical_section_lock lock(networkLock);
  Private::IPayloadSink* sender = network ? network->payloadSender() : nullptr;
  return sender && sender->isPayloadSinkReady();
}

void Session::MediaStream::payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload,
                                            int32_t length) {
  kivo::critical_section_lock lock(networkLock);
  if (Private::IPayloadSink* sender = network ? network->payloadSender() : nullptr)
    sender->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::MediaStream::payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload,
                                                     int32_t length, bool force) {
  kivo::critical_section_lock lock(networkLock);
  if (network) network->writeKeepAlive(marker, timestamp, payload, length, force);
}

void Session::MediaStream::payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) {
  kivo::critical_section_lock lock(networkLock);
  const char* headline = media == Media::Audio ? "Rtp::Session::AudioStream::payloadSinkWriteDTMF"
                                               : "Rtp::Session::VideoStream::payloadSinkWriteDTMF";
  Private::IPayloadSink* sender = network ? network->payloadSender() : nullptr;
  {
    auto r = sender ? kivo::incident::report::debug(KIVO_HERE, record.tag)
                    : kivo::incident::report::warning(KIVO_HERE, record.tag);
    if (r.entry) {
      r.append_message(headline);
      r.add_field("Timestamp", int64_t(timestamp));
      r.add_field("Code", int64_t(code));
      r.add_field("Is End", isEnd ? "Yes" : "No");
      if (!sender) {
        r.append_message("\nIgnoring DTMF event.");
        r.add_field("Reason", "Network system is not available.");
      }
    }
  }
  if (sender) sender->payloadSinkWriteDTMF(timestamp, code, isEnd);
}

Private::IPayloadSink* Session::StreamNetwork::payloadSender() { return network ? &network->sender() : nullptr; }

void Session::StreamNetwork::writeKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload,
                                            int32_t length, bool force) {
  if (network) network->writePayloadWithRequests(marker, timestamp, payload, length, force);
}

// ------------------------------------------------------ negotiation result

void Session::applyNegotiatedStreams(kivo::auto_ptr<StreamInfo> audioMatch, kivo::auto_ptr<StreamInfo> videoMatch,
                                     kivo::auto_ptr<MessageStream::Info> textMatch) {
  // The newly negotiated addresses hold until media arrives again.
  for (MediaStream* s : {static_cast<MediaStream*>(&audio), static_cast<MediaStream*>(&video)}) {
    if (StreamNetwork* n = s->streamNetwork()) {
      n->incomingRtp = kivo::network::address();
      n->incomingRtcp = kivo::network::address();
    }
  }
  if (audioMatch)
    updateAudioStream(std::move(audioMatch));
  else
    stopAudioStream();
  if (videoMatch)
    updateVideoStream(std::move(videoMatch));
  else
    stopVideoStream();
  if (textMatch)
    updateTextMessageStream(std::move(textMatch));
  else
    stopTextMessageStream();
  refreshStatuses();
  int32_t theirs = HoldState::Held;
  for (MediaStream* s : {static_cast<MediaStream*>(&audio), static_cast<MediaStream*>(&video)})
    if (s->info && s->info->theirHoldState != HoldState::Held) theirs = HoldState::Active;
  if (theirs != theirHoldState_) {
    theirHoldState_ = theirs;
    sessionChanged_.post();
  }
}

namespace {

void logChosenFormat(const kivo::string& tag, const char* headline, const char* state, const char* message,
                     const Session::StreamInfo& info) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag); r.entry) {
    r.append_message(headline);
    r.add_field("State", state);
    r.append_message(message);
    r.add_field("Media Index", int64_t(info.mediaIndex));
    r.add_field("Payload Number", int64_t(info.chosenPayloadType));
    r.add_field("Payload Name", info.chosenEncodingName.ref());
  }
}

// Under the stream's I/O lock: the new record replaces the old one (given
// back in `info` for destruction), keeping the old peer addresses where the
// new one names none; an I/O session that no longer fits is detached and
// returned.
template <class IoSession>
kivo::auto_ptr<IoSession> replaceRecord(Session::MediaStream& stream, kivo::auto_ptr<IoSession>& ioSession,
                                        kivo::auto_ptr<Session::StreamInfo>& info) {
  kivo::auto_ptr<IoSession> old;
  if (Session::StreamInfo* previous = stream.info.get()) {
    if (addressHasNoIp(info->rtpAddress)) info->rtpAddress = previous->rtpAddress;
    if (addressHasNoIp(info->rtcpAddress)) info->rtcpAddress = previous->rtcpAddress;
    if (ioSession && needsNewIoSession(*previous, *info)) {
      if (stream.ioSink == ioSession.get()) stream.ioSink = nullptr;
      old = std::move(ioSession);
    }
  }
  stream.info.swap(info);
  return old;
}

// The sending parameters the network's sender reads on its own thread.
void setSendingParameters(Session::MediaRecord& record, int32_t payloadType, int32_t dtmfPayloadType,
                          Private::IMediaClock* clock, int32_t clockRate) {
  kivo::critical_section_lock parameters(record.lock);
  record.payloadType = payloadType;
  record.dtmfPayloadType = dtmfPayloadType;
  record.mediaClock = clock;
  record.clock.clockRateKHz = clockRate / 1000;
}

}  // namespace

void Session::updateAudioStream(kivo::auto_ptr<StreamInfo> info) {
  logChosenFormat(common_.tag, "Rtp::Session::updateAudioStream", sessionStateText(state_),
                  "\nChosen outgoing audio format.", *info);
  const int32_t networkType = networkTypeOf(audio);
  // Payloads written during the update are dropped.
  kivo::auto_ptr<Private::IStreamNetwork> network = audio.exchangeNetwork(nullptr);
  kivo::auto_ptr<Private::AudioIo::Session> old;
  {
    kivo::critical_section_lock io(audio.ioLock);
    old = replaceRecord(audio, audio.ioSession, info);
    const StreamInfo& current = *audio.info;

    Private::AudioIo::AudioIo* audioIo = common_.context->audioIo.get();
    if (!audio.ioSession && audioIo) {
      if (!audio.ioOwner) {
        audio.ioOwner.reset(new Private::AudioIo::SessionOwner);
        audio.ioOwner->logContext = common_.tag;
        audio.ioOwner->callDirection = common_.callDirection;
        audio.ioOwner->enableLiveOutgoingDataDuringOutgoingEarlySession =
            common_.settings.EnableLiveOutgoingDataDuringOutgoingEarlySession;
        audio.ioOwner->anchorLock = &anchorLock;
        audio.ioOwner->anchor = &anchor;
        kivo::critical_section_lock parameters(audioRecord.lock);
        audioRecord.lossStatistics = audio.ioOwner.get();
      }
      const Settings::MinMax& delays = jitterDelaysOf(common_.settings, networkType).Audio.DelayInMilliSeconds;
      Private::AudioIo::PayloadMap map;
      for (const auto& [type, name] : current.acceptedFormats) map.push_back({type, name});
      audio.ioSession = audioIo->createSession(audio.ioOwner.get(), {delays.Min, delays.Max}, current.codecOptions,
                                               current.chosenEncodingName.ref(),
                                               static_cast<Private::IPayloadSink*>(&audio), std::move(map));
      if (audio.ioSession) {
        audio.ioSink = audio.ioSession.get();
        if (group_) group_->joinAudio(*this);
        audio.ioSession->setIncomingAudioEnergyUpdatePeriod(audio.incomingEnergyPeriod);
        audio.ioSession->setOutgoingAudioEnergyUpdatePeriod(audio.outgoingEnergyPeriod);
        audio.ioSession->setMohSource(audio.mohSource.get());
        audio.ioSession->setRbtSource(audio.rbtSource.get());
      }
    }

    // The telephone events of the chosen codec's clock rate, else the first
    // ones offered.
    int32_t clockRate = 0;
    for (const auto& codec : common_.context->audioCodecInfos())
      if (codec && sameIgnoringCase(codec->encodingName, current.chosenEncodingName)) clockRate = codec->clockRate;
    if (clockRate == 0) clockRate = Bridge::clockRateOf(current.chosenEncodingName.ref());
    int32_t dtmfPayloadType = -1;
    if (auto it = current.telephoneEvents.find(clockRate); it != current.telephoneEvents.end()) {
      dtmfPayloadType = it->second;
    } else if (!current.telephoneEvents.empty()) {
      const auto& first = *current.telephoneEvents.begin();
      if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
        r.append_message("Rtp::Session::updateAudioStream");
        r.append_message(kivo::format("\nProper telephone-event/%{} payload is not available.", clockRate).ref());
        r.append_message(kivo::format("\nUsing telephone-event/%{} instead.", first.first).ref());
      }
      dtmfPayloadType = first.second;
    }
    // The clock is looked up before the record's lock: the audio I/O lock
    // comes first on the encoder threads.
    Private::IMediaClock* clock = audio.ioSession ? audio.ioSession->outgoingMediaClock() : nullptr;
    setSendingParameters(audioRecord, current.chosenPayloadType, dtmfPayloadType, clock, clockRate);
    if (audio.ioSession) {
      audio.ioSession->setHoldStates(current.ourHoldState, current.theirHoldState);
      if (audio.earlySessionConcluded) audio.ioSession->concludeEarlySession();
    }
  }
  old.reset();
  if (StreamNetwork* n = dynamic_cast<StreamNetwork*>(network.get())) startOrUpdateNetwork(audio, *n);
  audio.exchangeNetwork(std::move(network)).reset();
  info.reset();  // the replaced record
}

void Session::updateVideoStream(kivo::auto_ptr<StreamInfo> info) {
  logChosenFormat(common_.tag, "Rtp::Session::updateVideoStream", sessionStateText(state_),
                  "\nChosen outgoing video format.", *info);
  const int32_t networkType = networkTypeOf(video);
  kivo::auto_ptr<Private::IStreamNetwork> network = video.exchangeNetwork(nullptr);
  kivo::auto_ptr<Private::VideoIo::Session> old;
  {
    kivo::critical_section_lock io(video.ioLock);
    old = replaceRecord(video, video.ioSession, info);
    const StreamInfo& current = *video.info;

    Private::VideoIo::VideoIo* videoIo = common_.context->videoIo.get();
    if (!video.ioSession && videoIo) {
      const Settings::MinMax& delays = jitterDelaysOf(common_.settings, networkType).Video.DelayInMilliSeconds;
      video.ioSession = videoIo->createSession(this, {delays.Min, delays.Max}, current.codecOptions,
                                               current.chosenEncodingName.ref(),
                                               static_cast<Private::IPayloadSink*>(&video), current.acceptedFormats);
      if (video.ioSession) {
        video.ioSink = video.ioSession.get();
        if (group_) group_->joinVideo(*this);
      }
    }
    Private::IMediaClock* clock = video.ioSession ? video.ioSession->outgoingMediaClock() : nullptr;
    setSendingParameters(videoRecord, current.chosenPayloadType, -1, clock,
                         Bridge::clockRateOf(current.chosenEncodingName.ref()));
    if (video.ioSession) {
      video.ioSession->setDirections((desiredMedia_ & Media::IncomingVideo) != 0,
                                     (desiredMedia_ & Media::OutgoingVideo) != 0);
      video.ioSession->setHoldStates(current.ourHoldState, current.theirHoldState);
      if (video.earlySessionConcluded) video.ioSession->concludeEarlySession();
    }
  }
  old.reset();
  if (StreamNetwork* n = dynamic_cast<StreamNetwork*>(network.get())) startOrUpdateNetwork(video, *n);
  video.exchangeNetwork(std::move(network)).reset();
  info.reset();  // the replaced record
}

namespace {

// The network goes back to Ready (it stops carrying media but keeps its
// sockets), the I/O session and the sending parameters go, then the record.
template <class IoSession>
void stopStream(Session::MediaStream& stream, kivo::auto_ptr<IoSession>& ioSession, const kivo::string& tag,
                const char* headline, const char* state) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag); r.entry) {
    r.append_message(headline);
    r.add_field("State", state);
  }
  if (Session::StreamNetwork* n = stream.streamNetwork(); n && n->state() == Private::Network::Started)
    n->network->stop();
  kivo::auto_ptr<IoSession> old;
  kivo::auto_ptr<Session::StreamInfo> info;
  {
    kivo::critical_section_lock io(stream.ioLock);
    if (ioSession && stream.ioSink == ioSession.get()) stream.ioSink = nullptr;
    old = std::move(ioSession);
    info = std::move(stream.info);
  }
  if (!old) return;
  // The network's threads stop reading the encoder's clock before it goes.
  setSendingParameters(stream.record, 0, 0, nullptr, 0);
  old.reset();
}

}  // namespace

void Session::stopAudioStream() {
  stopStream(audio, audio.ioSession, common_.tag, "Rtp::Session::stopAudioStream", sessionStateText(state_));
}

void Session::stopVideoStream() {
  stopStream(video, video.ioSession, common_.tag, "Rtp::Session::stopVideoStream", sessionStateText(state_));
}

// ------------------------------------------------------ call's operations

void Session::setMohSource(kivo::auto_ptr<Bridge::IAudioDataSource> source) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::setMohSource");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Moh Source", source ? "Yes" : "No");
  }
  // The I/O session lets go of the old source before it is destroyed.
  if (audio.ioSession) audio.ioSession->setMohSource(source.get());
  audio.mohSource.swap(source);
}

void Session::setRbtSource(kivo::auto_ptr<Bridge::IAudioDataSource> source) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::setRbtSource");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Rbt Source", source ? "Yes" : "No");
  }
  if (audio.ioSession) audio.ioSession->setRbtSource(source.get());
  audio.rbtSource.swap(source);
}

void Session::setIncomingAudioEnergyUpdatePeriod(double seconds) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::setIncomingAudioEnergyUpdatePeriod");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Update Period", kivo::format("%{f} s", seconds).ref());
  }
  audio.incomingEnergyPeriod = seconds;
  if (audio.ioSession) audio.ioSession->setIncomingAudioEnergyUpdatePeriod(seconds);
}

void Session::setOutgoingAudioEnergyUpdatePeriod(double seconds) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::setOutgoingAudioEnergyUpdatePeriod");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Update Period", kivo::format("%{f} s", seconds).ref());
  }
  audio.outgoingEnergyPeriod = seconds;
  if (audio.ioSession) audio.ioSession->setOutgoingAudioEnergyUpdatePeriod(seconds);
}

float Session::incomingAudioEnergy() { return audio.ioSession ? audio.ioSession->incomingAudioEnergy() : 0.0f; }

float Session::outgoingAudioEnergy() { return audio.ioSession ? audio.ioSession->outgoingAudioEnergy() : 0.0f; }

void Session::requestVideoKeyFrame() {
  kivo::critical_section_lock parameters(videoRecord.lock);
  videoRecord.keyFrameRequested = true;
}

}  // namespace Rtp
