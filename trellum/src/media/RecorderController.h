#pragma once
// The recorder of one call or stand-alone recording: it receives both
// directions from the voice unit as a monitor, converts each to the
// output's rate, mixes them and lets the output's writer thread write them.
// Recorder::FileStorage names the recording files and creates them.
#include <atomic>
#include <cstdint>

#include "RecorderMixer.h"
#include "RecorderOutput.h"
#include "VoiceUnitBase.h"
#include "kivo_dsp_resampler.h"
#include "kivo_filesystem2.h"
#include "kivo_optional.h"

namespace Recorder {

class Controller : public VoiceUnitMonitor {
 public:
  enum State : int32_t { Initial = 0, Recording = 1, Paused = 2, Stopping = 3, StoppedSuccess = 4, StoppedFailure = 5 };
  static kivo::string_ref stateName(int32_t state);

  // Mode 0 mono, 1 one channel per direction.
  Controller(uint32_t mode, kivo::auto_ptr<Output> output);
  ~Controller() override;

  bool start();
  bool pause();
  bool resume();
  void stop();
  void setState(State s);

  void onCaptureFrame(uint32_t rate, const int16_t* samples, int32_t count, int32_t& result) override;
  void onRenderFrame(uint32_t rate, const int16_t* samples, int32_t count, int32_t& result) override;

  State state() const { return State(state_.load()); }
  Mixer& mixer() { return mixer_; }
  Output* output() const { return output_.get(); }
  // Seconds recorded so far.
  double length() const;

 private:
  struct Direction {
    int32_t stream = 0;
    uint64_t ratio = 0;
    kivo::dsp::sample_rate_converter converter;
    int16_t scratch[512];
  };
  void feed(Direction& d, uint32_t rate, const int16_t* samples, int32_t count);

  std::atomic<int32_t> state_{Initial};
  Mixer mixer_;
  MixerDeserializer reader_;
  Direction capture_;
  Direction render_;
  kivo::auto_ptr<Output> output_;
  int32_t outputRate_ = 0;
};

// The format "" takes the preference recordingFormat.
kivo::auto_ptr<Controller> createController(bool multichannel, kivo::auto_ptr<kivo::serializer> file, kivo::string_ref format);

// What the recorder reads of a call event.
class RecordedEvent {
 public:
  virtual ~RecordedEvent() = default;
  // The "accountName" attribute, when present.
  virtual kivo::optional<kivo::string> accountName() const = 0;
  // Of the first remote user: the display name and the transport URI in
  // the normalised form of the address normaliser.
  virtual kivo::string remoteDisplayName() const = 0;
  virtual kivo::string remoteNormalisedUri() const = 0;
  // Seconds since 1970, UTC.
  virtual double timestamp() const = 0;
};

class FileStorage {
 public:
  explicit FileStorage(kivo::filesystem2::path folder) : folder_(std::move(folder)) {}
  virtual ~FileStorage();
  // A new file "<name>.<extension>" in the recordings folder (replacing an
  // old one), or null when the folder or the file cannot be made.
  virtual kivo::auto_ptr<kivo::serializer> create(kivo::string_ref name, kivo::string_ref extension);
  // True when the file was deleted or did not exist.
  virtual bool remove(kivo::string_ref path);
  // "/", ":", "*", "\", "," and control characters become "_"; the text is
  // cut to 200 bytes at a character boundary.
  virtual kivo::string sanitize(kivo::string text);

  // "rec_<account>_<name or number>_<number>@<yymmdd_hhmmss>".
  kivo::string fileName(const RecordedEvent& event);
  kivo::filesystem2::path pathFor(kivo::string_ref name, kivo::string_ref extension) const;
  const kivo::filesystem2::path& folder() const { return folder_; }

 private:
  kivo::filesystem2::path folder_;
};

}  // namespace Recorder
