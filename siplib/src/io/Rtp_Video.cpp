#include "Rtp_Video.h"

#include <algorithm>

#include "Rtp_SessionRecords.h"
#include "Rtp_VideoBridge.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "platform/clock.h"

namespace Rtp::Private::VideoIo {

namespace {

using Frame = Rtp::Bridge::IVideoFrame;
using ntp = kivo::time::ntp_timestamp;

kivo::string upper(kivo::string_ref text) {
  kivo::string out(text);
  for (int32_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c >= 'a' && c <= 'z') out[i] = char(c - 'a' + 'A');
  }
  return out;
}

ntp nowNtp() { return kivo::time::to_ntp(kivo::time::now_utc()); }
ntp plusMs(ntp t, int64_t ms) { return kivo::time::add_ms_to_ntp(t, ms); }

// Scaling of the outgoing bit rate is refused this soon after a change.
constexpr int64_t BitRateChangeSpacingMs = 3000;
// A decoder that needs a key frame asks the peer at most this often.
constexpr int64_t KeyFrameRequestSpacingMs = 500;
// Decoded frames within this much of their time are published.
constexpr int64_t PublishHorizonMs = 5;
// A reader with nothing to do is called again after an eighth of a second.
constexpr int64_t IdleReadMs = 125;
constexpr int64_t PollStepMs = 20;
// Sender times further apart than this from the audio's are not trusted.
constexpr int64_t MaxLipSyncOffsetSeconds = 6;

bool isTelephoneEventName(kivo::string_ref name) {
  static constexpr char prefix[] = "telephone-event/";
  return name.size() > 15 && kivo::equals_ignore_case(name.first(16), kivo::string_ref(prefix));
}

// The sender's NTP time of an RTP timestamp through a sender-report mapping.
int64_t senderTime(uint32_t timestamp, uint32_t mappingTimestamp, uint64_t mappingTime, int32_t ticksPerMs) {
  const uint32_t forward = timestamp - mappingTimestamp;
  const bool negative = forward > 0x7FFFFFFEu;
  const uint64_t units = negative ? uint64_t(mappingTimestamp - timestamp) : uint64_t(forward);
  const int64_t offset = int64_t((units << 32) / (uint64_t(ticksPerMs) * 1000));
  return int64_t(mappingTime) + (negative ? -offset : offset);
}

}  // namespace

// ------------------------------------------------------------- encoder

void EncoderBasic::WriteOnlyVideoPacket::setLength(int32_t n) {
  if (size_t(n) > bytes.size()) bytes.resize(size_t(n), 0);
  length = n;
}

Rtp::Bridge::IWriteOnlyVideoPacket& EncoderBasic::WriteOnlyVideoPacketSet::addPacket(int32_t size) {
  std::unique_ptr<WriteOnlyVideoPacket> p;
  if (pool.empty()) {
    p = std::make_unique<WriteOnlyVideoPacket>();
  } else {
    p = std::move(pool.back());
    pool.pop_back();
  }
  p->setLength(std::max(size, 0));
  packets.push_back(std::move(p));
  return *packets.back();
}

void EncoderBasic::WriteOnlyVideoPacketSet::reset() {
  while (!packets.empty()) {
    pool.push_back(std::move(packets.back()));
    packets.pop_back();
  }
}

EncoderBasic::EncoderBasic(IPayloadSink* output, kivo::auto_ptr<Rtp::Bridge::IVideoEncoder> encoder)
    : output_(output), encoder_(std::move(encoder)) {}

