// Whole messages: incremental parsing in both framings, the bounds, the
// writer, the response and ACK builders, log masking, and the SIP domains
// and bookkeeping records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_convert.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_str.h"
#include "sip_tree_text.h"

namespace sip = kivo::network::sip;
namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

using namespace sip_tree_text;
kivo::string_ref sref(const std::string& t) { return kivo::string_ref(t.data(), int32_t(t.size())); }

const char kInvite[] =
    "INVITE sip:bob@biloxi.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK77;rport\r\n"
    "Via: SIP/2.0/TCP 192.0.2.7;branch=z9hG4bK12\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@biloxi.com>\r\n"
    "From: Alice <sip:alice@atlanta.com>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Contact: <sip:alice@pc33.atlanta.com>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "v=0\n";

const char kOptions[] =
    "OPTIONS sip:h SIP/2.0\r\n"
    "Via: SIP/2.0/TCP h;branch=z9hG4bK2\r\n"
    "Call-ID: o1\r\n"
    "CSeq: 1 OPTIONS\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

std::vector<kivo::auto_ptr<msg::received_message>> drain(msg::received_queue& q) {
  std::vector<kivo::auto_ptr<msg::received_message>> r;
  while (!q.empty()) r.push_back(q.pop());
  return r;
}

std::string wire(const tree& t) {
  kivo::string out;
  msg::writer_options o;
  msg::write_message(out, t, &o);
  return s(out);
}

}  // namespace

TEST(SipMessageParser, ParsesTheExampleTree) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  ASSERT_TRUE(p.feed(q, kInvite));
  auto m = drain(q);
  ASSERT_EQ(m.size(), 1u);
  const tree& t = *m[0]->tree;
  EXPECT_EQ(s(t.name), "Request");
  EXPECT_EQ(attr(t, "method"), "INVITE");
  EXPECT_EQ(attr(t, "uri"), "sip:bob@biloxi.com");
  EXPECT_EQ(attr(t, "version"), "SIP/2.0");
  const tree& h = t["Headers"];
  ASSERT_EQ(h["Via-List"].child_count(), 2);
  EXPECT_EQ(attr(h["Via-List"].child(0)["Params"], "branch"), "z9hG4bK77");
  EXPECT_EQ(attr(h["From"], "display-name"), "Alice");
  EXPECT_EQ(attr(h["From"]["Params"], "tag"), "1928301774");
  EXPECT_EQ(s(h["Call-ID"].data), "a84b4c76e66710@pc33.atlanta.com");
  EXPECT_EQ(s(h["CSeq"].data), "314159");
  EXPECT_EQ(attr(h["Content-Type"], "type"), "application/sdp");
  EXPECT_EQ(s(t["Body"].data), "v=0\n");
}

TEST(SipMessageParser, SplitAtEveryByteGivesTheSameTree) {
  for (msg::framing f : {msg::framing::stream, msg::framing::datagram}) {
    msg::parser whole(f);
    msg::received_queue q;
    ASSERT_TRUE(whole.feed(q, kInvite));
    auto ref_msgs = drain(q);
    ASSERT_EQ(ref_msgs.size(), 1u);
    const std::string text = kInvite;
    for (size_t cut = 1; cut < text.size(); ++cut) {
      msg::parser p(f);
      ASSERT_TRUE(p.feed(q, sref(text.substr(0, cut))));
      ASSERT_TRUE(p.feed(q, sref(text.substr(cut))));
      auto got = drain(q);
      ASSERT_EQ(got.size(), 1u) << cut;
      ASSERT_TRUE(got[0]->tree);
      EXPECT_TRUE(*got[0]->tree == *ref_msgs[0]->tree) << cut;
    }
  }
}

