#include "Rtp_Audio.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <limits>

#include "RtpSettingsDump.h"
#include "RtpText.h"
#include "Rtp_AudioBridge.h"
#include "kivo_convert.h"
#include "kivo_format.h"
#include "kivo_dsp_noise_subtractor.h"
#include "kivo_incident.h"
#include "kivo_xml_tree.h"

namespace Rtp::Private::AudioIo {

namespace {

using Ratio = kivo::math::ratio;
using kivo::time::ntp_timestamp;

constexpr int32_t classRates[3] = {48000, 16000, 8000};

kivo::string ratioText(Ratio r) {
  kivo::string s;
  r.to_string(s);
  return s;
}

kivo::string codecOptionsText(const CodecOptions& options) {
  kivo::xml::tree e("CodecOptions");
  Rtp::toFullXml(options, e);
  return kivo::xml::tree::to_string(e, true);
}

kivo::string upper(kivo::string_ref text) {
  kivo::string out(text);
  for (int32_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c >= 'a' && c <= 'z') out[i] = char(c - 'a' + 'A');
  }
  return out;
}

// Byte order over the common length, then the shorter key first.
bool keyLess(kivo::string_ref a, kivo::string_ref b) {
  const int32_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), size_t(n)) : 0;
  return c != 0 ? c < 0 : a.size() < b.size();
}

template <class V>
void growTo(V& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

// The shared timeline keeps a private stream continuous: the n-th packet of
// the private encoder carries the n-th timestamp of the shared one.
}  // namespace

// ---------------------------------------------------------------- Resampler

Resampler::Resampler(Ratio r) : converter_(kivo::dsp::sample_rate_converter::create(r)) {
  if (auto rep = kivo::incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("Rtp::Private::AudioIo::Resampler::Resampler");
    rep.add_field("Resampling Ratio", ratioText(ratio()));
  }
}

Resampler::~Resampler() {
  if (auto rep = kivo::incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("Rtp::Private::AudioIo::Resampler::~Resampler");
    rep.add_field("Resampling Ratio", ratioText(ratio()));
  }
}

const short* Resampler::convert(const short* samples, int32_t count, int32_t& outCount) {
  growTo(output_, size_t(std::max(converter_->output_length(count), 1)));
  outCount = converter_->process(kivo::array_ref<int16_t>(output_.data(), int32_t(output_.size())),
                                 kivo::array_const_ref<int16_t>(samples, count));
  return output_.data();
}

// --------------------------------------------------------------- Dispatcher

Dispatcher::Dispatcher(int32_t clockRate, int32_t sampleRate, kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder)
    : clockRate_(clockRate), sampleRate_(sampleRate),
      encoder_(new EncoderBasic(this, clockRate, sampleRate, std::move(encoder))) {}

Dispatcher::~Dispatcher() = default;

Dispatcher::Subscriber* Dispatcher::find(PayloadSinkWithAudioHint* sink) {
  for (auto& s : subscribers_)
    if (s->sink == sink) return s.get();
  return nullptr;
}

void Dispatcher::addSubscriber(PayloadSinkWithAudioHint* sink) {
  auto s = std::make_unique<Subscriber>();
  s->sink = sink;
  subscribers_.push_back(std::move(s));
}

int32_t Dispatcher::removeSubscriber(PayloadSinkWithAudioHint* sink) {
  std::erase_if(subscribers_, [sink](const std::unique_ptr<Subscriber>& s) { return s->sink == sink; });
  return int32_t(subscribers_.size());
}

void Dispatcher::setSinkMode(PayloadSinkWithAudioHint* sink, SessionAudioMode mode) {
  Subscriber* s = find(sink);
  if (!s || s->mode == mode) return;
  s->mode = mode;
  if (mode == MusicOnHold) {
    if (s->mohSource) s->mohSource->audioDataSourceReset();
    s->mohEncoder = encoder_->clone();
  } else if (mode == RingBackTone) {
    if (s->rbtSource) s->rbtSource->audioDataSourceReset();
    s->rbtEncoder = encoder_->clone();
  } else {
    s->mohEncoder.reset();
    s->rbtEncoder.reset();
  }
}

void Dispatcher::setSinkMohSource(PayloadSinkWithAudioHint* sink, Rtp::Bridge::IAudioDataSource* source) {
  if (Subscriber* s = find(sink)) s->mohSource = source;
}

void Dispatcher::setSinkRbtSource(PayloadSinkWithAudioHint* sink, Rtp::Bridge::IAudioDataSource* source) {
  if (Subscriber* s = find(sink)) s->rbtSource = source;
}

void Dispatcher::runPrivateEncoders(int32_t count) {
  for (size_t i = subscribers_.size(); i-- > 0;) {
    Subscriber& s = *subscribers_[i];
    if (s.mode != MusicOnHold && s.mode != RingBackTone) continue;
    mode_ = s.mode;
    growTo(scratch_, size_t(count));
    payloadRead_ = 0;
    keepAliveRead_ = 0;
    current_ = &s;
    Rtp::Bridge::IAudioDataSource* source = s.mode == MusicOnHold ? s.mohSource : s.rbtSource;
    IEncoder* encoder = (s.mode == MusicOnHold ? s.mohEncoder : s.rbtEncoder).get();
    int32_t n = 0;
    if (source)
      n = std::clamp(source->audioDataSourceRead(sampleRate_, scratch_.data(), count, count,
                                                 kivo::time::to_ntp(kivo::time::now_utc())),
                     0, count);
    std::fill(scratch_.begin() + n, scratch_.end(), short(0));
    block_ = scratch_.data();
    blockCount_ = count;
    if (encoder) encoder->audioDataSinkWrite(sampleRate_, block_, count);
    current_ = nullptr;
  }
}

void Dispatcher::audioDataSinkWrite(const short* samples, int32_t count) {
  mode_ = Normal;
  payloadTimestamps_.clear();
  keepAliveTimestamps_.clear();
  payloadRead_ = keepAliveRead_ = 0;
  block_ = samples;
  blockCount_ = count;
  encoder_->audioDataSinkWrite(sampleRate_, samples, count);
  runPrivateEncoders(count);
  block_ = nullptr;
  blockCount_ = 0;
}

