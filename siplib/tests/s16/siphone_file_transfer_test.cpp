// Files between two phone engines that register at kamailio (registrar and
// proxy over loopback UDP, MSRP relay over TCP on the same port): a large
// and an empty file arrive whole, and a download broken off by the relay's
// end is asked for again from its first missing byte once the relay is back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MsrpBinaryMessage.h"
#include "MsrpCore.h"
#include "MsrpMessage.h"
#include "SiphoneFileTransfer.h"
#include "http_support.h"
#include "kivo_charset.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_str.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "msrp_kamailio_support.h"
#include "msrp_relay_support.h"
#include "platform/clock.h"
#include "sip_context_support.h"
#include "siphone_support.h"
#include "test_peers.h"

namespace bm = Msrp::BinaryMessage;
using Transfer = Siphone::BinaryMessage<Siphone::Sip>;
using Agent = Siphone::UserAgent<Siphone::Sip>;

namespace {

kivo::wstring wide(const std::string& s) {
  kivo::wstring w;
  kivo::str::to_wide(w, kivo::string_ref(s.c_str()));
  return w;
}

std::string sha1(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(popen(("sha1sum " + path).c_str(), "r"), pclose);
  char buf[128] = {};
  if (!f || !fgets(buf, sizeof buf, f.get())) return "";
  return std::string(buf).substr(0, 40);
}

// Bytes that differ from chunk to chunk, so a misplaced chunk shows.
void writeSource(const std::string& path, int64_t size) {
  std::ofstream f(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint32_t x = 2463534242u;
  for (int64_t done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = char(x);
    }
    const int64_t n = std::min<int64_t>(size - done, int64_t(block.size()));
    f.write(block.data(), std::streamsize(n));
    done += n;
  }
}

class FileTransferKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
    modules = msrp_kamailio_test::proxyModules();
    // The TLS listener loads its module with its settings.
    std::vector<std::string> needed = modules;
    if (tls) needed.push_back("tls");
    if (const std::string m = test_peers::kamailio_server::missing_module(needed); !m.empty())
      GTEST_SKIP() << "the kamailio module " << m << " is not installed";
    dir = http_test::temp_dir();
    port = test_peers::free_loopback_port(SOCK_STREAM);
    if (tls) {
      msrp_relay_test::TlsFiles certificates;
      ASSERT_TRUE(certificates.make());
      http_test::write_file(dir + "/cert.pem", certificates.cert);
      http_test::write_file(dir + "/key.pem", certificates.key);
      tlsPort = test_peers::free_loopback_port(SOCK_STREAM);
      // Both accounts' relay connections check the relay's chain against
      // the test CA and its name.
      t.comm.set_certificate_store(kivo::public_key_cryptography::make_trusted_store(
          kivo::string_ref(certificates.ca.data(), int32_t(certificates.ca.size()))));
    }
    ASSERT_TRUE(startKamailio()) << kamailio->output();
    alice = makeAgent("alice", aliceEngine, aliceFactory);
    bob = makeAgent("bob", bobEngine, bobFactory);
  }
  void TearDown() override {
    sender.reset();
    receiver.reset();
    sipp.reset();
    alice.reset();
    scripted.reset();
    bob.reset();
    aliceEngine.reset();
    bobEngine.reset();
    kamailio.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  bool startKamailio() {
    kamailio.reset();
    const std::string tlsLines = tls ? msrp_kamailio_test::tlsConfig(tlsPort, dir + "/cert.pem", dir + "/key.pem") : "";
    kamailio = std::make_unique<test_peers::kamailio_server>(
        std::filesystem::path(dir), port, modules,
        tlsLines + msrp_kamailio_test::proxyConfig(port, "  if ($rU == \"sipp\") { t_relay(); exit; }\n", tlsPort));
    return kamailio->running() && http_test::wait_for_port(uint16_t(port)) &&
           (!tls || http_test::wait_for_port(uint16_t(tlsPort)));
  }
  kivo::auto_ptr<Agent> makeAgent(const char* user, std::unique_ptr<Siphone::Engine>& engine,
                                  siphone_test::FakeMediaFactory*& factory) {
    factory = new siphone_test::FakeMediaFactory(t.comm.dispatcher());
    engine = std::make_unique<Siphone::Engine>(t.comm, kivo::auto_ptr<Rtp::MediaContext::AudioCodecInfos>(),
                                               kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos>(),
                                               kivo::auto_ptr<Siphone::MediaFactory>(factory));
    kivo::auto_ptr<Agent::Settings> s(new Agent::Settings);
    s->sip.UserName = kivo::string_ref(user);
    s->sip.Domain = "example.com";
    s->sip.Optional.EnableToHeaderMismatch = false;
    s->sip.RouteSet.push_back(sip_context_test::route("127.0.0.1", std::to_string(port).c_str(), "udp"));
    // The scripted relay knows one user, whose password both accounts use.
    s->msrp.reset(new Msrp::Core::RelaySettings(scripted ? msrp_kamailio_test::relayAccount(scripted->port, "alice")
                                                         : msrp_kamailio_test::relayAccount(tls ? tlsPort : port, user, tls)));
    kivo::auto_ptr<Agent> agent = Agent::create(*engine, std::move(s), kivo::string_ref(user));
    agent->stack().registration()->doRegisterWithServer();
    EXPECT_TRUE(http_test::pump_until(
        [&] { return agent->stack().registration()->doState() == Sip::IRegistration::Registered; }, 20000))
        << kamailio->output() << agent->stack().registration()->doState() << " "
        << agent->stack().registration()->doLastResponseCodeAndPhrase().view();
    return agent;
  }
  bm::FileAttributes describe(int64_t size) const {
    bm::FileAttributes a;
    a.direction = bm::FileAttributes::Send;
    a.name = "source.bin";
    a.size = size;
    a.type.parse("application/octet-stream");
    a.dispositionType = "attachment";
    return a;
  }
  // A sipp UAS that answers one INVITE with 180, then 200 with the SDP
  // body, and takes the ACK and the BYE.
  int startSipp(const std::string& answer) {
    auto response = [](const std::string& status, const std::string& body) {
      return "  <send>\n    <![CDATA[\nSIP/2.0 " + status +
             "\n[last_Via:]\n[last_Record-Route:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
             "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:sipp@[local_ip]:[local_port]>\n" +
             (body.empty() ? "Content-Length: 0\n\n" : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
             "    ]]>\n  </send>\n";
    };
    const std::string bye =
        "  <send>\n    <![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
        "Content-Length: 0\n\n    ]]>\n  </send>\n";
    const std::string scenario = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"answer\">\n"
                                 "  <recv request=\"INVITE\"/>\n" + response("180 Ringing", "") +
                                 response("200 OK", answer) + "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
                                 bye + "</scenario>\n";
    std::ofstream(dir + "/uas.xml") << scenario;
    const int sippPort = test_peers::free_loopback_port();
    sipp = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"sipp", "-sf", dir + "/uas.xml", "-i", "127.0.0.1", "-p", std::to_string(sippPort), "-m",
                                 "1", "-nostdin", "-timeout", "60", "-trace_msg", "-message_file", dir + "/sipp.log"},
        dir + "/sipp.out");
    EXPECT_TRUE(test_peers::wait_udp_bound(sippPort, 5000));
    return sippPort;
  }

  // Alice offers the file; bob answers the queued offer into `target`.
  void offerAndAnswer(const std::string& source, int64_t size, const std::string& target) {
    sender = alice->newBinaryMessage(alice->parseAddress("sip:bob@example.com"), describe(size),
                                     bm::FileStorage::openForSending(wide(source)));
    ASSERT_TRUE(http_test::pump_until([&] { return bob->queuedBinaryMessageCount() > 0 || sender->state() == Transfer::Terminated; }, 30000))
        << kamailio->output();
    ASSERT_EQ(bob->queuedBinaryMessageCount(), 1) << sender->reason();
    kivo::auto_ptr<Siphone::IncomingBinaryMessage<Siphone::Sip>> offer = bob->nextIncomingBinaryMessage();
    EXPECT_EQ(offer->attributes().direction, bm::FileAttributes::Receive);
    EXPECT_EQ(offer->attributes().size, size);
    EXPECT_EQ(std::string(offer->attributes().name.view()), "source.bin");
    EXPECT_EQ(offer->attributes().transferId, sender->attributes().transferId);
    kivo::auto_ptr<bm::Storage> storage = bm::FileStorage::openForReceiving(wide(target));
    ASSERT_TRUE(storage);
    receiver.reset(new Transfer(std::move(offer), std::move(storage)));
  }

  // Alice starts sending a file of `size` bytes to bob; returns once bob
  // has at least `atLeast` of them and his transfer still runs.
  void startAndReceive(int64_t size, int64_t atLeast) {
    const std::string source = dir + "/source.bin", target = dir + "/target.bin";
    writeSource(source, size);
    ASSERT_NO_FATAL_FAILURE(offerAndAnswer(source, size, target));
    ASSERT_TRUE(http_test::pump_until(
        [&] { return receiver->transferredBytes() >= atLeast || receiver->state() == Transfer::Terminated; }, 120000));
    ASSERT_EQ(receiver->state(), Transfer::Established);
  }

  // A 50 MB and an empty file from alice to bob, each with equal sha1 at
  // the end.
  void moveALargeAndAnEmptyFile() {
    const struct {
      const char* name;
      int64_t size;
    } rows[] = {{"50 MB", 50 * 1000 * 1000}, {"empty", 0}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string source = dir + "/source.bin", target = dir + "/target.bin";
      writeSource(source, row.size);
      ASSERT_NO_FATAL_FAILURE(offerAndAnswer(source, row.size, target));
      ASSERT_TRUE(http_test::pump_until(
          [&] { return sender->state() == Transfer::Terminated && receiver->state() == Transfer::Terminated; }, 300000))
          << sender->state() << " " << receiver->state() << " " << receiver->transferredBytes() << "\n"
          << kamailio->output();
      EXPECT_EQ(receiver->reason(), Transfer::Normal);
      // The sender ends on the success report or on the receiver's BYE,
      // whichever comes first: the last chunk may still count as not handed.
      EXPECT_EQ(sender->reason(), Transfer::Normal);
      EXPECT_EQ(receiver->transferredBytes(), row.size);
      EXPECT_GE(sender->transferredBytes(), std::max<int64_t>(0, row.size - bm::Sender::ChunkSize));
      // The file is kept open (and on disk) until the transfer goes.
      EXPECT_EQ(sha1(target), sha1(source));
      EXPECT_EQ(std::filesystem::file_size(target), uint64_t(row.size));
      for (const Transfer* side : {sender.get(), receiver.get()}) {
        ASSERT_EQ(side->ourSdp().media.size(), 1);
        const kivo::sdp::media_description& m = *side->ourSdp().media[0];
        EXPECT_EQ(std::string(m.line.protocol.view()), tls ? "TCP/TLS/MSRP" : "TCP/MSRP");
        ASSERT_EQ(m.attributes.msrp.path.size(), 2);
        EXPECT_EQ(std::string(m.attributes.msrp.path[0].view()).rfind(tls ? "msrps://" : "msrp://", 0), 0u);
      }
      sender.reset();
      receiver.reset();
      EXPECT_FALSE(std::filesystem::exists(target));  // never kept by the engine here
    }
  }

  // The real loop and sockets; the detector names loopback as the way out.
  struct Network {
    Network() : comm(kivo::shared_ptr<kivo::network::low_latency::communicator>(
                         new kivo::network::low_latency::platform::communicator),
                     kivo::maybe_owned_ptr<kivo::network::interface_detector_base>::make_borrowed(&detector)) {
      detector.local = siphone_test::ip("127.0.0.1");
    }
    kivo::message_loop loop;
    siphone_test::FakeDetector detector;
    kivo::network::communicator2 comm;
  } t;
  std::vector<std::string> modules;
  std::string dir;
  int port = 0;
  // MSRP over TLS to the relay (its own port); SIP stays on UDP.
  bool tls = false;
  int tlsPort = 0;
  // MSRP through the scripted relay instead of kamailio's.
  std::unique_ptr<msrp_relay_test::RelayProcess> scripted;
  std::unique_ptr<test_peers::kamailio_server> kamailio;
  std::unique_ptr<test_peers::child_process> sipp;
  std::unique_ptr<Siphone::Engine> aliceEngine, bobEngine;
  siphone_test::FakeMediaFactory* aliceFactory = nullptr;
  siphone_test::FakeMediaFactory* bobFactory = nullptr;
  kivo::auto_ptr<Agent> alice, bob;
  kivo::auto_ptr<Transfer> sender, receiver;
};

