// The stream network over scripted sockets in virtual time: construction and
// its port choice, bring-up and start, sending with the marker rule and the
// keep-alive pacing, telephone events byte by byte, reception with source
// validation and the address latch, and the RTCP it sends and reads.
#include <gtest/gtest.h>

#include <set>

#include "Rtp_AdaptiveJitterBuffer.h"
#include "Rtp_MediaClock.h"
#include "Rtp_Rtcp.h"
#include "kivo_net_platform.h"
#include "rtp_network_support.h"

namespace {

using namespace s13;
using Rtp::Private::Network;
using Rtp::Private::NetworkReceiver;
using Rtp::Private::NetworkSender;

// A sender report of SSRC 0x55 without blocks, followed by an SDES.
std::vector<uint8_t> senderReportBytes() {
  Rtp::Rtcp::SenderReport sr;
  sr.ssrc = 0x55;
  kivo::array<uint8_t> out;
  Rtp::Rtcp::writeSenderReport(sr, out);
  Rtp::Rtcp::SourceDescription sdes;
  sdes.chunks.push_back(Rtp::Rtcp::SdesChunk()).ssrc = 0x55;
  Rtp::Rtcp::writeSourceDescription(sdes, out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// ---- construction

TEST(RtpNetwork, PortsAreEvenPairsInsideTheRange) {
  struct Row {
    uint16_t start, end;
  } rows[] = {{20000, 20002}, {4000, 4999}, {4001, 4004}};
  for (const Row& row : rows) {
    std::set<uint16_t> seen;
    for (int i = 0; i < 60; ++i) {
      NetworkHarness h([&](Rtp::Settings& s) {
        s.RtpPortRange.Start = row.start;
        s.RtpPortRange.End = row.end;
      });
      h.create();
      ASSERT_EQ(h.attempts.size(), 2u);
      const uint16_t port = h.attempts[0].second;
      EXPECT_EQ(port % 2, 0) << row.start;
      EXPECT_GE(port, row.start);
      EXPECT_LE(port + 1, row.end);
      EXPECT_EQ(h.attempts[1].second, port + 1);
      EXPECT_EQ(h.attempts[0].first, 1);
      EXPECT_EQ(h.attempts[1].first, 2);
      seen.insert(port);
    }
    if (row.end - row.start == 2) EXPECT_EQ(seen, std::set<uint16_t>{row.start});
    if (row.end - row.start > 100) EXPECT_GT(seen.size(), 10u);
  }
}

TEST(RtpNetwork, VideoSocketsUseTheVideoKinds) {
  NetworkHarness h({}, false);
  h.create();
  ASSERT_EQ(h.attempts.size(), 2u);
  EXPECT_EQ(h.attempts[0].first, 3);
  EXPECT_EQ(h.attempts[1].first, 4);
}

TEST(RtpNetwork, ARangeWithoutAPortPairIsRefused) {
  for (uint16_t end : {5000, 5001}) {
    NetworkHarness h([&](Rtp::Settings& s) {
      s.RtpPortRange.Start = 5000;
      s.RtpPortRange.End = end;
    });
    h.create();
    EXPECT_EQ(h.network->state(), Network::Error);
    EXPECT_TRUE(h.attempts.empty());
    ASSERT_EQ(h.network->errors().size(), 1);
    EXPECT_EQ(h.network->errors()[0].code, kivo::generic_error::precondition_violation);
    EXPECT_EQ(h.network->errors()[0].note, kivo::string("Invalid RTP port range."));
  }
}

TEST(RtpNetwork, RefusedPortPairsAreRetriedElevenTimesAtMost) {
  struct Row {
    std::deque<int> statuses;
    size_t attempts;
    int32_t state;
  } rows[] = {
      {std::deque<int>(10, 2), 12, Network::Ready},  // ten refusals, the eleventh pair works
      {std::deque<int>(11, 2), 11, Network::Error},  // never a twelfth try
      {{0, 2, 0, 0}, 4, Network::Ready},             // the RTCP port refused: a new pair
      {{1}, 1, Network::Error},                      // no socket at all: no retry
      {{0, 1}, 2, Network::Error},
  };
  for (const Row& row : rows) {
    NetworkHarness h;
    h.statuses = row.statuses;
    h.create();
    EXPECT_EQ(h.attempts.size(), row.attempts);
    EXPECT_EQ(h.network->state(), row.state);
    if (row.state == Network::Error) {
      ASSERT_EQ(h.network->errors().size(), 1);
      EXPECT_EQ(h.network->errors()[0].code, kivo::generic_error::subcomponent_failure);
      EXPECT_EQ(h.network->errors()[0].note, kivo::string("RTP socket failure."));
    }
  }
}

TEST(RtpNetwork, StartOutsideReadyOrStartedDoesNothing) {
  NetworkHarness h;
  h.statuses = {1};
  h.create();
  ASSERT_EQ(h.network->state(), Network::Error);
  h.start(false, kivo::auto_ptr<Rtp::Private::NetworkSrtp::Keys>(new Rtp::Private::NetworkSrtp::Keys));
  EXPECT_EQ(h.network->state(), Network::Error);
  EXPECT_FALSE(h.media().srtp);
}

TEST(RtpNetwork, BringUpStartStopAndFailure) {
  NetworkHarness h;
  h.create();
  EXPECT_EQ(h.network->state(), Network::Ready);
  EXPECT_EQ(h.stateNotices, 1);
  h.start();
  EXPECT_EQ(h.network->state(), Network::Started);
  EXPECT_EQ(h.stateNotices, 2);
  h.network->stop();
  h.drain();
  EXPECT_EQ(h.network->state(), Network::Ready);
  h.start();
  EXPECT_EQ(h.network->state(), Network::Started);
  // The RTP socket's backend fails: the network fails naming it.
  h.backends[1]->state = Rtp::Bridge::IUdpSocket::State::Error;
  h.backends[1]->message.post();
  h.drain();
  EXPECT_EQ(h.network->state(), Network::Error);
  ASSERT_GE(h.network->errors().size(), 2);
  EXPECT_EQ(h.network->errors()[0].note, kivo::string("RTP socket failure."));
  // A second failure changes nothing.
  const int32_t entries = h.network->errors().size();
  h.network->fail("RTCP socket failure.", KIVO_HERE);
  EXPECT_EQ(h.network->errors().size(), entries);
}

TEST(RtpNetwork, ASocketFailingBeforeTheOtherIsReadyIsReportedLaterUnderItsOwnName) {
  NetworkHarness h;
  h.backendStates[2] = Rtp::Bridge::IUdpSocket::State::Initializing;
  h.create();
  EXPECT_EQ(h.network->state(), Network::Initializing);
  h.backends[1]->state = Rtp::Bridge::IUdpSocket::State::Error;
  h.backends[1]->message.post();
  h.drain();
  // The RTCP socket is still in state 0: nothing reported yet.
  EXPECT_EQ(h.network->state(), Network::Initializing);
  EXPECT_TRUE(h.network->errors().empty());
  h.backends[2]->state = Rtp::Bridge::IUdpSocket::State::Ready;
  h.backends[2]->message.post();
  h.drain();
  EXPECT_EQ(h.network->state(), Network::Error);
  ASSERT_FALSE(h.network->errors().empty());
  EXPECT_EQ(h.network->errors()[0].note, kivo::string("RTP socket failure."));
}

TEST(RtpNetwork, AFailureFromStartedRecordsItsTextFirst) {
  NetworkHarness h;
  h.createAndStart();
  h.network->fail("RTCP socket failure.", KIVO_HERE);
  EXPECT_EQ(h.network->state(), Network::Error);
  EXPECT_EQ(h.network->errors()[0].note, kivo::string("RTCP socket failure."));
}

// ---- ICE channel

TEST(RtpNetwork, IcePacketsGoToTheirComponentsSocketAndComeBackInOrder) {
  NetworkHarness h;
  h.createAndStart();
  // As the session does: one notice, then take, then subscribe again.
  int notices = 0;
  auto subscribe = [&] { h.network->iceSubscribe(kivo::make_fun_message(KIVO_HERE, [&] { ++notices; })); };
  subscribe();
  // Requests from a local address no socket entry owns fail at once and come
  // back marked as timed out through the socket of their component.
  auto request = [](int32_t component) {
    kivo::auto_ptr<Network::IcePacket> p(new Network::IcePacket);
    p->component = component;
    p->localAddress = v4("10.9.9.9", 1);
    p->remoteAddress = v4("127.0.0.2", uint16_t(50000 + component));
    p->message.message_class = kivo::network::stun::request;
    p->message.method = kivo::network::stun::binding;
    p->message.transaction_id.generate();
    return p;
  };
  for (int32_t component : {2, 3, 1}) h.network->iceWritePacket(request(component));
  h.drain();
  EXPECT_GE(notices, 1);
  Rtp::Private::UdpSocket::IcePacketQueue got;
  h.network->iceTakePackets(got);
  ASSERT_EQ(got.size(), 2);  // component 3 has no socket: dropped
  EXPECT_EQ(got[0]->component, 2);
  EXPECT_EQ(got[1]->component, 1);
  EXPECT_TRUE(got[0]->timedOut);
  // Subscribing while packets wait announces them at once.
  h.network->iceWritePacket(request(1));
  h.drain();
  notices = 0;
  subscribe();
  h.drain();
  EXPECT_EQ(notices, 1);
  // A reset empties the channel; nothing more is announced.
  subscribe();
  h.network->iceWritePacket(request(1));
  h.network->iceReset();
  notices = 0;
  h.drain();
  Rtp::Private::UdpSocket::IcePacketQueue none;
  h.network->iceTakePackets(none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(notices, 0);
}

// ---- sending

TEST(RtpNetwork, TheFirstThreePacketsCarryTheMarker) {
  NetworkHarness h;
  h.createAndStart();
  h.media().payloadType = 0x88;  // masked to seven bits
  const uint8_t payload[160] = {1};
  for (int i = 0; i < 5; ++i) h.network->sender().payloadSinkWrite(i == 4, uint32_t(160 * i), payload, 160);
  const auto sent = h.sent(1);
  ASSERT_EQ(sent.size(), 5u);
  const bool markers[] = {true, true, true, false, true};
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(sent[i].data.size(), 172u);
    EXPECT_EQ(sent[i].data[0], 0x80);
    EXPECT_EQ(sent[i].data[1] >> 7, markers[i] ? 1 : 0) << i;
    EXPECT_EQ(sent[i].data[1] & 0x7F, 0x08);
    EXPECT_EQ(be16(sent[i].data, 2), uint16_t(h.media().startSequence + i));
    EXPECT_EQ(be32(sent[i].data, 4), 160 * i);
    EXPECT_EQ(be32(sent[i].data, 8), h.media().ssrc);
    EXPECT_EQ(sent[i].remote, h.peer(1));
  }
  EXPECT_EQ(h.media().sentPackets, 5u);
  EXPECT_EQ(h.media().sentBytes, 5u * 172);
  EXPECT_EQ(h.media().srPacketCount, 5u);
  EXPECT_EQ(h.media().srOctetCount, 5u * 160);
}

TEST(RtpNetwork, NothingIsSentOutsideStarted) {
  NetworkHarness h;
  h.create();
  const uint8_t payload[4] = {};
  h.network->sender().payloadSinkWrite(0, 1, payload, 4);
  EXPECT_FALSE(h.network->sender().isPayloadSinkReady());
  h.start();
  EXPECT_TRUE(h.network->sender().isPayloadSinkReady());
  h.network->stop();
  h.network->sender().payloadSinkWrite(0, 2, payload, 4);
  EXPECT_TRUE(h.sent(1).empty());
}

TEST(RtpNetwork, KeepAlivesArePacedToElevenSeconds) {
  NetworkHarness h;
  h.createAndStart();
  const uint8_t payload[4] = {9, 9, 9, 9};
  auto& sender = h.network->sender();
  sender.payloadSinkWrite(0, 1000, payload, 4);
  ASSERT_EQ(h.sent(1).size(), 1u);
  struct Step {
    int64_t advanceMs;
    uint32_t timestamp;
    int32_t length;
    bool force;
    bool sends;
  } steps[] = {
      {0, 2000, 0, true, false},         // no payload
      {0, 1000, 4, true, false},         // the last accepted timestamp
      {10000, 2000, 4, false, false},    // 10 s after the last packet
      {0, 2000, 4, true, true},          // forced
      {10999, 3000, 4, false, false},
      {1, 3000, 4, false, true},         // 11 s after the forced one
  };
  for (const Step& s : steps) {
    h.clock.advance_ms(s.advanceMs);
    sender.payloadSinkWriteKeepAlive(0, s.timestamp, payload, s.length, s.force);
    EXPECT_EQ(h.sent(1).size(), s.sends ? 1u : 0u) << s.timestamp << " " << s.advanceMs;
  }
}

TEST(RtpNetwork, RequiredSrtpWithoutKeysDropsMediaButSendsEveryKeepAlive) {
  NetworkHarness h([](Rtp::Settings& s) { s.Srtp.Outgoing.Zrtp.Mode = Rtp::Settings::SecurityMode::Required; });
  h.createAndStart();
  const uint8_t payload[4] = {1, 2, 3, 4};
  h.network->sender().payloadSinkWrite(0, 100, payload, 4);
  EXPECT_TRUE(h.sent(1).empty());
  EXPECT_FALSE(h.network->sender().isPayloadSinkReady());
  for (uint32_t t = 1; t <= 3; ++t) h.network->sender().payloadSinkWriteKeepAlive(0, t, payload, 4, false);
  const auto sent = h.sent(1);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].data.size(), 16u);  // no SRTP tag
  // The first report waits for the required exchange.
  EXPECT_TRUE(h.sent(2).empty());
}

// ---- telephone events

struct DtmfPacket {
  bool marker;
  uint8_t payloadType;
  uint32_t timestamp;
  uint8_t code;
  uint8_t flags;
  uint16_t duration;
};

std::vector<DtmfPacket> dtmfPackets(NetworkHarness& h) {
  std::vector<DtmfPacket> out;
  for (const auto& w : h.sent(1)) {
    EXPECT_EQ(w.data.size(), 16u);
    if (w.data.size() != 16) continue;
    out.push_back({(w.data[1] & 0x80) != 0, uint8_t(w.data[1] & 0x7F), be32(w.data, 4), w.data[12], w.data[13],
                   be16(w.data, 14)});
  }
  return out;
}

TEST(RtpNetwork, TelephoneEventDurationsMarkerAndEndBit) {
  NetworkHarness h;
  h.createAndStart();
  h.media().dtmfPayloadType = 101;
  const uint32_t t = 0xFFFFFF00;  // the durations cross the timestamp wrap
  auto& s = h.network->sender();
  s.payloadSinkWriteDTMF(t, 5, false);
  s.payloadSinkWriteDTMF(t + 160, 5, false);
  s.payloadSinkWriteDTMF(t + 320, 5, false);
  s.payloadSinkWriteDTMF(t + 800, 5, true);
  s.payloadSinkWriteDTMF(t + 800, 5, true);
  const auto p = dtmfPackets(h);
  ASSERT_EQ(p.size(), 5u);
  const uint16_t durations[] = {1, 160, 320, 800, 800};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(p[i].marker, i == 0) << i;
    EXPECT_EQ(p[i].payloadType, 101);
    EXPECT_EQ(p[i].timestamp, t);
    EXPECT_EQ(p[i].code, 5);
    EXPECT_EQ(p[i].flags, i >= 3 ? 0x8A : 0x0A) << i;
    EXPECT_EQ(p[i].duration, durations[i]) << i;
  }
  // A later end packet repeats the first end's duration.
  s.payloadSinkWriteDTMF(t + 960, 5, true);
  const auto again = dtmfPackets(h);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].duration, 800);
  EXPECT_FALSE(again[0].marker);
}

