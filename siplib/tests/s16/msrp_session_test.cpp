// MSRP sessions end to end: two of our sessions through a scripted relay on
// loopback (TCP and TLS), relay AUTH with digest and its refresh in virtual
// time, a file moved in chunks with success reports, and the peer's
// malformed and edge frames injected through the relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MsrpBinaryMessage.h"
#include "MsrpCore.h"
#include "http_support.h"
#include "kivo_charset.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_xml_tree.h"
#include "platform/clock.h"
#include "msrp_kamailio_support.h"
#include "msrp_relay_support.h"
#include "test_peers.h"

using namespace Msrp::Core;
namespace bm = Msrp::BinaryMessage;

namespace {

using msrp_relay_test::RelayProcess;

std::string str(const kivo::string& s) { return std::string(s.view()); }

RelaySettings relayAt(const std::string& address, bool tls, bool sharing, const char* password = "s3cret") {
  RelaySettings s;
  Relay r;
  r.UseTls = tls;
  r.Address = kivo::string_ref(address.c_str());
  r.UserName = "alice";
  r.Password.assign(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(password), int32_t(strlen(password))));
  s.relays.push_back(std::move(r));
  s.EnableConnectionSharing = sharing;
  return s;
}

bool waitState(Session& s, Session::State state, int64_t ms = 20000) {
  return http_test::pump_until([&] { return s.state() == state || s.state() == Session::Error; }, ms) &&
         s.state() == state;
}

// Both sessions bound to each other through the relay.
void bind(Session& listener, Session& connector) {
  ASSERT_TRUE(waitState(listener, Session::Ready)) << Session::stateName(listener.state()).data();
  ASSERT_TRUE(waitState(connector, Session::Ready));
  listener.listen(connector.localPath());
  connector.connect(listener.localPath());
  ASSERT_TRUE(waitState(connector, Session::Established)) << Session::errorName(connector.errorCode()).data();
  ASSERT_TRUE(waitState(listener, Session::Established));
  // The connector's bodiless first SEND is the listener's first chunk.
  kivo::auto_ptr<Chunk> first = listener.nextReceivedChunk();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->body.empty());
  EXPECT_FALSE(listener.nextReceivedChunk());
  while (connector.nextTransactionResult()) {
  }
}

// A file of `size` bytes from `from` to `to` in 2048-byte chunks with
// success reports, received into a file storage.
void moveFile(Session& from, Session& to, int64_t size, const std::string& dir) {
  const std::string source = dir + "/source.bin", target = dir + "/target.bin";
  {
    std::ofstream f(source, std::ios::binary);
    for (int64_t i = 0; i < size; ++i) f.put(char('a' + (i * 7 + i / 2048) % 26));
  }
  kivo::wstring wsource, wtarget;
  kivo::str::to_wide(wsource, kivo::string_ref(source.c_str()));
  kivo::str::to_wide(wtarget, kivo::string_ref(target.c_str()));
  kivo::auto_ptr<bm::MessageInfo> info(new bm::MessageInfo);
  info->messageId = newMessageId();
  info->contentType.parse("application/octet-stream");
  info->storage = bm::FileStorage::openForSending(wsource);
  ASSERT_TRUE(info->storage);
  auto shared = kivo::make_shared<bm::OutgoingTransfer::Shared>(std::move(info));
  bm::Sender sender(shared);
  kivo::mime::content_type any;
  any.type = "*";
  any.subtype = "*";
  to.acceptTypes.push_back(any);
  std::unique_ptr<bm::StorageReceiver> receiver;
  int reports = 0;
  while (true) {
    const bool last = sender.chunk().continuation == Complete;
    from.send(sender.chunk(), Yes);
    if (last) break;
    sender.readNext();
  }
  ASSERT_TRUE(http_test::pump_until(
      [&] {
        while (kivo::auto_ptr<Chunk> c = to.nextReceivedChunk()) {
          if (!receiver) receiver = std::make_unique<bm::StorageReceiver>(std::move(c), bm::FileStorage::openForReceiving(wtarget));
          else receiver->feed(std::move(c));
        }
        while (kivo::auto_ptr<TransactionResult> r = from.nextTransactionResult())
          if (r->transactionId.empty() && str(r->statusCode) == "200") {
            ++reports;
            if (r->offset + r->length == size) sender.complete();
          }
        return receiver && receiver->isComplete() && sender.state() == bm::Finished;
      },
      60000))
      << reports << " " << (receiver ? receiver->shared()->received.totalLength() : -1) << " " << sender.state();
  EXPECT_EQ(reports, int((size + 2047) / 2048));
  receiver->shared()->info->storage->keep();
  receiver.reset();
  EXPECT_EQ(http_test::read_file(target), http_test::read_file(source));
  std::filesystem::remove(target);
}

using msrp_relay_test::TlsFiles;

