// The echo-canceller wrappers: block queues, the order of speaker and
// microphone blocks, library failures, and both libraries in one process.
#include <gtest/gtest.h>

#include <cmath>

#include "VoiceUnitBna.h"
#include "WebRTC_AEC.h"
#include "WebRTC_AEC3.h"
#include "WebRTC_AECM.h"
#include "WebRTC_AECManager.h"
#include "WebRTC_Types.h"
#include "voice_support.h"

namespace {

// Records what reaches the library and echoes the noisy block.
class ScriptedAEC : public WebRTC::AEC {
 public:
  using AEC::AEC;
  std::vector<int16_t> speaker;  // first sample of each analysed block
  std::vector<std::pair<int16_t, int16_t>> mike;
  bool raise = false;

 protected:
  void bufferSpeakerData(const int16_t* block) override { speaker.push_back(block[0]); }
  void processMikeData(const int16_t* noisy, const int16_t* clean, uint32_t, int16_t* out) override {
    if (raise) kivo::raise(WebRTC::LibraryException("Failed to process microphone data", 12004), KIVO_HERE);
    mike.emplace_back(noisy[0], clean ? clean[0] : int16_t(-1));
    std::copy(noisy, noisy + blockSize(), out);
  }
};

std::vector<int16_t> blocks(int count, int size, int16_t first = 0) {
  std::vector<int16_t> s(size_t(count) * size);
  for (int b = 0; b < count; ++b) std::fill(s.begin() + b * size, s.begin() + (b + 1) * size, int16_t(first + b));
  return s;
}

class Sink : public WebRTC::AEC::DiagnosticsSink {
 public:
  void speakerBlock(const int16_t* s, int32_t) override { order.push_back("SP" + std::to_string(s[0])); }
  void noisyBlock(const int16_t* s, int32_t) override { order.push_back("NM" + std::to_string(s[0])); }
  void cleanBlock(const int16_t* s, int32_t n) override {
    order.push_back("CM" + std::to_string(s[0]));
    if (n >= 8) pattern.assign(s, s + 8);
  }
  void outputBlock(const int16_t* s, int32_t) override { order.push_back("OM" + std::to_string(s[0])); }
  std::vector<std::string> order;
  std::vector<int16_t> pattern;
};

TEST(EchoCanceller, SpeakerBacklogKeepsTheNewest15Blocks) {
  ScriptedAEC a(16000, false);
  EXPECT_EQ(a.blockSize(), 160);
  auto s = blocks(20, 160, 100);
  a.bufferSpeaker(s.data(), int32_t(s.size()));
  EXPECT_EQ(a.speakerBlocks(), 15);
  kivo::array<int16_t> out;
  auto m = blocks(1, 160, 7);
  EXPECT_EQ(a.process(m.data(), 100, nullptr, 0, out, 30, nullptr), 0);  // less than a block
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(a.speaker.size(), 15u);  // drained anyway, oldest first
  EXPECT_EQ(a.speaker.front(), 105);
  EXPECT_EQ(a.speaker.back(), 119);
  EXPECT_EQ(a.speakerBlocks(), 0);
}

TEST(EchoCanceller, AFullQueueDropsNewlyCompletedBlocks) {
  ScriptedAEC a(8000, true);  // waits for clean blocks: the noisy ones pile up
  kivo::array<int16_t> out;
  auto m = blocks(70, 80, 0);
  EXPECT_EQ(a.process(m.data(), int32_t(m.size()), nullptr, 0, out, 30, nullptr), 0);
  EXPECT_EQ(a.noisyBlocks(), 64);
  auto c = blocks(2, 80, 500);
  EXPECT_EQ(a.process(nullptr, 0, c.data(), int32_t(c.size()), out, 30, nullptr), 160);
  ASSERT_EQ(a.mike.size(), 2u);
  EXPECT_EQ(a.mike[0], std::make_pair(int16_t(0), int16_t(500)));
  EXPECT_EQ(a.mike[1], std::make_pair(int16_t(1), int16_t(501)));
}

TEST(EchoCanceller, BlocksReachTheSinkInOrderWithThePatternForMissingCleanBlocks) {
  ScriptedAEC a(16000, false);
  Sink sink;
  auto sp = blocks(1, 160, 9);
  a.bufferSpeaker(sp.data(), 160);
  auto m = blocks(2, 160, 3);
  kivo::array<int16_t> out;
  EXPECT_EQ(a.process(m.data(), 320, nullptr, 0, out, 30, &sink), 320);
  EXPECT_EQ(sink.order, (std::vector<std::string>{"SP9", "NM3", "OM3", "CM0", "NM4", "OM4", "CM0"}));
  EXPECT_EQ(sink.pattern, (std::vector<int16_t>{0, 1, 2, 1, 0, -1, -2, -1}));
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[160], 4);
  a.reset();
  EXPECT_EQ(a.processCount(), 1);  // counters survive a reset
}

