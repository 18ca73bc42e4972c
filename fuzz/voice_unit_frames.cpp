// fuzz-label: s22
// link: trellum
// Device exchanges of any shape through the voice unit's frame processing:
// channel counts, sample widths, rates, exchange sizes and feeder answers
// come from the input, with and without the enhancement chain.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "VoiceUnitBase.h"

namespace {

class Unit : public VoiceUnitBase {
 public:
  Unit()
      : VoiceUnitBase(kivo::auto_ptr<DeviceConfig>(new DeviceConfig(Capture)),
                      kivo::auto_ptr<DeviceConfig>(new DeviceConfig(Render))) {}
  void setMode(AudioMode m) {
    changeMode(m);
    applyPendingMode();
  }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t word() { return uint16_t(byte() | byte() << 8); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  Reader in{data, size};
  static const uint32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};
  Unit unit;
  const uint8_t flags = in.byte();
  for (VoiceUnitBase::Direction d : {VoiceUnitBase::Capture, VoiceUnitBase::Render}) {
    VoiceUnitBase::DeviceConfig& r = unit.record(d);
    r.ChannelCount = 1 + in.byte() % 8;
    r.DeviceSampleRate = rates[in.byte() % 8];
    r.BitsPerSample = in.byte() % 2 ? 32 : 16;
    r.Gain = int8_t(in.byte()) % 10;
    r.IsIoShallow = flags & 8;
  }
  VoiceUnitBase::SystemConfig& c = unit.systemConfig();
  c.BypassEnhancements = flags & 1;
  c.BnaCapture = flags & 2 ? int32_t(in.byte() % 5) - 1 : -1;
  c.BnaRender = flags & 2 ? int32_t(in.byte() % 5) - 1 : -1;
  c.AecMode = flags & 4 ? int32_t(in.byte() % 5) : -1;
  c.AecType = WebRTC::AecType(int32_t(in.byte() % 3));
  c.UseSystemSampleRate = flags & 16;
  c.UseBNAFirst = flags & 32;
  unit.setMode(VoiceUnitBase::Call);
  unit.configure();
  for (VoiceUnitBase::Direction d : {VoiceUnitBase::Capture, VoiceUnitBase::Render}) {
    VoiceUnitBase::DeviceConfig& r = unit.record(d);
    r.IoFrameSize = int32_t(r.DeviceSampleRate / 100);
    r.pending.init(uint16_t(r.IoFrameSize), uint8_t(r.BitsPerSample));
    r.renderOutput.init(uint16_t(r.IoFrameSize), uint8_t(r.BitsPerSample));
  }
  std::vector<int16_t> answers;
  unit.setProbe(VoiceUnitBase::RenderSourceProbe, Rtp::Bridge::AudioFeeder([&](short* s, int n, int) {
    const int a = answers.empty() ? n : answers.back();
    if (!answers.empty()) answers.pop_back();
    std::fill(s, s + n, short(a));
    return std::min(a, n);  // a feeder writes at most what it is asked for
  }));
  unit.setProbe(VoiceUnitBase::CaptureSendProbe, Rtp::Bridge::AudioFeeder([](short*, int n, int) { return n; }));
  std::vector<int16_t> buffer;
  while (in.n > 0) {
    const bool capture = in.byte() & 1;
    const int32_t frames = in.word() % 4096;
    VoiceUnitBase::DeviceConfig& r = unit.record(capture ? VoiceUnitBase::Capture : VoiceUnitBase::Render);
    buffer.assign(size_t(frames) * size_t(r.ChannelCount), 0);
    const size_t take = std::min(in.n / 2, buffer.size());
    if (take > 0) std::memcpy(buffer.data(), in.p, take * 2);
    in.p += take * 2;
    in.n -= take * 2;
    if (capture) {
      unit.ioCapture(r, buffer.data(), frames);
    } else {
      answers.push_back(int16_t(int8_t(in.byte())) * 16);
      unit.ioRender(r, buffer.data(), frames);
    }
  }
  return 0;
}