TEST(MsrpSessions, TwoSessionsMoveAFileThroughTheRelay) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  TlsFiles tls;
  ASSERT_TRUE(tls.make());
  for (bool secure : {false, true}) {
    for (bool sharing : {true, false}) {
      SCOPED_TRACE(std::string(secure ? "TLS" : "TCP") + (sharing ? ", shared" : ", own connections"));
      RelayProcess relay("600", secure ? tls.cert : "", secure ? tls.key : "");
      ASSERT_TRUE(relay.ready());
      http_test::comm_fixture t;
      if (secure)
        t.comm.set_certificate_store(kivo::public_key_cryptography::make_trusted_store(
            kivo::array_const_ref<char>(tls.ca.data(), int32_t(tls.ca.size()))));
      const std::string host = secure ? "localhost" : "127.0.0.1";
      UserAgent ua(t.comm, relayAt(host + ":" + std::to_string(relay.port), secure, sharing), "Test");
      kivo::auto_ptr<Session> a = ua.createSession(), b = ua.createSession();
      EXPECT_EQ(ua.connectionCount(), sharing ? 1 : 2);
      ASSERT_NO_FATAL_FAILURE(bind(*a, *b));
      EXPECT_EQ(str(a->ownUri().scheme), secure ? "msrps" : "msrp");
      ASSERT_EQ(a->localPath().size(), 2);
      EXPECT_EQ(str(a->localPath()[0].toString()),
                std::string(secure ? "msrps" : "msrp") + "://127.0.0.1:" + std::to_string(relay.port) + "/relay01;tcp");
      EXPECT_TRUE(a->localPath()[1].equals(a->ownUri()));
      EXPECT_FALSE(a->ownUri().equals(b->ownUri()));
      EXPECT_EQ(ua.state(), Shared::Connected);
      // 5 MB once; a few chunks for the other variants.
      const int64_t size = !secure && sharing ? 5000000 : 5 * 2048 + 904;
      ASSERT_NO_FATAL_FAILURE(moveFile(*b, *a, size, relay.dir));
      // The first AUTH of each session goes without credentials; the
      // password never crosses the wire.
      EXPECT_EQ(relay.count(" AUTH\r\n"), 4);
      EXPECT_EQ(relay.count("Authorization: Digest username=\"alice\""), 2);
      EXPECT_EQ(relay.frames().find("s3cret"), std::string::npos);
    }
  }
}

// Two relays in a row: the second is authenticated through the first (its
// challenge and answer pass the first, which puts itself first in the
// answer's Use-Path), and the local path holds both relays, the nearest
// last, before our own URI.
TEST(MsrpSessions, AuthenticatesThroughTwoRelaysInARow) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  RelayProcess first("600"), second("600");
  ASSERT_TRUE(first.ready() && second.ready());
  http_test::comm_fixture t;
  RelaySettings settings = relayAt("127.0.0.1:" + std::to_string(first.port), false, true);
  settings.relays.push_back(std::move(relayAt("127.0.0.1:" + std::to_string(second.port), false, true).relays[0]));
  UserAgent ua(t.comm, settings, "Test");
  kivo::auto_ptr<Session> a = ua.createSession();
  ASSERT_TRUE(waitState(*a, Session::Ready)) << Session::errorName(a->errorCode()).data();
  EXPECT_EQ(ua.connectionCount(), 1);
  ASSERT_EQ(a->localPath().size(), 3) << first.frames() << "\n---\n" << second.frames();
  EXPECT_EQ(a->localPath()[0].authority.port, second.port);
  EXPECT_EQ(a->localPath()[1].authority.port, first.port);
  EXPECT_TRUE(a->localPath()[2].equals(a->ownUri()));
  // Each relay saw both AUTHs for the second one, the first relay its own
  // two as well; the second relay's digest names its own address.
  EXPECT_EQ(first.count(" AUTH\r\n"), 4);
  EXPECT_EQ(second.count(" AUTH\r\n"), 2);
  EXPECT_EQ(second.count("uri=\"msrp://127.0.0.1:" + std::to_string(second.port) + ";tcp\""), 1);
}