TEST(RtpNetwork, TelephoneEventVolumeAndDurationLimits) {
  struct Row {
    int32_t volume;
    bool enforce8k;
    int32_t clockKHz;  // 0: no media clock
    uint32_t units;
    uint8_t startFlags;
    uint16_t duration;
  } rows[] = {
      {10, false, 0, 800, 0x0A, 800},
      {-10, false, 0, 800, 0x0A, 800},  // the magnitude; E and R stay clear
      {70, false, 0, 800, 0x3F, 800},
      {63, false, 0, 800, 0x3F, 800},
      {10, true, 16, 320, 0x0A, 160},
      {10, true, 8, 320, 0x0A, 320},
      {10, true, 0, 320, 0x0A, 320},     // no clock: no scaling
      {10, false, 16, 320, 0x0A, 320},   // not enforced
      {10, false, 0, 70000, 0x0A, 65535},
  };
  for (const Row& row : rows) {
    NetworkHarness h([&](Rtp::Settings& s) {
      s.DtmfRfc2833.Volume = row.volume;
      s.DtmfRfc2833.EnforceDurationIn8kHzTimestampUnits = row.enforce8k;
    });
    h.createAndStart();
    Rtp::Private::MediaClock2 clock(uint32_t(row.clockKHz > 0 ? row.clockKHz : 8));
    h.media().dtmfPayloadType = 101;
    if (row.clockKHz > 0) {
      h.media().mediaClock = &clock;
      h.media().clock.clockRateKHz = row.clockKHz;
    }
    auto& s = h.network->sender();
    s.payloadSinkWriteDTMF(1000, 1, false);
    s.payloadSinkWriteDTMF(1001, 1, false);  // one unit: 0 after scaling, sent as 1
    s.payloadSinkWriteDTMF(1000 + row.units, 1, true);
    const auto p = dtmfPackets(h);
    h.media().mediaClock = nullptr;
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].flags, row.startFlags) << row.volume;
    EXPECT_EQ(p[2].flags, uint8_t(row.startFlags | 0x80)) << row.volume;
    EXPECT_EQ(p[1].duration, 1);
    EXPECT_EQ(p[2].duration, row.duration) << row.units << " " << row.clockKHz;
  }
}

