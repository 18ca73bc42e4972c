// Differential test against the reference SIP parser: about 200 generated
// messages give the same Call-ID, CSeq, top Via, tags, Contact URIs and body
// length in both, and what our writer produces re-parses in the reference
// to the same values.
#include <gtest/gtest.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <random>
#include <string>
#include <vector>

#include "kivo_net_sip_layer_message.h"
#include "sip_tree_text.h"

namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

using namespace sip_tree_text;

struct facts {
  std::string call_id, cseq_number, cseq_method, via_branch, via_host, via_port, from_tag, to_tag;
  std::vector<std::string> contacts;
  size_t body_length = 0;
  bool operator==(const facts&) const = default;
};

std::string show(const facts& f) {
  std::string r = "call-id=" + f.call_id + " cseq=" + f.cseq_number + " " + f.cseq_method + " via=" + f.via_host + ":" +
                  f.via_port + ";branch=" + f.via_branch + " from-tag=" + f.from_tag + " to-tag=" + f.to_tag +
                  " body=" + std::to_string(f.body_length) + " contacts=";
  for (const std::string& c : f.contacts) r += c + " ";
  return r;
}

std::string take(char* p) {
  std::string r = p ? p : "";
  if (p) osip_free(p);
  return r;
}

bool osip_facts(const std::string& text, facts& f) {
  static const bool initialised = parser_init() == 0;
  (void)initialised;
  osip_message_t* m = nullptr;
  if (osip_message_init(&m) != 0) return false;
  if (osip_message_parse(m, text.data(), text.size()) != 0) {
    osip_message_free(m);
    return false;
  }
  char* out = nullptr;
  if (m->call_id && osip_call_id_to_str(m->call_id, &out) == 0) f.call_id = take(out);
  if (m->cseq) {
    f.cseq_number = m->cseq->number ? m->cseq->number : "";
    f.cseq_method = m->cseq->method ? m->cseq->method : "";
  }
  osip_via_t* via = nullptr;
  if (osip_message_get_via(m, 0, &via) >= 0 && via) {
    f.via_host = via->host ? via->host : "";
    f.via_port = via->port ? via->port : "";
    osip_generic_param_t* b = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("branch"), &b) == 0 && b && b->gvalue) f.via_branch = b->gvalue;
  }
  osip_generic_param_t* tag = nullptr;
  if (m->from && osip_from_get_tag(m->from, &tag) == 0 && tag && tag->gvalue) f.from_tag = tag->gvalue;
  tag = nullptr;
  if (m->to && osip_to_get_tag(m->to, &tag) == 0 && tag && tag->gvalue) f.to_tag = tag->gvalue;
  for (int i = 0;; ++i) {
    osip_contact_t* c = nullptr;
    if (osip_message_get_contact(m, i, &c) < 0 || !c) break;
    if (c->url && osip_uri_to_str(c->url, &out) == 0) f.contacts.push_back(take(out));
  }
  osip_body_t* body = nullptr;
  if (osip_message_get_body(m, 0, &body) >= 0 && body) f.body_length = body->length;
  osip_message_free(m);
  return true;
}

facts our_facts(const tree& t) {
  facts f;
  const tree& h = t["Headers"];
  f.call_id = s(h["Call-ID"].data);
  f.cseq_number = s(h["CSeq"].data);
  f.cseq_method = attr(h["CSeq"], "method");
  if (const tree* via = t.find("Headers", "Via-List", "Via")) {
    // The Via host keeps an IPv6 reference's brackets as written; the
    // reference strips them.
    f.via_host = attr(*via, "host");
    if (f.via_host.size() > 2 && f.via_host.front() == '[' && f.via_host.back() == ']')
      f.via_host = f.via_host.substr(1, f.via_host.size() - 2);
    f.via_port = attr(*via, "port");
    f.via_branch = attr((*via)["Params"], "branch");
  }
  f.from_tag = attr(h["From"]["Params"], "tag");
  f.to_tag = attr(h["To"]["Params"], "tag");
  msg::writer_options o;
  o.unescaped_hash_in_user = 1;
  const tree& contacts = h["Contact-List"];
  for (int i = 0; i < contacts.child_count(); ++i) {
    kivo::string u;
    msg::write_uri(u, contacts.child(i)["Uri"], &o);
    f.contacts.push_back(s(u));
  }
  f.body_length = size_t(t["Body"].data.length());
  return f;
}

