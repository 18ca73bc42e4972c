// The call recorder: mixer, controller, file names and the three outputs
// with their writer thread, checked with sox, libsndfile and opus-tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "FakeVoiceContext.h"
#include "RecorderController.h"
#include "kivo_stream_file.h"
#include "voice_support.h"

namespace {

using Recorder::Chunk;
using Recorder::Controller;
using Recorder::Mixer;

std::vector<int16_t> run(int n, int16_t v) { return std::vector<int16_t>(size_t(n), v); }

TEST(RecorderMixer, MonoSumsSaturateAndInterleaveKeepsTheChannels) {
  const struct {
    int16_t capture, render, mixed;
  } sums[] = {{1000, 32000, 32767}, {-30000, -10000, -32768}, {100, -50, 50}};
  for (const auto& c : sums) {
    Mixer m(160, 32, Mixer::Mono);
    m.addStream();
    m.addStream();
    auto a = run(160, c.capture), b = run(160, c.render);
    m.push(0, a.data(), 100);
    m.push(1, b.data(), 160);
    EXPECT_FALSE(m.pull());  // capture's chunk is not full yet
    m.push(0, a.data() + 100, 60);
    auto out = m.pull();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, kivo::array<int16_t>(kivo::array_const_ref<int16_t>(run(160, c.mixed).data(), 160)));
    EXPECT_EQ(m.framesDelivered(), 160);
    m.returnBuffer(std::move(out));
  }
  Mixer m(160, 32, Mixer::Interleaved);
  m.addStream();
  m.addStream();
  auto a = run(160, 7), b = run(160, -7);
  m.push(0, a.data(), 160);
  m.push(1, b.data(), 160);
  auto out = m.pull();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->count(), 320);
  for (int i = 0; i < 320; ++i) ASSERT_EQ((*out)[i], i % 2 ? -7 : 7);
  EXPECT_EQ(m.framesDelivered(), 160);
}

TEST(RecorderMixer, AStalledDirectionLetsTheOtherRunAheadBy32Chunks) {
  Mixer m(160, 32, Mixer::Mono);
  m.addStream();
  m.addStream();
  auto a = run(160, 3);
  for (int i = 0; i < 32; ++i) {
    m.push(0, a.data(), 160);
    EXPECT_FALSE(m.pull()) << i;
  }
  m.push(0, a.data(), 160);  // 33 complete: 33 - 0 > 32
  auto out = m.pull();
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0], 3);
  EXPECT_FALSE(m.pull());  // back at a lag of 32
  m.push(0, a.data(), 160);
  EXPECT_TRUE(m.pull());
  // Draining writes everything, the last partial chunk padded with zeros.
  m.push(0, a.data(), 100);
  m.setDraining();
  int chunks = 0;
  kivo::auto_ptr<Chunk> last;
  while (auto c = m.pull()) {
    ++chunks;
    last = std::move(c);
  }
  EXPECT_EQ(chunks, 33);
  ASSERT_EQ(last->count(), 160);
  EXPECT_EQ((*last)[99], 3);
  EXPECT_EQ((*last)[100], 0);
}

TEST(RecorderMixer, StaysBoundedWhenNothingDrainsIt) {
  Mixer m(160, 32, Mixer::Mono);
  m.addStream();
  m.addStream();
  auto a = run(160, 1);
  for (int i = 0; i < 10 * 60 * 100; ++i) {  // 10 minutes of 10 ms frames
    m.push(0, a.data(), 160);
    m.push(1, a.data(), 160);
  }
  EXPECT_LE(m.queued(0), Mixer::queueLimit);
  EXPECT_LE(m.queued(1), Mixer::queueLimit);
  EXPECT_LE(m.pooled(), 2);
  EXPECT_GT(m.dropped(), 0);
}

// Waits until the writer thread has taken what the mixer holds (it wakes
// every 250 ms; the mixer keeps a bounded number of chunks a stream).
void waitDrained(Controller& c) {
  while (c.state() == Controller::Recording && (c.mixer().queued(0) > 1 || c.mixer().queued(1) > 1))
    std::this_thread::yield();
}

// A captured and a rendered tone, frame by frame, at the given rate.
void feedTones(Controller& c, uint32_t rate, int frames) {
  const int n = int(rate / 100);
  std::vector<int16_t> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
  int32_t result = -1;
  for (int f = 0; f < frames; ++f) {
    for (int i = 0; i < n; ++i) {
      const double t = double(f * n + i) / rate;
      a[size_t(i)] = int16_t(6000 * std::sin(2 * M_PI * 440 * t));
      b[size_t(i)] = int16_t(6000 * std::sin(2 * M_PI * 700 * t));
    }
    c.onCaptureFrame(rate, a.data(), n, result);
    EXPECT_EQ(result, 0);
    c.onRenderFrame(rate, b.data(), n, result);
    EXPECT_EQ(result, 0);
    if (f % 20 == 19) waitDrained(c);
  }
}

