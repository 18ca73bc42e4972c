// DTLS-SRTP in a stream network: our layer against our own DTLS client and
// server in memory, in both roles, with and without RTCP multiplexing; the
// fingerprint check, the exporter keys and their installation against the
// method in use, the recognition of DTLS records, errors and time-outs in
// virtual time.
#include <gtest/gtest.h>

#include "Rtp_MediaCertificate.h"
#include "Rtp_NetworkDtls.h"
#include "dtls_support.h"
#include "kivo_time.h"
#include "platform/message_window.h"
#include "srtp_support.h"

namespace {

using namespace s13;
using s13dtls::credential;
using s13dtls::Credential;
using s13dtls::fingerprintOf;
using s13dtls::Peer;
using Rtp::Private::INetworkDtlsLayer;
using Rtp::Private::Network;
using Rtp::Private::NetworkDtls;
using Rtp::Private::NetworkSrtp;
using Mode = Rtp::Settings::SecurityMode;

// A network whose DTLS layer is the real one, keyed with `own`.
struct DtlsHarness : NetworkHarness {
  explicit DtlsHarness(const Credential* own, int32_t mode = Mode::BestEffort,
                       std::vector<const char*> suites = {"AES_CM_128_HMAC_SHA1_80"})
      : NetworkHarness([=](Rtp::Settings& s) {
          s.Srtp.Outgoing.Dtls.Mode = mode;
          s.Srtp.Outgoing.Dtls.Certificate = own ? own->pem : kivo::shared_ptr<s13dtls::Pem>();
          s.Srtp.Outgoing.Dtls.CipherSuites.clear();
          for (const char* n : suites) {
            kivo::choice c;
            c.name = n;
            c.enabled = true;
            s.Srtp.Outgoing.Dtls.CipherSuites.push_back(c);
          }
        }) {
    layers.dtls = [this](Rtp::Private::NetworkShared& shared) {
      auto p = NetworkDtls::create(shared);
      dtls = static_cast<NetworkDtls*>(p.get());
      return p;
    };
  }
  // Starts the network towards the peer with the DTLS role and the peer's
  // SDP fingerprint.
  void startDtls(int32_t dtlsMode, const kivo::sdp::fingerprint& theirs, bool rtcpMux = false) {
    const address locals[2] = {local(1), local(2)};
    const address remotes[2] = {peer(1), rtcpMux ? peer(1) : peer(2)};
    network->start(locals, remotes, rtcpMux, dtlsMode, theirs, {});
  }
  std::string errorText() {
    const kivo::string t = dtls->errors().to_string();
    return std::string(t.data(), t.size());
  }
  int32_t ownErrorCode() {
    const kivo::error_stack e = dtls->errors();
    return e.empty() ? 0 : e[0].code;
  }
  NetworkDtls* dtls = nullptr;
};

#define NEED_CREDENTIALS()                                                                \
  if (!credential("ec") || !credential("ec2") || !credential("rsa")) {                    \
    GTEST_SKIP() << "the openssl tool is missing or failed: no certificates for the test"; \
  }

// What the network sent on a socket that was DTLS (reports left out).
size_t dtlsSent(DtlsHarness& h, int component) {
  size_t n = 0;
  for (const auto& w : h.sent(component)) n += NetworkDtls::isDtlsRecord(w.data.data(), uint32_t(w.data.size()));
  return n;
}

// SRTP both ways between the network and the peer's exporter keys, over the
// RTP socket.
void expectMediaBothWays(DtlsHarness& h, const NetworkSrtp::Keys& peerKeys) {
  NetworkSrtp peer(peerKeys, false, "peer");
  h.sink.take();
  for (uint16_t seq = 100; seq < 103; ++seq)
    h.receive(1, SrtpTest::protect(peer, rtp(seq, seq * 160u, 0x4242, std::vector<uint8_t>(20, uint8_t(seq)))));
  const auto got = h.sink.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].payload, std::vector<uint8_t>(20, 102));
  h.sent(1);
  const std::vector<uint8_t> media(160, 0x3C);
  h.network->sender().payloadSinkWrite(0, 160, media.data(), 160);
  const auto sent = h.sent(1);
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> plain;
  ASSERT_EQ(SrtpTest::unprotect(peer, sent[0].data, &plain), NetworkSrtp::Decrypted);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin() + 12, plain.end()), media);
}