void EncoderBasic::videoDataSinkWrite(const Frame& frame) {
  const uint32_t timestamp = clock_.advance();
  const Frame::Format format = frame.format();
  if (!(format == lastFormat_)) {
    lastFormat_ = format;
    keepAliveSet_.reset();
    encoder_->prepareKeepAlivePackets(keepAliveSet_, lastFormat_);
  }
  if (output_->isPayloadSinkReady()) {
    frameSet_.reset();
    encoder_->encode(frameSet_, frame, keyFrameRequest_.exchange(false));
    const size_t n = frameSet_.packets.size();
    for (size_t i = 0; i < n; ++i) {
      WriteOnlyVideoPacket& p = *frameSet_.packets[i];
      output_->payloadSinkWrite(uint8_t(i + 1 == n), timestamp, p.bytes.data(), p.length);
    }
  }
  const size_t n = keepAliveSet_.packets.size();
  for (size_t i = 0; i < n; ++i) {
    WriteOnlyVideoPacket& p = *keepAliveSet_.packets[i];
    output_->payloadSinkWriteKeepAlive(uint8_t(i + 1 == n), timestamp, p.bytes.data(), p.length,
                                       keepAliveCount_ < ForcedKeepAlives);
    if (keepAliveCount_ < ForcedKeepAlives) ++keepAliveCount_;
  }
}

// ------------------------------------------------------------- decoder

void DecoderBasic::packetSinkWrite(bool marker, int32_t, uint32_t extendedSequence, uint32_t timestamp, uint32_t,
                                   int32_t, const uint32_t*, int32_t, const uint8_t*, int32_t, const uint8_t* payload,
                                   int32_t length, kivo::time::ntp_timestamp) {
  // The frame's receive time is when its packet reached the decoder.
  decoder_->write(marker, extendedSequence, nowNtp(), timestamp, payload, length);
}

// ---------------------------------------------------------- dispatcher

Dispatcher::Dispatcher(kivo::auto_ptr<Rtp::Bridge::IVideoEncoder> encoder)
    : encoder_(std::make_unique<EncoderBasic>(this, std::move(encoder))) {}

bool Dispatcher::isPayloadSinkReady() {
  for (size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].enabled && entries_[i].sink->isPayloadSinkReady()) return true;
  return false;
}

void Dispatcher::payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) {
  for (size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].enabled) entries_[i].sink->payloadSinkWrite(marker, timestamp, payload, length);
}

void Dispatcher::payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Private::VideoIo::Dispatcher::payloadSinkWriteDTMF");
    r.add_field("Timestamp", int64_t(timestamp));
    r.add_field("Code", int32_t(code));
    r.add_field("Is End", isEnd ? "Yes" : "No");
    r.add_field("Sink Count", int32_t(entries_.size()));
  }
  for (size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].enabled) entries_[i].sink->payloadSinkWriteDTMF(timestamp, code, isEnd);
}

void Dispatcher::payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                           bool force) {
  for (size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].enabled) entries_[i].sink->payloadSinkWriteKeepAlive(marker, timestamp, payload, length, force);
}

// ------------------------------------------------------------- session

Session::Session(VideoIo* videoIo, Rtp::SessionRecords* rtp, JitterDelays jitterDelays, const CodecOptions& options,
                 kivo::string_ref codecName, IPayloadSink* next, PayloadMap payloadMap)
    : videoIo_(videoIo),
      rtp_(rtp),
      jitterDelays_(jitterDelays),
      options_(options),
      codecName_(codecName),
      next_(next),
      payloadMap_(std::move(payloadMap)),
      keyFrameRequestStamp_(platform::monotonic_ms()),
      nextPoll_(nowNtp()) {}

Session::~Session() {
  leaveGroup();
  videoIo_->removeSession(this);
  {
    kivo::critical_section_lock b(lockB_);
    decoder_.reset();
  }
  kivo::critical_section_lock a(lockA_);
  group_.reset();
  queue_.clear();
}

uint32_t Session::sessionNumber() const { return rtp_ ? uint32_t(rtp_->sessionNumber()) : 0; }

std::optional<JitterDelays> Session::decoderJitterDelays() {
  kivo::critical_section_lock b(lockB_);
  if (!decoder_) return std::nullopt;
  return decoder_->jitterDelays();
}

uint64_t Session::droppedPackets() {
  kivo::critical_section_lock a(lockA_);
  return dropped_;
}

size_t Session::queuedFrames() {
  kivo::critical_section_lock a(lockA_);
  return queue_.size();
}

