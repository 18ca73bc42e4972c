#pragma once
// The device-independent half of the audio engine: one process-wide voice
// unit with a capture and a render direction, one IO thread per direction,
// 10 ms frame processing with the enhancement chain (resampling to 16 kHz,
// noise attenuation, echo cancellation), the taps through which the calls
// send and receive audio, the per-frame monitors, the debounced resets and
// the diagnostics. A device layer derives from it and exchanges buffers with
// the real device.
#include <atomic>
#include <cstdint>
#include <optional>

#include "VoiceUnitBna.h"
#include "VoiceUnitRecorders.h"
#include "WebRTC_AECManager.h"
#include "WebRTC_Types.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_critical_section.h"
#include "kivo_dsp_resampler.h"
#include "kivo_filesystem2.h"
#include "kivo_string.h"
#include "kivo_thread.h"
#include "kivo_xml_tree.h"
#include "platform/event.h"

namespace Rtp::Bridge {
// Fills (samples, count, count) and returns the samples written, or takes
// them (capture send); mono 16-bit.
using AudioFeeder = kivo::callback<int(short*, int, int)>;
}  // namespace Rtp::Bridge

namespace Softphone {
// One audio endpoint as the device layer found it.
struct AudioDevice {
  kivo::string id;
  kivo::string name;
  void dump(kivo::xml::tree& node) const;
};
enum class AudioDeviceType : int32_t { Input = 0, Output = 1, Ringtone = 2 };
// The endpoints with the default input and output indexes (-1: none).
struct AudioDeviceSnapshot {
  kivo::array<AudioDevice> devices;
  int32_t defaultInput = -1;
  int32_t defaultOutput = -1;
};
}  // namespace Softphone

// The per-frame observer of the voice unit. A result of 1 from any monitor
// silences the frame.
class VoiceUnitMonitor {
 public:
  virtual ~VoiceUnitMonitor();
  virtual void onCaptureFrame(uint32_t sampleRate, const int16_t* samples, int32_t count, int32_t& result) = 0;
  virtual void onRenderFrame(uint32_t sampleRate, const int16_t* samples, int32_t count, int32_t& result) = 0;
};

// Collects device samples into whole frames. Only the storage grows.
class FramePaddedBuffer {
 public:
  // Nominal size 4 x frame, rounded up to a whole number of
  // bits-per-sample groups; storage zeroed.
  void init(uint16_t frameSize, uint8_t bitsPerSample);
  // Raises on null samples or more than the nominal size; drops the oldest
  // samples (Warning) when the new ones do not fit.
  void addData(const int16_t* samples, uint64_t count);
  void dropFrame();
  // Removes n samples from the front.
  void drop(uint64_t n);
  void info(kivo::string_ref label) const;

  const int16_t* data() const { return storage_.data(); }
  int16_t* data() { return storage_.data(); }
  uint64_t mFrameSize = 0;
  uint64_t mSize = 0;
  uint64_t mPosition = 0;

 private:
  kivo::array<int16_t> storage_;
};

// 51 buckets of 5 ms; the last holds 250 ms and more.
struct TimingHistogram {
  static constexpr int32_t bucketCount = 51;
  int32_t used = 0;
  uint64_t buckets[bucketCount] = {};
  kivo::string name;

  void add(int64_t ms);
  void reset() { used = 0; }
};

class VoiceUnitBase {
 public:
  enum Direction : int32_t { Capture = 0, Render = 1, Both = 2 };
  enum AudioMode : int32_t { Idle = 0, Playback = 1, Ringtone = 2, Dtmf = 3, Record = 4, Call = 5 };
  static kivo::string_ref directionName(Direction d);
  static kivo::string_ref modeName(int32_t mode);

  using BnaRecord = VoiceUnitBnaRecord;
  using IDataRecorder = VoiceUnitDataRecorderBase;
  using IAudioRecorder = VoiceUnitAudioRecorderBase;
  template <class T>
  using AudioRecorder = VoiceUnitAudioRecorder<T>;
  using BnaRecorder = VoiceUnitBnaRecorder;