TEST(EchoCanceller, DebugEntriesComeEveryHundredthCallWithTheStatistics) {
  voice_test::LogCapture log;
  ScriptedAEC a(16000, true);
  auto s = blocks(1, 160);
  for (int i = 0; i < 250; ++i) a.bufferSpeaker(s.data(), 160);
  auto e = log.with("WebRTC::AEC::bufferSpeaker");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].field("Buffer Speaker Count"), "100");
  EXPECT_EQ(e[0].field("Sampling Rate"), "16000");
  EXPECT_EQ(e[0].field("Use Noise Suppression"), "Yes");
  EXPECT_EQ(e[0].field("Speaker Blocks"), "0");
  a.useNoiseSuppression(false);
  EXPECT_EQ(log.with("WebRTC::AEC::useNoiseSuppression").at(0).field("New Use Noise Suppression"), "No");
}

TEST(EchoCanceller, LibraryExceptionTexts) {
  const struct {
    int32_t code;
    const char* text;
  } cases[] = {{0, "AEC3 error"},           {12000, "Unspecified error"}, {12001, "Unsupported function"},
               {12002, "Uninitialized instance"}, {12003, "Unexpected null pointer"}, {12004, "Bad parameter"},
               {-1, "Unknown error"},       {12100, "Unknown error"}};
  for (const auto& c : cases) {
    WebRTC::LibraryException e("Failed", c.code);
    EXPECT_EQ(e.what_text(), kivo::string(("WebRTC AEC: Failed: " + std::string(c.text)).c_str()));
  }
}

TEST(EchoCanceller, AecmRefusesRatesOtherThan8000And16000) {
  try {
    WebRTC::AECM a(48000, false);
    ADD_FAILURE();
  } catch (const WebRTC::LibraryException& e) {
    EXPECT_EQ(e.what_text(), "WebRTC AEC: Failed to initialize WebRTC AECM instance: Bad parameter");
    EXPECT_EQ(e.code(), 12004);
  }
  WebRTC::AECM ok(8000, false);
  ok.configureEchoMode(4);
  EXPECT_THROW(ok.configureEchoMode(7), WebRTC::LibraryException);
}

TEST(EchoCanceller, Aec3SplitsIntoBandsOnlyAbove16kHz) {
  for (int32_t rate : {16000, 32000, 48000}) {
    WebRTC::AEC3 a(rate, 1, false);
    ASSERT_TRUE(a.hasController());
    auto s = blocks(3, rate / 100, 100);
    a.bufferSpeaker(s.data(), int32_t(s.size()));
    kivo::array<int16_t> out;
    EXPECT_EQ(a.process(s.data(), int32_t(s.size()), nullptr, 0, out, 30, nullptr), 3 * rate / 100);
    EXPECT_EQ(a.splitCount(), rate > 16000 ? 6 : 0) << rate;
  }
}

