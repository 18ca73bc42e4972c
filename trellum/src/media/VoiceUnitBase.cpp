// The voice unit: records, modes, configuration, starting and stopping the
// directions, probes and monitors.
#include "VoiceUnitBase.h"

#include <algorithm>
#include <sched.h>

#include <atomic>

#include "VoiceUnitEnvironment.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "platform/clock.h"

namespace {

std::atomic<VoiceUnitBase*> theUnit{nullptr};

const char* yesNo(bool b) { return b ? "Yes" : "No"; }

kivo::string pretty(const kivo::xml::tree& node) { return kivo::xml::tree::format(node, "pretty"); }

}  // namespace

// ---- small types

VoiceUnitMonitor::~VoiceUnitMonitor() = default;

void Softphone::AudioDevice::dump(kivo::xml::tree& node) const {
  node.attributes.set("id", id.ref());
  node.attributes.set("name", name.ref());
}

void VoiceUnitBase::SystemConfig::dump(kivo::xml::tree& node) const {
  node.name = kivo::stable_string(kivo::string_ref("SystemConfig"));
  auto& a = node.attributes;
  a["BnaCapture"].set(BnaCapture);
  a["BnaRender"].set(BnaRender);
  a.set("AecType", AecType.name());
  a["AecMode"].set(AecMode);
  a.set("BypassEnhancements", yesNo(BypassEnhancements));
  a["MsSoundCardI2OLatency"].set(MsSoundCardI2OLatency);
  a["InternalSampleRate"].set(InternalSampleRate);
  a.set("UseSystemSampleRate", yesNo(UseSystemSampleRate));
  a.set("AudioDebug", yesNo(AudioDebug));
  a.set("AudioClient2Features", yesNo(AudioClient2Features));
  a.set("Compare", yesNo(Compare));
  a["MulIoFrameSize"].set(MulIoFrameSize);
  a["AudioBufferTimeoutCapture"].set(AudioBufferTimeoutCapture);
  a["AudioBufferTimeoutRender"].set(AudioBufferTimeoutRender);
  a.set("AbstractMode", yesNo(AbstractMode));
  a.set("RealTiming", yesNo(RealTiming));
  a.set("UseBNAFirst", yesNo(UseBNAFirst));
  a.set("useAudioCategories", yesNo(useAudioCategories));
}

VoiceUnitBase::DeviceConfig::DeviceConfig(Direction d) : direction(d) {
  static const char* const names[StageCount] = {
      "IoLoop", "IoLoopCondition", "Io", "SamplesBuffer", "ProbeInput", "ProcessCaptureFrame", "Stats",
      "PaddedBufferIn", "Monitors", "ApplyEnhancementsCapture", "ProbeSend", "PaddedBufferOut", "ResamplerTo16k",
      "BnaPre", "Aec", "BnaPost", "Accumulate"};
  for (int32_t i = 0; i < StageCount; ++i) timing[i].name = names[i];
}

VoiceUnitBase::DeviceConfig::~DeviceConfig() = default;

void VoiceUnitBase::DeviceConfig::dump(kivo::xml::tree& node) const {
  node.name = kivo::stable_string(kivo::string_ref("DeviceConfig"));
  auto& a = node.attributes;
  a.set("IsMute", yesNo(IsMute));
  a["ChannelCount"].set(ChannelCount);
  a["DeviceSampleRate"].set(DeviceSampleRate);
  a["SampleRate"].set(SampleRate);
  a["BitsPerSample"].set(BitsPerSample);
  a["IoFrameSize"].set(IoFrameSize);
  a["Gain"].set(Gain);
  a.set("IsBnaActive", yesNo(bna && bna->hasSuppressor()));
  a.set("IsResamplerTo16kActive", yesNo(bool(resamplerTo16k)));
  a.set("IsResamplerFrom16kActive", yesNo(bool(resamplerFrom16k)));
  a["mPendingDataBufferSize"].set(pending.mSize);
  a.set("IsThreadActive", yesNo(threadActive.load()));
  a["ThreadCounter"].set(int32_t(ThreadCounter.load()));
  a.set("IsRunning", yesNo(IsRunning.load()));
  a.set("IsIoShallow", yesNo(IsIoShallow));
  Device.dump(node["Device"]);
  auto& s = node["Stats"].attributes;
  s["TimeTotal"].set(TimeTotal);
  s["TimeHandler"].set(TimeHandler);
  s["TimeOutside"].set(TimeOutside);
  s["Size"].set(Size);
  s["IoCount"].set(IoCount);
  s["FakeNews"].set(FakeNews);
  s["MinSampleSize"].set(MinSampleSize);
  s["MaxSampleSize"].set(MaxSampleSize);
  s["AecErrorCount"].set(AecErrorCount);
}

