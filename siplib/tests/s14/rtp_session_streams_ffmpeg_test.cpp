// Another RTP peer of a session. Receiving: the session answers an offer
// that names ffmpeg's address, ffmpeg streams a 440 Hz tone in real time to
// the session's audio network, and the audio I/O plays it at the device rate
// after the stream network, the stream and the audio I/O session. Sending:
// the session takes an answer that names ffmpeg's port, the microphone's
// tone goes out through the audio I/O, the stream and its network, and
// ffmpeg, reading the answer as its SDP, records it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Rtp_Audio.h"
#include "Rtp_Codec_Basic.h"
#include "platform/message_window.h"
#include "rtp_audio_support.h"
#include "rtp_session_net_support.h"
#include "rtp_session_support.h"
#include "test_peers.h"

extern char** environ;

namespace rtp_session_test {
namespace {

using S = Rtp::Session;

bool haveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// A UDP port of loopback that was free a moment ago (even, for RTP).
uint16_t freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    const uint16_t port = ntohs(a.sin_port);
    if (port % 2 == 0 && port < 65000) return port;
  }
  return 0;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

// Zero crossings give the tone's pitch, the RMS its level (within 15 %).
void expectTone(const std::vector<short>& pcm, int32_t rate, size_t from, size_t to, double rms) {
  ASSERT_LT(from, to);
  ASSERT_LE(to, pcm.size());
  int crossings = 0;
  double energy = 0;
  for (size_t i = from + 1; i < to; ++i) {
    crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
    energy += double(pcm[i]) * pcm[i];
  }
  EXPECT_NEAR(crossings / 2.0 / (double(to - from) / rate), 440, 8);
  EXPECT_NEAR(std::sqrt(energy / double(to - from)), rms, rms * 0.15);
}

struct Case {
  const char* name;
  const char* rtpmap;  // payload type and encoding
  int payloadType;
  std::vector<std::string> encoder;
  int32_t deviceRate;
};

void playThrough(const Case& c) {
  NetEnvironment env;
  // Outlives the party, whose media context owns the audio I/O.
  s14audio::Controller controller;
  Party b(env, S::CallDirection::Incoming, [](Rtp::Settings& s) {
    for (auto& entry : s.PerNetworkType) {
      Rtp::Settings::Codec g722;
      g722.Media = 1;
      g722.PayloadNumber = "9";
      entry.Codecs.Audio.push_back(g722);
      // ffmpeg's G.722 stream carries the samples unscaled.
      entry.CodecOptions.G722.ShiftValue = 0;
      entry.CodecOptions.Opus.Bandwidth = 16000;
    }
  });
  Rtp::Private::AudioIo::AudioIo::CodecInfos codecs = s14audio::codecs();
  codecs.emplace_back(new Rtp::Codec::G722::Info);
  b.context->audioIo.reset(new Rtp::Private::AudioIo::AudioIo(&controller, std::move(codecs)));

  const uint16_t theirPort = freePort();
  ASSERT_NE(theirPort, 0);
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            std::to_string(theirPort) + " RTP/AVP " + std::to_string(c.payloadType) +
                            "\r\na=rtpmap:" + c.rtpmap + "\r\na=sendonly\r\n";
  b.s().processTheirOfferAndConclude(parseSdp(offer), true);
  ASSERT_TRUE(pumpUntil([&] { return b.s().state() == S::OurAnswerReady; }));
  const kivo::auto_ptr<kivo::sdp::session_description> answer = b.s().takeOurAnswer();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->media.size(), 1);
  const std::string ourPort(answer->media[0]->line.port.data(), size_t(answer->media[0]->line.port.size()));
  ASSERT_NE(ourPort, "0");
  ASSERT_TRUE(pumpUntil([&] { return b.audioNetworkState() == Rtp::Private::Network::Started; }));
  ASSERT_TRUE(b.s().audio.ioSession);

  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i"};
  args.insert(args.end(), c.encoder.begin(), c.encoder.end());
  args.insert(args.end(), {"-payload_type", std::to_string(c.payloadType), "-ssrc", "4660", "-sdp_file", "/dev/null", "-f", "rtp",
                           "rtp://127.0.0.1:" + ourPort + "?localrtpport=" + std::to_string(theirPort) +
                               "&pkt_size=172"});
  const pid_t pid = spawn(std::move(args));
  ASSERT_NE(pid, 0);

