// Header codecs: each header rule, then writing the nodes back.
#include <gtest/gtest.h>

#include <string>

#include "kivo_net_sip_layer_message.h"
#include "sip_tree_text.h"

namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

using namespace sip_tree_text;

bool feed_header(tree& headers, const char* name, const char* value) {
  kivo::string v(value);
  return msg::find_header_parser(name)(headers, name, v);
}

std::string write_node(const tree& node) {
  kivo::string out;
  msg::writer_options o;
  msg::find_header_writer(node.name)(out, node, &o);
  return s(out);
}

std::string children(const tree& list) {
  std::string r;
  for (int i = 0; i < list.child_count(); ++i) r += (i ? "|" : "") + s(list.child(i).name);
  return r;
}

}  // namespace

TEST(SipHeaderCodecs, TableHasEveryNameAndCompactForm) {
  int n = 0;
  while (msg::header_table[n].name) ++n;
  EXPECT_EQ(n, 74);
  const struct {
    const char* received;
    const char* node;
  } cases[] = {{"i", "Call-ID"},          {"I", "Call-ID"},     {"CALL-ID", "Call-ID"},  {"user-agent", "User-Agent"},
               {"l", "Content-Length"},   {"e", "Content-Encoding"}, {"s", "Subject"},  {"X-Custom", "X-Custom"},
               {"x-custom", "x-custom"}};
  tree headers("Headers");
  for (const auto& c : cases) {
    ASSERT_TRUE(feed_header(headers, c.received, "v"));
    EXPECT_NE(headers.find(c.node), nullptr) << c.received;
  }
  EXPECT_EQ(headers.child_count(), 7);
}

TEST(SipHeaderCodecs, TextAndNumbers) {
  tree h("Headers");
  feed_header(h, "X-Custom", "one");
  feed_header(h, "X-Custom", "two");
  EXPECT_EQ(s(h["X-Custom"].data), "two");
  const struct {
    const char* name;
    const char* value;
    const char* node;
    const char* stored;
  } cases[] = {{"Content-Length", "00", "Content-Length", "0"},
               {"Expires", "0070", "Expires", "70"},
               {"Max-Forwards", "", "Max-Forwards", ""},
               {"RSeq", "7", "RSeq", "7"},
               {"Min-Expires", "abc", "Min-Expires", "abc"}};
  for (const auto& c : cases) {
    feed_header(h, c.name, c.value);
    EXPECT_EQ(s(h[c.node].data), c.stored) << c.name;
  }
}

TEST(SipHeaderCodecs, TokenLists) {
  tree h("Headers");
  feed_header(h, "Allow", "invite, ACK,,bye");
  EXPECT_EQ(children(h["Allow-List"]), "INVITE|ACK|BYE");
  feed_header(h, "u", "Presence, Dialog");
  EXPECT_EQ(children(h["Allow-Events-List"]), "presence|dialog");
  feed_header(h, "Supported", "timer , 100rel");
  EXPECT_EQ(children(h["Supported-List"]), "timer |100rel");
  EXPECT_EQ(write_node(h["Supported-List"]), "Supported: timer , 100rel");
  tree e("Headers");
  feed_header(e, "Allow", "");
  EXPECT_EQ(e["Allow-List"].child_count(), 0);
  EXPECT_EQ(write_node(e["Allow-List"]), "Allow: ");
}

TEST(SipHeaderCodecs, Credentials) {
  tree h("Headers");
  feed_header(h, "Proxy-Authenticate", "Digest realm=\"atlanta.com\", nonce=\"abc\",qop=auth");
  feed_header(h, "Proxy-Authenticate", "Digest realm=\"b\", nonce=\"x\", Digest realm=\"c\"");
  const tree& list = h["Proxy-Authenticate-List"];
  ASSERT_EQ(list.child_count(), 2);
  EXPECT_EQ(attr(list.child(0), "method"), "Digest");
  EXPECT_EQ(attr(list.child(0)["Params"], "realm"), "atlanta.com");
  EXPECT_EQ(attr(list.child(0)["Params"], "qop"), "auth");
  // The second challenge on one line is read as parameters of the first.
  EXPECT_LT(list.child(1)["Params"].attributes.find_index("Digest realm"), list.child(1)["Params"].attributes.size());
  const std::string written = write_node(list);
  EXPECT_EQ(written.substr(0, written.find('\r')), "Proxy-Authenticate: Digest realm=atlanta.com,nonce=abc,qop=auth");
  EXPECT_EQ(written.substr(written.find('\n') + 1, 19), "Proxy-Authenticate:");

  tree a("Headers");
  feed_header(a, "Authentication-Info", "nextnonce=\"n1\", qop=auth");
  EXPECT_EQ(a["Authentication-Info"].attributes.find_index("method"), a["Authentication-Info"].attributes.size());
  EXPECT_EQ(attr(a["Authentication-Info"]["Params"], "nextnonce"), "n1");
  feed_header(a, "Authentication-Info", "Digest rspauth=\"r\"");
  EXPECT_EQ(attr(a["Authentication-Info"], "method"), "Digest");
  EXPECT_EQ(attr(a["Authentication-Info"]["Params"], "rspauth"), "r");
  EXPECT_EQ(attr(a["Authentication-Info"]["Params"], "nextnonce"), "n1");
}