void Dispatcher::audioDataSinkWriteDTMF(int8_t code, bool isEnd, int32_t size) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Private::AudioIo::Dispatcher::audioDataSinkWriteDTMF");
    r.add_field("Code", int32_t(code));
    r.add_field("Is End", isEnd ? "Yes" : "No");
    r.add_field("Bandwidth", sampleRate_);
    r.add_field("Size", size);
  }
  mode_ = Normal;
  payloadTimestamps_.clear();
  keepAliveTimestamps_.clear();
  payloadRead_ = keepAliveRead_ = 0;
  encoder_->audioDataSinkWriteDTMF(sampleRate_, code, isEnd, size);
  if (size > 0) runPrivateEncoders(size);
  block_ = nullptr;
  blockCount_ = 0;
  mode_ = Normal;
}

bool Dispatcher::isPayloadSinkReady() {
  if (mode_ != Normal) return current_ && current_->sink->isPayloadSinkReady();
  for (size_t i = subscribers_.size(); i-- > 0;)
    if (subscribers_[i]->mode == Normal && subscribers_[i]->sink->isPayloadSinkReady()) return true;
  return false;
}

uint32_t Dispatcher::sharedTimestamp(std::vector<uint32_t>& list, int32_t& readIndex, uint32_t own) {
  if (readIndex < int32_t(list.size())) return list[size_t(readIndex++)];
  return own;
}

void Dispatcher::payloadSinkWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) {
  if (mode_ == Normal) {
    payloadTimestamps_.push_back(timestamp);
    for (size_t i = subscribers_.size(); i-- > 0;)
      if (subscribers_[i]->mode == Normal)
        subscribers_[i]->sink->payloadSinkWriteWithAudioHint(marker, timestamp, payload, length, sampleRate_, block_,
                                                             blockCount_);
    return;
  }
  if (!current_) return;
  timestamp = sharedTimestamp(payloadTimestamps_, payloadRead_, timestamp);
  current_->sink->payloadSinkWriteWithAudioHint(marker, timestamp, payload, length, sampleRate_, block_, blockCount_);
}

void Dispatcher::payloadSinkWriteKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                           bool force) {
  if (mode_ == Normal) {
    keepAliveTimestamps_.push_back(timestamp);
    for (size_t i = subscribers_.size(); i-- > 0;)
      if (subscribers_[i]->mode == Normal)
        subscribers_[i]->sink->payloadSinkWriteKeepAlive(marker, timestamp, payload, length, force);
    return;
  }
  if (!current_) return;
  timestamp = sharedTimestamp(keepAliveTimestamps_, keepAliveRead_, timestamp);
  current_->sink->payloadSinkWriteKeepAlive(marker, timestamp, payload, length, force);
}

void Dispatcher::payloadSinkWriteDTMF(uint32_t timestamp, int8_t code, bool isEnd) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Private::AudioIo::Dispatcher::payloadSinkWriteDTMF");
    r.add_field("Timestamp", int64_t(timestamp));
    r.add_field("Code", int32_t(code));
    r.add_field("Is End", isEnd ? "Yes" : "No");
    r.add_field("Sink Count", int32_t(subscribers_.size()));
  }
  // Only the shared encoder sends key events; private streams carry their
  // source's audio instead.
  if (mode_ != Normal) return;
  for (size_t i = subscribers_.size(); i-- > 0;)
    if (subscribers_[i]->mode == Normal) subscribers_[i]->sink->payloadSinkWriteDTMF(timestamp, code, isEnd);
}

// -------------------------------------------------------- DecoderResampler

DecoderResampler::DecoderResampler(kivo::shared_ptr<DecoderBasic> decoder, int32_t decoderBandwidth, Ratio r)
    : decoder_(std::move(decoder)), decoderBandwidth_(decoderBandwidth),
      converter_(kivo::dsp::sample_rate_converter::create(r)) {
  if (auto rep = kivo::incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("Rtp::Private::AudioIo::DecoderResampler::DecoderResampler");
    rep.add_field("Resampling Ratio", ratioText(ratio()));
  }
}

DecoderResampler::~DecoderResampler() {
  if (auto rep = kivo::incident::report::debug(KIVO_HERE); rep.entry) {
    rep.append_message("Rtp::Private::AudioIo::DecoderResampler::~DecoderResampler");
    rep.add_field("Resampling Ratio", ratioText(ratio()));
  }
}

int32_t DecoderResampler::read(short* buffer, int32_t count, int32_t minimum, ntp_timestamp time) {
  int32_t delivered = 0;
  const Ratio r = ratio();
  while (count > 0) {
    while (pending_ == 0) {
      const int32_t inMax = std::max(converter_->input_length(count), 1);
      const int32_t inMin = minimum > 0 ? std::min(converter_->input_length(minimum), inMax) : 0;
      growTo(input_, size_t(inMax));
      const int32_t got =
          std::clamp(decoder_->audioDataSourceRead(decoderBandwidth_, input_.data(), inMax, inMin, time), 0, inMax);
      if (got == 0) return delivered;
      timing_ = decoder_->playoutTiming();
      if (timing_.valid && delivered > 0) {
        // The timing names the first sample of this decoder read; move it
        // back to the first sample of what this call delivers.
        const int64_t back = int64_t(delivered) * r.denominator / r.numerator;
        timing_.rtpTimestamp -= uint32_t(back);
        // Timestamp units are samples at the decoder's clock; the decoder
        // bandwidth stands in for it (equal for the basic codecs).
        timing_.ntp -= uint64_t((back << 32) / std::max(decoderBandwidth_, 1));
      }
      growTo(output_, size_t(std::max(converter_->output_length(got), 1)));
      pending_ = converter_->process(kivo::array_ref<int16_t>(output_.data(), int32_t(output_.size())),
                                     kivo::array_const_ref<int16_t>(input_.data(), got));
    }
    const int32_t n = std::min(count, pending_);
    std::copy_n(output_.begin(), n, buffer + delivered);
    delivered += n;
    count -= n;
    minimum = std::max(minimum - n, 0);
    pending_ -= n;
    std::copy(output_.begin() + n, output_.begin() + n + pending_, output_.begin());
  }
  return delivered;
}