TEST_F(FileTransferKamailio, ALargeAndAnEmptyFileArriveWhole) { moveALargeAndAnEmptyFile(); }

// The same over TLS to the relay: the offer names the secure protocol and
// the paths the "msrps" scheme.
class FileTransferKamailioTls : public FileTransferKamailio {
 protected:
  void SetUp() override {
    tls = true;
    FileTransferKamailio::SetUp();
  }
};

TEST_F(FileTransferKamailioTls, ALargeAndAnEmptyFileArriveWhole) { moveALargeAndAnEmptyFile(); }

}  // namespace

namespace {

// The relay goes away at about 60 percent: both transfers end, and the
// receiver asks for the rest with an offer of its own ("recvonly", a file
// range from the first missing byte) until the relay is back; alice serves
// the pull and the file completes.
TEST_F(FileTransferKamailio, ABrokenOffDownloadIsPulledFromItsFirstMissingByte) {
  const int64_t size = 20 * 1000 * 1000;
  const std::string source = dir + "/source.bin", target = dir + "/target.bin";
  ASSERT_NO_FATAL_FAILURE(startAndReceive(size, size * 6 / 10));
  kamailio->stop();
  int64_t received = 0;
  ASSERT_TRUE(http_test::pump_until(
      [&] {
        received = std::max(received, receiver->transferredBytes());
        return sender->state() == Transfer::Terminated && receiver->attributes().rangeStart > 0;
      },
      60000))
      << sender->state() << " " << receiver->state();
  EXPECT_NE(sender->reason(), Transfer::Normal);
  EXPECT_LT(received, size);
  // Chunks come in order: the first missing byte is the count received.
  EXPECT_EQ(receiver->attributes().rangeStart, received);
  EXPECT_EQ(receiver->attributes().direction, bm::FileAttributes::Receive);
  EXPECT_NE(receiver->attributes().transferId, sender->attributes().transferId);
  ASSERT_TRUE(startKamailio()) << kamailio->output();
  // The registrar forgot alice with its restart.
  alice->stack().registration()->doRegisterWithServer();
  ASSERT_TRUE(http_test::pump_until([&] { return alice->queuedBinaryMessageCount() > 0; }, 120000))
      << receiver->state() << " " << receiver->reason() << "\n" << kamailio->output();
  kivo::auto_ptr<Siphone::IncomingBinaryMessage<Siphone::Sip>> pull = alice->nextIncomingBinaryMessage();
  const std::string offer = siphone_test::text_of(*pull->invite()->theirOffer());
  EXPECT_NE(offer.find("a=recvonly\r\n"), std::string::npos) << offer;
  EXPECT_NE(offer.find("a=file-range:" + std::to_string(received + 1) + "-*\r\n"), std::string::npos) << offer;
  EXPECT_NE(offer.find("o=- "), std::string::npos);
  EXPECT_NE(offer.find(" IN IP4 172.26.170.170\r\n"), std::string::npos) << offer;
  ASSERT_EQ(pull->attributes().direction, bm::FileAttributes::Send);
  ASSERT_EQ(pull->attributes().rangeStart, received);
  kivo::auto_ptr<bm::Storage> storage = bm::FileStorage::openForSending(wide(source));
  storage->setRegion(pull->attributes().rangeStart, pull->attributes().rangeEnd);
  sender.reset(new Transfer(std::move(pull), std::move(storage)));
  ASSERT_TRUE(http_test::pump_until(
      [&] { return sender->state() == Transfer::Terminated && receiver->state() == Transfer::Terminated; }, 120000))
      << sender->state() << " " << receiver->state() << "\n" << kamailio->output();
  EXPECT_EQ(receiver->reason(), Transfer::Normal);
  EXPECT_EQ(receiver->transferredBytes(), size - received);
  EXPECT_EQ(sha1(target), sha1(source));
}

}  // namespace

