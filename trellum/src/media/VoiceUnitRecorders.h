#pragma once
// The diagnostic recorders of the voice unit: each probe point buffers what
// it receives and hands full batches to its own save thread, which writes
// them to the diagnostic run's folder, so the IO threads never touch the
// disk. Audio recorders write one WAV file per batch; the statistics
// recorder writes one CSV file at the end.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "VoiceUnitBna.h"
#include "kivo_array.h"
#include "kivo_filesystem2.h"
#include "kivo_string.h"
#include "kivo_thread.h"

namespace VoiceUnitDiagnostics {

// The current UTC time as "%{}%{02d}%{02d}_%{02d}%{02d}%{02d}".
kivo::string diagnosticTimestamp();

// Writes a WAV file of 16-bit PCM or 32-bit float samples (count = samples
// of all channels). 0 written, 1 cannot create or initialise the file,
// 2 no data written, 3 short write.
int32_t writeWavFile(kivo::string_ref path, const int16_t* samples, int32_t sampleRate, int64_t count, int32_t channels);
int32_t writeWavFile(kivo::string_ref path, const float* samples, int32_t sampleRate, int64_t count, int32_t channels);
// "No error", "Error when initialising file", "No data written", "Write error", "Other error".
kivo::string_ref wavResultText(int32_t result);

// The save period of the audio recorders in seconds: the preference
// diagnosticRecSavePeriodInSec (60 without an engine context). A value that
// is not a whole positive number is taken as 1 s, so the save thread never
// spins on empty batches.
int32_t savePeriodSeconds();

}  // namespace VoiceUnitDiagnostics

class VoiceUnitDataRecorderBase {
 public:
  virtual ~VoiceUnitDataRecorderBase();
  virtual void startJob() = 0;
  virtual void stopJob() = 0;
  virtual bool isFinished() = 0;
};

// The job machinery shared by the recorders of element type T.
template <class T>
class VoiceUnitDataRecorder : public virtual VoiceUnitDataRecorderBase {
 public:
  VoiceUnitDataRecorder(kivo::string name, kivo::filesystem2::path folder, int32_t threshold, bool saveAtThreshold);
  ~VoiceUnitDataRecorder() override;

  void startJob() override;
  void stopJob() override;
  bool isFinished() override;

  // Appends under the lock while the job runs (statistics); false when dropped.
  bool append(const T* items, int32_t count);
  const kivo::string& name() const { return name_; }
  const kivo::filesystem2::path& folder() const { return folder_; }
  int32_t threshold() const { return threshold_; }
  bool isRunning();

 protected:
  virtual void saveData(kivo::array<T>& batch) = 0;
  // The destructor of the most derived class calls this first: the save
  // thread must not call saveData on a half-destroyed object.
  void finishJob();

  kivo::array<T> buffer_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool running_ = false;
  bool finished_ = false;
  std::atomic<bool> saving_{false};
  kivo::string name_;
  kivo::filesystem2::path folder_;
  int32_t threshold_;
  bool saveAtThreshold_;
  bool ready_ = true;
  int64_t dropped_ = 0;

 private:
  void saveJob();
  kivo::thread::handle thread_;
  bool started_ = false;
};

class VoiceUnitAudioRecorderBase : public virtual VoiceUnitDataRecorderBase {
 public:
  virtual void addData(const void* samples, int32_t frames) = 0;
  virtual int32_t bitsPerSample() const = 0;
  int32_t sampleRate() const { return sampleRate_; }
  int32_t channelCount() const { return channelCount_; }

 protected:
  int32_t sampleRate_ = 0;
  int32_t channelCount_ = 0;
};

template <class T>
class VoiceUnitAudioRecorder final : public VoiceUnitDataRecorder<T>, public VoiceUnitAudioRecorderBase {
 public:
  VoiceUnitAudioRecorder(int32_t sampleRate, int32_t channels, kivo::string name, kivo::filesystem2::path folder);
  ~VoiceUnitAudioRecorder() override;

  void startJob() override;
  void stopJob() override { VoiceUnitDataRecorder<T>::stopJob(); }
  bool isFinished() override { return VoiceUnitDataRecorder<T>::isFinished(); }
  // Frames of channelCount samples each, on an IO thread.
  void addData(const void* samples, int32_t frames) override;
  int32_t bitsPerSample() const override { return sizeof(T) == 2 ? 16 : 32; }
  bool ready() const { return this->ready_; }
  int32_t filesWritten() const { return counter_.load(); }

 protected:
  void saveData(kivo::array<T>& batch) override;

 private:
  std::atomic<int32_t> counter_{0};
};

class VoiceUnitBnaRecorder final : public VoiceUnitDataRecorder<VoiceUnitBnaRecord> {
 public:
  VoiceUnitBnaRecorder(kivo::string name, kivo::filesystem2::path folder);
  ~VoiceUnitBnaRecorder() override;

 protected:
  void saveData(kivo::array<VoiceUnitBnaRecord>& batch) override;
};

extern template class VoiceUnitDataRecorder<int16_t>;
extern template class VoiceUnitDataRecorder<float>;
extern template class VoiceUnitDataRecorder<VoiceUnitBnaRecord>;
extern template class VoiceUnitAudioRecorder<int16_t>;
extern template class VoiceUnitAudioRecorder<float>;
