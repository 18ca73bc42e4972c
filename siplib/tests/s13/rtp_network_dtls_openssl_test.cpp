// DTLS-SRTP of a stream network on real loopback sockets against the
// openssl tool: our side Active against s_server, Passive against s_client;
// the keys the network installs are the ones the tool exports (checked by
// libsrtp2 both ways with keys cut from the tool's material, suites 1, 2
// and 7), and a peer whose
// certificate does not match its fingerprint is refused with bad_certificate;
// an EC-keyed client reaches a server with an RSA certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Rtp_NetworkDtls.h"
#include "dtls_support.h"
#include "platform/message_window.h"
#include "srtp_support.h"
#include "test_peers.h"

namespace {

using namespace s13;
using s13dtls::credential;
using s13dtls::fingerprintOf;
using Rtp::Private::INetworkDtlsLayer;
using Rtp::Private::Network;
using Rtp::Private::NetworkDtls;
using Rtp::Private::NetworkSrtp;

// A session's audio network on loopback sockets with the real DTLS layer.
struct DtlsLoopbackEndpoint {
  DtlsLoopbackEndpoint(LoopbackSockets& sockets, const char* suite)
      : sessions([suite](Rtp::Settings& s) {
          s.RtpPortRange.Start = 20000;
          s.RtpPortRange.End = 60000;
          s.Srtp.Outgoing.Dtls.Mode = Rtp::Settings::SecurityMode::Required;
          s.Srtp.Outgoing.Dtls.Certificate = credential("ec")->pem;
          s.Srtp.Outgoing.Dtls.CipherSuites.clear();
          kivo::choice c;
          c.name = suite;
          c.enabled = true;
          s.Srtp.Outgoing.Dtls.CipherSuites.push_back(c);
        }) {
    Rtp::Private::NetworkSocketFactory f;
    f.context = &sockets.context;
    f.interfaces = loopbackInterface();
    Rtp::Private::NetworkSecurityLayers layers;
    layers.dtls = [this](Rtp::Private::NetworkShared& shared) {
      auto p = NetworkDtls::create(shared);
      dtls = static_cast<NetworkDtls*>(p.get());
      return p;
    };
    network.reset(new Network(*sessions.session, media(), &sink, f, layers));
  }
  Rtp::Session::MediaRecord& media() { return sessions.session->audioRecord; }
  void start(const address& remote, int32_t dtlsMode, const kivo::sdp::fingerprint& theirs) {
    const address local[2] = {network->defaultLocalRtpAddress(), network->defaultLocalRtcpAddress()};
    const address remotes[2] = {remote, remote};
    network->start(local, remotes, true, dtlsMode, theirs, {});
  }
  std::string errorText() {
    const kivo::string t = dtls->errors().to_string();
    return std::string(t.data(), t.size());
  }
  SessionHolder sessions;
  RecordingPacketSink sink;
  NetworkDtls* dtls = nullptr;
  std::unique_ptr<Network> network;
};

// A UDP socket on 127.0.0.1 standing in for the peer's media once the
// handshake is done.
struct MediaPeer {
  MediaPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~MediaPeer() { ::close(fd); }
  void sendTo(uint16_t to, const std::vector<uint8_t>& d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::vector<uint8_t> receive() const {
    std::vector<uint8_t> b(2048);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  int fd = -1;
  uint16_t port = 0;
};

// Keys of the peer cut from the tool's material: client key, server key,
// client salt, server salt.
NetworkSrtp::Keys peerKeysFromMaterial(const std::string& hex, uint32_t suite, bool peerIsClient) {
  std::vector<uint8_t> m;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) m.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  const int32_t kl = SrtpTest::masterKeyLength(suite), sl = SrtpTest::masterSaltLength(suite);
  auto part = [&](int32_t at, int32_t n) {
    return kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(m.data() + at, n));
  };
  NetworkSrtp::Keys k;
  k.suite = suite;
  k.localKey = part(peerIsClient ? 0 : kl, kl);
  k.remoteKey = part(peerIsClient ? kl : 0, kl);
  k.localSalt = part(2 * kl + (peerIsClient ? 0 : sl), sl);
  k.remoteSalt = part(2 * kl + (peerIsClient ? sl : 0), sl);
  return k;
}

// The network's media now goes to a socket of ours, where libsrtp2 holds
// the keys cut from the tool's material: SRTP both ways with an independent
// implementation proves the installed keys are the tool's.
void expectInstalledKeysEqual(DtlsLoopbackEndpoint& e, const NetworkSrtp::Keys& peerKeys) {
  MediaPeer peer;
  e.start(v4("127.0.0.1", peer.port), 1, kivo::sdp::fingerprint());
  SrtpTest::Reference receiving(peerKeys.suite, peerKeys.remoteKey, peerKeys.remoteSalt,
                                SrtpTest::Reference::Receiving);
  SrtpTest::Reference sending(peerKeys.suite, peerKeys.localKey, peerKeys.localSalt, SrtpTest::Reference::Sending);
  const std::vector<uint8_t> media(160, 0x5E);
  e.network->sender().payloadSinkWrite(0, 160, media.data(), 160);
  std::vector<uint8_t> packet;
  // Reports may come first; the media packet is the one of payload type 0.
  for (int i = 0; i < 5; ++i) {
    packet = peer.receive();
    if (packet.size() > 12 && (packet[1] & 0x7F) == 0) break;
  }
  ASSERT_TRUE(receiving.unprotect(packet));
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 12, packet.end()), media);
  const uint16_t rtpPort = e.network->defaultLocalRtpAddress().port;
  for (uint16_t seq = 10; seq < 14; ++seq) {
    std::vector<uint8_t> out = rtp(seq, seq * 160u, 0x5151, std::vector<uint8_t>(40, uint8_t(seq)));
    ASSERT_TRUE(sending.protect(out));
    peer.sendTo(rtpPort, out);
  }
  // The first packet of a new source may be held back; the last one comes.
  std::vector<RecordingPacketSink::Packet> got;
  EXPECT_TRUE(platform::pump_run_until(
      [&] {
        for (auto& p : e.sink.take()) got.push_back(std::move(p));
        return !got.empty() && got.back().payload == std::vector<uint8_t>(40, 13);
      },
      30000));
  EXPECT_GE(got.size(), 3u);
}

