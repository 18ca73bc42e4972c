// link: ref::cares
// DNS answers to records: a 10-record SRV answer with an A and an AAAA record
// per target in the additional section, a NAPTR answer and an answer of eight
// A records, each parsed and extracted, against c-ares's reply parsers on the
// same bytes. c-ares's SRV parser reads the answer section only: it does not
// read the additional section nor attach its addresses to the targets, check
// the owners against the question, order the records or keep TTLs, all of
// which ours does. The row "c-ares+addresses" adds what c-ares lacks for the
// same result but the ordering: the additional section read with c-ares's
// name expansion and each A and AAAA record copied to the targets it names.
#include <ares.h>
#include <arpa/nameser.h>
#include <strings.h>

#include <array>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_net_dns.h"
#include "kivo_random_uniform.h"

namespace {

namespace dns = kivo::network::dns;
using bytes = std::vector<uint8_t>;

struct writer {
  bytes b;
  void u8(int v) { b.push_back(static_cast<uint8_t>(v)); }
  void u16(int v) { u8(v >> 8); u8(v); }
  void u32(uint32_t v) { u16(int(v >> 16)); u16(int(v & 0xFFFF)); }
  void name(const std::string& n) {
    size_t s = 0;
    while (s < n.size()) {
      size_t e = n.find('.', s);
      if (e == std::string::npos) e = n.size();
      u8(int(e - s));
      for (size_t i = s; i < e; ++i) u8(n[i]);
      s = e + 1;
    }
    u8(0);
  }
  // A record whose owner is a compression pointer, as servers write them.
  void rr_header(int owner, int type, int rdlength) {
    u8(0xC0 | owner >> 8);
    u8(owner & 0xFF);
    u16(type);
    u16(1);
    u32(3600);
    u16(rdlength);
  }
};

bytes srv_answer() {
  writer w;
  w.u16(0x1234); w.u16(0x8180); w.u16(1); w.u16(10); w.u16(0); w.u16(20);
  w.name("_sip._udp.example.org");
  w.u16(33); w.u16(1);
  std::vector<int> target_at;
  for (int i = 0; i < 10; ++i) {
    const std::string target = "sip" + std::to_string(i) + ".example.org";
    w.rr_header(12, 33, 6 + int(target.size()) + 2);
    w.u16(10 + i / 4); w.u16(10 * (i % 4)); w.u16(5060);
    target_at.push_back(int(w.b.size()));
    w.name(target);
  }
  for (int i = 0; i < 10; ++i) {
    w.rr_header(target_at[i], 1, 4);
    w.u8(192); w.u8(0); w.u8(2); w.u8(i + 1);
  }
  for (int i = 0; i < 10; ++i) {
    w.rr_header(target_at[i], 28, 16);
    w.u16(0x2001); w.u16(0xdb8);
    for (int k = 0; k < 5; ++k) w.u16(0);
    w.u16(i + 1);
  }
  return w.b;
}

bytes naptr_answer() {
  writer w;
  w.u16(0x1234); w.u16(0x8180); w.u16(1); w.u16(3); w.u16(0); w.u16(0);
  w.name("example.org");
  w.u16(35); w.u16(1);
  const char* services[] = {"SIP+D2T", "SIP+D2U", "SIPS+D2T"};
  const char* replacements[] = {"_sip._tcp.example.org", "_sip._udp.example.org", "_sips._tcp.example.org"};
  for (int i = 0; i < 3; ++i) {
    writer rd;
    rd.u16(10 * (i + 1)); rd.u16(50);
    rd.u8(1); rd.u8('s');
    rd.u8(int(std::string(services[i]).size()));
    for (const char* p = services[i]; *p; ++p) rd.u8(*p);
    rd.u8(0);
    rd.name(replacements[i]);
    w.rr_header(12, 35, int(rd.b.size()));
    w.b.insert(w.b.end(), rd.b.begin(), rd.b.end());
  }
  return w.b;
}

bytes a_answer() {
  writer w;
  w.u16(0x1234); w.u16(0x8180); w.u16(1); w.u16(8); w.u16(0); w.u16(0);
  w.name("www.example.org");
  w.u16(1); w.u16(1);
  for (int i = 0; i < 8; ++i) {
    w.rr_header(12, 1, 4);
    w.u8(198); w.u8(51); w.u8(100); w.u8(i + 1);
  }
  return w.b;
}

template <class R>
void ours(benchmark::State& st, const bytes& b, const char* name) {
  const kivo::bytes_ref view(b.data(), int32_t(b.size()));
  for (auto _ : st) {
    kivo::auto_ptr<dns::message> m = dns::message::parse(view);
    kivo::array<R> r = dns::extract_records<R>(*m, name);
    if (r.empty()) st.SkipWithError("no records");
    benchmark::DoNotOptimize(r.data());
  }
}

// Offset behind the name at p, or -1.
int skip_name(const bytes& b, int p) {
  while (p < int(b.size())) {
    const int c = b[p];
    if (c >= 192) return p + 2 <= int(b.size()) ? p + 2 : -1;
    if (c == 0) return p + 1;
    p += c + 1;
  }
  return -1;
}

// Offset behind `records` records from p; -1 when malformed.
int skip_records(const bytes& b, int p, int records) {
  for (int i = 0; i < records && p >= 0; ++i) {
    p = skip_name(b, p);
    if (p < 0 || p + 10 > int(b.size())) return -1;
    p += 10 + (b[p + 8] << 8 | b[p + 9]);
  }
  return p;
}

struct target_addresses {
  std::vector<uint32_t> v4;
  std::vector<std::array<uint8_t, 16>> v6;
};

// The A and AAAA records of the additional section for each SRV target, read
// as a c-ares user would: owners expanded by c-ares, compared ignoring case.
bool cares_attach(const bytes& b, const ares_srv_reply* srv, std::vector<target_addresses>& out) {
  std::vector<const ares_srv_reply*> targets;
  for (const ares_srv_reply* r = srv; r; r = r->next) targets.push_back(r);
  out.assign(targets.size(), target_addresses());
  const int qd = b[4] << 8 | b[5], an = b[6] << 8 | b[7], ns = b[8] << 8 | b[9], ar = b[10] << 8 | b[11];
  int p = 12;
  for (int i = 0; i < qd && p >= 0; ++i) p = skip_name(b, p) + 4;
  p = skip_records(b, p, an + ns);
  if (p < 0) return false;
  for (int i = 0; i < ar; ++i) {
    char* owner = nullptr;
    long length = 0;
    if (ares_expand_name(b.data() + p, b.data(), int(b.size()), &owner, &length) != ARES_SUCCESS) return false;
    p += int(length);
    if (p + 10 > int(b.size())) {
      ares_free_string(owner);
      return false;
    }
    const int type = b[p] << 8 | b[p + 1], rdlength = b[p + 8] << 8 | b[p + 9];
    const uint8_t* rd = b.data() + p + 10;
    p += 10 + rdlength;
    if (p > int(b.size())) {
      ares_free_string(owner);
      return false;
    }
    for (size_t k = 0; k < targets.size(); ++k) {
      if (strcasecmp(targets[k]->host, owner) != 0) continue;
      if (type == 1 && rdlength == 4) out[k].v4.push_back(uint32_t(rd[0]) << 24 | rd[1] << 16 | rd[2] << 8 | rd[3]);
      if (type == 28 && rdlength == 16) {
        std::array<uint8_t, 16> a;
        std::copy(rd, rd + 16, a.begin());
        out[k].v6.push_back(a);
      }
    }
    ares_free_string(owner);
  }
  return true;
}

const bytes& srv_bytes() { static const bytes b = srv_answer(); return b; }
const bytes& naptr_bytes() { static const bytes b = naptr_answer(); return b; }
const bytes& a_bytes() { static const bytes b = a_answer(); return b; }

}  // namespace