namespace {

kivo::sdp::session_description sdpOf(const std::string& media) {
  const std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n" + media;
  kivo::sdp::session_description d;
  EXPECT_TRUE(kivo::sdp::parse(d, kivo::string_ref(text.data(), int32_t(text.size())))) << text;
  return d;
}

TEST(FileTransferOffer, WhichOffersAreFileTransfers) {
  const std::string path = "a=path:msrp://192.0.2.1:2855/s1;tcp\r\n";
  const struct {
    const char* media;
    bool offer;
  } rows[] = {
      {"m=message 2855 TCP/MSRP *\r\na=sendonly\r\na=file-transfer-id:abc\r\n", true},
      {"m=MESSAGE 2855 tcp/tls/msrp *\r\na=sendonly\r\na=file-transfer-id:abc\r\n", true},
      {"m=message 2855 TCP/TLS/MSRP *\r\na=recvonly\r\na=file-transfer-id:x\r\n", true},
      // A chat session without a transfer id is a call.
      {"m=message 2855 TCP/MSRP *\r\n", false},
      {"m=message 2855 TCP/MSRP/SCTP *\r\na=file-transfer-id:abc\r\n", false},
      {"m=audio 2855 RTP/AVP 0\r\na=file-transfer-id:abc\r\n", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.media);
    EXPECT_EQ(Transfer::isFileTransferOffer(sdpOf(std::string(row.media) + (*row.media ? path : ""))), row.offer);
  }
}

TEST(FileTransferOffer, TheAnswersMediaNameIsExactItsProtocolEndsInMsrp) {
  const struct {
    const char* line;
    bool usable;
  } rows[] = {
      {"m=message 2855 TCP/MSRP *\r\n", true},
      {"m=message 2855 tcp/tls/msrp *\r\n", true},
      {"m=Message 2855 TCP/MSRP *\r\n", false},
      {"m=message 2855 TCP/MSRP/SCTP *\r\n", false},
      {"m=message 2855 RTP/AVP 0\r\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const kivo::sdp::session_description d = sdpOf(row.line);
    ASSERT_EQ(d.media.size(), 1);
    EXPECT_EQ(Transfer::isMsrpAnswerMedia(*d.media[0]), row.usable);
  }
}

// Bob's cancel during the transfer is a re-offer with the file port 0 and
// the end of his receiving (the next chunk is refused): bob ends as
// cancelled and asks for nothing more. Alice ends as cancelled when the
// re-offer reaches her first (answering port 0) or the failure report of
// a refused chunk does, else normally by bob's BYE; which comes first
// depends on the load.
TEST_F(FileTransferKamailio, AReofferWithPortZeroCancelsBothSides) {
  const int64_t size = 20 * 1000 * 1000;
  const std::string source = dir + "/source.bin", target = dir + "/target.bin";
  writeSource(source, size);
  // The dissector reads what passes kamailio's port: SIP over UDP, MSRP over TCP.
  const bool dissect = test_peers::tool_on_path("tshark");
  const std::string capture = dir + "/capture.pcapng";
  std::unique_ptr<test_peers::child_process> tshark;
  if (dissect) {
    tshark = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"tshark", "-i", "lo", "-f", "port " + std::to_string(port), "-w", capture},
        dir + "/tshark.out");
    ASSERT_TRUE(http_test::pump_until(
        [&] { return std::filesystem::exists(capture) && std::filesystem::file_size(capture) > 0; }, 20000))
        << http_test::read_file(dir + "/tshark.out");
  }
  ASSERT_NO_FATAL_FAILURE(offerAndAnswer(source, size, target));
  int32_t window = 0;
  ASSERT_TRUE(http_test::pump_until(
      [&] {
        window = std::max(window, sender->outstandingSends());
        return receiver->transferredBytes() >= size / 10 || receiver->state() == Transfer::Terminated;
      },
      120000));
  ASSERT_EQ(receiver->state(), Transfer::Established);
  // The window fills at once and never goes beyond its 16 SENDs.
  EXPECT_EQ(window, int32_t(Transfer::Window));
  receiver->cancel();
  ASSERT_TRUE(http_test::pump_until(
      [&] { return sender->state() == Transfer::Terminated && receiver->state() == Transfer::Terminated; }, 60000))
      << sender->state() << " " << receiver->state();
  EXPECT_EQ(receiver->reason(), Transfer::Cancelled);
  EXPECT_EQ(receiver->ourSdp().media.size(), 1);
  EXPECT_EQ(std::string(receiver->ourSdp().media[0]->line.port.view()), "0");
  ASSERT_TRUE(sender->reason() == Transfer::Cancelled || sender->reason() == Transfer::Normal) << sender->reason();
  if (std::string(sender->ourSdp().media[0]->line.port.view()) == "0") {
    EXPECT_EQ(sender->reason(), Transfer::Cancelled);
  }
  // No pull follows.
  http_test::pump_until([] { return false; }, 3000);
  EXPECT_EQ(receiver->state(), Transfer::Terminated);
  EXPECT_EQ(alice->queuedBinaryMessageCount(), 0);
  if (!tshark) return;
  tshark->stop();
  // One line per frame the filter keeps, with the given fields.
  auto lines = [&](const std::string& filter, const std::string& fields) {
    const std::string p = std::to_string(port);
    const std::string cmd = "tshark -r " + capture + " -d tcp.port==" + p + ",msrp -d udp.port==" + p + ",sip -Y '" +
                            filter + "' -T fields " + fields + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
    std::vector<std::string> out;
    std::string line;
    for (int c; f && (c = fgetc(f.get())) != EOF;) {
      if (c != '\n') {
        line += char(c);
        continue;
      }
      out.push_back(line);
      line.clear();
    }
    return out;
  };
  auto count = [&](const std::string& filter) { return int(lines(filter, "-e frame.number").size()); };
  EXPECT_GE(count("sip.Method == \"INVITE\""), 2);  // the offer and bob's re-offer
  EXPECT_GE(count("sdp"), 2);
  EXPECT_GE(count("msrp.method == \"SEND\""), int(Transfer::Window));
  EXPECT_EQ(count("_ws.malformed && (sip || sdp)"), 0);
  // Every MSRP frame but a SEND must read cleanly.
  EXPECT_EQ(count("_ws.malformed && !(msrp.method == \"SEND\")"), 0);
  // The dissector fails on a body with a ";" among its first ten bytes (a
  // text body "a;" alone is "malformed" to it, whoever wrote the frame),
  // as about one random chunk in 26 has. Each SEND it flags is read again
  // by our frame reader from the captured bytes: one whole frame, a SEND
  // with a body whose Byte-Range it fills exactly, and that ";".
  const std::vector<std::string> flagged =
      lines("_ws.malformed && msrp.method == \"SEND\"", "-e tcp.reassembled.data -e tcp.payload");
  for (const std::string& line : flagged) {
    SCOPED_TRACE(line.substr(0, 120));
    const size_t tab = line.find('\t');
    const std::string hex = tab > 0 && tab != std::string::npos ? line.substr(0, tab) : line.substr(tab + 1);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    const kivo::string_ref text(bytes.data(), int32_t(bytes.size()));
    const int32_t end = Msrp::Core::findFrameEnd(text);
    ASSERT_GT(end, 0);
    kivo::auto_ptr<Msrp::Core::Message> frame = Msrp::Core::parseFrame(text.first(end));
    ASSERT_TRUE(frame && frame->asRequest());
    const Msrp::Core::Request& send = *frame->asRequest();
    EXPECT_EQ(std::string(send.method.view()), "SEND");
    ASSERT_FALSE(send.body.empty());
    EXPECT_EQ(send.byteRange.end - send.byteRange.start + 1, send.body.size());
    EXPECT_NE(std::string(send.body.view()).substr(0, 10).find(';'), std::string::npos);
  }
  EXPECT_GE(count("msrp.method == \"REPORT\""), 1);
  EXPECT_GE(count("msrp.method == \"AUTH\""), 2);
}

}  // namespace

