#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "kivo_protocol_xml_stream.h"
#include "platform/message_window.h"

namespace ki = kivo::incident;
namespace xs = kivo::protocol::xml_stream;

namespace {

std::string xs_str(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }
std::string bytes(const kivo::array<uint8_t>& a) { return std::string(reinterpret_cast<const char*>(a.data()), size_t(a.size())); }
kivo::bytes_ref xs_bytes(const std::string& s) { return kivo::bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())); }

// Keeps the log entries of the processors.
class log_recorder : public ki::consumer {
 public:
  log_recorder()
      : ki::consumer(kivo::string("xml stream test"), kivo::make_shared<const ki::filter>([](const ki::filter_input& in) -> ki::filter_result {
          const bool busy = in.code.value == ki::general::busy_code && in.code.domain == &ki::general::domain();
          return busy ? ki::filter_result(0) : ki::filter_result(ki::wants_dispatch);
        })) {}
  void consume(const kivo::shared_ptr<const ki::entry>& e) override { entries.push_back(e); }

  void drain() {
    platform::pump_run_until([] { return platform::pending_window_messages() == 0 && ki::hidden::waiting() == 0; }, 2000);
    platform::pump_run_for(20);
  }
  // The entries whose message contains the text.
  std::vector<kivo::shared_ptr<const ki::entry>> with(const std::string& text) {
    drain();
    std::vector<kivo::shared_ptr<const ki::entry>> out;
    for (const auto& e : entries)
      if (std::string(e->message.view()).find(text) != std::string::npos) out.push_back(e);
    return out;
  }
  static std::string field(const kivo::shared_ptr<const ki::entry>& e, const char* name) {
    const kivo::stable_string* v = e->find_field(name);
    return v ? std::string(v->view()) : std::string("(absent)");
  }

  std::vector<kivo::shared_ptr<const ki::entry>> entries;
};

class flag_message : public kivo::message {
 public:
  explicit flag_message(int& count) : kivo::message(KIVO_HERE), count_(count) {}
  void handle() override { ++count_; }

 private:
  int& count_;
};

// A processor with its application queue and the socket's outgoing queue.
class XmlStream : public ::testing::Test {
 protected:
  void SetUp() override {
    p.application_incoming = &incoming;
    incoming.changed = [this] { ++incoming_calls; };
    p.transport_outgoing = &wire;
    wire.changed = [this] { ++wire_calls; };
    p.state_changed.set(kivo::auto_ptr<kivo::message>(new flag_message(state_changes)));
  }

  void feed(const std::string& b) {
    p.transport_incoming.data.append(xs_bytes(b));
    p.transport_incoming.changed();
  }
  void feed_bytewise(const std::string& b) {
    for (char c : b) feed(std::string(1, c));
  }
  std::vector<xs::message> received() {
    std::vector<xs::message> out;
    while (!incoming.empty()) out.push_back(incoming.take());
    return out;
  }
  void send(xs::message m) {
    p.application_outgoing.push(std::move(m));
    p.application_outgoing.changed();
  }
  // The reason of the one protocol error logged, and the entry.
  std::string error_reason(kivo::shared_ptr<const ki::entry>* entry = nullptr) {
    auto errors = log.with("Protocol error.");
    if (errors.size() != 1) return "(" + std::to_string(errors.size()) + " errors)";
    if (entry) *entry = errors[0];
    return log_recorder::field(errors[0], "Reason");
  }

  kivo::message_loop loop;
  log_recorder log;
  xs::processor p{"Corvel[1]"};
  xs::message_queue incoming;
  kivo::protocol::byte_queue wire;
  int incoming_calls = 0, wire_calls = 0, state_changes = 0;
};