  struct SystemConfig {
    int32_t BnaCapture = -1;
    int32_t BnaRender = -1;
    WebRTC::AecType AecType{WebRTC::AecType::AECM};
    int32_t AecMode = -1;
    bool BypassEnhancements = false;
    int32_t MsSoundCardI2OLatency = 30;
    uint32_t InternalSampleRate = 16000;
    bool UseSystemSampleRate = true;
    bool AudioDebug = false;
    bool AudioClient2Features = false;
    bool Compare = false;
    int32_t MulIoFrameSize = 1;
    int32_t AudioBufferTimeoutCapture = -1;
    int32_t AudioBufferTimeoutRender = -1;
    bool AbstractMode = false;
    bool RealTiming = false;
    bool UseBNAFirst = true;
    bool useAudioCategories = false;

    void dump(kivo::xml::tree& node) const;
  };

  // The device layer's settings record; its first part is a SystemConfig.
  struct Settings : SystemConfig {
    int32_t captureGain = 1;
    int32_t renderGain = 1;
  };

  // Converts one direction's stream from one rate to another.
  struct Resampler {
    explicit Resampler(kivo::math::ratio r);
    int32_t convert(const int16_t* samples, int32_t count);
    kivo::array<int16_t> output;
    int32_t lastCount = 0;
    kivo::math::ratio ratio;
    kivo::dsp::sample_rate_converter converter;
  };

  class DeviceConfig {
   public:
    explicit DeviceConfig(Direction d);
    virtual ~DeviceConfig();
    virtual void dump(kivo::xml::tree& node) const;
    // IoLoop, IoLoopCondition, Io and, unless loopOnly, the 14 stage histograms.
    virtual void histograms(kivo::array<TimingHistogram*>& list, bool loopOnly);
    virtual void resetHistograms();

    enum Stage : int32_t {
      IoLoop, IoLoopCondition, Io, SamplesBuffer, ProbeInput, ProcessCaptureFrame, Stats, PaddedBufferIn,
      Monitors, ApplyEnhancementsCapture, ProbeSend, PaddedBufferOut, ResamplerTo16k, BnaPre, Aec, BnaPost,
      Accumulate, StageCount
    };
    TimingHistogram timing[StageCount];
    uint64_t TimeTotal = 0;
    uint64_t TimeHandler = 0;
    uint64_t TimeOutside = 0;
    uint64_t Size = 0;
    int32_t IoCount = 0;
    int32_t FakeNews = 0;
    int32_t MinSampleSize = 0;
    int32_t MaxSampleSize = 0;
    int32_t AecErrorCount = 0;
    Softphone::AudioDevice Device;
    bool IsMute = false;
    int32_t ChannelCount = 2;
    uint32_t DeviceSampleRate = 16000;
    uint32_t SampleRate = 16000;
    int32_t BitsPerSample = 16;
    int32_t IoFrameSize = 0;
    int32_t Gain = 1;
    Direction direction;
    kivo::auto_ptr<VoiceUnitBna> bna;
    kivo::auto_ptr<Resampler> resamplerTo16k;
    kivo::auto_ptr<Resampler> resamplerFrom16k;
    kivo::array<int16_t> enhancementOutput;
    kivo::array<int16_t> scratch;
    FramePaddedBuffer pending;
    FramePaddedBuffer renderOutput;
    kivo::thread::handle thread;
    // Whether a thread handle is held: what the IO thread's own dumps read.
    std::atomic<bool> threadActive{false};
    std::atomic<int32_t> ThreadCounter{0};
    std::atomic<bool> IsRunning{false};
    bool IsIoShallow = false;
    // Diagnostic recorders by "<run>_<label>", sorted.
    kivo::array<std::pair<kivo::string, kivo::auto_ptr<BnaRecorder>>> bnaRecorders;
    kivo::array<std::pair<kivo::string, kivo::auto_ptr<IAudioRecorder>>> audioRecorders;
    // Set by the loop as it leaves; stop waits for it.
    platform::event loopEnded{true, true};
  };

