// The diagnostic recorders: buffering on the IO threads, saving on one
// thread per recorder, WAV and CSV files in the diagnostic run's folder.
#include "VoiceUnitRecorders.h"

#include "MediaLittleEndian.h"

#include <algorithm>
#include <cstring>

#include "VoiceUnitEnvironment.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_stream_file.h"
#include "kivo_time.h"

namespace VoiceUnitDiagnostics {

kivo::string diagnosticTimestamp() {
  const kivo::time::parts p = kivo::time::now_parts();
  return kivo::format("%{}%{02d}%{02d}_%{02d}%{02d}%{02d}", int32_t(p.year), int32_t(p.month), int32_t(p.day),
                      int32_t(p.hour), int32_t(p.minute), int32_t(p.second));
}

namespace {

using Media::putLe16;
using Media::putLe32;

// The 44-byte RIFF header with the given data size.
void wavHeader(uint8_t* h, int32_t tag, int32_t bits, int32_t rate, int32_t channels, uint32_t dataBytes) {
  std::memcpy(h, "RIFF", 4);
  putLe32(h + 4, 36 + dataBytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  putLe32(h + 16, 16);
  putLe16(h + 20, uint32_t(tag));
  putLe16(h + 22, uint32_t(channels));
  putLe32(h + 24, uint32_t(rate));
  putLe32(h + 28, uint32_t(rate) * uint32_t(channels) * uint32_t(bits) / 8);
  putLe16(h + 32, uint32_t(channels * bits / 8));
  putLe16(h + 34, uint32_t(bits));
  std::memcpy(h + 36, "data", 4);
  putLe32(h + 40, dataBytes);
}

int32_t writeWav(kivo::string_ref path, const void* samples, int32_t tag, int32_t bits, int32_t rate, int64_t count,
                 int32_t channels) {
  namespace f = kivo::filesystem2::file;
  if (path.empty()) return 1;
  f::handle h = f::try_open(f::path_text(path), f::mode_create_always | f::mode_write | f::mode_share_read);
  if (!h.valid()) return 1;
  uint8_t header[44];
  wavHeader(header, tag, bits, rate, channels, 0);
  if (f::write(h, header, 44) != 44) return 1;
  // A RIFF file cannot describe more than 4 GiB of data.
  int64_t bytes = count * bits / 8;
  bytes = std::min<int64_t>(bytes, 0xFFFFFFFFLL - 36);
  int64_t written = 0;
  if (bytes > 0 && samples) {
    const uint8_t* p = static_cast<const uint8_t*>(samples);
    while (written < bytes) {
      const int32_t chunk = int32_t(std::min<int64_t>(bytes - written, 1 << 20));
      const int32_t n = f::write(h, p + written, chunk);
      if (n <= 0) break;
      written += n;
    }
  }
  wavHeader(header, tag, bits, rate, channels, uint32_t(written));
  f::seek(h, 0);
  f::write(h, header, 44);
  f::close(h);
  if (bytes <= 0 || !samples) return 2;
  if (written == bytes) return 0;
  return written > 0 ? 3 : 2;
}

}  // namespace

int32_t writeWavFile(kivo::string_ref path, const int16_t* samples, int32_t sampleRate, int64_t count, int32_t channels) {
  return writeWav(path, samples, 1, 16, sampleRate, count, channels);
}

int32_t writeWavFile(kivo::string_ref path, const float* samples, int32_t sampleRate, int64_t count, int32_t channels) {
  return writeWav(path, samples, 3, 32, sampleRate, count, channels);
}

kivo::string_ref wavResultText(int32_t result) {
  switch (result) {
    case 0: return "No error";
    case 1: return "Error when initialising file";
    case 2: return "No data written";
    case 3: return "Write error";
    default: return "Other error";
  }
}

int32_t savePeriodSeconds() {
  VoiceUnitEnvironment* env = VoiceUnitEnvironment::current();
  if (!env) return 60;
  const kivo::string text = env->preference("diagnosticRecSavePeriodInSec");
  int64_t v = 0;
  bool digits = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9' || v > 100000000) {
      digits = false;
      break;
    }
    v = v * 10 + (c - '0');
  }
  return digits && v > 0 ? int32_t(v) : 1;
}

}  // namespace VoiceUnitDiagnostics

VoiceUnitDataRecorderBase::~VoiceUnitDataRecorderBase() = default;

// ---- the job

namespace {
// Elements a recorder holds at most: twice its batch, or the statistics
// recorder's reserve. The oldest are dropped beyond, and counted.
int32_t holdLimit(int32_t threshold, bool saveAtThreshold) {
  if (!saveAtThreshold) return 720000;
  return int32_t(std::min<int64_t>(int64_t(threshold) * 2, 0x3FFFFFFF));
}
}  // namespace