kivo::time::ntp_timestamp Session::earliestQueuedTime() {
  kivo::critical_section_lock a(lockA_);
  return queue_.empty() ? 0 : queue_.begin()->first;
}

const char* Session::blockedReason(bool& early) const {
  early = false;
  if (early_) {
    const bool live = rtp_ && rtp_->callDirection() == Rtp::SessionRecords::CallDirection::Outgoing &&
                      rtp_->settings().EnableLiveOutgoingDataDuringOutgoingEarlySession;
    if (!live) {
      early = true;
      return "Still in early session.";
    }
  }
  if (!outgoingEnabled_) return "Outgoing data are disabled.";
  if (ourHold_ != 0 || theirHold_ != 0) return "Call is on hold.";
  return nullptr;
}

bool Session::isPayloadSinkReady() {
  {
    kivo::critical_section_lock a(lockA_);
    bool early;
    if (blockedReason(early)) return false;
  }
  return next_->isPayloadSinkReady();
}

void Session::payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) {
  {
    kivo::critical_section_lock a(lockA_);
    bool early;
    if (blockedReason(early)) return;
  }
  next_->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) {
  const char* reason;
  {
    kivo::critical_section_lock a(lockA_);
    bool early;
    reason = blockedReason(early);
  }
  if (!reason) {
    next_->payloadSinkWriteDTMF(timestamp, code, isEnd);
    return;
  }
  if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Private::VideoIo::Session::payloadSinkWriteDTMF\nIgnoring DTMF event.");
    r.add_field("Reason", reason);
    r.add_field("Timestamp", int64_t(timestamp));
    r.add_field("Code", int32_t(code));
    r.add_field("Is End", isEnd ? "Yes" : "No");
  }
}

void Session::payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                        bool force) {
  bool keyFrameWanted = false;
  if (rtp_) {
    Rtp::SessionRecords::MediaRecord& video = rtp_->videoRecord;
    kivo::critical_section_lock v(video.lock);
    // The peer's request (PLI or FIR) and the call's both ask our encoder.
    keyFrameWanted = video.peerWantsKeyFrame || video.keyFrameRequested;
    video.peerWantsKeyFrame = false;
    video.keyFrameRequested = false;
  }
  bool early;
  kivo::shared_ptr<Group> group;
  {
    kivo::critical_section_lock a(lockA_);
    group = group_;
    blockedReason(early);
  }
  if (keyFrameWanted) {
    // The capture path that calls here holds the codec lock already.
    if (group) {
      group->requestKeyFrame(this);
    } else if (Dispatcher* d = videoIo_->findDispatcher(options_, codecName_)) {
      d->encoder().requestKeyFrame();
    }
  }
  next_->payloadSinkWriteKeepAlive(marker, timestamp, payload, length, force || early);
}

void Session::packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence, uint32_t timestamp,
                              uint32_t ssrc, int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount,
                              const uint8_t* extension, int32_t extensionLength, const uint8_t* payload,
                              int32_t length, kivo::time::ntp_timestamp arrival) {
  kivo::critical_section_lock b(lockB_);
  kivo::critical_section_lock a(lockA_);
  if (payloadType != currentPayload_) {
    // Only numbers of the stream's negotiated map reach a decoder: a number
    // the peer never named is not taken for the codec that happens to own
    // it statically.
    auto named = payloadMap_.find(payloadType);
    if (named == payloadMap_.end()) {
      ++dropped_;
      return;
    }
    if (isTelephoneEventName(named->second)) return;
    decoder_ = videoIo_->makeDecoderForPayload(rtp_, jitterDelays_, options_, named->second);
    currentPayload_ = payloadType;
  }
  if (decoder_ && incomingEnabled_ && ourHold_ == 0)
    decoder_->packetSinkWrite(marker, payloadType, extendedSequence, timestamp, ssrc, csrcCount, csrcs, paddingCount,
                              extension, extensionLength, payload, length, arrival);
}

void Session::clearQueueLocked() { queue_.clear(); }

