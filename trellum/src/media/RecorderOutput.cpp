#include "RecorderOutput.h"

#include "MediaLittleEndian.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstring>

#include "VoiceUnitEnvironment.h"
#include "kivo_exception.h"
#include "kivo_format.h"
#include "kivo_incident.h"

namespace Recorder {

namespace {

using Media::putLe16;
using Media::putLe32;

// A whole signed decimal number, or 0.
int64_t integerValue(kivo::string_ref text) {
  int64_t v = 0;
  int32_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative || (!text.empty() && text[0] == '+')) i = 1;
  if (i >= text.count()) return 0;
  for (; i < text.count(); ++i) {
    if (text[i] < '0' || text[i] > '9' || v > 1000000000000LL) return 0;
    v = v * 10 + (text[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

// ---- the output and its writer thread

Output::Output(kivo::auto_ptr<kivo::serializer> file) : file_(std::move(file)) {
  logSource_ = kivo::format("RecOut[%{X}]", uint64_t(reinterpret_cast<uintptr_t>(this)));
}

Output::~Output() {
  debug("Recorder::Output::~Output", "\nEntered destructor.");
  stopThread();
  debug("Recorder::Output::~Output", "\nExiting destructor.");
}

void Output::debug(kivo::string_ref method, kivo::string_ref text) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
    r.append_message(method);
    r.append_message(text);
  }
}

bool Output::writeFile(kivo::array_const_ref<uint8_t> bytes) {
  if (failed_.load() || !file_) return false;
  if (bytes.empty()) return true;
  try {
    if (file_->write(bytes) == bytes.count()) return true;
  } catch (const kivo::exception&) {
    // The file layer raises for a failed write: the same as a short one.
  }
  failed_.store(true);
  if (auto r = kivo::incident::report::error(KIVO_HERE, logSource_); r.entry) {
    r.append_message("Recorder::Output - writing the recording failed; the file keeps what was written");
    r.add_field("Bytes", bytes.count());
  }
  return false;
}

bool Output::start() {
  if (running_ || !source_ || !file_ || failed_.load()) return false;
  debug("Recorder::Output::start", "\nStarting recording thread.");
  try {
    thread_ = kivo::thread::try_begin([this] { threadProc(); });
  } catch (const kivo::exception& e) {
    if (auto r = kivo::incident::report::error(KIVO_HERE, logSource_); r.entry) {
      r.append_message("Recorder::Output::start - no recording thread");
      r.add_field("What", e.what_text());
    }
    return false;
  }
  running_ = true;
  return true;
}

void Output::stop() { stopThread(); }

void Output::stopThread() {
  if (!running_) return;
  debug("Recorder::Output::stop", "\nWaiting for recording thread to terminate.");
  {
    std::lock_guard<std::mutex> g(lock_);
    stopFlag_ = 1;
  }
  wake_.notify_all();
  kivo::thread::handle h = std::move(thread_);
  running_ = false;
  h.wait();
  h.close();
  {
    std::lock_guard<std::mutex> g(lock_);
    stopFlag_ = 0;
  }
  debug("Recorder::Output::stop", "\nRecording thread terminated.");
}

void Output::threadProc() {
  debug("Recorder::Output::threadProc", "\nRecording thread started.");
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    wake_.wait_for(g, std::chrono::milliseconds(250), [this] { return stopFlag_ != 0; });
    if (stopFlag_) break;
    g.unlock();
    pump();
    g.lock();
  }
  g.unlock();
  pump();
  finish();
  debug("Recorder::Output::threadProc", "\nExiting recording thread.");
}

// ---- Opus

OpusOutput::OpusOutput(int32_t channels, int32_t bitRate, kivo::auto_ptr<kivo::serializer> file)
    : FileOutput(std::move(file)), channels_(channels), bitRate_(std::clamp(bitRate, 6000, 128000)) {
  if (file_) ogg_.reset(new OggOpusWriter(*file_, channels_, 48000));
  if (ogg_ && ogg_->failed()) failed_.store(true);
  frame_.resize(channels_ * 960);
  int error = 0;
  encoder_ = opus_encoder_create(48000, channels_, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK) {
    if (encoder_) opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
  }
  if (!encoder_) {
    // An output that cannot encode refuses to start.
    failed_.store(true);
    if (auto r = kivo::incident::report::error(KIVO_HERE, logSource()); r.entry) {
      r.append_message("Recorder::OpusOutput - no Opus encoder");
      r.add_field("Error", int32_t(error));
    }
    return;
  }
  opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitRate_));
  opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  opus_encoder_ctl(encoder_, OPUS_SET_VBR(0));
}

