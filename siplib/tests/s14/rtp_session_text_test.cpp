// Text messages over the session's MSRP transport: assembling incoming
// chunks (order, abort, size limit, the cap on partly received messages,
// the wait for missing chunks in virtual time), sending one message and one
// transfer chunk at a time with their status records, the transport's state
// changes and the stream's start on the peer's path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MsrpBinaryMessage.h"
#include "MsrpCore.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "rtp_session_support.h"

namespace rtp_session_test {
namespace {

using S = Rtp::Session;
using M = Rtp::Private::IMsrpSession;
using Msrp::Core::Continuation;

kivo::auto_ptr<Msrp::Core::Chunk> chunk(const char* id, const std::string& body, int64_t offset, int64_t total,
                                        Continuation c, const char* type = "text/plain") {
  kivo::auto_ptr<Msrp::Core::Chunk> k(new Msrp::Core::Chunk);
  k->messageId = id;
  k->contentType.parse(kivo::string_ref(type));
  k->body.assign(kivo::string_ref(body.data(), int32_t(body.size())));
  k->offset = offset;
  k->total = total;
  k->continuation = c;
  return k;
}

struct Received {
  std::string id;
  std::string body;
  bool complete;
};

// A session in NotInTransaction whose text stream runs over an established
// fake transport.
struct TextFixture {
  explicit TextFixture(const SessionFixture::Configure& configure = {})
      : f(configure, S::Media::Audio | S::Media::TextMessage) {
    msrp = new FakeMsrpSession;
    msrp->state_ = M::Established;
    s().text.session.reset(msrp);
    s().setState(S::NotInTransaction);
    s().textMessageNetworkStateChanged();  // installs the state callback
  }
  S& s() { return *f.session; }
  void deliver(kivo::auto_ptr<Msrp::Core::Chunk> c) {
    msrp->queueChunk(std::move(c));
    s().processTextMessageTraffic();
  }
  std::vector<Received> drain() {
    std::vector<Received> out;
    while (auto m = s().takeIncomingTextMessage())
      out.push_back({std::string(m->messageId.data(), size_t(m->messageId.size())),
                     std::string(m->data.data(), size_t(m->data.size())), (m->flags & 1) == 0});
    return out;
  }
  struct Status {
    std::string text;
    int32_t value, code;
    bool operator==(const Status&) const = default;
  };
  std::vector<Status> statuses() {
    std::vector<Status> out;
    while (auto st = s().takeTextMessageStatus())
      out.push_back({std::string(st->text.data(), size_t(st->text.size())), st->value, st->code});
    return out;
  }
  SessionFixture f;
  FakeMsrpSession* msrp;
};

TEST(SessionText, AssemblesIncomingChunks) {
  struct Step {
    const char* id;
    const char* body;
    int64_t offset;
    int64_t total;
    Continuation c;
    const char* type;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> delivered;  // body, "!" in front when incomplete
    std::vector<std::string> refused;
    int32_t left;  // partly received afterwards
  };
  const Case cases[] = {
      {"three chunks out of order",
       {{"m1", "world", 6, 11, Continuation::More, "text/plain"},
        {"m1", "hello ", 0, 11, Continuation::More, "text/plain"},
        {"m1", "", 11, 11, Continuation::Complete, "text/plain"}},
       {"hello world"},
       {},
       0},
      {"last chunk first waits for the start",
       {{"m1", "lo", 3, 5, Continuation::Complete, "TEXT/plain"}, {"m1", "hel", 0, 5, Continuation::More, "text/plain"}},
       {"hello"},
       {},
       0},
      {"abort flag: nothing, refused",
       {{"m2", "abc", 0, 9, Continuation::More, "text/plain"}, {"m2", "def", 3, 9, Continuation::Aborted, "text/plain"}},
       {},
       {"m2"},
       0},
      {"no message id: delivered at once",
       {{"", "alone", 0, 5, Continuation::More, "text/plain"}},
       {"alone"},
       {},
       0},
      {"empty message dropped",
       {{"m3", "", 0, 0, Continuation::Complete, "text/plain"}},
       {},
       {},
       0},
      {"a file without storage is refused",
       {{"f1", "\x01\x02", 0, 2, Continuation::Complete, "image/png"}},
       {},
       {"f1"},
       0},
      {"incomplete stays",
       {{"m4", "abc", 0, 10, Continuation::More, "text/plain"}},
       {},
       {},
       1},
  };
  for (const Case& c : cases) {
    TextFixture t;
    for (const Step& st : c.steps) t.deliver(chunk(st.id, st.body, st.offset, st.total, st.c, st.type));
    std::vector<std::string> got;
    for (const Received& r : t.drain()) got.push_back((r.complete ? "" : "!") + r.body);
    EXPECT_EQ(got, c.delivered) << c.name;
    EXPECT_EQ(t.msrp->refused, c.refused) << c.name;
    EXPECT_EQ(t.s().partlyReceivedTextMessages(), c.left) << c.name;
  }
}

// 1.5 MiB arrive as 1 MiB, not complete; the rest of the message is refused.
TEST(SessionText, OversizedMessageIsCutAndNotComplete) {
  TextFixture t;
  const int32_t limit = t.s().settings().Msrp.MaxTextMessageSizeInBytes;
  ASSERT_EQ(limit, 1048576);
  const int64_t total = 1572864;
  const std::string piece(65536, 'x');
  for (int64_t o = 0; o < total; o += int64_t(piece.size())) {
    const bool last = o + int64_t(piece.size()) >= total;
    t.deliver(chunk("big", piece, o, total, last ? Continuation::Complete : Continuation::More));
    if (!t.msrp->refused.empty()) break;  // the transport refuses the rest
  }
  const std::vector<Received> got = t.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.size(), size_t(limit));
  EXPECT_FALSE(got[0].complete);
  EXPECT_EQ(t.msrp->refused, std::vector<std::string>{"big"});
  EXPECT_EQ(t.s().partlyReceivedTextMessages(), 0);
}

TEST(SessionText, SeventeenthPartlyReceivedMessageIsRefused) {
  TextFixture t;
  for (int i = 0; i < 16; ++i)
    t.deliver(chunk(("p" + std::to_string(i)).c_str(), "abc", 0, 10, Continuation::More));
  EXPECT_EQ(t.s().partlyReceivedTextMessages(), 16);
  EXPECT_TRUE(t.msrp->refused.empty());
  t.deliver(chunk("p16", "abc", 0, 10, Continuation::More));
  EXPECT_EQ(t.s().partlyReceivedTextMessages(), 16);
  EXPECT_EQ(t.msrp->refused, std::vector<std::string>{"p16"});
  // A known one still assembles and makes room.
  t.deliver(chunk("p3", "defghij", 3, 10, Continuation::Complete));
  EXPECT_EQ(t.drain().size(), 1u);
  t.deliver(chunk("p16", "abc", 0, 10, Continuation::More));
  EXPECT_EQ(t.s().partlyReceivedTextMessages(), 16);
  EXPECT_EQ(t.msrp->refused.size(), 1u);
}

// The wait counts only while the transport is established; after 60 s of
// it the message is delivered with what arrived, not complete.
TEST(SessionText, MissingChunksWaitInVirtualTime) {
  platform::scoped_virtual_time vt;
  TextFixture t;
  int posted = 0;
  t.s().notifyIncomingTextMessage(kivo::make_fun_message(KIVO_HERE, [&] { ++posted; }));
  t.deliver(chunk("gap", "tail", 6, 10, Continuation::Complete));
  vt.time().advance_ms(40000);
  t.s().tick(2);
  EXPECT_TRUE(t.drain().empty());
  t.msrp->moveTo(M::Error);  // paused
  vt.time().advance_ms(120000);
  t.s().tick(2);
  platform::pump_pending();
  EXPECT_TRUE(t.drain().empty());
  EXPECT_EQ(posted, 0);
  t.msrp->moveTo(M::Established);  // resumed
  vt.time().advance_ms(19000);
  t.s().tick(2);
  EXPECT_TRUE(t.drain().empty());
  vt.time().advance_ms(2000);
  t.s().tick(2);
  platform::pump_pending();
  const std::vector<Received> got = t.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].complete);
  EXPECT_EQ(got[0].id, "gap");
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(t.s().partlyReceivedTextMessages(), 0);
}