TEST(MsrpSessions, TlsRelayNeedsATrustedChainForItsName) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  TlsFiles tls;
  ASSERT_TRUE(tls.make());
  RelayProcess relay("600", tls.cert, tls.key);
  ASSERT_TRUE(relay.ready());
  http_test::comm_fixture t;  // no CA: the chain check refuses
  UserAgent ua(t.comm, relayAt("localhost:" + std::to_string(relay.port), true, true), "Test");
  kivo::auto_ptr<Session> a = ua.createSession();
  ASSERT_TRUE(http_test::pump_until([&] { return ua.state() == Shared::Error || ua.state() == Shared::ConnectingPause; }, 20000))
      << Shared::stateName(ua.state()).data();
  EXPECT_EQ(a->state(), Session::Initializing);
  EXPECT_EQ(relay.count(" AUTH\r\n"), 0);
  // A trusted chain for another name: the relay's name is checked too.
  http_test::comm_fixture trusting;
  trusting.comm.set_certificate_store(kivo::public_key_cryptography::make_trusted_store(
      kivo::array_const_ref<char>(tls.ca.data(), int32_t(tls.ca.size()))));
  UserAgent other(trusting.comm, relayAt("127.0.0.1:" + std::to_string(relay.port), true, true), "Test");
  kivo::auto_ptr<Session> b = other.createSession();
  ASSERT_TRUE(http_test::pump_until(
      [&] { return other.state() == Shared::Error || other.state() == Shared::ConnectingPause || b->state() == Session::Ready; },
      20000));
  EXPECT_NE(b->state(), Session::Ready);
  EXPECT_EQ(relay.count(" AUTH\r\n"), 0);
}

// Expires table: the refresh interval, and the refresh itself while the
// session is Ready (its answers count in every state).
TEST(MsrpSessions, AuthRefreshInVirtualTime) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    const char* expires;
    int32_t interval;
  } cases[] = {{"3600", 300}, {"100", 100}, {"30", 60}, {"none", 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    platform::scoped_virtual_time vt;
    RelayProcess relay(c.expires);
    ASSERT_TRUE(relay.ready());
    http_test::comm_fixture t;
    UserAgent ua(t.comm, relayAt("127.0.0.1:" + std::to_string(relay.port), false, true), "Test");
    kivo::auto_ptr<Session> s = ua.createSession();
    int pathChanges = 0;
    ASSERT_TRUE(waitState(*s, Session::Ready)) << Session::errorName(s->errorCode()).data() << "\n" << relay.frames();
    auto* session = static_cast<PrivateSession*>(s.get());
    EXPECT_EQ(session->refreshInterval(), c.interval);
    s->onLocalPathChanged.set(kivo::make_fun_message(KIVO_HERE, [&pathChanges] { ++pathChanges; }));
    ASSERT_EQ(relay.count(" AUTH\r\n"), 2);
    for (int cycle = 2; cycle <= 3; ++cycle) {
      vt.time().advance_ms(int64_t(c.interval - 30) * 1000 - 1);
      http_test::pump_for(30);
      EXPECT_EQ(relay.count(" AUTH\r\n"), 2 * (cycle - 1));
      vt.time().advance_ms(1);
      // A refresh that never completed would schedule no further cycle.
      ASSERT_TRUE(http_test::pump_until([&] { return relay.count(" AUTH\r\n") == 2 * cycle; }))
          << relay.frames();
      http_test::pump_for(30);
      EXPECT_EQ(s->state(), Session::Ready);
    }
    EXPECT_EQ(pathChanges, 0);  // the same Use-Path each time
    // A refresh answered with another Use-Path: the new path, told once.
    ASSERT_EQ(relay.command("USEPATH relay02"), "OK");
    vt.time().advance_ms(int64_t(c.interval - 30) * 1000);
    ASSERT_TRUE(http_test::pump_until([&] { return pathChanges > 0; })) << relay.frames();
    http_test::pump_for(30);
    EXPECT_EQ(pathChanges, 1);
    EXPECT_EQ(str(s->localPath()[0].toString()), "msrp://127.0.0.1:" + std::to_string(relay.port) + "/relay02;tcp");
    EXPECT_EQ(s->state(), Session::Ready);
  }
}

// The peer's REPORT for our first SEND overtakes the relay's 200: still
// Connecting on the REPORT alone, Established once the 200 comes.
TEST(MsrpSessions, ReportBeforeTheResponseWhileConnecting) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  RelayProcess relay("600");
  ASSERT_TRUE(relay.ready());
  ASSERT_EQ(relay.command("SINK quiet"), "OK");
  http_test::comm_fixture t;
  UserAgent ua(t.comm, relayAt("127.0.0.1:" + std::to_string(relay.port), false, true), "Test");
  kivo::auto_ptr<Session> s = ua.createSession();
  ASSERT_TRUE(waitState(*s, Session::Ready));
  Path peer;
  ASSERT_TRUE(parsePath("msrp://127.0.0.1:" + std::to_string(relay.port) + "/relay01;tcp msrp://127.0.0.1:9/quiet;tcp",
                        peer));
  s->connect(peer);
  ASSERT_TRUE(http_test::pump_until([&] { return relay.frames().find(" SEND\r\n") != std::string::npos; }));
  const std::string frames = relay.frames();
  const size_t send = frames.find(" SEND\r\n");
  const std::string tid = frames.substr(frames.rfind("MSRP ", send) + 5, send - frames.rfind("MSRP ", send) - 5);
  const size_t idAt = frames.find("Message-ID: ", send) + 12;
  const std::string messageId = frames.substr(idAt, frames.find("\r\n", idAt) - idAt);
  EXPECT_EQ(s->state(), Session::Connecting);
  ASSERT_EQ(relay.raw(*s, "MSRP rp1 REPORT\r\nTo-Path: {SID}\r\nFrom-Path: {RELAY} msrp://127.0.0.1:9/quiet;tcp\r\n"
                          "Message-ID: " + messageId + "\r\nByte-Range: 1-0/0\r\nStatus: 000 200 OK\r\n-------rp1$\r\n"),
            "OK");
  http_test::pump_for(100);
  EXPECT_EQ(s->state(), Session::Connecting);
  ASSERT_EQ(relay.raw(*s, "MSRP " + tid + " 200 OK\r\nTo-Path: {SID}\r\nFrom-Path: {RELAY}\r\n-------" + tid + "$\r\n"),
            "OK");
  EXPECT_TRUE(waitState(*s, Session::Established)) << Session::errorName(s->errorCode()).data();
}