void Session::scheduleFrame(kivo::auto_ptr<Frame> frame, ntp now) {
  Rtp::SessionRecords::PlayoutAnchor anchor;
  struct Mapping {
    bool valid = false;
    uint32_t rtp = 0;
    uint64_t ntp = 0;
  } audioMap, videoMap;
  int32_t audioRate = 0, videoRate = 0;
  if (rtp_) {
    kivo::critical_section_lock la(rtp_->audioRecord.lock);
    kivo::critical_section_lock lv(rtp_->videoRecord.lock);
    kivo::critical_section_lock lp(rtp_->anchorLock);
    anchor = rtp_->anchor;
    const auto& sa = rtp_->audioRecord.lastSenderReport;
    const auto& sv = rtp_->videoRecord.lastSenderReport;
    audioMap = {sa.valid, sa.rtpTime, sa.ntpTime};
    videoMap = {sv.valid, sv.rtpTime, sv.ntpTime};
    audioRate = rtp_->audioRecord.clock.clockRateKHz;
    videoRate = rtp_->videoRecord.clock.clockRateKHz;
  }
  ntp when = now;
  if (anchor.valid && audioRate > 0 && videoRate > 0) {
    const Frame::Timing timing = frame->timing();
    bool mapped = false;
    if (audioMap.valid && videoMap.valid) {
      const int64_t v = senderTime(timing.timestamp, videoMap.rtp, videoMap.ntp, videoRate);
      const int64_t a = senderTime(anchor.rtpTimestamp, audioMap.rtp, audioMap.ntp, audioRate);
      const int64_t offset = v - a;
      const uint64_t magnitude = offset < 0 ? uint64_t(-offset) : uint64_t(offset);
      if ((magnitude >> 32) < uint64_t(MaxLipSyncOffsetSeconds)) {
        when = ntp(int64_t(anchor.playedAt) + offset);
        mapped = true;
      }
    }
    if (!mapped) when = ntp(int64_t(anchor.playedAt) + int64_t(timing.receiveTime - anchor.decodedAt));
  }
  kivo::critical_section_lock a(lockA_);
  queue_[when] = std::move(frame);
  if (queue_.size() > MaxQueuedFrames) queue_.erase(queue_.begin());
}

void Session::setDirections(bool incoming, bool outgoing) {
  {
    kivo::critical_section_lock a(lockA_);
    if (incoming == incomingEnabled_ && outgoing == outgoingEnabled_) return;
    incomingEnabled_ = incoming;
    outgoingEnabled_ = outgoing;
    if (incoming)
      nextPoll_ = nowNtp();
    else
      clearQueueLocked();
  }
  videoIo_->updateVideoIoIfNecessary();
}

void Session::setHoldStates(int32_t ours, int32_t theirs) {
  kivo::critical_section_lock a(lockA_);
  ourHold_ = ours;
  theirHold_ = theirs;
  if (ours != 0 || theirs != 0)
    clearQueueLocked();
  else
    nextPoll_ = nowNtp();
}

void Session::concludeEarlySession() {
  kivo::critical_section_lock a(lockA_);
  early_ = false;
}

MediaClock2* Session::outgoingMediaClock() {
  Dispatcher* d = videoIo_->findDispatcher(options_, codecName_);
  return d ? &d->encoder().mediaClock() : nullptr;
}

bool Session::scaleBitRate(float factor) { return videoIo_->scaleBitRate(factor); }

void Session::collectCodecStatus(CodecStatus& status) {
  int32_t current;
  kivo::string incomingName;
  {
    kivo::critical_section_lock a(lockA_);
    current = currentPayload_;
    auto named = payloadMap_.find(current);
    if (named != payloadMap_.end()) incomingName = named->second;
    status.incomingActive = incomingEnabled_;
    status.outgoingActive = outgoingEnabled_;
  }
  const Rtp::Bridge::IVideoCodecInfo* in =
      incomingName.empty() ? videoIo_->codecByNumber(current) : videoIo_->codecByName(incomingName, false);
  status.incomingCodec = in ? in->payloadNumber : kivo::string();
  const Rtp::Bridge::IVideoCodecInfo* out = videoIo_->codecByName(codecName_, false);
  status.outgoingCodec = out ? out->payloadNumber : kivo::string();
}

