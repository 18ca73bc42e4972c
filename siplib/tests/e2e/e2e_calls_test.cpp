// Calls between the phone engine and baresip through kamailio, with
// speech both ways: what our capture side was given comes out of
// baresip's decoder, and what baresip's microphone played comes out of our
// render side, measured by cross-correlation after alignment.
#include <gtest/gtest.h>

#include <iostream>

#include "e2e_calls_support.h"

namespace e2e_calls_test {
namespace {

const char* const kOurText = "The quick brown fox jumps over the lazy dog, then runs back home.";
const char* const kTheirText = "Seven silver swans swim slowly across the quiet morning lake.";

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each way of calling: the speech of each side is heard by the other, and
// either side's BYE ends the call on both.
TEST_F(CallsTest, G711SpeechFlowsBothWaysAndEitherSideHangsUp) {
  fs::path ourWav, theirWav;
  std::vector<short> ours, theirs;
  for (const std::string why : {speech("ours", kOurText, ourWav, ours), speech("theirs", kTheirText, theirWav, theirs)}) {
    if (!why.empty() && why[0] == '!') FAIL() << why;
    if (!why.empty()) GTEST_SKIP() << why;
  }
  for (const bool weCall : {true, false}) {
    SCOPED_TRACE(weCall ? "alice calls baresip, alice hangs up" : "baresip calls alice, baresip hangs up");
    BaresipOptions o;
    o.source = theirWav;
    if (!weCall) o.dial = "sip:alice@example.com";
    baresip = std::make_unique<Baresip>(dir.path, proxy->port, o);
    SipCall call;
    if (weCall) {
      ASSERT_TRUE(p->pump([&] { return baresip->registered(); }, 30000)) << peers();
      call = dial("sip:carol@example.com");
    } else {
      call = answer();
      ASSERT_TRUE(call) << peers();
    }
    ASSERT_TRUE(established(call)) << Basic::stateText(call->state()).data() << peers();
    ArrivalTap tap;
    ASSERT_TRUE(p->pump([&] { return tap.attach(*call); })) << peers();
    device->clearHeard();
    device->talk(ours);
    const int64_t start = device->block();
    // Both speeches and a second more for the jitter buffers.
    const int64_t end = start + int64_t(std::max(ours.size(), theirs.size()) / 80) + 100;
    ASSERT_TRUE(p->pump([&] { return device->block() >= end; }, 60000));

    tap.detach(*call);
    if (weCall) {
      call.reset();  // our BYE
    } else {
      ASSERT_TRUE(baresip->command("hangup")) << peers();
      ASSERT_TRUE(p->pump([&] { return Basic::isFinal(call->state()); })) << peers();
      EXPECT_EQ(call->state(), Basic::Terminated);
    }
    ASSERT_TRUE(p->pump([&] { return baresip->callEnded(); })) << peers();
    fs::path recording;
    ASSERT_TRUE(p->pump([&] { return !(recording = baresip->recording()).empty() && wavFinished(recording); }))
        << peers();

    const Match atUs = correlate(dir.path, theirs, device->heard());
    const Match atThem = correlate(dir.path, ours, readSpeech(recording));
    ASSERT_TRUE(atUs.error.empty()) << atUs.error;
    ASSERT_TRUE(atThem.error.empty()) << atThem.error;
    std::chrono::steady_clock::time_point arrived;
    const int64_t rendered = device->firstLoudBlock(1000);
    ASSERT_TRUE(tap.firstLoud(arrived));
    ASSERT_GE(rendered, 0);
    const double delay = ms(device->readAt(rendered) - arrived);
    std::cout << (weCall ? "[we call] " : "[they call] ") << "baresip->us correlation " << atUs.global << " (windowed "
              << atUs.windowed << "), us->baresip " << atThem.global << " (windowed " << atThem.windowed
              << "); one-way delay through our jitter buffer " << delay << " ms\n";
    RecordProperty(weCall ? "delay_ms_we_call" : "delay_ms_they_call", std::to_string(int(delay)));
    EXPECT_GT(atUs.windowed, 0.8) << "global " << atUs.global;
    EXPECT_GT(atThem.windowed, 0.8) << "global " << atThem.global;
    EXPECT_GT(delay, 0);
    EXPECT_LT(delay, 1000);
    baresip.reset();
  }
}

}  // namespace
}  // namespace e2e_calls_test
