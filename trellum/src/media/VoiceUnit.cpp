// The real-time core of the voice unit: the IO loop of each direction, the
// capture path from the device buffer to the send feed, the render path
// from the feeder to the device buffer, the frame accumulator, the gain
// levels and the timing statistics.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "VoiceUnitBase.h"
#include "kivo_exception.h"
#include "kivo_format.h"
#include "kivo_incident.h"

// ---- FramePaddedBuffer

void FramePaddedBuffer::init(uint16_t frameSize, uint8_t bitsPerSample) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("FramePaddedBuffer::init");
    r.add_field("frameSize", int32_t(frameSize));
    r.add_field("bitsPerSample", int32_t(bitsPerSample));
  }
  mPosition = 0;
  mFrameSize = frameSize;
  mSize = 4 * uint64_t(frameSize);
  if (bitsPerSample != 0 && frameSize % bitsPerSample != 0) mSize += 4 * uint64_t(bitsPerSample - frameSize % bitsPerSample);
  if (bitsPerSample != 0) {
    if (uint64_t(storage_.count()) < mSize) storage_.resize(int32_t(mSize));
    std::fill(storage_.begin(), storage_.end(), int16_t(0));
  }
}

void FramePaddedBuffer::addData(const int16_t* samples, uint64_t count) {
  if (!samples) kivo::raise_general("FramePaddedBuffer::addData: data == nullptr", KIVO_HERE);
  if (count > mSize) kivo::raise_general("FramePaddedBuffer::addData: size > mSize", KIVO_HERE);
  if (mPosition + count > mSize) {
    if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
      r.append_message("FramePaddedBuffer::addData: mPosition + size > mSize");
      r.add_field("mPosition", kivo::format("%{X}", mPosition));
      r.add_field("size", kivo::format("%{X}", count));
      r.add_field("mSize", kivo::format("%{X}", mSize));
    }
    drop(std::min(mPosition, mPosition + count - mSize));
  }
  const uint64_t room = uint64_t(storage_.count()) > mPosition ? uint64_t(storage_.count()) - mPosition : 0;
  const uint64_t n = std::min(count, room);
  std::memcpy(storage_.data() + mPosition, samples, size_t(n) * sizeof(int16_t));
  mPosition += count;
}

void FramePaddedBuffer::drop(uint64_t k) {
  k = std::min(k, mPosition);
  if (k == 0) return;
  std::memmove(storage_.data(), storage_.data() + k, size_t(mPosition - k) * sizeof(int16_t));
  mPosition -= k;
}

void FramePaddedBuffer::dropFrame() { drop(std::min(mPosition, mFrameSize)); }

void FramePaddedBuffer::info(kivo::string_ref label) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("FramePaddedBuffer info");
    r.add_field("label", label);
    r.add_field("mFrameSize", kivo::format("%{X}", mFrameSize));
    r.add_field("mSize", kivo::format("%{X}", mSize));
    r.add_field("mPosition", kivo::format("%{X}", mPosition));
  }
}

// ---- TimingHistogram

void TimingHistogram::add(int64_t ms) {
  const int32_t i = int32_t(std::clamp<int64_t>(ms / 5, 0, bucketCount - 1));
  if (i >= used) {
    for (int32_t k = used; k <= i; ++k) buckets[k] = 0;
    used = i + 1;
  }
  ++buckets[i];
}

// ---- gain

void VoiceUnitBase::applyGain(int16_t* s, int32_t count, int32_t level) {
  static const int32_t limits[9] = {0, 0, 16384, 10923, 8192, 6554, 5462, 4682, 4096};
  if (level >= 2 && level <= 8) {
    const int32_t high = limits[level];
    const int32_t low = -(limits[level] - (level == 2 || level == 4 || level == 8 ? 0 : 1));
    for (int32_t i = 0; i < count; ++i) {
      const int32_t v = s[i];
      s[i] = v >= high ? int16_t(32767) : v < low ? int16_t(-32768) : int16_t(v * level);
    }
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    const int32_t v = s[i];
    int32_t r = v;
    switch (level) {
      case 0: r = v / 8 + v / 4 + v / 2; break;
      case -1: r = v / 4 + v / 2; break;
      case -2: r = v / 8 + v / 2; break;
      case -3: r = v / 2; break;
      case -4: r = v / 16 + v / 8 + v / 4; break;
      case -5: r = v / 8 + v / 4; break;
      case -6: r = v / 16 + v / 4; break;
      case -7: r = v / 4; break;
      case -8: r = v / 32 + v / 16 + v / 8; break;
      default: break;
    }
    s[i] = int16_t(r);
  }
}

