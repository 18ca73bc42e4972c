#include "kivo_public_key_cryptography_certificate_store.h"

#include <cstring>
#include <utility>

#include "kivo_asn1.h"
#include "kivo_critical_section.h"
#include "kivo_hash_sha.h"
#include "kivo_memory.h"

namespace kivo::public_key_cryptography {

namespace {

constexpr uint32_t tag_sequence = 0x20000010;

uint8_t ascii_lower(uint8_t c) noexcept { return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c; }

bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

bool ascii_equal(string_ref a, string_ref b) noexcept {
  if (a.count() != b.count()) return false;
  for (int32_t i = 0; i < a.count(); ++i)
    if (ascii_lower(uint8_t(a[i])) != ascii_lower(uint8_t(b[i]))) return false;
  return true;
}

// Byte order after ASCII lower-casing; a name that is a prefix of another first.
int compare_names(string_ref a, string_ref b) noexcept {
  const int32_t n = a.count() < b.count() ? a.count() : b.count();
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t x = ascii_lower(uint8_t(a[i])), y = ascii_lower(uint8_t(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.count() == b.count() ? 0 : (a.count() < b.count() ? -1 : 1);
}

void sha1_into(uint8_t out[20], array_const_ref<uint8_t> bytes) {
  hash::sha1::computer_optimized h;  // wipes its state when it goes
  h.put(bytes);
  h.finish_into(out);
}

bool same_bytes(const array<uint8_t>& a, const array<uint8_t>& b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), size_t(a.size())) == 0);
}

// Whether d issued c, by key identifiers when both sides carry them,
// otherwise by names.
bool issued(const x509::certificate& d, const x509::certificate& c) {
  const x509::extensions& de = d.tbs_certificate.extensions;
  const x509::extensions& ce = c.tbs_certificate.extensions;
  if (de.subject_key_identifier && ce.authority_key_identifier) {
    const x509::authority_key_identifier& aki = *ce.authority_key_identifier;
    if (!aki.key_identifier.empty() && aki.key_identifier == de.subject_key_identifier->key_identifier) return true;
    return !aki.serial_number.empty() && aki.serial_number == d.tbs_certificate.serial_number &&
           x509::names_equal(c.tbs_certificate.issuer, d.tbs_certificate.subject);
  }
  return x509::names_equal(c.tbs_certificate.issuer, d.tbs_certificate.subject);
}

}  // namespace

// ===================================================================== key

bool certificate_store::key::has_identifier() const noexcept {
  for (uint8_t b : key_identifier_digest)
    if (b) return true;
  return false;
}

