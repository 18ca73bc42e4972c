#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dns_support.h"
#include "kivo_net_dns.h"
#include "platform/clock.h"


namespace {

using namespace dns_test;

kivo::auto_ptr<dns::message> parse(const bytes& b) {
  return dns::message::parse(kivo::bytes_ref(b.data(), static_cast<int32_t>(b.size())));
}

std::string msg_str(kivo::string_ref s) { return std::string(s.data(), static_cast<size_t>(s.count())); }

std::string text_of(const kivo::array<uint32_t>& v) {
  std::string out;
  for (uint32_t a : v) out += msg_str(kivo::network::ipv4_to_text(a).ref()) + " ";
  return out;
}

std::string addresses(const kivo::array<dns::a::record>& r) {
  kivo::array<uint32_t> v;
  for (const auto& x : r) v.push_back(x.address);
  return text_of(v);
}

TEST(DnsMessage, QueryBytes) {
  kivo::array<uint8_t> packet;
  ASSERT_EQ(dns::build_query(packet, "a.b", 1, false), dns::success);
  const bytes expected = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1,         // header
                          1, 'a', 1, 'b', 0, 0, 1, 0, 1,               // question
                          0, 0, 41, 0x05, 0x82, 0, 0, 0, 0, 0, 0};     // OPT, payload 1410
  EXPECT_EQ(bytes(packet.begin(), packet.end()), expected);
  ASSERT_EQ(dns::build_query(packet, "a.b", 33, true), dns::success);
  EXPECT_EQ(packet[packet.count() - 4], 0x80);  // DO bit
  EXPECT_EQ(packet[packet.count() - 14], 33);   // QTYPE low byte
}