kivo::auto_ptr<kivo::serializer> fileAt(const std::string& path) {
  Recorder::FileStorage storage(kivo::filesystem2::path(kivo::filesystem2::file::path_text(kivo::string_ref(path.c_str()))));
  return storage.create("recording", "bin");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
uint32_t le32(const std::string& s, size_t at) {
  return uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16 | uint32_t(uint8_t(s[at + 3])) << 24;
}

TEST(RecorderController, StatesAndTheirLogLines) {
  voice_test::TempFolder tmp;
  voice_test::LogCapture log;
  auto c = Recorder::createController(false, fileAt(tmp.path()), "pcm16");
  EXPECT_FALSE(c->pause());
  feedTones(*c, 16000, 10);  // Initial: not recorded
  EXPECT_TRUE(c->start());
  EXPECT_FALSE(c->start());
  EXPECT_FALSE(c->resume());
  feedTones(*c, 16000, 50);
  EXPECT_TRUE(c->pause());
  feedTones(*c, 16000, 30);  // Paused: not recorded
  c->stop();
  EXPECT_EQ(c->state(), Controller::StoppedSuccess);
  EXPECT_EQ(c->output(), nullptr);
  EXPECT_FALSE(c->start());
  EXPECT_EQ(c->mixer().framesDelivered(), 50 * 160);
  std::vector<std::string> lines;
  for (const auto& e : log.entries())
    if (e.message.rfind("Recorder::Controller::", 0) == 0) lines.push_back(e.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Recorder::Controller::pause\n", "Recorder::Controller::start\n",
                       "Recorder::Controller::setState [Initial]->[Recording]\n", "Recorder::Controller::start\n",
                       "Recorder::Controller::resume\n", "Recorder::Controller::pause\n",
                       "Recorder::Controller::setState [Recording]->[Paused]\n", "Recorder::Controller::stop\n",
                       "Recorder::Controller::setState [Paused]->[StoppedSuccess]\n", "Recorder::Controller::start\n"}));
  EXPECT_EQ(Controller::stateName(9), "!!INVALID!!");
}

TEST(RecorderController, AnOutputThatCannotRunFailsTheRecordingAtOnce) {
  voice_test::LogCapture log;
  // No file: the Opus output has nowhere to write and refuses to start.
  auto c = Recorder::createController(false, kivo::auto_ptr<kivo::serializer>(), "opus");
  EXPECT_FALSE(c->start());
  EXPECT_EQ(c->state(), Controller::StoppedFailure);
  feedTones(*c, 16000, 100);
  EXPECT_EQ(c->mixer().queued(0), 0);
  EXPECT_FALSE(log.with("Recorder::Controller::start - the recording output cannot run").empty());
}

TEST(RecorderOutputs, Pcm16AndULawWavFilesOnRealTools) {
  voice_test::TempFolder tmp;
  const struct {
    const char* format;
    bool multichannel;
    uint16_t tag, blockAlign, bits;
    uint32_t rate, dataBytes, frames;
  } cases[] = {{"pcm16", false, 1, 2, 16, 16000, 32000, 16000}, {"ulaw", true, 7, 2, 8, 8000, 16000, 8000}};
  for (const auto& k : cases) {
    const std::string dir = tmp.path() + "/" + k.format;
    auto c = Recorder::createController(k.multichannel, fileAt(dir), k.format);
    const std::string path = dir + "/recording.bin";
    std::string fresh = readAll(path);
    ASSERT_EQ(fresh.size(), 58u);
    EXPECT_EQ(le32(fresh, 4), 0x10000032u);
    EXPECT_EQ(le32(fresh, 54), 0x10000000u);
    EXPECT_EQ(le32(fresh, 46), 0x10000000u / k.blockAlign);
    ASSERT_TRUE(c->start());
    feedTones(*c, 16000, 100);  // 1 s
    c->stop();
    const std::string b = readAll(path);
    ASSERT_EQ(b.size(), 58u + k.dataBytes) << k.format;
    EXPECT_EQ(b.substr(38, 4), "fact");
    EXPECT_EQ(uint8_t(b[20]), k.tag);
    EXPECT_EQ(uint8_t(b[32]), k.blockAlign);
    EXPECT_EQ(uint8_t(b[34]), k.bits);
    EXPECT_EQ(le32(b, 24), k.rate);
    EXPECT_EQ(le32(b, 28), k.rate * k.blockAlign);
    EXPECT_EQ(le32(b, 4), k.dataBytes + 50);
    EXPECT_EQ(le32(b, 46), k.frames);
    EXPECT_EQ(le32(b, 54), k.dataBytes);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string wav = dir + "/recording.wav";
    ASSERT_EQ(std::rename(path.c_str(), wav.c_str()), 0);
    if (voice_test::haveProgram("sndfile-info")) {
      const std::string info = voice_test::shell("sndfile-info " + wav);
      EXPECT_NE(info.find("Frames      : " + std::to_string(k.frames)), std::string::npos) << info;
    }
    if (voice_test::haveProgram("soxi")) {
      EXPECT_EQ(voice_test::shell("soxi -s " + wav), std::to_string(k.frames) + "\n");
      EXPECT_EQ(voice_test::shell("soxi -c " + wav), k.multichannel ? "2\n" : "1\n");
    }
  }
}

