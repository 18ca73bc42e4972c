// Torture messages in the manner of RFC 4475 (parser torture tests) and
// RFC 5118 (IPv6 torture tests), and the URI examples of RFC 3261 section
// 19.1.6 and RFC 3966. Valid messages give their Call-ID, CSeq and top Via;
// for invalid ones the test records what the lenient rules make of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kivo_net_sip_layer_message.h"
#include "sip_tree_text.h"

namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

using namespace sip_tree_text;

// Lines joined with CR LF.
std::string crlf(std::initializer_list<std::string> lines) {
  std::string r;
  for (const std::string& l : lines) r += l + "\r\n";
  return r;
}

const std::string kSdp = crlf({"v=0", "o=mhandley 29739 7272939 IN IP4 192.0.2.3", "s=-", "c=IN IP4 192.0.2.4", "t=0 0",
                               "m=audio 49217 RTP/AVP 0 12", "m=video 3227 RTP/AVP 31", "a=rtpmap:31 LPC"});

struct torture {
  const char* label;
  std::string text;
  bool has_tree;
  const char* call_id;
  const char* cseq;  // number and method
  const char* via;   // host ";" branch of the top Via
  std::function<void(const tree&)> more;
};

void check(const torture& c) {
  msg::parser p(msg::framing::datagram);
  msg::received_queue q;
  p.feed(q, kivo::string_ref(c.text.data(), int32_t(c.text.size())));
  if (!c.has_tree) {
    auto m = q.pop();
    EXPECT_TRUE(!m || !m->tree) << c.label;
    return;
  }
  ASSERT_EQ(q.size(), 1) << c.label;
  auto m = q.pop();
  ASSERT_TRUE(m->tree) << c.label;
  const tree& t = *m->tree;
  const tree& h = t["Headers"];
  EXPECT_EQ(s(h["Call-ID"].data), c.call_id) << c.label;
  EXPECT_EQ(s(h["CSeq"].data) + " " + attr(h["CSeq"], "method"), c.cseq) << c.label;
  const tree* via = t.find("Headers", "Via-List", "Via");
  EXPECT_EQ(via ? attr(*via, "host") + ";" + attr((*via)["Params"], "branch") : std::string(), c.via) << c.label;
  if (c.more) c.more(t);
  // Written and parsed again, the message keeps these facts.
  kivo::string w;
  msg::writer_options o;
  msg::write_message(w, t, &o);
  msg::parser p2(msg::framing::datagram);
  ASSERT_TRUE(p2.feed(q, w)) << c.label;
  auto again = q.pop();
  ASSERT_TRUE(again && again->tree) << c.label;
  kivo::string w2;
  msg::write_message(w2, *again->tree, &o);
  EXPECT_EQ(s(w2), s(w)) << c.label;
}

}  // namespace