TEST(SipMessageParser, StreamFraming) {
  // Two messages in one read; keep-alive CR LFs before the start line.
  msg::parser p(msg::framing::stream);
  msg::received_queue q;
  const std::string two = std::string("\r\n\r\n") + kInvite + kOptions;
  ASSERT_TRUE(p.feed(q, sref(two)));
  auto m = drain(q);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(attr(*m[0]->tree, "method"), "INVITE");
  EXPECT_EQ(attr(*m[1]->tree, "method"), "OPTIONS");
  EXPECT_EQ(s((*m[1]->tree)["Body"].data), "");

  // Without Content-Length a stream message has an empty body: the next
  // message in the same read is a message, not a body.
  const std::string no_length = "INVITE sip:h SIP/2.0\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n\r\n" + std::string(kOptions);
  msg::parser s2(msg::framing::stream);
  ASSERT_TRUE(s2.feed(q, sref(no_length)));
  m = drain(q);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(s((*m[0]->tree)["Body"].data), "");
  EXPECT_EQ(attr(*m[1]->tree, "method"), "OPTIONS");

  // A datagram keeps "the body is the rest".
  msg::parser d(msg::framing::datagram);
  ASSERT_TRUE(d.feed(q, sref(no_length)));
  m = drain(q);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(s((*m[0]->tree)["Body"].data), kOptions);
}

TEST(SipMessageParser, LinesContinuationsAndOddHeaders) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  const std::string text =
      "   OPTIONS sip:h SIP/2.0\r\n"
      "Subject: first\r\n"
      "  second\r\n"
      "NoColonHere\r\n"
      "CSeq: 12\r\n"
      "X-Quote: \"open\r\n"
      "Content-Length: 0\r\n\r\n";
  ASSERT_TRUE(p.feed(q, sref(text)));
  auto m = drain(q);
  ASSERT_EQ(m.size(), 1u);
  const tree& t = *m[0]->tree;
  EXPECT_EQ(attr(t, "method"), "OPTIONS");
  EXPECT_EQ(s(t["Headers"]["Subject"].data), "first  second");
  EXPECT_EQ(t["Headers"].find("CSeq"), nullptr);  // refused, logged, message still delivered
  EXPECT_EQ(s(t["Headers"]["X-Quote"].data), "\"open");
  EXPECT_EQ(t["Headers"].find("NoColonHere"), nullptr);
}

TEST(SipMessageParser, StartLines) {
  const struct {
    const char* line;
    bool ok;
    const char* a;  // method or code
    const char* b;  // uri or phrase
    const char* c;  // version
  } cases[] = {
      {"SIP/2.0 200 OK", true, "200", "OK", "SIP/2.0"},
      {"SIP/2.0 404 Not%20Found", true, "404", "Not Found", "SIP/2.0"},
      {"SIP/2.0 200", false, "", "", ""},
      {"SIP/2.0 20 OK", false, "", "", ""},
      {"SIP/2.0 2000 OK", false, "", "", ""},
      {"SIPX 200 OK", false, "", "", ""},
      {"INVITE sip:a ", true, "INVITE", "sip:a", ""},
      {"INVITE sip:a", false, "", "", ""},
  };
  for (const auto& c : cases) {
    msg::parser p(msg::framing::datagram);
    msg::received_queue q;
    const std::string text = std::string(c.line) + "\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(p.feed(q, sref(text)), c.ok) << c.line;
    auto m = drain(q);
    ASSERT_EQ(m.size(), 1u) << c.line;
    EXPECT_EQ(bool(m[0]->tree), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_EQ(p.state(), msg::parser::failed);
      EXPECT_TRUE(p.errors().contains(sip::error::domain(), sip::error::protocol_violation));
      continue;
    }
    const tree& t = *m[0]->tree;
    const bool response = s(t.name) == "Response";
    EXPECT_EQ(attr(t, response ? "code" : "method"), c.a) << c.line;
    EXPECT_EQ(attr(t, response ? "phrase" : "uri"), c.b) << c.line;
    EXPECT_EQ(attr(t, "version"), c.c) << c.line;
  }
}