// ------------------------------------------------------------- EnergyMeter

int32_t EnergyMeter::window() const {
  // A period too short for one sample gives a one-sample window: no
  // division by zero and no endless loop.
  const double w = std::floor(double(rate_) * period_);
  if (!(w >= 1)) return 1;
  return w > double(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max() : int32_t(w);
}

void EnergyMeter::reset(int32_t sampleRate) {
  sum_ = 0;
  rate_ = sampleRate;
  left_ = window();
  level_ = 0;
}

void EnergyMeter::setPeriod(double seconds) {
  period_ = seconds;
  reset(rate_);
}

void EnergyMeter::update(int32_t sampleRate, const short* samples, int32_t count) {
  if (sampleRate != rate_) reset(sampleRate);
  while (count > 0) {
    const int32_t n = std::min(count, left_);
    for (int32_t i = 0; i < n; ++i) {
      const float s = float(samples[i]) / 32768.0f;
      sum_ += s * s;
    }
    samples += n;
    count -= n;
    left_ -= n;
    if (left_ == 0) {
      const int32_t w = window();
      level_ = sum_ / float(w);
      sum_ = 0;
      left_ = w;
    }
  }
}

// ----------------------------------------------------------------- Session

Session::Session(AudioIo* audioIo, SessionOwner* owner, Delays jitterDelays, const CodecOptions& configuration,
                 kivo::string sinkPayloadName, IPayloadSink* streamSink, PayloadMap payloadMap)
    : audioIo_(audioIo), owner_(owner), jitterDelays_(jitterDelays), configuration_(configuration),
      sinkPayloadName_(std::move(sinkPayloadName)), streamSink_(streamSink), payloadMap_(std::move(payloadMap)) {
  std::stable_sort(payloadMap_.begin(), payloadMap_.end(),
                   [](const PayloadMapEntry& a, const PayloadMapEntry& b) { return a.payloadType < b.payloadType; });
  if (auto r = kivo::incident::report::debug(KIVO_HERE, owner_->logContext); r.entry) {
    r.append_message("Rtp::Private::AudioIo::Session::Session");
    r.add_field("Sink Payload Name", sinkPayloadName_.ref());
    kivo::string map;
    for (const PayloadMapEntry& e : payloadMap_) {
      if (!map.empty()) map.append("\n");
      kivo::append_formatted(map, "%{3d}: %{}", e.payloadType, e.payloadName);
    }
    r.add_field("Payload Map", map.ref());
    r.add_field("Codec Options", codecOptionsText(configuration_).ref());
  }
  audioIo_->addSession(this, configuration_, sinkPayloadName_, static_cast<MainPayloadSink*>(this));
}

Session::~Session() {
  Group::remove(this);
  audioIo_->removeSession(this, configuration_, sinkPayloadName_, static_cast<MainPayloadSink*>(this));
  decoderResampler_.reset();
  decoder_.reset();
}

const kivo::string* Session::payloadNameFor(int32_t payloadType) const {
  auto it = std::lower_bound(payloadMap_.begin(), payloadMap_.end(), payloadType,
                             [](const PayloadMapEntry& e, int32_t t) { return e.payloadType < t; });
  return it != payloadMap_.end() && it->payloadType == payloadType ? &it->payloadName : nullptr;
}

void Session::packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence, uint32_t timestamp,
                              uint32_t ssrc, int32_t csrcCount, const uint32_t* csrcs, int32_t paddingCount,
                              const uint8_t* extension, int32_t extensionLength, const uint8_t* payload, int32_t length,
                              ntp_timestamp arrival) {
  kivo::critical_section_lock guard(lock_);
  if (payloadType != incomingPayloadType_) {
    // Only types of the negotiated map reach a decoder. A static number that
    // was never negotiated must not pick a codec of its own: the peer did not
    // agree to it and we could decode garbage.
    const kivo::string* name = payloadNameFor(payloadType);
    if (!name || Rtp::isTelephoneEvent(name->ref())) {
      ++dropped_;
      return;
    }
    decoderResampler_.reset();
    kivo::auto_ptr<DecoderBasic> made = audioIo_->makeDecoderForPayload(owner_, jitterDelays_, configuration_, *name);
    decoder_ = made ? kivo::shared_ptr<DecoderBasic>(made.release()) : kivo::shared_ptr<DecoderBasic>();
    if (const Rtp::Bridge::IAudioCodecInfo* info = audioIo_->codecByName(*name))
      decoderBandwidth_ = info->sampleRateFor(configuration_);
    incomingPayloadType_ = payloadType;
    if (auto r = kivo::incident::report::debug(KIVO_HERE, owner_->logContext); r.entry) {
      r.append_message("Rtp::Private::AudioIo::Session::packetSinkWrite\nUpdated decoder for incoming data.");
      r.add_field("Incoming Payload Number", payloadType);
      r.add_field("Incoming Payload Name", name->ref());
      r.add_field("Decoder Bandwidth", Rtp::audioBandwidthText(decoderBandwidth_).ref());
    }
  }
  if (decoder_ && holdState_ == 0)
    decoder_->packetSinkWrite(marker, payloadType, extendedSequence, timestamp, ssrc, csrcCount, csrcs, paddingCount,
                              extension, extensionLength, payload, length, arrival);
  else
    ++dropped_;
}