TEST(RtpNetwork, TelephoneEventsRefusedWithTheirReason) {
  LogCapture log;
  NetworkHarness h;
  h.create();
  h.media().dtmfPayloadType = 101;
  h.network->sender().payloadSinkWriteDTMF(1, 1, false);
  h.start();
  h.media().dtmfPayloadType = -1;
  h.network->sender().payloadSinkWriteDTMF(2, 1, false);
  EXPECT_TRUE(h.sent(1).empty());
  EXPECT_EQ(log.count({"Ignoring DTMF event.", "Reason=Network is not in Started state."}), 1);
  EXPECT_EQ(log.count({"Ignoring DTMF event.", "Reason=Session doesn't allow DTMF payload.", "Is End=No"}), 1);
}

TEST(RtpNetwork, AnUpdateEndsAnEventAndRestartsTheReportCounts) {
  NetworkHarness h;
  h.createAndStart();
  h.media().dtmfPayloadType = 101;
  h.network->sender().payloadSinkWriteDTMF(500, 3, false);
  h.receive(2, senderReportBytes());
  h.drain();
  address rtpSource, rtcpSource;
  h.network->copyObservedAddresses(rtpSource, rtcpSource);
  ASSERT_FALSE(rtcpSource.is_unspecified());
  ASSERT_EQ(h.media().srPacketCount, 1u);
  h.start();  // an update resets the event, the counts and both addresses
  EXPECT_EQ(h.media().srPacketCount, 0u);
  EXPECT_EQ(h.media().srOctetCount, 0u);
  h.network->copyObservedAddresses(rtpSource, rtcpSource);
  EXPECT_TRUE(rtcpSource.is_unspecified());
  h.network->sender().payloadSinkWriteDTMF(900, 3, false);
  const auto p = dtmfPackets(h);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[1].marker);
  EXPECT_EQ(p[1].timestamp, 900u);
}

