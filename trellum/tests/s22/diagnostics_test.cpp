// Diagnostic recorders, diagnostic runs and the state reports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "FakeDeviceUnit.h"
#include "FakeVoiceContext.h"
#include "VoiceUnitBase.h"
#include "VoiceUnitRecorders.h"
#include "kivo_stream_file.h"
#include "voice_support.h"

namespace {

using VU = VoiceUnitBase;
namespace fs = std::filesystem;


kivo::filesystem2::path folderPath(const std::string& s) {
  return kivo::filesystem2::path(kivo::filesystem2::file::path_text(kivo::string_ref(s.c_str())));
}

// Waits for the recorder's save thread to end (it ends on its own after stopJob).
void waitFinished(VoiceUnitDataRecorderBase& r) {
  for (int i = 0; i < 200000 && !r.isFinished(); ++i) std::this_thread::yield();
  ASSERT_TRUE(r.isFinished());
}

std::vector<std::string> filesIn(const std::string& folder, const std::string& start = "") {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.compare(0, start.size(), start) == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DiagnosticRecorders, AudioIsSavedInBatchesOfTheSavePeriodAndTheRestAtTheEnd) {
  voice_test::TempFolder tmp;
  FakeVoiceContext context;
  context.set("diagnosticRecSavePeriodInSec", "1");
  VU::AudioRecorder<int16_t> r(16000, 1, kivo::string("run_C0"), folderPath(tmp.path()));
  EXPECT_EQ(r.threshold(), 16000);
  std::vector<int16_t> before(160, 5);
  r.addData(before.data(), 160);  // before startJob: dropped
  r.startJob();
  std::vector<int16_t> frame(160);
  for (int f = 0; f < 101; ++f) {
    for (int i = 0; i < 160; ++i) frame[size_t(i)] = int16_t(f * 160 + i);
    r.addData(frame.data(), 160);
  }
  // The batch of one period goes to its file before the job stops.
  for (int i = 0; i < 2000000 && r.filesWritten() == 0; ++i) std::this_thread::yield();
  ASSERT_EQ(r.filesWritten(), 1);
  r.stopJob();
  r.addData(frame.data(), 160);  // after stopJob: dropped
  waitFinished(r);
  const auto names = filesIn(tmp.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(0, 6), "Track_");
  EXPECT_NE(names[0].find("_0-run_C0.wav"), std::string::npos);
  EXPECT_NE(names[1].find("_1-run_C0.wav"), std::string::npos);
  std::vector<int16_t> a, b;
  uint32_t rate = 0;
  int32_t ch = 0;
  ASSERT_TRUE(FakeDeviceUnit::readWav(tmp.path() + "/" + names[0], a, rate, ch));
  ASSERT_TRUE(FakeDeviceUnit::readWav(tmp.path() + "/" + names[1], b, rate, ch));
  EXPECT_EQ(a.size(), 16000u);
  EXPECT_EQ(b.size(), 160u);
  EXPECT_EQ(rate, 16000u);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[15999], 15999);
  EXPECT_EQ(b[0], 16000);
  struct stat st;
  ASSERT_EQ(stat((tmp.path() + "/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DiagnosticRecorders, ASavePeriodOfZeroOrTextIsOneSecond) {
  FakeVoiceContext context;
  for (const char* v : {"0", "", "abc", "-5"}) {
    context.set("diagnosticRecSavePeriodInSec", v);
    EXPECT_EQ(VoiceUnitDiagnostics::savePeriodSeconds(), 1) << v;
  }
  context.set("diagnosticRecSavePeriodInSec", "60");
  VU::AudioRecorder<float> r(16000, 2, kivo::string("x"), folderPath("/nonexistent"));
  EXPECT_EQ(r.threshold(), 60 * 16000 * 2);
}

TEST(DiagnosticRecorders, AnEmptyRecorderEndsWithoutAFile) {
  voice_test::TempFolder tmp;
  VU::AudioRecorder<int16_t> r(16000, 1, kivo::string("quiet"), folderPath(tmp.path()));
  EXPECT_FALSE(r.isFinished());
  r.startJob();
  r.stopJob();
  waitFinished(r);
  EXPECT_TRUE(filesIn(tmp.path()).empty());
}

TEST(DiagnosticRecorders, StatisticsGoIntoOneCsvFileAtTheEnd) {
  voice_test::TempFolder tmp;
  VU::BnaRecorder r(kivo::string("run_C"), folderPath(tmp.path()));
  r.startJob();
  const VU::BnaRecord records[3] = {{0.5f, -1, -1, 16000, 12, 160}, {0.25f, -1, -1, 16000, 0, 160}, {0, 0, 0, 48000, 0, 480}};
  for (const auto& rec : records) EXPECT_TRUE(r.append(&rec, 1));
  r.stopJob();
  waitFinished(r);
  const auto names = filesIn(tmp.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].substr(0, 4), "BNS_");
  EXPECT_NE(names[0].find("_run_C.csv"), std::string::npos);
  std::istringstream text(readFile(tmp.path() + "/" + names[0]));
  std::vector<std::string> lines;
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "PROBABILITY,FACTOR,ENERGY1,SAMPLE_RATE,DIFFERS_COUNT,TOTAL_COUNT");
  EXPECT_TRUE(lines[1].ends_with(",16000,12,160")) << lines[1];
  EXPECT_TRUE(lines[3].ends_with(",48000,0,480")) << lines[3];
}

TEST(DiagnosticRecorders, WriteWavFileResults) {
  voice_test::TempFolder tmp;
  const std::string empty = tmp.path() + "/empty.wav";
  EXPECT_EQ(VoiceUnitDiagnostics::writeWavFile(kivo::string_ref(empty.c_str()), (const int16_t*)nullptr, 16000, 0, 1), 2);
  const std::string bytes = readFile(empty);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(bytes.substr(40, 4), std::string(4, '\0'));
  const std::string bad = tmp.path() + "/missing/x.wav";
  int16_t s[2] = {1, 2};
  EXPECT_EQ(VoiceUnitDiagnostics::writeWavFile(kivo::string_ref(bad.c_str()), s, 16000, 2, 1), 1);
  EXPECT_EQ(VoiceUnitDiagnostics::wavResultText(3), "Write error");
  EXPECT_EQ(VoiceUnitDiagnostics::wavResultText(9), "Other error");
  // Float stereo: tag 3, 32 bits, 8 bytes per frame; read by libsndfile.
  const std::string f = tmp.path() + "/float.wav";
  std::vector<float> stereo(2 * 100);
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = float(i % 2 ? -0.5 : 0.25);
  EXPECT_EQ(VoiceUnitDiagnostics::writeWavFile(kivo::string_ref(f.c_str()), stereo.data(), 8000, 200, 2), 0);
  const std::string fb = readFile(f);
  ASSERT_EQ(fb.size(), 44u + 800);
  EXPECT_EQ(fb[20], 3);
  EXPECT_EQ(fb[34], 32);
  if (!voice_test::haveProgram("sndfile-info")) GTEST_SKIP() << "sndfile-info (sndfile-programs) is not installed";
  const std::string info = voice_test::shell("sndfile-info " + f);
  EXPECT_NE(info.find("Format      : 0x00010006"), std::string::npos) << info;  // WAV, 32-bit float
  EXPECT_NE(info.find("Frames      : 100"), std::string::npos) << info;
}

TEST(AudioDiagnostics, ACallWithAudioDebugRecordsEveryProbePoint) {
  voice_test::TempFolder tmp;
  FakeVoiceContext context(tmp.path());
  context.set("audioDebug", "on");
  context.set("diagnosticRecSavePeriodInSec", "60");
  FakeDeviceUnit unit({48000, 1, 16}, {48000, 2, 16});
  unit.systemConfig().BnaCapture = 2;
  unit.systemConfig().BnaRender = 1;
  unit.systemConfig().AecMode = 3;
  unit.setCaptureScript([](int64_t i, int32_t) { return int16_t(3000 * std::sin(double(i) / 10)); });
  unit.setProbe(VU::RenderSourceProbe, Rtp::Bridge::AudioFeeder([](short* s, int n, int) {
    for (int i = 0; i < n; ++i) s[i] = short(i * 20);
    return n;
  }));
  voice_test::applyMode(unit, VU::Call);
  ASSERT_TRUE(unit.diagnosticsActive());
  std::vector<std::string> keys;
  for (auto* r : {&unit.record(VU::Capture), &unit.record(VU::Render)})
    for (const auto& e : r->audioRecorders) {
      const std::string k(e.first.data(), size_t(e.first.length()));
      keys.push_back(k.substr(k.find('_', 9) + 1) + "@" + std::to_string(e.second->sampleRate()) + "x" +
                     std::to_string(e.second->channelCount()));
    }
  EXPECT_EQ(keys, (std::vector<std::string>{"AEC_CM@16000x1", "AEC_NM@16000x1", "AEC_OM@16000x1", "AEC_SP@16000x1",
                                            "C0@48000x1", "C1@48000x1", "C1a@16000x1", "C1b@16000x1", "C2@16000x1",
                                            "C3@16000x1", "R0@48000x1", "R1@48000x1", "R2@48000x1", "R2a@48000x1",
                                            "R3@48000x1", "R4@48000x2"}));
  // In steps, so the canceller sees speaker blocks whichever loop runs first.
  for (int i = 0; i < 50; ++i) unit.run(1);
  voice_test::applyMode(unit, VU::Idle);
  EXPECT_FALSE(unit.diagnosticsActive());
  const std::string run = tmp.path() + "/DiagnosticData/" + filesIn(tmp.path() + "/DiagnosticData")[0];
  for (auto* r : {&unit.record(VU::Capture), &unit.record(VU::Render)}) {
    for (auto& e : r->audioRecorders) waitFinished(*e.second);
    for (auto& e : r->bnaRecorders) waitFinished(*e.second);
    EXPECT_EQ(r->bnaRecorders.count(), 1);
  }
  const auto tracks = filesIn(run, "Track_");
  EXPECT_EQ(tracks.size(), 16u);
  EXPECT_EQ(filesIn(run, "BNS_").size(), 2u);
  struct stat st;
  ASSERT_EQ(stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The device buffer of 50 render exchanges: 50 x 480 stereo frames.
  std::string r4;
  for (const auto& t : tracks)
    if (t.find("_R4.wav") != std::string::npos) r4 = run + "/" + t;
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  int32_t channels = 0;
  ASSERT_TRUE(FakeDeviceUnit::readWav(r4, samples, rate, channels));
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(samples.size(), 50u * 480 * 2);
  if (voice_test::haveProgram(SOFTPHONE_PYTHON3) &&
      voice_test::shell(std::string(SOFTPHONE_PYTHON3) + " -c 'import soundfile' 2>&1").empty()) {
    const std::string frames = voice_test::shell(std::string(SOFTPHONE_PYTHON3) + " -c 'import soundfile,sys; print(soundfile.info(sys.argv[1]).frames)' " + r4);
    EXPECT_EQ(frames, "24000\n");
  }
}

TEST(AudioDiagnostics, SinkListsAreSortedByLabel) {
  FakeDeviceUnit unit({44100, 1, 16}, {32000, 4, 16});
  auto c = unit.captureDiagnosticsSink();
  std::vector<std::string> labels;
  for (const auto& s : c) labels.push_back(std::string(s.label.data(), size_t(s.label.length())));
  EXPECT_EQ(labels, (std::vector<std::string>{"AEC_CM", "AEC_NM", "AEC_OM", "AEC_SP", "C0", "C1", "C1a", "C1b", "C2", "C3"}));
  EXPECT_EQ(c[4].sampleRate, 44100);
  EXPECT_EQ(c[6].sampleRate, 44100);  // no enhancements: the capture processing rate
  auto r = unit.renderDiagnosticsSink();
  ASSERT_EQ(r.count(), 6);
  EXPECT_EQ(r[5].label, "R4");
  EXPECT_EQ(r[5].channels, 4);
  EXPECT_EQ(r[5].sampleRate, 32000);
}

TEST(AudioDiagnostics, HistogramTable) {
  TimingHistogram a, b;
  a.name = "Io";
  b.name = "Stat";
  a.add(0);
  a.add(0);
  a.add(12);
  b.add(6);
  TimingHistogram* ab[] = {&a, &b};
  EXPECT_EQ(VU::histogramTable(kivo::array_const_ref<TimingHistogram*>(ab, 2)), std::string("[ms]     5   10   15\n") + "  Io     2         1\n" +
                                               "Stat          1");
  TimingHistogram big;
  big.name = "ProcessCaptureFrame";
  for (int i = 0; i < 5000; ++i) big.add(1);
  big.add(7);
  big.add(7);
  TimingHistogram* one[] = {&big};
  EXPECT_EQ(VU::histogramTable(kivo::array_const_ref<TimingHistogram*>(one, 1)), std::string("               [ms]     5   10\n") + "ProcessCaptureFrame   999    1");
}

TEST(AudioDiagnostics, DumpStateBeforeAnyLoop) {
  FakeDeviceUnit unit({48000, 2, 16}, {48000, 2, 16});
  kivo::string out;
  EXPECT_TRUE(unit.dumpState(out, false, VU::Capture));
  std::vector<std::string> lines;
  std::istringstream in(std::string(out.data(), size_t(out.length())));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const auto& p = unit.record(VU::Capture).pending;
  std::ostringstream buffer;
  kivo::string address;
  kivo::append_formatted(address, "%{}", static_cast<const void*>(p.data()));
  const std::vector<std::string> expected = {
      "Capture status", "\t Running:\t0", "\t Thread counter:\t0", "\t ChannelCount:\t2", "\t SystemSampleRate:\t48000",
      "\t SampleRate:\t48000", "\t bitsPerSample:\t16", "\t ioFrameSize:\t0", "\t BNA:\t0", "\t Volume:\t0", "\t Gain:\t1",
      "\t mPendingDataBuffer:\t{" + std::string(address.data(), size_t(address.length())) + ",0,0}",
      "\t minSampleSize:\t0", "\t maxSampleSize:\t0", "\t TimeTotal:\t0 us", "\t TimeHandler:\t0 us, %-1",
      "\t TimeOutside:\t0 us, %-1", "\t TimeInside:\t0 us, %-1", "\t IOs:\t0", "\t FakeNews:\t0", "\t RealNews:\t0",
      "\t IOPs:\t0", "\t Data size:\t0", "\t Data rate:\t0", "\t ErrorsAEC:\t0", "\t External effort:\t%0"};
  EXPECT_EQ(lines, expected);
  kivo::string both;
  unit.dumpState(both, false, VU::Both);
  EXPECT_EQ(std::string(both.data(), 11), "\t mAec:\t0\nC");
}

TEST(AudioDiagnostics, ConfigurationDumpsAreIndentedXml) {
  voice_test::LogCapture log;
  FakeDeviceUnit unit({16000, 1, 16}, {16000, 1, 16});
  voice_test::applyMode(unit, VU::Record);
  unit.stop(VU::Both);
  auto e = log.with("VoiceUnitBase::configure");
  ASSERT_FALSE(e.empty());
  const std::string system = e[0].field("System Config");
  EXPECT_EQ(system.substr(0, 13), "<SystemConfig");
  EXPECT_NE(system.find("AecType=\"AECM\""), std::string::npos);
  EXPECT_NE(system.find("UseBNAFirst=\"Yes\""), std::string::npos);
  const std::string device = e[1].field("Capture Device Config");
  EXPECT_NE(device.find("<Stats"), std::string::npos) << device;
  EXPECT_NE(device.find("<Device"), std::string::npos) << device;
  EXPECT_EQ(log.with("VoiceUnitBase::ioLoop\nEntering capture IO loop.").size(), 1u);
  EXPECT_EQ(log.with("VoiceUnitBase::ioLoop\nLeaving capture IO loop.").size(), 1u);
}

}  // namespace