TEST(SipTorture, RfcMessages) {
  const torture cases[] = {
      {"wsinv: short tortuous INVITE",
       crlf({"INVITE sip:vivekg@chair-dnrc.example.com;unknownparam SIP/2.0", "TO :",
             " sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n",
             "from   : \"J Rosenberg \\\\\\\"\"       <sip:jdrosen@example.com>", "  ;", "  tag = 98asjd8",
             "MaX-fOrWaRdS: 0068", "Call-ID: wsinv.ndaksdj@192.0.2.1", "Content-Length   : 150", "cseq: 0009",
             "  INVITE", "Via  : SIP  /   2.0", " /UDP", "    192.0.2.2;branch=390skdjuw", "s :",
             "NewFangledHeader:   newfangled value", " continued newfangled value",
             "UnknownHeaderWithUnusualValue: ;;,,;;,;", "Content-Type: application/sdp", "Route:",
             " <sip:services.example.com;lr;unknownwith=value;unknown-no-value>",
             "v:  SIP  / 2.0  / TCP     spindle.example.com   ;", "  branch  =   z9hG4bK9ikj8  ,",
             " SIP  /    2.0   / UDP  192.168.255.111   ; branch=", " z9hG4bK30239",
             "m:\"Quoted string \\\"\\\"\" <sip:jdrosen@example.com> ; newparam =", "      newvalue ;",
             "  secondparam ; q = 0.33", ""}) +
           kSdp,
       true, "wsinv.ndaksdj@192.0.2.1", "9 INVITE", "192.0.2.2;390skdjuw",
       [](const tree& t) {
         const tree& h = t["Headers"];
         // Blanks around ';' and '=' are linear white space, not part of
         // the URI or the parameter.
         EXPECT_EQ(attr(h["To"], "uri"), "sip:vivekg@chair-dnrc.example.com");
         EXPECT_EQ(attr(h["To"]["Params"], "tag"), "1918181833n");
         EXPECT_EQ(attr(h["From"], "display-name"), "J Rosenberg \\\"");
         EXPECT_EQ(attr(h["From"]["Params"], "tag"), "98asjd8");
         EXPECT_EQ(s(h["Max-Forwards"].data), "68");
         EXPECT_EQ(h["Via-List"].child_count(), 3);
         EXPECT_EQ(attr(h["Via-List"].child(2)["Params"], "branch"), "z9hG4bK30239");
         EXPECT_EQ(s(h["NewFangledHeader"].data), "newfangled value continued newfangled value");
         EXPECT_EQ(attr(h["Contact-List"].child(0)["Params"], "q"), "0.33");
         EXPECT_EQ(t["Body"].data.length(), 150);
       }},
      {"esc01: escaped characters in URIs",
       crlf({"INVITE sip:sips%3Auser%40example.com@example.net SIP/2.0", "To: sip:%75se%72@example.com",
             "From: <sip:I%20have%20spaces@example.net>;tag=938", "Max-Forwards: 87",
             "i: esc01.239409asdfakjkn23onasd0-3234", "CSeq: 234234 INVITE",
             "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bKkdjuw", "C: application/sdp", "Contact:",
             "  <sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31>", "Content-Length: 150", ""}) +
           kSdp,
       true, "esc01.239409asdfakjkn23onasd0-3234", "234234 INVITE", "host5.example.net;z9hG4bKkdjuw",
       [](const tree& t) {
         const tree& h = t["Headers"];
         EXPECT_EQ(attr(t, "uri"), "sip:sips%3Auser%40example.com@example.net");
         EXPECT_EQ(attr(h["To"]["Uri"], "user"), "user");
         EXPECT_EQ(attr(h["From"]["Uri"], "user"), "I have spaces");
         const tree& c = h["Contact-List"].child(0)["Uri"];
         EXPECT_EQ(attr(c, "user"), "caller");
         EXPECT_LT(c["Params"].attributes.find_index("lr"), c["Params"].attributes.size());
         EXPECT_EQ(attr(c["Params"], "name"), "value%41");
       }},
      {"escnull: escaped NUL in the user part",
       crlf({"REGISTER sip:example.com SIP/2.0", "To: sip:null-%00-null@example.com",
             "From: sip:null-%00-null@example.com;tag=839923423", "Max-Forwards: 70",
             "Call-ID: escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd", "CSeq: 14398234 REGISTER",
             "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bKkdjuw", "Contact: <sip:%00@host5.example.com>",
             "Contact: <sip:%00%00@host5.example.com>", "L:0", "", ""}),
       true, "escnull.39203ndfvkjdasfkq3w4otrq0adsfdfnavd", "14398234 REGISTER", "host5.example.com;z9hG4bKkdjuw",
       [](const tree& t) {
         const tree& h = t["Headers"];
         EXPECT_EQ(h["To"]["Uri"].attributes[kivo::string_ref("user")].value.length(), 11);
         EXPECT_EQ(h["Contact-List"].child(1)["Uri"].attributes[kivo::string_ref("user")].value.length(), 2);
       }},
      {"lwsdisp: no space between display name and <",
       crlf({"OPTIONS sip:user@example.com SIP/2.0", "To: sip:user@example.com",
             "From: caller<sip:caller@example.com>;tag=323", "Max-Forwards: 70",
             "Call-ID: lwsdisp.1234abcd@funky.example.com", "CSeq: 60 OPTIONS",
             "Via: SIP/2.0/UDP funky.example.com;branch=z9hG4bKkdjuw", "l: 0", "", ""}),
       true, "lwsdisp.1234abcd@funky.example.com", "60 OPTIONS", "funky.example.com;z9hG4bKkdjuw",
       [](const tree& t) { EXPECT_EQ(attr(t["Headers"]["From"], "display-name"), "caller"); }},
      {"semiuri: semicolon-separated parameters in the user part",
       crlf({"OPTIONS sip:user;par=u%40example.net@example.com SIP/2.0", "To: sip:j_user@example.com",
             "From: sip:caller@example.org;tag=33242", "Max-Forwards: 3", "Call-ID: semiuri.0ha0isndaksdj",
             "CSeq: 8 OPTIONS", "Accept: application/sdp, application/pkcs7-mime,", " multipart/mixed, multipart/signed,",
             " message/sip, message/sipfrag", "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKkdjuw", "l: 0", "", ""}),
       true, "semiuri.0ha0isndaksdj", "8 OPTIONS", "192.0.2.1;z9hG4bKkdjuw", nullptr},
      {"longreq-like: long values and many parameters",
       crlf({"INVITE sip:user@example.com SIP/2.0", "To: \"I have a user name of extremeextremeextremeextreme\" <sip:user@example.com>",
             "From: sip:caller@example.net;tag=12345678901234567890123456789012345678901234567890",
             "Call-ID: longreq.onereallyreallyreallylongcallid",
             "CSeq: 3882340 INVITE", "Max-Forwards: 70",
             "Via: SIP/2.0/TCP sip33.example.com;branch=z9hG4bKkdjuw;longparam=valuevaluevaluevalue;rport",
             "v: SIP/2.0/TCP sip32.example.com", "V: SIP/2.0/TCP sip31.example.com",
             "Contact: <sip:amazinglylongcallername@host5.example.net>", "Content-Length: 0", "", ""}),
       true, "longreq.onereallyreallyreallylongcallid", "3882340 INVITE", "sip33.example.com;z9hG4bKkdjuw",
       [](const tree& t) { EXPECT_EQ(t["Headers"]["Via-List"].child_count(), 3); }},
      {"mcl01: several Content-Length values that disagree (ill-formed)",
       crlf({"OPTIONS sip:user@example.com SIP/2.0", "Via: SIP/2.0/UDP host5.example.net;branch=z9hG4bK293423",
             "To: sip:user@example.com", "From: sip:other@example.net;tag=3923942", "Call-ID: mcl01.fhn2323orihawfdoa3o4r52o3irsdf",
             "CSeq: 15932 OPTIONS", "Content-Length: 13", "Max-Forwards: 60", "Content-Length: 5",
             "Content-Type: text/plain", "", "There's no way to know how many octets are supposed to be here."}),
       false, nullptr, nullptr, nullptr, nullptr},
      {"quotbal: unterminated display-name quote (the name is dropped)",
       crlf({"INVITE sip:user@example.com SIP/2.0", "To: \"Mr. J. User <sip:j.user@example.com>",
             "From: sip:caller@example.net;tag=93334", "Max-Forwards: 10", "Call-ID: quotbal.aksdj",
             "Contact: <sip:caller@host59.example.net>", "CSeq: 0 INVITE", "Via: SIP/2.0/UDP 192.0.2.15;branch=z9hG4bKkdjuw",
             "Content-Length: 0", "", ""}),
       true, "quotbal.aksdj", "0 INVITE", "192.0.2.15;z9hG4bKkdjuw",
       [](const tree& t) {
         EXPECT_EQ(attr(t["Headers"]["To"], "uri"), "sip:j.user@example.com");
         EXPECT_EQ(t["Headers"]["To"].attributes.find_index("display-name"), t["Headers"]["To"].attributes.size());
       }},
      {"ltgtruri: request-URI in angle brackets (kept as text)",
       crlf({"INVITE <sip:user@example.com> SIP/2.0", "To: sip:user@example.com", "From: sip:caller@example.net;tag=39291",
             "Max-Forwards: 23", "Call-ID: ltgtruri.1@192.0.2.5", "CSeq: 1 INVITE",
             "Via: SIP/2.0/UDP 192.0.2.5;branch=z9hG4bKkdjuw", "Content-Length: 0", "", ""}),
       true, "ltgtruri.1@192.0.2.5", "1 INVITE", "192.0.2.5;z9hG4bKkdjuw",
       [](const tree& t) { EXPECT_EQ(attr(t, "uri"), "<sip:user@example.com>"); }},
      {"unkscm: unknown scheme in To (header refused, message kept)",
       crlf({"OPTIONS nobody:user@example.com SIP/2.0", "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKkdjuw",
             "To: nobody:user@example.com", "From: <sip:caller@example.net>;tag=29391", "Call-ID: unkscm.nasdfasser0q239nwsdfasdkl34",
             "CSeq: 3923423 OPTIONS", "Max-Forwards: 7", "Content-Length: 0", "", ""}),
       true, "unkscm.nasdfasser0q239nwsdfasdkl34", "3923423 OPTIONS", "192.0.2.1;z9hG4bKkdjuw",
       [](const tree& t) { EXPECT_EQ(t["Headers"].find("To"), nullptr); }},
      {"clerr-like: Content-Length beyond the datagram (nothing delivered)",
       crlf({"INVITE sip:user@example.com SIP/2.0", "Max-Forwards: 80", "To: sip:j.user@example.com",
             "From: sip:caller@example.net;tag=93942939o2", "Call-ID: clerr.0ha0isndaksdjweiafasdk3",
             "CSeq: 8 INVITE", "Via: SIP/2.0/UDP host5.example.com;branch=z9hG4bK-39234-23523",
             "Content-Length: 9999", "", "v=0"}),
       false, "", "", "", nullptr},
      {"scalarlg: Content-Length beyond 32 bits (ill-formed)",
       crlf({"REGISTER sip:example.com SIP/2.0", "Via: SIP/2.0/TCP host129.example.com;branch=z9hG4bK342sdfoi3",
             "To: <sip:user@example.com>", "From: <sip:user@example.com>;tag=239232jh3", "CSeq: 36893488147419103232 REGISTER",
             "Call-ID: scalarlg.noase0of0234hn2qofoaf0232aewf2394r", "Max-Forwards: 300", "Expires: 1" + std::string(20, '0'),
             "Contact: <sip:user@host129.example.com>", "  ;expires=280297596632815", "Content-Length: 18446744073709551616",
             "", ""}),
       false, "", "", "", nullptr},
      {"bigcode: status code of ten digits (ill-formed)",
       crlf({"SIP/2.0 4294967301 better not break the receiver", "Via: SIP/2.0/UDP 192.0.2.105;branch=z9hG4bK2398ndaoe",
             "Call-ID: bigcode.asdof3uj203asdnf3429uasdhfas3ehjasdfas9i", "CSeq: 353494 INVITE",
             "From: <sip:user@example.com>;tag=39ansfi3", "To: <sip:user@example.edu>;tag=902jndnke3",
             "Content-Length: 0", "Contact: <sip:user@host105.example.com>", "", ""}),
       false, "", "", "", nullptr},
      {"ipv6-good (RFC 5118)",
       crlf({"REGISTER sip:[2001:db8::10] SIP/2.0", "To: sip:user@example.com", "From: sip:user@example.com;tag=81x2",
             "Via: SIP/2.0/UDP [2001:db8::9:1];branch=z9hG4bKas3-111;received=[2001:db8::9:255]", "Call-ID: SSG9559905523997077@hlau_4100",
             "Max-Forwards: 70", "Contact: \"Caller\" <sip:caller@[2001:db8::1]>", "CSeq: 98176 REGISTER",
             "Content-Length: 0", "", ""}),
       true, "SSG9559905523997077@hlau_4100", "98176 REGISTER", "[2001:db8::9:1];z9hG4bKas3-111",
       [](const tree& t) {
         const tree& via = t["Headers"]["Via-List"].child(0);
         EXPECT_EQ(attr(via["Params"], "received"), "2001:db8::9:255");
         EXPECT_EQ(attr(t["Headers"]["Contact-List"].child(0)["Uri"], "host"), "[2001:db8::1]");
       }},
      {"ipv6 port-ambiguous (RFC 5118): the port outside the brackets",
       crlf({"REGISTER sip:[2001:db8::10]:5070 SIP/2.0", "To: sip:user@example.com", "From: sip:user@example.com;tag=81x2",
             "Via: SIP/2.0/UDP [2001:db8::9:1]:5071;branch=z9hG4bKas3-111", "Call-ID: SSG95523997077@hlau_4100",
             "Max-Forwards: 70", "Contact: \"Caller\" <sip:caller@[2001:db8::1]:5070>", "CSeq: 98176 REGISTER",
             "Content-Length: 0", "", ""}),
       true, "SSG95523997077@hlau_4100", "98176 REGISTER", "[2001:db8::9:1];z9hG4bKas3-111",
       [](const tree& t) {
         EXPECT_EQ(attr(t["Headers"]["Via-List"].child(0), "port"), "5071");
         EXPECT_EQ(attr(t["Headers"]["Contact-List"].child(0)["Uri"], "port"), "5070");
       }},
      {"ipv6 without brackets (RFC 5118): the Contact is refused",
       crlf({"REGISTER sip:2001:db8::10 SIP/2.0", "To: sip:user@example.com", "From: sip:user@example.com;tag=81x2",
             "Via: SIP/2.0/UDP [2001:db8::9:1];branch=z9hG4bKas3", "Call-ID: SSG9559905523997077@hlau_4100",
             "Max-Forwards: 70", "Contact: \"Caller\" <sip:caller@2001:db8::1>", "CSeq: 98176 REGISTER",
             "Content-Length: 0", "", ""}),
       true, "SSG9559905523997077@hlau_4100", "98176 REGISTER", "[2001:db8::9:1];z9hG4bKas3",
       [](const tree& t) { EXPECT_EQ(t["Headers"]["Contact-List"].child_count(), 0); }},
  };
  for (const torture& c : cases) check(c);
}

