// Audio diagnostics of the voice unit: the diagnostic runs and their
// recorders, the probe points, the histogram print and the state report.
#include <algorithm>

#include "VoiceUnitBase.h"
#include "VoiceUnitEnvironment.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_stream_file.h"
#include "kivo_time.h"

namespace {

template <class Map>
int32_t findKey(const Map& map, kivo::string_ref key) {
  int32_t lo = 0, n = map.count();
  while (n > 0) {
    const int32_t half = n / 2;
    if (kivo::string_ref::compare(map[lo + half].first.ref(), key) < 0) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

template <class Map>
bool hasKey(const Map& map, int32_t at, kivo::string_ref key) {
  return at < map.count() && map[at].first.ref() == key;
}

}  // namespace

kivo::filesystem2::path VoiceUnitBase::diagnosticFolder() const {
  kivo::filesystem2::path base;
  if (VoiceUnitEnvironment* env = VoiceUnitEnvironment::current()) base = env->dataPath();
  return base / kivo::wstring(u"DiagnosticData");
}

void VoiceUnitBase::initializeDiagnostic() {
  kivo::incident::report::debug(KIVO_HERE).append_message("VoiceUnitBase::initializeDiagnostic");
  const kivo::string run = VoiceUnitDiagnostics::diagnosticTimestamp();
  runFolder_ = diagnosticFolder() / kivo::filesystem2::file::path_text(run.ref());
  runNames_.clear();
  for (const auto& c : runFolder_.components) {
    kivo::string s;
    kivo::append_formatted(s, "%{}", c.ref());
    runNames_.push_back(std::move(s));
  }
  if (kivo::filesystem2::get_type(runFolder_.native()) != kivo::filesystem2::type_folder) {
    int32_t result = 0;
    kivo::filesystem2::folder::create_recursive(runFolder_, &result);
  }
  for (Direction d : {Capture, Render}) {
    DeviceConfig& rec = record(d);
    for (int32_t i = rec.audioRecorders.count() - 1; i >= 0; --i)
      if (rec.audioRecorders[i].second->isFinished()) rec.audioRecorders.erase(i);
    for (int32_t i = rec.bnaRecorders.count() - 1; i >= 0; --i)
      if (rec.bnaRecorders[i].second->isFinished()) rec.bnaRecorders.erase(i);
    const kivo::array<SinkDescription> sinks = d == Capture ? captureDiagnosticsSink() : renderDiagnosticsSink();
    for (const SinkDescription& s : sinks) {
      const kivo::string key = kivo::format("%{}_%{}", run, s.label);
      const int32_t at = findKey(rec.audioRecorders, key.ref());
      if (hasKey(rec.audioRecorders, at, key.ref())) continue;
      kivo::auto_ptr<IAudioRecorder> made;
      if (s.bitsPerSample == 32)
        made.reset(new AudioRecorder<float>(s.sampleRate, s.channels, key, runFolder_));
      else
        made.reset(new AudioRecorder<int16_t>(s.sampleRate, s.channels, key, runFolder_));
      made->startJob();
      rec.audioRecorders.insert(at, {key, std::move(made)});
    }
  }
  diagnosticsActive_ = true;
}

void VoiceUnitBase::finishDiagnostic() {
  kivo::incident::report::debug(KIVO_HERE).append_message("VoiceUnitBase::finishDiagnostic");
  for (Direction d : {Capture, Render}) {
    DeviceConfig& rec = record(d);
    for (auto& e : rec.audioRecorders) e.second->stopJob();
    for (auto& e : rec.bnaRecorders) e.second->stopJob();
  }
  diagnosticsActive_ = false;
}

kivo::array<VoiceUnitBase::SinkDescription> VoiceUnitBase::captureDiagnosticsSink() {
  const DeviceConfig& c = *capture_;
  const int32_t device = int32_t(c.DeviceSampleRate);
  const int32_t chain = int32_t(hasEnhancements(c) ? config_.InternalSampleRate : c.SampleRate);
  kivo::array<SinkDescription> list;
  const std::pair<const char*, int32_t> rows[] = {
      {"C0", device},   {"C1", device},      {"C1a", chain},     {"C1b", chain},     {"C2", chain},
      {"C3", chain},    {"AEC_SP", 16000}, {"AEC_NM", 16000}, {"AEC_CM", 16000}, {"AEC_OM", 16000}};
  for (const auto& r : rows) list.push_back(SinkDescription{r.first, 1, r.second, 16});
  std::sort(list.begin(), list.end(), [](const SinkDescription& a, const SinkDescription& b) { return a.label < b.label; });
  return list;
}

kivo::array<VoiceUnitBase::SinkDescription> VoiceUnitBase::renderDiagnosticsSink() {
  const DeviceConfig& r = *render_;
  const int32_t device = int32_t(r.DeviceSampleRate);
  kivo::array<SinkDescription> list;
  for (const char* label : {"R0", "R1", "R2", "R2a", "R3"}) list.push_back(SinkDescription{label, 1, device, 16});
  list.push_back(SinkDescription{"R4", r.ChannelCount, device, 16});
  std::sort(list.begin(), list.end(), [](const SinkDescription& a, const SinkDescription& b) { return a.label < b.label; });
  return list;
}

void VoiceUnitBase::probe(DeviceConfig& rec, const int16_t* samples, int32_t count, kivo::string_ref label) {
  if (!config_.AudioDebug || mode_ != Call || count <= 0 || runNames_.empty()) return;
  kivo::string key;
  kivo::append_formatted(key, "%{}_%{}", runNames_.back(), label);
  const int32_t at = findKey(rec.audioRecorders, key.ref());
  if (!hasKey(rec.audioRecorders, at, key.ref())) return;
  IAudioRecorder& r = *rec.audioRecorders[at].second;
  if (r.bitsPerSample() == 16) r.addData(samples, count);
}

void VoiceUnitBase::recordBna(DeviceConfig& rec, const BnaRecord& statistics, kivo::string_ref label) {
  if (!config_.AudioDebug || mode_ != Call || runNames_.empty()) return;
  kivo::string key;
  kivo::append_formatted(key, "%{}_%{}", runNames_.back(), label);
  int32_t at = findKey(rec.bnaRecorders, key.ref());
  if (!hasKey(rec.bnaRecorders, at, key.ref())) {
    kivo::auto_ptr<BnaRecorder> made(new BnaRecorder(key, runFolder_));
    made->startJob();
    rec.bnaRecorders.insert(at, {key, std::move(made)});
  }
  rec.bnaRecorders[at].second->append(&statistics, 1);
}

void VoiceUnitBase::DiagnosticSink::speakerBlock(const int16_t* s, int32_t n) { unit_.probe(record_, s, n, "AEC_SP"); }
void VoiceUnitBase::DiagnosticSink::noisyBlock(const int16_t* s, int32_t n) { unit_.probe(record_, s, n, "AEC_NM"); }
void VoiceUnitBase::DiagnosticSink::cleanBlock(const int16_t* s, int32_t n) { unit_.probe(record_, s, n, "AEC_CM"); }
void VoiceUnitBase::DiagnosticSink::outputBlock(const int16_t* s, int32_t n) { unit_.probe(record_, s, n, "AEC_OM"); }

// ---- histograms

kivo::string VoiceUnitBase::histogramTable(kivo::array_const_ref<TimingHistogram*> list) {
  int32_t w = 4, n = 1;
  for (const TimingHistogram* h : list) {
    w = std::max(w, h->name.length());
    n = std::max(n, h->used);
  }
  kivo::string out;
  out.append(w - 4, ' ').append("[ms]").append(' ');
  for (int32_t i = 1; i <= n; ++i) kivo::append_formatted(out, "%{5d}", 5 * i);
  for (const TimingHistogram* h : list) {
    out.append('\n');
    out.append(w - h->name.length(), ' ').append(h->name.ref()).append(' ');
    uint64_t largest = 0;
    for (int32_t i = 0; i < h->used; ++i) largest = std::max(largest, h->buckets[i]);
    for (int32_t i = 0; i < h->used; ++i) {
      uint64_t c = h->buckets[i];
      if (c == 0) {
        out.append(5, ' ');
        continue;
      }
      if (largest >= 1000) c = std::max<uint64_t>(1, c * 999 / largest);
      kivo::append_formatted(out, "%{5d}", c);
    }
  }
  return out;
}

void VoiceUnitBase::printHistograms(DeviceConfig& rec) {
  kivo::array<TimingHistogram*> list;
  rec.histograms(list, rec.direction == Render);
  if (list.empty()) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message(kivo::format("%{} device timing histograms:\n", rec.direction == Capture ? "Capture" : "Render"));
    r.append_message(histogramTable(list));
  }
}

// ---- state report

bool VoiceUnitBase::dumpState(kivo::string& out, bool flag, Direction d) {
  if (d == Both) {
    kivo::append_formatted(out, "\t mAec:\t%{}\n", aec_ ? 1 : 0);
    const uint64_t s = capture_->TimeHandler + render_->TimeHandler;
    if (s > 0) {
      kivo::append_formatted(out, "\t Input effort from total IO effort:\t%{}%{}\n", '%', capture_->TimeHandler * 100 / s);
      const int64_t inside = int64_t(s) - int64_t(capture_->TimeOutside) - int64_t(render_->TimeOutside);
      kivo::append_formatted(out, "\t Effort inside vs total effort:\t%{}%{}\n", '%', inside * 100 / int64_t(s));
    }
    dumpState(out, flag, Capture);
    dumpState(out, flag, Render);
    return true;
  }
  DeviceConfig& r = record(d);
  const int64_t T = int64_t(r.TimeTotal), H = int64_t(r.TimeHandler), O = int64_t(r.TimeOutside);
  auto pct = [T](int64_t v) { return T == 0 ? int64_t(-1) : v * 100 / T; };
  auto rate = [T](int64_t v) { return T == 0 ? int64_t(0) : v * 1000000 / T; };
  kivo::append_formatted(out, "%{} status\n", d == Capture ? "Capture" : "Render");
  kivo::append_formatted(out, "\t Running:\t%{}\n", r.IsRunning.load() ? 1 : 0);
  kivo::append_formatted(out, "\t Thread counter:\t%{}\n", r.ThreadCounter.load());
  kivo::append_formatted(out, "\t ChannelCount:\t%{}\n", r.ChannelCount);
  kivo::append_formatted(out, "\t SystemSampleRate:\t%{}\n", r.DeviceSampleRate);
  kivo::append_formatted(out, "\t SampleRate:\t%{}\n", r.SampleRate);
  kivo::append_formatted(out, "\t bitsPerSample:\t%{}\n", r.BitsPerSample);
  kivo::append_formatted(out, "\t ioFrameSize:\t%{}\n", r.IoFrameSize);
  kivo::append_formatted(out, "\t BNA:\t%{}\n", r.bna ? 1 : 0);
  kivo::append_formatted(out, "\t Volume:\t%{}\n", getVolume(d));
  kivo::append_formatted(out, "\t Gain:\t%{}\n", r.Gain);
  kivo::append_formatted(out, "\t mPendingDataBuffer:\t{%{},%{},%{}}\n", static_cast<const void*>(r.pending.data()),
                         r.pending.mSize, r.pending.mPosition);
  kivo::append_formatted(out, "\t minSampleSize:\t%{}\n", r.MinSampleSize);
  kivo::append_formatted(out, "\t maxSampleSize:\t%{}\n", r.MaxSampleSize);
  kivo::append_formatted(out, "\t TimeTotal:\t%{} us\n", T);
  kivo::append_formatted(out, "\t TimeHandler:\t%{} us, %{}%{}\n", H, '%', pct(H));
  kivo::append_formatted(out, "\t TimeOutside:\t%{} us, %{}%{}\n", O, '%', pct(O));
  kivo::append_formatted(out, "\t TimeInside:\t%{} us, %{}%{}\n", H - O, '%', pct(H - O));
  kivo::append_formatted(out, "\t IOs:\t%{}\n", r.IoCount);
  kivo::append_formatted(out, "\t FakeNews:\t%{}\n", r.FakeNews);
  kivo::append_formatted(out, "\t RealNews:\t%{}\n", r.IoCount - r.FakeNews);
  kivo::append_formatted(out, "\t IOPs:\t%{}\n", rate(r.IoCount));
  kivo::append_formatted(out, "\t Data size:\t%{}\n", r.Size);
  kivo::append_formatted(out, "\t Data rate:\t%{}\n", rate(int64_t(r.Size)));
  kivo::append_formatted(out, "\t ErrorsAEC:\t%{}\n", r.AecErrorCount);
  kivo::append_formatted(out, "\t External effort:\t%{}%{}\n", '%', H < 1 ? int64_t(0) : O * 100 / H);
  return true;
}
