// The enhancement chain: resampling to the chain rate, background noise
// attenuation and echo cancellation, built by configure and run per frame.
#include <cstring>

#include "SampleRateConversion.h"
#include "VoiceUnitBase.h"
#include "kivo_format.h"
#include "kivo_incident.h"

VoiceUnitBase::Resampler::Resampler(kivo::math::ratio r) : ratio(r), converter(Media::createConverter(r)) {}

int32_t VoiceUnitBase::Resampler::convert(const int16_t* samples, int32_t count) {
  const int32_t room = converter->output_length(count);
  if (output.count() < room) output.resize(room);
  lastCount = converter->process(kivo::array_ref<int16_t>(output.data(), room),
                                 kivo::array_const_ref<int16_t>(samples, count));
  return lastCount;
}

void VoiceUnitBase::setupResamplers(DeviceConfig& rec) {
  const kivo::math::ratio r1 = Media::rateRatio(rec.SampleRate, config_.InternalSampleRate);
  const kivo::math::ratio r2 = Media::rateRatio(config_.InternalSampleRate, rec.SampleRate);
  if (rec.resamplerTo16k && rec.resamplerFrom16k && rec.resamplerTo16k->ratio == r1 && rec.resamplerFrom16k->ratio == r2)
    return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("VoiceUnitBase::setupResamplers");
    r.add_field("setup resamplers, device sample rate", int64_t(rec.SampleRate));
  }
  rec.resamplerTo16k.reset(new Resampler(r1));
  rec.resamplerFrom16k.reset(new Resampler(r2));
}

void VoiceUnitBase::setupBna(DeviceConfig& rec) {
  const int32_t policy = rec.direction == Capture ? config_.BnaCapture : config_.BnaRender;
  if (policy == -1) {
    rec.bna.reset();
    return;
  }
  kivo::auto_ptr<VoiceUnitBna> state(new VoiceUnitBna(int32_t(config_.InternalSampleRate), policy, rec.direction));
  const bool ok = state->hasSuppressor();
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("VoiceUnitBase::setupBna");
    r.add_field(rec.direction == Capture ? "Capture BNA Initialized" : "Render BNA Initialized", ok ? "Yes" : "No");
    if (!ok) r.add_field("Error Code", state->error());
  }
  if (ok)
    rec.bna = std::move(state);
  else
    rec.bna.reset();
}

void VoiceUnitBase::setupAec() {
  kivo::auto_ptr<WebRTC::AECManager> made;
  {
    kivo::critical_section_lock g(aecLock_);
    aec_.reset();
  }
  if (config_.AecMode < 0) return;
  const bool ns = capture_->bna && config_.UseBNAFirst;
  try {
    made.reset(new WebRTC::AECManager(config_.AecType, 16000, 1, ns));
    kivo::critical_section_lock g(aecLock_);
    made->configureEchoMode(config_.AecMode);
    made->useNoiseSuppression(ns);
  } catch (const kivo::exception& e) {
    // A canceller the library refuses leaves the unit without one.
    if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry) {
      r.append_message("VoiceUnitBase::setupAec");
      r.add_field("What", e.describe());
    }
    return;
  }
  kivo::critical_section_lock g(aecLock_);
  aec_ = std::move(made);
}

void VoiceUnitBase::logChainSizes(DeviceConfig& rec, kivo::string_ref message, int32_t count) {
  if (!config_.AudioDebug || mode_ != Call) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(message);
    r.add_field("size", count);
    r.add_field("buffer capacity", rec.enhancementOutput.count());
    r.add_field("out size - mResamplerTo16k", rec.resamplerTo16k ? rec.resamplerTo16k->lastCount : 0);
    r.add_field("in/out size - BNA", rec.bna ? rec.bna->processed() : -1);
    r.add_field("out size - mResamplerFrom16k", rec.resamplerFrom16k ? rec.resamplerFrom16k->lastCount : 0);
  }
}