kivo::shared_ptr<Session::Group> Session::getGroup() {
  kivo::critical_section_lock a(lockA_);
  return group_;
}

// ------------------------------------------------------------ video I/O

VideoIo::VideoIo(Rtp::Bridge::VideoControllerBase* controller, CodecInfos codecs)
    : controller_(controller), codecs_(std::move(codecs)) {}

VideoIo::~VideoIo() {
  playback_.reset();
  capture_.reset();
  blankCapture_.reset();
  kivo::critical_section_lock c(codecLock_);
  deleteReadyQueuesLocked();
  inUse_.clear();
}

const Rtp::Bridge::IVideoCodecInfo* VideoIo::codecByName(kivo::string_ref name, bool lastFirst) const {
  const size_t n = codecs_.size();
  for (size_t k = 0; k < n; ++k) {
    const auto& c = codecs_[lastFirst ? n - 1 - k : k];
    if (kivo::equals_ignore_case(c->encodingName.ref(), name)) return c.get();
  }
  return nullptr;
}

const Rtp::Bridge::IVideoCodecInfo* VideoIo::codecByNumber(int32_t payloadNumber) const {
  const kivo::convert::decimal_text text = kivo::convert::int_to_text(payloadNumber);
  for (const auto& c : codecs_)
    if (c->payloadNumber.ref() == text.ref()) return c.get();
  return nullptr;
}

kivo::string VideoIo::dispatcherKey(const CodecOptions& options, kivo::string_ref codecName) const {
  const Rtp::Bridge::IVideoCodecInfo* info = codecByName(codecName, false);
  if (!info) return upper(codecName);
  kivo::string key = upper(info->encodingName);
  key.append("/");
  key.append(info->encoderKey(options).ref());
  return key;
}

kivo::auto_ptr<Session> VideoIo::createSession(Rtp::SessionRecords* rtp, JitterDelays jitterDelays,
                                               const CodecOptions& options, kivo::string_ref codecName,
                                               IPayloadSink* next, PayloadMap payloadMap) {
  kivo::auto_ptr<Session> s(new Session(this, rtp, jitterDelays, options, codecName, next, std::move(payloadMap)));
  addSession(s.get());
  if (!findDispatcher(options, codecName)) s.reset();
  return s;
}

void VideoIo::addSession(Session* s) {
  {
    kivo::critical_section_lock guard(sessionLock_);
    if (Dispatcher* d = forceGetDispatcher(s->options_, s->codecName_)) {
      kivo::critical_section_lock c(codecLock_);
      d->entries().push_back({s, true});
      sessions_.push_back(s);
    }
  }
  updateVideoIoIfNecessary();
}

void VideoIo::removeSession(Session* s) {
  {
    kivo::critical_section_lock guard(sessionLock_);
    auto it = std::find(sessions_.begin(), sessions_.end(), s);
    if (it == sessions_.end()) return;
    sessions_.erase(it);
    kivo::critical_section_lock c(codecLock_);
    const kivo::string key = dispatcherKey(s->options_, s->codecName_);
    auto d = dispatchers_.find(key);
    if (d != dispatchers_.end()) {
      auto& entries = d->second->entries();
      std::erase_if(entries, [s](const Dispatcher::Entry& e) { return e.sink == s; });
      if (entries.empty()) dispatchers_.erase(d);
    }
  }
  updateVideoIoIfNecessary();
}

Dispatcher* VideoIo::findDispatcher(const CodecOptions& options, kivo::string_ref codecName) {
  kivo::critical_section_lock c(codecLock_);
  auto d = dispatchers_.find(dispatcherKey(options, codecName));
  return d == dispatchers_.end() ? nullptr : d->second.get();
}