int32_t Session::audioDataSourceRead(int32_t sampleRate, short* buffer, int32_t count, int32_t minimum,
                                     ntp_timestamp time) {
  kivo::critical_section_lock guard(lock_);
  if (!decoder_) {
    incoming_.reset(sampleRate);
    return 0;
  }
  int32_t k = 0;
  if (sampleRate == decoderBandwidth_) {
    decoderResampler_.reset();
    k = std::clamp(decoder_->audioDataSourceRead(sampleRate, buffer, count, minimum, time), 0, count);
    timing_ = decoder_->playoutTiming();
  } else {
    const Ratio required(sampleRate, decoderBandwidth_);
    if (!decoderResampler_ || decoderResampler_->ratio() != required) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, owner_->logContext); r.entry) {
        r.append_message("Rtp::Private::AudioIo::Session::audioDataSourceRead\nResampler change required.");
        r.add_field("Requested Bandwidth", Rtp::audioBandwidthText(sampleRate).ref());
        r.add_field("Decoder Bandwidth", Rtp::audioBandwidthText(decoderBandwidth_).ref());
        r.add_field("Current Resampling Ratio",
                    ratioText(decoderResampler_ ? decoderResampler_->ratio() : Ratio(1, 1)).ref());
        r.add_field("Required Resampling Ratio", ratioText(required).ref());
      }
      decoderResampler_.reset(new DecoderResampler(decoder_, decoderBandwidth_, required));
    }
    k = decoderResampler_->read(buffer, count, minimum, time);
    timing_ = decoderResampler_->playoutTiming();
  }
  incoming_.update(sampleRate, buffer, k);
  if (!group_) return k;
  // The members hear this call through the group whether or not the
  // conference is heard here; a peer holding us sends nothing worth mixing.
  if (remoteHold_ != 1) group_->writeIncomingData(this, sampleRate, buffer, k);
  return group_->isActive() ? k : 0;
}

void Session::resetDecoder() {
  kivo::critical_section_lock guard(lock_);
  if (decoder_) decoder_->audioDataSourceReset();
}

PlayoutTiming Session::playoutTiming() {
  kivo::critical_section_lock guard(lock_);
  return timing_;
}

SessionAudioMode Session::computeMode() const {
  if (early_ && rbtSet_) return RingBackTone;
  if (holdState_ == 1 && mohSet_) return MusicOnHold;
  if (group_) return InGroup;
  return Normal;
}

void Session::applyMode() {
  SessionAudioMode m;
  {
    kivo::critical_section_lock guard(lock_);
    m = mode_ = computeMode();
  }
  audioIo_->setSessionMode(static_cast<MainPayloadSink*>(this), m);
}

void Session::joinGroup(Session* other) {
  if (!other || other == this) return;
  Group::remove(this);
  kivo::shared_ptr<Group> group = other->getGroup();
  if (!group) {
    group = kivo::make_shared<Group>(audioIo_);
    group->add(other);
    {
      kivo::critical_section_lock guard(other->lock_);
      other->group_ = group;
    }
    other->applyMode();
  }
  group->add(this);
  kivo::shared_ptr<Group> replaced;
  {
    kivo::critical_section_lock guard(lock_);
    replaced = std::move(group_);
    group_ = group;
  }
  applyMode();
}

kivo::shared_ptr<Session::Group> Session::getGroup() {
  kivo::critical_section_lock guard(lock_);
  return group_;
}

SessionAudioMode Session::mode() {
  kivo::critical_section_lock guard(lock_);
  return mode_;
}

uint64_t Session::droppedPackets() {
  kivo::critical_section_lock guard(lock_);
  return dropped_;
}

void Session::setHoldStates(int32_t holdState, int32_t remoteHold) {
  {
    kivo::critical_section_lock guard(lock_);
    holdState_ = holdState;
    remoteHold_ = remoteHold;
    if (decoder_) decoder_->audioDataSourceReset();
  }
  applyMode();
}

void Session::concludeEarlySession() {
  {
    kivo::critical_section_lock guard(lock_);
    early_ = false;
  }
  applyMode();
}

void Session::setSource(bool Session::*isSet, SourceStore store, Rtp::Bridge::IAudioDataSource* source) {
  {
    kivo::critical_section_lock guard(lock_);
    this->*isSet = source != nullptr;
  }
  // A dispatcher never runs a private mode without its source: store it
  // before the mode that uses it, clear it after the mode that drops it.
  if (source) {
    (audioIo_->*store)(static_cast<MainPayloadSink*>(this), source);
    applyMode();
  } else {
    applyMode();
    (audioIo_->*store)(static_cast<MainPayloadSink*>(this), nullptr);
  }
}

void Session::setMohSource(Rtp::Bridge::IAudioDataSource* source) {
  setSource(&Session::mohSet_, &AudioIo::setSessionMohSource, source);
}

void Session::setRbtSource(Rtp::Bridge::IAudioDataSource* source) {
  setSource(&Session::rbtSet_, &AudioIo::setSessionRbtSource, source);
}

void Session::setIncomingAudioEnergyUpdatePeriod(double seconds) {
  kivo::critical_section_lock guard(lock_);
  incoming_.setPeriod(seconds);
}

void Session::setOutgoingAudioEnergyUpdatePeriod(double seconds) {
  kivo::critical_section_lock guard(lock_);
  outgoing_.setPeriod(seconds);
}

float Session::incomingAudioEnergy() {
  kivo::critical_section_lock guard(lock_);
  return incoming_.level();
}

float Session::outgoingAudioEnergy() {
  kivo::critical_section_lock guard(lock_);
  return outgoing_.level();
}

IMediaClock* Session::outgoingMediaClock() {
  Dispatcher* d = audioIo_->findDispatcher(configuration_, sinkPayloadName_);
  return d ? &d->mediaClock() : nullptr;
}

void Session::collectCodecStatus(CodecStatus& status) {
  kivo::critical_section_lock guard(lock_);
  const Rtp::Bridge::IAudioCodecInfo* in = nullptr;
  if (const kivo::string* name = payloadNameFor(incomingPayloadType_))
    in = audioIo_->codecByName(*name);
  else
    in = audioIo_->codecByNumber(kivo::string(kivo::convert::int_to_text(incomingPayloadType_).ref()));
  const Rtp::Bridge::IAudioCodecInfo* out = audioIo_->codecByName(sinkPayloadName_);
  status.incomingCodec = in ? in->payloadNumber : kivo::string();
  status.outgoingCodec = out ? out->payloadNumber : kivo::string();
  status.incomingValid = true;
  status.outgoingValid = true;
}

bool Session::mainAllowed(bool& earlyBlocked) const {
  earlyBlocked = false;
  if (mode_ == InGroup) return false;
  if (early_) {
    const bool incomingTone = owner_->callDirection == SessionOwner::Incoming && mode_ == RingBackTone;
    const bool outgoingLive =
        owner_->callDirection == SessionOwner::Outgoing && owner_->enableLiveOutgoingDataDuringOutgoingEarlySession;
    if (!incomingTone && !outgoingLive) {
      earlyBlocked = true;
      return false;
    }
  }
  if (remoteHold_ == 1) return false;
  if (holdState_ == 1 && mode_ != MusicOnHold) return false;
  return true;
}

