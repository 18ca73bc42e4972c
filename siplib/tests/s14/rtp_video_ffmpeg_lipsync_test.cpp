// Lip synchronisation against a real sender: ffmpeg streams a paced VP8
// picture and a PCMU tone from one clock, each with RTCP sender reports. A
// minimal RTP reader (test code, not the product's network) hands the video
// packets to a video I/O session, stores the sender reports where the
// network receiver would, and plays the audio steadily from 1500 ms after
// its first packet, writing the playout anchor as audio I/O would. Every
// frame decoded once both sender reports were known must be released within
// 40 ms of the moment the audio of the same sender time is played (or of
// its own arrival, when the sender sent it too late).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "rtp_video_support.h"

extern char** environ;

using namespace s14video;

namespace {

using ntp = kivo::time::ntp_timestamp;

bool haveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

int boundSocket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

ntp nowNtp() { return kivo::time::to_ntp(kivo::time::now_utc()); }

// Signed milliseconds from b to a.
double msBetween(ntp a, ntp b) { return double(int64_t(a - b)) * 1000.0 / 4294967296.0; }

TEST(VideoIoFfmpeg, FramesAreReleasedWithTheirAudio) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  VideoFixture f;
  StreamSink sink;
  Rtp::Session& rtp = f.call(21);
  // ffmpeg sends VP8 with the dynamic payload number 96.
  auto session = f.open(rtp, sink, 15, {{96, kivo::string("VP8/90000")}});
  ASSERT_TRUE(session);
  rtp.audioRecord.clock.clockRateKHz = 8;
  rtp.videoRecord.clock.clockRateKHz = 90;