kivo::auto_ptr<Msrp::Core::Chunk> outgoing(const char* id, const char* body) {
  return chunk(id, body, 0, int64_t(std::strlen(body)), Continuation::Complete);
}

// The second message goes out only after the result for the first; results
// become status records (delivered 1/0, failure 4), REPORTs of others and
// unknown transactions change nothing.
TEST(SessionText, SendsOneMessageAtATime) {
  TextFixture t;
  t.s().queueOutgoingTextMessage(outgoing("a", "first"));
  t.s().queueOutgoingTextMessage(outgoing("b", "second"));
  ASSERT_EQ(t.msrp->sent.size(), 1u);
  EXPECT_EQ(t.msrp->sent[0].second, "first");
  t.msrp->queueResult("t9", "zz", "000", "200");  // not ours
  t.msrp->queueResult("", "a", "000", "200");     // a REPORT, no transaction
  t.s().processTextMessageTraffic();
  EXPECT_EQ(t.msrp->sent.size(), 1u);
  EXPECT_TRUE(t.statuses().empty());
  t.msrp->queueResult("t1", "a", "000", "200");
  t.s().processTextMessageTraffic();
  ASSERT_EQ(t.msrp->sent.size(), 2u);
  EXPECT_EQ(t.msrp->sent[1].second, "second");
  t.msrp->queueResult("t2", "b", "000", "415");
  t.s().processTextMessageTraffic();
  using St = TextFixture::Status;
  EXPECT_EQ(t.statuses(), (std::vector<St>{{"a", 1, 0}, {"b", 0, 4}}));
  EXPECT_FALSE(t.s().hasOutgoingTextMessages());
  EXPECT_TRUE(t.msrp->trafficCallback);  // re-installed
}