  // A tap: one feeder, replaced and called under the probe's lock.
  struct ProbeBase {
    kivo::critical_section lock;
    Rtp::Bridge::AudioFeeder feeder;
  };
  static constexpr int32_t CaptureSendProbe = 1;
  static constexpr int32_t RenderSourceProbe = 2;

  // One sink of the diagnostic recordings.
  struct SinkDescription {
    kivo::string label;
    int32_t channels = 1;
    int32_t sampleRate = 0;
    int32_t bitsPerSample = 16;
  };

  // Debounces the unit's resets on the engine loop.
  class ResetManager {
   public:
    explicit ResetManager(kivo::callback<bool()> action);
    ~ResetManager();
    // Kinds: 0 device or settings change, 1 mode change, 2 retry and Dtmf to Idle.
    void reset(int32_t kind);
    void reschedule(int32_t kind);
    void resetInternal();
    void cancel();

    double noResetUntil() const { return noResetUntil_; }
    double scheduledAt() const { return scheduledAt_; }
    int32_t retryCount() const { return retryCount_; }
    int32_t backoff() const { return backoff_; }
    bool scheduled() const { return timer_ != 0; }

   private:
    static double now();
    static int64_t msUntil(double t);

    kivo::callback<bool()> action_;
    double noResetUntil_;
    double scheduledAt_ = 0;
    int32_t retryCount_ = 0;
    int32_t backoff_ = 0;
    uint32_t timer_ = 0;
  };

  // The echo-canceller wrapper's view of the capture chain's probes.
  class DiagnosticSink final : public WebRTC::AEC::DiagnosticsSink {
   public:
    DiagnosticSink(VoiceUnitBase& unit, DeviceConfig& record) : unit_(unit), record_(record) {}
    void speakerBlock(const int16_t* samples, int32_t count) override;
    void noisyBlock(const int16_t* samples, int32_t count) override;
    void cleanBlock(const int16_t* samples, int32_t count) override;
    void outputBlock(const int16_t* samples, int32_t count) override;

   private:
    VoiceUnitBase& unit_;
    DeviceConfig& record_;
  };

  // Takes the two records (capture first) and owns them.
  VoiceUnitBase(kivo::auto_ptr<DeviceConfig> capture, kivo::auto_ptr<DeviceConfig> render);
  VoiceUnitBase(const VoiceUnitBase&) = delete;
  VoiceUnitBase& operator=(const VoiceUnitBase&) = delete;
  virtual ~VoiceUnitBase();

  // The process-wide unit (null when none exists).
  static VoiceUnitBase* instance();

  virtual bool reset();
  virtual void configure();
  virtual int muteEveryoneElse(bool on);
  virtual int getVolume(Direction d);
  virtual int setVolume(Direction d, int level);
  virtual int onDevicesChanged(kivo::string_ref reason);
  virtual bool ioLoopCondition(Direction d);
  virtual void ioLoop(Direction d);
  virtual void io(Direction d, int16_t* samples, int32_t frames);
  virtual void ioCapture(DeviceConfig& record, int16_t* samples, int32_t frames);
  virtual int32_t ioRender(DeviceConfig& record, int16_t* samples, int32_t frames);
  virtual bool dumpState(kivo::string& out, bool flag, Direction d);
  virtual float setGain(Direction d, float level);
  virtual void start(Direction d, bool shallow);
  virtual void stop(Direction d);
  virtual bool startCapture(bool shallow);
  virtual bool startRender(bool shallow);
  virtual bool stopCapture();
  virtual bool stopRender();
  virtual void initializeDiagnostic();
  virtual void finishDiagnostic();
  virtual kivo::array<SinkDescription> captureDiagnosticsSink();
  virtual kivo::array<SinkDescription> renderDiagnosticsSink();

  void changeMode(AudioMode desired);
  kivo::array<Direction> directionsForMode() const;
  static kivo::array<Direction> directionsForMode(int32_t mode);
  kivo::string desiredDeviceId(Direction d);
  void applySettings(const Settings& s);
  bool settingsRequireReset(const Settings& s) const;
  bool hasEnhancements(const DeviceConfig& record) const;
  kivo::filesystem2::path diagnosticFolder() const;