bool Session::mainReady() {
  bool allowed, early;
  {
    kivo::critical_section_lock guard(lock_);
    allowed = mainAllowed(early);
  }
  return allowed && streamSink_->isPayloadSinkReady();
}

void Session::mainWriteWithAudioHint(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                     int32_t sampleRate, const short* samples, int32_t count) {
  bool allowed, early;
  {
    kivo::critical_section_lock guard(lock_);
    allowed = mainAllowed(early);
    if (allowed && samples) outgoing_.update(sampleRate, samples, count);
  }
  if (allowed) streamSink_->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::mainWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) {
  bool allowed, early;
  {
    kivo::critical_section_lock guard(lock_);
    allowed = mainAllowed(early);
  }
  if (allowed) streamSink_->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::mainDTMF(uint32_t timestamp, int8_t code, bool isEnd) {
  bool pass;
  {
    kivo::critical_section_lock guard(lock_);
    pass = mode_ != InGroup;
  }
  if (pass) streamSink_->payloadSinkWriteDTMF(timestamp, code, isEnd);
}

void Session::mainKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length, bool force) {
  bool pass, early;
  {
    kivo::critical_section_lock guard(lock_);
    pass = mode_ != InGroup;
    mainAllowed(early);
  }
  if (pass) streamSink_->payloadSinkWriteKeepAlive(marker, timestamp, payload, length, force || early);
}

bool Session::groupAllowed() const { return mode_ == InGroup && !early_ && holdState_ == 0 && remoteHold_ == 0; }

bool Session::groupReady() {
  bool allowed;
  {
    kivo::critical_section_lock guard(lock_);
    allowed = groupAllowed();
  }
  return allowed && streamSink_->isPayloadSinkReady();
}

void Session::groupWriteWithAudioHint(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length,
                                      int32_t sampleRate, const short* samples, int32_t count) {
  bool allowed;
  {
    kivo::critical_section_lock guard(lock_);
    allowed = groupAllowed();
    if (allowed && samples) outgoing_.update(sampleRate, samples, count);
  }
  if (allowed) streamSink_->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::groupWrite(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length) {
  bool allowed;
  {
    kivo::critical_section_lock guard(lock_);
    allowed = groupAllowed();
  }
  if (allowed) streamSink_->payloadSinkWrite(marker, timestamp, payload, length);
}

void Session::groupDTMF(uint32_t timestamp, int8_t code, bool isEnd) {
  bool pass;
  {
    kivo::critical_section_lock guard(lock_);
    pass = mode_ == InGroup;
  }
  if (pass) streamSink_->payloadSinkWriteDTMF(timestamp, code, isEnd);
}

void Session::groupKeepAlive(uint8_t marker, uint32_t timestamp, const uint8_t* payload, int32_t length, bool force) {
  bool pass, early;
  {
    kivo::critical_section_lock guard(lock_);
    pass = mode_ == InGroup;
    early = early_;
  }
  if (pass) streamSink_->payloadSinkWriteKeepAlive(marker, timestamp, payload, length, force || early);
}

// ----------------------------------------------------------------- AudioIo

AudioIo::AudioIo(Rtp::Bridge::ControllerBase* controller, CodecInfos codecs)
    : controller_(controller), codecs_(std::move(codecs)) {}

AudioIo::~AudioIo() {
  kivo::auto_ptr<Rtp::Bridge::AudioIo::Impl::Handle> handle;
  {
    kivo::critical_section_lock guard(lock_);
    handle = std::move(handle_);
  }
}

const Rtp::Bridge::IAudioCodecInfo* AudioIo::codecByName(kivo::string_ref payloadName) const {
  for (const auto& c : codecs_)
    if (kivo::equals_ignore_case(c->encodingName.ref(), payloadName)) return c.get();
  return nullptr;
}

const Rtp::Bridge::IAudioCodecInfo* AudioIo::codecByNumber(kivo::string_ref payloadNumber) const {
  for (const auto& c : codecs_)
    if (c->payloadNumber.ref() == payloadNumber) return c.get();
  return nullptr;
}

kivo::string AudioIo::encoderKey(const CodecOptions& configuration, kivo::string_ref payloadName) const {
  const Rtp::Bridge::IAudioCodecInfo* info = codecByName(payloadName);
  if (!info) return upper(payloadName);
  kivo::string key = upper(info->encodingName);
  key.append("/");
  key.append(info->encoderKey(configuration).ref());
  return key;
}

AudioIo::DispatcherMap* AudioIo::mapFor(int32_t sampleRate) {
  switch (sampleRate) {
    case 8000: return &narrowband_;
    case 16000: return &wideband_;
    case 48000: return &fullband_;
    default: return nullptr;
  }
}

Dispatcher* AudioIo::lookup(DispatcherMap& map, kivo::string_ref key) {
  auto it = std::lower_bound(map.begin(), map.end(), key,
                             [](const DispatcherEntry& e, kivo::string_ref k) { return keyLess(e.key.ref(), k); });
  return it != map.end() && it->key.ref() == key ? it->dispatcher.get() : nullptr;
}

Dispatcher* AudioIo::findDispatcher(const CodecOptions& configuration, kivo::string_ref payloadName) {
  const kivo::string key = encoderKey(configuration, payloadName);
  kivo::critical_section_lock guard(lock_);
  for (DispatcherMap* map : {&fullband_, &wideband_, &narrowband_})
    if (Dispatcher* d = lookup(*map, key)) return d;
  return nullptr;
}

kivo::string AudioIo::existingDispatchers() const {
  kivo::string text;
  const std::pair<const DispatcherMap*, int32_t> maps[3] = {{&fullband_, 48000}, {&wideband_, 16000},
                                                             {&narrowband_, 8000}};
  for (const auto& [map, rate] : maps)
    for (size_t i = map->size(); i-- > 0;) {
      if (!text.empty()) text.append("\n");
      kivo::append_formatted(text, "%{}, %{}", (*map)[i].key, Rtp::audioBandwidthText(rate));
    }
  return text;
}

Dispatcher* AudioIo::forceGetDispatcher(const CodecOptions& configuration, kivo::string_ref payloadName) {
  if (Dispatcher* d = findDispatcher(configuration, payloadName)) return d;
  const Rtp::Bridge::IAudioCodecInfo* info = codecByName(payloadName);
  if (!info) return nullptr;
  const kivo::string key = encoderKey(configuration, payloadName);
  const int32_t rate = info->sampleRateFor(configuration);
  auto dispatcher = std::make_unique<Dispatcher>(info->clockRate, rate, info->createEncoder(configuration));
  Dispatcher* result = nullptr;
  {
    kivo::critical_section_lock guard(lock_);
    if (DispatcherMap* map = mapFor(rate)) {
      result = dispatcher.get();
      auto it = std::lower_bound(map->begin(), map->end(), key, [](const DispatcherEntry& e, kivo::string_ref k) {
        return keyLess(e.key.ref(), k);
      });
      map->insert(it, DispatcherEntry{key, std::move(dispatcher)});
    }
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Private::AudioIo::forceGetDispatcher\nCreated new audio dispatcher.");
    r.add_field("Payload Name", payloadName);
    r.add_field("Encoder Key", key.ref());
    r.add_field("Bandwidth", Rtp::audioBandwidthText(rate).ref());
    r.add_field("Codec Options", codecOptionsText(configuration).ref());
    kivo::critical_section_lock guard(lock_);
    r.add_field("Existing Dispatchers", existingDispatchers().ref());
  }
  return result;
}

void AudioIo::removeDispatcher(const CodecOptions& configuration, kivo::string_ref payloadName) {
  const kivo::string key = encoderKey(configuration, payloadName);
  std::vector<std::unique_ptr<Dispatcher>> removed;
  {
    kivo::critical_section_lock guard(lock_);
    for (DispatcherMap* map : {&narrowband_, &wideband_, &fullband_})
      for (auto it = map->begin(); it != map->end();) {
        if (it->key.ref() == key.ref()) {
          removed.push_back(std::move(it->dispatcher));
          it = map->erase(it);
        } else {
          ++it;
        }
      }
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Private::AudioIo::removeDispatcher");
    r.add_field("Payload Name", payloadName);
    r.add_field("Encoder Key", key.ref());
    r.add_field("Codec Options", codecOptionsText(configuration).ref());
    kivo::critical_section_lock guard(lock_);
    r.add_field("Existing Dispatchers", existingDispatchers().ref());
  }
}

void AudioIo::addSession(Session* session, const CodecOptions& configuration, kivo::string_ref name,
                         PayloadSinkWithAudioHint* mainSink) {
  int32_t count;
  {
    kivo::critical_section_lock guard(lock_);
    sessions_.reserve(sessions_.size() + 1);
    Dispatcher* d = forceGetDispatcher(configuration, name);
    if (!d) return;
    d->addSubscriber(mainSink);
    sessions_.push_back(session);
    count = int32_t(sessions_.size());
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, session->owner()->logContext); r.entry) {
    r.append_message("Rtp::AudioIo::addSession");
    r.add_field("Sink Payload Name", name);
    r.add_field("Session Count", count);
  }
  updateAudioIoIfNecessary();
}