int certificate_store::key::compare(const key& a, const key& b) noexcept {
  const bool x = a.has_identifier(), y = b.has_identifier();
  if (x != y) return x ? 1 : -1;
  const int r = x ? std::memcmp(a.key_identifier_digest, b.key_identifier_digest, 20)
                  : std::memcmp(a.certificate_digest, b.certificate_digest, 20);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

void certificate_store::key::wipe() noexcept { secure_wipe(this, sizeof(*this)); }

certificate_store::key certificate_store::make_key(const x509::certificate& c) {
  key k;
  sha1_into(k.certificate_digest, c.tbs_certificate_blob.ref());
  if (const auto& ski = c.tbs_certificate.extensions.subject_key_identifier)
    sha1_into(k.key_identifier_digest, ski->key_identifier.ref());
  return k;
}

// =================================================================== entry

const string* certificate_store::entry::attribute(string_ref name) const noexcept {
  for (const string_pair& a : attributes)
    if (ascii_equal(a.name.ref(), name)) return &a.value;
  return nullptr;
}

// =================================================================== store

string_ref certificate_store::set_name(int id) noexcept {
  switch (id) {
    case 0:
      return "Trusted Certificates";
    case 1:
      return "Trusted TLS Server Certificates";
    case 2:
      return "TLS Client Certificates";
    default:
      return "!!!";
  }
}

certificate_set* certificate_store::find_set(string_ref name) noexcept {
  for (set_item& item : sets_)
    if (ascii_equal(item.name.ref(), name)) return item.set.get();
  return nullptr;
}

certificate_set* certificate_store::find_set(int id) noexcept { return find_set(set_name(id)); }

certificate_set* certificate_store::get_or_create_set(string_ref name) {
  int32_t at = 0;
  while (at < sets_.size() && compare_names(sets_[at].name.ref(), name) < 0) ++at;
  if (at < sets_.size() && compare_names(sets_[at].name.ref(), name) == 0) {
    if (!sets_[at].set) sets_[at].set.reset(new certificate_set(this));
    return sets_[at].set.get();
  }
  sets_.reserve(sets_.size() + 1);
  auto_ptr<certificate_set> fresh(new certificate_set(this));
  set_item& item = sets_.insert(at, set_item{stable_string(name), std::move(fresh)});
  return item.set.get();
}

int32_t certificate_store::lower_bound(const key& k) const noexcept {
  int32_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (key::compare(entries_[mid].k, k) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

certificate_store::entry* certificate_store::find_entry(const key& k) noexcept {
  const int32_t at = lower_bound(k);
  return at < entries_.size() && entries_[at].k == k ? entries_[at].e.get() : nullptr;
}

void certificate_store::sweep() {
  int32_t kept = 0;
  for (int32_t i = 0; i < entries_.size(); ++i) {
    entry_item& item = entries_[i];
    if (item.e && item.e->reference_count == 0) {
      item.e.reset();
      item.k.wipe();
      continue;
    }
    if (kept != i) {
      entries_[kept].k = item.k;
      entries_[kept].e = std::move(item.e);
      item.k.wipe();
    }
    ++kept;
  }
  entries_.resize(kept);
}

void certificate_store::complete_chain(array<const x509::certificate*>& chain) const {
  while (!chain.empty()) {
    const x509::certificate& c = *chain.back();
    const x509::certificate* match = nullptr;
    for (const entry_item& item : entries_) {
      if (item.e && issued(item.e->certificate, c)) {
        match = &item.e->certificate;
        break;
      }
    }
    if (!match) return;
    for (const x509::certificate* in_chain : chain)
      if (same_bytes(in_chain->tbs_certificate_blob, match->tbs_certificate_blob)) return;
    chain.push_back(match);
  }
}

bool certificate_store::server_name_matches(string_ref list, string_ref host) noexcept {
  int32_t start = 0;
  while (start <= list.count()) {
    int32_t end = start;
    while (end < list.count() && list[end] != ',') ++end;
    int32_t a = start, b = end;
    while (a < b && is_ascii_space(list[a])) ++a;
    while (b > a && is_ascii_space(list[b - 1])) --b;
    if (b > a && ascii_equal(string_ref(list.data() + a, b - a), host)) return true;
    start = end + 1;
  }
  return false;
}

pem::binary_data certificate_store::client_certificate(string_ref host) {
  pem::binary_data out;
  certificate_set* set = find_set(2);
  if (!set || host.empty()) return out;
  for (int32_t i = 0; i < set->key_count(); ++i) {
    const entry* e = set->entry_at(i);
    if (!e) continue;
    const string* key_text = e->attribute(private_key_attribute_name);
    const string* names = e->attribute(server_name_attribute_name);
    if (!key_text || key_text->empty() || !names || !server_name_matches(names->ref(), host)) continue;
    pem::block& certificate_block = out.emplace_back();
    certificate_block.label.assign(string_ref(pem::labels::certificate));
    x509::write_certificate(certificate_block.data, e->certificate);
    pem::reader::read(out, key_text->ref());
    return out;
  }
  return out;
}

certificate_store::~certificate_store() {
  for (int32_t i = sets_.size() - 1; i >= 0; --i)
    if (sets_[i].set) sets_[i].set->keys_.clear();
  for (int32_t i = entries_.size() - 1; i >= 0; --i) {
    entries_[i].e.reset();
    entries_[i].k.wipe();
  }
  entries_.clear();
  sets_.clear();
}

// ===================================================================== set

certificate_set::~certificate_set() { clear(); }

int32_t certificate_set::lower_bound(const certificate_store::key& k) const noexcept {
  int32_t lo = 0, hi = keys_.size();
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (certificate_store::key::compare(keys_[mid], k) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

int32_t certificate_set::find(const certificate_store::key& k) const noexcept {
  const int32_t at = lower_bound(k);
  return at < keys_.size() && keys_[at] == k ? at : keys_.size();
}

certificate_store::entry* certificate_set::entry_at(int32_t i) noexcept {
  return i >= 0 && i < keys_.size() ? store_->find_entry(keys_[i]) : nullptr;
}

const certificate_store::entry* certificate_set::entry_at(int32_t i) const noexcept {
  return const_cast<certificate_set*>(this)->entry_at(i);
}

int32_t certificate_set::add(x509::certificate& certificate) {
  const certificate_store::key k = certificate_store::make_key(certificate);
  const int32_t at = lower_bound(k);
  if (at < keys_.size() && keys_[at] == k) return at;
  // Room first, so nothing below can fail after the store changed.
  keys_.reserve(keys_.size() + 1);
  array<certificate_store::entry_item>& entries = store_->entries_;
  const int32_t position = store_->lower_bound(k);
  certificate_store::entry* e = nullptr;
  if (position < entries.size() && entries[position].k == k && entries[position].e) {
    e = entries[position].e.get();
  } else {
    auto_ptr<certificate_store::entry> fresh(new certificate_store::entry());
    if (position < entries.size() && entries[position].k == k) {
      entries[position].e = std::move(fresh);
    } else {
      entries.reserve(entries.size() + 1);
      entries.insert(position, certificate_store::entry_item{k, std::move(fresh)});
    }
    e = entries[position].e.get();
    e->certificate.swap(certificate);
  }
  ++e->reference_count;
  keys_.insert(at, k);
  return at;
}

bool certificate_set::add_der(array_const_ref<uint8_t> der, int32_t* index) {
  asn1::bytes_view input = der, content;
  uint32_t tag = 0;
  if (!asn1::read_element(tag, content, input) || tag != tag_sequence) return false;
  x509::certificate record;
  if (!x509::read_certificate(record, content)) return false;
  const int32_t at = add(record);
  if (index) *index = at;
  return true;
}

void certificate_set::clear() {
  for (int32_t i = keys_.size() - 1; i >= 0; --i)
    if (certificate_store::entry* e = store_->find_entry(keys_[i])) --e->reference_count;
  for (certificate_store::key& k : keys_) k.wipe();
  keys_.clear();
  store_->sweep();
}

// ================================================================ building

int32_t add_pem_certificates(certificate_set& set, array_const_ref<char> pem_text) {
  pem::binary_data blocks;
  pem::reader::read(blocks, pem_text);
  int32_t added = 0;
  for (const pem::block& b : blocks) {
    if (!pem::has_label(b, pem::labels::trusted_certificate) && !pem::has_label(b, pem::labels::certificate)) continue;
    if (set.add_der(b.data.ref())) ++added;
  }
  return added;
}

shared_ptr<guarded_certificate_store> make_trusted_store(array_const_ref<char> pem_text) {
  shared_ptr<guarded_certificate_store> holder = make_shared<guarded_certificate_store>();
  critical_section_lock lock(holder->section());
  certificate_set* roots = holder->value().get_or_create_set(certificate_store::set_name(0));
  add_pem_certificates(*roots, pem_text);
  return holder;
}

}  // namespace kivo::public_key_cryptography