TEST(MsrpSessions, WrongPasswordIsUnauthorized) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  RelayProcess relay("600");
  ASSERT_TRUE(relay.ready());
  http_test::comm_fixture t;
  UserAgent ua(t.comm, relayAt("127.0.0.1:" + std::to_string(relay.port), false, true, "wrong"), "Test");
  kivo::auto_ptr<Session> s = ua.createSession();
  ASSERT_TRUE(waitState(*s, Session::Error));
  EXPECT_EQ(s->errorCode(), Session::ProtocolError);  // the relay answers 403
  EXPECT_EQ(ua.state(), Shared::Connected);          // the connection is not affected
}

// Two bound sessions on connections of their own through the relay.
class MsrpBoundPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(relay.ready());
    ua = std::make_unique<UserAgent>(t.comm, relayAt("127.0.0.1:" + std::to_string(relay.port), false, false), "Test");
    a = ua->createSession();
    b = ua->createSession();
    ASSERT_NO_FATAL_FAILURE(bind(*a, *b));
  }
  void accept(const char* type, const char* subtype) {
    kivo::mime::content_type c;
    c.type = type;
    c.subtype = subtype;
    a->acceptTypes.push_back(c);
  }
  RelayProcess relay{"600"};
  http_test::comm_fixture t;
  std::unique_ptr<UserAgent> ua;
  kivo::auto_ptr<Session> a, b;
};

