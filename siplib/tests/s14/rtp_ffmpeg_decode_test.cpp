// Our payloads decoded by another implementation: each codec's encoder
// makes 2 s of a 440 Hz tone, a test-only RTP writer sends the packets over
// loopback to ffmpeg reading an SDP description, and ffmpeg's decoded audio
// must be the tone at its level. AMR-WB goes octet-aligned (ffmpeg reads no
// other layout).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <vo-amrwbenc/enc_if.h>

#include "Rtp_Codec_Basic.h"
#include "test_peers.h"

extern char** environ;

namespace {

bool haveFfmpeg() { return std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0; }

// An even loopback port whose pair is free now.
int freePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(a, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(a, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port) & ~1;
    close(a);
    bool free = true;
    for (int p : {port, port + 1}) {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      address.sin_port = htons(uint16_t(p));
      free = free && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(s);
    }
    if (free && port > 1024) return port;
  }
  return 0;
}

struct Case {
  const char* name;
  const Rtp::Bridge::IAudioCodecInfo* info;
  int payloadType;
  const char* rtpmap;
  const char* fmtp;
};

// ffmpeg's decoding of our stream, at the coders' rate.
std::vector<short> ffmpegDecodes(const Case& c, const Rtp::CodecOptions& options) {
  const int32_t rate = c.info->sampleRateFor(options);
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder = c.info->createEncoder(options);
  const int32_t samples = encoder->samplesPerPacket;
  char folder[] = "/tmp/rtp_ffmpeg_XXXXXX";
  EXPECT_NE(mkdtemp(folder), nullptr);
  const std::string sdp = std::string(folder) + "/in.sdp", raw = std::string(folder) + "/out.raw";
  int port = 0;
  pid_t pid = 0;
  // Another port when the chosen one was taken before ffmpeg bound it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freePortPair();
    EXPECT_NE(port, 0);
    {
      std::ofstream f(sdp);
      f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        << "m=audio " << port << " RTP/AVP " << c.payloadType << "\r\n"
        << "a=rtpmap:" << c.payloadType << " " << c.rtpmap << "\r\n";
      if (*c.fmtp) f << "a=fmtp:" << c.payloadType << " " << c.fmtp << "\r\n";
    }
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                     "file,udp,rtp", "-i", sdp, "-t", "1.8", "-f", "s16le", "-ac", "1", "-ar",
                                     std::to_string(rate), "-y", raw};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ), 0);
    if (test_peers::wait_udp_bound_by(pid, port, 60000)) break;
    waitpid(pid, nullptr, 0);
  }

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  std::vector<short> pcm(static_cast<size_t>(samples));
  std::vector<uint8_t> packet(12 + size_t(encoder->maxPayloadSize));
  const uint32_t step = uint32_t(int64_t(samples) * c.info->clockRate / rate);
  // 2.4 s, paced at ten times real time so ffmpeg's socket never overflows.
  const int32_t packets = int32_t(int64_t(rate) * 24 / 10 / samples);
  for (int32_t p = 0; p < packets; ++p) {
    for (int32_t i = 0; i < samples; ++i)
      pcm[size_t(i)] = short(8000 * std::sin(2 * M_PI * 440.0 * (int64_t(p) * samples + i) / rate));
    const int n = encoder->encode(packet.data() + 12, pcm.data());
    packet[0] = 0x80;
    packet[1] = uint8_t(c.payloadType);
    packet[2] = uint8_t(p >> 8), packet[3] = uint8_t(p);
    const uint32_t ts = uint32_t(p) * step;
    packet[4] = uint8_t(ts >> 24), packet[5] = uint8_t(ts >> 16), packet[6] = uint8_t(ts >> 8), packet[7] = uint8_t(ts);
    packet[8] = 0x12, packet[9] = 0x34, packet[10] = 0x56, packet[11] = 0x78;
    sendto(fd, packet.data(), size_t(12 + n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(samples) * 100000 / rate));
  }
  close(fd);
  int status = 0;
  // ffmpeg stops by itself after 1.8 s of output; a generous bound for a
  // loaded machine, then it is ended.
  for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::vector<short> out;
  std::ifstream in(raw, std::ios::binary);
  short v;
  while (in.read(reinterpret_cast<char*>(&v), 2)) out.push_back(v);
  std::remove(sdp.c_str());
  std::remove(raw.c_str());
  rmdir(folder);
  return out;
}

