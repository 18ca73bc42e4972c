// Audio I/O on a real sound server: the test starts its own server (its own
// runtime folder) with two null sinks. paplay plays a tone into the first;
// a capture thread reads its monitor and pushes the blocks into audio I/O;
// the call's payloads loop back into its own decoder (an echoing peer); a
// render thread pulls the played audio and writes it into the second sink,
// whose monitor parec records. The recording must hold the tone.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Rtp_Audio.h"
#include "Rtp_Codec_Basic.h"
#include "kivo/tests/test_peers.h"

using namespace Rtp::Private::AudioIo;

namespace {

// The peer that sends back what it receives, as RTP packets of type 0.
class EchoPeer final : public Rtp::Private::IPayloadSink {
 public:
  bool isPayloadSinkReady() override { return true; }
  void payloadSinkWrite(uint8_t, uint32_t ts, const uint8_t* p, int32_t n) override {
    session->packetSinkWrite(false, 0, sequence++, ts, 0x77, 0, nullptr, 0, nullptr, 0, p, n,
                             kivo::time::to_ntp(kivo::time::now_utc()));
  }
  void payloadSinkWriteDTMF(uint32_t, int8_t, bool) override {}
  void payloadSinkWriteKeepAlive(uint8_t, uint32_t, const uint8_t*, int32_t, bool) override {}
  Session* session = nullptr;
  uint32_t sequence = 0;
};

pa_simple* openStream(const std::string& server, pa_stream_direction_t direction, const char* device) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
  const pa_buffer_attr attr{uint32_t(-1), 3200, uint32_t(-1), uint32_t(-1), 160};  // 10 ms fragments
  int error = 0;
  return pa_simple_new(server.c_str(), "audio-io-test", direction, device, "harness", &spec, nullptr, &attr, &error);
}

bool serverAnswers(const std::string& server) {
  pa_simple* s = openStream(server, PA_STREAM_PLAYBACK, "spk");
  if (!s) return false;
  pa_simple_free(s);
  return true;
}

// Goertzel power of one frequency relative to the total power.
double toneShare(const std::vector<short>& x, double frequency, double rate) {
  const double w = 2 * M_PI * frequency / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0, total = 0;
  for (short v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += double(v) * v;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return total > 0 ? 2 * power / (double(x.size()) * total) : 0;
}

}  // namespace

TEST(RtpAudioIoPulse, ToneThroughCaptureEchoAndRenderOnNullSinks) {
  for (const char* tool : {"pulseaudio", "paplay", "parec", "sox"})
    if (!test_peers::tool_on_path(tool)) GTEST_SKIP() << tool << " is not installed";
  char folder[] = "/tmp/audio-io-pulse-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder, socket = dir + "/native", server = "unix:" + socket;
  setenv("HOME", folder, 1);
  setenv("XDG_RUNTIME_DIR", folder, 1);
  setenv("PULSE_RUNTIME_PATH", folder, 1);
  test_peers::child_process daemon(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-module-loading",
       "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
       "--load=module-null-sink sink_name=mic rate=8000 channels=1",
       "--load=module-null-sink sink_name=spk rate=8000 channels=1"},
      dir + "/server.log");
  bool up = false;
  for (int i = 0; i < 400 && !up && !daemon.exited(); ++i) {
    struct stat st;
    up = stat(socket.c_str(), &st) == 0 && serverAnswers(server);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) GTEST_SKIP() << "the sound server did not start (see " << dir << "/server.log)";

  const std::string tone = dir + "/tone.wav", recording = dir + "/out.raw";
  test_peers::child_process sox({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", "2", "sine", "700",
                                 "vol", "0.5"});
  ASSERT_TRUE(sox.exited(30000));
  ASSERT_EQ(sox.exit_code(), 0);

  AudioIo::CodecInfos codecs;
  codecs.emplace_back(new Rtp::Codec::PCMU::Info);
  AudioIo io(nullptr, std::move(codecs));
  SessionOwner owner;
  EchoPeer peer;
  PayloadMap map;
  map.push_back({0, kivo::string("PCMU/8000")});
  kivo::auto_ptr<Session> session = io.createSession(&owner, {40, 500}, Rtp::CodecOptions(), "PCMU/8000", &peer, map);
  ASSERT_TRUE(session);
  peer.session = session.get();
  session->concludeEarlySession();

  pa_simple* mic = openStream(server, PA_STREAM_RECORD, "mic.monitor");
  pa_simple* spk = openStream(server, PA_STREAM_PLAYBACK, "spk");
  ASSERT_TRUE(mic && spk);
  test_peers::child_process recorder({"parec", "--server=" + server, "-d", "spk.monitor", "--format=s16le",
                                      "--rate=8000", "--channels=1", "--raw", recording});
  std::atomic<bool> stop{false};
  std::atomic<int> captured{0};
  std::thread capture([&] {
    std::vector<short> block(80);
    while (!stop) {
      if (pa_simple_read(mic, block.data(), block.size() * 2, nullptr) < 0) break;
      io.audioDataSinkWrite(8000, block.data(), 80);
      ++captured;
    }
  });
  std::thread render([&] {
    std::vector<short> block(80);
    while (!stop) {
      const int32_t n = io.audioDataSourceRead(8000, block.data(), 80, 80, kivo::time::to_ntp(kivo::time::now_utc()));
      if (pa_simple_write(spk, block.data(), size_t(n) * 2, nullptr) < 0) break;
    }
  });
  test_peers::child_process player({"paplay", "--server=" + server, "-d", "mic", tone});
  const bool played = player.exited(60000);
  // Half a second more of device time for the echo to drain.
  const int until = captured + 50;
  while (captured < until && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  capture.join();
  render.join();
  pa_simple_free(mic);
  pa_simple_free(spk);
  recorder.stop();
  ASSERT_TRUE(played);

  std::ifstream in(recording, std::ios::binary);
  std::vector<short> out;
  short v;
  while (in.read(reinterpret_cast<char*>(&v), 2)) out.push_back(v);
  // The loudest second of the recording is the tone, carried whole.
  ASSERT_GT(out.size(), 8000u);
  size_t best = 0;
  double bestEnergy = 0;
  for (size_t at = 0; at + 8000 <= out.size(); at += 400) {
    double e = 0;
    for (size_t i = at; i < at + 8000; ++i) e += double(out[i]) * out[i];
    if (e > bestEnergy) bestEnergy = e, best = at;
  }
  const std::vector<short> second(out.begin() + long(best), out.begin() + long(best) + 8000);
  const double rms = std::sqrt(bestEnergy / 8000);
  EXPECT_GT(rms, 0.5 * 16384 / std::sqrt(2.0)) << "the tone came back too weak";
  EXPECT_GT(toneShare(second, 700, 8000), 0.9);
  // No gaps: every 20 ms of that second carries the tone.
  for (size_t at = 0; at + 160 <= second.size(); at += 160) {
    double e = 0;
    for (size_t i = at; i < at + 160; ++i) e += double(second[i]) * second[i];
    EXPECT_GT(std::sqrt(e / 160), 2000) << "gap at " << at;
  }
  daemon.stop();
  std::filesystem::remove_all(dir);
}