// Frames a peer may send, injected into the listening session's connection.
TEST_F(MsrpBoundPair, PeerEdgeFrames) {
  accept("text", "*");
  auto send = [&](const std::string& tid, const std::string& headers, const std::string& body = "") {
    std::string f = "MSRP " + tid + " SEND\r\nTo-Path: {SID}\r\nFrom-Path: {RELAY} msrp://peer.example:9/p;tcp\r\n" + headers;
    if (!body.empty()) f += "\r\n" + body + "\r\n";
    f += "-------" + tid + "$\r\n";
    return relay.raw(*a, f);
  };
  // Out of order, then a SEND without Byte-Range: read as "1-*/*".
  ASSERT_EQ(send("t1", "Message-ID: m1\r\nByte-Range: 4-6/6\r\nContent-Type: text/plain\r\n", "def"), "OK");
  ASSERT_EQ(send("t2", "Message-ID: m1\r\nByte-Range: 1-3/6\r\nContent-Type: text/plain\r\n", "abc"), "OK");
  ASSERT_EQ(send("t3", "Message-ID: m2\r\nContent-Type: text/plain\r\n", "whole"), "OK");
  std::vector<kivo::auto_ptr<Chunk>> chunks;
  ASSERT_TRUE(http_test::pump_until([&] {
    while (auto c = a->nextReceivedChunk()) chunks.push_back(std::move(c));
    return chunks.size() == 3;
  })) << chunks.size() << " " << Session::stateName(a->state()).data() << "\n" << relay.frames();
  EXPECT_EQ(chunks[0]->offset, 3);
  EXPECT_EQ(chunks[1]->offset, 0);
  EXPECT_EQ(chunks[2]->offset, 0);
  EXPECT_EQ(chunks[2]->total, -1);
  bm::MemoryReceiver memory(100, *chunks[2]);
  EXPECT_EQ(str(memory.takeMessage().data), "whole");
  // Refusals: another type gets 415, an aborted message 413, each with a
  // REPORT unless no failure reports are wanted.
  a->abortIncomingMessage("m9");
  ASSERT_EQ(send("t4", "Message-ID: m3\r\nByte-Range: 1-3/3\r\nContent-Type: image/png\r\n", "png"), "OK");
  ASSERT_EQ(send("t5", "Message-ID: m9\r\nByte-Range: 1-3/3\r\nContent-Type: text/plain\r\n", "abc"), "OK");
  ASSERT_EQ(send("t6", "Message-ID: m4\r\nFailure-Report: no\r\nByte-Range: 1-3/3\r\nContent-Type: image/png\r\n", "png"),
            "OK");
  ASSERT_TRUE(http_test::pump_until([&] { return relay.count("MSRP t4 415") == 1 && relay.count("MSRP t5 413") == 1; }))
      << relay.frames();
  http_test::pump_for(100);
  EXPECT_EQ(relay.count("MSRP t6 "), 0);  // no answer at all
  EXPECT_EQ(relay.count("Status: 000 415 Unknown Content Type"), 1);
  EXPECT_EQ(relay.count("Status: 000 413 Abort"), 1);
  EXPECT_FALSE(a->nextReceivedChunk());
  // A SEND for a session nobody has: 481 from our side.
  ASSERT_EQ(relay.raw(*a, "MSRP t7 SEND\r\nTo-Path: msrp://127.0.0.1:1/nobody;tcp\r\nFrom-Path: {RELAY}\r\n"
                          "Message-ID: m5\r\n-------t7$\r\n"),
            "OK");
  ASSERT_TRUE(http_test::pump_until([&] { return relay.count("MSRP t7 481 Session Does Not Exist") == 1; }));
  // A 481 response to one of ours becomes a transaction result.
  ASSERT_EQ(relay.raw(*a, "MSRP zz 481 Session Does Not Exist\r\nTo-Path: {SID}\r\nFrom-Path: {RELAY}\r\n-------zz$\r\n"),
            "OK");
  kivo::auto_ptr<TransactionResult> result;
  ASSERT_TRUE(http_test::pump_until([&] { return bool(result = a->nextTransactionResult()); }));
  EXPECT_EQ(str(result->statusCode), "481");
  EXPECT_EQ(a->state(), Session::Established);
  // Junk between frames: a framing error ends the connection and the session.
  ASSERT_EQ(relay.raw(*a, "\r\nMSRP "), "OK");
  ASSERT_TRUE(waitState(*a, Session::Error));
  EXPECT_EQ(a->errorCode(), Session::NotConnected);
  EXPECT_EQ(b->state(), Session::Established);  // its own connection
  EXPECT_EQ(ua->state(), Shared::Error);
  // Maintenance resets the failed connection; its only session is in
  // Error, so nothing reconnects.
  ua->maintain();
  EXPECT_EQ(ua->state(), Shared::Connected);
  EXPECT_EQ(ua->connectionCount(), 2);
  a.reset();
  ua->maintain();
  EXPECT_EQ(ua->connectionCount(), 1);
}

TEST_F(MsrpBoundPair, TooLargeFrameAndPeerStoppingMidFile) {
  accept("*", "*");
  // Half a file arrives, then the peer's connection goes away.
  Chunk c;
  c.messageId = "half";
  c.contentType.parse("application/octet-stream");
  c.body = kivo::string(2048, 'h');
  c.continuation = More;
  c.total = 8192;
  b->send(c, No);
  kivo::auto_ptr<Chunk> got;
  ASSERT_TRUE(http_test::pump_until([&] { return bool(got = a->nextReceivedChunk()); }));
  std::unique_ptr<bm::StorageReceiver> receiver;
  {
    const std::string path = relay.dir + "/half.bin";
    kivo::wstring w;
    kivo::str::to_wide(w, kivo::string_ref(path.c_str()));
    receiver = std::make_unique<bm::StorageReceiver>(std::move(got), bm::FileStorage::openForReceiving(w));
  }
  ASSERT_EQ(relay.command("DROP " + str(b->ownUri().sessionId)), "OK");
  ASSERT_TRUE(waitState(*b, Session::Error));
  EXPECT_EQ(b->errorCode(), Session::NotConnected);
  // The receiver's owner ends it: the missing ranges say what to ask for.
  auto shared = receiver->shared();
  receiver.reset();
  EXPECT_EQ(shared->state, bm::Stopped);
  EXPECT_EQ(shared->info->missing.ranges().size(), 1);
  EXPECT_EQ(shared->info->missing.first().begin, 2048);
  EXPECT_EQ(shared->info->missing.first().end, 8192);
  // 10240 bytes that never end a frame fail the connection.
  ASSERT_EQ(relay.raw(*a, "MSRP big SEND\r\nTo-Path: {SID}\r\n" + std::string(10300, 'x')), "OK");
  ASSERT_TRUE(waitState(*a, Session::Error));
  EXPECT_EQ(a->errorCode(), Session::NotConnected);
}