TEST(SipMessageParser, IllFormedAndBounds) {
  const struct {
    std::string text;
    msg::framing f;
  } cases[] = {
      {"OPTIONS sip:h SIP/2.0\r\nContent-Length: 12a\r\n\r\nxx", msg::framing::datagram},
      {"OPTIONS sip:h SIP/2.0\r\nContent-Length: 2147483648\r\n\r\n", msg::framing::stream},
      {"OPTIONS sip:h SIP/2.0\r\nContent-Length: 2147483647\r\n\r\n", msg::framing::stream},
      {"OPTIONS sip:h SIP/2.0\r\nContent-Length: -1\r\n\r\n", msg::framing::stream},
      {"OPTIONS sip:h SIP/2.0\r\nContent-Length: 1048577\r\n\r\n", msg::framing::stream},
      {"OPTIONS sip:h SIP/2.0\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", msg::framing::stream},
  };
  for (const auto& c : cases) {
    msg::parser p(c.f);
    msg::received_queue q;
    EXPECT_FALSE(p.feed(q, sref(c.text))) << c.text.substr(0, 60);
    auto m = drain(q);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_FALSE(m[0]->tree);
    ASSERT_EQ(p.errors().size(), 1);
    EXPECT_EQ(s(p.errors()[0].note), "Received ill-formed message.");
    // Failed until reset.
    EXPECT_FALSE(p.feed(q, kOptions));
    EXPECT_TRUE(q.empty());
    p.reset();
    EXPECT_TRUE(p.errors().empty());
    EXPECT_TRUE(p.feed(q, kOptions));
    EXPECT_EQ(q.size(), 1);
  }
  // Keep-alive CR LFs between messages do not count as header bytes, however
  // long a connection lives.
  {
    msg::parser keep(msg::framing::stream);
    msg::received_queue kq;
    std::string many;
    for (int i = 0; i < 40000; ++i) many += "\r\n";
    EXPECT_TRUE(keep.feed(kq, sref(many)));
    EXPECT_TRUE(keep.feed(kq, kOptions));
    EXPECT_EQ(kq.size(), 1);
  }
  // Exactly one MiB of body is accepted.
  msg::parser p(msg::framing::stream);
  msg::received_queue q;
  EXPECT_TRUE(p.feed(q, "OPTIONS sip:h SIP/2.0\r\nContent-Length: 1048576\r\n\r\n"));
  EXPECT_EQ(p.state(), msg::parser::body);
}

TEST(SipMessageParser, DatagramShorterThanItsLengthQueuesNothing) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  EXPECT_TRUE(p.feed(q, "OPTIONS sip:h SIP/2.0\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(q.empty());
}

TEST(SipMessageParser, ReceivedLosesItsBrackets) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  ASSERT_TRUE(p.feed(q, "OPTIONS sip:h SIP/2.0\r\nVia: SIP/2.0/UDP h;received=[2001:db8::1]\r\nVia: SIP/2.0/UDP g\r\n\r\n"));
  auto m = drain(q);
  const tree& vias = (*m[0]->tree)["Headers"]["Via-List"];
  EXPECT_EQ(attr(vias.child(0)["Params"], "received"), "2001:db8::1");
  msg::parser p2(msg::framing::datagram);
  ASSERT_TRUE(p2.feed(q, "OPTIONS sip:h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n\r\n"));
  m = drain(q);
  EXPECT_NE((*m[0]->tree)["Headers"]["Via-List"].child(0).find("Params"), nullptr);
}

TEST(SipMessageQueue, GrowsInOrder) {
  // Pushes and pops interleaved so that the ring wraps and then grows.
  msg::received_queue q;
  std::vector<std::string> model;
  size_t front = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 5; ++i) {
      const std::string v = std::to_string(round * 10 + i);
      kivo::auto_ptr<msg::received_message> m(new msg::received_message);
      m->body.assign(sref(v));
      q.push(static_cast<kivo::auto_ptr<msg::received_message>&&>(m));
      model.push_back(v);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s(q.pop()->body), model[front++]);
  }
  while (front < model.size()) EXPECT_EQ(s(q.pop()->body), model[front++]);
  EXPECT_FALSE(q.pop());
}

TEST(SipMessageWriter, WritesAndReparsesStably) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  ASSERT_TRUE(p.feed(q, kInvite));
  auto m = drain(q);
  const std::string w1 = wire(*m[0]->tree);
  EXPECT_EQ(w1,
            "INVITE sip:bob@biloxi.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK77;rport\r\n"
            "Via: SIP/2.0/TCP 192.0.2.7;branch=z9hG4bK12\r\n"
            "Max-Forwards: 70\r\n"
            "To: \"Bob\" <sip:bob@biloxi.com>\r\n"
            "From: \"Alice\" <sip:alice@atlanta.com>;tag=1928301774\r\n"
            "Call-ID: a84b4c76e66710@pc33.atlanta.com\r\n"
            "CSeq: 314159 INVITE\r\n"
            "Contact: <sip:alice@pc33.atlanta.com>\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: 4\r\n"
            "\r\n"
            "v=0\n");
  ASSERT_TRUE(p.feed(q, sref(w1)));
  auto m2 = drain(q);
  EXPECT_EQ(wire(*m2[0]->tree), w1);
}