TEST(RtpNetworkDtls, HandshakesInBothRolesInstallTheExporterKeys) {
  NEED_CREDENTIALS();
  struct Row {
    const char* name;
    int32_t mode;  // ours
    bool rtcpMux;
    const char* ourCert;
    const char* theirCert;
    std::vector<const char*> ourSuites;
    std::vector<uint16_t> theirProfiles;
    uint32_t suite;
    const char* text;
  } rows[] = {
      {"active, multiplexed, EC", NetworkDtls::Mode::Active, true, "ec", "ec2", {"AES_CM_128_HMAC_SHA1_80"}, {1}, 1,
       "AES_CM_128_HMAC_SHA1_80, DTLS"},
      {"passive, multiplexed, EC", NetworkDtls::Mode::Passive, true, "ec", "ec2", {"AES_CM_128_HMAC_SHA1_80"}, {1}, 1,
       "AES_CM_128_HMAC_SHA1_80, DTLS"},
      {"active, RTCP apart, RSA", NetworkDtls::Mode::Active, false, "rsa", "rsa",
       {"AEAD_AES_128_GCM", "AES_CM_128_HMAC_SHA1_80"}, {7, 1}, 7, "AEAD_AES_128_GCM, DTLS"},
      {"passive, RTCP apart, RSA theirs", NetworkDtls::Mode::Passive, false, "ec", "rsa",
       {"AES_CM_128_HMAC_SHA1_32", "AES_CM_128_HMAC_SHA1_80"}, {2}, 2, "AES_CM_128_HMAC_SHA1_32, DTLS"},
      {"unspecified acts as passive", NetworkDtls::Mode::Unspecified, true, "ec", "ec2", {"AEAD_AES_256_GCM"}, {8}, 8,
       "AEAD_AES_256_GCM, DTLS"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Credential& ours = *credential(r.ourCert);
    const Credential& theirs = *credential(r.theirCert);
    DtlsHarness h(&ours, Mode::BestEffort, r.ourSuites);
    h.create();
    ASSERT_EQ(h.network->state(), Network::Ready);
    EXPECT_EQ(h.network->localDtlsFingerprint(), fingerprintOf(ours.der));
    // The network only starts DTLS with a role; "Unspecified" goes to the
    // layer directly.
    if (r.mode == NetworkDtls::Mode::Unspecified) {
      h.startDtls(NetworkDtls::Mode::Passive, fingerprintOf(theirs.der), r.rtcpMux);
      h.dtls->stop();
      h.dtls->start(NetworkDtls::Mode::Unspecified, fingerprintOf(theirs.der));
    } else {
      h.startDtls(r.mode, fingerprintOf(theirs.der), r.rtcpMux);
    }
    const int peerRole = r.mode == NetworkDtls::Mode::Active ? 2 : 1;
    EXPECT_EQ(h.network->dtlsEndpointRole(), r.mode == NetworkDtls::Mode::Active ? 1 : 2);
    EXPECT_EQ(h.dtls->state(), r.mode == NetworkDtls::Mode::Active ? INetworkDtlsLayer::KeyExchangeInProgress
                                                              : INetworkDtlsLayer::Passive);
    std::vector<std::unique_ptr<Peer>> peers;
    peers.push_back(std::make_unique<Peer>(h, 1, peerRole, theirs, r.theirProfiles));
    if (!r.rtcpMux) peers.push_back(std::make_unique<Peer>(h, 2, peerRole, theirs, r.theirProfiles));
    std::vector<Peer*> raw;
    for (auto& p : peers) raw.push_back(p.get());
    ASSERT_TRUE(s13dtls::pumpUntil(h, raw, [&] {
      const int32_t s = h.dtls->state();
      return s == INetworkDtlsLayer::Finished || s == INetworkDtlsLayer::Error;
    })) << "timed out: ours " << h.dtls->state() << " role " << h.dtls->role() << " / peer "
         << (peers[0]->client ? peers[0]->client->engine().state() : peers[0]->server->state()) << " "
         << peers[0]->errors() << " / " << h.errorText();
    ASSERT_EQ(h.dtls->state(), INetworkDtlsLayer::Finished) << h.errorText() << " / "
                                                            << peers[0]->errors();
    for (auto& p : peers) EXPECT_TRUE(p->connected()) << p->errors();
    {
      kivo::critical_section_lock m(h.media().lock);
      ASSERT_TRUE(h.media().srtp);
      EXPECT_EQ(h.media().srtp->suite(), r.suite);
      EXPECT_EQ(h.media().security.keyExchange, Rtp::KeyExchange::Dtls);
      EXPECT_EQ(h.media().security.state, Rtp::Session::SecurityStatus::Encrypted);
      EXPECT_EQ(h.media().security.cipherSuite.name, kivo::string(r.text));
      EXPECT_EQ(h.media().security.cipherSuite.description, kivo::string(r.text));
    }
    expectMediaBothWays(h, peers[0]->keys(r.suite));
    if (!r.rtcpMux) {
      // SRTCP is keyed by the RTCP association.
      NetworkSrtp rtcpPeer(peers[1]->keys(r.suite), false, "peer rtcp");
      h.sent(2);
      h.network->sendRtcp(Network::Sr | Network::Sdes);
      const auto rtcp = h.sent(2);
      ASSERT_EQ(rtcp.size(), 1u);
      std::vector<uint8_t> opened;
      EXPECT_EQ(SrtpTest::unprotectRtcp(rtcpPeer, rtcp[0].data, &opened), NetworkSrtp::Decrypted);
    }
    peers.clear();
  }
}

// The process's own media certificate reaches the settings without its
// private key, which stays in protected memory: the handshake still signs
// with it and keys SRTP, and the fingerprint is the certificate's.
TEST(RtpNetworkDtls, TheProcessCertificateHandshakesWithItsKeyKeptOutOfTheSettings) {
  NEED_CREDENTIALS();
  namespace cert = Rtp::MediaCertificate;
  const cert::KeyKind kind{23, 0};
  const int64_t now = kivo::time::now_utc() / 1000000;
  {
    kivo::message_loop loop;
    bool ready = false;
    if (!cert::current(kind, now, kivo::make_fun_message(KIVO_HERE, [&] { ready = true; })))
      ASSERT_TRUE(platform::pump_run_until([&] { return ready; }, 60000));
  }
  Credential ours;
  ours.pem = cert::current(kind, now);
  ASSERT_TRUE(ours.pem);
  ASSERT_EQ(ours.pem->size(), 1);
  EXPECT_EQ((*ours.pem)[0].label, "CERTIFICATE");
  EXPECT_TRUE(cert::holdsProtectedKey(ours.pem));
  ours.der.assign((*ours.pem)[0].data.data(), (*ours.pem)[0].data.data() + (*ours.pem)[0].data.size());
  // Without the protected key the sections alone make no credential.
  EXPECT_FALSE(kivo::protocol::tls::private_certificate(ours.pem->ref()).is_usable());

  const Credential& theirs = *credential("ec2");
  for (const int32_t mode : {NetworkDtls::Mode::Active, NetworkDtls::Mode::Passive}) {
    SCOPED_TRACE(mode);
    DtlsHarness h(&ours);
    h.create();
    ASSERT_EQ(h.network->state(), Network::Ready);
    EXPECT_EQ(h.network->localDtlsFingerprint(), fingerprintOf(ours.der));
    h.startDtls(mode, fingerprintOf(theirs.der), true);
    Peer peer(h, 1, mode == NetworkDtls::Mode::Active ? 2 : 1, theirs, {1});
    std::vector<Peer*> peers{&peer};
    ASSERT_TRUE(s13dtls::pumpUntil(h, peers, [&] {
      const int32_t s = h.dtls->state();
      return s == INetworkDtlsLayer::Finished || s == INetworkDtlsLayer::Error;
    })) << peer.errors() << " / " << h.errorText();
    ASSERT_EQ(h.dtls->state(), INetworkDtlsLayer::Finished) << h.errorText() << " / " << peer.errors();
    EXPECT_TRUE(peer.connected()) << peer.errors();
    expectMediaBothWays(h, peer.keys(1));
  }
}

TEST(RtpNetworkDtls, ThePeerIsTrustedOnlyThroughItsSdpFingerprint) {
  NEED_CREDENTIALS();
  const Credential& ours = *credential("ec");
  const Credential& theirs = *credential("ec2");
  auto lower = [](kivo::sdp::fingerprint f) {
    std::string v(f.value.data(), f.value.size());
    for (char& c : v) c = char(std::tolower(c));
    f.value = kivo::string(v.c_str());
    return f;
  };
  auto renamed = [](kivo::sdp::fingerprint f, const char* name) {
    f.hash_function = name;
    return f;
  };
  auto truncated = [](kivo::sdp::fingerprint f) {
    std::string v(f.value.data(), f.value.size());
    f.value = kivo::string(v.substr(0, v.size() - 2).c_str());
    return f;
  };
  struct Row {
    const char* name;
    kivo::sdp::fingerprint sdp;
    bool match;
  } rows[] = {
      {"sha-256", fingerprintOf(theirs.der), true},
      {"hash name in upper case", renamed(fingerprintOf(theirs.der), "SHA-256"), true},
      {"sha-1", fingerprintOf(theirs.der, 4), true},
      {"sha-512", fingerprintOf(theirs.der, 8), true},
      {"lower-case hex", lower(fingerprintOf(theirs.der)), false},
      {"another certificate", fingerprintOf(credential("rsa")->der), false},
      {"one byte short", truncated(fingerprintOf(theirs.der)), false},
      {"unknown hash", renamed(fingerprintOf(theirs.der), "sha-3"), false},
      {"hash name of another digest", renamed(fingerprintOf(theirs.der), "sha-384"), false},
      {"none", kivo::sdp::fingerprint(), false},
  };
  for (int32_t mode : {NetworkDtls::Mode::Active, NetworkDtls::Mode::Passive}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (mode == NetworkDtls::Mode::Active ? " (active)" : " (passive)"));
      LogCapture log;
      // Required: the failed layer stays as it ended (best effort stops it).
      DtlsHarness h(&ours, Mode::Required);
      h.create();
      h.startDtls(mode, r.sdp, true);
      Peer peer(h, 1, mode == NetworkDtls::Mode::Active ? 2 : 1, theirs);
      std::vector<Peer*> peers = {&peer};
      ASSERT_TRUE(s13dtls::pumpUntil(h, peers, [&] {
        const int32_t s = h.dtls->state();
        return (s == INetworkDtlsLayer::Finished && peer.connected()) ||
               (s == INetworkDtlsLayer::Error && peer.failed());
      })) << h.errorText() << " / ours " << h.dtls->state() << " / peer " << peer.errors();
      if (r.match) {
        EXPECT_EQ(h.dtls->state(), INetworkDtlsLayer::Finished);
        continue;
      }
      EXPECT_EQ(h.dtls->state(), INetworkDtlsLayer::Error);
      const kivo::error_stack e = h.dtls->errors();
      ASSERT_FALSE(e.empty());
      EXPECT_EQ(e[0].code, Rtp::Dtls::Error::CertificateFingerprintMismatch);
      EXPECT_EQ(e[0].domain, &Rtp::Dtls::Error::domain());
      // Only the first error is recorded: the object's own failure after
      // its alert adds no second entry of ours.
      int ours = 0;
      for (const auto& entry : e) ours += entry.domain == &Rtp::Dtls::Error::domain();
      EXPECT_EQ(ours, 1);
      // The peer was told: bad_certificate.
      EXPECT_NE(peer.errors().find("(42)"), std::string::npos) << peer.errors();
      EXPECT_TRUE(platform::pump_run_until([&] {
        return log.count({"certificate fingerprint mismatch"}) == 1; }, 20000));
      kivo::critical_section_lock m(h.media().lock);
      EXPECT_FALSE(h.media().srtp);
    }
  }
}