// A document of exactly n bytes: <R attrs><t>filler</t></R>.
std::string document_of_size(size_t n, const std::string& attributes = "") {
  const std::string head = "<R" + attributes + "><t>", tail = "</t></R>";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

const std::string notify =
    "<Request Method=\"Notify\" Id=\"7\" ContentLength=\"5\">root text<Item a=\"1\" b='&lt;&amp;'>\n  two  words \n"
    "<Sub/></Item></Request>hello";
const std::string ping = "\r\n<?xml version=\"1.0\"?><!-- c --><Request Method=\"Ping\" Id=\"8\"/>";

TEST_F(XmlStream, SplitReadsGiveTheSameMessages) {
  feed(notify + ping);
  auto whole = received();
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(incoming_calls, 1);  // both in one invocation
  feed_bytewise(notify + ping);
  auto single = received();
  ASSERT_EQ(single.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(whole[i].document.equals(single[i].document)) << i;
    EXPECT_EQ(bytes(whole[i].content), bytes(single[i].content));
  }
  const xs::message& m = whole[0];
  EXPECT_EQ(bytes(m.content), "hello");
  // ContentLength never reaches the application; text directly in the root
  // is dropped; an element's text loses only its outer white space.
  EXPECT_EQ(xs_str(kivo::xml::tree::to_string(m.document).ref()),
            "<Request Method=\"Notify\" Id=\"7\"><Item a=\"1\" b=\"&lt;&amp;\">two  words<Sub/></Item></Request>");
  EXPECT_EQ(xs_str(kivo::xml::tree::to_string(whole[1].document).ref()), "<Request Method=\"Ping\" Id=\"8\"/>");
  EXPECT_TRUE(whole[1].content.empty());
  EXPECT_EQ(p.current_state(), xs::processor::ready);
  EXPECT_TRUE(p.transport_incoming.data.empty());
}

TEST_F(XmlStream, ContentWaitsUntilComplete) {
  feed("<A ContentLength=\"3\"/>a");
  EXPECT_TRUE(received().empty());
  feed("b");
  EXPECT_TRUE(received().empty());
  feed("c<B ContentLength=\"0\"/><C/><D ContentLength=\"-0\"/>");
  auto got = received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(bytes(got[0].content), "abc");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(got[i].content.empty());
    EXPECT_EQ(got[i].document.attributes.count(), 0);
  }
  // Content is never parsed, whatever it holds.
  feed("<E ContentLength=\"4\"/></x<<F/>");
  got = received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(bytes(got[0].content), "</x<");
  EXPECT_EQ(xs_str(got[1].document.name.ref()), "F");
}

TEST_F(XmlStream, InvalidContentLengths) {
  for (const char* value : {"-1", "5x", "abc", "", " 5", "2147483648", "0x10"}) {
    xs::processor q("Corvel[2]");
    xs::message_queue in;
    q.application_incoming = &in;
    const std::string doc = std::string("<Good/><A ContentLength=\"") + value + "\"/>xyz";
    q.transport_incoming.data.append(xs_bytes(doc));
    q.transport_incoming.changed();
    EXPECT_EQ(q.current_state(), xs::processor::error) << value;
    EXPECT_EQ(in.count(), 1) << value;  // the message before is delivered
  }
  log.drain();
  log.entries.clear();
  const std::string doc = "<A ContentLength=\"12a\"/>";
  feed(doc + std::string(300, 'z'));
  kivo::shared_ptr<const ki::entry> e;
  ASSERT_EQ(error_reason(&e), "Invalid content length value.");
  EXPECT_EQ(e->severity, ki::error_severity);
  EXPECT_EQ(log_recorder::field(e, "State"), "Ready");
  // The first 256 buffered bytes follow in their printable form.
  EXPECT_EQ(std::string(e->attachment.view()), doc + std::string(256 - doc.size(), 'z'));
  EXPECT_EQ(xs_str(e->correlation_id.ref()).rfind("Corvel[1]XmlStream[", 0), 0u);
}