namespace {

// Bob cancels and alice hangs up at once: her BYE reaches bob before the
// answer to his cancelling re-offer. His download still ends as cancelled
// and is not asked for again.
TEST_F(FileTransferKamailio, ACancelledDownloadIsNotPulledWhenTheSenderHangsUpFirst) {
  const int64_t size = 20 * 1000 * 1000;
  ASSERT_NO_FATAL_FAILURE(startAndReceive(size, size / 10));
  receiver->cancel();
  sender.reset();
  ASSERT_TRUE(http_test::pump_until([&] { return receiver->state() == Transfer::Terminated; }, 60000))
      << receiver->state();
  EXPECT_EQ(receiver->reason(), Transfer::Cancelled);
  // No pull follows.
  http_test::pump_until([] { return false; }, 3000);
  EXPECT_EQ(receiver->state(), Transfer::Terminated);
  EXPECT_EQ(alice->queuedBinaryMessageCount(), 0);
}

}  // namespace

namespace {

// Answers alice cannot use end her transfer at once, with the BYE.
TEST_F(FileTransferKamailio, UnusableAnswersEndTheOffer) {
  if (!test_peers::tool_on_path("sipp")) GTEST_SKIP() << "sipp is not installed";
  const std::string head = "v=0\no=- 2 2 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n";
  const std::string path = "a=path:msrp://127.0.0.1:9/s1;tcp\n";
  const struct {
    const char* name;
    std::string body;
    int32_t reason;
  } rows[] = {
      {"file port 0", head + "m=message 0 TCP/MSRP *\n" + path, Transfer::Declined},
      {"media name in another case", head + "m=Message 9 TCP/MSRP *\n" + path, Transfer::BadAnswer},
      {"no path", head + "m=message 9 TCP/MSRP *\n", Transfer::BadAnswer},
      {"ill-formed path", head + "m=message 9 TCP/MSRP *\na=path:msrp://127.0.0.1:9\n", Transfer::BadAnswer},
      {"another protocol", head + "m=message 9 RTP/AVP 0\n", Transfer::BadAnswer},
  };
  const std::string source = dir + "/source.bin";
  writeSource(source, 10000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int sippPort = startSipp(row.body);
    sender = alice->newBinaryMessage(alice->parseAddress(kivo::string_ref(("sip:sipp@127.0.0.1:" + std::to_string(sippPort)).c_str())),
                                     describe(10000), bm::FileStorage::openForSending(wide(source)));
    // (The 180 and the 200 may reach the transfer as one change of the
    // SIP call: Ringing is not always seen.)
    ASSERT_TRUE(http_test::pump_until([&] { return sender->state() == Transfer::Terminated; }, 30000));
    EXPECT_EQ(sender->reason(), row.reason);
    ASSERT_TRUE(http_test::pump_until([&] { return sipp->exited(); }, 30000)) << http_test::read_file(dir + "/sipp.out");
    EXPECT_EQ(sipp->exit_code(), 0) << http_test::read_file(dir + "/sipp.log");
    sender.reset();
  }
}

}  // namespace

