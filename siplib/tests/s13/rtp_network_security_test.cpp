// The stream network with media security: SRTP on the receive path (its
// rate-limited failure and recovery entries, forgeries that leave no state,
// no media in the log), SDES keys against the method in use, and the DTLS
// and ZRTP watchers over scripted layers.
#include <gtest/gtest.h>

#include <random>

#include "platform/message_window.h"
#include "rtp_network_support.h"
#include "srtp_support.h"

namespace {

using namespace s13;
using Rtp::Private::INetworkDtlsLayer;
using Rtp::Private::INetworkZrtpLayer;
using Rtp::Private::Network;
using Rtp::Private::NetworkSrtp;

kivo::auto_ptr<NetworkSrtp::Keys> ownedKeys(const NetworkSrtp::Keys& k) {
  return kivo::auto_ptr<NetworkSrtp::Keys>(new NetworkSrtp::Keys(k));
}

int32_t inboundSources(NetworkHarness& h) {
  kivo::critical_section_lock m(h.media().lock);
  return h.media().srtp ? h.media().srtp->inboundRtpSources() : -1;
}

TEST(RtpNetworkSecurity, ForgeriesLeaveNoState) {
  NetworkHarness h;
  const NetworkSrtp::Keys keys = SrtpTest::makeKeys(1, 9);
  h.createAndStart(false, ownedKeys(keys));
  // The real stream first, then forgeries of random sources and of its own.
  NetworkSrtp peer(SrtpTest::mirrored(keys), false, "peer");
  uint16_t seq = 65000;
  for (int i = 0; i < 3; ++i, ++seq) h.receive(1, SrtpTest::protect(peer, rtp(seq, 0, 0x3131, {1, 2, 3})));
  std::mt19937 random(7);
  for (int i = 0; i < 100000; ++i) {
    const uint32_t ssrc = i % 10 == 0 ? 0x3131 : random();
    h.receive(1, rtp(uint16_t(random()), random(), ssrc, std::vector<uint8_t>(20 + i % 40, uint8_t(i))));
  }
  EXPECT_EQ(inboundSources(h), 1);
  EXPECT_EQ(h.sink.take().size(), 3u);
  EXPECT_EQ(h.media().remoteSsrc, 0x3131u);
  // The real stream goes on across the wrap: the forgeries moved no counter.
  for (int i = 0; i < 1000; ++i, ++seq) h.receive(1, SrtpTest::protect(peer, rtp(seq, 0, 0x3131, {4})));
  const auto got = h.sink.take();
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.back().extendedSequence, 65536u + seq - 1);
}

TEST(RtpNetworkSecurity, FailureEntriesAreRateLimitedAndMediaStaysOutOfTheLog) {
  LogCapture log;
  NetworkHarness h;
  const NetworkSrtp::Keys keys = SrtpTest::makeKeys(1, 9);
  h.createAndStart(false, ownedKeys(keys));
  std::mt19937 random(7);
  const int forgeries = 1000;
  for (int i = 0; i < forgeries; ++i)
    h.receive(1, rtp(uint16_t(random()), random(), random(), std::vector<uint8_t>(20 + i % 40, uint8_t(i))));
  // The first 100, then every 100th (the log is written on its own thread).
  const int expected = 100 + forgeries / 100 - 1;
  EXPECT_TRUE(platform::pump_run_until(
      [&] { return log.count({"Failed to decrypt SRTP packet #", "Reason="}) >= expected; }, 20000));
  EXPECT_EQ(log.count({"Failed to decrypt SRTP packet #", "Reason="}), expected);
  EXPECT_EQ(log.count({"Failed to decrypt SRTP packet #1000\n", "Successive Error Count=1000"}), 1);

  // The peer's real packets: the first success after the run says so; the
  // decrypted media itself never reaches the log.
  NetworkSrtp peer(SrtpTest::mirrored(keys), false, "peer");
  const std::vector<uint8_t> media(160, 0xA7);
  for (uint16_t seq = 500; seq < 503; ++seq) h.receive(1, SrtpTest::protect(peer, rtp(seq, seq * 160u, 0x3131, media)));
  const auto got = h.sink.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].payload, media);
  // A failure after a success starts a new run: logged again.
  h.receive(1, rtp(503, 0, 0x3131, std::vector<uint8_t>(30, 1)));
  EXPECT_TRUE(platform::pump_run_until(
      [&] { return log.count({"Failed to decrypt SRTP packet #1004", "Successive Error Count=1\n"}) == 1; }, 20000));
  EXPECT_EQ(log.count({"Successfully decrypted SRTP packet again after previous 1000 decryption failure(s).",
                       "Decrypted Payload Size=160", "+ 160 bytes"}),
            1);
  for (const std::string& t : log.texts()) {
    EXPECT_EQ(t.find("A7A7A7A7"), std::string::npos) << t;
    EXPECT_EQ(t.find("a7a7a7a7"), std::string::npos) << t;
  }
}