  enum { VideoRtp, VideoRtcp, AudioRtp, AudioRtcp };
  uint16_t ports[4];
  pollfd fds[4];
  for (int i = 0; i < 4; ++i) fds[i] = {boundSocket(ports[i]), POLLIN, 0};
  const auto url = [&](int rtpIndex, const char* extra) {
    return "rtp://127.0.0.1:" + std::to_string(ports[rtpIndex]) + "?rtcpport=" + std::to_string(ports[rtpIndex + 1]) +
           extra;
  };
  std::vector<std::string> args = {
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=15",
      "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:samples_per_frame=160", "-sdp_file", "/dev/null",
      "-t", "5", "-map", "0:v", "-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "200k",
      "-g", "15", "-ssrc", "4660", "-f", "rtp", url(VideoRtp, "&pkt_size=1200"),
      "-t", "5", "-map", "1:a", "-c:a", "pcm_mulaw", "-ssrc", "4661", "-f", "rtp", url(AudioRtp, "&pkt_size=172")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ), 0);

  // Enough for the encoder's lag on a loaded machine, where ffmpeg's video
  // starts well over half a second behind its audio; frames held for their
  // audio stay within the session's queue of 30 (two seconds at 15 per second).
  constexpr int64_t AudioDelayMs = 1500;
  struct Report {
    bool valid = false;
    uint32_t rtp = 0;
    ntp time = 0;
  } audioReport, videoReport;
  Rtp::Session::PlayoutAnchor anchor;
  uint32_t firstAudio = 0;
  ntp synchronisedSince = 0;
  ntp audioStart = 0;
  std::vector<double> offsets;
  int frames = 0, audioPackets = 0, onTime = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const int ready = poll(fds, 4, 2);
    if (ready < 0) break;
    // ffmpeg is gone, nothing more arrives and every frame was shown.
    if (ready == 0 && exited && session->queuedFrames() == 0) break;
    if (!exited) {
      int status = 0;
      exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    for (int i = 0; i < 4; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint8_t packet[2048];
      const ssize_t n = recv(fds[i].fd, packet, sizeof packet, 0);
      if (n < 12 || (packet[0] >> 6) != 2) continue;
      const ntp arrival = nowNtp();
      if (i == VideoRtcp || i == AudioRtcp) {
        // Sender reports: NTP time and RTP timestamp, as the network stores them.
        for (ssize_t at = 0; at + 4 <= n;) {
          const size_t length = (size_t(packet[at + 2]) << 8 | packet[at + 3]) * 4 + 4;
          if (packet[at + 1] == 200 && at + 20 <= n) {
            Report& r = i == VideoRtcp ? videoReport : audioReport;
            r = {true, be32(packet + at + 16), ntp(be32(packet + at + 8)) << 32 | be32(packet + at + 12)};
            Rtp::Session::MediaRecord& record = i == VideoRtcp ? rtp.videoRecord : rtp.audioRecord;
            kivo::critical_section_lock l(record.lock);
            record.lastSenderReport = {true, r.rtp, r.time};
          }
          at += ssize_t(length);
        }
        continue;
      }
      const int32_t header = 12 + 4 * (packet[0] & 0x0F);
      if (n <= header) continue;
      const bool marker = packet[1] & 0x80;
      const uint32_t sequence = uint32_t(packet[2]) << 8 | packet[3];
      const uint32_t timestamp = be32(packet + 4);
      if (i == AudioRtp) {
        // A steady playout: the first packet 1500 ms after it came, each
        // later one its duration after the one before.
        if (audioPackets++ == 0) {
          firstAudio = timestamp;
          audioStart = kivo::time::add_ms_to_ntp(arrival, AudioDelayMs);
        }
        const ntp played = audioStart + ntp((uint64_t(timestamp - firstAudio) << 32) / 8000);
        anchor = {true, timestamp, played, arrival};
        kivo::critical_section_lock l(rtp.anchorLock);
        rtp.anchor = anchor;
      } else {
        session->packetSinkWrite(marker, packet[1] & 0x7F, sequence, timestamp, be32(packet + 8), 0, nullptr, 0,
                                 nullptr, 0, packet + header, int32_t(n - header), arrival);
      }
    }
    if (!synchronisedSince && audioReport.valid && videoReport.valid && anchor.valid) synchronisedSince = nowNtp();
    // The playback side: publish what is due and take it at once.
    f.io->videoDataSourceRead();
    while (IVideoFrame* frame = f.io->videoDataSourceTakeFrame(21)) {
      const ntp released = nowNtp();
      const uint32_t ts = frame->timing().timestamp;
      ++frames;
      // Frames decoded before both reports were known were scheduled by
      // their arrival alone.
      if (!synchronisedSince || frame->timing().receiveTime <= synchronisedSince) {
        f.io->videoDataSourceReleaseFrame(21);
        continue;
      }
      // The audio of the frame's sender time, and when it is played.
      const double senderMs = double(int32_t(ts - videoReport.rtp)) / 90.0;
      const double audioTs = double(audioReport.rtp) + (msBetween(videoReport.time, audioReport.time) + senderMs) * 8;
      const double playedMs = double(int32_t(uint32_t(int64_t(std::llround(audioTs))) - anchor.rtpTimestamp)) / 8.0;
      // A frame that came after its audio was played can only be shown at
      // once (the sender was late); the others are due with their audio.
      const double dueMs = std::max(playedMs, msBetween(frame->timing().receiveTime, anchor.playedAt));
      onTime += dueMs == playedMs;
      offsets.push_back(msBetween(released, anchor.playedAt) - dueMs);
      f.io->videoDataSourceReleaseFrame(21);
    }
  }
  if (!exited) kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  for (pollfd& p : fds) close(p.fd);
  session.reset();

  EXPECT_GT(audioPackets, 100);
  EXPECT_GT(frames, 40);
  EXPECT_GT(onTime, 30);
  ASSERT_GT(offsets.size(), 30u) << "sender reports: audio " << audioReport.valid << ", video " << videoReport.valid;
  double worst = 0;
  for (double o : offsets) worst = std::max(worst, std::fabs(o));
  std::string all;
  for (double o : offsets) all += std::to_string(int(o)) + " ";
  EXPECT_LE(worst, 40.0) << "frames checked: " << offsets.size() << ": " << all;
}

}  // namespace