namespace {

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// In virtual time: after the relay's restart alice is no longer registered,
// so every pull bob offers is refused; each refused pull is offered again
// exactly 2500 ms later, never sooner.
TEST_F(FileTransferKamailio, ARefusedPullIsOfferedAgainAfter2500Ms) {
  platform::scoped_virtual_time vt;
  const int64_t size = 20 * 1000 * 1000;
  ASSERT_NO_FATAL_FAILURE(startAndReceive(size, size * 3 / 10));
  kamailio->stop();
  ASSERT_TRUE(http_test::pump_until([&] { return receiver->attributes().rangeStart > 0; }, 60000));
  ASSERT_TRUE(startKamailio()) << kamailio->output();
  auto invites = [&] { return countOf(kamailio->output(), "REQ INVITE sip:alice@"); };
  // Bob's relay connection and the first pull come back as time passes.
  for (int i = 0; i < 200 && invites() == 0; ++i) {
    vt.time().advance_ms(500);
    http_test::pump_for(50);
  }
  ASSERT_GT(invites(), 0) << kamailio->output();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int before = invites();
    // The 404 and the end of the refused pull; no time passes meanwhile.
    ASSERT_TRUE(http_test::pump_until([&] { return receiver->state() == Transfer::Trying && invites() == before; }, 5000));
    http_test::pump_for(500);
    vt.time().advance_ms(2499);
    http_test::pump_for(500);
    EXPECT_EQ(invites(), before);
    vt.time().advance_ms(1);
    ASSERT_TRUE(http_test::pump_until([&] { return invites() == before + 1; }, 10000)) << kamailio->output();
  }
  EXPECT_EQ(alice->queuedBinaryMessageCount(), 0);
  receiver->cancel();
  EXPECT_EQ(receiver->state(), Transfer::Trying);
}

}  // namespace