int main(int argc, char** argv) {
  ares_library_init(ARES_LIB_INIT_ALL);
  benchmark::RegisterBenchmark("srv_answer/ours", [](benchmark::State& st) {
    // The DNS client holds a use of its thread's generator for its lifetime,
    // so the weighting does not seed a fresh one per answer.
    kivo::random::uniform::generator::acquire_thread_instance();
    ours<dns::srv::record>(st, srv_bytes(), "_sip._udp.example.org");
    kivo::random::uniform::generator::release_thread_instance();
  });
  benchmark::RegisterBenchmark("srv_answer/c-ares", [](benchmark::State& st) {
    const bytes& b = srv_bytes();
    for (auto _ : st) {
      ares_srv_reply* r = nullptr;
      if (ares_parse_srv_reply(b.data(), int(b.size()), &r) != ARES_SUCCESS) st.SkipWithError("c-ares failed");
      benchmark::DoNotOptimize(r);
      ares_free_data(r);
    }
  });
  benchmark::RegisterBenchmark("srv_answer/c-ares+addresses", [](benchmark::State& st) {
    const bytes& b = srv_bytes();
    for (auto _ : st) {
      std::vector<target_addresses> addresses;
      ares_srv_reply* r = nullptr;
      if (ares_parse_srv_reply(b.data(), int(b.size()), &r) != ARES_SUCCESS || !cares_attach(b, r, addresses) ||
          addresses.size() != 10 || addresses[9].v6.size() != 1)
        st.SkipWithError("c-ares failed");
      benchmark::DoNotOptimize(addresses.data());
      ares_free_data(r);
    }
  });
  benchmark::RegisterBenchmark("naptr_answer/ours", [](benchmark::State& st) {
    ours<dns::naptr::record>(st, naptr_bytes(), "example.org");
  });
  benchmark::RegisterBenchmark("naptr_answer/c-ares", [](benchmark::State& st) {
    const bytes& b = naptr_bytes();
    for (auto _ : st) {
      ares_naptr_reply* r = nullptr;
      if (ares_parse_naptr_reply(b.data(), int(b.size()), &r) != ARES_SUCCESS) st.SkipWithError("c-ares failed");
      benchmark::DoNotOptimize(r);
      ares_free_data(r);
    }
  });
  benchmark::RegisterBenchmark("a_answer/ours", [](benchmark::State& st) {
    ours<dns::a::record>(st, a_bytes(), "www.example.org");
  });
  benchmark::RegisterBenchmark("a_answer/c-ares", [](benchmark::State& st) {
    const bytes& b = a_bytes();
    for (auto _ : st) {
      hostent* h = nullptr;
      ares_addrttl ttls[16];
      int n = 16;
      if (ares_parse_a_reply(b.data(), int(b.size()), &h, ttls, &n) != ARES_SUCCESS) st.SkipWithError("c-ares failed");
      benchmark::DoNotOptimize(h);
      ares_free_hostent(h);
    }
  });
  const int rc = bench::run_main(argc, argv);
  ares_library_cleanup();
  return rc;
}