// REPORTs become transaction results with the range they cover; one
// without a Status header is ignored.
TEST_F(MsrpBoundPair, ReportsBecomeResults) {
  auto report = [&](const std::string& tid, const std::string& headers) {
    return relay.raw(*a, "MSRP " + tid + " REPORT\r\nTo-Path: {SID}\r\nFrom-Path: {RELAY}\r\nMessage-ID: m1\r\n" + headers +
                             "-------" + tid + "$\r\n");
  };
  ASSERT_EQ(report("r1", "Byte-Range: 1-*/10\r\nStatus: 000 200 OK\r\n"), "OK");
  ASSERT_EQ(report("r2", "Byte-Range: 1-10/10\r\n"), "OK");
  ASSERT_EQ(report("r3", "Byte-Range: 3-7/10\r\nStatus: 000 413 Abort now\r\n"), "OK");
  std::vector<kivo::auto_ptr<TransactionResult>> results;
  ASSERT_TRUE(http_test::pump_until([&] {
    while (auto r = a->nextTransactionResult()) results.push_back(std::move(r));
    return results.size() >= 2;
  }));
  http_test::pump_for(50);
  while (auto r = a->nextTransactionResult()) results.push_back(std::move(r));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0]->transactionId.empty());
  EXPECT_EQ(results[0]->offset, 0);
  EXPECT_EQ(results[0]->length, 0);
  EXPECT_EQ(str(results[1]->statusCode), "413");
  EXPECT_EQ(str(results[1]->comment), "Abort now");
  EXPECT_EQ(results[1]->offset, 2);
  EXPECT_EQ(results[1]->length, 5);
}

// The Byte-Range of what a session sends: an exact end up to 2048 body
// bytes, "*" beyond; a final chunk of unknown total gets its own end.
TEST_F(MsrpBoundPair, SentByteRanges) {
  struct Case {
    int32_t length;
    int64_t offset, total;
    Continuation continuation;
    const char* range;
  } cases[] = {
      {2048, 0, -1, More, "Byte-Range: 1-2048/*\r\n"},
      {2049, 0, 10000, More, "Byte-Range: 1-*/10000\r\n"},
      {10, 90, -1, Complete, "Byte-Range: 91-100/100\r\n"},
  };
  for (const auto& c : cases) {
    Chunk k;
    k.messageId = "sized";
    k.contentType.parse("text/plain");
    k.body = kivo::string(c.length, 'x');
    k.offset = c.offset;
    k.total = c.total;
    k.continuation = c.continuation;
    b->send(k, No);
    ASSERT_TRUE(http_test::pump_until([&] { return relay.count(c.range) == 1; })) << c.range;
  }
}

TEST(MsrpUserAgent, SettingsDumpAndAggregatedState) {
  http_test::comm_fixture t;
  UserAgent ua(t.comm, relayAt("relay.example:2855", true, true), "Test");
  kivo::xml::tree msrp("Msrp");
  ua.dumpSettings(msrp);
  const std::string text(kivo::xml::tree::to_string(msrp).view());
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("Password=\"Not Empty\""), std::string::npos) << text;
  EXPECT_NE(text.find("EnableConnectionSharing=\"Yes\""), std::string::npos) << text;
  EXPECT_EQ(ua.state(), Shared::NotConnected);
  UserAgent empty(t.comm, RelaySettings(), "Test");
  kivo::auto_ptr<Session> s = empty.createSession();
  // Without relays the connection fails at once.
  ASSERT_TRUE(http_test::pump_until([&] { return empty.state() == Shared::Error; }));
  EXPECT_EQ(s->state(), Session::Initializing);
}

}  // namespace

namespace {

// A relay that refuses connections: Connecting and ConnectingPause take
// turns every 3000 ms, never Error.
TEST(MsrpSharedConnection, CannotConnectRetriesEveryThreeSeconds) {
  platform::scoped_virtual_time vt;
  http_test::comm_fixture t;
  UserAgent ua(t.comm, relayAt("127.0.0.1:" + std::to_string(http_test::free_port()), false, true), "Test");
  kivo::auto_ptr<Session> s = ua.createSession();
  std::vector<Shared::State> seen;
  ua.connectionNotification.set(kivo::make_fun_message(KIVO_HERE, [] {}));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(http_test::pump_until([&] { return ua.state() == Shared::ConnectingPause || ua.state() == Shared::Error; }))
        << Shared::stateName(ua.state()).data();
    ASSERT_EQ(ua.state(), Shared::ConnectingPause);
    vt.time().advance_ms(2999);
    http_test::pump_for(20);
    EXPECT_EQ(ua.state(), Shared::ConnectingPause);
    vt.time().advance_ms(1);
    ASSERT_TRUE(http_test::pump_until([&] { return ua.state() != Shared::ConnectingPause; }));
  }
  EXPECT_EQ(s->state(), Session::Initializing);
}