void VoiceUnitBase::DeviceConfig::histograms(kivo::array<TimingHistogram*>& list, bool loopOnly) {
  const int32_t n = loopOnly ? 3 : StageCount;
  for (int32_t i = 0; i < n; ++i) list.push_back(&timing[i]);
}

void VoiceUnitBase::DeviceConfig::resetHistograms() {
  for (auto& h : timing) h.reset();
}

// ---- names and modes

kivo::string_ref VoiceUnitBase::directionName(Direction d) {
  switch (d) {
    case Capture: return "Capture";
    case Render: return "Render";
    case Both: return "Capture&Render";
  }
  return "!!!";
}

kivo::string_ref VoiceUnitBase::modeName(int32_t mode) {
  static const char* const names[] = {"Idle", "Playback", "Ringtone", "Dtmf", "Record", "Call"};
  if (mode < 0 || mode > 5) return "!!!";
  return names[mode];
}

kivo::array<VoiceUnitBase::Direction> VoiceUnitBase::directionsForMode(int32_t mode) {
  switch (mode) {
    case Playback:
    case Ringtone:
    case Dtmf: return {Render};
    case Record: return {Capture};
    case Call: return {Capture, Render};
    default: return {};
  }
}

kivo::array<VoiceUnitBase::Direction> VoiceUnitBase::directionsForMode() const { return directionsForMode(mode_); }

// ---- life

VoiceUnitBase::VoiceUnitBase(kivo::auto_ptr<DeviceConfig> capture, kivo::auto_ptr<DeviceConfig> render)
    : capture_(std::move(capture)),
      render_(std::move(render)),
      resetManager_(kivo::callback<bool()>([this] { return reset(); })) {
  if (VoiceUnitEnvironment* env = VoiceUnitEnvironment::current())
    config_.AudioDebug = VoiceUnitEnvironment::isOn(env->preference("audioDebug"));
  theUnit.store(this);
}

VoiceUnitBase::~VoiceUnitBase() {
  // A device layer stops its threads first; these stops find nothing to do
  // unless it did not.
  stopCapture();
  stopRender();
  capture_->bna.reset();
  render_->bna.reset();
  aec_.reset();
  VoiceUnitBase* self = this;
  theUnit.compare_exchange_strong(self, nullptr);
  pendingMode_.reset();
  resetManager_.cancel();
  for (auto& p : probes_) {
    kivo::critical_section_lock g(p.lock);
    p.feeder = Rtp::Bridge::AudioFeeder();
  }
}

VoiceUnitBase* VoiceUnitBase::instance() { return theUnit.load(); }

// ---- base operations

bool VoiceUnitBase::reset() { return true; }
int VoiceUnitBase::muteEveryoneElse(bool) { return 0; }
int VoiceUnitBase::getVolume(Direction) { return 0; }
int VoiceUnitBase::setVolume(Direction, int) { return 0; }
int VoiceUnitBase::onDevicesChanged(kivo::string_ref) { return 0; }

void VoiceUnitBase::applyPendingMode() {
  if (pendingMode_) {
    mode_ = *pendingMode_;
    pendingMode_.reset();
  }
}