void AudioIo::removeSession(Session* session, const CodecOptions& configuration, kivo::string_ref name,
                            PayloadSinkWithAudioHint* mainSink) {
  int32_t count;
  {
    kivo::critical_section_lock guard(lock_);
    auto it = std::find(sessions_.begin(), sessions_.end(), session);
    if (it != sessions_.end()) {
      sessions_.erase(it);
      if (Dispatcher* d = findDispatcher(configuration, name))
        if (d->removeSubscriber(mainSink) == 0) removeDispatcher(configuration, name);
    }
    count = int32_t(sessions_.size());
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, session->owner()->logContext); r.entry) {
    r.append_message("Rtp::AudioIo::removeSession");
    r.add_field("Sink Payload Name", name);
    r.add_field("Session Count", count);
  }
  updateAudioIoIfNecessary();
}

kivo::auto_ptr<Session> AudioIo::createSession(SessionOwner* owner, Session::Delays jitterDelays,
                                               const CodecOptions& configuration, kivo::string_ref sinkPayloadName,
                                               IPayloadSink* streamSink, PayloadMap payloadMap) {
  kivo::auto_ptr<Session> session(new Session(this, owner, jitterDelays, configuration, kivo::string(sinkPayloadName),
                                              streamSink, std::move(payloadMap)));
  if (!findDispatcher(configuration, sinkPayloadName)) session.reset();
  return session;
}

void AudioIo::updateAudioIoIfNecessary() {
  kivo::auto_ptr<Rtp::Bridge::AudioIo::Impl::Handle> old;
  int32_t sessions, desired, previous;
  bool create = false;
  {
    kivo::critical_section_lock guard(lock_);
    sessions = int32_t(sessions_.size());
    previous = optimalBandwidth_;
    desired = !fullband_.empty() ? 48000 : !wideband_.empty() ? 16000 : 8000;
    if (sessions == 0) {
      old = std::move(handle_);
    } else if (!handle_ || desired != optimalBandwidth_) {
      old = std::move(handle_);
      optimalBandwidth_ = desired;
      create = true;
    }
  }
  const auto text = [](int32_t rate) { return Rtp::audioBandwidthText(rate); };
  if (sessions == 0) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("Rtp::AudioIo::updateAudioIoIfNecessary\nStopping audio I/O.");
      r.add_field("Session Count", sessions);
      r.add_field("Current Optimal Bandwidth", text(previous).ref());
    }
    old.reset();  // the device path stops pulling and pushing
    return;
  }
  if (!create) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("Rtp::AudioIo::updateAudioIoIfNecessary\nNo update necessary.");
      r.add_field("Session Count", sessions);
      r.add_field("Current Optimal Bandwidth", text(previous).ref());
      r.add_field("Desired Optimal Bandwidth", text(desired).ref());
    }
    return;
  }
  // The old handle leaves the controller before the new one registers.
  old.reset();
  kivo::auto_ptr<Rtp::Bridge::AudioIo::Impl::Handle> handle(
      new Rtp::Bridge::AudioIo::Impl::Handle(desired, this, this, controller_));
  {
    kivo::critical_section_lock guard(lock_);
    handle_ = std::move(handle);
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::AudioIo::updateAudioIoIfNecessary\nAudio I/O reset.");
    r.add_field("Session Count", sessions);
    r.add_field("Current Optimal Bandwidth", text(desired).ref());
    r.add_field("Desired Optimal Bandwidth", text(desired).ref());
    r.add_field("Previous Optimal Bandwidth", text(previous).ref());
  }
}