// ---- reception

TEST(RtpNetwork, HeaderChecks) {
  auto packet = [](uint8_t first, size_t length, std::initializer_list<std::pair<size_t, uint8_t>> bytes = {}) {
    std::vector<uint8_t> b(length, 0);
    if (length > 0) b[0] = first;
    for (auto [at, v] : bytes) b[at] = v;
    return b;
  };
  struct Row {
    const char* what;
    std::vector<uint8_t> data;
    bool accepted;
    int32_t payloadLength;
    int32_t padding;
  } rows[] = {
      {"11 bytes", packet(0x80, 11), false, 0, 0},
      {"version 1", packet(0x40, 20), false, 0, 0},
      {"header only", packet(0x80, 12), false, 0, 0},
      {"one payload byte", packet(0x80, 13), true, 1, 0},
      {"CC 15 without payload", packet(0x8F, 72), false, 0, 0},
      {"CC 15 with one byte", packet(0x8F, 73), true, 1, 0},
      {"X with L 1, no payload", packet(0x90, 12 + 8, {{15, 1}}), false, 0, 0},
      {"X with L 1, one byte", packet(0x90, 12 + 8 + 1, {{15, 1}}), true, 1, 0},
      {"X with L 1 cut short", packet(0x90, 12 + 7, {{15, 1}}), false, 0, 0},
      {"padding 3", packet(0xA0, 16, {{15, 3}}), true, 4, 3},
      {"padding 4", packet(0xA0, 16, {{15, 4}}), false, 0, 0},
      {"padding above the payload", packet(0xA0, 14, {{13, 3}}), false, 0, 0},
  };
  for (const Row& row : rows) {
    NetworkReceiver::Parsed p;
    bool ok = NetworkReceiver::parseRtp(row.data.data(), uint32_t(row.data.size()), p);
    if (ok) ok = NetworkReceiver::checkPadding(row.data.data(), p);
    EXPECT_EQ(ok, row.accepted) << row.what;
    if (!ok || !row.accepted) continue;
    EXPECT_EQ(p.payloadLength, row.payloadLength) << row.what;
    EXPECT_EQ(p.paddingCount, row.padding) << row.what;
  }
}