TEST_F(XmlStream, SizeLimits) {
  const int32_t limit = xs::processor::max_message_size;
  struct {
    std::string bytes;
    const char* reason;  // nullptr: accepted
    const char* content_length;
  } cases[] = {
      {document_of_size(limit), nullptr, nullptr},
      {document_of_size(limit + 1), "Message too large.", nullptr},
      {document_of_size(limit + 100000), "Message too large.", nullptr},
      // Bytes between messages count towards the next one.
      {"\r\n" + document_of_size(limit - 2), nullptr, nullptr},
      {"\r\n" + document_of_size(limit - 1), "Message too large.", nullptr},
      {document_of_size(1048000, " ContentLength=\"576\"") + std::string(576, 'c'), nullptr, nullptr},
      {document_of_size(1048000, " ContentLength=\"577\"") + std::string(577, 'c'), "Message too large.", "577"},
      {document_of_size(100, " ContentLength=\"2147483647\""), "Message too large.", "2147483647"},
  };
  for (const auto& c : cases) {
    log.entries.clear();
    xs::processor q("Corvel[3]");
    xs::message_queue in;
    q.application_incoming = &in;
    // In pieces of 1500 bytes, as from a socket.
    for (size_t at = 0; at < c.bytes.size(); at += 1500) {
      q.transport_incoming.data.append(xs_bytes(c.bytes.substr(at, 1500)));
      q.transport_incoming.changed();
    }
    const size_t n = c.bytes.size();
    if (!c.reason) {
      EXPECT_EQ(q.current_state(), xs::processor::ready) << n;
      EXPECT_EQ(in.count(), 1) << n;
      continue;
    }
    EXPECT_EQ(q.current_state(), xs::processor::error) << n;
    EXPECT_EQ(in.count(), 0) << n;
    auto errors = log.with("Protocol error.");
    ASSERT_EQ(errors.size(), 1u) << n;
    EXPECT_EQ(log_recorder::field(errors[0], "Reason"), c.reason) << n;
    if (c.content_length) {
      EXPECT_EQ(errors[0]->severity, ki::error_severity);
      EXPECT_EQ(log_recorder::field(errors[0], "Content Length"), c.content_length);
      EXPECT_EQ(log_recorder::field(errors[0], "Message Size"), std::to_string(n - (c.bytes.size() - c.bytes.find("</R>") - 4)));
    } else {
      EXPECT_EQ(errors[0]->severity, ki::debug_severity);
      EXPECT_EQ(std::stoll(log_recorder::field(errors[0], "Message Size")), int64_t(limit) + 1);
    }
    // An excerpt of what is buffered, 256 bytes at most.
    EXPECT_GT(errors[0]->attachment.length(), 0);
    EXPECT_LE(errors[0]->attachment.length(), 256);
  }
}

// Elements nested n deep, closed or left open.
std::string nested(int n, bool closed) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<e>";
  for (int i = 0; closed && i < n; ++i) s += "</e>";
  return s;
}

TEST_F(XmlStream, MalformedDocuments) {
  struct {
    std::string bytes;
    bool error;
  } cases[] = {
      {"<a><b></c></a>", true},
      {"< a/>", true},
      {"<a x=1/>", true},
      {"<a>&#0;</a>", true},
      {nested(512, true), false},
      {nested(513, true), true},
      {nested(513, false), true},
      {"garbage before <a/>", false},
  };
  for (const auto& c : cases) {
    log.entries.clear();
    xs::processor q("Corvel[4]");
    xs::message_queue in;
    int changes = 0;
    q.application_incoming = &in;
    q.state_changed.set(kivo::auto_ptr<kivo::message>(new flag_message(changes)));
    q.transport_incoming.data.append(xs_bytes(c.bytes));
    q.transport_incoming.changed();
    EXPECT_EQ(q.current_state() == xs::processor::error, c.error) << c.bytes.substr(0, 40);
    log.drain();
    EXPECT_EQ(changes, c.error ? 1 : 0);
    if (c.error) {
      auto errors = log.with("Protocol error.");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(log_recorder::field(errors[0], "Reason"), "Invalid XML stanza.");
    } else {
      EXPECT_EQ(in.count(), 1);
    }
  }
}