void VoiceUnitBase::configure() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    kivo::xml::tree node;
    config_.dump(node);
    r.append_message("VoiceUnitBase::configure");
    r.add_field("System Config", pretty(node));
  }
  if (mode_ == Call) {
    bool headset = false;
    if (VoiceUnitEnvironment* env = VoiceUnitEnvironment::current())
      headset = VoiceUnitEnvironment::isOn(env->preference("headsetIntegrationEnabled"));
    if (auto r = kivo::incident::report::info(KIVO_HERE); r.entry) {
      r.append_message("VoiceUnitBase::configure\n");
      r.add_field("HeadsetIntegrationEnabled", headset ? "true" : "false");
    }
  }
  for (Direction d : directionsForMode()) {
    DeviceConfig& rec = record(d);
    rec.SampleRate = config_.UseSystemSampleRate ? rec.DeviceSampleRate : config_.InternalSampleRate;
    if (config_.BypassEnhancements) {
      rec.bna.reset();
    } else {
      setupResamplers(rec);
      setupBna(rec);
    }
    if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
      kivo::xml::tree node;
      rec.dump(node);
      r.append_message("VoiceUnitBase::configure");
      r.add_field(d == Capture ? "Capture Device Config" : "Render Device Config", pretty(node));
    }
  }
  if (config_.BypassEnhancements) {
    kivo::critical_section_lock g(aecLock_);
    aec_.reset();
  } else {
    setupAec();
  }
}

float VoiceUnitBase::setGain(Direction d, float level) {
  const int32_t stored = int32_t(level);  // toward zero
  record(d).Gain = stored;
  return float(stored);
}

void VoiceUnitBase::start(Direction d, bool shallow) {
  switch (d) {
    case Capture: startCapture(shallow); break;
    case Render: startRender(shallow); break;
    case Both:
      if (startCapture(shallow)) startRender(shallow);
      break;
  }
}

void VoiceUnitBase::stop(Direction d) {
  switch (d) {
    case Capture: stopCapture(); break;
    case Render: stopRender(); break;
    case Both:
      if (stopCapture()) stopRender();
      break;
  }
}

bool VoiceUnitBase::startCapture(bool shallow) { return startDirection(*capture_, Capture, shallow); }
bool VoiceUnitBase::startRender(bool shallow) { return startDirection(*render_, Render, shallow); }
bool VoiceUnitBase::stopCapture() { return stopDirection(*capture_, Capture); }
bool VoiceUnitBase::stopRender() { return stopDirection(*render_, Render); }

bool VoiceUnitBase::startDirection(DeviceConfig& rec, Direction d, bool shallow) {
  if (rec.IsRunning.load()) return true;
  rec.IsIoShallow = shallow;
  // Running before the thread exists: a stop that follows at once ends the
  // loop instead of missing it.
  rec.IsRunning.store(true);
  rec.loopEnded.reset();
  if (!rec.thread.is_null()) rec.thread.close();
  rec.threadActive.store(true);
  try {
    rec.thread = kivo::thread::try_begin([this, &rec, d] {
      ioLoop(d);
      rec.loopEnded.set();
    });
  } catch (const kivo::exception& e) {
    rec.IsRunning.store(false);
    rec.threadActive.store(false);
    rec.loopEnded.set();
    if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry) {
      r.append_message("VoiceUnitBase::start");
      r.add_field("Direction", directionName(d));
      r.add_field("What", e.what_text());
    }
    return false;
  }
  return true;
}

bool VoiceUnitBase::stopDirection(DeviceConfig& rec, Direction d) {
  if (rec.thread.is_null()) return true;
  rec.IsRunning.store(false);
  wakeIoLoop(d);
  kivo::thread::handle h = std::move(rec.thread);
  rec.threadActive.store(false);
  // The loop leaves within one iteration; one that does not within 2 s is
  // left to end on its own rather than hang the engine loop.
  if (rec.loopEnded.wait(2000)) {
    h.wait();
  } else {
    if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry) {
      r.append_message("VoiceUnitBase::stop - IO thread did not end within 2 s, detached");
      r.add_field("Direction", directionName(d));
    }
    h.close();
  }
  return true;
}

void VoiceUnitBase::wakeIoLoop(Direction) {}

bool VoiceUnitBase::ioLoopCondition(Direction d) {
  const Direction other = d == Capture ? Render : Capture;
  while (lastServed_.load() == d && record(other).IsRunning.load()) sched_yield();  // Sleep(0)
  lastServed_.store(d);
  return !record(d).IsRunning.load();
}

// ---- modes and settings

void VoiceUnitBase::changeMode(AudioMode desired) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("VoiceUnitBase::changeMode");
    r.add_field("New AudioMode", modeName(desired));
  }
  pendingMode_ = desired;
  const int32_t kind = (desired == Idle && mode_ == Dtmf) ? 2 : 1;
  resetManager_.reset(kind);
}

