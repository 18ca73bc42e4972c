// Conference groups: one sum per captured block, mix minus per member.
#include <algorithm>
#include <atomic>

#include "RtpText.h"
#include "Rtp_Audio.h"
#include "kivo_format.h"
#include "kivo_incident.h"

namespace Rtp::Private::AudioIo {

namespace {

using Ratio = kivo::math::ratio;

kivo::string mixRatioText(Ratio r) {
  kivo::string s;
  r.to_string(s);
  return s;
}

template <class V>
void growAtLeast(V& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

short clampSample(int32_t v) { return short(std::clamp(v, -32768, 32767)); }

// About a second of audio: 8192 samples up to 8 kHz, 16384 up to 16 kHz,
// 65536 above.
uint32_t ringCapacityFor(int32_t bandwidth) {
  return bandwidth <= 8000 ? 1u << 13 : bandwidth <= 16000 ? 1u << 14 : 1u << 16;
}

// What a member that ran dry must have buffered before it is mixed again.
uint32_t rejoinThresholdFor(int32_t bandwidth) { return bandwidth <= 8000 ? 256 : bandwidth <= 16000 ? 512 : 2048; }

std::atomic<uint32_t> nextGroupNumber{1};

}  // namespace


// One member: its encoder for the mix it hears, and a ring of the audio it
// contributes, written by the render thread and read by the capture thread.
class Session::Group::SessionInfo {
 public:
  SessionInfo(Session* s, AudioIo* audioIo) : session(s) {
    const Rtp::Bridge::IAudioCodecInfo* info = audioIo->codecByName(s->sinkPayloadName_);
    encoderBandwidth = info ? info->sampleRateFor(s->configuration_) : 8000;
    encoder = audioIo->makeEncoderForPayload(s->configuration_, s->sinkPayloadName_,
                                             static_cast<GroupPayloadSink*>(s));
    incomingBandwidth = encoderBandwidth;
    resetRing(incomingBandwidth);
  }

  uint32_t capacity() const { return mask + 1; }
  uint32_t available() const { return std::min(capacity(), write - read); }

  void resetRing(int32_t bandwidth) {
    ring.assign(ringCapacityFor(bandwidth), 0);
    mask = uint32_t(ring.size()) - 1;
    read = write = 0;
  }

  // A writer that lapped the reader has overwritten the oldest samples.
  void catchUp() {
    if (write - read > capacity()) read = write - capacity();
  }

  // Takes n samples out of the ring; what it lacks is silence.
  void consume(short* out, int32_t n) {
    catchUp();
    for (int32_t i = 0; i < n; ++i) out[i] = read != write ? ring[read++ & mask] : short(0);
  }