  // The device reads 10 ms blocks in real time until ffmpeg is done and
  // the jitter buffer ran dry.
  const int32_t block = c.deviceRate / 100;
  std::vector<short> played;
  std::vector<short> buffer(size_t(block), 0);
  bool exited = false;
  int silentAfterExit = 0;
  auto next = std::chrono::steady_clock::now();
  const auto deadline = next + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && silentAfterExit < 50) {
    const int32_t n = b.context->audioIo->audioDataSourceRead(c.deviceRate, buffer.data(), block, block,
                                                              kivo::time::to_ntp(kivo::time::now_utc()));
    bool sound = false;
    for (int32_t i = 0; i < n; ++i) sound |= std::abs(buffer[size_t(i)]) > 500;
    if (sound) played.insert(played.end(), buffer.begin(), buffer.begin() + n);
    if (!exited) {
      int status = 0;
      exited = waitpid(pid, &status, WNOHANG) == pid;
    } else if (!sound) {
      ++silentAfterExit;
    }
    platform::pump_pending();
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  if (!exited) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  // Two seconds were sent; most of it is heard (a loaded machine may lose
  // the start to the jitter buffer's fill).
  ASSERT_GE(played.size(), size_t(c.deviceRate));
  // ffmpeg's sine is at an eighth of full scale: RMS 4096 / sqrt 2.
  expectTone(played, c.deviceRate, played.size() / 4, played.size() - size_t(c.deviceRate) / 10, 2896);
  Rtp::Private::AudioIo::CodecStatus status;
  b.s().audio.ioSession->collectCodecStatus(status);
  EXPECT_EQ(std::string(status.incomingCodec.data(), size_t(status.incomingCodec.size())),
            std::to_string(c.payloadType));
}

TEST(RtpSessionStreamsFfmpeg, ToneThroughNetworkStreamAndAudioIo) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const Case cases[] = {
      {"PCMU", "0 PCMU/8000", 0,
       {"sine=frequency=440:sample_rate=8000:duration=2:samples_per_frame=160", "-c:a", "pcm_mulaw"}, 48000},
      {"G.722", "9 G722/8000", 9,
       {"sine=frequency=440:sample_rate=16000:duration=2:samples_per_frame=320", "-c:a", "g722"}, 16000},
      // Opus's RTP clock runs at 48 kHz whatever rate it decodes at.
      {"Opus", "103 opus/48000/2", 103,
       {"sine=frequency=440:sample_rate=48000:duration=2", "-ac", "1", "-c:a", "libopus", "-b:a", "32k",
        "-frame_duration", "20"},
       48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    playThrough(c);
  }
}

TEST(RtpSessionStreamsFfmpeg, OurPayloadsDecodeInFfmpeg) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  NetEnvironment env;
  s14audio::Controller controller;  // outlives the party's audio I/O
  Party a(env, S::CallDirection::Outgoing);
  a.context->audioIo.reset(new Rtp::Private::AudioIo::AudioIo(&controller, s14audio::codecs()));
  a.s().prepareOurOffer();
  ASSERT_TRUE(pumpUntil([&] { return a.s().state() == S::OurOfferChanged; }));
  const kivo::auto_ptr<kivo::sdp::session_description> offer = a.s().ourDescription();

  char folder[] = "/tmp/streams-ffmpeg-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string sdpPath = std::string(folder) + "/peer.sdp", wavPath = std::string(folder) + "/heard.wav";
  std::string answer;
  pid_t pid = 0;
  // Another port when the chosen one was taken before ffmpeg bound it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
             std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n";
    std::ofstream(sdpPath) << answer;
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                     "file,udp,rtp", "-i", sdpPath, "-t", "1.5", "-ar", "8000", "-y", wavPath};
    pid = spawn(std::move(args));
    ASSERT_NE(pid, 0);
    if (test_peers::wait_udp_bound_by(pid, port, 60000)) break;
    waitpid(pid, nullptr, 0);
  }

  a.s().processTheirAnswer(*offer, parseSdp(answer), true, true);
  ASSERT_TRUE(pumpUntil([&] { return a.audioNetworkState() == Rtp::Private::Network::Started; }));
  ASSERT_TRUE(a.s().audio.ioSession);

  // The microphone plays the tone in real time until ffmpeg has its 1.5 s.
  bool exited = false;
  int64_t phase = 0;
  auto next = std::chrono::steady_clock::now();
  const auto deadline = next + std::chrono::seconds(60);
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    short block[80];
    for (short& x : block) x = short(8000 * std::sin(2 * M_PI * 440 * double(phase++) / 8000));
    a.context->audioIo->audioDataSinkWrite(8000, block, 80);
    platform::pump_pending();
    int status = 0;
    exited = waitpid(pid, &status, WNOHANG) == pid;
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  if (!exited) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::ifstream in(wavPath, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(sdpPath.c_str());
  std::remove(wavPath.c_str());
  rmdir(folder);
  // 16-bit samples after the "data" chunk's header.
  const std::string text(bytes.begin(), bytes.end());
  const size_t data = text.find("data", 12);
  ASSERT_NE(data, std::string::npos);
  ASSERT_GT(bytes.size(), data + 8 + 2 * 8000);
  std::vector<short> heard((bytes.size() - data - 8) / 2);
  std::memcpy(heard.data(), bytes.data() + data + 8, heard.size() * 2);
  expectTone(heard, 8000, heard.size() / 4, heard.size() - 400, 8000 / std::sqrt(2.0));
}

}  // namespace
}  // namespace rtp_session_test