Dispatcher* VideoIo::forceGetDispatcher(const CodecOptions& options, kivo::string_ref codecName) {
  if (Dispatcher* d = findDispatcher(options, codecName)) return d;
  const Rtp::Bridge::IVideoCodecInfo* info = codecByName(codecName, false);
  if (!info) return nullptr;
  auto d = std::make_unique<Dispatcher>(info->createEncoder(options));
  Dispatcher* raw = d.get();
  kivo::critical_section_lock c(codecLock_);
  dispatchers_[dispatcherKey(options, codecName)] = std::move(d);
  dispatcherStamp_ = platform::monotonic_ms();
  return raw;
}

void VideoIo::setSinkEnabled(IPayloadSink* sink, bool enabled) {
  kivo::critical_section_lock c(codecLock_);
  for (auto& [key, d] : dispatchers_)
    for (Dispatcher::Entry& e : d->entries())
      if (e.sink == sink) {
        e.enabled = enabled;
        break;
      }
}

void VideoIo::updateVideoIoIfNecessary() {
  int32_t total, incoming = 0, outgoing = 0;
  {
    kivo::critical_section_lock guard(sessionLock_);
    total = int32_t(sessions_.size());
    for (Session* s : sessions_) {
      kivo::critical_section_lock a(s->lockA_);
      incoming += s->incomingEnabled_;
      outgoing += s->outgoingEnabled_;
    }
  }
  // The handles are made and dropped outside every video I/O lock: the
  // playback thread holds the controller's lock while it reads.
  if (total == 0) {
    capture_.reset();
    blankCapture_.reset();
    captureBlank_ = false;
  } else {
    const bool wantBlank = outgoing == 0;
    const bool have = wantBlank ? bool(blankCapture_) : bool(capture_);
    if (!have) {
      capture_.reset();
      blankCapture_.reset();
      captureBlank_ = wantBlank;
      if (wantBlank)
        blankCapture_.reset(new Rtp::Bridge::VideoIo::Impl::BlankCaptureHandle(this, controller_));
      else
        capture_.reset(new Rtp::Bridge::VideoIo::Impl::CaptureHandle(this, controller_));
    }
    if (incoming > 0) {
      if (!playback_) playback_.reset(new Rtp::Bridge::VideoIo::Impl::PlaybackHandle(this, controller_));
      return;
    }
  }
  if (playback_) {
    playback_.reset();
    kivo::critical_section_lock c(codecLock_);
    deleteReadyQueuesLocked();
    active_.clear();
  }
}

void VideoIo::deleteReadyQueuesLocked() { ready_.clear(); }

std::unique_ptr<EncoderBasic> VideoIo::makeEncoderForPayload(const CodecOptions& options, kivo::string_ref codecName,
                                                             IPayloadSink* output) {
  const Rtp::Bridge::IVideoCodecInfo* info = codecByName(codecName, true);
  if (!info) return nullptr;
  return std::make_unique<EncoderBasic>(output, info->createEncoder(options));
}

kivo::shared_ptr<DecoderBasic> VideoIo::makeDecoderForPayload(Rtp::SessionRecords* rtp, JitterDelays jitterDelays,
                                                              const CodecOptions& options,
                                                              kivo::string_ref codecName) {
  const Rtp::Bridge::IVideoCodecInfo* info = codecByName(codecName, true);
  if (!info) return {};
  kivo::auto_ptr<Rtp::Bridge::IVideoDecoder> decoder = info->createDecoder(options);
  if (!decoder) return {};
  return kivo::make_shared<DecoderBasic>(rtp, jitterDelays, std::move(decoder));
}

bool VideoIo::scaleBitRate(float factor) {
  kivo::critical_section_lock c(codecLock_);
  const int64_t now = platform::monotonic_ms();
  if (now - dispatcherStamp_ < BitRateChangeSpacingMs) return false;
  const float n = float(dispatchers_.size());
  for (auto& [key, d] : dispatchers_) d->encoder().scaleBitRate((factor - 1) / n + 1);
  dispatcherStamp_ = now;
  return true;
}

void VideoIo::addGroup(Session::Group* g) {
  kivo::critical_section_lock c(codecLock_);
  groups_.push_back(g);
}

void VideoIo::removeGroup(Session::Group* g) {
  kivo::critical_section_lock c(codecLock_);
  std::erase(groups_, g);
}