template <class T>
VoiceUnitDataRecorder<T>::VoiceUnitDataRecorder(kivo::string name, kivo::filesystem2::path folder, int32_t threshold,
                                                bool saveAtThreshold)
    : name_(std::move(name)), folder_(std::move(folder)), threshold_(threshold), saveAtThreshold_(saveAtThreshold) {}

template <class T>
VoiceUnitDataRecorder<T>::~VoiceUnitDataRecorder() {
  finishJob();
}

template <class T>
void VoiceUnitDataRecorder<T>::finishJob() {
  stopJob();
  if (started_) {
    thread_.wait();
    started_ = false;
  }
}

template <class T>
void VoiceUnitDataRecorder<T>::startJob() {
  kivo::incident::report::debug(KIVO_HERE).append_message("VoiceUnitBase::DataRecorder::startJob");
  {
    std::lock_guard<std::mutex> g(lock_);
    if (running_ || started_) return;
    running_ = true;
  }
  try {
    thread_ = kivo::thread::try_begin([this] { saveJob(); });
    started_ = true;
  } catch (const kivo::exception& e) {
    std::lock_guard<std::mutex> g(lock_);
    running_ = false;
    if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry) {
      r.append_message("VoiceUnitBase::DataRecorder::startJob");
      r.add_field("id", name_.ref());
      r.add_field("What", e.what_text());
    }
  }
}

template <class T>
void VoiceUnitDataRecorder<T>::stopJob() {
  kivo::incident::report::debug(KIVO_HERE).append_message("VoiceUnitBase::DataRecorder::stopJob");
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_) return;
    running_ = false;
  }
  wake_.notify_all();
}

template <class T>
bool VoiceUnitDataRecorder<T>::isFinished() {
  std::lock_guard<std::mutex> g(lock_);
  return finished_;
}

template <class T>
bool VoiceUnitDataRecorder<T>::isRunning() {
  std::lock_guard<std::mutex> g(lock_);
  return running_;
}

template <class T>
bool VoiceUnitDataRecorder<T>::append(const T* items, int32_t count) {
  bool firstDrop = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!running_) return false;
    try {
      buffer_.append(kivo::array_const_ref<T>(items, count));
    } catch (const kivo::exception&) {
      return false;
    }
    const int32_t limit = holdLimit(threshold_, saveAtThreshold_);
    if (buffer_.count() > limit) {
      const int32_t over = buffer_.count() - limit;
      buffer_.erase(0, over);
      firstDrop = dropped_ == 0;
      dropped_ += over;
    }
  }
  wake_.notify_all();
  if (firstDrop) {
    if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
      r.append_message("VoiceUnitBase::DataRecorder - saving falls behind, oldest data dropped");
      r.add_field("id", name_.ref());
    }
  }
  return true;
}

template <class T>
void VoiceUnitDataRecorder<T>::saveJob() {
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    if (!running_ && buffer_.empty()) {
      buffer_.clear();
      finished_ = true;
      if (dropped_ > 0) {
        if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
          r.append_message("VoiceUnitBase::DataRecorder::saveJob");
          r.add_field("id", name_.ref());
          r.add_field("Dropped", dropped_);
        }
      }
      return;
    }
    wake_.wait(g, [this] { return !running_ || (saveAtThreshold_ && buffer_.count() > threshold_); });
    saving_.store(true);
    const int32_t n = running_ ? threshold_ : buffer_.count();
    if (n == 0) {
      saving_.store(false);
      continue;
    }
    if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("VoiceUnitBase::DataRecorder::saveJob");
      r.add_field("id", name_.ref());
      r.add_field("Data size to save", n);
    }
    kivo::array<T> batch;
    try {
      batch.assign(kivo::array_const_ref<T>(buffer_.data(), n));
    } catch (const kivo::exception&) {
      if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry) {
        r.append_message(
            "VoiceUnitBase::DataRecorder::saveJob mostlikely not enought space to allocate buffer, data will be "
            "discarded");
        r.add_field("id", name_.ref());
      }
      buffer_.erase(0, n);
      saving_.store(false);
      continue;
    }
    buffer_.erase(0, n);
    saving_.store(false);
    g.unlock();
    saveData(batch);
    batch = kivo::array<T>();
    g.lock();
  }
}

// ---- audio recorders

namespace {
int32_t audioThreshold(int32_t rate, int32_t channels, bool& fits) {
  const int64_t t = int64_t(VoiceUnitDiagnostics::savePeriodSeconds()) * rate * channels;
  fits = t > 0 && t <= 0x3FFFFFFF;
  return fits ? int32_t(t) : 0;
}
}  // namespace