void VoiceUnitBase::applyEnhancementsCapture(DeviceConfig& rec, const int16_t* samples, int32_t count) {
  const int64_t t0 = nowMicroseconds();
  probe(rec, samples, count, "C1");
  if (rec.resamplerTo16k) {
    count = rec.resamplerTo16k->convert(samples, count);
    samples = rec.resamplerTo16k->output.data();
  }
  const int64_t t1 = nowMicroseconds();
  const int16_t* clean = nullptr;
  int32_t cleanCount = 0;
  bool haveOutput = false;
  if (rec.bna && config_.UseBNAFirst) {
    count = rec.bna->process(samples, count, config_.AudioDebug);
    recordBna(rec, rec.bna->statistics(), "C");
    clean = rec.bna->out().data();
    cleanCount = count;
    samples = rec.bna->in().data();
    rec.enhancementOutput.assign(kivo::array_const_ref<int16_t>(clean, cleanCount));
    haveOutput = true;
    probe(rec, rec.enhancementOutput.data(), rec.enhancementOutput.count(), "C1a");
  }
  const int64_t t2 = nowMicroseconds();
  if (aec_) {
    DiagnosticSink sink(*this, rec);
    kivo::critical_section_lock g(aecLock_);
    if (aec_) {
      try {
        count = aec_->process(samples, count, clean, cleanCount, rec.enhancementOutput,
                              int16_t(config_.MsSoundCardI2OLatency), &sink);
      } catch (const kivo::exception& e) {
        // The canceller's failure costs this frame's cancellation only.
        ++rec.AecErrorCount;
        if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
          r.append_message("VoiceUnitBase::applyEnhancementsCapture");
          r.add_field("What", e.what_text());
        }
        rec.enhancementOutput.assign(kivo::array_const_ref<int16_t>(clean ? clean : samples, count));
      }
      // An unsupported canceller gives no samples: the frame goes on as it
      // came out of the attenuation, or unprocessed.
      if (aec_->canceller() == nullptr) {
        rec.enhancementOutput.assign(kivo::array_const_ref<int16_t>(clean ? clean : samples, clean ? cleanCount : count));
        count = rec.enhancementOutput.count();
      }
    }
    haveOutput = true;
    samples = rec.enhancementOutput.data();
    probe(rec, samples, count, "C1b");
  }
  const int64_t t3 = nowMicroseconds();
  if (rec.bna && !config_.UseBNAFirst) {
    count = rec.bna->process(samples, count, config_.AudioDebug);
    recordBna(rec, rec.bna->statistics(), "C");
    rec.enhancementOutput.assign(kivo::array_const_ref<int16_t>(rec.bna->out().data(), count));
    haveOutput = true;
  }
  if (!haveOutput) rec.enhancementOutput.assign(kivo::array_const_ref<int16_t>(samples, count));
  rec.enhancementOutput.resize(count);
  const int64_t t4 = nowMicroseconds();
  logChainSizes(rec, "VoiceUnitBase::applyEnhancementsCapture - sizes", count);
  probe(rec, rec.enhancementOutput.data(), rec.enhancementOutput.count(), "C2");
  const int64_t t5 = nowMicroseconds();
  rec.timing[DeviceConfig::ResamplerTo16k].add((t1 - t0) / 1000);
  rec.timing[DeviceConfig::BnaPre].add((t2 - t1) / 1000);
  rec.timing[DeviceConfig::Aec].add((t3 - t2) / 1000);
  rec.timing[DeviceConfig::BnaPost].add((t4 - t3) / 1000);
  rec.timing[DeviceConfig::Accumulate].add((t5 - t4) / 1000);
}

void VoiceUnitBase::applyEnhancementsRender(DeviceConfig& rec, const int16_t* samples, int32_t count) {
  rec.enhancementOutput.clear();
  probe(rec, samples, count, "R1");
  if (rec.resamplerTo16k) {
    count = rec.resamplerTo16k->convert(samples, count);
    samples = rec.resamplerTo16k->output.data();
  }
  if (rec.bna) {
    count = rec.bna->process(samples, count, config_.AudioDebug);
    recordBna(rec, rec.bna->statistics(), "R");
    samples = rec.bna->out().data();
  }
  if (aec_ && count > 0) {
    kivo::critical_section_lock g(aecLock_);
    if (aec_) {
      try {
        aec_->bufferSpeaker(samples, count);
      } catch (const kivo::exception& e) {
        if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
          r.append_message("VoiceUnitBase::applyEnhancementsRender");
          r.add_field("What", e.what_text());
        }
      }
    }
  }
  if (rec.resamplerFrom16k) {
    count = rec.resamplerFrom16k->convert(samples, count);
    samples = rec.resamplerFrom16k->output.data();
  }
  if (rec.bna) rec.enhancementOutput.assign(kivo::array_const_ref<int16_t>(samples, count));
  logChainSizes(rec, "VoiceUnitBase::applyEnhancementsRender - sizes", count);
  probe(rec, samples, count, "R2");
}
