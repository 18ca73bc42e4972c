#pragma once
// The recorder's file outputs: each owns its file, takes the mixed samples
// from a byte source and runs one writer thread that wakes four times a
// second, drains what is ready and encodes it: Opus in Ogg (48000 Hz),
// 16-bit PCM WAV (16000 Hz) or G.711 u-law WAV (8000 Hz).
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "OggOpus.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_stream.h"
#include "kivo_string.h"
#include "kivo_thread.h"

struct OpusEncoder;

namespace Recorder {

struct Format {
  int32_t sampleRate = 0;
  int32_t bitsPerSample = 0;
};

class Output {
 public:
  explicit Output(kivo::auto_ptr<kivo::serializer> file);
  virtual ~Output();
  virtual Format format() const = 0;
  virtual void sourceAttached() {}
  // Drains what the source has ready into the file; -1 without source or file.
  virtual int32_t pump() = 0;
  virtual void finish() {}

  void setSource(kivo::deserializer* source) { source_ = source; }
  // Starts the writer thread; false when it runs already, there is no source
  // or file, the output has failed or no thread could be made.
  bool start();
  // Asks the thread to end, waits for its last pump and finish.
  void stop();
  // Whether a write to the file failed (the output then writes no more).
  bool failed() const { return failed_.load(); }
  const kivo::string& logSource() const { return logSource_; }

 protected:
  // Writes to the file; a short or failed write marks the output failed,
  // logs an Error once, and every later write is skipped.
  bool writeFile(kivo::array_const_ref<uint8_t> bytes);
  void debug(kivo::string_ref method, kivo::string_ref text);
  void stopThread();

  kivo::deserializer* source_ = nullptr;
  kivo::auto_ptr<kivo::serializer> file_;
  std::atomic<bool> failed_{false};

 private:
  void threadProc();

  kivo::string logSource_;
  std::mutex lock_;
  int32_t stopFlag_ = 0;
  std::condition_variable wake_;
  kivo::thread::handle thread_;
  bool running_ = false;
};

class FileOutput : public Output {
 public:
  using Output::Output;
};

class OpusOutput final : public FileOutput {
 public:
  // The bit rate is clamped to 6000..128000.
  OpusOutput(int32_t channels, int32_t bitRate, kivo::auto_ptr<kivo::serializer> file);
  ~OpusOutput() override;
  Format format() const override { return {48000, 16}; }
  int32_t pump() override;
  bool hasEncoder() const { return encoder_ != nullptr; }
  int32_t channels() const { return channels_; }
  int32_t bitRate() const { return bitRate_; }

 private:
  int32_t channels_;
  int32_t bitRate_;
  OpusEncoder* encoder_ = nullptr;
  kivo::array<int16_t> frame_;
  int32_t fill_ = 0;
  uint64_t total_ = 0;
  kivo::auto_ptr<OggOpusWriter> ogg_;
};

// The two WAV outputs: a 58-byte header with a "fact" chunk, sizes fixed
// when the file is finished.
class WAVOutput : public FileOutput {
 public:
  WAVOutput(int32_t channels, int32_t tag, int32_t rate, int32_t bits, kivo::auto_ptr<kivo::serializer> file);
  void finish() override;
  int64_t dataBytes() const { return total_; }
  // The largest data size a RIFF file can describe.
  static constexpr int64_t dataLimit = 0xFFFFFFFFLL - 50;

 protected:
  // Writes converted bytes; at the RIFF limit the rest is not written.
  void writeData(const uint8_t* bytes, int32_t n);
  int64_t total_ = 0;
  uint8_t header_[58];
  int32_t channels_;
  int32_t blockAlign_;
  bool full_ = false;
};

class PCM16WAVOutput final : public WAVOutput {
 public:
  PCM16WAVOutput(int32_t channels, kivo::auto_ptr<kivo::serializer> file);
  ~PCM16WAVOutput() override;
  Format format() const override { return {16000, 16}; }
  int32_t pump() override;
};

class ULawWAVOutput final : public WAVOutput {
 public:
  ULawWAVOutput(int32_t channels, kivo::auto_ptr<kivo::serializer> file);
  ~ULawWAVOutput() override;
  Format format() const override { return {8000, 16}; }
  int32_t pump() override;
  static uint8_t encode(int16_t sample);
};

// "pcm16", "opus" (exactly), anything else u-law.
kivo::auto_ptr<Output> createOutput(kivo::string_ref format, bool multichannel, kivo::auto_ptr<kivo::serializer> file);

}  // namespace Recorder