TEST(RtpNetworkSecurity, SentMediaIsProtectedAndItsEntriesCarryNoMedia) {
  LogCapture log;
  NetworkHarness h;
  const NetworkSrtp::Keys keys = SrtpTest::makeKeys(7, 2);
  h.createAndStart(false, ownedKeys(keys));
  const std::vector<uint8_t> media(160, 0xC3);
  h.network->sender().payloadSinkWrite(0, 160, media.data(), 160);
  const auto sent = h.sent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 12u + 160 + 16);
  NetworkSrtp peer(SrtpTest::mirrored(keys), false, "peer");
  std::vector<uint8_t> plain;
  ASSERT_EQ(SrtpTest::unprotect(peer, sent[0].data, &plain), NetworkSrtp::Decrypted);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 12, plain.end()), media);
  EXPECT_TRUE(platform::pump_run_until([&] { return log.count({"Encrypted SRTP packet #1\n"}) > 0; }, 20000));
  EXPECT_EQ(log.count({"Encrypted SRTP packet #1\n", "RTP Packet Size=172", "+ 160 bytes", "SRTP Packet Size=188"}), 1);
  for (const std::string& t : log.texts()) {
    EXPECT_EQ(t.find("C3C3C3C3"), std::string::npos) << t;
    EXPECT_EQ(t.find("c3c3c3c3"), std::string::npos) << t;
  }
  // The header is there, in upper-case hexadecimal.
  EXPECT_EQ(log.count({"RTP Packet=80"}), 1);
  // RTCP goes out as SRTCP: the peer opens it.
  h.sent(2);
  h.network->sendRtcp(Network::Sr | Network::Sdes);
  const auto rtcp = h.sent(2);
  ASSERT_EQ(rtcp.size(), 1u);
  std::vector<uint8_t> opened;
  ASSERT_EQ(SrtpTest::unprotectRtcp(peer, rtcp[0].data, &opened), NetworkSrtp::Decrypted);
  EXPECT_EQ(rtcpTypes(opened), (std::vector<int>{200, 202}));
}

TEST(RtpNetworkSecurity, SdesKeysDoNotReplaceAHigherMethod) {
  struct Row {
    int32_t current;
    bool replaced;
  } rows[] = {{Rtp::KeyExchange::None, true}, {Rtp::KeyExchange::Sdes, true}, {Rtp::KeyExchange::Dtls, false},
              {Rtp::KeyExchange::Zrtp, false}};
  for (const Row& row : rows) {
    NetworkHarness h;
    h.create();
    NetworkSrtp* before = nullptr;
    {
      kivo::critical_section_lock m(h.media().lock);
      h.media().security.keyExchange = row.current;
      h.media().security.state = Rtp::Session::SecurityStatus::Encrypted;
      h.media().srtp.reset(new NetworkSrtp(SrtpTest::makeKeys(1, 1), false, "before"));
      before = h.media().srtp.get();
    }
    h.start(false, ownedKeys(SrtpTest::makeKeys(2, 4)));
    kivo::critical_section_lock m(h.media().lock);
    EXPECT_EQ(h.media().srtp.get() != before, row.replaced) << row.current;
    EXPECT_EQ(h.media().security.keyExchange, row.replaced ? Rtp::KeyExchange::Sdes : row.current);
    if (row.replaced) {
      EXPECT_EQ(h.media().srtp->suite(), 2u);
      EXPECT_EQ(h.media().security.cipherSuite.name, kivo::string("AES_CM_128_HMAC_SHA1_32, SDES"));
    }
  }
}