// Bytes of an outgoing file from memory.
class MemoryStorage final : public Msrp::BinaryMessage::Storage {
 public:
  explicit MemoryStorage(std::string b) : bytes(std::move(b)) {}
  bool write(int64_t, const void*, int32_t) override { return false; }
  int32_t read(int64_t offset, void* buffer, int32_t length) override {
    if (offset < 0 || offset > int64_t(bytes.size())) return -1;
    const int32_t n = int32_t(std::min<int64_t>(length, int64_t(bytes.size()) - offset));
    std::memcpy(buffer, bytes.data() + offset, size_t(n));
    return n;
  }
  int64_t size() override { return int64_t(bytes.size()); }
  void keep() override {}
  std::string bytes;
};

kivo::auto_ptr<Msrp::BinaryMessage::Sender> fileSender(const char* id, size_t size,
                                                       kivo::shared_ptr<Msrp::BinaryMessage::OutgoingTransfer::Shared>* out = nullptr) {
  kivo::auto_ptr<Msrp::BinaryMessage::MessageInfo> info(new Msrp::BinaryMessage::MessageInfo);
  info->messageId = id;
  info->contentType.parse("image/png");
  info->storage.reset(new MemoryStorage(std::string(size, 'f')));
  auto shared = kivo::make_shared<Msrp::BinaryMessage::OutgoingTransfer::Shared>(std::move(info));
  if (out) *out = shared;
  return kivo::auto_ptr<Msrp::BinaryMessage::Sender>(new Msrp::BinaryMessage::Sender(shared));
}

TEST(SessionText, SendsTransferChunkByChunk) {
  struct Case {
    const char* name;
    std::vector<const char*> codes;  // the result of each chunk in turn
    size_t sent;
    int32_t value, code, state;
  };
  using B = Msrp::BinaryMessage::TransferState;
  const Case cases[] = {
      {"all accepted", {"200", "200", "200"}, 3, 1, 0, B::Finished},
      {"second refused", {"200", "403"}, 2, 0, 4, B::Stopped},
  };
  for (const Case& c : cases) {
    TextFixture t;
    kivo::shared_ptr<Msrp::BinaryMessage::OutgoingTransfer::Shared> shared;
    t.s().queueOutgoingTransfer(fileSender("file", 5000, &shared));
    for (size_t i = 0; i < c.codes.size(); ++i) {
      ASSERT_EQ(t.msrp->sent.size(), i + 1) << c.name;
      t.msrp->queueResult("t" + std::to_string(i + 1), "file", "000", c.codes[i]);
      t.s().processTextMessageTraffic();
    }
    EXPECT_EQ(t.msrp->sent.size(), c.sent) << c.name;
    using St = TextFixture::Status;
    EXPECT_EQ(t.statuses(), (std::vector<St>{{"file", c.value, c.code}})) << c.name;
    EXPECT_EQ(shared->state, c.state) << c.name;
    EXPECT_FALSE(t.s().hasOutgoingTextMessages()) << c.name;
  }
}

