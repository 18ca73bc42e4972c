// fuzz-label: s03
// Certificate trust over arbitrary bytes. The input is a list of pieces,
// each a 2-byte big-endian length and that many bytes: the first piece goes
// into the trusted set (add_der), the others are the chain a peer sends.
// Chain checks, store completion, name matching and the description trees of
// whatever reads as a certificate must never crash.
#include <cstdint>
#include <cstdlib>

#include "kivo_critical_section.h"
#include "kivo_net_address.h"
#include "kivo_public_key_cryptography_certificate_store.h"
#include "kivo_public_key_cryptography_x509_description.h"
#include "kivo_public_key_cryptography_x509_validation.h"

namespace pkc = kivo::public_key_cryptography;
namespace x509 = kivo::public_key_cryptography::x509;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  kivo::array<kivo::array<uint8_t>> pieces;
  size_t at = 0;
  while (at + 2 <= size && pieces.size() < 6) {
    const size_t n = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    const size_t take = n < size - at ? n : size - at;
    pieces.push_back(kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(data + at, int32_t(take))));
    at += take;
  }
  if (pieces.empty()) return 0;

  pkc::guarded_certificate_store holder;
  kivo::critical_section_lock lock(holder.section());
  pkc::certificate_store& store = holder.value();
  pkc::certificate_set* trusted = store.get_or_create_set(pkc::certificate_store::set_name(0));
  trusted->add_der(pieces[0].ref());

  kivo::array<x509::certificate> records;
  records.reserve(pieces.size());
  for (const auto& p : pieces) {
    kivo::array_const_ref<uint8_t> in = p.ref(), content;
    uint32_t tag = 0;
    x509::certificate c;
    if (!kivo::asn1::read_element(tag, content, in) || !x509::read_certificate(c, content)) continue;
    (void)x509::description_text(c);
    records.push_back(static_cast<x509::certificate&&>(c));
  }
  kivo::array<const x509::certificate*> chain;
  for (const auto& r : records) chain.push_back(&r);
  store.complete_chain(chain);
  if (chain.size() > records.size() + store.entry_count()) abort();
  (void)x509::validate_chain(chain.ref(), kivo::time::now_parts());

  kivo::network::address peer;
  peer.host.assign(kivo::string_ref("sip.example.test"));
  peer.ipv4 = 0x7F000001;
  const kivo::optional<kivo::network::address> peer_option(peer);
  pkc::certificate_set* sets[2] = {trusted, nullptr};
  (void)x509::verify_server_chain(peer_option, pieces.ref().skip(1), store,
                                  kivo::array_const_ref<pkc::certificate_set*>(sets, 2), kivo::time::now_parts());
  if (!records.empty()) (void)x509::matches_address(peer_option, records[0]);
  trusted->clear();
  if (store.entry_count() != 0) abort();
  return 0;
}