// Capture path.

void VideoIo::videoDataSinkWrite(const Frame& frame) {
  kivo::critical_section_lock c(codecLock_);
  for (auto d = dispatchers_.rbegin(); d != dispatchers_.rend(); ++d) d->second->encoder().videoDataSinkWrite(frame);
  for (size_t i = groups_.size(); i-- > 0;) groups_[i]->videoDataSinkWrite(frame);
}

std::pair<int32_t, int32_t> VideoIo::videoDataSinkDimensions() {
  kivo::critical_section_lock c(codecLock_);
  if (dispatchers_.empty()) {
    int32_t w = 0, h = 0;
    videoSizeDimensions(VideoSize::Cif, w, h);
    return {w, h};
  }
  std::pair<int32_t, int32_t> result;
  bool first = true;
  for (auto& [key, d] : dispatchers_) {
    std::pair<int32_t, int32_t> answer = d->encoder().videoDataSinkDimensions();
    if (answer.first < answer.second) std::swap(answer.first, answer.second);
    if (first || answer.first > result.first || answer.second > result.second) result = answer;
    first = false;
  }
  return result;
}

int32_t VideoIo::videoDataSinkFramesPerSecond() {
  kivo::critical_section_lock c(codecLock_);
  if (dispatchers_.empty()) return 15;
  int32_t best = 0;
  bool first = true;
  for (auto& [key, d] : dispatchers_) {
    const int32_t fps = d->encoder().videoDataSinkFramesPerSecond();
    if (first || fps > best) best = fps;
    first = false;
  }
  return best;
}

bool VideoIo::videoDataSinkCapability() {
  kivo::critical_section_lock c(codecLock_);
  if (dispatchers_.empty()) return false;
  for (auto& [key, d] : dispatchers_)
    if (!d->encoder().videoDataSinkCapability()) return false;
  return true;
}

void VideoIo::videoDataSinkWriteDTMF(int8_t code, bool isEnd, int32_t size) {
  kivo::critical_section_lock c(codecLock_);
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Private::VideoIo::videoDataSinkWriteDTMF");
    r.add_field("Code", int32_t(code));
    r.add_field("Is End", isEnd ? "Yes" : "No");
    r.add_field("Size", size);
    r.add_field("Output Count", int32_t(dispatchers_.size()));
  }
  for (auto& [key, d] : dispatchers_) d->encoder().videoDataSinkWriteDTMF(code, isEnd, size);
}

// Playback path.

