// fuzz-label: s06
// A DNS response from the network: parsed, every name read from every
// offset, the records of each type extracted for the first question's name
// (and a fixed name) and dumped.
#include <cstdint>

#include "kivo_net_dns.h"

namespace dns = kivo::network::dns;

namespace {

template <class R>
void extract(const dns::message& m, kivo::string_ref name) {
  kivo::array<kivo::string> chain;
  kivo::array<R> records = dns::extract_records<R>(m, name, chain);
  if (chain.empty()) __builtin_trap();
  (void)dns::dump(&records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const kivo::bytes_ref bytes(data, static_cast<int32_t>(size));
  for (int32_t offset = 0; offset < bytes.count(); ++offset) {
    kivo::string text;
    int p = offset;
    if (dns::read_name(bytes, p, text) && (p <= offset || p > bytes.count())) __builtin_trap();
  }
  kivo::auto_ptr<dns::message> m = dns::message::parse(bytes);
  if (!m) return 0;
  const kivo::string name = m->questions.empty() ? kivo::string("ex.org") : m->questions[0].name;
  extract<dns::a::record>(*m, name);
  extract<dns::aaaa::record>(*m, name);
  extract<dns::mx::record>(*m, name);
  extract<dns::naptr::record>(*m, name);
  extract<dns::srv::record>(*m, name);
  kivo::array<uint8_t> query;
  (void)dns::build_query(query, name, 1, true);
  return 0;
}