struct ToolRun {
  std::filesystem::path output;
  std::unique_ptr<test_peers::child_process> process;
  ~ToolRun() {
    if (process) process->stop();
    std::error_code ec;
    std::filesystem::remove(output, ec);
  }
  void start(const std::string& command) {
    output = std::filesystem::temp_directory_path() / ("s13_dtls_tool_" + std::to_string(getpid()) + ".txt");
    // The tool reads its standard input: keep it open while it runs.
    process = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"sh", "-c", "sleep 60 | exec " + command}, output.string());
  }
  std::string text() const { return s13dtls::readText(output.string()); }
  // The exported material in hex, once printed.
  std::string material(LoopbackSockets&) const {
    std::string hex;
    platform::pump_run_until(
        [&] {
          const std::string t = text();
          const size_t at = t.find("Keying material: ");
          if (at == std::string::npos) return false;
          const size_t end = t.find_first_of("\r\n", at);
          if (end == std::string::npos) return false;
          hex = t.substr(at + 17, end - at - 17);
          return true;
        },
        30000);
    return hex;
  }
};

bool finishedOrFailed(DtlsLoopbackEndpoint& e) {
  return platform::pump_run_until(
      [&] {
        const int32_t s = e.dtls->state();
        return s == INetworkDtlsLayer::Finished || s == INetworkDtlsLayer::Error;
      },
      30000);
}

// s_client towards the network's RTP port, bound to a port that was free a
// moment ago (the network sends there); another port when the tool could
// not take it.
void startSClient(DtlsLoopbackEndpoint& e, ToolRun& tool, int32_t mode, const kivo::sdp::fingerprint& theirs,
                  const std::string& options) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = test_peers::free_loopback_port(SOCK_DGRAM);
    e.start(v4("127.0.0.1", uint16_t(port)), mode, theirs);
    tool.start("openssl s_client " + options + " -connect 127.0.0.1:" +
               std::to_string(e.network->defaultLocalRtpAddress().port) + " -bind 127.0.0.1:" + std::to_string(port));
    bool taken = false;
    platform::pump_run_until(
        [&] {
          taken = tool.text().find("Address already in use") != std::string::npos;
          return taken || e.dtls->state() != INetworkDtlsLayer::Passive;
        },
        30000);
    if (!taken) return;
    tool.process->stop();
  }
}

// s_server on a port that was free a moment ago; another port when the
// tool could not take it (another test took it meanwhile). The port.
int startSServer(ToolRun& tool, const std::string& options) {
  int port = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = test_peers::free_loopback_port(SOCK_DGRAM);
    tool.start("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " " + options);
    bool taken = false;
    platform::pump_run_until(
        [&] {
          const std::string t = tool.text();
          taken = t.find("Address already in use") != std::string::npos;
          return taken || t.find("ACCEPT") != std::string::npos;
        },
        10000);
    if (!taken) break;
    tool.process->stop();
  }
  return port;
}