void AudioIo::setSessionMode(PayloadSinkWithAudioHint* mainSink, SessionAudioMode mode) {
  kivo::critical_section_lock guard(lock_);
  for (DispatcherMap* map : {&narrowband_, &wideband_, &fullband_})
    for (DispatcherEntry& e : *map) e.dispatcher->setSinkMode(mainSink, mode);
}

void AudioIo::setSessionMohSource(PayloadSinkWithAudioHint* mainSink, Rtp::Bridge::IAudioDataSource* source) {
  kivo::critical_section_lock guard(lock_);
  for (DispatcherMap* map : {&narrowband_, &wideband_, &fullband_})
    for (DispatcherEntry& e : *map) e.dispatcher->setSinkMohSource(mainSink, source);
}

void AudioIo::setSessionRbtSource(PayloadSinkWithAudioHint* mainSink, Rtp::Bridge::IAudioDataSource* source) {
  kivo::critical_section_lock guard(lock_);
  for (DispatcherMap* map : {&narrowband_, &wideband_, &fullband_})
    for (DispatcherEntry& e : *map) e.dispatcher->setSinkRbtSource(mainSink, source);
}

void AudioIo::setNoiseSubtraction(bool enabled) {
  int32_t rate;
  {
    kivo::critical_section_lock guard(lock_);
    if (bool(subtractor_) == enabled) return;
    rate = subtractorRate_;
  }
  kivo::auto_ptr<kivo::dsp::spectral_noise_subtractor3> replacement;
  if (enabled) replacement.reset(new kivo::dsp::spectral_noise_subtractor3(rate));
  {
    kivo::critical_section_lock guard(lock_);
    std::swap(subtractor_, replacement);
  }
  // The old subtractor (if any) goes here, outside the lock.
}

kivo::auto_ptr<EncoderBasic> AudioIo::makeEncoderForPayload(const CodecOptions& configuration,
                                                            kivo::string_ref payloadName, IPayloadSink* target) {
  const Rtp::Bridge::IAudioCodecInfo* info = codecByName(payloadName);
  if (!info) return {};
  return kivo::auto_ptr<EncoderBasic>(new EncoderBasic(target, info->clockRate, info->sampleRateFor(configuration),
                                                       info->createEncoder(configuration)));
}

kivo::auto_ptr<DecoderBasic> AudioIo::makeDecoderForPayload(SessionOwner* owner, Session::Delays jitterDelays,
                                                            const CodecOptions& configuration,
                                                            kivo::string_ref payloadName) {
  const Rtp::Bridge::IAudioCodecInfo* info = codecByName(payloadName);
  if (!info) return {};
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> decoder = info->createDecoder(configuration);
  if (!decoder) return {};
  return kivo::auto_ptr<DecoderBasic>(new DecoderBasic(owner, info->clockRate, info->sampleRateFor(configuration),
                                                       jitterDelays, std::move(decoder)));
}

int32_t AudioIo::quantizeToAllBandwidths(double x) {
  int64_t best = std::numeric_limits<int64_t>::max();
  for (const int32_t r : classRates) {
    const int64_t samples = int64_t(std::floor(x * r));
    best = std::min(best, samples * 500 / r);
  }
  return int32_t(best);
}

void AudioIo::audioDataSinkWrite(int32_t sampleRate, const short* samples, int32_t count) {
  if (sampleRate <= 0 || count <= 0 || !samples) return;
  kivo::critical_section_lock guard(lock_);
  const std::pair<DispatcherMap*, kivo::auto_ptr<Resampler>*> classes[3] = {
      {&fullband_, &fullbandResampler_}, {&wideband_, &widebandResampler_}, {&narrowband_, &narrowbandResampler_}};
  for (int i = 0; i < 3; ++i) {
    auto [map, resampler] = classes[i];
    if (map->empty()) {
      resampler->reset();
      continue;
    }
    const Ratio r(classRates[i], sampleRate);
    const short* block = samples;
    int32_t n = count;
    if (r == Ratio(1, 1)) {
      resampler->reset();
    } else {
      if (!*resampler || (*resampler)->ratio() != r) resampler->reset(new Resampler(r));
      block = (*resampler)->convert(samples, count, n);
    }
    for (size_t j = map->size(); j-- > 0;) (*map)[j].dispatcher->audioDataSinkWrite(block, n);
  }
  // Conferences mix at the device rate.
  for (size_t j = groups_.size(); j-- > 0;) groups_[j]->audioDataSinkWrite(sampleRate, samples, count);
}

void AudioIo::audioDataSinkWriteDTMF(int32_t sampleRate, int8_t code, bool isEnd, int32_t size) {
  if (sampleRate <= 0) return;
  const int32_t fb = int32_t(int64_t(size) * 48000 / sampleRate);
  const int32_t wb = int32_t(int64_t(size) * 16000 / sampleRate);
  const int32_t nb = int32_t(int64_t(size) * 8000 / sampleRate);
  kivo::critical_section_lock guard(lock_);
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("Rtp::Private::AudioIo::audioDataSinkWriteDTMF");
    r.add_field("Code", int32_t(code));
    r.add_field("Is End", isEnd ? "Yes" : "No");
    r.add_field("Input Bandwidth", Rtp::audioBandwidthText(sampleRate).ref());
    r.add_field("Input Size", size);
    kivo::string sizes, counts;
    kivo::append_formatted(sizes, "NB: %{}\nWB: %{}\nFB: %{}", nb, wb, fb);
    kivo::append_formatted(counts, "NB: %{}\nWB: %{}\nFB: %{}\nGr: %{}", int32_t(narrowband_.size()),
                           int32_t(wideband_.size()), int32_t(fullband_.size()), int32_t(groups_.size()));
    r.add_field("Output Size", sizes.ref());
    r.add_field("Output Counts", counts.ref());
  }
  for (size_t j = fullband_.size(); j-- > 0;) fullband_[j].dispatcher->audioDataSinkWriteDTMF(code, isEnd, fb);
  for (size_t j = wideband_.size(); j-- > 0;) wideband_[j].dispatcher->audioDataSinkWriteDTMF(code, isEnd, wb);
  for (size_t j = narrowband_.size(); j-- > 0;) narrowband_[j].dispatcher->audioDataSinkWriteDTMF(code, isEnd, nb);
  for (size_t j = groups_.size(); j-- > 0;) groups_[j]->audioDataSinkWriteDTMF(sampleRate, code, isEnd, size);
}