TEST(RtpNetwork, ANewSourceIsDeliveredFromItsSecondPacketInOrder) {
  NetworkHarness h;
  h.createAndStart();
  h.receive(1, rtp(100, 8000, 0xABCD, {1, 2, 3}, 0, true));
  EXPECT_EQ(h.sink.count(), 0u);
  EXPECT_EQ(h.media().remoteSsrc, 0xABCDu);
  h.receive(1, rtp(101, 8160, 0xABCD, {4, 5}));
  auto got = h.sink.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].extendedSequence, 100u);
  EXPECT_TRUE(got[0].marker);
  EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(got[1].extendedSequence, 101u);
  EXPECT_EQ(got[1].payload, (std::vector<uint8_t>{4, 5}));
  EXPECT_NE(got[1].arrival, 0u);
  EXPECT_EQ(h.media().receivedPackets, 2u);

  struct Step {
    uint16_t seq;
    size_t delivered;
  } steps[] = {
      {102, 1}, {102 + 3000, 0},  // a jump is held ...
      {102 + 3001, 2},            // ... and delivered first when the next follows it
      {102 + 3001 - 99, 1},       // a little behind is delivered
      {102 + 3001 - 250, 0},      // further back is held
  };
  for (const Step& s : steps) {
    h.receive(1, rtp(s.seq, 0, 0xABCD, {7}));
    EXPECT_EQ(h.sink.take().size(), s.delivered) << s.seq;
  }
  // Another SSRC starts over.
  h.receive(1, rtp(5, 0, 0x1234, {7}));
  EXPECT_EQ(h.sink.take().size(), 0u);
  EXPECT_EQ(h.media().remoteSsrc, 0x1234u);
}

TEST(RtpNetwork, ExtendedSequenceCarriesTheWraps) {
  NetworkHarness h;
  h.createAndStart();
  for (uint32_t s = 65533; s < 65533 + 6; ++s) h.receive(1, rtp(uint16_t(s), 0, 7, {1}));
  const auto got = h.sink.take();
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].extendedSequence, 65533u + i);
}