kivo::time::ntp_timestamp VideoIo::videoDataSourceRead() {
  kivo::critical_section_lock guard(sessionLock_);
  const ntp now = nowNtp();
  const ntp horizon = plusMs(now, PublishHorizonMs);
  ntp result = plusMs(now, IdleReadMs);
  {
    kivo::critical_section_lock c(codecLock_);
    active_.clear();
  }
  for (size_t i = sessions_.size(); i-- > 0;) {
    Session* s = sessions_[i];
    const uint32_t id = s->sessionNumber();
    {
      kivo::critical_section_lock c(codecLock_);
      auto at = std::lower_bound(active_.begin(), active_.end(), id);
      if (at == active_.end() || *at != id) active_.insert(at, id);
    }
    bool due;
    {
      kivo::critical_section_lock a(s->lockA_);
      due = s->nextPoll_ <= now;
    }
    if (due) {
      kivo::auto_ptr<Frame> frame;
      int32_t status = 0;
      bool haveDecoder;
      {
        kivo::critical_section_lock b(s->lockB_);
        haveDecoder = bool(s->decoder_);
        if (haveDecoder) status = s->decoder_->readFrame(frame);
      }
      if (!haveDecoder) {
        kivo::critical_section_lock a(s->lockA_);
        s->nextPoll_ = plusMs(now, IdleReadMs);
      } else {
        ntp poll = now;
        if (frame) {
          poll = frame->timing().receiveTime;
          s->scheduleFrame(std::move(frame), now);
        }
        {
          kivo::critical_section_lock a(s->lockA_);
          s->nextPoll_ = plusMs(poll, PollStepMs);
        }
        const int64_t ms = platform::monotonic_ms();
        if (status == Rtp::Bridge::IVideoDecoder::NeedsKeyFrame &&
            ms - s->keyFrameRequestStamp_ >= KeyFrameRequestSpacingMs) {
          s->keyFrameRequestStamp_ = ms;
          if (s->rtp_) {
            Rtp::SessionRecords::MediaRecord& video = s->rtp_->videoRecord;
            kivo::critical_section_lock v(video.lock);
            video.decoderWantsKeyFrame[0] = true;
            video.decoderWantsKeyFrame[1] = true;
            // The network sender asks the peer for a key frame on this flag.
            video.weWantKeyFrame = true;
          }
        }
      }
    }
    {
      kivo::critical_section_lock a(s->lockA_);
      result = std::min(result, s->nextPoll_);
    }
    for (;;) {
      {
        kivo::critical_section_lock a(s->lockA_);
        if (s->queue_.empty()) break;
        const ntp t = s->queue_.begin()->first;
        if (t > horizon) {
          result = std::min(result, t);
          break;
        }
      }
      kivo::critical_section_lock c(codecLock_);
      FrameList& ready = ready_[id];
      kivo::auto_ptr<Frame> frame;
      {
        kivo::critical_section_lock a(s->lockA_);
        if (s->queue_.empty()) break;
        frame = std::move(s->queue_.begin()->second);
        s->queue_.erase(s->queue_.begin());
      }
      if (!frame) continue;
      if (frame->format().kind != Frame::OverlayKind) ready.clear();
      ready.push_back(std::move(frame));
    }
  }
  {
    kivo::critical_section_lock c(codecLock_);
    std::erase_if(ready_, [this](const auto& entry) {
      return !std::binary_search(active_.begin(), active_.end(), entry.first);
    });
  }
  return result;
}

Frame* VideoIo::videoDataSourceTakeFrame(uint32_t sessionNumber) {
  kivo::critical_section_lock c(codecLock_);
  auto r = ready_.find(sessionNumber);
  if (r == ready_.end() || r->second.empty()) return nullptr;
  FrameList& used = inUse_[sessionNumber];
  used.push_back(std::move(r->second.front()));
  r->second.pop_front();
  return used.back().get();
}

void VideoIo::videoDataSourceReturnFrame(uint32_t sessionNumber) {
  kivo::critical_section_lock c(codecLock_);
  auto u = inUse_.find(sessionNumber);
  if (u == inUse_.end() || u->second.empty()) return;
  kivo::auto_ptr<Frame> frame = std::move(u->second.back());
  u->second.pop_back();
  if (frame->format().kind != Frame::OverlayKind) ready_[sessionNumber].push_front(std::move(frame));
}

void VideoIo::videoDataSourceReleaseFrame(uint32_t sessionNumber) {
  kivo::critical_section_lock c(codecLock_);
  auto u = inUse_.find(sessionNumber);
  if (u == inUse_.end() || u->second.empty()) return;
  u->second.pop_back();
}

// Queries.

int32_t VideoIo::sessionCount() {
  kivo::critical_section_lock guard(sessionLock_);
  return int32_t(sessions_.size());
}

int32_t VideoIo::dispatcherCount() {
  kivo::critical_section_lock c(codecLock_);
  return int32_t(dispatchers_.size());
}

int32_t VideoIo::groupCount() {
  kivo::critical_section_lock c(codecLock_);
  return int32_t(groups_.size());
}

bool VideoIo::hasCaptureHandle() { return capture_ || blankCapture_; }
bool VideoIo::captureHandleIsBlank() { return captureBlank_; }
bool VideoIo::hasPlaybackHandle() { return bool(playback_); }

size_t VideoIo::readyFrames(uint32_t sessionNumber) {
  kivo::critical_section_lock c(codecLock_);
  auto r = ready_.find(sessionNumber);
  return r == ready_.end() ? 0 : r->second.size();
}

}  // namespace Rtp::Private::VideoIo