TEST(DnsMessage, QueryNames) {
  const std::string l63(63, 'x'), l64(64, 'x');
  std::string long_name;  // 4 * 64 wire bytes + root = 257 > 255
  for (int i = 0; i < 4; ++i) long_name += (i ? "." : "") + l63;
  std::string fits;  // 3 * 64 + 1 + 61 + 1 = 255
  for (int i = 0; i < 3; ++i) fits += l63 + ".";
  fits += std::string(61, 'y');
  struct {
    std::string name;
    dns::result expected;
    bytes qname;  // checked on success
  } cases[] = {
      {"a.b", dns::success, wire_name("a.b")},
      {"a.b.", dns::success, wire_name("a.b")},  // one trailing dot dropped
      {"A.b", dns::success, wire_name("A.b")},   // no case folding
      {"", dns::success, {0}},
      {".", dns::success, {0}},
      {l63 + ".c", dns::success, wire_name(l63 + ".c")},
      {fits, dns::success, wire_name(fits)},
      {fits + "y", dns::invalid_name, {}},
      {long_name, dns::invalid_name, {}},
      {l64 + ".c", dns::invalid_name, {}},
      {"a..b", dns::invalid_name, {}},
      {".a", dns::invalid_name, {}},
      {"a..", dns::invalid_name, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::array<uint8_t> packet;
    const dns::result r = dns::build_query(packet, kivo::string_ref(c.name.data(), static_cast<int32_t>(c.name.size())), 1, false);
    EXPECT_EQ(r, c.expected);
    if (r == dns::success) {
      EXPECT_EQ(bytes(packet.begin() + 12, packet.begin() + 12 + static_cast<long>(c.qname.size())), c.qname);
    }
  }
}

TEST(DnsMessage, HeaderAndSections) {
  EXPECT_FALSE(parse(bytes(11, 0)));
  auto empty = parse(bytes(12, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_query);
  EXPECT_TRUE(empty->questions.empty() && empty->answers.empty() && empty->authority.empty() && empty->additional.empty());

  writer w;
  w.header(1, 1, 1, 1, 0x8583 | 0x0200 | (2 << 11), 0xBEEF)  // QR, opcode 2, AA, TC, RD, RA, rcode 3
      .question("Ex.com", 1)
      .rr("ex.com", 1, 4294967295u, ipv4(1, 2, 3, 4))
      .rr("ex.com", 2, 604801, wire_name("ns.ex.com"))
      .rr("ns.ex.com", 1, 604800, ipv4(5, 6, 7, 8))
      .u8(0xFF);  // trailing byte ignored
  auto m = parse(w.b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0xBEEF);
  EXPECT_FALSE(m->is_query);
  EXPECT_EQ(m->opcode, 2);
  EXPECT_TRUE(m->authoritative && m->truncated && m->recursion_desired && m->recursion_available);
  EXPECT_EQ(m->response_code, 3);
  ASSERT_EQ(m->questions.count(), 1);
  EXPECT_EQ(msg_str(m->questions[0].name), "Ex.com");
  EXPECT_EQ(m->questions[0].type, 1);
  ASSERT_EQ(m->answers.count(), 1);
  ASSERT_EQ(m->authority.count(), 1);
  ASSERT_EQ(m->additional.count(), 1);
  EXPECT_EQ(m->answers[0].ttl, 604800);
  EXPECT_EQ(m->authority[0].ttl, 604800);
  EXPECT_EQ(m->additional[0].ttl, 604800);
  EXPECT_EQ(m->answers[0].rdata_offset + 4, 12 + 12 + 8 + 10 + 4);
  EXPECT_EQ(bytes(m->answers[0].rdata.begin(), m->answers[0].rdata.end()), ipv4(1, 2, 3, 4));
  EXPECT_EQ(m->raw.count(), w.size());

  // Every truncation of a well-formed message is refused.
  for (int cut = 12; cut < w.size() - 1; ++cut) {
    bytes part(w.b.begin(), w.b.begin() + cut);
    EXPECT_FALSE(parse(part)) << cut;
  }
}

TEST(DnsMessage, NamesAndPointers) {
  struct {
    const char* what;
    bytes tail;  // written after the 12-byte header; the name is read at offset 12
    bool ok;
    std::string name;
    int end;  // offset behind the name
  } cases[] = {
      {"labels", wire_name("a.bc"), true, "a.bc", 12 + 6},
      {"root", {0}, true, "", 13},
      {"pointer to a later name", {1, 'x', 0xC0, 17, 0xFF, 1, 'y', 0}, true, "x.y", 16},
      {"pointer to itself", {0xC0, 12}, false, "", 0},
      {"pointer loop", {1, 'x', 0xC0, 16, 0xC0, 14}, false, "", 0},
      {"two pointers to distinct places", {0xC0, 14, 0xC0, 16, 1, 'z', 0}, true, "z", 14},
      {"pointer beyond the end", {0xC0, 200}, false, "", 0},
      {"pointer missing its second byte", {1, 'a', 0xC0}, false, "", 0},
      {"extended label type", {0x41, 'a', 0}, false, "", 0},
      {"label running to the end", {3, 'a', 'b', 'c'}, false, "", 0},
      {"no closing zero", {1, 'a', 1, 'b'}, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes m(12, 0);
    m.insert(m.end(), c.tail.begin(), c.tail.end());
    kivo::string text;
    int offset = 12;
    const bool ok = dns::read_name(kivo::bytes_ref(m.data(), static_cast<int32_t>(m.size())), offset, text);
    EXPECT_EQ(ok, c.ok);
    if (ok && c.ok) {
      EXPECT_EQ(msg_str(text), c.name);
      EXPECT_EQ(offset, c.end);
    }
  }
  // A looping owner name fails the whole response.
  writer w;
  w.header(1, 0, 0, 0).u8(0xC0).u8(12).u16(1).u16(1);
  EXPECT_FALSE(parse(w.b));
}

TEST(DnsMessage, AddressRecords) {
  // Reverse order of the section; a zero address is dropped; a wrong length is skipped.
  writer w;
  w.header(1, 5, 0, 0)
      .question("h.ex", 1)
      .rr("h.ex", 1, 60, ipv4(10, 0, 0, 1))
      .rr("H.EX", 1, 60, ipv4(10, 0, 0, 2))
      .rr("h.ex", 1, 60, ipv4(0, 0, 0, 0))
      .rr("h.ex", 1, 60, {10, 0, 0, 3, 0})
      .rr("other.ex", 1, 60, ipv4(10, 0, 0, 9));
  auto m = parse(w.b);
  ASSERT_TRUE(m);
  auto r = dns::extract_records<dns::a::record>(*m, "h.ex");
  EXPECT_EQ(addresses(r), "10.0.0.2 10.0.0.1 ");
  ASSERT_EQ(r.count(), 2);
  EXPECT_EQ(r[0].ttl_ms, 60000);
  EXPECT_TRUE(r[0].received.has_value());

  // An empty answer falls back to an address of the query name in the additional section.
  writer add;
  add.header(1, 0, 0, 2).question("h.ex", 1).rr("x.ex", 1, 5, ipv4(1, 1, 1, 1)).rr("h.ex", 1, 5, ipv4(2, 2, 2, 2));
  m = parse(add.b);
  ASSERT_TRUE(m);
  EXPECT_EQ(addresses(dns::extract_records<dns::a::record>(*m, "h.ex")), "2.2.2.2 ");

  writer v6;
  bytes addr6(16, 0);
  addr6[0] = 0x20;
  addr6[1] = 0x01;
  addr6[15] = 0x0A;
  v6.header(1, 2, 0, 0).question("h.ex", 28).rr("h.ex", 28, 1, addr6).rr("h.ex", 28, 1, bytes(16, 0));
  m = parse(v6.b);
  ASSERT_TRUE(m);
  auto r6 = dns::extract_records<dns::aaaa::record>(*m, "h.ex");
  ASSERT_EQ(r6.count(), 1);
  EXPECT_EQ(r6[0].address.groups[0], 0x2001);
  EXPECT_EQ(r6[0].address.groups[7], 0x000A);
}

TEST(DnsMessage, CnameChains) {
  // The same chain a -> b -> c with the records in different orders.
  struct rec {
    std::string owner;
    int type;
    bytes rdata;
  };
  const rec cn1{"a.ex", 5, wire_name("b.ex")}, cn2{"B.ex", 5, wire_name("c.ex")}, addr{"c.ex", 1, ipv4(9, 9, 9, 9)},
      back{"c.ex", 5, wire_name("a.ex")};
  const std::vector<std::vector<rec>> orders = {
      {cn1, cn2, addr}, {addr, cn2, cn1}, {cn2, addr, cn1}, {addr, cn1, cn2}, {back, cn1, cn2, addr}};
  for (size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(i);
    writer w;
    w.header(1, static_cast<int>(orders[i].size()), 0, 0).question("a.ex", 1);
    for (const rec& r : orders[i]) w.rr(r.owner, r.type, 30, r.rdata);
    auto m = parse(w.b);
    ASSERT_TRUE(m);
    kivo::array<kivo::string> chain;
    auto r = dns::extract_records<dns::a::record>(*m, "a.ex", chain);
    EXPECT_EQ(addresses(r), "9.9.9.9 ");
    ASSERT_EQ(chain.count(), 3);
    EXPECT_EQ(msg_str(chain[0]), "a.ex");
    EXPECT_EQ(msg_str(chain[2]), "c.ex");
  }
  // A CNAME whose target does not read is skipped, the rest still used.
  writer w;
  w.header(1, 2, 0, 0).question("a.ex", 1).rr("a.ex", 5, 30, {0xC0, 0xFF}).rr("a.ex", 1, 30, ipv4(4, 4, 4, 4));
  auto m = parse(w.b);
  ASSERT_TRUE(m);
  EXPECT_EQ(addresses(dns::extract_records<dns::a::record>(*m, "a.ex")), "4.4.4.4 ");
}

TEST(DnsMessage, MxRecords) {
  writer w;
  w.header(1, 4, 0, 0).question("ex", 15);
  w.rr("ex", 15, 10, [] { writer r; r.u16(20).name("b.ex"); return r.b; }());
  w.rr("ex", 15, 10, [] { writer r; r.u16(10).name(""); return r.b; }());  // root exchange
  w.rr("ex", 15, 10, {0, 5});                                               // too short
  const int self = w.size() + 4 + 10 + 2;                                    // the exchange's own offset
  w.rr("ex", 15, 10, [&] { writer r; r.u16(5).ptr(self); return r.b; }());  // looping exchange: skipped
  auto m = parse(w.b);
  ASSERT_TRUE(m);
  auto r = dns::extract_records<dns::mx::record>(*m, "ex");
  ASSERT_EQ(r.count(), 2);
  EXPECT_EQ(r[0].preference, 10);
  EXPECT_EQ(msg_str(r[0].exchange), "");
  EXPECT_EQ(msg_str(r[1].exchange), "b.ex");
}

TEST(DnsMessage, NaptrServices) {
  struct {
    std::string services;
    bool kept;
    std::string protocol;
    std::vector<std::string> further;
  } cases[] = {
      {"SIP+D2U", true, "SIP", {"D2U"}},
      {"E2U+sip", true, "E2U", {"sip"}},
      {"+D2U", true, "", {"D2U"}},
      {"", true, "", {}},
      {" SIP + D2T ", true, "SIP", {"D2T"}},
      {"SIP+", false, "", {}},
      {"SIP+D2U+x-y", false, "", {}},
      {"1SIP+D2U", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.services);
    writer w;
    w.header(1, 1, 0, 0).question("ex", 35).rr("ex", 35, 10, naptr_rdata(1, 2, "S", c.services, "", "_sip._udp.ex"));
    auto m = parse(w.b);
    ASSERT_TRUE(m);
    auto r = dns::extract_records<dns::naptr::record>(*m, "ex");
    ASSERT_EQ(r.count(), c.kept ? 1 : 0);
    if (!c.kept) continue;
    EXPECT_EQ(msg_str(r[0].protocol), c.protocol);
    ASSERT_EQ(r[0].resolution_services.count(), static_cast<int32_t>(c.further.size()));
    for (size_t i = 0; i < c.further.size(); ++i) EXPECT_EQ(msg_str(r[0].resolution_services[static_cast<int32_t>(i)]), c.further[i]);
    EXPECT_EQ(msg_str(r[0].flags), "S");
    EXPECT_EQ(msg_str(r[0].replacement), "_sip._udp.ex");
  }
  // Sorted by order, then preference; a character string past the end drops the record.
  writer w;
  w.header(1, 4, 0, 0).question("ex", 35);
  w.rr("ex", 35, 10, naptr_rdata(20, 1, "S", "SIP+D2T", "", "t.ex"));
  w.rr("ex", 35, 10, naptr_rdata(10, 9, "S", "SIP+D2U", "", "u9.ex"));
  w.rr("ex", 35, 10, naptr_rdata(10, 3, "S", "SIP+D2U", "", "u3.ex"));
  w.rr("ex", 35, 10, {0, 1, 0, 1, 40});
  auto m = parse(w.b);
  ASSERT_TRUE(m);
  auto r = dns::extract_records<dns::naptr::record>(*m, "ex");
  ASSERT_EQ(r.count(), 3);
  EXPECT_EQ(msg_str(r[0].replacement), "u3.ex");
  EXPECT_EQ(msg_str(r[1].replacement), "u9.ex");
  EXPECT_EQ(msg_str(r[2].replacement), "t.ex");
}

// Owner names as servers write them: pointers to the question, to targets
// inside earlier RDATA (twice each), into the middle of a target, and a
// pointer to a pointer. Every owner reads as its own walk would.
TEST(DnsMessage, CompressedOwnersReadAlike) {
  writer w;
  w.header(1, 2, 0, 4).question("_sip._udp.Ex.org", 33);
  const int sip_udp = 12 + 10;  // "ex.org" inside the question name
  auto owner_rr = [&](int owner, int type, const bytes& rdata) {
    w.ptr(owner).u16(type).u16(1).u32(60).u16(static_cast<int>(rdata.size()));
    w.b.insert(w.b.end(), rdata.begin(), rdata.end());
  };
  // SRV targets: labels then a pointer into the question; the second one a
  // label then a pointer to the first target.
  const int first_rdata = w.size() + 12;
  owner_rr(12, 33, [&] { writer r; r.u16(1).u16(0).u16(5060).u8(1).u8('a').ptr(sip_udp); return r.b; }());
  const int first_target = first_rdata + 6;
  const int second_target = w.size() + 12 + 6;
  owner_rr(12, 33, [&] { writer r; r.u16(2).u16(0).u16(5061).u8(1).u8('b').ptr(first_target); return r.b; }());
  owner_rr(first_target, 1, ipv4(1, 0, 0, 1));
  owner_rr(first_target, 28, bytes(16, 2));
  owner_rr(second_target, 1, ipv4(2, 0, 0, 2));
  owner_rr(first_target + 2, 1, ipv4(3, 0, 0, 3));  // the pointer inside the first target
  auto m = parse(w.b);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->answers.count(), 2);
  ASSERT_EQ(m->additional.count(), 4);
  EXPECT_EQ(msg_str(m->answers[0].name), "_sip._udp.Ex.org");
  EXPECT_EQ(msg_str(m->answers[1].name), "_sip._udp.Ex.org");
  EXPECT_EQ(msg_str(m->additional[0].name), "a.Ex.org");
  EXPECT_EQ(msg_str(m->additional[1].name), "a.Ex.org");
  EXPECT_EQ(msg_str(m->additional[2].name), "b.a.Ex.org");
  EXPECT_EQ(msg_str(m->additional[3].name), "Ex.org");
  // Owners pointing at a name seen before share its text; RDATA is read in
  // place in the message's copy of the bytes.
  EXPECT_EQ(m->answers[0].name.data(), m->answers[1].name.data());
  EXPECT_EQ(m->additional[0].name.data(), m->additional[1].name.data());
  EXPECT_NE(m->additional[2].name.data(), m->additional[0].name.data());
  for (const dns::resource_record& rr : m->additional)
    EXPECT_EQ(rr.rdata.data(), m->raw.data() + rr.rdata_offset);
  auto r = dns::extract_records<dns::srv::record>(*m, "_sip._udp.ex.org");
  ASSERT_EQ(r.count(), 2);
  EXPECT_EQ(msg_str(r[0].target), "a.Ex.org");
  EXPECT_EQ(addresses(r[0].ipv4), "1.0.0.1 ");
  EXPECT_EQ(r[0].ipv6.count(), 1);
  EXPECT_EQ(msg_str(r[1].target), "b.a.Ex.org");
  EXPECT_EQ(addresses(r[1].ipv4), "2.0.0.2 ");

  // An owner pointing at a looping name (here a CNAME's RDATA that points
  // at itself) refuses the response.
  writer bad;
  bad.header(1, 2, 0, 0).question("ex", 1);
  const int loop = bad.size() + 12;
  bad.ptr(12).u16(5).u16(1).u32(60).u16(2).ptr(loop);  // a CNAME whose RDATA points at itself
  bad.ptr(loop).u16(1).u16(1).u32(60).u16(4);
  bad.b.insert(bad.b.end(), {1, 2, 3, 4});
  EXPECT_FALSE(parse(bad.b));
}

// Addresses attach to a target whatever the letter case of either name,
// and only to equal names: '@' and '`' differ in the bit that folds case.
TEST(DnsMessage, SrvAddressesAttachToEqualNamesAcrossCase) {
  struct row {
    const char* target;
    const char* owner;
    bool attached;
  };
  const row rows[] = {
      {"Sip.Example.ORG", "sip.example.org", true},  {"sip.example.org", "SIP.EXAMPLE.ORG", true},
      {"sip.example.org", "sip.example.orh", false}, {"tip.example.org", "sip.example.org", false},
      {"a@b.example.org", "a`b.example.org", false}, {"sip.example.or@", "sip.example.or`", false},
      {"x.Ex", "X.eX", true},                        {"x@", "x`", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.target << " / " << r.owner);
    writer w;
    w.header(1, 1, 0, 1).question("_sip._udp.ex", 33);
    w.rr("_sip._udp.ex", 33, 10, srv_rdata(10, 0, 5060, r.target));
    w.rr(r.owner, 1, 10, ipv4(1, 2, 3, 4));
    auto m = parse(w.b);
    ASSERT_TRUE(m);
    auto got = dns::extract_records<dns::srv::record>(*m, "_sip._udp.ex");
    ASSERT_EQ(got.count(), 1);
    EXPECT_EQ(addresses(got[0].ipv4), r.attached ? "1.2.3.4 " : "");
  }
}

TEST(DnsMessage, SrvOrderAndAddresses) {
  platform::virtual_time clock;  // still for the remaining times of the dump
  platform::install_time_source(&clock);
  writer w;
  w.header(1, 4, 0, 4).question("_sip._udp.ex", 33);
  w.rr("_sip._udp.ex", 33, 10, srv_rdata(20, 0, 5060, "c.ex"));
  w.rr("_sip._udp.ex", 33, 10, srv_rdata(10, 0, 5061, "a.ex"));
  w.rr("_sip._udp.ex", 33, 10, srv_rdata(10, 0, 5062, "B.ex"));
  w.rr("_sip._udp.ex", 33, 10, srv_rdata(30, 0, 5063, ""));  // root target accepted
  w.rr("a.ex", 1, 10, ipv4(1, 0, 0, 1));
  w.rr("b.ex", 1, 10, ipv4(0, 0, 0, 0));  // zero address still attached
  w.rr("a.ex", 28, 10, bytes(16, 1));
  w.rr("a.ex", 1, 10, ipv4(1, 0, 0, 2));
  auto m = parse(w.b);
  ASSERT_TRUE(m);
  auto r = dns::extract_records<dns::srv::record>(*m, "_sip._udp.ex");
  ASSERT_EQ(r.count(), 4);
  // Weights 0, 0 keep their sorted (collection) order.
  EXPECT_EQ(r[0].port, 5062);
  EXPECT_EQ(r[1].port, 5061);
  EXPECT_EQ(r[2].port, 5060);
  EXPECT_EQ(r[3].port, 5063);
  EXPECT_EQ(msg_str(r[3].target), "");
  EXPECT_EQ(addresses(r[1].ipv4), "1.0.0.2 1.0.0.1 ");
  EXPECT_EQ(r[1].ipv6.count(), 1);
  EXPECT_EQ(addresses(r[0].ipv4), "0.0.0.0 ");
  EXPECT_TRUE(r[2].ipv4.empty());

  const std::string d = msg_str(dns::dump(&r).ref());
  EXPECT_EQ(d.substr(0, d.find('\n', 32)), "TTL         P      W  Host:Port\n10         10      0  B.ex:5062");
  EXPECT_NE(d.find("\n10                    0.0.0.0"), std::string::npos) << d;
  platform::install_time_source(nullptr);
  EXPECT_EQ(msg_str(dns::dump(static_cast<const kivo::array<dns::srv::record>*>(nullptr)).ref()), "nullptr");
}

// Records sharing a target each get all of its addresses, in the order of
// the additional section read from its end, also when the answer holds more
// (record, address) pairs than fit on the stack.
TEST(DnsMessage, SrvSharedTargetsGetEveryAddress) {
  constexpr int records = 5, per_family = 15;
  writer w;
  w.header(1, records, 0, 2 * per_family).question("_sip._udp.ex", 33);
  for (int i = 0; i < records; ++i) w.rr("_sip._udp.ex", 33, 10, srv_rdata(10 + i, 0, 5060 + i, "t.ex"));
  for (int i = 0; i < per_family; ++i) {
    w.rr(i % 2 ? "T.EX" : "t.ex", 1, 10, ipv4(10, 0, 0, i + 1));
    w.rr("t.ex", 28, 10, bytes(16, uint8_t(i + 1)));
  }
  auto m = parse(w.b);
  ASSERT_TRUE(m);
  auto r = dns::extract_records<dns::srv::record>(*m, "_sip._udp.ex");
  ASSERT_EQ(r.count(), records);
  std::string v4;
  for (int i = per_family; i >= 1; --i) v4 += "10.0.0." + std::to_string(i) + " ";
  for (int k = 0; k < records; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r[k].port, 5060 + k);
    EXPECT_EQ(addresses(r[k].ipv4), v4);
    ASSERT_EQ(r[k].ipv6.count(), per_family);
    for (int i = 0; i < per_family; ++i) EXPECT_EQ(r[k].ipv6[i].address.groups[0], (per_family - i) * 0x101);
  }
}

TEST(DnsMessage, SrvWeights) {
  // Weights 60, 0, 40: the 0 stays last; 60 comes first with probability
  // 0.6 / (1 - 0.4 * 0.6), about 0.79, as W stays 100 for every candidate.
  int first60 = 0;
  const int rounds = 20000;
  for (int i = 0; i < rounds; ++i) {
    kivo::array<dns::srv::record> r;
    for (int wgt : {60, 40, 0}) {
      dns::srv::record s;
      s.priority = 10;
      s.weight = static_cast<uint16_t>(wgt);
      r.push_back(s);
    }
    dns::order_by_weight(r, 0, 3, 100);
    ASSERT_EQ(r[2].weight, 0);
    if (r[0].weight == 60) ++first60;
  }
  const double share = double(first60) / rounds;
  EXPECT_NEAR(share, 0.6 / (1 - 0.4 * 0.6), 0.015);
}

TEST(DnsMessage, LifetimesAndDumps) {
  platform::virtual_time clock;
  platform::install_time_source(&clock);
  dns::a::record a;
  a.address = 0x0A000001;
  a.ttl_ms = 5000;
  a.received = platform::performance_counter();
  kivo::array<dns::a::record> r;
  r.push_back(a);
  EXPECT_FALSE(dns::is_expired(a));
  EXPECT_EQ(msg_str(dns::dump(&r).ref()), "TTL     IPv4\n5       10.0.0.1");
  clock.advance_ms(2500);
  EXPECT_EQ(dns::remaining_seconds(a), 2);
  clock.advance_ms(2500);
  EXPECT_FALSE(dns::is_expired(a));  // expires only once the time exceeds ttl
  clock.advance_ms(1);
  EXPECT_TRUE(dns::is_expired(a));
  EXPECT_EQ(dns::remaining_seconds(a), 0);
  a.ttl_ms = 0;
  EXPECT_TRUE(dns::is_expired(a));
  a.ttl_ms = -1;
  EXPECT_FALSE(dns::is_expired(a));
  platform::install_time_source(nullptr);

  EXPECT_EQ(msg_str(dns::type_name(35)), "NAPTR");
  EXPECT_EQ(msg_str(dns::type_name(7)), "!!!");
  EXPECT_EQ(msg_str(dns::result_name(dns::invalid_answer)), "Invalid Answer");
  EXPECT_EQ(msg_str(dns::result_name(9)), "!!!");

  kivo::array<dns::naptr::record> n;
  n.push_back(dns::naptr::record());
  n[0].ttl_ms = -1;
  n[0].order = 10;
  n[0].preference = 5;
  n[0].flags = "S";
  n[0].protocol = "SIP";
  n[0].resolution_services.push_back(kivo::string("D2U"));
  n[0].replacement = "_sip._udp.ex";
  EXPECT_EQ(msg_str(dns::dump(&n).ref()),
            "TTL         O      P  Flags, Services, Regexp, Replacement\n0          10      5  S, SIP+D2U, , _sip._udp.ex");
}

// Messages written by an independent encoder (python3-dnslib).
TEST(DnsMessage, IndependentEncoder) {
  const char* script =
      "from dnslib import *\n"
      "q=DNSRecord.question('_sip._udp.ex.org','SRV')\n"
      "a=q.reply()\n"
      "for p,w,t in [(10,60,'a'),(10,40,'b'),(5,0,'c')]:\n"
      "  a.add_answer(RR('_sip._udp.ex.org',QTYPE.SRV,ttl=4294967295,rdata=SRV(p,w,5060,t+'.ex.org')))\n"
      "a.add_ar(RR('a.ex.org',QTYPE.A,ttl=7,rdata=A('192.0.2.1')))\n"
      "a.add_ar(RR('a.ex.org',QTYPE.AAAA,ttl=7,rdata=AAAA('2001:db8::1')))\n"
      "print(a.pack().hex())\n"
      "q=DNSRecord.question('ex.org','NAPTR')\n"
      "a=q.reply()\n"
      "a.add_answer(RR('ex.org',QTYPE.NAPTR,ttl=60,rdata=NAPTR(20,10,b'S',b'SIP+D2T',b'',DNSLabel('_sip._tcp.ex.org'))))\n"
      "a.add_answer(RR('ex.org',QTYPE.NAPTR,ttl=60,rdata=NAPTR(10,10,b'S',b'SIP+D2U',b'',DNSLabel('_sip._udp.ex.org'))))\n"
      "print(a.pack().hex())\n";
  std::string cmd;
  for (const char* py : {"python3", "/usr/bin/python3"}) {
    if (std::system((std::string(py) + " -c 'import dnslib' 2>/dev/null").c_str()) == 0) {
      cmd = py;
      break;
    }
  }
  if (cmd.empty()) GTEST_SKIP() << "python3 with dnslib is not installed";
  cmd += " -c \"$DNS_SCRIPT\"";
  setenv("DNS_SCRIPT", script, 1);
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_TRUE(f);
  std::vector<bytes> packets;
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    bytes b;
    for (const char* p = line; p[0] && p[1] && p[0] != '\n'; p += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    packets.push_back(b);
  }
  pclose(f);
  ASSERT_EQ(packets.size(), 2u);
  auto srv = parse(packets[0]);
  ASSERT_TRUE(srv);
  auto s = dns::extract_records<dns::srv::record>(*srv, "_SIP._udp.ex.org");
  ASSERT_EQ(s.count(), 3);
  EXPECT_EQ(msg_str(s[0].target), "c.ex.org");
  EXPECT_EQ(s[0].ttl_ms, 604800000);
  const std::string second = msg_str(s[1].target);
  EXPECT_TRUE(second == "a.ex.org" || second == "b.ex.org");
  const auto& a_rec = second == "a.ex.org" ? s[1] : s[2];
  ASSERT_EQ(a_rec.ipv4.count(), 1);
  EXPECT_EQ(a_rec.ipv4[0].address, 0xC0000201u);
  ASSERT_EQ(a_rec.ipv6.count(), 1);
  EXPECT_EQ(a_rec.ipv6[0].address.groups[0], 0x2001);
  auto naptr = parse(packets[1]);
  ASSERT_TRUE(naptr);
  auto n = dns::extract_records<dns::naptr::record>(*naptr, "ex.org");
  ASSERT_EQ(n.count(), 2);
  EXPECT_EQ(msg_str(n[0].replacement), "_sip._udp.ex.org");
  EXPECT_EQ(msg_str(n[0].resolution_services[0]), "D2U");
}

}  // namespace