OpusOutput::~OpusOutput() {
  stopThread();
  if (encoder_) opus_encoder_destroy(encoder_);
  if (ogg_) ogg_->finish();
}

int32_t OpusOutput::pump() {
  if (!source_ || !file_ || !encoder_ || failed_.load()) return -1;
  int32_t consumed = 0;
  for (;;) {
    while (fill_ < frame_.count()) {
      const int32_t n = source_->read(kivo::array_ref<uint8_t>(reinterpret_cast<uint8_t*>(frame_.data() + fill_),
                                                               (frame_.count() - fill_) * 2));
      if (n <= 0) break;
      fill_ += n / 2;
    }
    if (fill_ < frame_.count()) return consumed;
    // The largest packet Opus makes (RFC 6716).
    uint8_t packet[1275];
    const int32_t n = opus_encode(encoder_, frame_.data(), 960, packet, sizeof packet);
    if (n >= 0) ogg_->addPacket(int64_t(total_ / uint64_t(channels_)), kivo::array_const_ref<uint8_t>(packet, n));
    if (ogg_->failed() && !failed_.load()) writeFile(kivo::array_const_ref<uint8_t>(packet, 1));  // reports it
    total_ += uint64_t(fill_);
    consumed += fill_;
    fill_ = 0;
    if (failed_.load()) return consumed;
  }
}

// ---- WAV

WAVOutput::WAVOutput(int32_t channels, int32_t tag, int32_t rate, int32_t bits, kivo::auto_ptr<kivo::serializer> file)
    : FileOutput(std::move(file)), channels_(channels), blockAlign_(channels * ((bits + 7) / 8)) {
  std::memcpy(header_, "RIFF", 4);
  putLe32(header_ + 4, 0x10000032);
  std::memcpy(header_ + 8, "WAVEfmt ", 8);
  putLe32(header_ + 16, 18);
  putLe16(header_ + 20, uint32_t(tag));
  putLe16(header_ + 22, uint32_t(channels));
  putLe32(header_ + 24, uint32_t(rate));
  putLe32(header_ + 28, uint32_t(blockAlign_ * rate));
  putLe16(header_ + 32, uint32_t(blockAlign_));
  putLe16(header_ + 34, uint32_t(bits));
  putLe16(header_ + 36, 0);
  std::memcpy(header_ + 38, "fact", 4);
  putLe32(header_ + 42, 4);
  putLe32(header_ + 46, uint32_t(0x10000000 / blockAlign_));
  std::memcpy(header_ + 50, "data", 4);
  putLe32(header_ + 54, 0x10000000);
  writeFile(kivo::array_const_ref<uint8_t>(header_, 58));
}

void WAVOutput::writeData(const uint8_t* bytes, int32_t n) {
  if (full_) return;
  if (total_ + n > dataLimit) {
    n = int32_t(dataLimit - total_);
    n -= n % blockAlign_;
    full_ = true;
    if (auto r = kivo::incident::report::warning(KIVO_HERE, logSource()); r.entry)
      r.append_message("Recorder::WAVOutput - the file reached the largest size a WAV file can describe; recording ends there");
  }
  if (writeFile(kivo::array_const_ref<uint8_t>(bytes, n))) total_ += n;
}