// ---- scripted key-exchange layers

struct LayerLog {
  std::vector<std::string> calls;
};

class FakeDtls final : public INetworkDtlsLayer {
 public:
  explicit FakeDtls(LayerLog& log) : log_(log) {}
  int32_t state() override { return state_; }
  int32_t mode() override { return mode_; }
  void stop() override {
    log_.calls.push_back("dtls stop");
    state_ = Inactive;
    mode_ = 0;
  }
  void start(int32_t mode, const kivo::sdp::fingerprint&) override {
    log_.calls.push_back("dtls start " + std::to_string(mode));
    mode_ = mode;
    state_ = KeyExchangeInProgress;
  }
  void setStateMessage(kivo::auto_ptr<kivo::message> m) override { message_.set(std::move(m)); }
  kivo::error_stack errors() override {
    kivo::error_stack e;
    e.push(kivo::generic_error::protocol_error, kivo::generic_error::domain(), KIVO_HERE, kivo::string("handshake"));
    return e;
  }
  bool consumeDatagram(int32_t, const address&, const address&, const uint8_t* data, uint32_t size) override {
    return size > 0 && data[0] >= 20 && data[0] <= 63;
  }
  void moveTo(int32_t s) {
    state_ = s;
    message_.post();
  }

 private:
  LayerLog& log_;
  int32_t state_ = Inactive;
  int32_t mode_ = 0;
  kivo::message::holder message_;
};

class FakeZrtp final : public INetworkZrtpLayer {
 public:
  explicit FakeZrtp(LayerLog& log) : log_(log) {}
  int32_t state() override { return state_; }
  void reset() override {
    log_.calls.push_back("zrtp reset");
    state_ = 0;
  }
  void start(bool passive) override {
    log_.calls.push_back(passive ? "zrtp start passive" : "zrtp start");
    state_ = 2;
  }
  void setStateMessage(kivo::auto_ptr<kivo::message> m) override { message_.set(std::move(m)); }
  kivo::error_stack errors() override {
    kivo::error_stack e;
    e.push(kivo::generic_error::protocol_error, kivo::generic_error::domain(), KIVO_HERE, kivo::string("zrtp"));
    return e;
  }
  bool consumeDatagram(const address&, const address&, const uint8_t*, uint32_t) override { return false; }
  void srtpPacketDecrypted() override {}
  void moveTo(int32_t s) {
    state_ = s;
    message_.post();
  }

 private:
  LayerLog& log_;
  int32_t state_ = 0;
  kivo::message::holder message_;
};

struct LayeredHarness : NetworkHarness {
  explicit LayeredHarness(const SessionHolder::Configure& c) : NetworkHarness(c) {
    layers.dtls = [this](Rtp::Private::NetworkShared&) {
      auto* d = new FakeDtls(log);
      dtls = d;
      return kivo::auto_ptr<INetworkDtlsLayer>(d);
    };
    layers.zrtp = [this](Rtp::Private::NetworkShared&) {
      auto* z = new FakeZrtp(log);
      zrtp = z;
      return kivo::auto_ptr<INetworkZrtpLayer>(z);
    };
  }
  LayerLog log;
  FakeDtls* dtls = nullptr;
  FakeZrtp* zrtp = nullptr;
};