TEST(EchoCanceller, UnsupportedKindsWarnForEveryOperation) {
  voice_test::LogCapture log;
  WebRTC::AECManager m(WebRTC::AecType(WebRTC::AecType::Undefined), 16000, 1, false);
  kivo::array<int16_t> out;
  int16_t s[160] = {};
  EXPECT_EQ(m.process(s, 160, nullptr, 0, out, 30, nullptr), 0);
  m.bufferSpeaker(s, 160);
  m.configureEchoMode(3);
  m.useNoiseSuppression(true);
  std::vector<std::string> ops;
  for (const auto& e : log.with("AECManager unsupported operation")) {
    EXPECT_EQ(e.severity, kivo::incident::warning_severity);
    EXPECT_EQ(e.field("AEC type"), "Undefined");
    ops.push_back(e.field("Operation"));
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"c'tor()", "process()", "bufferSpeaker()", "configureEchoMode()",
                                            "useNoiseSuppression()"}));
  // AEC3 takes the echo mode silently.
  log.clear();
  WebRTC::AECManager a3(WebRTC::AecType(WebRTC::AecType::AEC3), 16000, 1, false);
  a3.configureEchoMode(3);
  EXPECT_TRUE(log.with("AECManager unsupported operation").empty());
}

TEST(EchoCanceller, AecType) {
  WebRTC::AecType t(WebRTC::AecType::AEC3);
  EXPECT_EQ(t.name(), "AEC3");
  EXPECT_EQ(t.type_name(), "AecType");
  t.set_value(7);
  EXPECT_THROW(t.name(), kivo::string_enum::invalid_string_enum_value_exception);
}

// Both webrtc libraries live in one process: the private echo-canceller
// object and the audio-processing library of the noise suppressor.
TEST(EchoCanceller, BothLibrariesRunSideBySide) {
  WebRTC::AEC3 aec3(16000, 1, true);
  WebRTC::AECM aecm(16000, true);
  aecm.configureEchoMode(3);
  VoiceUnitBna ns(16000, 2, 0);
  ASSERT_TRUE(ns.hasSuppressor());
  std::vector<int16_t> far(160), near(160);
  kivo::array<int16_t> out3, outm;
  for (int frame = 0; frame < 300; ++frame) {
    for (int i = 0; i < 160; ++i) {
      const double t = double(frame * 160 + i) / 16000;
      far[size_t(i)] = int16_t(6000 * std::sin(2 * M_PI * 300 * t));
      near[size_t(i)] = int16_t(far[size_t(i)] / 3 + 200 * std::sin(2 * M_PI * 1100 * t));
    }
    aec3.bufferSpeaker(far.data(), 160);
    aecm.bufferSpeaker(far.data(), 160);
    const int32_t n = ns.process(near.data(), 160, true);
    ASSERT_EQ(n, 160);
    EXPECT_EQ(aec3.process(near.data(), 160, ns.out().data(), 160, out3, 30, nullptr), 160);
    EXPECT_EQ(aecm.process(near.data(), 160, ns.out().data(), 160, outm, 30, nullptr), 160);
  }
  EXPECT_GE(ns.statistics().probability, 0.0f);
  EXPECT_EQ(ns.statistics().factor, -1.0f);
  EXPECT_EQ(ns.statistics().totalCount, 160);
}

TEST(NoiseAttenuation, RefusesUnsupportedRatesAndPolicies) {
  const struct {
    int32_t rate, policy;
    bool ok;
  } cases[] = {{16000, 0, true}, {8000, 3, true}, {16000, 4, false}, {16000, -2, false}, {48000, 1, false}};
  for (const auto& c : cases) {
    VoiceUnitBna b(c.rate, c.policy, 0);
    EXPECT_EQ(b.hasSuppressor(), c.ok) << c.rate << "/" << c.policy;
    if (!c.ok) {
      EXPECT_EQ(b.error(), -1);
    } else {
      EXPECT_EQ(b.block(), c.rate / 100);
    }
  }
}

}  // namespace