TEST(RtpNetwork, TheRemoteAddressLatchesAfterTenPackets) {
  NetworkHarness h;
  h.createAndStart();
  const address other = v4("127.0.0.9", 5000);
  address rtpSource, rtcpSource;
  uint16_t seq = 1;
  for (int i = 0; i < 5; ++i) h.receive(1, rtp(seq++, 0, 9, {1}), other);
  for (int i = 0; i < 10; ++i) {
    h.network->copyObservedAddresses(rtpSource, rtcpSource);
    EXPECT_TRUE(rtpSource.is_unspecified()) << i;
    h.receive(1, rtp(seq++, 0, 9, {1}));
  }
  h.network->copyObservedAddresses(rtpSource, rtcpSource);
  EXPECT_EQ(rtpSource, h.peer(1));
  for (int i = 0; i < 20; ++i) h.receive(1, rtp(seq++, 0, 9, {1}), other);
  h.network->copyObservedAddresses(rtpSource, rtcpSource);
  EXPECT_EQ(rtpSource, h.peer(1));
  // An update while Started clears it and the receive statistics.
  h.start();
  h.network->copyObservedAddresses(rtpSource, rtcpSource);
  EXPECT_TRUE(rtpSource.is_unspecified());
  EXPECT_EQ(h.media().remoteSsrc, 0u);
  EXPECT_FALSE(h.media().hasRemoteSource);
}

TEST(RtpNetwork, WithoutMuxRtcpOnTheRtpSocketIsTakenForRtp) {
  NetworkHarness h;
  h.createAndStart(false);
  kivo::array<uint8_t> rr;
  Rtp::Rtcp::ReceiverReport r;
  r.ssrc = 77;
  Rtp::Rtcp::ReportBlock block;
  block.ssrc = 0x99;
  r.blocks.push_back(block);
  Rtp::Rtcp::writeReceiverReport(r, rr);
  const std::vector<uint8_t> bytes(rr.begin(), rr.end());
  // Taken for RTP: its bytes 8 to 11 (the block's source) are the SSRC.
  h.receive(1, bytes);
  h.drain();
  EXPECT_EQ(h.media().remoteSsrc, 0x99u);
  address rtpSource, rtcpSource;
  h.network->copyObservedAddresses(rtpSource, rtcpSource);
  EXPECT_TRUE(rtcpSource.is_unspecified());
}

// ---- RTCP