// Messages that vary the header forms each parser has to know: compact
// names, several Via values, IPv6 hosts, display-name forms, Contact lists
// and parameters, bodies of various lengths.
std::vector<std::string> corpus() {
  std::mt19937 rng(20261217);
  const char* methods[] = {"INVITE", "REGISTER", "OPTIONS", "BYE", "CANCEL", "ACK", "MESSAGE",
                           "SUBSCRIBE", "NOTIFY", "INFO", "PRACK", "UPDATE", "REFER", "PUBLISH"};
  const char* responses[] = {"100 Trying", "180 Ringing", "200 OK", "401 Unauthorized",
                             "407 Proxy Authentication Required", "486 Busy Here", "503 Service Unavailable"};
  const char* hosts[] = {"192.0.2.10", "pc33.atlanta.example", "[2001:db8::9]", "10.0.0.1"};
  const char* names[] = {"", "Alice ", "\"Bob Smith\" ", "\"Quote \\\" Mark\" ", "Carol Ann "};
  const char* users[] = {"alice", "+12125551212", "bob.smith", "carol_1", "x%40y"};
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) {
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const bool compact = i % 3 == 1;
    const bool response = i % 4 == 3;
    const std::string method = methods[pick(14)];
    const std::string host = hosts[pick(4)];
    const std::string user = users[pick(5)];
    std::string m;
    if (response)
      m = std::string("SIP/2.0 ") + responses[pick(7)] + "\r\n";
    else
      m = method + " sip:" + user + "@" + host + (i % 5 == 0 ? ";transport=tcp" : "") + " SIP/2.0\r\n";
    const int vias = 1 + pick(3);
    for (int v = 0; v < vias; ++v) {
      m += compact ? "v: " : "Via: ";
      m += std::string("SIP/2.0/") + (v % 2 ? "TCP " : "UDP ") + hosts[(i + v) % 4];
      if ((i + v) % 3 != 2) m += ":" + std::to_string(5060 + (i + v) % 7);
      m += ";branch=z9hG4bK" + std::to_string(i * 10 + v);
      if (v == 0 && i % 2) m += ";rport";
      if (v == 0 && i % 7 == 3) m += ";received=192.0.2.77";
      m += "\r\n";
    }
    m += "Max-Forwards: 70\r\n";
    m += std::string(compact ? "f: " : "From: ") + names[pick(5)] + "<sip:" + users[pick(5)] + "@" + hosts[pick(4)] +
         ">;tag=" + std::to_string(1000 + i) + "\r\n";
    m += std::string(compact ? "t: " : "To: ") + names[pick(5)] + "<sip:" + user + "@" + host + ">";
    if (response || i % 6 == 0) m += ";tag=t" + std::to_string(i);
    m += "\r\n";
    m += std::string(compact ? "i: " : "Call-ID: ") + "c" + std::to_string(i * 7919) + (i % 2 ? "@pc.example" : "") + "\r\n";
    m += "CSeq: " + std::to_string(1 + i * 13) + " " + method + "\r\n";
    const int contacts = pick(3);
    for (int c = 0; c < contacts; ++c) {
      m += compact ? "m: " : "Contact: ";
      m += std::string(c ? "" : names[pick(5)]) + "<sip:" + users[(i + c) % 5] + "@" + hosts[(i + c) % 4];
      if (c == 1) m += ":5070;transport=tcp";
      m += ">";
      if (i % 4 == 0) m += ";expires=" + std::to_string(60 * (c + 1));
      if (i % 8 == 1) m += ";+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-" + std::to_string(100000000000 + i) + ">\"";
      m += "\r\n";
    }
    if (i % 9 == 4) m += "Authorization: Digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"sip:r\", response=\"0\"\r\n";
    if (i % 10 == 5) m += "Route: <sip:p1.example;lr>, <sip:p2.example;lr>\r\n";
    if (i % 11 == 6) m += "user-agent: test agent 1.0\r\n";
    const int body = pick(4) == 0 ? 0 : pick(400);
    std::string b;
    for (int k = 0; k < body; ++k) b += char('a' + (k * 7 + i) % 26);
    if (body) m += std::string(compact ? "c: " : "Content-Type: ") + "text/plain\r\n";
    m += std::string(compact ? "l: " : "Content-Length: ") + std::to_string(body) + "\r\n\r\n" + b;
    out.push_back(m);
  }
  return out;
}

}  // namespace

TEST(SipOsipDifferential, SameFactsAndWrittenTextReparses) {
  const std::vector<std::string> messages = corpus();
  ASSERT_EQ(messages.size(), 200u);
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string& text = messages[i];
    msg::parser p(msg::framing::datagram);
    msg::received_queue q;
    ASSERT_TRUE(p.feed(q, kivo::string_ref(text.data(), int32_t(text.size())))) << text;
    ASSERT_EQ(q.size(), 1) << text;
    auto m = q.pop();
    ASSERT_TRUE(m->tree) << text;
    const facts ours = our_facts(*m->tree);
    facts ref;
    ASSERT_TRUE(osip_facts(text, ref)) << text;
    EXPECT_EQ(show(ours), show(ref)) << i << "\n" << text;

    kivo::string written;
    msg::writer_options o;
    o.unescaped_hash_in_user = 1;
    msg::write_message(written, *m->tree, &o);
    const std::string w = s(written);
    facts rewritten;
    ASSERT_TRUE(osip_facts(w, rewritten)) << w;
    EXPECT_EQ(show(rewritten), show(ref)) << i << "\n" << w;
  }
}