kivo::string VoiceUnitBase::desiredDeviceId(Direction d) {
  VoiceUnitEnvironment* env = VoiceUnitEnvironment::current();
  if (!env) return kivo::string();
  if (d == Capture) return env->preference("preferredInputDeviceUid");
  if (mode_ == Ringtone && !env->hasLiveCall()) return env->preference("preferredRingtoneDeviceUid");
  return env->preference("preferredOutputDeviceUid");
}

void VoiceUnitBase::applySettings(const Settings& s) {
  config_.AudioDebug = s.AudioDebug;
  config_.AudioClient2Features = s.AudioClient2Features;
  config_.MsSoundCardI2OLatency = s.MsSoundCardI2OLatency;
  config_.BnaCapture = s.BnaCapture;
  config_.BnaRender = s.BnaRender;
  config_.AecType = s.AecType;
  config_.AecMode = s.AecMode;
  config_.UseSystemSampleRate = s.UseSystemSampleRate;
  config_.UseBNAFirst = s.UseBNAFirst;
  config_.useAudioCategories = s.useAudioCategories;
  config_.BypassEnhancements = s.BypassEnhancements;
  config_.AudioBufferTimeoutCapture = s.AudioBufferTimeoutCapture;
  config_.AudioBufferTimeoutRender = s.AudioBufferTimeoutRender;
  capture_->Gain = s.captureGain;
  render_->Gain = s.renderGain;
}

bool VoiceUnitBase::settingsRequireReset(const Settings& s) const {
  return s.AudioDebug != config_.AudioDebug || s.AudioClient2Features != config_.AudioClient2Features ||
         s.useAudioCategories != config_.useAudioCategories ||
         s.MsSoundCardI2OLatency != config_.MsSoundCardI2OLatency || s.BnaCapture != config_.BnaCapture ||
         s.BnaRender != config_.BnaRender || s.AecType.value() != config_.AecType.value() ||
         s.AecMode != config_.AecMode || s.UseSystemSampleRate != config_.UseSystemSampleRate;
}

bool VoiceUnitBase::hasEnhancements(const DeviceConfig& rec) const {
  if (config_.BypassEnhancements) return false;
  return aec_ || rec.bna;
}

// ---- probes and monitors

void VoiceUnitBase::setProbe(int32_t index, Rtp::Bridge::AudioFeeder feeder) {
  if (index < 0 || index > 3) return;
  Rtp::Bridge::AudioFeeder old;
  {
    kivo::critical_section_lock g(probes_[index].lock);
    old = std::move(probes_[index].feeder);
    probes_[index].feeder = std::move(feeder);
  }
}

void VoiceUnitBase::addMonitor(VoiceUnitMonitor* m) {
  kivo::critical_section_lock g(monitorLock_);
  auto* at = std::lower_bound(monitors_.begin(), monitors_.end(), m);
  if (at != monitors_.end() && *at == m) return;
  monitors_.insert(int32_t(at - monitors_.begin()), m);
}

void VoiceUnitBase::removeMonitor(VoiceUnitMonitor* m) {
  kivo::critical_section_lock g(monitorLock_);
  auto* at = std::lower_bound(monitors_.begin(), monitors_.end(), m);
  if (at != monitors_.end() && *at == m) monitors_.erase(int32_t(at - monitors_.begin()));
}

bool VoiceUnitBase::notifyMonitors(Direction d, const int16_t* samples, int32_t count) {
  const uint32_t rate = record(d).SampleRate;
  bool silence = false;
  kivo::critical_section_lock g(monitorLock_);
  for (VoiceUnitMonitor* m : monitors_) {
    int32_t result = 0;
    if (d == Capture)
      m->onCaptureFrame(rate, samples, count, result);
    else
      m->onRenderFrame(rate, samples, count, result);
    if (result == 1) silence = true;
  }
  return silence;
}

int64_t VoiceUnitBase::nowMicroseconds() {
  const int64_t c = platform::performance_counter(), f = platform::performance_frequency();
  return int64_t((__int128)c * 1000000 / f);
}