TEST(SipMessageWriter, ContentLengthIsComputed) {
  tree r("Response");
  r.attributes.set("code", kivo::string_ref("200"));
  r.attributes.set("phrase", kivo::string_ref("OK"));
  r.add("Headers").add("Content-Length", "99");
  EXPECT_EQ(wire(r), "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  r.add("Body", "abc");
  EXPECT_EQ(wire(r), "SIP/2.0 200 OK\r\nContent-Length: 3\r\n\r\nabc");
}

TEST(SipMessageWriter, InjectedDisplayNameGivesOneFromLine) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  ASSERT_TRUE(p.feed(q, kInvite));
  auto m = drain(q);
  tree& t = *m[0]->tree;
  t["Headers"]["From"].attributes.set("display-name", kivo::string_ref("A\r\nX-Injected: 1"));
  const std::string w = wire(t);
  EXPECT_EQ(w.find("\r\nX-Injected"), std::string::npos);
  EXPECT_NE(w.find("From: \"A  X-Injected: 1\" <sip:alice@atlanta.com>;tag=1928301774\r\n"), std::string::npos);
}

TEST(SipMessageBuilders, ResponseDestination) {
  const struct {
    const char* via;
    const char* transport;
    const char* host;
    const char* port;
  } cases[] = {
      {"SIP/2.0/UDP a.example;received=192.0.2.4;rport=5062", "udp", "192.0.2.4", "5062"},
      {"SIP/2.0/UDP a.example;received=192.0.2.4", "udp", "192.0.2.4", "5060"},
      {"SIP/2.0/UDP a.example:5070", "udp", "a.example", "5070"},
      {"SIP/2.0/UDP a.example;received=192.0.2.4;maddr=239.1.1.1", "udp", "239.1.1.1", "5060"},
      {"SIP/2.0/TCP a.example;received=192.0.2.4", "tcp", "peer.example", "40000"},
  };
  for (const auto& c : cases) {
    msg::parser p(msg::framing::datagram);
    msg::received_queue q;
    const std::string text = std::string("INVITE sip:h SIP/2.0\r\nVia: ") + c.via +
                             "\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n"
                             "Timestamp: 54\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(p.feed(q, sref(text)));
    auto m = drain(q);
    tree& req = *m[0]->tree;
    req.attributes.set("transport", kivo::string_ref(c.transport));
    req.attributes.set("host-name", kivo::string_ref("peer.example"));
    req.attributes.set("host", kivo::string_ref("peer.example"));
    req.attributes.set("port", kivo::string_ref("40000"));
    auto r = msg::create_trying(req);
    EXPECT_EQ(attr(*r, "code"), "100");
    EXPECT_EQ(attr(*r, "phrase"), "Trying");
    EXPECT_EQ(attr(*r, "host"), c.host) << c.via;
    EXPECT_EQ(attr(*r, "port"), c.port) << c.via;
    EXPECT_EQ(attr(*r, "transport"), c.transport);
    const tree& h = (*r)["Headers"];
    ASSERT_EQ(h.child_count(), 6);
    EXPECT_EQ(s(h.child(0).name), "From");
    EXPECT_EQ(s(h.child(1).name), "Call-ID");
    EXPECT_EQ(s(h.child(2).name), "CSeq");
    EXPECT_EQ(s(h.child(3).name), "Via-List");
    EXPECT_EQ(s(h.child(4).name), "To");
    EXPECT_EQ(s(h.child(5).data), "54");
  }
}