struct Row {
  const char* name;
  const char* ourSuite;
  uint32_t suite;
  const char* profile;  // the tool's name
  const char* version;  // -dtls1_2 or -dtls1
};
const Row rows[] = {
    {"DTLS 1.2, AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_80", 1, "SRTP_AES128_CM_SHA1_80", "-dtls1_2"},
    {"DTLS 1.2, AES_CM_128_HMAC_SHA1_32", "AES_CM_128_HMAC_SHA1_32", 2, "SRTP_AES128_CM_SHA1_32", "-dtls1_2"},
    {"DTLS 1.2, AEAD_AES_128_GCM", "AEAD_AES_128_GCM", 7, "SRTP_AEAD_AES_128_GCM", "-dtls1_2"},
    {"DTLS 1.0", "AES_CM_128_HMAC_SHA1_80", 1, "SRTP_AES128_CM_SHA1_80", "-dtls1"},
};

std::string lengthOf(uint32_t suite) {
  return std::to_string(2 * (SrtpTest::masterKeyLength(suite) + SrtpTest::masterSaltLength(suite)));
}

#define NEED_TOOL()                                                                                  \
  if (!test_peers::tool_on_path("openssl") || !credential("ec") || !credential("ec2"))              \
    GTEST_SKIP() << "the openssl tool is missing or failed to make certificates";

TEST(RtpNetworkDtlsOpenSsl, ActiveAgainstSServer) {
  NEED_TOOL();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoopbackSockets sockets;
    DtlsLoopbackEndpoint e(sockets, r.ourSuite);
    ASSERT_TRUE(platform::pump_run_until([&] { return e.network->state() == Network::Ready; }, 30000));
    const auto* theirs = credential("ec2");
    ToolRun tool;
    const int port = startSServer(tool, std::string(r.version) +
               " -cert " + theirs->certPath + " -key " + theirs->keyPath + " -verify 1" +
               " -use_srtp SRTP_AES128_CM_SHA1_80:SRTP_AES128_CM_SHA1_32:SRTP_AEAD_AES_128_GCM" +
               " -keymatexport EXTRACTOR-dtls_srtp" +
               " -keymatexportlen " + lengthOf(r.suite) + (std::string(r.version) == "-dtls1" ? " -cipher DEFAULT:@SECLEVEL=0" : ""));
    ASSERT_TRUE(test_peers::wait_udp_bound(port, 10000)) << tool.text();
    const auto began = std::chrono::steady_clock::now();
    e.start(v4("127.0.0.1", uint16_t(port)), NetworkDtls::Mode::Active, fingerprintOf(theirs->der));
    ASSERT_TRUE(finishedOrFailed(e)) << tool.text();
    ASSERT_EQ(e.dtls->state(), INetworkDtlsLayer::Finished) << e.errorText() << "\n" << tool.text();
    std::printf("[ measure  ] %s: first datagram to keys installed in %lld ms\n", r.name,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                    .count());
    const std::string hex = tool.material(sockets);
    ASSERT_EQ(hex.size(), 2 * std::stoul(lengthOf(r.suite))) << tool.text();
    {
      kivo::critical_section_lock m(e.media().lock);
      ASSERT_TRUE(e.media().srtp);
      EXPECT_EQ(e.media().srtp->suite(), r.suite);
    }
    expectInstalledKeysEqual(e, peerKeysFromMaterial(hex, r.suite, false));
  }
}

TEST(RtpNetworkDtlsOpenSsl, PassiveAgainstSClient) {
  NEED_TOOL();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LoopbackSockets sockets;
    DtlsLoopbackEndpoint e(sockets, r.ourSuite);
    ASSERT_TRUE(platform::pump_run_until([&] { return e.network->state() == Network::Ready; }, 30000));
    const auto* theirs = credential("ec2");
    ToolRun tool;
    const auto began = std::chrono::steady_clock::now();
    startSClient(e, tool, NetworkDtls::Mode::Passive, fingerprintOf(theirs->der),
                 std::string(r.version) + " -cert " + theirs->certPath + " -key " + theirs->keyPath + " -use_srtp " +
                     r.profile + " -keymatexport EXTRACTOR-dtls_srtp -keymatexportlen " + lengthOf(r.suite) +
                     (std::string(r.version) == "-dtls1" ? " -cipher DEFAULT:@SECLEVEL=0" : ""));
    ASSERT_TRUE(finishedOrFailed(e)) << tool.text();
    ASSERT_EQ(e.dtls->state(), INetworkDtlsLayer::Finished) << e.errorText() << "\n" << tool.text();
    std::printf("[ measure  ] %s: tool start to keys installed in %lld ms\n", r.name,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                    .count());
    const std::string hex = tool.material(sockets);
    ASSERT_EQ(hex.size(), 2 * std::stoul(lengthOf(r.suite))) << tool.text();
    expectInstalledKeysEqual(e, peerKeysFromMaterial(hex, r.suite, true));
  }
}

