// What the stream network sends, read by an independent dissector: telephone
// events with their durations and end bits, and the RTCP reports with the
// sender report's clock, the CNAME and the VoIP metrics block.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "Rtp_MediaClock.h"
#include "rtp_network_support.h"

namespace {

using namespace s13;
using Rtp::Private::Network;

std::vector<std::vector<uint8_t>> payloads(const std::vector<FakeBackend::Write>& writes) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& w : writes) out.push_back(w.data);
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST(RtpNetworkTshark, TelephoneEventsDecodeWithTheirDurationsAndEndBits) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  NetworkHarness h;
  h.createAndStart();
  h.media().dtmfPayloadType = 101;
  const uint32_t t = 48000;
  auto& s = h.network->sender();
  for (uint32_t d : {0u, 160u, 320u}) s.payloadSinkWriteDTMF(t + d, 9, false);
  s.payloadSinkWriteDTMF(t + 800, 9, true);
  s.payloadSinkWriteDTMF(t + 800, 9, true);
  const std::string file = writeUdpCapture(payloads(h.sent(1)), 40000);
  ASSERT_FALSE(file.empty());
  const std::string out = runCommand(
      "tshark -r " + file +
      " -d udp.port==40000,rtp -T fields -E separator=, -e rtp.marker -e rtp.timestamp -e rtpevent.event_id "
      "-e rtpevent.end_of_event -e rtpevent.volume -e rtpevent.duration 2>/dev/null");
  const std::string malformed = runCommand("tshark -r " + file + " -d udp.port==40000,rtp -Y _ws.malformed 2>/dev/null");
  std::remove(file.c_str());
  const std::string ts = std::to_string(t);
  EXPECT_EQ(lines(out), (std::vector<std::string>{"1," + ts + ",9,0,10,1", "0," + ts + ",9,0,10,160",
                                                  "0," + ts + ",9,0,10,320", "0," + ts + ",9,1,10,800",
                                                  "0," + ts + ",9,1,10,800"}))
      << out;
  EXPECT_TRUE(lines(malformed).empty()) << malformed;
}

TEST(RtpNetworkTshark, ReportsDecodeWithTheClockTheCnameAndTheMetrics) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  NetworkHarness h;
  h.createAndStart();
  Rtp::Private::MediaClock2 clock(8);
  h.media().mediaClock = &clock;
  const uint8_t payload[160] = {};
  h.network->sender().payloadSinkWrite(0, 1, payload, 160);
  h.receive(1, rtp(1, 0, 0x99, {1}));
  h.receive(1, rtp(2, 0, 0x99, {1}));
  h.media().hasVoipMetrics = true;
  h.media().voipMetrics.ssrc = 0x99;
  h.media().voipMetrics.lossRate = 12;
  h.media().voipMetrics.gmin = 16;
  const uint64_t ntp = kivo::time::to_ntp(kivo::time::now_utc());
  h.network->sendRtcp(Network::Sr | Network::Sdes);
  h.network->sendRtcp(Network::Rr | Network::Sdes);
  h.media().mediaClock = nullptr;
  const std::string file = writeUdpCapture(payloads(h.sent(2)), 40001);
  ASSERT_FALSE(file.empty());
  const std::string out = runCommand(
      "tshark -r " + file +
      " -d udp.port==40001,rtcp -T fields -E separator=';' -E occurrence=a -e rtcp.pt "
      "-e rtcp.timestamp.ntp.msw -e rtcp.sdes.text -e rtcp.xr.voipmetrics.gmin -e rtcp.xr.voipmetrics.signallevel "
      "-e rtcp.xr.voipmetrics.noiselevel -e rtcp.xr.voipmetrics.rerl -e rtcp.xr.voipmetrics.rfactor "
      "-e rtcp.xr.voipmetrics.extrfactor -e rtcp.xr.voipmetrics.moslq -e rtcp.xr.voipmetrics.moscq 2>/dev/null");
  const std::string malformed = runCommand("tshark -r " + file + " -d udp.port==40001,rtcp -Y _ws.malformed 2>/dev/null");
  std::remove(file.c_str());
  const auto l = lines(out);
  ASSERT_GE(l.size(), 3u) << out;  // the first report at the start, then the two
  const std::string cname = "alice@example.test";
  EXPECT_EQ(l[l.size() - 2], "200,202;" + std::to_string(ntp >> 32) + ";" + cname + ";;;;;;;;") << out;
  // Gmin as set; the fields the audio path does not measure are 127.
  EXPECT_EQ(l.back(), "201,207,202;;" + cname + ";16;127;127;127;127;127;127;127") << out;
  EXPECT_TRUE(lines(malformed).empty()) << malformed;
}

}  // namespace
