// The grammar automata: acceptance tables per automaton, node spans, the
// engine's states and the calling protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_net_sip_grammar.h"

namespace g = kivo::network::sip::grammar;

namespace {

struct accept_case {
  const char* text;
  bool accepted;
};

bool accepts(const g::table& t, const std::string& text) {
  g::automaton a(t);
  kivo::array<g::node> out;
  return a.run(kivo::string_ref(text.data(), int32_t(text.size())), out);
}

bool pair_accepts(const std::string& text) {
  g::sip_uri_pair p;
  kivo::array<g::node> out;
  return p.run(kivo::string_ref(text.data(), int32_t(text.size())), out);
}

const g::node* find_kind(const g::node& n, uint32_t kind) {
  if (n.kind == kind) return &n;
  for (const g::node* c = n.first_child; c; c = c->next_sibling)
    if (const g::node* f = find_kind(*c, kind)) return f;
  return nullptr;
}

std::string span(const std::string& text, const g::node* n) {
  return n ? text.substr(size_t(n->start), size_t(n->end - n->start)) : std::string("<none>");
}

}  // namespace

TEST(SipGrammarTables, EveryGrammarBuildsWithoutConflict) {
  EXPECT_GT(g::state_count(g::address_table()), 10);
  EXPECT_GT(g::state_count(g::sip_uri_with_user_table()), 10);
  EXPECT_GT(g::state_count(g::sip_uri_without_user_table()), 10);
  EXPECT_GT(g::state_count(g::tel_uri_table()), 10);
  EXPECT_GT(g::state_count(g::via_table()), 10);
  EXPECT_GT(g::state_count(g::feature_value_table()), 10);
}

TEST(SipGrammarTables, AConflictingGrammarIsRefused) {
  // "a" can be reduced to x or to y: a reduce/reduce conflict.
  EXPECT_ANY_THROW(g::build_table("s = x / y\nx = \"a\"\ny = \"a\"\n", "s"));
  // An undefined rule and a missing start rule are refused too.
  EXPECT_ANY_THROW(g::build_table("s = x\n", "s"));
  EXPECT_ANY_THROW(g::build_table("s = \"a\"\n", "t"));
}

TEST(SipGrammarAddress, AcceptsExactlyTheLanguage) {
  const accept_case cases[] = {
      {"", false},
      {" <sip:a>", false},
      {"<sip:a>", true},
      {"<sip:a> ", true},
      {"sip:a ;tag=1", true},
      {"<sip:a>;tag=1,<sip:b>", true},
      {"<sip:a>,", false},
      {"*,<sip:a>", false},
      {"*", true},
      {"* ", true},
      {"<sip:a%4>", false},
      {"<sip:a%41>", true},
      {"< sip:a>", false},
      {"<sip:>", false},
      {"<1sip:a>", false},
      {"<sip:a >", true},
      {"A<sip:a>", true},
      {"x:y", true},
      {"sip:a,b", false},
      {"<sip:a>;p", true},
      {"<sip:a>;p=", false},
      {"<sip:a>;=v", false},
      {"<sip:a>;p=:", true},
      {"<sip:a>;p=[::1]:5060", true},
      {"<sip:a>;p=v w", false},
      {"\"\" <sip:a>", true},
      {"\"A\" B <sip:a>", false},
      {"<sip:a>\r\n", false},
      {"*abc <sip:x>", true},
      {"\"A \\\" q\" <sip:a;lr>;tag=x;q=\"0.5\"", true},
      {"Bob <sip:b@x>, <sip:c@y>;expires=60", true},
  };
  for (const accept_case& c : cases) EXPECT_EQ(accepts(g::address_table(), c.text), c.accepted) << c.text;
}

TEST(SipGrammarAddress, NodeSpans) {
  const std::string text = "Bob <sip:b@x>";
  g::automaton a(g::address_table());
  kivo::array<g::node> out;
  ASSERT_TRUE(a.run(kivo::string_ref(text.data(), int32_t(text.size())), out));
  const g::table& t = g::address_table();
  const g::node& root = out.back();
  EXPECT_EQ(root.kind, g::kind_of(t, "address-header-value"));
  EXPECT_EQ(span(text, find_kind(root, g::kind_of(t, "display-name"))), "Bob ");
  const g::node* uri = find_kind(root, g::kind_of(t, "bracketed-uri"));
  EXPECT_EQ(span(text, uri), "sip:b@x");
  ASSERT_NE(uri, nullptr);
  EXPECT_EQ(span(text, uri->first_child), "sip:");
  EXPECT_EQ(uri->first_child->kind, g::kind_of(t, "scheme"));
  const g::node* params = find_kind(root, g::kind_of(t, "address-params"));
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->start, int32_t(text.size()));
  EXPECT_EQ(params->end, int32_t(text.size()));
}