// Profiles that do not give one SRTP suite: "Bad Srtp Profile". The
// ServerHello is scripted into our real client; the RTCP association
// negotiates on its own.
TEST(RtpNetworkDtls, UnusableProfilesAreRefused) {
  NEED_CREDENTIALS();
  struct Row {
    const char* name;
    bool rtcpMux;
    std::vector<uint16_t> rtpHello;   // empty: the server's own choice
    std::vector<uint16_t> rtcpProfiles;
  } rows[] = {
      {"ServerHello names 0x0005", true, {0x0005}, {}},
      {"ServerHello names two profiles", true, {0x0001, 0x0002}, {}},
      {"ServerHello names none", true, {}, {}},
      {"RTP and RTCP differ", false, {}, {0x0002}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DtlsHarness h(credential("ec"), Mode::Required, {"AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"});
    h.create();
    h.startDtls(NetworkDtls::Mode::Active, fingerprintOf(credential("ec2")->der), r.rtcpMux);
    const bool scripted = r.rtcpMux;
    Peer rtpPeer(h, 1, 2, *credential("ec2"), {0x0001}, scripted ? &r.rtpHello : nullptr);
    std::vector<Peer*> peers = {&rtpPeer};
    std::unique_ptr<Peer> rtcpPeer;
    if (!r.rtcpMux) {
      rtcpPeer = std::make_unique<Peer>(h, 2, 2, *credential("ec2"), r.rtcpProfiles);
      peers.push_back(rtcpPeer.get());
    }
    ASSERT_TRUE(s13dtls::pumpUntil(h, peers, [&] { return h.dtls->state() == INetworkDtlsLayer::Error; }))
        << h.errorText() << " / " << rtpPeer.errors();
    EXPECT_EQ(h.ownErrorCode(), Rtp::Dtls::Error::BadSrtpProfile) << h.errorText();
    EXPECT_NE(h.errorText().find("DTLS(3): Bad Srtp Profile"), std::string::npos);
    kivo::critical_section_lock m(h.media().lock);
    EXPECT_FALSE(h.media().srtp);
  }
}

// A client that presents no certificate fails the same check, as the
// server refuses it before the check runs.
TEST(RtpNetworkDtls, APeerWithoutCertificateIsRefused) {
  NEED_CREDENTIALS();
  DtlsHarness h(credential("ec"), Mode::Required);
  h.create();
  h.startDtls(NetworkDtls::Mode::Passive, fingerprintOf(credential("ec2")->der), true);
  Peer peer(h, 1, 1, *credential("ec2"));
  peer.presentCertificate = false;
  std::vector<Peer*> peers = {&peer};
  ASSERT_TRUE(s13dtls::pumpUntil(h, peers, [&] { return h.dtls->state() == INetworkDtlsLayer::Error && peer.failed(); }))
      << h.errorText() << " / " << peer.errors();
  EXPECT_EQ(h.ownErrorCode(), Rtp::Dtls::Error::CertificateFingerprintMismatch) << h.errorText();
  EXPECT_NE(peer.errors().find("(42)"), std::string::npos) << peer.errors();
}

TEST(RtpNetworkDtls, RecognisesDtlsRecordsOnly) {
  auto record = [](uint8_t type, uint8_t major, uint8_t minor, uint16_t length, size_t size) {
    std::vector<uint8_t> d(size, 0);
    d[0] = type;
    d[1] = major;
    d[2] = minor;
    d[11] = uint8_t(length >> 8);
    d[12] = uint8_t(length);
    return d;
  };
  struct Row {
    const char* name;
    std::vector<uint8_t> datagram;
    bool dtls;
  } rows[] = {
      {"DTLS 1.2 handshake", record(22, 0xFE, 0xFD, 3, 16), true},
      {"DTLS 1.0 handshake", record(22, 0xFE, 0xFF, 0, 13), true},
      {"alert", record(21, 0xFE, 0xFD, 2, 15), true},
      {"change cipher spec", record(20, 0xFE, 0xFD, 1, 14), true},
      {"application data", record(23, 0xFE, 0xFD, 0, 13), true},
      {"TLS 1.1 numbering", record(22, 3, 2, 0, 13), true},
      {"TLS 1.2 numbering", record(22, 3, 3, 0, 13), true},
      {"12 bytes", std::vector<uint8_t>{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"length past the end", record(22, 0xFE, 0xFD, 4, 16), false},
      {"length far past the end", record(22, 0xFE, 0xFD, 0xFFFF, 16), false},
      {"content type 19", record(19, 0xFE, 0xFD, 0, 13), false},
      {"content type 24", record(24, 0xFE, 0xFD, 0, 13), false},
      {"TLS 1.0 numbering", record(22, 3, 1, 0, 13), false},
      {"unknown DTLS version", record(22, 0xFE, 0xFE, 0, 13), false},
      {"RTP", rtp(1, 2, 3, std::vector<uint8_t>(4)), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(NetworkDtls::isDtlsRecord(r.datagram.data(), uint32_t(r.datagram.size())), r.dtls);
  }
  // In "Inactive" a DTLS record is consumed without effect; what is not
  // DTLS goes on to RTP.
  DtlsHarness h(nullptr);
  h.create();
  h.start();
  ASSERT_EQ(h.dtls->state(), INetworkDtlsLayer::Inactive);
  const auto dtls = record(22, 0xFE, 0xFD, 0, 13);
  EXPECT_TRUE(h.dtls->incomingRtp(dtls.data(), uint32_t(dtls.size())));
  EXPECT_TRUE(h.dtls->incomingRtcp(dtls.data(), uint32_t(dtls.size())));
  h.receive(1, dtls);
  h.drain();
  EXPECT_EQ(h.sink.count(), 0u);
  for (uint16_t seq = 5; seq < 8; ++seq) h.receive(1, rtp(seq, 0, 0x77, {1, 2, 3}));
  EXPECT_EQ(h.sink.take().size(), 3u);
}

TEST(RtpNetworkDtls, StartsByRoleAndState) {
  NEED_CREDENTIALS();
  const Credential& ours = *credential("ec");
  const kivo::sdp::fingerprint theirs = fingerprintOf(credential("ec2")->der);
  {
    SCOPED_TRACE("active twice: the second start returns at once");
    DtlsHarness h(&ours);
    h.create();
    h.startDtls(NetworkDtls::Mode::Active, theirs);
    h.drain();
    EXPECT_EQ(dtlsSent(h, 1), 1u);  // one ClientHello per transport
    EXPECT_EQ(dtlsSent(h, 2), 1u);
    h.dtls->start(NetworkDtls::Mode::Active, theirs);
    h.drain();
    EXPECT_EQ(dtlsSent(h, 1) + dtlsSent(h, 2), 0u);
    EXPECT_EQ(h.dtls->state(), INetworkDtlsLayer::KeyExchangeInProgress);
    EXPECT_EQ(h.dtls->role(), NetworkDtls::Mode::Active);
  }
  {
    SCOPED_TRACE("passive, then active: servers go, clients start");
    DtlsHarness h(&ours);
    h.create();
    h.startDtls(NetworkDtls::Mode::Passive, theirs, true);
    h.drain();
    EXPECT_EQ(h.dtls->role(), NetworkDtls::Mode::Passive);
    EXPECT_EQ(dtlsSent(h, 1), 0u);
    h.dtls->start(NetworkDtls::Mode::Active, theirs);
    h.drain();
    EXPECT_EQ(h.dtls->role(), NetworkDtls::Mode::Active);
    EXPECT_EQ(dtlsSent(h, 1), 1u);
    EXPECT_EQ(dtlsSent(h, 2), 0u);  // multiplexed: no RTCP association
  }
  {
    SCOPED_TRACE("no certificate of our own");
    // DTLS off in the settings: the session adds no certificate of its own.
    DtlsHarness h(nullptr, Mode::Disabled);
    h.create();
    EXPECT_FALSE(h.dtls->hasCertificate());
    EXPECT_TRUE(h.network->localDtlsFingerprint().empty());
    h.startDtls(NetworkDtls::Mode::Active, theirs);
    h.drain();
    EXPECT_EQ(h.dtls->state(), INetworkDtlsLayer::Inactive);
    h.dtls->start(NetworkDtls::Mode::Active, theirs);
    EXPECT_EQ(h.dtls->state(), INetworkDtlsLayer::Error);
    EXPECT_EQ(h.ownErrorCode(), Rtp::Dtls::Error::MissingPrivateCertificate);
    EXPECT_EQ(h.errorText().find("DTLS(1): Missing Private Certificate"), 0u) << h.errorText();
    h.dtls->stop();
    EXPECT_TRUE(h.dtls->errors().empty());
  }
}

// Keys of a method of higher rank stay; SDES keys are replaced.
TEST(RtpNetworkDtls, KeysAreInstalledOnlyOverLowerRanks) {
  NEED_CREDENTIALS();
  const Credential& ours = *credential("ec");
  const Credential& theirs = *credential("ec2");
  struct Row {
    int32_t method;
    bool replaced;
  } rows[] = {{Rtp::KeyExchange::Sdes, true}, {Rtp::KeyExchange::Zrtp, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(Rtp::keyExchangeText(r.method));
    LogCapture log;
    DtlsHarness h(&ours);
    h.create();
    h.startDtls(NetworkDtls::Mode::Active, fingerprintOf(theirs.der), true);
    NetworkSrtp* before = nullptr;
    {
      kivo::critical_section_lock m(h.media().lock);
      h.media().security.keyExchange = r.method;
      h.media().security.state = Rtp::Session::SecurityStatus::Encrypted;
      h.media().security.cipherSuite.name = "before";
      h.media().srtp.reset(new NetworkSrtp(SrtpTest::makeKeys(1, 3), false, "before"));
      before = h.media().srtp.get();
    }
    Peer peer(h, 1, 2, theirs);
    std::vector<Peer*> peers = {&peer};
    ASSERT_TRUE(s13dtls::pumpUntil(h, peers, [&] { return h.dtls->state() == INetworkDtlsLayer::Finished; }))
        << h.errorText();
    kivo::critical_section_lock m(h.media().lock);
    EXPECT_EQ(h.media().srtp.get() != before, r.replaced);
    EXPECT_EQ(h.media().security.keyExchange, r.replaced ? Rtp::KeyExchange::Dtls : r.method);
    EXPECT_EQ(h.media().security.cipherSuite.name,
              kivo::string(r.replaced ? "AES_CM_128_HMAC_SHA1_80, DTLS" : "before"));
    if (!r.replaced) {
      EXPECT_TRUE(platform::pump_run_until(
          [&] {
            return log.count({"Rtp::Private::NetworkDtls::dtlsConnected",
                              "Intentionally NOT switching to DTLS based SRTP keys.",
                              "Reason=The currently used key exchange algorithm (Zrtp) is of higher rank than DTLS."}) ==
                   1;
          },
          20000));
    }
  }
}

// Time-outs in virtual time: a client without an answer and a server
// without a ClientHello both end in "Dtls Error".
TEST(RtpNetworkDtls, HandshakeTimeOutsEndInDtlsError) {
  NEED_CREDENTIALS();
  for (int32_t mode : {NetworkDtls::Mode::Active, NetworkDtls::Mode::Passive}) {
    SCOPED_TRACE(NetworkDtls::modeText(mode));
    DtlsHarness h(credential("ec"), Mode::Required);
    h.create();
    h.startDtls(mode, fingerprintOf(credential("ec2")->der), true);
    h.drain();
    for (int i = 0; i < 20 && h.dtls->state() != INetworkDtlsLayer::Error; ++i) {
      h.clock.advance_ms(1000);
      h.drain();
    }
    EXPECT_EQ(h.dtls->state(), INetworkDtlsLayer::Error);
    EXPECT_EQ(h.ownErrorCode(), Rtp::Dtls::Error::DtlsError);
    // Required: the network fails with the layer's errors.
    EXPECT_EQ(h.network->state(), Network::Error);
    ASSERT_FALSE(h.network->errors().empty());
    EXPECT_EQ(h.network->errors()[0].code, Rtp::Dtls::Error::DtlsError);
  }
}

// Best effort: a mismatch leaves the call on its other keys (the network
// stops DTLS); records that arrive afterwards are dropped.
TEST(RtpNetworkDtls, BestEffortGoesOnWithoutDtlsAfterAnError) {
  NEED_CREDENTIALS();
  DtlsHarness h(credential("ec"), Mode::BestEffort);
  h.create();
  const NetworkSrtp::Keys sdes = SrtpTest::makeKeys(1, 5);
  const address locals[2] = {h.local(1), h.local(2)};
  const address remotes[2] = {h.peer(1), h.peer(1)};
  h.network->start(locals, remotes, true, NetworkDtls::Mode::Active, fingerprintOf(credential("rsa")->der),
                   kivo::auto_ptr<NetworkSrtp::Keys>(new NetworkSrtp::Keys(sdes)));
  Peer peer(h, 1, 2, *credential("ec2"));
  std::vector<Peer*> peers = {&peer};
  ASSERT_TRUE(s13dtls::pumpUntil(h, peers, [&] { return peer.failed(); })) << peer.errors();
  h.drain();
  EXPECT_EQ(h.network->state(), Network::Started);
  EXPECT_EQ(h.dtls->state(), INetworkDtlsLayer::Inactive);
  kivo::critical_section_lock m(h.media().lock);
  EXPECT_EQ(h.media().security.keyExchange, Rtp::KeyExchange::Sdes);
}

}  // namespace