TEST(SipMessageBuilders, AckForANon2xx) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  ASSERT_TRUE(p.feed(q,
                     "INVITE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP a;branch=z9hG4bK1\r\nVia: SIP/2.0/UDP b;branch=z9hG4bK2\r\n"
                     "Route: <sip:p1;lr>\r\nRoute: <sip:p2;lr>\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
                     "Call-ID: c\r\nCSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(p.feed(q,
                     "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP a;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
                     "To: <sip:b@h>;tag=99\r\nCall-ID: c\r\nCSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n"));
  auto m = drain(q);
  ASSERT_EQ(m.size(), 2u);
  m[0]->tree->attributes.set("host", kivo::string_ref("192.0.2.1"));
  m[0]->tree->attributes.set("port", kivo::string_ref("5060"));
  m[1]->tree->attributes.set("transport", kivo::string_ref("udp"));
  auto ack = msg::create_ack(*m[0]->tree, *m[1]->tree);
  EXPECT_EQ(wire(*ack),
            "ACK sip:b@h SIP/2.0\r\nMax-Forwards: 70\r\nCall-ID: c\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>;tag=99\r\n"
            "Via: SIP/2.0/UDP a;branch=z9hG4bK1\r\nCSeq: 7 ACK\r\nRoute: <sip:p1;lr>\r\nRoute: <sip:p2;lr>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(attr(*ack, "host"), "192.0.2.1");
  EXPECT_EQ(attr(*ack, "transport"), "udp");
}

TEST(SipMessageLogs, SecretsAreMasked) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Authorization: Digest username=\"a\", response=\"x\"", "Authorization: Digest ***"},
      {"proxy-authorization:Digest response=1\r\nX: y", "proxy-authorization:Digest ***\r\nX: y"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***\r\n"},
      {"Authorization: Basic", "Authorization: Basic"},
      {"From: <sip:a@h>", "From: <sip:a@h>"},
      {"a=ice-ufrag:F00D\r\na=ice-pwd:0123456789ABCDEF0123456789ABCDEF\r\nm=audio 9 RTP/AVP 0",
       "a=ice-ufrag:F00D\r\na=ice-pwd:***\r\nm=audio 9 RTP/AVP 0"},
      {"a=ice-pwd:secret", "a=ice-pwd:***"},
      {"a=ice-pwdx", "a=ice-pwdx"},
  };
  for (const auto& c : cases) EXPECT_EQ(s(msg::mask_secrets(c.in)), c.out) << c.in;

  // The tree form: both credential lists and the body's keys, nothing else.
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  ASSERT_TRUE(p.feed(q, "INVITE sip:b@h SIP/2.0\r\nCall-ID: c\r\n"
                        "Authorization: Digest username=\"a\", realm=\"r\", nonce=\"n1\", uri=\"sip:b@h\", response=\"0123\"\r\n"
                        "Proxy-Authorization: Digest username=\"a\", nonce=\"n2\", response=\"4567\"\r\n"
                        "Content-Type: application/sdp\r\nContent-Length: 58\r\n\r\n"
                        "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:S3CR3TKEY\r\n"));
  kivo::auto_ptr<msg::received_message> m = q.pop();
  ASSERT_TRUE(m && m->tree);
  msg::mask_secrets(*m->tree);
  const tree& headers = (*m->tree)["Headers"];
  for (const char* list : {"Authorization-List", "Proxy-Authorization-List"}) {
    const tree& params = headers[list].child(0)["Params"];
    EXPECT_EQ(attr(params, "response"), "***") << list;
    EXPECT_EQ(attr(params, "nonce"), "***") << list;
    EXPECT_EQ(attr(params, "username"), "a") << list;
  }
  EXPECT_EQ(s((*m->tree)["Body"].data.ref()), "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:***\r\n");
}

TEST(SipDomains, DescribeCodes) {
  const char* texts[] = {"General", "Protocol Violation", "Transport Dead Channel", "Transport Disconnected",
                         "Transaction Timed Out", "Redirection Failure", "!!!"};
  for (int i = 0; i < 7; ++i) {
    kivo::string out;
    sip::error::domain().describe(i, out);
    EXPECT_EQ(s(out), texts[i]);
  }
  EXPECT_EQ(s(sip::error::domain().name()), "SIP");
  kivo::string k;
  sip::incident::domain().describe(sip::incident::message, k);
  EXPECT_EQ(s(k), "SIP: Message");
  int32_t kind = -1;
  EXPECT_TRUE(sip::incident::code_of(kivo::incident::code{1, &sip::incident::domain()}, kind));
  EXPECT_EQ(kind, 1);
  EXPECT_FALSE(sip::incident::code_of(kivo::incident::code{}, kind));
}