TEST(SipGrammarAddress, ParamValueIsTheFourthChild) {
  const std::string text = "<sip:a>; p = v ";
  g::automaton a(g::address_table());
  kivo::array<g::node> out;
  ASSERT_TRUE(a.run(kivo::string_ref(text.data(), int32_t(text.size())), out));
  const g::table& t = g::address_table();
  const g::node* p = find_kind(out.back(), g::kind_of(t, "address-param"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(span(text, g::nth_child(*p, 0)), "p");
  EXPECT_EQ(g::nth_child(*p, 3)->kind, g::kind_of(t, "param-value"));
  EXPECT_EQ(span(text, g::nth_child(*p, 3)), "v");
}

TEST(SipGrammarSipUri, PairAcceptance) {
  const struct {
    const char* text;
    int with_user;  // 1 accepted by the with-user automaton, 0 by the other, -1 by none
  } cases[] = {
      {"sip:a@b", 1},         {"sIpS:b", 0},        {"sip:b:5060:5061", 0}, {"sip:[::1]:5", 0},
      {"sip:a:@b", 1},        {"sip:a%zz@b", 1},    {"sip:@b", -1},         {"sip:a@", -1},
      {"sip:b:", -1},         {"sip:a@b;x=", -1},   {"sip:a@b?x", -1},      {"sip:b?=1", -1},
      {"sip:b#c", -1},        {"sip:a:b:c@d", -1},  {"sip:a b", -1},        {"", -1},
      {"sip:a@b;lr;x=1?h=&i=2", 1}, {"SIP:+1-202@h:5;user=phone", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts(g::sip_uri_with_user_table(), c.text), c.with_user == 1) << c.text;
    EXPECT_EQ(accepts(g::sip_uri_without_user_table(), c.text), c.with_user == 0) << c.text;
    EXPECT_EQ(pair_accepts(c.text), c.with_user >= 0) << c.text;
  }
}

TEST(SipGrammarTelUri, Acceptance) {
  const accept_case cases[] = {
      {"tel:+1-202-555", true}, {"tel:+(1)", true}, {"tel:*21#", true}, {"TEL:12", true},
      {"tel:abc", true},        {"tel:-1", true},   {"tel:12;a;b=c", true}, {"tel:", false},
      {"tel:+", false},         {"tel:+-", false},  {"tel:g", false},       {"tel:1 2", false},
      {"tel:12;", false},       {"tel:12;a=", false}, {"", false},
  };
  for (const accept_case& c : cases) EXPECT_EQ(accepts(g::tel_uri_table(), c.text), c.accepted) << c.text;
}

TEST(SipGrammarVia, Acceptance) {
  const accept_case cases[] = {
      {"SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK1", true},
      {"SIP / 2.0 / UDP host", true},
      {"SIP/2.0/UDP h : 5", true},
      {"SIP/2.0/UDP host:1:2", true},
      {"SIP/2.0/UDP [::1]:5060", true},
      {"SIP/2.0/UDP h;x=a:b::c", true},
      {"SIP/2.0/UDP h ,SIP/2.0/TCP g", true},
      {"SIP/2.0/UDP\thost", true},
      {"SIP/2.0/UDP host ", true},
      {"SIP/2.0/UDPhost", false},
      {" SIP/2.0/UDP h", false},
      {"SIP/2.0/UDP h:", false},
      {"SIP/2.0/UDP h,", false},
      {"SIP/2.0/UDP h;x=", false},
      {"SIP/2.0/UDP h;x=a b", false},
      {"", false},
  };
  for (const accept_case& c : cases) EXPECT_EQ(accepts(g::via_table(), c.text), c.accepted) << c.text;
}

TEST(SipGrammarVia, SentProtocolChildrenAndPort) {
  const std::string text = "SIP / 2.0/ TCP h : 5 : 6;rport";
  g::automaton a(g::via_table());
  kivo::array<g::node> out;
  ASSERT_TRUE(a.run(kivo::string_ref(text.data(), int32_t(text.size())), out));
  const g::table& t = g::via_table();
  const g::node* sp = find_kind(out.back(), g::kind_of(t, "sent-protocol"));
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(span(text, g::nth_child(*sp, 0)), "SIP");
  EXPECT_EQ(span(text, g::nth_child(*sp, 3)), "2.0");
  EXPECT_EQ(span(text, g::nth_child(*sp, 6)), "TCP");
  const g::node* sb = find_kind(out.back(), g::kind_of(t, "sent-by"));
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(span(text, g::nth_child(*sb, 0)), "h");
  EXPECT_EQ(span(text, g::nth_child(*sb, 3)), "5");
}

TEST(SipGrammarEngine, StatesAfterAcceptAndFailure) {
  g::automaton a(g::tel_uri_table());
  const std::string text = "tel:1";
  for (size_t i = 0; i < text.size(); ++i) a.step(int32_t(i), uint8_t(text[i]));
  EXPECT_EQ(a.status(), g::running);
  a.step(5, g::end_of_text);
  EXPECT_EQ(a.status(), g::accepted);
  a.step(5, g::end_of_text);
  EXPECT_EQ(a.status(), g::accepted);
  a.step(5, 'x');
  EXPECT_EQ(a.status(), g::failed);
  a.step(6, g::end_of_text);
  EXPECT_EQ(a.status(), g::failed);
  kivo::array<g::node> out;
  a.finish(out);
  EXPECT_TRUE(out.empty());
  // The same object parses the next text at once.
  EXPECT_EQ(a.status(), g::running);
  EXPECT_TRUE(a.run("tel:2", out));
  EXPECT_EQ(out.back().kind, g::kind_of(g::tel_uri_table(), "tel-uri"));
}

namespace {

// The tree of the byte-by-byte engine (step), the reference of the text loop.
bool stepped(const g::table& t, const std::string& text, kivo::array<g::node>& out) {
  g::automaton a(t);
  for (size_t i = 0; i < text.size() && a.status() == g::running; ++i)
    a.step(int32_t(i), static_cast<unsigned char>(text[i]));
  if (a.status() == g::running) a.step(int32_t(text.size()), g::end_of_text);
  a.finish(out);
  return !out.empty();
}

void expect_same_tree(const g::node& a, const g::node& b, const std::string& text) {
  EXPECT_EQ(a.kind, b.kind) << text;
  EXPECT_EQ(a.start, b.start) << text;
  EXPECT_EQ(a.end, b.end) << text;
  ASSERT_EQ(a.child_count, b.child_count) << text;
  const g::node* x = a.first_child;
  const g::node* y = b.first_child;
  for (; x && y; x = x->next_sibling, y = y->next_sibling) expect_same_tree(*x, *y, text);
  EXPECT_TRUE(!x && !y) << text;
}

}  // namespace

TEST(SipGrammarEngine, TextLoopAndParseGiveTheSteppedTrees) {
  const struct {
    const g::table& table;
    std::vector<std::string> texts;
  } grammars[] = {
      {g::address_table(),
       {"\"Bob\" <sip:bob@example.com>;tag=a1", "sip:alice@example.com ;tag = x", "Bob <sips:b@h;lr>;q=0.5, <tel:+1>",
        "*", "<sip:a@b>;p=[::1]:5;x=\"q\\\"\"", "<sip:a@b", "Bob <sip:a@b> x", "<sip:%41@b>", "",
        // Long enough that the node storage grows while the tree is linked.
        "Long <sip:" + std::string(700, 'u') + "@h>;tag=" + std::string(400, 't')}},
      {g::sip_uri_with_user_table(), {"sip:" + std::string(900, 'u') + "@h", "sip:a@b", "sip:a:pw@h:5;lr;x=1?h=v&i=", "sip:a@", "sip:a%zz@b"}},
      {g::sip_uri_without_user_table(), {"sip:h", "sips:[::1]:5:6;maddr=x?a=b", "sip:h;", "sip:b#c"}},
      {g::tel_uri_table(), {"tel:+1-202-555;ext=1;phone-context=x", "tel:*21#", "tel:+", "tel:12;"}},
      {g::via_table(),
       {"SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK1;rport", "SIP / 2.0 / TCP h ; received = [::1] , SIP/2.0/UDP x",
        "SIP/2.0/UDP", "SIP/2.0/UDP h:5;x=\"a b\""}},
      {g::feature_value_table(), {"<urn:x>", "#>=1.5, !a, #-2:3", "\"a\"", "#"}},
  };
  for (const auto& gr : grammars) {
    for (const std::string& text : gr.texts) {
      const kivo::string_ref v(text.data(), int32_t(text.size()));
      kivo::array<g::node> reference, looped;
      const bool ok = stepped(gr.table, text, reference);
      g::automaton a(gr.table);
      EXPECT_EQ(a.run(v, looped), ok) << text;
      g::automaton b(gr.table);
      EXPECT_EQ(b.parse(v), ok) << text;
      if (!ok || looped.empty()) continue;
      expect_same_tree(looped.back(), reference.back(), text);
      expect_same_tree(b.root(), reference.back(), text);
      // Parsing again reuses the storage and gives the same tree.
      EXPECT_TRUE(b.parse(v));
      expect_same_tree(b.root(), reference.back(), text);
    }
  }
}