// A transport that fails while our offer is prepared goes, and everything
// waiting fails with code 2; one that fails later lets the pending-change
// handling make a new one.
TEST(SessionText, TransportFailure) {
  {
    TextFixture t;
    t.msrp->state_ = M::Connecting;
    t.s().queueOutgoingTextMessage(outgoing("a", "one"));
    t.s().queueOutgoingTransfer(fileSender("f", 10));
    t.s().setState(S::PreparingOurOffer);
    t.msrp->state_ = M::Error;
    t.s().textMessageNetworkStateChanged();
    EXPECT_FALSE(t.s().text.session);
    using St = TextFixture::Status;
    EXPECT_EQ(t.statuses(), (std::vector<St>{{"a", 0, 2}, {"f", 0, 2}}));
  }
  {
    TextFixture t;
    t.msrp->state_ = M::Connecting;
    t.s().queueOutgoingTextMessage(outgoing("a", "one"));
    t.s().textMessageNetworkStateChanged();
    t.msrp->moveTo(M::Error);
    ASSERT_EQ(t.f.msrpCore.made.size(), 1u);  // the queued message wants a transport
    EXPECT_EQ(t.s().text.session.get(), t.f.msrpCore.made[0]);
    EXPECT_EQ(t.s().state(), S::PreparingOurOffer);
    EXPECT_TRUE(t.statuses().empty());
    // Established again: the queued message goes out.
    t.f.msrpCore.made[0]->state_ = M::Established;
    t.s().setState(S::NotInTransaction);
    t.f.msrpCore.made[0]->moveTo(M::Established);
    ASSERT_EQ(t.f.msrpCore.made[0]->sent.size(), 1u);
    EXPECT_EQ(t.f.msrpCore.made[0]->sent[0].second, "one");
  }
}

// Another path from the relay asks for a new offer.
TEST(SessionText, PathChangeForcesAnOffer) {
  SessionFixture f({}, S::Media::Audio | S::Media::TextMessage);
  kivo::auto_ptr<Rtp::Private::IMsrpSession> made = f.session->textMessageCreateTransport();
  ASSERT_TRUE(made);
  auto* fake = static_cast<FakeMsrpSession*>(made.get());
  EXPECT_EQ(fake->acceptTypes.size(), size_t(f.session->settings().Msrp.ContentTypes.size()));
  f.session->text.session = std::move(made);
  f.session->setState(S::NotInTransaction);
  fake->state_ = M::Ready;
  fake->runChange();
  EXPECT_EQ(f.session->state(), S::PreparingOurOffer);
  EXPECT_TRUE(fake->changeMessage);  // installed again
}

// The accepted message line starts the transport on the peer's path: we
// listen when we answered, connect when we offered; the same path again
// changes nothing.
TEST(SessionText, StreamStartsOnThePeersPath) {
  struct Case {
    int32_t stateBefore;
    int32_t answeredByUs;
    bool samePath;
    const char* call;  // "" for none
  };
  const Case cases[] = {
      {M::Ready, 1, false, "listen"},       {M::Ready, 0, false, "connect"},
      {M::Ready, 0, true, "connect"},       {M::Established, 0, true, ""},
      {M::Established, 1, false, "listen"}, {M::Initializing, 0, false, ""},
      {M::Error, 1, false, ""},
  };
  for (const Case& c : cases) {
    TextFixture t;
    t.msrp->state_ = c.stateBefore;
    t.msrp->peer.push_back(kivo::string("msrp://198.51.100.1:2855/old;tcp"));
    kivo::auto_ptr<S::MessageStream::Info> info(new S::MessageStream::Info);
    info->answeredByUs = c.answeredByUs;
    info->theirPath.push_back(kivo::string(c.samePath ? "msrp://198.51.100.1:2855/old;tcp" : "msrp://198.51.100.1:2855/new;tcp"));
    t.s().updateTextMessageStream(std::move(info));
    const std::vector<std::string> want = *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{};
    EXPECT_EQ(t.msrp->calls, want) << c.stateBefore << " " << c.answeredByUs;
    EXPECT_TRUE(t.s().text.info);
  }
}

// Without a message line in the result the stream stops: what waits fails
// with code 2 and partly received messages are delivered as they are.
TEST(SessionText, StopFailsOutgoingAndFlushesIncoming) {
  TextFixture t;
  t.msrp->state_ = M::Connecting;
  t.s().queueOutgoingTextMessage(outgoing("a", "one"));
  t.deliver(chunk("in1", "par", 0, 10, Continuation::More));
  t.deliver(chunk("in2", "tia", 0, 10, Continuation::More));
  t.s().applyNegotiatedStreams(nullptr, nullptr, nullptr);
  using St = TextFixture::Status;
  EXPECT_EQ(t.statuses(), (std::vector<St>{{"a", 0, 2}}));
  const std::vector<Received> got = t.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "in2");  // last first
  EXPECT_FALSE(got[0].complete);
  EXPECT_EQ(t.s().partlyReceivedTextMessages(), 0);
}

}  // namespace
}  // namespace rtp_session_test