TEST(SipHeaderCodecs, ValuesWithParameters) {
  tree h("Headers");
  feed_header(h, "Content-Type", "Text/Plain ;charset=utf-8");
  feed_header(h, "c", "application/SDP");
  EXPECT_EQ(attr(h["Content-Type"], "type"), "application/sdp");
  EXPECT_EQ(attr(h["Content-Type"]["Params"], "charset"), "utf-8");
  EXPECT_EQ(write_node(h["Content-Type"]), "Content-Type: application/sdp;charset=utf-8");

  feed_header(h, "Event", "presence;id=1");
  feed_header(h, "o", "dialog");
  EXPECT_EQ(attr(h["Event"], "package"), "dialog");
  EXPECT_EQ(h["Event"]["Params"].attributes.size(), 0);

  feed_header(h, "Retry-After", "0120 (busy);duration=60");
  EXPECT_EQ(attr(h["Retry-After"], "seconds"), "120");
  EXPECT_LT(h["Retry-After"]["Params"].attributes.find_index("(busy)"), h["Retry-After"]["Params"].attributes.size());
  EXPECT_EQ(attr(h["Retry-After"]["Params"], "duration"), "60");

  feed_header(h, "Replaces", "abc@h;to-tag=1;from-tag=2");
  EXPECT_EQ(attr(h["Replaces"], "call-id"), "abc@h");
  EXPECT_EQ(attr(h["Replaces"]["Params"], "from-tag"), "2");

  feed_header(h, "Subscription-State", "active ;expires=600");
  EXPECT_EQ(write_node(h["Subscription-State"]), "Subscription-State: active;expires=600");
}

TEST(SipHeaderCodecs, CSeqAndRAck) {
  tree h("Headers");
  EXPECT_FALSE(feed_header(h, "CSeq", "12"));
  EXPECT_EQ(h.find("CSeq"), nullptr);
  EXPECT_TRUE(feed_header(h, "CSeq", "0012 INVITE"));
  EXPECT_EQ(s(h["CSeq"].data), "12");
  EXPECT_EQ(attr(h["CSeq"], "method"), "INVITE");
  EXPECT_EQ(write_node(h["CSeq"]), "CSeq: 12 INVITE");
  EXPECT_FALSE(feed_header(h, "RAck", "1 2"));
  EXPECT_EQ(h.find("RAck"), nullptr);
  EXPECT_TRUE(feed_header(h, "RAck", "001 0314   INVITE x"));
  EXPECT_EQ(write_node(h["RAck"]), "RAck: 1 314 INVITE x");
}

TEST(SipHeaderCodecs, ReasonAndCallInfo) {
  tree h("Headers");
  feed_header(h, "Reason", "SIP ;cause=200;text=\"Call completed, elsewhere\", Q.850;cause=16");
  const tree& r = h["Reason-List"];
  ASSERT_EQ(r.child_count(), 2);
  EXPECT_EQ(attr(r.child(0), "protocol"), "SIP");
  EXPECT_EQ(attr(r.child(0)["Params"], "text"), "Call completed, elsewhere");
  EXPECT_EQ(attr(r.child(1), "protocol"), "Q.850");
  EXPECT_EQ(write_node(r), "Reason: SIP;cause=200;text=Call completed, elsewhere\r\nReason: Q.850;cause=16");

  feed_header(h, "Call-Info", "<http://a/x.jpg> ;purpose=icon, <http://b/> ;purpose=info, bare");
  ASSERT_EQ(h["Call-Info-List"].child_count(), 2);
  EXPECT_EQ(attr(h["Call-Info-List"].child(1), "uri"), "http://b/");
  EXPECT_EQ(write_node(h["Call-Info-List"]),
            "Call-Info: <http://a/x.jpg>;purpose=icon\r\nCall-Info: <http://b/>;purpose=info");
}

TEST(SipHeaderCodecs, ViaList) {
  tree h("Headers");
  ASSERT_TRUE(feed_header(h, "Via", "SIP/2.0/UDP h:5060;branch=z9hG4bK1;rport"));
  ASSERT_TRUE(feed_header(h, "v", "SIP/2.0/TCP [::1];received=[::2], SIP / 2.0 / TLS g : 7 : 8"));
  ASSERT_TRUE(feed_header(h, "Via", "SIP/2.0/UDP x;a=1;a;a=2"));
  EXPECT_FALSE(feed_header(h, "Via", "SIP/2.0/UDPhost"));
  const tree& list = h["Via-List"];
  ASSERT_EQ(list.child_count(), 4);
  EXPECT_EQ(attr(list.child(0), "port"), "5060");
  EXPECT_EQ(attr(list.child(1), "host"), "[::1]");
  EXPECT_EQ(list.child(1).attributes.find_index("port"), list.child(1).attributes.size());
  EXPECT_EQ(attr(list.child(2), "transport"), "TLS");
  EXPECT_EQ(attr(list.child(2), "port"), "7");
  EXPECT_EQ(list.child(2).find("Params"), nullptr);
  EXPECT_EQ(attr(list.child(3)["Params"], "a"), "2");
  EXPECT_EQ(write_node(list),
            "Via: SIP/2.0/UDP h:5060;branch=z9hG4bK1;rport\r\nVia: SIP/2.0/TCP [::1];received=[::2]\r\n"
            "Via: SIP/2.0/TLS g:7\r\nVia: SIP/2.0/UDP x;a=2");
}