TEST(SipActivityCounter, Buckets) {
  sip::layer::activity_counter c;
  const int64_t m = 60000;
  c.count(100 * m, "INVITE");
  c.count(100 * m + 5, "invite");
  c.count(100 * m + 6, "BYE");
  ASSERT_EQ(c.bucket(9).size(), 2);
  EXPECT_EQ(s(c.bucket(9)[0].method), "BYE");
  EXPECT_EQ(s(c.bucket(9)[1].method), "INVITE");
  EXPECT_EQ(c.bucket(9)[1].count, 2);
  c.count(103 * m, "REGISTER");
  EXPECT_EQ(c.bucket(6).size(), 2);
  EXPECT_EQ(c.bucket(9).size(), 1);
  c.count(114 * m, "OPTIONS");
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(c.bucket(i).empty()) << i;
  EXPECT_EQ(c.bucket(9).size(), 1);
}

TEST(SipFailedAddresses, TenMinuteMemory) {
  sip::layer::failed_addresses f;
  kivo::network::address a, b;
  a.host = "a.example";
  a.port = 5060;
  b.host = "b.example";
  f.remember(a, 1000);
  f.remember(a, 2000);
  ASSERT_EQ(f.entries().size(), 1);
  int64_t elapsed = -1;
  EXPECT_TRUE(f.find(a, 2000 + 599999, &elapsed));
  EXPECT_EQ(elapsed, 599999);
  elapsed = -1;
  EXPECT_FALSE(f.find(a, 2000 + 600000, &elapsed));
  EXPECT_EQ(elapsed, -1);
  f.remember(b, 2000 + 600000);  // reuses the expired slot
  EXPECT_EQ(f.entries().size(), 1);
  EXPECT_TRUE(f.find(b, 2000 + 600001));
  EXPECT_FALSE(f.find(a, 2000 + 600001));
}

TEST(SipTreeHelpers, FoundationAdditions) {
  auto t = tree::make("Request");
  EXPECT_EQ(s(t->name), "Request");
  tree other("Other", "x");
  other.add("C");
  t->swap(other);
  EXPECT_EQ(s(t->name), "Other");
  EXPECT_EQ(t->child_count(), 1);
  EXPECT_EQ(s(other.name), "Request");
  // Setting an existing attribute keeps its place.
  tree v("Via");
  v.attributes.set("host", kivo::string_ref("h"));
  v.attributes.set("port", kivo::string_ref("1"));
  v.attributes.set("host", kivo::string_ref("g"));
  EXPECT_EQ(s(v.attributes.at(0).name), "host");
  EXPECT_EQ(s(v.attributes.at(0).value), "g");
  EXPECT_EQ(s(tree::empty().attributes[kivo::string_ref("tag")].value), "");
}

TEST(SipTreeHelpers, CaseBlindNamesAndLogSourceNames) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
    int order;  // sign of compare_ignoring_case
  } cases[] = {{"INVITE", "invite", true, 0},  {"Via", "vias", false, -1}, {"b", "A", false, 1},
               {"", "", true, 0},              {"_", "a", false, -1},      {"\xe9", "a", false, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(kivo::str::equal_ignoring_case(c.a, c.b), c.equal) << c.a << " " << c.b;
    const int32_t r = kivo::str::compare_ignoring_case(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.order) << c.a << " " << c.b;
  }
  const kivo::string_ref sorted[] = {"ACK", "bye", "INVITE", "invited", "Options"};
  EXPECT_EQ(kivo::str::find_sorted_ignoring_case(sorted, "invite"), 2);
  EXPECT_EQ(kivo::str::find_sorted_ignoring_case(sorted, "OPTIONS"), 4);
  EXPECT_EQ(kivo::str::find_sorted_ignoring_case(sorted, "cancel"), 5);
  kivo::string name;
  kivo::convert::format_number(name, "SipTransport", 0x7f3a10);
  EXPECT_EQ(s(name), "SipTransport[7f3a10]");
  name.clear();
  kivo::convert::format_number(name, "X", 0);
  EXPECT_EQ(s(name), "X[0]");
  kivo::error_stack e;
  e.push(3, sip::error::domain(), KIVO_HERE);
  EXPECT_TRUE(e.contains(sip::error::domain(), 3));
  EXPECT_FALSE(e.contains(sip::error::domain(), 2));
  EXPECT_FALSE(e.contains(kivo::generic_error::domain(), 3));
}
