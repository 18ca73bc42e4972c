// Real pacing from another RTP sender: ffmpeg streams a 440 Hz tone as
// PCMU and as Opus in real time to a loopback port, a minimal RTP reader
// (test code, not the product's network) hands each packet to the basic
// decoder with its arrival time, and the device side reads 20 ms per packet.
// Every packet is played, none late, and the played audio is ffmpeg's tone
// at its level. (Loss and delay shaping needs the netem queueing discipline,
// which this machine's kernel does not offer.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "Rtp_Codec_Basic.h"
#include "Rtp_DecoderBasic.h"

extern char** environ;

namespace {

bool haveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

struct Received {
  std::vector<short> played;
  int packets = 0;
  uint64_t fetchesWithPacket = 0;
  int32_t held = 0;
};

Received receive(const std::vector<std::string>& encoderArgs, const Rtp::Bridge::IAudioCodecInfo& info,
                 const Rtp::CodecOptions& options, int32_t clockRate) {
  Received r;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "rtp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "?pkt_size=172";
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i"};
  args.insert(args.end(), encoderArgs.begin(), encoderArgs.end());
  args.insert(args.end(), {"-ssrc", "4660", "-f", "rtp", url});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ), 0);

  Rtp::Private::AudioIo::DecoderOwner owner;
  const int32_t rate = info.sampleRateFor(options);
  Rtp::Private::AudioIo::DecoderBasic decoder(&owner, clockRate, rate, {40, 500}, info.createDecoder(options));
  const int32_t piece = rate / 50;
  std::vector<short> out(static_cast<size_t>(piece));
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, exited ? 1000 : 200) <= 0) {
      if (exited) break;  // ffmpeg is gone and nothing more arrives
      int status = 0;
      exited = waitpid(pid, &status, WNOHANG) == pid;
      continue;
    }
    uint8_t packet[2048];
    const ssize_t n = recv(fd, packet, sizeof packet, 0);
    if (n < 12 || (packet[0] >> 6) != 2) continue;
    const int32_t header = 12 + 4 * (packet[0] & 0x0F);
    if (n <= header) continue;
    const uint16_t sequence = uint16_t(packet[2] << 8 | packet[3]);
    const uint32_t timestamp = uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
    const uint32_t ssrc = uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 | uint32_t(packet[10]) << 8 | packet[11];
    decoder.packetSinkWrite(sequence, timestamp, ssrc, packet + header, int32_t(n - header),
                            kivo::time::to_ntp(kivo::time::now_utc()));
    ++r.packets;
    const int32_t got = decoder.audioDataSourceRead(rate, out.data(), piece, piece, kivo::time::to_ntp(kivo::time::now_utc()));
    r.played.insert(r.played.end(), out.begin(), out.begin() + got);
  }
  if (!exited) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fd);
  r.fetchesWithPacket = owner.fetchesWithPacket;
  r.held = decoder.jitterBuffer().heldCount();
  return r;
}

// Zero crossings give the tone's frequency; the RMS its level.
void expectTone(const std::vector<short>& pcm, int32_t rate, size_t from, size_t to, double rms) {
  ASSERT_LT(from, to);
  ASSERT_LE(to, pcm.size());
  int crossings = 0;
  double energy = 0;
  for (size_t i = from + 1; i < to; ++i) {
    crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
    energy += double(pcm[i]) * pcm[i];
  }
  const double frequency = crossings / 2.0 / (double(to - from) / rate);
  EXPECT_NEAR(frequency, 440, 8);
  EXPECT_NEAR(std::sqrt(energy / double(to - from)), rms, rms * 0.12);
}

}  // namespace

TEST(RtpFfmpegStream, PcmuInRealTime) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const Rtp::Codec::PCMU::Info pcmu;
  Rtp::CodecOptions o;
  const Received r = receive({"sine=frequency=440:sample_rate=8000:duration=2:samples_per_frame=160", "-c:a", "pcm_mulaw"}, pcmu, o, 8000);
  EXPECT_EQ(r.packets, 100);
  EXPECT_EQ(r.fetchesWithPacket + uint64_t(r.held), uint64_t(r.packets));  // none lost, none late
  // ffmpeg's sine is at an eighth of full scale: RMS 4096 / sqrt 2.
  expectTone(r.played, 8000, r.played.size() / 2, r.played.size() - 400, 2896);
}

TEST(RtpFfmpegStream, OpusInRealTime) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const Rtp::Codec::Opus::Info opus;
  Rtp::CodecOptions o;
  o.Opus.Bandwidth = 16000;
  const Received r = receive({"sine=frequency=440:sample_rate=48000:duration=2", "-ac", "1", "-c:a", "libopus",
                              "-b:a", "32k", "-frame_duration", "20"},
                             opus, o, 48000);
  EXPECT_GE(r.packets, 100);
  EXPECT_LE(r.packets, 102);
  EXPECT_EQ(r.fetchesWithPacket + uint64_t(r.held), uint64_t(r.packets));
  expectTone(r.played, 16000, r.played.size() / 2, r.played.size() - 800, 2896);
}

// ffmpeg's A-law and G.722 streams, decoded by ours (its RTP writer has no
// GSM).
TEST(RtpFfmpegStream, OtherCodecsInRealTime) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const Rtp::Codec::PCMA::Info pcma;
  const Rtp::Codec::G722::Info g722;
  struct Case {
    const char* name;
    const Rtp::Bridge::IAudioCodecInfo& info;
    std::vector<std::string> encoder;
    double rms;
  };
  // ffmpeg's G.722 stream carries the samples unscaled: no shift here.
  Rtp::CodecOptions o;
  o.G722.ShiftValue = 0;
  const Case cases[] = {
      {"A-law", pcma, {"sine=frequency=440:sample_rate=8000:duration=2:samples_per_frame=160", "-c:a", "pcm_alaw"}, 2896},
      {"G.722", g722, {"sine=frequency=440:sample_rate=16000:duration=2:samples_per_frame=320", "-c:a", "g722"}, 2896},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Received r = receive(c.encoder, c.info, o, c.info.clockRate);
    EXPECT_GE(r.packets, 99);
    EXPECT_EQ(r.fetchesWithPacket + uint64_t(r.held), uint64_t(r.packets));
    const int32_t rate = c.info.sampleRateFor(o);
    expectTone(r.played, rate, r.played.size() / 2, r.played.size() - size_t(rate) / 20, c.rms);
  }
}