int32_t AudioIo::accumulate(int32_t sampleRate, int32_t* sums, short* scratch, int32_t count, int32_t minimum,
                            ntp_timestamp time) {
  std::fill_n(sums, count, 0);
  int32_t largest = 0;
  {
    kivo::critical_section_lock guard(lock_);
    for (size_t i = sessions_.size(); i-- > 0;) {
      const int32_t k = std::clamp(sessions_[i]->audioDataSourceRead(sampleRate, scratch, count, minimum, time), 0, count);
      for (int32_t j = 0; j < k; ++j) sums[j] += scratch[j];
      largest = std::max(largest, k);
    }
  }
  if (largest < minimum) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("AudioIo::audioDataReadAccumulate\nNot Enough Data.");
      r.add_field("Min Size", minimum);
      r.add_field("Max Read", largest);
    }
  }
  // The shortfall is silence (the sums were zeroed).
  return std::min(std::max(largest, minimum), count);
}

int32_t AudioIo::audioDataSourceRead(int32_t sampleRate, short* buffer, int32_t count, int32_t minimum,
                                     ntp_timestamp time) {
  if (count <= 0 || !buffer || sampleRate <= 0) return 0;
  largestRequest_ = std::max(largestRequest_, count);
  // Serve first what the FIFO holds ready.
  const int32_t k = std::min(ready_ - read_, count);
  std::copy_n(fifo_.begin() + read_, k, buffer);
  read_ += k;
  const int32_t need = count - k;
  if (read_ != 0) {
    std::copy(fifo_.begin() + read_, fifo_.begin() + write_, fifo_.begin());
    ready_ -= read_;
    write_ -= read_;
    read_ = 0;
  }
  growTo(accumulator_, size_t(count));
  growTo(fifo_, size_t(write_ + count));
  const int32_t m = accumulate(sampleRate, accumulator_.data(), fifo_.data() + write_, count, minimum, time);
  for (int32_t i = 0; i < m; ++i) fifo_[size_t(write_ + i)] = short(std::clamp(accumulator_[size_t(i)], -32768, 32767));
  write_ += m;
  {
    kivo::critical_section_lock guard(lock_);
    if (!subtractor_) {
      ready_ = write_;
      warmUp_ = false;
    } else {
      if (sampleRate != subtractorRate_) {
        subtractorRate_ = sampleRate;
        subtractor_.reset(new kivo::dsp::spectral_noise_subtractor3(sampleRate));
      }
      const int32_t f = subtractor_->frame_length();
      const int32_t whole = write_ - write_ % f;
      warmUp_ = warmUp_ ? whole < 3 * largestRequest_ : whole < need;
      if (!warmUp_)
        while (ready_ + f <= write_) {
          subtractor_->process(fifo_.data() + ready_);
          ready_ += f;
        }
    }
  }
  int32_t more = 0;
  if (!warmUp_) {
    more = std::min(need, ready_ - read_);
    std::copy_n(fifo_.begin() + read_, more, buffer + k);
    read_ += more;
  } else {
    std::fill_n(buffer + k, need, short(0));
    more = need;
  }
  publishPlayoutTiming();
  return k + more;
}

void AudioIo::publishPlayoutTiming() {
  const ntp_timestamp now = kivo::time::to_ntp(kivo::time::now_utc());
  kivo::critical_section_lock guard(lock_);
  for (size_t i = sessions_.size(); i-- > 0;) {
    const PlayoutTiming t = sessions_[i]->playoutTiming();
    if (!t.valid) continue;
    SessionOwner* owner = sessions_[i]->owner();
    if (owner->anchor == nullptr) continue;
    kivo::critical_section_lock anchorGuard(*owner->anchorLock);
    *owner->anchor = {true, t.rtpTimestamp, now, t.ntp};
  }
}

void AudioIo::audioDataSourceReset() {
  kivo::critical_section_lock guard(lock_);
  for (size_t i = sessions_.size(); i-- > 0;) sessions_[i]->resetDecoder();
}

void AudioIo::addGroup(Session::Group* group) {
  kivo::critical_section_lock guard(lock_);
  groups_.push_back(group);
}

void AudioIo::removeGroup(Session::Group* group) {
  kivo::critical_section_lock guard(lock_);
  groups_.erase(std::remove(groups_.begin(), groups_.end(), group), groups_.end());
}

int32_t AudioIo::groupCount() {
  kivo::critical_section_lock guard(lock_);
  return int32_t(groups_.size());
}

int32_t AudioIo::sessionCount() {
  kivo::critical_section_lock guard(lock_);
  return int32_t(sessions_.size());
}

int32_t AudioIo::dispatcherCount() {
  kivo::critical_section_lock guard(lock_);
  return int32_t(narrowband_.size() + wideband_.size() + fullband_.size());
}

int32_t AudioIo::optimalBandwidth() {
  kivo::critical_section_lock guard(lock_);
  return optimalBandwidth_;
}

bool AudioIo::hasHandle() {
  kivo::critical_section_lock guard(lock_);
  return bool(handle_);
}

bool AudioIo::noiseSubtraction() {
  kivo::critical_section_lock guard(lock_);
  return bool(subtractor_);
}

}  // namespace Rtp::Private::AudioIo
