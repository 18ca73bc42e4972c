#include "RecorderController.h"

#include <algorithm>
#include <cstring>

#include "SampleRateConversion.h"
#include "VoiceUnitEnvironment.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_stream_file.h"
#include "kivo_time.h"

namespace Recorder {

namespace {
void logLine(kivo::string_ref text) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) r.append_message(kivo::format("%{}\n", text));
}
}  // namespace

kivo::string_ref Controller::stateName(int32_t s) {
  static const char* const names[] = {"Initial", "Recording", "Paused", "Stopping", "StoppedSuccess", "StoppedFailure"};
  return s >= 0 && s <= 5 ? kivo::string_ref(names[s]) : kivo::string_ref("!!INVALID!!");
}

Controller::Controller(uint32_t mode, kivo::auto_ptr<Output> output)
    : mixer_(160, 32, mode), reader_(mixer_), output_(std::move(output)) {
  capture_.stream = mixer_.addStream();
  render_.stream = mixer_.addStream();
  if (output_) {
    outputRate_ = output_->format().sampleRate;
    output_->setSource(&reader_);
    output_->sourceAttached();
  }
}

Controller::~Controller() {
  output_.reset();
}

void Controller::setState(State s) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry)
    r.append_message(kivo::format("%{} [%{}]->[%{}]\n", "Recorder::Controller::setState", stateName(state_.load()), stateName(s)));
  state_.store(s);
}

bool Controller::start() {
  logLine("Recorder::Controller::start");
  if (!output_ || state() != Initial) return false;
  if (!output_->start()) {
    // Nothing would ever drain the mixer: the recording fails at once.
    if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry)
      r.append_message("Recorder::Controller::start - the recording output cannot run");
    mixer_.setDraining();
    setState(StoppedFailure);
    return false;
  }
  setState(Recording);
  return true;
}

bool Controller::pause() {
  logLine("Recorder::Controller::pause");
  if (!output_ || state() != Recording) return false;
  setState(Paused);
  return true;
}

bool Controller::resume() {
  logLine("Recorder::Controller::resume");
  if (!output_ || state() != Paused) return false;
  setState(Recording);
  return true;
}

void Controller::stop() {
  logLine("Recorder::Controller::stop");
  mixer_.setDraining();
  if (!output_ || (state() != Recording && state() != Paused)) return;
  output_->stop();
  // A write error is a failed recording; the file keeps what was written.
  setState(output_->failed() ? StoppedFailure : StoppedSuccess);
  output_.reset();
}

double Controller::length() const {
  if (!output_ || outputRate_ <= 0) return 0;
  return double(mixer_.framesDelivered()) / outputRate_;
}

void Controller::onCaptureFrame(uint32_t rate, const int16_t* samples, int32_t count, int32_t& result) {
  result = 0;
  if (state() == Recording) feed(capture_, rate, samples, count);
}

void Controller::onRenderFrame(uint32_t rate, const int16_t* samples, int32_t count, int32_t& result) {
  result = 0;
  if (state() == Recording) feed(render_, rate, samples, count);
}

void Controller::feed(Direction& d, uint32_t rate, const int16_t* samples, int32_t count) {
  if (outputRate_ <= 0 || rate == 0) return;
  const kivo::math::ratio r = Media::rateRatio(rate, uint32_t(outputRate_));
  const uint64_t key = Media::packedRatio(r);
  if (key != d.ratio) {
    try {
      d.converter = Media::createConverter(r);
    } catch (const kivo::exception& e) {
      // A rate without a conversion plan is not recorded at the wrong speed.
      if (auto rep = kivo::incident::report::warning(KIVO_HERE); rep.entry) {
        rep.append_message("Recorder::Controller::feed - no conversion for this rate");
        rep.add_field("Rate", int64_t(rate));
      }
      return;
    }
    d.ratio = key;
  }
  int32_t at = 0;
  while (at < count) {
    const int32_t need = std::max(1, std::min(d.converter->input_length(512), count - at));
    const int32_t produced = d.converter->process(kivo::array_ref<int16_t>(d.scratch, 512),
                                                  kivo::array_const_ref<int16_t>(samples + at, need));
    if (produced > 0) mixer_.push(d.stream, d.scratch, produced);
    at += need;
  }
  std::memset(d.scratch, 0, sizeof d.scratch);
}

kivo::auto_ptr<Controller> createController(bool multichannel, kivo::auto_ptr<kivo::serializer> file, kivo::string_ref format) {
  kivo::string chosen(format);
  if (chosen.empty()) {
    chosen = "ulaw";
    if (VoiceUnitEnvironment* env = VoiceUnitEnvironment::current()) chosen = env->preference("recordingFormat");
  }
  return kivo::auto_ptr<Controller>(new Controller(multichannel ? 1 : 0, createOutput(chosen.ref(), multichannel, std::move(file))));
}

// ---- file storage

FileStorage::~FileStorage() = default;

kivo::filesystem2::path FileStorage::pathFor(kivo::string_ref name, kivo::string_ref extension) const {
  kivo::string file(name);
  file.append('.').append(extension);
  return folder_ / kivo::filesystem2::file::path_text(file.ref());
}

kivo::auto_ptr<kivo::serializer> FileStorage::create(kivo::string_ref name, kivo::string_ref extension) {
  namespace f = kivo::filesystem2::file;
  const kivo::filesystem2::path p = pathFor(name, extension);
  int32_t result = 0;
  kivo::filesystem2::folder::create_parents(p, &result);
  if (result != 0) return nullptr;
  f::handle h = f::try_open(p.native(), f::mode_create_always | f::mode_read | f::mode_write | f::mode_share_read | f::mode_share_write);
  if (!h.valid()) return nullptr;
  return kivo::auto_ptr<kivo::serializer>(new f::serializer_<f::handle>(std::move(h)));
}

bool FileStorage::remove(kivo::string_ref path) {
  int32_t result = 0;
  kivo::filesystem2::remove(kivo::filesystem2::file::path_text(path), &result);
  return result == 0 || result == 2;
}

kivo::string FileStorage::sanitize(kivo::string text) {
  kivo::string out;
  for (char c : text) {
    const bool replaced = c == '/' || c == ':' || c == '*' || c == '\\' || c == ',' || uint8_t(c) < 0x20 || c == 0x7F;
    out.append(replaced ? '_' : c);
  }
  // A long display name still gives a file name the system takes.
  if (out.length() > 200) {
    int32_t cut = 200;
    while (cut > 0 && (uint8_t(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

kivo::string FileStorage::fileName(const RecordedEvent& event) {
  const kivo::optional<kivo::string> account = event.accountName();
  const kivo::string uri = event.remoteNormalisedUri();
  kivo::string display = event.remoteDisplayName();
  if (display.empty()) display = uri;
  const kivo::time::parts t = kivo::time::parts_from_unix(int64_t(event.timestamp()));
  const kivo::string stamp = kivo::format("%{02d}%{02d}%{02d}_%{02d}%{02d}%{02d}", int32_t(t.year) % 100, int32_t(t.month),
                                          int32_t(t.day), int32_t(t.hour), int32_t(t.minute), int32_t(t.second));
  return kivo::format("rec_%{}_%{}_%{}@%{}", sanitize(account ? *account : kivo::string()), sanitize(display),
                      sanitize(uri), stamp);
}

}  // namespace Recorder
