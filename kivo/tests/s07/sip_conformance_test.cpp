// Messages written from RFC 3261, 4475 and 5118 through the codec and the
// transaction layer: what the layer hands its owner, answers or drops.
#include <functional>
#include <string>
#include <vector>

#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "kivo_net_sip_layer_message.h"
#include "platform/message_window.h"
#include "sip_transaction_support.h"

using namespace sip_transaction_test;
namespace msg = kivo::network::sip::layer::message;

namespace {

// Debug entries of the transaction layer.
class transaction_log : public kivo::incident::consumer {
 public:
  transaction_log()
      : kivo::incident::consumer(kivo::string("sip-transaction"),
                                 kivo::make_shared<const kivo::incident::filter>([](const kivo::incident::filter_input& in) {
                                   return in.origin.starts_with("kivo_net_sip_layer_transaction") ? 2u : 0u;
                                 })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override { entries.push_back(e); }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string param(const tree& owner, const char* name) { return attr(owner["Params"], name); }

// A request from a peer; `headers` replace the usual To and From lines when
// they hold a "To:" or "From:" line of their own.
std::string peer_request(const std::string& start_line, const std::string& headers, const std::string& via) {
  std::string text = start_line + "\r\n" + via + "\r\nMax-Forwards: 70\r\n";
  if (headers.find("To:") == std::string::npos) text += "To: <sip:bob@example.com>\r\n";
  if (headers.find("From:") == std::string::npos) text += "From: <sip:alice@example.org>;tag=88sja8x\r\n";
  return text + "Call-ID: conf.8ja7sd@192.0.2.4\r\nCSeq: 1 OPTIONS\r\n" + headers + "Content-Length: 0\r\n\r\n";
}

const char kVia[] = "Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKconf1";

// An answer to the client transaction started by the case; $BRANCH is the
// branch the layer gave its request.
std::string answer(const std::string& status_line, const std::string& via_params, const std::string& omit = "") {
  std::string text = status_line + "\r\n";
  if (omit != "Via") text += "Via: SIP/2.0/UDP pc33.example.org:5060" + via_params + "\r\n";
  if (omit != "To") text += "To: Bob <sip:bob@example.com>;tag=a6c85cf\r\n";
  if (omit != "From") text += "From: Alice <sip:alice@example.org>;tag=1928301774\r\n";
  if (omit != "Call-ID") text += "Call-ID: a84b4c76e66710@pc33.example.org\r\n";
  if (omit != "CSeq") text += "CSeq: 1 OPTIONS\r\n";
  return text + "Content-Length: 0\r\n\r\n";
}

enum class outcome { delivered, answered, dropped, ill_formed };

struct conformance_case {
  const char* label;
  bool response;     // an answer to an OPTIONS the layer sent, else a request from a peer
  std::string text;  // a response may hold $BRANCH
  outcome expected;
  const char* code;  // the layer's answer to a request (answered)
  std::function<void(const tree&)> facts;  // on the delivered message
};

class SipConformance : public SipTransactionFixture {
 protected:
  SipConformance() { make(); }

  void check(const conformance_case& c) {
    SCOPED_TRACE(c.label);
    requests.clear();
    responses.clear();
    transport->sent.clear();
    // A branch of its own per case: no case is a retransmission of another.
    std::string text = replace_all(c.text, "z9hG4bKconf1", "z9hG4bKconf" + std::to_string(++cases_run));
    if (c.response) {
      auto r = parse(request_text("OPTIONS", "will-be-replaced"), "udp", "192.0.2.7", "5060");
      t->start_client_transaction(static_cast<kivo::auto_ptr<tree>&&>(r));
      run();
      text = replace_all(text, "$BRANCH", branch(*last_sent("OPTIONS")));
      transport->sent.clear();
    }
    kivo::auto_ptr<tree> m = sip_channel_test::parse_sip(text);
    if (c.expected == outcome::ill_formed) {
      EXPECT_FALSE(m);
      // On a stream the message is refused as well.
      msg::parser p(msg::framing::stream);
      msg::received_queue q;
      EXPECT_FALSE(p.feed(q, kivo::string_ref(text.data(), int32_t(text.size()))));
      return;
    }
    ASSERT_TRUE(m);
    m->attributes.set("transport", "udp");
    m->attributes.set("host", "192.0.2.4");
    m->attributes.set("port", "5060");
    const size_t logged = log.entries.size();
    if (c.response)
      transport->response_callback(static_cast<kivo::auto_ptr<tree>&&>(m));
    else
      transport->request_callback(static_cast<kivo::auto_ptr<tree>&&>(m));
    run();
    std::vector<report>& delivered = c.response ? responses : requests;
    switch (c.expected) {
      case outcome::delivered:
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_TRUE(c.response || transport->sent.empty());
        if (c.facts) c.facts(*delivered[0].message);
        break;
      case outcome::answered:
        EXPECT_TRUE(delivered.empty());
        ASSERT_EQ(transport->sent.size(), 1u);
        EXPECT_EQ(attr(*transport->sent[0].message, "code"), c.code);
        if (c.facts) c.facts(*transport->sent[0].message);
        break;
      case outcome::dropped:
        EXPECT_TRUE(delivered.empty());
        EXPECT_TRUE(transport->sent.empty());
        platform::pump_run_until([&] { return log.entries.size() > logged; }, 10000);
        EXPECT_GT(log.entries.size(), logged) << "no Debug entry";
        break;
      case outcome::ill_formed:
        break;
    }
    if (c.response) run_for(40000);  // ends the client transaction
  }

  kivo::message_loop ui;
  transaction_log log;
  int cases_run = 0;
};

TEST_F(SipConformance, Rfc3261Cases) {
  const conformance_case cases[] = {
      // Parameter names ignore case (RFC 3261 7.3.1).
      {"BRANCH in capitals matches the client transaction", true,
       answer("SIP/2.0 200 OK", ";BRANCH=$BRANCH"), outcome::delivered, nullptr, nullptr},
      {"Branch in mixed case matches the client transaction", true,
       answer("SIP/2.0 200 OK", ";received=192.0.2.9;Branch=$BRANCH"), outcome::delivered, nullptr, nullptr},
      {"TAG in capitals reads as the tag", false,
       peer_request("OPTIONS sip:bob@example.com SIP/2.0", "From: <sip:alice@example.org>;TAG=88sja8x\r\n", kVia),
       outcome::delivered, nullptr,
       [](const tree& m) { EXPECT_EQ(std::string(msg::parameter_value(m["Headers"]["From"], "tag").view()), "88sja8x"); }},
      // Linear white space around ";" and "=" (RFC 3261 25.1, RFC 4475 3.1.1.1).
      {"blank before the ; of a bare URI's tag", false,
       peer_request("OPTIONS sip:bob@example.com SIP/2.0", "From: sip:alice@example.com ;tag=a1\r\n", kVia),
       outcome::delivered, nullptr,
       [](const tree& m) {
         const tree& from = m["Headers"]["From"];
         EXPECT_EQ(attr(from, "uri"), "sip:alice@example.com");
         EXPECT_EQ(attr(from["Uri"], "host"), "example.com");
         EXPECT_EQ(param(from, "tag"), "a1");
       }},
      {"blanks around ; and = (wsinv To)", false,
       peer_request("OPTIONS sip:bob@example.com SIP/2.0",
                    "To: sip:vivekg@chair-dnrc.example.com ;   tag    = 1918181833n\r\n", kVia),
       outcome::delivered, nullptr,
       [](const tree& m) {
         const tree& to = m["Headers"]["To"];
         EXPECT_EQ(attr(to["Uri"], "user"), "vivekg");
         EXPECT_EQ(param(to, "tag"), "1918181833n");
         kivo::string w;
         msg::write_message(w, m, nullptr);
         EXPECT_NE(std::string(w.view()).find("To: <sip:vivekg@chair-dnrc.example.com>;tag=1918181833n\r\n"),
                   std::string::npos)
             << "the written form is canonical";
       }},
      // Content-Length rows that disagree.
      {"two Content-Length values", false,
       peer_request("OPTIONS sip:bob@example.com SIP/2.0", "Content-Length: 4\r\nl: 0\r\n", kVia),
       outcome::ill_formed, nullptr, nullptr},
      {"two equal Content-Length values", false,
       peer_request("OPTIONS sip:bob@example.com SIP/2.0", "l: 00\r\n", kVia), outcome::delivered, nullptr, nullptr},
      // SIP-Version.
      {"request of SIP/7.0", false, peer_request("OPTIONS sip:bob@example.com SIP/7.0", "", kVia), outcome::answered,
       "505", [](const tree& r) { EXPECT_EQ(attr(r, "phrase"), "Version Not Supported"); }},
      {"request line ending in HTTP/1.1", false, peer_request("OPTIONS sip:bob@example.com HTTP/1.1", "", kVia),
       outcome::answered, "505", nullptr},
      {"request of sip/2.0 in lower case", false, peer_request("OPTIONS sip:bob@example.com sip/2.0", "", kVia),
       outcome::delivered, nullptr, nullptr},
      {"response of SIP/7.0", true, answer("SIP/7.0 200 OK", ";branch=$BRANCH"), outcome::dropped, nullptr, nullptr},
      // A response without its mandatory headers.
      {"response without To", true, answer("SIP/2.0 200 OK", ";branch=$BRANCH", "To"), outcome::dropped, nullptr,
       nullptr},
      {"response without From", true, answer("SIP/2.0 200 OK", ";branch=$BRANCH", "From"), outcome::dropped, nullptr,
       nullptr},
      {"response without Call-ID", true, answer("SIP/2.0 200 OK", ";branch=$BRANCH", "Call-ID"), outcome::dropped,
       nullptr, nullptr},
      {"response without CSeq", true, answer("SIP/2.0 200 OK", ";branch=$BRANCH", "CSeq"), outcome::dropped, nullptr,
       nullptr},
      {"response without Via", true, answer("SIP/2.0 200 OK", ";branch=$BRANCH", "Via"), outcome::dropped, nullptr,
       nullptr},
      // Ports above 65535.
      {"Via port 99999999999", false,
       peer_request("OPTIONS sip:bob@example.com SIP/2.0", "", "Via: SIP/2.0/UDP 192.0.2.4:99999999999;branch=z9hG4bKp1"),
       outcome::answered, "400", nullptr},
      {"Via port 65536", false,
       peer_request("OPTIONS sip:bob@example.com SIP/2.0", "", "Via: SIP/2.0/UDP 192.0.2.4:65536;branch=z9hG4bKp2"),
       outcome::answered, "400", nullptr},
      {"Via port 65535", false,
       peer_request("OPTIONS sip:bob@example.com SIP/2.0", "", "Via: SIP/2.0/UDP 192.0.2.4:65535;branch=z9hG4bKp3"),
       outcome::delivered, nullptr,
       [](const tree& m) { EXPECT_EQ(attr(m["Headers"]["Via-List"]["Via"], "port"), "65535"); }},
      {"From URI port 70000", false,
       peer_request("OPTIONS sip:bob@example.com SIP/2.0", "From: <sip:alice@example.org:70000>;tag=1\r\n", kVia),
       outcome::answered, "400", nullptr},
  };
  for (const conformance_case& c : cases) check(c);
}

}  // namespace