// Our key is EC and the server's certificate RSA: as the client we still
// offer the RSA suites (a suite names how the server proves itself), and
// the handshake finishes.
TEST(RtpNetworkDtlsOpenSsl, ActiveWithAnEcKeyAgainstAnRsaServer) {
  NEED_TOOL();
  const auto* theirs = credential("rsa");
  if (!theirs) GTEST_SKIP() << "the openssl tool failed to make an RSA certificate";
  LoopbackSockets sockets;
  DtlsLoopbackEndpoint e(sockets, "AES_CM_128_HMAC_SHA1_80");
  ASSERT_TRUE(platform::pump_run_until([&] { return e.network->state() == Network::Ready; }, 30000));
  ToolRun tool;
  const int port = startSServer(tool, "-dtls1_2 -cert " + theirs->certPath + " -key " + theirs->keyPath +
                                          " -verify 1 -use_srtp SRTP_AES128_CM_SHA1_80");
  ASSERT_TRUE(test_peers::wait_udp_bound(port, 10000)) << tool.text();
  e.start(v4("127.0.0.1", uint16_t(port)), NetworkDtls::Mode::Active, fingerprintOf(theirs->der));
  ASSERT_TRUE(finishedOrFailed(e)) << tool.text();
  ASSERT_EQ(e.dtls->state(), INetworkDtlsLayer::Finished) << e.errorText() << "\n" << tool.text();
}

// Another certificate than the SDP's (Active), or none at all (Passive):
// code 2, and the tool hears bad_certificate (on the wire: alert 42).
TEST(RtpNetworkDtlsOpenSsl, AMismatchOrMissingCertificateIsRefused) {
  NEED_TOOL();
  for (int32_t mode : {NetworkDtls::Mode::Active, NetworkDtls::Mode::Passive}) {
    SCOPED_TRACE(NetworkDtls::modeText(mode));
    LoopbackSockets sockets;
    DtlsLoopbackEndpoint e(sockets, "AES_CM_128_HMAC_SHA1_80");
    ASSERT_TRUE(platform::pump_run_until([&] { return e.network->state() == Network::Ready; }, 30000));
    const auto* theirs = credential("ec2");
    ToolRun tool;
    int port = 0;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("s13_dtls_capture_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::unique_ptr<test_peers::tshark_capture> capture;
    if (mode == NetworkDtls::Mode::Active) {
      port = startSServer(tool, "-dtls1_2 -cert " + theirs->certPath + " -key " + theirs->keyPath +
                                    " -use_srtp SRTP_AES128_CM_SHA1_80");
      if (test_peers::tool_on_path("tshark")) capture = std::make_unique<test_peers::tshark_capture>(dir, port);
      ASSERT_TRUE(test_peers::wait_udp_bound(port, 10000)) << tool.text();
      e.start(v4("127.0.0.1", uint16_t(port)), mode, fingerprintOf(credential("rsa")->der));
    } else {
      startSClient(e, tool, mode, fingerprintOf(theirs->der), "-dtls1_2 -use_srtp SRTP_AES128_CM_SHA1_80");
    }
    ASSERT_TRUE(finishedOrFailed(e)) << tool.text();
    EXPECT_EQ(e.dtls->state(), INetworkDtlsLayer::Error);
    ASSERT_FALSE(e.dtls->errors().empty());
    EXPECT_EQ(e.dtls->errors()[0].code, Rtp::Dtls::Error::CertificateFingerprintMismatch) << e.errorText();
    EXPECT_TRUE(platform::pump_run_until([&] { return tool.text().find("bad certificate") != std::string::npos; },
                                         30000))
        << tool.text();
    EXPECT_TRUE(platform::pump_run_until([&] { return e.network->state() == Network::Error; }, 30000));  // required
    if (capture) {
      EXPECT_TRUE(capture->ready());
      capture->stop();
      EXPECT_EQ(capture->count("dtls.alert_message.desc == 42", "dtls"), 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