// A frame without attenuation still gets its statistics row, all zero.
void VoiceUnitBase::recordEmptyBna(DeviceConfig& rec, int32_t count, kivo::string_ref label) {
  if (!config_.AudioDebug || mode_ != Call || rec.bna) return;
  BnaRecord empty;
  empty.sampleRate = int32_t(rec.DeviceSampleRate);
  empty.totalCount = count;
  recordBna(rec, empty, label);
}

// ---- the loop

void VoiceUnitBase::ioLoop(Direction d) {
  DeviceConfig& rec = record(d);
  ++rec.ThreadCounter;
  rec.TimeTotal = rec.TimeHandler = rec.TimeOutside = rec.Size = 0;
  rec.IoCount = rec.FakeNews = rec.MaxSampleSize = rec.AecErrorCount = 0;
  rec.MinSampleSize = INT32_MAX;
  rec.IoFrameSize = int32_t(rec.DeviceSampleRate * 10 / 1000);
  rec.renderOutput.init(uint16_t(rec.IoFrameSize), uint8_t(rec.BitsPerSample));
  rec.pending.init(uint16_t(rec.IoFrameSize), uint8_t(rec.BitsPerSample));
  rec.resetHistograms();
  const kivo::string_ref name = d == Capture ? "capture" : "render";
  auto dumps = [&](const char* text) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
      kivo::xml::tree system, device;
      config_.dump(system);
      rec.dump(device);
      r.append_message("VoiceUnitBase::ioLoop");
      r.append_message(kivo::format(text, name));
      r.add_field("System Config", kivo::xml::tree::format(system, "pretty"));
      r.add_field(d == Capture ? "Capture Device Config" : "Render Device Config",
                  kivo::xml::tree::format(device, "pretty"));
    }
  };
  dumps("\nEntering %{} IO loop.");
  const int64_t t0 = nowMicroseconds();
  int64_t w = t0, previous = t0, printed = 0;
  while (!ioLoopCondition(d)) {
    const int64_t f = nowMicroseconds();
    ++rec.IoCount;
    rec.TimeTotal = uint64_t(f - t0);
    const int32_t frames =
        config_.RealTiming ? int32_t(int64_t(rec.DeviceSampleRate) * (f - previous) / 1000000) : 100;
    io(d, nullptr, frames);
    const int64_t k = nowMicroseconds();
    rec.TimeHandler += uint64_t(k - f);
    rec.TimeTotal = uint64_t(k - t0);
    rec.timing[DeviceConfig::IoLoop].add((k - w) / 1000);
    rec.timing[DeviceConfig::IoLoopCondition].add((f - w) / 1000);
    rec.timing[DeviceConfig::Io].add((k - f) / 1000);
    const int64_t period = (k - t0) / 5000000;
    if (period != printed) {
      printed = period;
      printHistograms(rec);
      rec.resetHistograms();
    }
    w = nowMicroseconds();
    previous = f;
  }
  dumps("\nLeaving %{} IO loop.");
  --rec.ThreadCounter;
  rec.IsRunning.store(false);
}

void VoiceUnitBase::io(Direction d, int16_t* samples, int32_t frames) {
  DeviceConfig& rec = record(d);
  if (!samples) {
    thread_local std::vector<int16_t> silent;
    const size_t n = size_t(std::max(frames, 0)) * size_t(std::max(rec.ChannelCount, 1));
    silent.assign(n, 0);
    io(d, silent.data(), frames);
    return;
  }
  if (frames <= 0) {
    ++rec.FakeNews;
    return;
  }
  rec.MinSampleSize = std::min(rec.MinSampleSize, frames);
  rec.MaxSampleSize = std::max(rec.MaxSampleSize, frames);
  if (d == Capture)
    ioCapture(rec, samples, frames);
  else
    ioRender(rec, samples, frames);
}

// ---- capture