// The RMS of our own decoder's output for the same tone over the same part
// (the encoders are deterministic: these are the payloads ffmpeg got).
double ourLevel(const Case& c, const Rtp::CodecOptions& options, double fromPart, size_t total, size_t tail) {
  const int32_t rate = c.info->sampleRateFor(options);
  kivo::auto_ptr<Rtp::Bridge::IAudioEncoder> encoder = c.info->createEncoder(options);
  kivo::auto_ptr<Rtp::Bridge::IAudioDecoder> decoder = c.info->createDecoder(options);
  const int32_t samples = encoder->samplesPerPacket;
  std::vector<short> pcm(static_cast<size_t>(samples)), out;
  std::vector<uint8_t> payload(size_t(encoder->maxPayloadSize));
  for (int64_t p = 0; out.size() < total; ++p) {
    for (int32_t i = 0; i < samples; ++i) pcm[size_t(i)] = short(8000 * std::sin(2 * M_PI * 440.0 * (p * samples + i) / rate));
    const int n = encoder->encode(payload.data(), pcm.data());
    const size_t at = out.size();
    out.resize(at + size_t(decoder->samplesInPayload(payload.data(), n)));
    decoder->decode(out.data() + at, payload.data(), n);
  }
  double energy = 0;
  const size_t from = size_t(double(total) * fromPart), to = total - tail;
  for (size_t i = from; i < to; ++i) energy += double(out[i]) * out[i];
  return std::sqrt(energy / double(to - from));
}

// ffmpeg's level for the same tone coded by the bare AMR-WB encoder into a
// storage file (its own frame format, no RTP): the level ffmpeg's decoder
// gives this codec, whatever the payload layout.
double ffmpegAmrwbFileLevel() {
  char folder[] = "/tmp/rtp_ffmpeg_XXXXXX";
  if (!mkdtemp(folder)) return 0;
  const std::string amr = std::string(folder) + "/in.amr", raw = std::string(folder) + "/out.raw";
  {
    std::ofstream f(amr, std::ios::binary);
    f << "#!AMR-WB\n";
    void* e = E_IF_init();
    short pcm[320];
    unsigned char frame[64];
    for (int p = 0; p < 100; ++p) {
      for (int i = 0; i < 320; ++i) pcm[i] = short(8000 * std::sin(2 * M_PI * 440.0 * (p * 320 + i) / 16000));
      f.write(reinterpret_cast<const char*>(frame), E_IF_encode(e, 8, pcm, frame, 0));
    }
    E_IF_exit(e);
  }
  const std::string command = "ffmpeg -hide_banner -loglevel error -i " + amr + " -f s16le -ar 16000 -y " + raw;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<short> out;
  std::ifstream in(raw, std::ios::binary);
  short v;
  while (in.read(reinterpret_cast<char*>(&v), 2)) out.push_back(v);
  std::remove(amr.c_str());
  std::remove(raw.c_str());
  rmdir(folder);
  double energy = 0;
  for (size_t i = out.size() / 2; i < out.size(); ++i) energy += double(out[i]) * out[i];
  return out.empty() ? 0 : std::sqrt(energy / double(out.size() - out.size() / 2));
}

}  // namespace

TEST(RtpFfmpegDecode, OurPayloadsAreTheTone) {
  if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const Rtp::Codec::PCMU::Info pcmu;
  const Rtp::Codec::PCMA::Info pcma;
  const Rtp::Codec::G722::Info g722;
  const Rtp::Codec::GSM::Info gsm;
  const Rtp::Codec::Opus::Info opus;
  const Rtp::Codec::Amrwb::Info amrwb;
  const Case cases[] = {
      {"PCMU", &pcmu, 0, "PCMU/8000", ""},
      {"PCMA", &pcma, 8, "PCMA/8000", ""},
      {"G.722", &g722, 9, "G722/8000", ""},
      {"GSM", &gsm, 3, "GSM/8000", ""},
      {"Opus", &opus, 111, "opus/48000/2", "useinbandfec=0"},
      {"AMR-WB", &amrwb, 96, "AMR-WB/16000", "octet-align=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rtp::CodecOptions o;
    o.Opus.Bandwidth = 48000;
    o.G722.ShiftValue = 0;
    o.Amrwb.OctetAlign = true;
    const std::vector<short> out = ffmpegDecodes(c, o);
    const int32_t rate = c.info->sampleRateFor(o);
    ASSERT_GT(out.size(), size_t(rate));  // at least a second of audio
    // The tone over the second half: frequency by zero crossings, level by RMS.
    const size_t from = out.size() / 2, to = out.size() - size_t(rate) / 20;
    int crossings = 0;
    double energy = 0;
    for (size_t i = from + 1; i < to; ++i) {
      crossings += (out[i - 1] < 0) != (out[i] < 0);
      energy += double(out[i]) * out[i];
    }
    EXPECT_NEAR(crossings / 2.0 / (double(to - from) / rate), 440, 10);
    // Both decoders hear the same level (within 1.5 dB); the waveform coders
    // also keep the tone's own level. ffmpeg's AMR-WB decoder plays this tone
    // about 4 dB below the codec library's, from its own files too: there
    // the reference is ffmpeg's decoding of the bare encoder's file.
    const double theirs = std::sqrt(energy / double(to - from));
    const double ours =
        c.payloadType == 96 ? ffmpegAmrwbFileLevel() : ourLevel(c, o, 0.5, out.size(), size_t(rate) / 20);
    EXPECT_NEAR(20 * std::log10(theirs / ours), 0.0, 1.5);
    if (c.payloadType == 0 || c.payloadType == 8 || c.payloadType == 9)
      EXPECT_NEAR(theirs, 8000 / std::sqrt(2.0), 8000 / std::sqrt(2.0) * 0.1);
  }
}