TEST(RecorderOutputs, OpusRecordingsDecodeAndHighBitRatesAreClamped) {
  for (const char* p : {"opusinfo", "opusdec"})
    if (!voice_test::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
  voice_test::TempFolder tmp;
  FakeVoiceContext context;
  context.set("recordingOpusBitrate", "510000");
  auto c = Recorder::createController(true, fileAt(tmp.path()), "opus");
  auto* out = dynamic_cast<Recorder::OpusOutput*>(c->output());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->bitRate(), 128000);
  EXPECT_EQ(out->channels(), 2);
  ASSERT_TRUE(c->start());
  feedTones(*c, 16000, 250);  // 2.5 s
  c->stop();
  const std::string path = tmp.path() + "/recording.opus";
  ASSERT_EQ(std::rename((tmp.path() + "/recording.bin").c_str(), path.c_str()), 0);
  const std::string info = voice_test::shell("opusinfo " + path + " 2>&1");
  EXPECT_NE(info.find("DESCRIPTION=Call Recording"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels: 2"), std::string::npos) << info;
  int rc = 0;
  voice_test::shell("opusdec --quiet --rate 48000 " + path + " " + tmp.path() + "/decoded.wav 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  if (voice_test::haveProgram("sox")) {
    const std::string stat = voice_test::shell("sox " + tmp.path() + "/decoded.wav -n stat 2>&1");
    const auto at = stat.find("RMS     amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_GT(std::stod(stat.substr(at + 18)), 0.05) << "sound, not silence";
  }
  context.set("recordingOpusBitrate", "abc");
  auto fallback = Recorder::createOutput("opus", false, kivo::auto_ptr<kivo::serializer>());
  EXPECT_EQ(dynamic_cast<Recorder::OpusOutput*>(fallback.get())->bitRate(), 6000);
  EXPECT_NE(dynamic_cast<Recorder::ULawWAVOutput*>(Recorder::createOutput("PCM16", false, fileAt(tmp.path())).get()), nullptr);
}

// Counts the bytes written without keeping them.
class CountingFile : public kivo::serializer, public kivo::seekable {
 public:
  kivo::seekable* as_seekable() override { return this; }
  int32_t write(kivo::array_const_ref<uint8_t> d) override {
    if (position == 0 && d.count() == 58) header.assign(d.begin(), d.end());
    position += d.count();
    size = std::max(size, position);
    return d.count();
  }
  int64_t available() override { return -1; }
  int64_t seek_from_start(int64_t o) override { return position = o; }
  int64_t seek_from_current(int64_t o) override { return position += o; }
  int64_t seek_from_end(int64_t o) override { return position = size + o; }
  int64_t position = 0, size = 0;
  std::vector<uint8_t> header;
};

// Silence without end.
class EndlessSource : public kivo::deserializer {
 public:
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t read(kivo::array_ref<uint8_t> b) override { return b.count(); }  // contents do not matter
  int64_t remaining() override { return -1; }
};

TEST(RecorderOutputs, AWavFileEndsCleanlyAtTheRiffLimit) {
  auto* file = new CountingFile;
  Recorder::PCM16WAVOutput out(1, kivo::auto_ptr<kivo::serializer>(file));
  EndlessSource source;
  out.setSource(&source);
  for (int i = 0; i < 100 && out.dataBytes() < Recorder::WAVOutput::dataLimit; ++i) out.pump();
  out.finish();
  const int64_t data = Recorder::WAVOutput::dataLimit - Recorder::WAVOutput::dataLimit % 2;  // whole frames
  EXPECT_EQ(out.dataBytes(), data);
  EXPECT_EQ(file->size, 58 + data);
  ASSERT_EQ(file->header.size(), 58u);
  const std::string h(file->header.begin(), file->header.end());
  EXPECT_EQ(le32(h, 54), uint32_t(data));
  EXPECT_EQ(le32(h, 4), uint32_t(data + 50));
  EXPECT_EQ(le32(h, 46), uint32_t(data / 2));
}

TEST(RecorderOutputs, AWriteErrorFailsTheRecordingAndKeepsTheFile) {
  voice_test::LogCapture log;
  namespace f = kivo::filesystem2::file;
  f::handle h = f::try_open(f::path_text("/dev/full"), f::mode_open_existing | f::mode_write | f::mode_share_write);
  if (!h.valid()) GTEST_SKIP() << "/dev/full cannot be opened";
  auto c = Recorder::createController(false, kivo::auto_ptr<kivo::serializer>(new f::serializer_<f::handle>(std::move(h))), "pcm16");
  EXPECT_TRUE(c->output()->failed());  // the header did not fit
  EXPECT_FALSE(c->start());
  EXPECT_EQ(c->state(), Controller::StoppedFailure);
  EXPECT_FALSE(log.with("Recorder::Output - writing the recording failed").empty());
}

TEST(RecorderOutputs, ULawCodes) {
  const struct {
    int16_t sample;
    uint8_t code;
  } cases[] = {{0, 0xFF}, {-32768, 0x00}, {-1, 0x7E}, {32767, 0x80}, {-8, 0x7E}, {1000, 0xCE}, {-1000, 0x4E}};
  for (const auto& c : cases) EXPECT_EQ(Recorder::ULawWAVOutput::encode(c.sample), c.code) << c.sample;
}

class FakeEvent : public Recorder::RecordedEvent {
 public:
  kivo::optional<kivo::string> account;
  kivo::string display, uri;
  double time = 1706693415;  // 2024-01-31 09:30:15 UTC
  kivo::optional<kivo::string> accountName() const override { return account; }
  kivo::string remoteDisplayName() const override { return display; }
  kivo::string remoteNormalisedUri() const override { return uri; }
  double timestamp() const override { return time; }
};

TEST(RecorderFileStorage, NamesAndFiles) {
  voice_test::TempFolder tmp;
  Recorder::FileStorage storage(kivo::filesystem2::path(kivo::filesystem2::file::path_text(kivo::string_ref(tmp.path().c_str()))));
  FakeEvent e;
  e.account = kivo::string("office");
  e.display = "Front Desk";
  e.uri = "sip:1002";
  EXPECT_EQ(storage.fileName(e), "rec_office_Front Desk_sip_1002@240131_093015");
  e.display = "";
  e.uri = "1002";
  EXPECT_EQ(storage.fileName(e), "rec_office_1002_1002@240131_093015");
  e.account = kivo::nullopt;
  EXPECT_EQ(storage.fileName(e), "rec__1002_1002@240131_093015");
  EXPECT_EQ(storage.sanitize("a/b:c*d\\e,f g\r\nh\0i"), "a_b_c_d_e_f g__h");
  EXPECT_EQ(storage.sanitize(kivo::string(std::string("x\0y", 3).c_str())), "x");
  std::string longName;
  for (int i = 0; i < 150; ++i) longName += "\xc3\xa9";  // 300 bytes of é
  const kivo::string cut = storage.sanitize(kivo::string(longName.c_str()));
  EXPECT_EQ(cut.length(), 200);
  EXPECT_EQ(uint8_t(cut[199]), 0xA9);
  EXPECT_TRUE(storage.remove((tmp.path() + "/missing.wav").c_str()));
  auto file = storage.create(cut.ref(), "wav");
  ASSERT_TRUE(file);
  file.reset();
  EXPECT_TRUE(storage.remove(kivo::string((tmp.path() + "/").c_str()).append(cut.ref()).append(".wav").ref()));
}

TEST(RecorderThreads, BothDirectionsPushAgainstTheWriterThread) {
  voice_test::TempFolder tmp;
  auto c = Recorder::createController(true, fileAt(tmp.path()), "pcm16");
  ASSERT_TRUE(c->start());
  std::thread capture([&] {
    std::vector<int16_t> f(160, 1);
    int32_t r = 0;
    for (int i = 0; i < 300; ++i) {
      c->onCaptureFrame(16000, f.data(), 160, r);
      while (c->mixer().queued(0) > 30) std::this_thread::yield();
    }
  });
  std::thread render([&] {
    std::vector<int16_t> f(480, 2);
    int32_t r = 0;
    for (int i = 0; i < 300; ++i) {
      c->onRenderFrame(48000, f.data(), 480, r);
      while (c->mixer().queued(1) > 30) std::this_thread::yield();
    }
  });
  capture.join();
  render.join();
  c->stop();
  EXPECT_EQ(c->state(), Controller::StoppedSuccess);
  const std::string b = readAll(tmp.path() + "/recording.bin");
  EXPECT_EQ(le32(b, 54), b.size() - 58);
  EXPECT_GE(b.size() - 58, 300u * 160 * 2 * 2 - 4 * 160);
}

}  // namespace