  // Probes: an empty feeder clears the slot.
  void setProbe(int32_t index, Rtp::Bridge::AudioFeeder feeder);
  // Monitors: kept sorted by address, without duplicates.
  void addMonitor(VoiceUnitMonitor* m);
  void removeMonitor(VoiceUnitMonitor* m);
  bool notifyMonitors(Direction d, const int16_t* samples, int32_t count);

  // Frame processing, the enhancement chain and the diagnostics.
  void processCaptureFrame(DeviceConfig& record, const int16_t* chunk, int32_t count);
  void processRenderFrame(DeviceConfig& record, const int16_t* chunk, int32_t count);
  static void applyGain(int16_t* samples, int32_t count, int32_t level);
  void setupResamplers(DeviceConfig& record);
  void setupBna(DeviceConfig& record);
  void setupAec();
  void applyEnhancementsCapture(DeviceConfig& record, const int16_t* samples, int32_t count);
  void applyEnhancementsRender(DeviceConfig& record, const int16_t* samples, int32_t count);
  void probe(DeviceConfig& record, const int16_t* samples, int32_t count, kivo::string_ref label);
  void recordBna(DeviceConfig& record, const BnaRecord& statistics, kivo::string_ref label);
  void recordEmptyBna(DeviceConfig& record, int32_t count, kivo::string_ref label);
  void logChainSizes(DeviceConfig& record, kivo::string_ref message, int32_t count);
  void printHistograms(DeviceConfig& record);
  static kivo::string histogramTable(kivo::array_const_ref<TimingHistogram*> list);

  DeviceConfig& record(Direction d) { return d == Capture ? *capture_ : *render_; }
  SystemConfig& systemConfig() { return config_; }
  AudioMode currentMode() const { return mode_; }
  const std::optional<AudioMode>& pendingMode() const { return pendingMode_; }
  ResetManager& resetManager() { return resetManager_; }
  bool diagnosticsActive() const { return diagnosticsActive_; }
  const kivo::filesystem2::path& diagnosticRunFolder() const { return runFolder_; }
  WebRTC::AECManager* aecManager() { return aec_.get(); }
  kivo::critical_section& aecLock() { return aecLock_; }
  kivo::critical_section& monitorLock() { return monitorLock_; }
  const kivo::array<VoiceUnitMonitor*>& monitors() const { return monitors_; }

  // Listener callbacks of the device layer, and the device list.
  kivo::callback<void(const Softphone::AudioDeviceSnapshot&)> onDeviceListChanged;
  kivo::callback<void(const Softphone::AudioDevice&, Softphone::AudioDeviceType)> onDeviceInUseChanged;
  Softphone::AudioDeviceSnapshot devices;
  // Called by the device layer once a reset has started the directions.
  kivo::callback<void()> mOnStartCallback;

 protected:
  // Moves the pending mode into the current one (the device layer's reset).
  void applyPendingMode();
  bool startDirection(DeviceConfig& record, Direction d, bool shallow);
  bool stopDirection(DeviceConfig& record, Direction d);
  // Called after a stop cleared the running flag: a device layer whose
  // ioLoopCondition blocks wakes it here.
  virtual void wakeIoLoop(Direction d);
  static int64_t nowMicroseconds();

  SystemConfig config_;
  ProbeBase probes_[4];
  kivo::auto_ptr<DeviceConfig> capture_;
  kivo::auto_ptr<DeviceConfig> render_;
  kivo::critical_section aecLock_;
  kivo::auto_ptr<WebRTC::AECManager> aec_;
  kivo::critical_section monitorLock_;
  kivo::array<VoiceUnitMonitor*> monitors_;
  kivo::filesystem2::path runFolder_;
  kivo::array<kivo::string> runNames_;
  bool diagnosticsActive_ = false;
  ResetManager resetManager_;
  AudioMode mode_ = Idle;
  std::optional<AudioMode> pendingMode_;
  // The direction the base ioLoopCondition served last (Both at first).
  std::atomic<int32_t> lastServed_{Both};
};