void VoiceUnitBase::ioCapture(DeviceConfig& rec, int16_t* samples, int32_t frames) {
  if (frames <= 0 || !samples) return;
  const int64_t t0 = nowMicroseconds();
  if (rec.scratch.count() < frames) rec.scratch.resize(frames);
  const int32_t c = std::max(rec.ChannelCount, 1);
  int16_t* mono = rec.scratch.data();
  if (c > 1) {
    for (int32_t i = 0; i < frames; ++i) {
      int64_t s = 0;
      for (int32_t ch = 0; ch < c; ++ch) s += samples[i * c + ch];
      mono[i] = int16_t(s >= 0 ? (s * 2 + c) / (2 * c) : (c - 2 * s) / (-2 * c));
    }
  } else {
    std::memcpy(mono, samples, size_t(frames) * sizeof(int16_t));
  }
  const int64_t t1 = nowMicroseconds();
  probe(rec, mono, frames, "C0");
  const int64_t t2 = nowMicroseconds();
  const int32_t n = rec.IoFrameSize;
  int32_t done = 0;
  if (n <= 0 || frames < n) {
    processCaptureFrame(rec, mono, frames);
    done = frames;
  } else {
    while (done < frames) {
      const int32_t chunk = std::min(n, frames - done);
      processCaptureFrame(rec, mono + done, chunk);
      done += chunk;
    }
  }
  if (config_.AudioDebug && mode_ == Call) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("VoiceUnitBase::ioCapture - samples processed");
      r.add_field("size", frames);
      r.add_field("ioFrameSize", n);
      r.add_field("restSize", n > 0 ? frames % n : 0);
      r.add_field("i", done);
    }
  }
  const int64_t t3 = nowMicroseconds();
  rec.Size += uint64_t(frames);
  const int64_t t4 = nowMicroseconds();
  rec.timing[DeviceConfig::SamplesBuffer].add((t1 - t0) / 1000);
  rec.timing[DeviceConfig::ProbeInput].add((t2 - t1) / 1000);
  rec.timing[DeviceConfig::ProcessCaptureFrame].add((t3 - t2) / 1000);
  rec.timing[DeviceConfig::Stats].add((t4 - t3) / 1000);
}

void VoiceUnitBase::processCaptureFrame(DeviceConfig& rec, const int16_t* chunk, int32_t count) {
  const int64_t t0 = nowMicroseconds();
  if (rec.IoFrameSize > 0) rec.pending.addData(chunk, uint64_t(count));
  const int64_t t1 = nowMicroseconds();
  int64_t t2 = t1, t3 = t1, t4 = t1, t5 = t1;
  const bool wait = (rec.IsIoShallow || rec.IoFrameSize > 0) && rec.pending.mPosition < rec.pending.mFrameSize;
  if (!wait) {
    thread_local std::vector<int16_t> own;
    int16_t* frame;
    if (rec.IoFrameSize > 0) {
      frame = rec.pending.data();
      count = rec.IoFrameSize;
    } else {
      own.assign(chunk, chunk + count);
      frame = own.data();
    }
    if (notifyMonitors(Capture, frame, count) && count != 0) std::memset(frame, 0, size_t(count) * sizeof(int16_t));
    t2 = nowMicroseconds();
    applyGain(frame, count, rec.Gain);
    if (!config_.BypassEnhancements && (aec_ || rec.bna)) {
      applyEnhancementsCapture(rec, frame, count);
      frame = rec.enhancementOutput.data();
      count = rec.enhancementOutput.count();
    }
    recordEmptyBna(rec, count, "C");
    t3 = nowMicroseconds();
    probe(rec, frame, count, "C3");
    {
      ProbeBase& p = probes_[CaptureSendProbe];
      kivo::critical_section_lock g(p.lock);
      if (p.feeder) {
        const int64_t a = nowMicroseconds();
        p.feeder(frame, count, count);
        rec.TimeOutside += uint64_t(nowMicroseconds() - a);
      }
    }
    t4 = nowMicroseconds();
    if (config_.AudioDebug && mode_ == Call) rec.pending.info("Capture");
  }
  if (rec.pending.mPosition >= rec.pending.mFrameSize && rec.IoFrameSize > 0) rec.pending.dropFrame();
  t5 = nowMicroseconds();
  if (wait) t2 = t3 = t4 = t1, t5 = t1;
  rec.timing[DeviceConfig::PaddedBufferIn].add((t1 - t0) / 1000);
  rec.timing[DeviceConfig::Monitors].add((t2 - t1) / 1000);
  rec.timing[DeviceConfig::ApplyEnhancementsCapture].add((t3 - t2) / 1000);
  rec.timing[DeviceConfig::ProbeSend].add((t4 - t3) / 1000);
  rec.timing[DeviceConfig::PaddedBufferOut].add((t5 - t4) / 1000);
}