// With sharing on, the connection closes 60 s after its last live session
// went away; a new session within those 60 s keeps it.
TEST(MsrpUserAgent, IdleConnectionClosesAfterSixtySeconds) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  platform::scoped_virtual_time vt;
  RelayProcess relay("600");
  ASSERT_TRUE(relay.ready());
  http_test::comm_fixture t;
  UserAgent ua(t.comm, relayAt("127.0.0.1:" + std::to_string(relay.port), false, true), "Test");
  kivo::auto_ptr<Session> s = ua.createSession();
  ASSERT_TRUE(waitState(*s, Session::Ready));
  s.reset();
  http_test::pump_for(30);
  vt.time().advance_ms(30000);
  http_test::pump_for(30);
  s = ua.createSession();  // within the 60 s: the close is cancelled
  ASSERT_TRUE(waitState(*s, Session::Ready));
  vt.time().advance_ms(40000);
  http_test::pump_for(50);
  EXPECT_EQ(ua.state(), Shared::Connected);
  s.reset();
  http_test::pump_for(30);
  vt.time().advance_ms(59999);
  http_test::pump_for(50);
  EXPECT_EQ(ua.state(), Shared::Connected);
  vt.time().advance_ms(1);
  ASSERT_TRUE(http_test::pump_until([&] { return ua.state() == Shared::NotConnected; })) << Shared::stateName(ua.state()).data();
  EXPECT_EQ(ua.connectionCount(), 1);
  // Sharing off: maintain drops a record without sessions.
  UserAgent own(t.comm, relayAt("127.0.0.1:" + std::to_string(relay.port), false, false), "Test");
  kivo::auto_ptr<Session> o = own.createSession();
  ASSERT_TRUE(waitState(*o, Session::Ready));
  o.reset();
  own.maintain();
  EXPECT_EQ(own.connectionCount(), 0);
}

}  // namespace

namespace {

// The frames on the wire as a dissector reads them: tshark finds MSRP and
// nothing malformed in a file moved through the relay.
TEST(MsrpSessions, WireFramesPassTheDissector) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  if (!test_peers::tool_on_path("tshark")) GTEST_SKIP() << "tshark is not installed";
  RelayProcess relay("600");
  ASSERT_TRUE(relay.ready());
  const std::string capture = relay.dir + "/capture.pcapng";
  test_peers::child_process tshark({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(relay.port), "-w", capture},
                                   relay.dir + "/tshark.out");
  for (int i = 0; i < 500 && !(std::filesystem::exists(capture) && std::filesystem::file_size(capture) > 0); ++i)
    usleep(20000);
  ASSERT_TRUE(std::filesystem::exists(capture)) << http_test::read_file(relay.dir + "/tshark.out");
  {
    http_test::comm_fixture t;
    UserAgent ua(t.comm, relayAt("127.0.0.1:" + std::to_string(relay.port), false, true), "Test");
    kivo::auto_ptr<Session> a = ua.createSession(), b = ua.createSession();
    ASSERT_NO_FATAL_FAILURE(bind(*a, *b));
    ASSERT_NO_FATAL_FAILURE(moveFile(*b, *a, 3 * 2048 + 100, relay.dir));
  }
  usleep(300000);
  tshark.stop();
  auto count = [&](const std::string& filter) {
    const std::string cmd = "tshark -r " + capture + " -d tcp.port==" + std::to_string(relay.port) + ",msrp -Y '" +
                            filter + "' -T fields -e frame.number 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
    int n = 0;
    char buf[256];
    while (f && fgets(buf, sizeof buf, f.get())) ++n;
    return n;
  };
  EXPECT_GE(count("msrp.method == \"SEND\""), 4);
  EXPECT_GE(count("msrp.method == \"AUTH\""), 4);
  EXPECT_EQ(count("_ws.malformed"), 0);
}

}  // namespace

// Our sessions authenticate at kamailio's MSRP relay: AUTH without
// credentials, the digest challenge, 200 with Use-Path and Expires.
namespace {

std::string kamailioRoute(int port) {
  return msrp_kamailio_test::relayConfig(port) + "request_route { sl_send_reply(\"403\", \"No SIP Here\"); exit; }\n";
}

RelaySettings kamailioRelay(int port) { return msrp_kamailio_test::relayAccount(port, "alice"); }

TEST(MsrpKamailio, AuthAndBindThroughKamailio) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  const std::vector<std::string> modules = {"sl", "pv", "msrp", "auth", "htable", "xlog", "cfgutils"};
  if (const std::string m = test_peers::kamailio_server::missing_module(modules); !m.empty())
    GTEST_SKIP() << "the kamailio module " << m << " is not installed";
  const std::filesystem::path dir = http_test::temp_dir();
  const int port = test_peers::free_loopback_port(SOCK_STREAM);
  test_peers::kamailio_server kamailio(dir, port, modules, kamailioRoute(port));
  ASSERT_TRUE(kamailio.running()) << kamailio.output();
  ASSERT_TRUE(http_test::wait_for_port(uint16_t(port)));
  http_test::comm_fixture t;
  UserAgent ua(t.comm, kamailioRelay(port), "Test");
  kivo::auto_ptr<Session> a = ua.createSession(), b = ua.createSession();
  ASSERT_TRUE(http_test::pump_until([&] { return a->state() != Session::Initializing && b->state() != Session::Initializing; }, 20000))
      << kamailio.output();
  ASSERT_EQ(a->state(), Session::Ready) << Session::errorName(a->errorCode()).data() << kamailio.output();
  ASSERT_EQ(b->state(), Session::Ready);
  ASSERT_EQ(a->localPath().size(), 2);
  EXPECT_EQ(static_cast<PrivateSession*>(a.get())->refreshInterval(), 300);  // Expires 600
}

}  // namespace