TEST_F(XmlStream, BytesAfterAnErrorAreDiscarded) {
  feed("<ok/><a></b>");
  EXPECT_EQ(p.current_state(), xs::processor::error);
  ASSERT_EQ(received().size(), 1u);  // delivered before the error, not affected
  EXPECT_EQ(error_reason(), "Invalid XML stanza.");
  log.drain();
  EXPECT_EQ(state_changes, 1);
  const int calls = incoming_calls;
  feed("<c/><d/>");
  EXPECT_TRUE(received().empty());
  EXPECT_TRUE(p.transport_incoming.data.empty());
  EXPECT_EQ(incoming_calls, calls);
  auto discarded = log.with("Discarding");
  ASSERT_EQ(discarded.size(), 1u);
  // The failed message's bytes were still buffered.
  EXPECT_NE(std::string(discarded[0]->message.view()).find("Discarding 15 incoming bytes."), std::string::npos);
  EXPECT_EQ(log_recorder::field(discarded[0], "State"), "Error");
  // The end of the stream still reaches the application.
  p.transport_incoming.finished = true;
  p.transport_incoming.changed();
  EXPECT_TRUE(incoming.finished);
  EXPECT_EQ(incoming_calls, calls + 1);
  // A second error does not post again.
  p.set_state_error(KIVO_HERE);
  log.drain();
  EXPECT_EQ(state_changes, 1);
}

TEST_F(XmlStream, EndOfStreamReachesTheApplication) {
  feed("<a");
  EXPECT_EQ(incoming_calls, 0);
  p.transport_incoming.finished = true;
  p.transport_incoming.changed();
  EXPECT_TRUE(incoming.finished);
  EXPECT_EQ(incoming_calls, 1);
}

TEST_F(XmlStream, SendingSetsOrRemovesContentLength) {
  xs::message m;
  m.document = kivo::xml::tree("Request");
  m.document.attributes.set("Method", "Notify");
  m.document.attributes.set("Id", "1");
  m.content.append(xs_bytes("bin\x01"));
  send(std::move(m));
  EXPECT_EQ(bytes(wire.data), "<Request Method=\"Notify\" Id=\"1\" ContentLength=\"4\"/>bin\x01");
  EXPECT_EQ(wire_calls, 1);
  wire.data.clear();

  // An existing ContentLength is replaced in place, or removed without content.
  xs::message a, b;
  a.document = kivo::xml::tree("A");
  a.document.attributes.set("ContentLength", "99");
  a.document.attributes.set("X", "a'b\"c<&>");
  a.content.append(xs_bytes("12"));
  b.document = kivo::xml::tree("B");
  b.document.attributes.set("ContentLength", "99");
  b.document.add("Child", "text");
  p.application_outgoing.push(std::move(a));
  p.application_outgoing.push(std::move(b));
  p.application_outgoing.push(xs::message());  // an empty document writes nothing
  p.application_outgoing.changed();
  EXPECT_EQ(bytes(wire.data),
            "<A ContentLength=\"2\" X=\"a&apos;b&quot;c&lt;&amp;&gt;\"/>12<B><Child>text</Child></B>");
  EXPECT_EQ(wire_calls, 2);
  EXPECT_TRUE(p.application_outgoing.empty());

  // Nothing to write and not finished: the socket is not bothered.
  p.application_outgoing.changed();
  EXPECT_EQ(wire_calls, 2);
  p.application_outgoing.finished = true;
  p.application_outgoing.changed();
  EXPECT_TRUE(wire.finished);
  EXPECT_EQ(wire_calls, 3);
}