  void accumulateIncomingData(int32_t mixingRate, std::vector<int32_t>& accumulator, int32_t n,
                              std::vector<short>& scratch) {
    if (underrun) return;
    if (mixingRate == incomingBandwidth) {
      // Peek only: the member's own write step consumes the same samples.
      catchUp();
      uint32_t j = read;
      for (int32_t i = 0; i < n && j != write; ++i, ++j) accumulator[size_t(i)] += ring[j & mask];
      return;
    }
    const Ratio required(mixingRate, incomingBandwidth);
    if (mixing->ratio() != required) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, session->owner_->logContext); r.entry) {
        r.append_message(
            "Rtp::Private::AudioIo::Session::Group::SessionInfo::accumulateIncomingData\n"
            "Mixing resampler change required.");
        r.add_field("Current Bandwidth", Rtp::audioBandwidthText(incomingBandwidth).ref());
        r.add_field("Mixing Bandwidth", Rtp::audioBandwidthText(mixingRate).ref());
        r.add_field("Current Resampling Ratio", mixRatioText(mixing->ratio()).ref());
        r.add_field("Required Resampling Ratio", mixRatioText(required).ref());
      }
      mixing = kivo::dsp::sample_rate_converter::create(required);
    }
    const int32_t m = std::max(mixing->input_length(n), 0);
    growAtLeast(mixingBuffer, size_t(n));
    growAtLeast(scratch, size_t(m));
    consume(scratch.data(), m);
    const int32_t produced = mixing->process(kivo::array_ref<int16_t>(mixingBuffer.data(), n),
                                             kivo::array_const_ref<int16_t>(scratch.data(), m));
    // A converter still filling its history delivers fewer: the rest is silence.
    std::fill(mixingBuffer.begin() + std::clamp(produced, 0, n), mixingBuffer.begin() + n, short(0));
    for (int32_t i = 0; i < n; ++i) accumulator[size_t(i)] += mixingBuffer[size_t(i)];
  }

  void audioDataSinkWrite(int32_t mixingRate, const std::vector<int32_t>& accumulator, int32_t n,
                          std::vector<short>& scratch) {
    if (!encoder) return;
    growAtLeast(scratch, size_t(n));
    if (underrun) {
      // Its own audio is not in the sum: the member hears everything.
      for (int32_t i = 0; i < n; ++i) scratch[size_t(i)] = clampSample(accumulator[size_t(i)]);
    } else {
      if (mixingRate == incomingBandwidth) {
        consume(scratch.data(), n);
        for (int32_t i = 0; i < n; ++i)
          scratch[size_t(i)] = clampSample(accumulator[size_t(i)] - scratch[size_t(i)]);
      } else {
        for (int32_t i = 0; i < n; ++i)
          scratch[size_t(i)] = clampSample(accumulator[size_t(i)] - mixingBuffer[size_t(i)]);
      }
      // Only the render side clears the flag, once a cushion is buffered.
      underrun = available() == 0;
    }
    if (encoderBandwidth == mixingRate) {
      encodingResampler.reset();
      encoder->audioDataSinkWrite(encoderBandwidth, scratch.data(), n);
      return;
    }
    const Ratio required(encoderBandwidth, mixingRate);
    if (!encodingResampler || encodingResampler->ratio() != required) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, session->owner_->logContext); r.entry) {
        r.append_message(
            "Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWrite\n"
            "Encoding resampler change required.");
        r.add_field("Current Bandwidth", Rtp::audioBandwidthText(mixingRate).ref());
        r.add_field("Encoder Bandwidth", Rtp::audioBandwidthText(encoderBandwidth).ref());
        r.add_field("Current Resampling Ratio",
                    mixRatioText(encodingResampler ? encodingResampler->ratio() : Ratio(1, 1)).ref());
        r.add_field("Required Resampling Ratio", mixRatioText(required).ref());
      }
      encodingResampler.reset(new Resampler(required));
    }
    int32_t converted = 0;
    const short* out = encodingResampler->convert(scratch.data(), n, converted);
    encoder->audioDataSinkWrite(encoderBandwidth, out, converted);
  }

  void audioDataSinkWriteDTMF(int32_t mixingRate, int8_t code, bool isEnd, int32_t size) {
    if (!encoder) {
      if (auto r = kivo::incident::report::warning(KIVO_HERE, session->owner_->logContext); r.entry) {
        r.append_message(
            "Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWriteDTMF\nIgnoring DTMF event.");
        r.add_field("Reason", "Encoder is not available.");
        r.add_field("Code", int32_t(code));
        r.add_field("Is End", isEnd ? "Yes" : "No");
        r.add_field("Input Bandwidth", Rtp::audioBandwidthText(mixingRate).ref());
        r.add_field("Input Size", size);
      }
      return;
    }
    if (!underrun) {
      if (mixingRate == incomingBandwidth) {
        catchUp();
        if (uint32_t(std::max(size, 0)) < available())
          read += uint32_t(size);
        else
          read = write = 0;
      }
      underrun = available() == 0;
    }
    const int32_t encoderSize =
        mixingRate != encoderBandwidth ? int32_t(int64_t(size) * encoderBandwidth / mixingRate) : size;
    if (auto r = kivo::incident::report::debug(KIVO_HERE, session->owner_->logContext); r.entry) {
      r.append_message("Rtp::Private::AudioIo::Session::Group::SessionInfo::audioDataSinkWriteDTMF");
      r.add_field("Code", int32_t(code));
      r.add_field("Is End", isEnd ? "Yes" : "No");
      r.add_field("Input Bandwidth", Rtp::audioBandwidthText(mixingRate).ref());
      r.add_field("Input Size", size);
      r.add_field("Encoder Bandwidth", Rtp::audioBandwidthText(encoderBandwidth).ref());
      r.add_field("Encoder Size", encoderSize);
    }
    encoder->audioDataSinkWriteDTMF(encoderBandwidth, code, isEnd, encoderSize);
  }

  void writeIncomingData(int32_t rate, const short* block, int32_t count) {
    if (rate != incomingBandwidth) {
      // Keep the member's delay: what was buffered, as silence at the new rate.
      const int64_t pending = int64_t(rate) * available() / incomingBandwidth;
      resetRing(rate);
      incomingBandwidth = rate;
      for (int64_t i = 0; i < pending; ++i) ring[write++ & mask] = 0;
    }
    for (int32_t i = 0; i < count; ++i) ring[write++ & mask] = block[i];
    if (underrun && available() >= rejoinThresholdFor(incomingBandwidth)) underrun = false;
  }

  Session* session;
  int32_t encoderBandwidth = 8000;
  kivo::auto_ptr<EncoderBasic> encoder;
  kivo::auto_ptr<Resampler> encodingResampler;
  int32_t incomingBandwidth = 8000;
  std::vector<short> ring;
  uint32_t mask = 0;
  uint32_t read = 0;
  uint32_t write = 0;
  kivo::dsp::sample_rate_converter mixing;
  std::vector<short> mixingBuffer;
  bool underrun = true;
};

Session::Group::Group(AudioIo* audioIo) : audioIo_(audioIo) {
  kivo::append_formatted(tag_, "AudioGroup[%{}]", nextGroupNumber.fetch_add(1, std::memory_order_relaxed));
  members_.reserve(2);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry)
    r.append_message("AudioIo::Session::Group::Group");
  audioIo_->addGroup(this);
}