SessionHolder::Configure modes(int32_t dtls, int32_t zrtp) {
  return [=](Rtp::Settings& s) {
    s.Srtp.Outgoing.Dtls.Mode = dtls;
    s.Srtp.Outgoing.Zrtp.Mode = zrtp;
  };
}

using Mode = Rtp::Settings::SecurityMode;

TEST(RtpNetworkSecurity, RequiredDtlsHoldsTheFirstReportAndMediaUntilItFinishes) {
  LogCapture capture;
  LayeredHarness h(modes(Mode::Required, Mode::Disabled));
  h.create();
  h.start(false, {}, 1);
  EXPECT_EQ(h.log.calls, (std::vector<std::string>{"dtls stop", "dtls start 1"}));
  EXPECT_TRUE(h.sent(2).empty());
  const uint8_t payload[4] = {};
  h.media().dtmfPayloadType = 101;
  h.network->sender().payloadSinkWrite(0, 1, payload, 4);
  h.network->sender().payloadSinkWriteDTMF(1, 1, false);
  EXPECT_TRUE(h.sent(1).empty());
  EXPECT_EQ(capture.count({"Ignoring DTMF event.", "Reason=SRTP is required, but is not ready yet."}), 1);
  // A DTLS record on the RTP port goes to the layer, not to the stream.
  h.receive(1, {22, 254, 253, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_FALSE(h.media().hasRemoteSource);
  h.dtls->moveTo(INetworkDtlsLayer::Finished);
  h.drain();
  const auto reports = h.sent(2);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(rtcpTypes(reports[0].data), (std::vector<int>{201, 202}));
  // An error after that fails the network with the layer's errors.
  h.dtls->moveTo(INetworkDtlsLayer::Error);
  h.drain();
  EXPECT_EQ(h.network->state(), Network::Error);
  ASSERT_EQ(h.network->errors().size(), 1);
  EXPECT_EQ(h.network->errors()[0].note, kivo::string("handshake"));
}

TEST(RtpNetworkSecurity, ADtlsErrorBeforeFinishingInBestEffortOnlyStopsDtls) {
  LayeredHarness h(modes(Mode::BestEffort, Mode::Disabled));
  h.create();
  h.start(false, {}, 2);
  EXPECT_EQ(h.sent(2).size(), 1u);  // best effort: the first report at once
  h.dtls->moveTo(INetworkDtlsLayer::Error);
  h.drain();
  EXPECT_EQ(h.network->state(), Network::Started);
  EXPECT_EQ(h.log.calls, (std::vector<std::string>{"dtls stop", "dtls start 2", "dtls stop"}));
}

TEST(RtpNetworkSecurity, ZrtpWatcherRestartsPassiveInBestEffortAndFailsWhenRequired) {
  {
    LayeredHarness h(modes(Mode::Disabled, Mode::BestEffort));
    h.create();
    h.start();
    h.zrtp->moveTo(8);  // exchanging keys: media waits
    h.drain();
    const uint8_t payload[4] = {};
    h.network->sender().payloadSinkWrite(0, 1, payload, 4);
    EXPECT_TRUE(h.sent(1).empty());
    EXPECT_FALSE(h.network->sender().isPayloadSinkReady());
    h.zrtp->moveTo(1);
    h.drain();
    EXPECT_EQ(h.network->state(), Network::Started);
    EXPECT_EQ(h.log.calls, (std::vector<std::string>{"zrtp reset", "zrtp start", "zrtp reset", "zrtp start passive"}));
  }
  {
    LayeredHarness h(modes(Mode::Disabled, Mode::Required));
    h.create();
    h.start();
    EXPECT_TRUE(h.sent(2).empty());
    h.zrtp->moveTo(14);
    h.drain();
    EXPECT_EQ(h.sent(2).size(), 1u);
    h.zrtp->moveTo(1);
    h.drain();
    EXPECT_EQ(h.network->state(), Network::Error);
    EXPECT_EQ(h.network->errors()[0].note, kivo::string("zrtp"));
  }
}

}  // namespace