void WAVOutput::finish() {
  if (!file_) return;
  kivo::seekable* seek = file_->as_seekable();
  if (!seek) return;
  putLe32(header_ + 4, uint32_t(total_ + 50));
  putLe32(header_ + 46, uint32_t(total_ / blockAlign_));
  putLe32(header_ + 54, uint32_t(total_));
  // The header is rewritten even after a failed write: the data so far stays readable.
  try {
    seek->seek_from_start(0);
    file_->write(kivo::array_const_ref<uint8_t>(header_, 58));
  } catch (const kivo::exception&) {
  }
}

PCM16WAVOutput::PCM16WAVOutput(int32_t channels, kivo::auto_ptr<kivo::serializer> file)
    : WAVOutput(channels, 1, 16000, 16, std::move(file)) {}

PCM16WAVOutput::~PCM16WAVOutput() { stopThread(); }

int32_t PCM16WAVOutput::pump() {
  if (!source_ || !file_) return -1;
  uint8_t buffer[2000];
  int64_t sum = 0;
  for (;;) {
    const int32_t n = source_->read(kivo::array_ref<uint8_t>(buffer, sizeof buffer));
    if (n <= 0) break;
    sum += n;
    writeData(buffer, n & ~1);
    if (failed_.load() || full_) break;
  }
  return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

uint8_t ULawWAVOutput::encode(int16_t sample) {
  // G.711 u-law on the top 13 bits: bias 33 (in 13-bit units), segment
  // from the position of the highest bit, code inverted.
  int32_t s = sample >> 2;  // 14-bit
  uint8_t sign = 0;
  if (s < 0) {
    s = -s;
    sign = 0x80;
  }
  s = std::min(s + 33, 0x1FFF);
  int32_t segment = 0;
  for (int32_t v = s >> 6; v; v >>= 1) ++segment;
  const uint8_t mantissa = uint8_t((s >> (segment + 1)) & 0x0F);
  return uint8_t(~(sign | (segment << 4) | mantissa));
}

namespace {
// The codes of the top 13 bits of every sample, indexed by the sample as an
// unsigned 16-bit number shifted right by 3.
struct ULawTable {
  uint8_t code[8192];
  ULawTable() {
    for (int32_t i = 0; i < 8192; ++i) code[i] = ULawWAVOutput::encode(int16_t(uint16_t(i << 3)));
  }
};
const ULawTable ulawTable;
}  // namespace

ULawWAVOutput::ULawWAVOutput(int32_t channels, kivo::auto_ptr<kivo::serializer> file)
    : WAVOutput(channels, 7, 8000, 8, std::move(file)) {}

ULawWAVOutput::~ULawWAVOutput() { stopThread(); }

int32_t ULawWAVOutput::pump() {
  if (!source_ || !file_) return -1;
  int16_t samples[1000];
  uint8_t codes[1000];
  int64_t sum = 0;
  for (;;) {
    const int32_t n = source_->read(kivo::array_ref<uint8_t>(reinterpret_cast<uint8_t*>(samples), sizeof samples));
    if (n <= 0) break;
    sum += n;
    for (int32_t i = 0; i < n / 2; ++i) codes[i] = ulawTable.code[uint16_t(samples[i]) >> 3];
    writeData(codes, n / 2);
    if (failed_.load() || full_) break;
  }
  return int32_t(std::min<int64_t>(sum, INT32_MAX));
}

kivo::auto_ptr<Output> createOutput(kivo::string_ref format, bool multichannel, kivo::auto_ptr<kivo::serializer> file) {
  const int32_t channels = multichannel ? 2 : 1;
  if (format == kivo::string_ref("pcm16")) return kivo::auto_ptr<Output>(new PCM16WAVOutput(channels, std::move(file)));
  if (format == kivo::string_ref("opus")) {
    int64_t rate = 65536;
    if (VoiceUnitEnvironment* env = VoiceUnitEnvironment::current())
      rate = integerValue(env->preference("recordingOpusBitrate").ref());
    rate = std::clamp<int64_t>(rate, 0, INT32_MAX);
    return kivo::auto_ptr<Output>(new OpusOutput(channels, int32_t(rate), std::move(file)));
  }
  return kivo::auto_ptr<Output>(new ULawWAVOutput(channels, std::move(file)));
}

}  // namespace Recorder