namespace {

// A 5 MB file between two of our sessions through kamailio: both behind
// one relay with the connection shared and not, and each behind a relay
// of its own (the SEND passes both); the dissector finds nothing malformed
// in the first transfer.
TEST(MsrpKamailio, FileThroughKamailioRelays) {
  if (!test_peers::tool_on_path("kamailio")) GTEST_SKIP() << "kamailio is not installed";
  const std::vector<std::string> modules = {"sl", "pv", "msrp", "auth", "htable", "xlog", "cfgutils"};
  if (const std::string m = test_peers::kamailio_server::missing_module(modules); !m.empty())
    GTEST_SKIP() << "the kamailio module " << m << " is not installed";
  const std::filesystem::path dir = http_test::temp_dir(), dir2 = http_test::temp_dir();
  const int port = test_peers::free_loopback_port(SOCK_STREAM), port2 = test_peers::free_loopback_port(SOCK_STREAM);
  test_peers::kamailio_server first(dir, port, modules, kamailioRoute(port));
  test_peers::kamailio_server second(dir2, port2, modules, kamailioRoute(port2));
  ASSERT_TRUE(first.running()) << first.output();
  ASSERT_TRUE(second.running()) << second.output();
  ASSERT_TRUE(http_test::wait_for_port(uint16_t(port)) && http_test::wait_for_port(uint16_t(port2)));
  const bool dissect = test_peers::tool_on_path("tshark");
  const std::string capture = (dir / "capture.pcapng").string();
  std::unique_ptr<test_peers::child_process> tshark;
  if (dissect) {
    tshark = std::make_unique<test_peers::child_process>(
        std::vector<std::string>{"tshark", "-i", "lo", "-f",
                                 "tcp port " + std::to_string(port) + " or tcp port " + std::to_string(port2), "-w",
                                 capture},
        (dir / "tshark.out").string());
    for (int i = 0; i < 500 && !(std::filesystem::exists(capture) && std::filesystem::file_size(capture) > 0); ++i)
      usleep(20000);
    ASSERT_TRUE(std::filesystem::exists(capture)) << http_test::read_file((dir / "tshark.out").string());
  }
  auto dissectCapture = [&] {
    auto count = [&](const std::string& filter) {
      const std::string cmd = "tshark -r " + capture + " -d tcp.port==" + std::to_string(port) + ",msrp -d tcp.port==" +
                              std::to_string(port2) + ",msrp -Y '" + filter + "' -T fields -e frame.number 2>/dev/null";
      std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
      int n = 0;
      char buf[256];
      while (f && fgets(buf, sizeof buf, f.get())) ++n;
      return n;
    };
    // Reports come last: on file once one is seen.
    EXPECT_TRUE(http_test::pump_until([&] { return count("msrp.method == \"REPORT\"") > 0; }, 30000));
    tshark->stop();
    EXPECT_GE(count("msrp.method == \"AUTH\""), 2);
    EXPECT_EQ(count("_ws.malformed"), 0);
  };
  const struct {
    const char* name;
    bool sharing;
    bool twoRelays;
  } cases[] = {{"one relay, shared connection", true, false},
               {"one relay, a connection each", false, false},
               {"a relay each", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_test::comm_fixture t;
    RelaySettings settings = kamailioRelay(port);
    settings.EnableConnectionSharing = c.sharing;
    UserAgent ua(t.comm, settings, "Test");
    std::unique_ptr<UserAgent> other;
    if (c.twoRelays) other = std::make_unique<UserAgent>(t.comm, kamailioRelay(port2), "Other");
    kivo::auto_ptr<Session> a = ua.createSession(), b = (other ? *other : ua).createSession();
    ASSERT_NO_FATAL_FAILURE(bind(*a, *b)) << first.output() << second.output();
    EXPECT_EQ(b->localPath().size(), 2);
    ASSERT_NO_FATAL_FAILURE(moveFile(*b, *a, 5 * 1000 * 1000, dir.string())) << first.output() << second.output();
    if (tshark) {
      dissectCapture();
      tshark.reset();
    }
  }
}

}  // namespace