TEST(SipHeaderCodecs, AddressHeaders) {
  tree h("Headers");
  ASSERT_TRUE(feed_header(h, "Reply-To", "Bob <sip:bob@biloxi.com>"));
  EXPECT_EQ(write_node(h["Reply-To"]), "Reply-To: \"Bob\" <sip:bob@biloxi.com>");
  ASSERT_TRUE(feed_header(h, "m", "<sip:a@h>, <sip:b@h>"));
  EXPECT_EQ(write_node(h["Contact-List"]), "Contact: <sip:a@h>\r\nContact: <sip:b@h>");
  ASSERT_TRUE(feed_header(h, "EndPoints", "<sip:a@h>, <sip:b@h>"));
  EXPECT_EQ(write_node(h["EndPoint-List"]), "EndPoints: <sip:a@h>, <sip:b@h>");
  ASSERT_TRUE(feed_header(h, "Roster-Manager", "<sip:r@h:5060;transport=tcp>"));
  EXPECT_EQ(write_node(h["Roster-Manager"]), "Roster-Manager: sip:r@h");
  tree empty("Contact-List");
  EXPECT_EQ(write_node(empty), "");
}

TEST(SipHeaderCodecs, WarningsAndDefaults) {
  tree h("Headers");
  feed_header(h, "Warning", "307 isi.edu \"Session parameter 'foo' not understood\"");
  EXPECT_EQ(write_node(h["Warning"]), "Warning: 307 isi.edu \"Session parameter 'foo' not understood\"");
  tree list("Warning-List");
  tree& w = list.add("Warning");
  w.attributes.set("code", kivo::string_ref("399"));
  w.attributes.set("phrase", kivo::string_ref("a \"b\""));
  EXPECT_EQ(write_node(list), "Warning: 399 oops \"a \\\"b\\\"\"");
  // A stored text with a line break cannot open a header line of its own.
  tree x("X-Note", "a\r\nX-Injected: 1");
  EXPECT_EQ(write_node(x), "X-Note: a  X-Injected: 1");
}

TEST(SipHeaderCodecs, StripLeadingZeros) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"000", "0"}, {"0070", "70"}, {"0", "0"}, {"", ""}, {"007", "7"}, {"10", "10"}};
  for (const auto& c : cases) EXPECT_EQ(s(msg::strip_leading_zeros(kivo::string_ref(c.in))), c.out) << c.in;
}

TEST(SipHeaderCodecs, ManyParametersAndHeadersKeepTheirRules) {
  // Past a few names the lookups go through an index: the rules must stay
  // those of the plain lookup (first position kept, later value wins).
  std::string via = "SIP/2.0/UDP h";
  for (int i = 0; i < 30; ++i) via += ";p" + std::to_string(i) + "=v" + std::to_string(i);
  via += ";p3=again;p40";
  tree h("Headers");
  ASSERT_TRUE(feed_header(h, "Via", via.c_str()));
  const tree& params = h["Via-List"].child(0)["Params"];
  ASSERT_EQ(params.attributes.size(), 31);
  EXPECT_EQ(s(params.attributes.at(3).name), "p3");
  EXPECT_EQ(s(params.attributes.at(3).value), "again");
  EXPECT_EQ(s(params.attributes.at(30).name), "p40");

  std::string auth = "Digest";
  for (int i = 0; i < 20; ++i) auth += std::string(i ? "," : " ") + "k" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  auth += ",k7=x";
  ASSERT_TRUE(feed_header(h, "Authorization", auth.c_str()));
  const tree& ap = h["Authorization-List"].child(0)["Params"];
  EXPECT_EQ(ap.attributes.size(), 20);
  EXPECT_EQ(s(ap.attributes.at(7).value), "x");

  std::string message = "OPTIONS sip:h SIP/2.0\r\n";
  for (int i = 0; i < 40; ++i) message += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  message += "X-5: last\r\nFrom: <sip:a@h>\r\nf: <sip:b@h>\r\nContact: <sip:c@h>\r\nm: <sip:d@h>\r\n\r\n";
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  ASSERT_TRUE(p.feed(q, kivo::string_ref(message.data(), int32_t(message.size()))));
  auto m = q.pop();
  const tree& headers = (*m->tree)["Headers"];
  EXPECT_EQ(headers.child_count(), 42);
  EXPECT_EQ(s(headers.child(5).data), "last");
  EXPECT_EQ(attr(headers["From"], "uri"), "sip:b@h");
  EXPECT_EQ(headers["Contact-List"].child_count(), 2);
}