std::vector<uint8_t> senderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtpTime, int32_t blocks, int32_t claimed) {
  Rtp::Rtcp::SenderReport sr;
  sr.ssrc = ssrc;
  sr.ntp = ntp;
  sr.rtpTimestamp = rtpTime;
  for (int32_t i = 0; i < blocks; ++i) sr.blocks.push_back(Rtp::Rtcp::ReportBlock{});
  kivo::array<uint8_t> out;
  Rtp::Rtcp::writeSenderReport(sr, out);
  out[0] = uint8_t((out[0] & 0xE0) | claimed);
  Rtp::Rtcp::SourceDescription sdes;
  sdes.chunks.push_back(Rtp::Rtcp::SdesChunk()).ssrc = ssrc;
  Rtp::Rtcp::writeSourceDescription(sdes, out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

TEST(RtpNetwork, ReceivedSenderReportsUpdateTheRecord) {
  NetworkHarness h;
  h.createAndStart();
  h.receive(1, rtp(1, 0, 0x55, {1}));
  h.receive(2, senderReport(0x55, 0x1122334455667788ull, 0x99, 0, 0));
  h.drain();
  EXPECT_TRUE(h.media().lastSenderReport.valid);
  EXPECT_EQ(h.media().lastSenderReport.ntpTime, 0x1122334455667788ull);
  EXPECT_EQ(h.media().lastSenderReport.rtpTime, 0x99u);
  EXPECT_EQ(h.media().remoteSource.sr_count, 1u);
  address rtpSource, rtcpSource;
  h.network->copyObservedAddresses(rtpSource, rtcpSource);
  EXPECT_EQ(rtcpSource, h.peer(2));
}

TEST(RtpNetwork, AReportClaimingMoreBlocksThanItHoldsEndsTheWalk) {
  NetworkHarness h;
  h.createAndStart();
  h.receive(2, senderReport(0x55, 1, 2, 0, 1));
  h.drain();
  EXPECT_FALSE(h.media().lastSenderReport.valid);
  address rtpSource, rtcpSource;
  h.network->copyObservedAddresses(rtpSource, rtcpSource);
  EXPECT_TRUE(rtcpSource.is_unspecified());
}

TEST(RtpNetwork, FeedbackAsksForAKeyFrameAndReportBlocksGiveLossAndRoundTrip) {
  NetworkHarness h;
  h.createAndStart();
  kivo::array<uint8_t> out;
  Rtp::Rtcp::PayloadSpecificFeedback pli;
  pli.fmt = Rtp::Rtcp::PictureLossIndication;
  Rtp::Rtcp::writePayloadSpecificFeedback(pli, out);
  h.receive(2, std::vector<uint8_t>(out.begin(), out.end()));
  h.drain();
  EXPECT_TRUE(h.media().peerWantsKeyFrame);
  h.media().peerWantsKeyFrame = false;
  out.clear();
  Rtp::Rtcp::writeFullIntraRequest(3, out);
  h.receive(2, std::vector<uint8_t>(out.begin(), out.end()));
  h.drain();
  EXPECT_TRUE(h.media().peerWantsKeyFrame);

  // A receiver report about us: fraction 64/256 is 25 %, and LSR + DLSR
  // one second before now gives a round trip of one second.
  const uint32_t compactNow = uint32_t(kivo::time::to_ntp(kivo::time::now_utc()) >> 16);
  Rtp::Rtcp::ReceiverReport rr;
  rr.ssrc = 0x55;
  Rtp::Rtcp::ReportBlock other;
  other.ssrc = h.media().ssrc + 1;
  other.fractionLost = 255;
  rr.blocks.push_back(other);
  Rtp::Rtcp::ReportBlock b;
  b.ssrc = h.media().ssrc;
  b.fractionLost = 64;
  b.lastSr = compactNow - 0x30000;
  b.delaySinceLastSr = 0x20000;
  rr.blocks.push_back(b);
  out.clear();
  Rtp::Rtcp::writeReceiverReport(rr, out);
  h.receive(2, std::vector<uint8_t>(out.begin(), out.end()));
  h.drain();
  EXPECT_EQ(h.media().reportsReceived, 1u);
  EXPECT_EQ(h.media().fractionLostPercent, 25u);
  ASSERT_EQ(h.media().roundTripTimes.count, 1);
  EXPECT_NEAR(h.media().roundTripTimes.values[0], 0x10000, 0x100);
}

TEST(RtpNetwork, ReportsStartWithAReceiverReportAndFollowEveryTwoAndAHalfToSevenAndAHalfSeconds) {
  NetworkHarness h;
  h.createAndStart();
  auto first = h.sent(2);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(rtcpTypes(first[0].data), (std::vector<int>{201, 202}));
  EXPECT_EQ(first[0].remote, h.peer(2));
  // The CNAME of the settings.
  const std::string text(first[0].data.begin(), first[0].data.end());
  EXPECT_NE(text.find("alice@example.test"), std::string::npos);

  // Ticks in virtual time, each 2.5 s to 7.5 s after the one before.
  int64_t since = 0;
  int reports = 0;
  bool sentMedia = false;
  for (int ms = 0; ms < 60000 && reports < 8; ms += 50) {
    h.clock.advance_ms(50);
    since += 50;
    h.drain();
    const auto s = h.sent(2);
    if (s.empty()) continue;
    ASSERT_EQ(s.size(), 1u);
    EXPECT_GE(since, 2500);
    EXPECT_LE(since, 7550);
    since = 0;
    ++reports;
    EXPECT_EQ(rtcpTypes(s[0].data), sentMedia ? (std::vector<int>{200, 202}) : (std::vector<int>{201, 202}));
    if (!sentMedia) {
      const uint8_t payload[4] = {};
      h.network->sender().payloadSinkWrite(0, 1, payload, 4);
      h.sent(1);
      sentMedia = true;
    }
  }
  EXPECT_EQ(reports, 8);
}

TEST(RtpNetwork, SenderReportCarriesTheClockAndTheCounts) {
  NetworkHarness h;
  h.createAndStart();
  h.sent(2);
  Rtp::Private::MediaClock2 clock(8);
  h.media().mediaClock = &clock;
  const uint8_t payload[100] = {};
  for (int i = 0; i < 3; ++i) h.network->sender().payloadSinkWrite(0, uint32_t(i), payload, 100);
  h.receive(1, rtp(1, 0, 0x77, {1}));
  h.receive(1, rtp(2, 0, 0x77, {1}));
  const uint64_t before = kivo::time::to_ntp(kivo::time::now_utc());
  h.network->sendRtcp(Network::Sr | Network::Sdes);
  h.media().mediaClock = nullptr;
  const auto s = h.sent(2);
  ASSERT_EQ(s.size(), 1u);
  Rtp::Rtcp::SenderReport sr;
  const uint32_t length = 4 * (be16(s[0].data, 2) + 1);
  ASSERT_TRUE(Rtp::Rtcp::readSenderReport(kivo::bytes_ref(s[0].data.data(), int32_t(length)), sr));
  EXPECT_EQ(sr.ssrc, h.media().ssrc);
  EXPECT_EQ(sr.packetCount, 3u);
  EXPECT_EQ(sr.octetCount, 300u);
  EXPECT_NEAR(double(sr.ntp >> 32), double(before >> 32), 1.0);
  ASSERT_EQ(sr.blocks.size(), 1);
  EXPECT_EQ(sr.blocks[0].ssrc, 0x77u);
  EXPECT_EQ(sr.blocks[0].extendedHighest, 2u);
}

TEST(RtpNetwork, ExtendedReportsOnlyForAudioWithMetrics) {
  for (bool audio : {true, false}) {
    NetworkHarness h({}, audio);
    h.createAndStart();
    h.sent(2);
    h.network->sendRtcp(Network::Rr);
    EXPECT_EQ(rtcpTypes(h.sent(2).at(0).data), (std::vector<int>{201}));
    h.media().hasVoipMetrics = true;
    h.media().voipMetrics.signalLevel = 127;
    h.network->sendRtcp(Network::Rr);
    EXPECT_EQ(rtcpTypes(h.sent(2).at(0).data), audio ? (std::vector<int>{201, 207}) : (std::vector<int>{201}));
  }
}

// The audio decoder's loss window goes out as the VoIP-metrics block once it
// is placed; what the window does not measure is sent as unavailable (127).
TEST(RtpNetwork, ExtendedReportCarriesTheDecodersLossWindow) {
  enum Owner { None, NoWindow, Unplaced, Placed };
  for (Owner row : {None, NoWindow, Unplaced, Placed}) {
    SCOPED_TRACE(int(row));
    Rtp::LossStatisticsOwner owner;
    if (row >= Unplaced) owner.lossWindow = std::make_unique<Rtp::Rtcp::LossDiscardWindow>();
    if (row == Placed) {
      owner.lossWindow->ssrc = 0xABCD;
      owner.lossWindow->packet_ms = 20;
      // Every fourth packet lost, through two slides of the window.
      for (uint32_t q = 1000; q < 3100; ++q) owner.lossWindow->recordFate(q, q % 4 == 0 ? 0 : 1);
    }
    NetworkHarness h;
    h.createAndStart();
    h.sent(2);
    {
      kivo::critical_section_lock l(h.media().lock);
      if (row != None) h.media().lossStatistics = &owner;
    }
    h.network->sendRtcp(Network::Rr);
    const auto s = h.sent(2);
    {
      kivo::critical_section_lock l(h.media().lock);
      h.media().lossStatistics = nullptr;
    }
    ASSERT_EQ(s.size(), 1u);
    const std::vector<uint8_t>& d = s[0].data;
    if (row != Placed) {
      EXPECT_EQ(rtcpTypes(d), (std::vector<int>{201}));
      continue;
    }
    ASSERT_EQ(rtcpTypes(d), (std::vector<int>{201, 207}));
    const Rtp::Rtcp::VoipMetrics want = owner.lossWindow->makeVoipMetrics();
    ASSERT_GT(want.lossRate, 0u);
    const size_t block = 4 * (be16(d, 2) + 1) + 8;  // after the receiver report and the XR's sender
    ASSERT_GE(d.size(), block + 36);
    EXPECT_EQ(d[block], 7);
    EXPECT_EQ(be32(d, block + 4), 0xABCDu);
    EXPECT_EQ(d[block + 8], want.lossRate);
    EXPECT_EQ(d[block + 9], want.discardRate);
    EXPECT_EQ(d[block + 10], want.burstDensity);
    EXPECT_EQ(d[block + 11], want.gapDensity);
    EXPECT_EQ(be16(d, block + 12), want.burstDuration);
    EXPECT_EQ(be16(d, block + 14), want.gapDuration);
    EXPECT_EQ(d[block + 23], 16);  // Gmin
    for (size_t at : {block + 20, block + 21, block + 22, block + 24, block + 25, block + 26, block + 27})
      EXPECT_EQ(d[at], 127) << at - block;
  }
}

TEST(RtpNetwork, KeyFrameRequestsSendAFullIntraRequestAtOnceAndOneCompoundWithAPli) {
  for (bool mux : {false, true}) {
    NetworkHarness h({}, false);
    h.createAndStart(mux);
    h.sent(1);
    h.sent(2);
    h.media().remoteSsrc = 0x4242;
    const uint8_t payload[4] = {1};
    for (int i = 0; i < 2; ++i) {
      h.media().weWantKeyFrame = true;
      h.network->writePayloadWithRequests(0, uint32_t(10 + i), payload, 4, true);
    }
    auto rtcp = h.sent(mux ? 1 : 2);
    // Without mux the keep-alives went on the RTP socket, not here.
    std::vector<std::vector<int>> types;
    for (const auto& w : rtcp)
      if (!mux || Rtp::Rtcp::isRtcp(kivo::bytes_ref(w.data.data(), int32_t(w.data.size()))))
        types.push_back(rtcpTypes(w.data));
    EXPECT_EQ(types, (std::vector<std::vector<int>>{{192}, {192}})) << mux;
    h.drain();
    rtcp = h.sent(mux ? 1 : 2);
    ASSERT_EQ(rtcp.size(), 1u) << mux;
    EXPECT_EQ(rtcpTypes(rtcp[0].data), (std::vector<int>{200, 202, 206})) << mux;
    const size_t pli = rtcp[0].data.size() - 12;
    EXPECT_EQ(be32(rtcp[0].data, pli + 8), 0x4242u);
    if (mux) EXPECT_TRUE(h.sent(2).empty());
  }
}

}  // namespace