TEST_F(XmlStream, SentMessagesReadBackTheSame) {
  xs::processor receiver("Corvel[5]");
  xs::message_queue in;
  receiver.application_incoming = &in;
  wire.changed = [&] {
    receiver.transport_incoming.data.append(wire.data.ref());
    wire.data.clear();
    receiver.transport_incoming.changed();
  };
  std::vector<xs::message> sent;
  for (int i = 0; i < 5; ++i) {
    xs::message m;
    m.document = kivo::xml::tree("Response");
    m.document.attributes.set("Code", "200");
    m.document.attributes.set("Phrase", "a & b <c> \"d\" 'e'");
    m.document.add("Child", " inner  text");
    for (int k = 0; k < i * 300; ++k) m.content.push_back(uint8_t(k));
    sent.push_back(m);
    p.application_outgoing.push(std::move(m));
  }
  p.application_outgoing.changed();
  ASSERT_EQ(in.count(), 5);
  for (auto& s : sent) {
    xs::message r = in.take();
    s.document.find("Child")->data = kivo::intern(kivo::string_ref("inner  text"));
    EXPECT_TRUE(r.document.equals(s.document)) << xs_str(kivo::xml::tree::to_string(r.document).ref());
    EXPECT_EQ(bytes(r.content), bytes(s.content));
  }
}

TEST_F(XmlStream, LogsMaskTokensAndShowContentPrintably) {
  xs::message m;
  m.document = kivo::xml::tree("Request");
  m.document.attributes.set("Method", "Register");
  m.document.attributes.set("SsoToken", "sso-secret-value");
  m.content.append(xs_bytes("line one\x02"));
  send(std::move(m));
  // The wire carries the token; the log does not.
  EXPECT_NE(bytes(wire.data).find("sso-secret-value"), std::string::npos);
  feed("<Response Code=\"200\" DeviceToken=\"device-secret\" ContentLength=\"3\">"
       "<Inner apiToken=\"nested-secret\"/></Response>a\x01z");
  auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(xs_str(got[0].document.attributes["DeviceToken"].value.ref()), "device-secret");
  auto sent_entries = log.with("application_outgoing_to_transport");
  auto received_entries = log.with("Received message.");
  ASSERT_EQ(sent_entries.size(), 1u);
  ASSERT_EQ(received_entries.size(), 1u);
  const std::string out_form(sent_entries[0]->attachment.view()), in_form(received_entries[0]->attachment.view());
  EXPECT_EQ(out_form.find("sso-secret-value"), std::string::npos);
  EXPECT_NE(out_form.find("SsoToken=\"********\""), std::string::npos);
  EXPECT_NE(out_form.find("line one<002>\n"), std::string::npos);
  EXPECT_EQ(in_form.find("secret"), std::string::npos);
  EXPECT_NE(in_form.find("DeviceToken=\"********\""), std::string::npos);
  EXPECT_NE(in_form.find("6101"), std::string::npos);  // three bytes, two unprintable: hexadecimal
  EXPECT_EQ(log_recorder::field(received_entries[0], "Message Size"), std::to_string(
      std::string("<Response Code=\"200\" DeviceToken=\"device-secret\" ContentLength=\"3\"><Inner apiToken=\"nested-secret\"/></Response>").size() + 3));
}

TEST(XmlStreamQueue, KeepsOrderThroughGrowthAndCounterWrap) {
  for (uint32_t start : {0u, 0xFFFFFFF0u, 0xFFFFFFFEu}) {
    xs::message_queue q;
    // Give the ring three slots first.
    for (int i = 0; i < 3; ++i) q.push(xs::message());
    while (!q.empty()) q.take();
    q.set_counters_for_test(start);
    int next_in = 0, next_out = 0;
    auto push = [&] {
      xs::message m;
      m.document = kivo::xml::tree(kivo::string_ref(std::to_string(next_in++).c_str()));
      q.push(std::move(m));
    };
    auto take = [&] {
      xs::message m = q.take();
      EXPECT_EQ(xs_str(m.document.name.ref()), std::to_string(next_out++)) << start;
    };
    // Interleaved pushes and takes, with the ring full at times.
    for (int round = 0; round < 40; ++round) {
      for (int k = 0; k < round % 7 + 1; ++k) push();
      for (int k = 0; k < round % 5 + 1 && !q.empty(); ++k) take();
      EXPECT_EQ(q.count(), next_in - next_out);
    }
    while (!q.empty()) take();
    EXPECT_EQ(next_out, next_in);
  }
}

}  // namespace
