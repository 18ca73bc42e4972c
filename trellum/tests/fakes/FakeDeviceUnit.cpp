#include "FakeDeviceUnit.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {
kivo::auto_ptr<VoiceUnitBase::DeviceConfig> makeRecord(VoiceUnitBase::Direction d, const FakeDeviceUnit::Format& f) {
  kivo::auto_ptr<VoiceUnitBase::DeviceConfig> r(new VoiceUnitBase::DeviceConfig(d));
  r->DeviceSampleRate = f.rate;
  r->SampleRate = f.rate;
  r->ChannelCount = f.channels;
  r->BitsPerSample = f.bits;
  r->Device.id = d == VoiceUnitBase::Capture ? "fake-input" : "fake-output";
  r->Device.name = d == VoiceUnitBase::Capture ? "Fake microphone" : "Fake speaker";
  return r;
}
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
}  // namespace

FakeDeviceUnit::FakeDeviceUnit(Format capture, Format render)
    : VoiceUnitBase(makeRecord(Capture, capture), makeRecord(Render, render)) {}

FakeDeviceUnit::~FakeDeviceUnit() {
  stopCapture();
  stopRender();
}

void FakeDeviceUnit::setCaptureScript(std::function<int16_t(int64_t, int32_t)> script) { script_ = std::move(script); }

bool FakeDeviceUnit::readWav(const std::string& path, std::vector<int16_t>& samples, uint32_t& rate, int32_t& channels) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
  size_t at = 12;
  bool fmt = false;
  while (at + 8 <= b.size()) {
    const uint32_t size = le32(&b[at + 4]);
    const unsigned char* body = &b[at + 8];
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16) {
      if (le16(body) != 1 || le16(body + 14) != 16) return false;
      channels = le16(body + 2);
      rate = le32(body + 4);
      fmt = true;
    } else if (std::memcmp(&b[at], "data", 4) == 0 && fmt) {
      const size_t n = std::min<size_t>(size, b.size() - at - 8) / 2;
      samples.resize(n);
      std::memcpy(samples.data(), body, n * 2);
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

bool FakeDeviceUnit::loadCaptureWav(const std::string& path) {
  uint32_t rate = 0;
  int32_t channels = 0;
  if (!readWav(path, wav_, rate, channels)) return false;
  wavChannels_ = channels;
  script_ = [this](int64_t frame, int32_t channel) -> int16_t {
    const int64_t i = frame * wavChannels_ + std::min(channel, wavChannels_ - 1);
    return i < int64_t(wav_.size()) ? wav_[size_t(i)] : int16_t(0);
  };
  return true;
}

bool FakeDeviceUnit::reset() {
  ++resetCount;
  if (!resetResult) return false;
  applyPendingMode();
  stop(Both);
  configure();
  if (currentMode() == Call && systemConfig().AudioDebug && !diagnosticsActive()) initializeDiagnostic();
  if (currentMode() != Call && diagnosticsActive()) finishDiagnostic();
  for (Direction d : directionsForMode()) start(d, false);
  if (mOnStartCallback) mOnStartCallback();
  return true;
}

bool FakeDeviceUnit::ioLoopCondition(Direction d) {
  std::unique_lock<std::mutex> g(m_);
  Pace& p = pace_[d];
  p.idle = true;
  cv_.notify_all();
  cv_.wait(g, [&] { return !record(d).IsRunning.load() || p.budget > 0; });
  if (!record(d).IsRunning.load()) return true;
  p.idle = false;
  --p.budget;
  return false;
}

void FakeDeviceUnit::wakeIoLoop(Direction) {
  std::lock_guard<std::mutex> g(m_);
  cv_.notify_all();
}

void FakeDeviceUnit::run(int32_t exchanges) {
  std::unique_lock<std::mutex> g(m_);
  for (Direction d : {Capture, Render})
    if (record(d).IsRunning.load()) pace_[d].budget += exchanges;
  cv_.notify_all();
  cv_.wait(g, [&] {
    for (Direction d : {Capture, Render}) {
      if (!record(d).IsRunning.load()) continue;
      if (pace_[d].budget > 0 || !pace_[d].idle) return false;
    }
    return true;
  });
}

void FakeDeviceUnit::ioCapture(DeviceConfig& rec, int16_t*, int32_t) {
  const int32_t frames = exchangeFrames_ > 0 ? exchangeFrames_ : rec.IoFrameSize;
  const int32_t c = rec.ChannelCount;
  capture_buffer_.assign(size_t(frames) * size_t(c), 0);
  if (script_)
    for (int32_t i = 0; i < frames; ++i)
      for (int32_t ch = 0; ch < c; ++ch) capture_buffer_[size_t(i * c + ch)] = script_(captured_ + i, ch);
  captured_ += frames;
  VoiceUnitBase::ioCapture(rec, capture_buffer_.data(), frames);
}

int32_t FakeDeviceUnit::ioRender(DeviceConfig& rec, int16_t*, int32_t) {
  const int32_t frames = rec.IoFrameSize;
  render_buffer_.assign(size_t(frames) * size_t(rec.ChannelCount), 0);
  const int32_t n = VoiceUnitBase::ioRender(rec, render_buffer_.data(), frames);
  std::lock_guard<std::mutex> g(renderedLock_);
  rendered_.insert(rendered_.end(), render_buffer_.begin(), render_buffer_.begin() + size_t(n) * size_t(rec.ChannelCount));
  return n;
}

std::vector<int16_t> FakeDeviceUnit::rendered() {
  std::lock_guard<std::mutex> g(renderedLock_);
  return rendered_;
}

void FakeDeviceUnit::clearRendered() {
  std::lock_guard<std::mutex> g(renderedLock_);
  rendered_.clear();
}

bool FakeDeviceUnit::saveRenderedWav(const std::string& path) {
  std::vector<int16_t> r = rendered();
  const DeviceConfig& rec = record(Render);
  return VoiceUnitDiagnostics::writeWavFile(kivo::string_ref(path.c_str()), r.data(), int32_t(rec.DeviceSampleRate),
                                            int64_t(r.size()), rec.ChannelCount) == 0;
}