template <class T>
VoiceUnitAudioRecorder<T>::VoiceUnitAudioRecorder(int32_t sampleRate, int32_t channels, kivo::string name,
                                                  kivo::filesystem2::path folder)
    : VoiceUnitDataRecorder<T>(std::move(name), std::move(folder), 0, true) {
  sampleRate_ = sampleRate;
  channelCount_ = channels;
  bool fits = false;
  this->threshold_ = audioThreshold(sampleRate, channels, fits);
  this->ready_ = false;
  try {
    if (!fits) kivo::raise_general("Requested capacity too large", KIVO_HERE);
    this->buffer_.reserve(this->threshold_);
    this->ready_ = true;
  } catch (const kivo::exception& e) {
    if constexpr (sizeof(T) != 2) throw;
    if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry) {
      r.append_message("VoiceUnitBase::AudioRecorder");
      r.add_field("id", this->name_.ref());
      r.add_field("What", e.what_text());
    }
  }
}

template <class T>
VoiceUnitAudioRecorder<T>::~VoiceUnitAudioRecorder() {
  this->finishJob();
}

template <class T>
void VoiceUnitAudioRecorder<T>::startJob() {
  if (!this->ready_) return;
  VoiceUnitDataRecorder<T>::startJob();
}

template <class T>
void VoiceUnitAudioRecorder<T>::addData(const void* samples, int32_t frames) {
  if (this->saving_.load()) return;
  if (!this->append(static_cast<const T*>(samples), frames * channelCount_)) return;
}

template <class T>
void VoiceUnitAudioRecorder<T>::saveData(kivo::array<T>& batch) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("VoiceUnitBase::AudioRecorder::saveData");
    r.add_field("id", this->name_.ref());
  }
  const kivo::string file = kivo::format("%{}_%{}_%{}.%{}", "Track", VoiceUnitDiagnostics::diagnosticTimestamp(),
                                         kivo::format("%{}-%{}", counter_.load(), this->name_), "wav");
  const kivo::filesystem2::path p = this->folder_ / kivo::filesystem2::file::path_text(file.ref());
  if (kivo::filesystem2::get_type(this->folder_.native()) != kivo::filesystem2::type_folder) {
    int32_t result = 0;
    kivo::filesystem2::folder::create_recursive(this->folder_, &result);
  }
  kivo::string utf8;
  kivo::append_formatted(utf8, "%{}", p.native().ref());
  const int32_t result =
      VoiceUnitDiagnostics::writeWavFile(utf8.ref(), batch.data(), sampleRate_, batch.count(), channelCount_);
  ++counter_;
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("VoiceUnitBase::AudioRecorder::saveData saving finished");
    r.add_field("result", VoiceUnitDiagnostics::wavResultText(result));
    r.add_field("id", this->name_.ref());
    r.add_field("path", utf8.ref());
  }
}

// ---- statistics recorder

VoiceUnitBnaRecorder::VoiceUnitBnaRecorder(kivo::string name, kivo::filesystem2::path folder)
    : VoiceUnitDataRecorder<VoiceUnitBnaRecord>(std::move(name), std::move(folder), 0, false) {
  buffer_.reserve(720000);
}

VoiceUnitBnaRecorder::~VoiceUnitBnaRecorder() { finishJob(); }

void VoiceUnitBnaRecorder::saveData(kivo::array<VoiceUnitBnaRecord>& batch) {
  const kivo::string file =
      kivo::format("%{}_%{}_%{}.%{}", "BNS", VoiceUnitDiagnostics::diagnosticTimestamp(), name_, "csv");
  const kivo::filesystem2::path p = folder_ / kivo::filesystem2::file::path_text(file.ref());
  VoiceUnitEnvironment* env = VoiceUnitEnvironment::current();
  kivo::auto_ptr<kivo::serializer> out = env ? env->openForWriting(p) : VoiceUnitEnvironment::openFile(p);
  if (!out) {
    kivo::incident::report::debug(KIVO_HERE).append_message("VoiceUnitBase::BnaRecorder::saveData cannot open the file");
    return;
  }
  kivo::string text("PROBABILITY,FACTOR,ENERGY1,SAMPLE_RATE,DIFFERS_COUNT,TOTAL_COUNT\n");
  for (const VoiceUnitBnaRecord& b : batch)
    kivo::append_formatted(text, "%{},%{},%{},%{},%{},%{}\n", b.probability, b.factor, b.energy1, b.sampleRate,
                           b.differsCount, b.totalCount);
  out->write(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.length()));
}

template class VoiceUnitDataRecorder<int16_t>;
template class VoiceUnitDataRecorder<float>;
template class VoiceUnitDataRecorder<VoiceUnitBnaRecord>;
template class VoiceUnitAudioRecorder<int16_t>;
template class VoiceUnitAudioRecorder<float>;