// ---- render

int32_t VoiceUnitBase::ioRender(DeviceConfig& rec, int16_t* samples, int32_t frames) {
  if (frames <= 0 || !samples) return 0;
  const int32_t n = rec.IoFrameSize;
  // The output buffer holds at most four frames: a pass never asks for more.
  if (n > 0) frames = std::min(frames, 4 * n);
  bool hasSource;
  {
    ProbeBase& p = probes_[RenderSourceProbe];
    kivo::critical_section_lock g(p.lock);
    hasSource = bool(p.feeder);
  }
  if (hasSource && n > 0) {
    while (rec.renderOutput.mPosition < uint64_t(frames)) {
      if (rec.scratch.count() < n) rec.scratch.resize(n);
      int32_t got = 0;
      {
        ProbeBase& p = probes_[RenderSourceProbe];
        kivo::critical_section_lock g(p.lock);
        const int64_t a = nowMicroseconds();
        got = p.feeder ? p.feeder(rec.scratch.data(), n, n) : 0;
        rec.TimeOutside += uint64_t(nowMicroseconds() - a);
      }
      probe(rec, rec.scratch.data(), got, "R0");
      // A feeder with nothing to give yields a silent frame; asking again at
      // once would spin the render thread.
      if (got <= 0) {
        std::fill(rec.scratch.data(), rec.scratch.data() + n, int16_t(0));
        got = n;
      }
      got = std::min(got, rec.scratch.count());
      int32_t done = 0;
      if (got < n) {
        processRenderFrame(rec, rec.scratch.data(), got);
      } else {
        while (done < got) {
          const int32_t chunk = std::min(n, got - done);
          processRenderFrame(rec, rec.scratch.data() + done, chunk);
          done += chunk;
        }
      }
    }
    probe(rec, rec.renderOutput.data(), frames, "R3");
    const int32_t c = rec.ChannelCount;
    if (c < 2) {
      const uint64_t k = std::min<uint64_t>(rec.renderOutput.mSize, uint64_t(frames));
      std::memcpy(samples, rec.renderOutput.data(), size_t(k) * sizeof(int16_t));
    } else {
      const int16_t* mono = rec.renderOutput.data();
      for (int32_t i = frames - 1; i >= 0; --i)
        for (int32_t ch = 0; ch < c; ++ch) samples[i * c + ch] = mono[i];
    }
    rec.renderOutput.drop(uint64_t(frames));
    probe(rec, samples, frames, "R4");
  }
  rec.Size += uint64_t(frames);
  return frames;
}

void VoiceUnitBase::processRenderFrame(DeviceConfig& rec, const int16_t* chunk, int32_t count) {
  rec.pending.addData(chunk, uint64_t(count));
  if (rec.pending.mPosition < rec.pending.mFrameSize) return;
  int16_t* frame = rec.pending.data();
  int32_t n = rec.IoFrameSize;
  if (mode_ != Ringtone && mode_ != Dtmf) applyGain(frame, n, rec.Gain);
  if (!config_.BypassEnhancements && (aec_ || rec.bna)) {
    applyEnhancementsRender(rec, frame, n);
    if (!rec.enhancementOutput.empty()) {
      frame = rec.enhancementOutput.data();
      n = rec.enhancementOutput.count();
    }
  }
  recordEmptyBna(rec, n, "R");
  if (notifyMonitors(Render, frame, n) && n != 0) std::memset(frame, 0, size_t(n) * sizeof(int16_t));
  rec.renderOutput.addData(frame, uint64_t(n));
  probe(rec, frame, n, "R2a");
  if (config_.AudioDebug && mode_ == Call) rec.pending.info("Render");
  if (rec.pending.mPosition >= rec.pending.mFrameSize) rec.pending.dropFrame();
}