TEST(SipTorture, RfcUriExamples) {
  // RFC 3261 section 19.1.6 and RFC 3966 examples; each is parsed and
  // written back to an equivalent text.
  const struct {
    const char* text;
    const char* written;
    const char* user;
    const char* host;
  } cases[] = {
      {"sip:alice@atlanta.com", "sip:alice@atlanta.com", "alice", "atlanta.com"},
      {"sip:alice:secretword@atlanta.com;transport=tcp", "sip:alice:secretword@atlanta.com;transport=tcp", "alice",
       "atlanta.com"},
      {"sips:alice@atlanta.com?subject=project%20x&priority=urgent",
       "sips:alice@atlanta.com?subject=project%20x&priority=urgent", "alice", "atlanta.com"},
      {"sip:+1-212-555-1212:1234@gateway.com;user=phone", "sip:+1-212-555-1212:1234@gateway.com;user=phone",
       "+1-212-555-1212", "gateway.com"},
      {"sips:1212@gateway.com", "sips:1212@gateway.com", "1212", "gateway.com"},
      {"sip:alice@192.0.2.4", "sip:alice@192.0.2.4", "alice", "192.0.2.4"},
      {"sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com", "sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com",
       nullptr, "atlanta.com"},
      {"sip:alice;day=tuesday@atlanta.com", "sip:alice;day=tuesday@atlanta.com", "alice;day=tuesday", "atlanta.com"},
      {"tel:+1-201-555-0123", "tel:+1-201-555-0123", "+1-201-555-0123", nullptr},
      {"tel:7042;phone-context=example.com", "tel:7042;phone-context=example.com", "7042", nullptr},
      {"tel:863-1234;phone-context=+1-914-555", "tel:863-1234;phone-context=+1-914-555", "863-1234", nullptr},
  };
  for (const auto& c : cases) {
    tree t;
    ASSERT_TRUE(msg::parse_uri(t, c.text)) << c.text;
    if (c.user) {
      EXPECT_EQ(attr(t, "user"), c.user) << c.text;
    } else {
      EXPECT_EQ(t.attributes.find_index("user"), t.attributes.size()) << c.text;
    }
    if (c.host) {
      EXPECT_EQ(attr(t, "host"), c.host) << c.text;
    }
    kivo::string w;
    msg::writer_options o;
    msg::write_uri(w, t, &o);
    EXPECT_EQ(s(w), c.written) << c.text;
  }
}