Session::Group::~Group() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry)
    r.append_message("AudioIo::Session::Group::~Group");
  // After this no device thread reaches the group.
  audioIo_->removeGroup(this);
}

void Session::Group::activate(bool active) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message("AudioIo::Session::Group::activate");
    r.add_field("Activate", active ? "Yes" : "No");
  }
  kivo::critical_section_lock guard(lock_);
  active_ = active;
}

bool Session::Group::isActive() {
  kivo::critical_section_lock guard(lock_);
  return active_;
}

int32_t Session::Group::memberCount() {
  kivo::critical_section_lock guard(lock_);
  return int32_t(members_.size());
}

void Session::Group::add(Session* session) {
  auto member = std::make_unique<SessionInfo>(session, audioIo_);
  int32_t count;
  {
    kivo::critical_section_lock guard(lock_);
    members_.push_back(std::move(member));
    count = int32_t(members_.size());
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message("AudioIo::Session::Group::add");
    r.add_field("Added Session", session->owner_->logContext.ref());
    r.add_field("Session Count", count);
  }
}

void Session::Group::remove(Session* session) {
  kivo::shared_ptr<Group> group;
  {
    kivo::critical_section_lock guard(session->lock_);
    group = std::move(session->group_);
  }
  if (!group) return;
  std::vector<std::unique_ptr<SessionInfo>> removed;
  Session* last = nullptr;
  int32_t left;
  {
    kivo::critical_section_lock guard(group->lock_);
    auto& members = group->members_;
    for (auto it = members.begin(); it != members.end();) {
      if ((*it)->session == session) {
        removed.push_back(std::move(*it));
        it = members.erase(it);
      } else {
        ++it;
      }
    }
    left = int32_t(members.size());
    if (left == 1) last = members[0]->session;
  }
  removed.clear();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, group->tag_); r.entry) {
    r.append_message("AudioIo::Session::Group::remove");
    r.add_field("Removed Session", session->owner_->logContext.ref());
    r.add_field("Session Count", left);
  }
  // A conference of one is no conference.
  if (last) remove(last);
  // The mode follows the group reference: InGroup becomes Normal again,
  // music on hold and ring-back tone stay.
  session->applyMode();
}

void Session::Group::audioDataSinkWrite(int32_t rate, const short* block, int32_t count) {
  if (count <= 0 || !block) return;
  const size_t n = size_t(count);
  growAtLeast(accumulator_, n);
  growAtLeast(scratch_, n);
  bool active;
  {
    kivo::critical_section_lock guard(lock_);
    active = active_;
  }
  for (size_t i = 0; i < n; ++i) accumulator_[i] = active ? block[i] : 0;
  kivo::critical_section_lock guard(lock_);
  for (size_t i = members_.size(); i-- > 0;) members_[i]->accumulateIncomingData(rate, accumulator_, count, scratch_);
  for (size_t i = members_.size(); i-- > 0;) members_[i]->audioDataSinkWrite(rate, accumulator_, count, scratch_);
}

void Session::Group::audioDataSinkWriteDTMF(int32_t rate, int8_t code, bool isEnd, int32_t size) {
  const int32_t n = std::max(size, 0);
  growAtLeast(accumulator_, size_t(n));
  growAtLeast(scratch_, size_t(n));
  std::fill_n(accumulator_.begin(), n, 0);
  kivo::critical_section_lock guard(lock_);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message("Rtp::Private::AudioIo::Session::Group::audioDataSinkWriteDTMF");
    if (!active_) {
      r.append_message("\nIgnoring DTMF event.");
      r.add_field("Reason", "The group is not active.");
    }
    r.add_field("Code", int32_t(code));
    r.add_field("Is End", isEnd ? "Yes" : "No");
    r.add_field("Bandwidth", Rtp::audioBandwidthText(rate).ref());
    r.add_field("Size", size);
    r.add_field("Session Count", int32_t(members_.size()));
  }
  for (size_t i = members_.size(); i-- > 0;) members_[i]->accumulateIncomingData(rate, accumulator_, n, scratch_);
  if (active_) {
    for (size_t i = members_.size(); i-- > 0;) members_[i]->audioDataSinkWriteDTMF(rate, code, isEnd, size);
  } else {
    // The members keep hearing each other through the key press.
    for (size_t i = members_.size(); i-- > 0;) members_[i]->audioDataSinkWrite(rate, accumulator_, n, scratch_);
  }
}

void Session::Group::writeIncomingData(Session* session, int32_t rate, const short* block, int32_t count) {
  if (rate <= 0) return;
  kivo::critical_section_lock guard(lock_);
  for (auto& m : members_)
    if (m->session == session) {
      m->writeIncomingData(rate, block, std::max(count, 0));
      return;
    }
}

}  // namespace Rtp::Private::AudioIo
