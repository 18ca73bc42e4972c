// The stanza reader: recorded streams in pieces of several sizes, the
// notifications, malformed input and the limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XmppCommon.h"
#include "XmppStream.h"
#include "http_support.h"
#include "kivo_message.h"
#include "kivo_net_connection2.h"
#include "kivo_xml_parser.h"

using kivo::string_ref;
using kivo::xml::tree;

namespace {

const char* const Header =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='s1' from='example.com' version='1.0' xml:lang='en'>";

struct Fed {
  std::vector<std::string> stanzas;
  bool ended = false;
};

// Feeds the text in pieces of `step` bytes and takes every stanza as soon
// as it is queued.
Fed feedAll(const std::string& text, size_t step) {
  Xmpp::Stream s(nullptr, kivo::shared_ptr<kivo::message::dispatcher>(), "test");
  Fed out;
  for (size_t at = 0; at < text.size(); at += step) {
    s.feed(string_ref(text.data() + at, int32_t(std::min(step, text.size() - at))));
    while (s.queued() > 0) {
      tree t;
      s.read(t);
      out.stanzas.emplace_back(tree::to_string(t).view());
    }
    if (s.readEnded()) break;
  }
  out.ended = s.readEnded();
  return out;
}

struct StreamCase {
  const char* name;
  std::string body;  // after the header
  std::vector<std::string> stanzas;
  bool ended;
};

const StreamCase StreamCases[] = {
    {"login features",
     "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
     "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
     "<mechanism>DIGEST-MD5</mechanism></mechanisms></stream:features>",
     {"<stream:features><xmpp-tls:starttls xmlns:xmpp-tls=\"urn:ietf:params:xml:ns:xmpp-tls\"><xmpp-tls:required/>"
      "</xmpp-tls:starttls><xmpp-sasl:mechanisms xmlns:xmpp-sasl=\"urn:ietf:params:xml:ns:xmpp-sasl\">"
      "<xmpp-sasl:mechanism>PLAIN</xmpp-sasl:mechanism><xmpp-sasl:mechanism>DIGEST-MD5</xmpp-sasl:mechanism>"
      "</xmpp-sasl:mechanisms></stream:features>"},
     false},
    {"keep-alives and trimming",
     " \n \t<message id='a'><body>\n  hello   world \n</body></message>\n \n ",
     {"<message id=\"a\"><body>hello   world</body></message>"},
     false},
    {"two stanzas and the end of the stream",
     "<presence/><iq type='result' id='1'/></stream:stream>",
     {"<presence/>", "<iq id=\"1\" type=\"result\"/>"},
     true},
    {"stanza declaring jabber:client itself",
     "<iq xmlns='jabber:client' id='2'><query xmlns='jabber:iq:roster'/></iq>",
     {"<jabber-client:iq id=\"2\" xmlns:jabber-client=\"jabber:client\"><roster:query xmlns:roster=\"jabber:iq:roster\"/>"
      "</jabber-client:iq>"},
     false},
    {"namespace outside the table",
     "<iq id='3'><query xmlns='jabber:iq:version'/></iq>",
     {"<iq id=\"3\"><jabber:iq:version:query/></iq>"},
     false},
    {"own prefix renamed",
     "<iq id='4'><j:jingle xmlns:j='urn:xmpp:jingle:1' action='session-info'/></iq>",
     {"<iq id=\"4\"><jin:jingle action=\"session-info\" xmlns:jin=\"urn:xmpp:jingle:1\"/></iq>"},
     false},
    {"mismatched end tag", "<presence/><message><body>x</message></body>", {"<presence/>"}, true},
    {"stray end tag after a stanza", "<presence/></message><presence/>", {"<presence/>"}, true},
    {"entities and CDATA", "<message><body>a &amp; b <![CDATA[<c>]]></body></message>",
     {"<message><body>a &amp; b &lt;c&gt;</body></message>"}, false},
};

TEST(XmppStream, RecordedStreamsInPiecesOfAnySize) {
  for (const auto& c : StreamCases)
    for (size_t step : {size_t(1), size_t(7), size_t(512), size_t(1) << 20}) {
      const Fed f = feedAll(std::string(Header) + c.body, step);
      EXPECT_EQ(f.stanzas, c.stanzas) << c.name << ", pieces of " << step;
      EXPECT_EQ(f.ended, c.ended) << c.name << ", pieces of " << step;
    }
}

TEST(XmppStream, StanzaSizeLimit) {
  const std::string open = std::string(Header) + "<message><body>";
  const std::string close = "</body></message><presence/>";
  struct Case {
    size_t bodyBytes;
    size_t stanzas;
    bool ended;
  } cases[] = {
      {1000, 2, false},
      {Xmpp::Stream::MaxStanzaBytes - 200, 2, false},
      {Xmpp::Stream::MaxStanzaBytes + 1, 0, true},
  };
  for (const auto& c : cases) {
    const Fed f = feedAll(open + std::string(c.bodyBytes, 'x') + close, 512);
    EXPECT_EQ(f.stanzas.size(), c.stanzas) << c.bodyBytes;
    EXPECT_EQ(f.ended, c.ended) << c.bodyBytes;
  }
  // Attributes count as well.
  const Fed f = feedAll(std::string(Header) + "<message a='" + std::string(Xmpp::Stream::MaxStanzaBytes, 'y') + "'/>", 512);
  EXPECT_TRUE(f.stanzas.empty());
  EXPECT_TRUE(f.ended);
}

// Notifications on a loop: one stanza per message, the stream's end after
// the last stanza was taken.
TEST(XmppStream, NotificationsDeliverOneStanzaPerMessage) {
  http_test::comm_fixture t;
  Xmpp::Stream s(nullptr, t.comm.dispatcher(), "test");
  std::vector<std::string> got;
  bool closed = false;
  std::function<void()> onStanza = [&] {
    tree stanza;
    s.read(stanza);
    got.emplace_back(tree::to_string(stanza).view());
    s.setStanzaAvailable(kivo::make_fun_message(KIVO_HERE, onStanza));
  };
  s.setStanzaAvailable(kivo::make_fun_message(KIVO_HERE, onStanza));
  s.setStreamClosed(kivo::make_fun_message(KIVO_HERE, [&] { closed = true; }));
  s.feed(std::string(Header) + "<presence/><message/>");
  EXPECT_TRUE(got.empty());  // posted, not called
  ASSERT_TRUE(http_test::pump_until([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"<presence/>", "<message/>"}));
  EXPECT_FALSE(closed);
  s.feed("<iq/></stream:stream>");
  ASSERT_TRUE(http_test::pump_until([&] { return closed; }));
  EXPECT_EQ(got.size(), 3u);

  // After a reset the stream is new: nothing queued, nothing posted, the
  // next header starts over.
  s.reset();
  EXPECT_FALSE(s.readEnded());
  EXPECT_EQ(s.queued(), 0);
  EXPECT_TRUE(s.feed(std::string(Header) + "<presence/>"));
  EXPECT_EQ(s.queued(), 1);
}

TEST(XmppStream, NothingWrittenAfterClose) {
  http_test::comm_fixture t;
  Xmpp::Stream s(nullptr, t.comm.dispatcher(), "test");
  EXPECT_FALSE(s.writeClosed());
  s.close();
  EXPECT_TRUE(s.writeClosed());
  s.reset();
  EXPECT_FALSE(s.writeClosed());
}

// A burst of stanzas larger than the queue bound: reading pauses with the
// queue full and resumes as stanzas are taken; none is lost.
TEST(XmppStream, ReadingPausesWhileTheQueueIsFull) {
  if (!http_test::have_tool("python3")) GTEST_SKIP() << "python3 missing";
  const int total = 1000;
  const uint16_t port = http_test::free_port();
  http_test::child server("exec python3 " SOFTPHONE_TEST_DATA_DIR "/xmpp_script_server.py " + std::to_string(port) +
                          " flood:" + std::to_string(total) + " /dev/null");
  ASSERT_TRUE(http_test::wait_for_port(port));
  http_test::comm_fixture t;
  kivo::network::connection2 c(t.comm, 1);
  Xmpp::Stream s(&c, t.comm.dispatcher(), "test");
  c.set_state_callback(kivo::callback<void(int)>([&](int) {}));
  c.connect(kivo::network::address(), kivo::network::address::from_string(("127.0.0.1:" + std::to_string(port)).c_str()),
            kivo::network::stream_socket_options{});
  ASSERT_TRUE(http_test::pump_until([&] { return c.current_state() == kivo::network::connection2::state::connected; }));
  s.startReading();
  ASSERT_TRUE(http_test::pump_until([&] { return s.readingPaused(); }));
  EXPECT_GE(s.queued(), Xmpp::Stream::MaxQueuedStanzas);
  EXPECT_LT(s.queued(), Xmpp::Stream::MaxQueuedStanzas + Xmpp::Stream::ReadSize / 10);
  int next = 0;
  bool inOrder = true;
  ASSERT_TRUE(http_test::pump_until([&] {
    while (s.queued() > 0) {
      tree m;
      s.read(m);
      inOrder = inOrder && m.attributes["id"].value.view() == "m" + std::to_string(next);
      ++next;
    }
    return next == total;
  }));
  EXPECT_TRUE(inOrder);
  c.close();
}

TEST(XmppStream, ReadLogMasksSecrets) {
  tree t;
  ASSERT_TRUE(kivo::xml::parse(t, "<iq><jin:jingle><jin:content>"
                                  "<rtp:description><rtp:encryption><rtp:crypto key-params='inline:SECRET1' tag='1'/>"
                                  "</rtp:encryption></rtp:description>"
                                  "<iudp:transport pwd='SECRET2' ufrag='u'><iudp:candidate password='SECRET3' port='1'/>"
                                  "</iudp:transport></jin:content></jin:jingle><auth>SECRET4</auth></iq>"));
  Xmpp::maskSecrets(t);
  const std::string text(tree::to_string(t).view());
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("ufrag=\"u\""), std::string::npos);
  EXPECT_NE(text.find("tag=\"1\""), std::string::npos);
}

}  // namespace