namespace {

// SIP through kamailio, MSRP through the scripted relay, which can hold
// back the answers to the chunks.
class FileTransferScriptedRelay : public FileTransferKamailio {
 protected:
  void SetUp() override {
    if (!test_peers::tool_on_path("python3")) GTEST_SKIP() << "python3 is not installed";
    scripted = std::make_unique<msrp_relay_test::RelayProcess>("600");
    ASSERT_TRUE(scripted->ready());
    FileTransferKamailio::SetUp();
  }
  int count(const char* what) { return std::atoi(scripted->command(what).c_str()); }
};

// With the answers to the chunks held back, 16 SENDs leave and no more.
// The answer to the second SEND frees nothing: a SEND leaves the window
// only when it is the oldest unanswered one. The answer to the first,
// right behind it, lets exactly the 17th go.
TEST_F(FileTransferScriptedRelay, A17thSendWaitsForTheOldestAnswer) {
  ASSERT_EQ(scripted->command("HOLD"), "OK");
  const int64_t size = 64 * bm::Sender::ChunkSize;
  const std::string source = dir + "/source.bin", target = dir + "/target.bin";
  writeSource(source, size);
  ASSERT_NO_FATAL_FAILURE(offerAndAnswer(source, size, target));
  // Bob has answered all 16: their answers wait at the relay.
  ASSERT_TRUE(http_test::pump_until([&] { return count("HELD") >= 16 || sender->state() == Transfer::Terminated; }, 60000))
      << count("SENDS") << " " << sender->state() << " " << sender->reason();
  // Nothing more may leave while no answer comes back.
  http_test::pump_until([] { return false; }, 1500);
  EXPECT_EQ(count("SENDS"), 16);
  EXPECT_EQ(count("HELD"), 16);
  EXPECT_EQ(sender->outstandingSends(), 16);
  ASSERT_EQ(scripted->command("RELEASE 2"), "OK");
  http_test::pump_until([] { return false; }, 1500);
  EXPECT_EQ(count("SENDS"), 16);
  ASSERT_EQ(scripted->command("RELEASE 1"), "OK");
  ASSERT_TRUE(http_test::pump_until([&] { return count("SENDS") >= 17; }, 30000));
  // Two answers came back, only the oldest one's SEND left the window.
  http_test::pump_until([] { return false; }, 1500);
  EXPECT_EQ(count("SENDS"), 17);
  EXPECT_EQ(sender->outstandingSends(), 16);
  EXPECT_EQ(sender->state(), Transfer::Established);
  receiver->cancel();
  ASSERT_TRUE(http_test::pump_until(
      [&] { return sender->state() == Transfer::Terminated && receiver->state() == Transfer::Terminated; }, 60000));
  EXPECT_EQ(receiver->reason(), Transfer::Cancelled);
}

}  // namespace
