#include "kivo_public_key_cryptography.h"

#include <algorithm>
#include <utility>

namespace kivo::public_key_cryptography {

namespace object_identifiers {

#define KIVO_PKC_DEFINE_OID(id, text, ...)                                                  \
  namespace {                                                                               \
  const uint32_t id##_arcs[] = {__VA_ARGS__};                                               \
  }                                                                                         \
  const object_identifier_constant id = {id##_arcs, int32_t(sizeof(id##_arcs) / sizeof(uint32_t)), text};
KIVO_PKC_OBJECT_IDENTIFIERS(KIVO_PKC_DEFINE_OID)
#undef KIVO_PKC_DEFINE_OID

namespace {
#define KIVO_PKC_LIST_OID(id, text, ...) &id,
const object_identifier_constant* const table[] = {KIVO_PKC_OBJECT_IDENTIFIERS(KIVO_PKC_LIST_OID)};
#undef KIVO_PKC_LIST_OID
}  // namespace

array_const_ref<const object_identifier_constant*> all() noexcept {
  return array_const_ref<const object_identifier_constant*>(table, int32_t(sizeof(table) / sizeof(table[0])));
}

const object_identifier_constant* find(array_const_ref<uint32_t> arcs) noexcept {
  for (const object_identifier_constant* c : all())
    if (c->matches(arcs)) return c;
  return nullptr;
}

}  // namespace object_identifiers

array<int32_t> distinct_arc_order(array_const_ref<array<uint32_t>> keys) {
  array<int32_t> order;
  order.resize(keys.count());
  for (int32_t i = 0; i < keys.count(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&keys](int32_t a, int32_t b) {
    return array_const_ref<uint32_t>::compare(keys[a].ref(), keys[b].ref()) < 0;
  });
  // Of each run of equal keys keep the last, the one read last.
  int32_t kept = 0;
  for (int32_t i = 0; i < order.size(); ++i) {
    const bool last_of_run = i + 1 == order.size() || !(keys[order[i]] == keys[order[i + 1]]);
    if (last_of_run) order[kept++] = order[i];
  }
  order.resize(kept);
  return order;
}

// ------------------------------------------------------ algorithm identifier

algorithm_identifier::algorithm_identifier(const algorithm_identifier& other)
    : object_identifier(other.object_identifier), parameters(other.parameters.ref()) {}

algorithm_identifier& algorithm_identifier::operator=(const algorithm_identifier& other) {
  if (this != &other) {
    object_identifier = other.object_identifier;
    parameters = other.parameters.ref();
  }
  return *this;
}

void algorithm_identifier::swap(algorithm_identifier& other) noexcept {
  object_identifier.swap(other.object_identifier);
  std::swap(parameters.size, other.parameters.size);
  std::swap(parameters.data, other.parameters.data);
}

bool algorithm_identifier::read(asn1::bytes_view& in) {
  asn1::bytes_view content, p = in;
  if (!asn1::read_expected_element(0x20000010, content, p) || !read_content(content)) return false;
  in = p;
  return true;
}

bool algorithm_identifier::read_content(asn1::bytes_view content) {
  array<uint32_t> arcs;
  if (!asn1::read_object_identifier(arcs, content)) return false;
  object_identifier = std::move(arcs);
  parameters = content;
  return true;
}

void algorithm_identifier::write_content(string& out) const {
  asn1::append_tag(out, 6);
  asn1::append_uint16_be(out, 0);
  const int32_t start = out.size();
  asn1::append_oid_content(out, object_identifier.ref());
  asn1::patch_length(out, start);
  out.append(as_text(parameters.ref()));
}

// ---------------------------------------------------------- private key info

void private_key_info::swap(private_key_info& other) noexcept {
  algorithm.swap(other.algorithm);
  private_key.swap(other.private_key);
  std::swap(public_key.unused_bits, other.public_key.unused_bits);
  std::swap(public_key.bytes.size, other.public_key.bytes.size);
  std::swap(public_key.bytes.data, other.public_key.bytes.data);
  std::swap(attributes, other.attributes);
}

bool private_key_info::read_content(asn1::bytes_view& in) {
  private_key_info fresh;
  asn1::bytes_view p = in;
  uint32_t version = 0;
  if (!asn1::read_uint32(version, 2, p, &p)) return false;
  if (!fresh.algorithm.read(p)) return false;
  if (!asn1::read_protected_bytes(fresh.private_key, 4, p, &p)) return false;
  uint32_t tag = 0;
  if (!p.empty() && asn1::read_tag(tag, p, nullptr) && tag == 0xA0000000) {
    asn1::bytes_view set;
    if (!asn1::read_element(tag, set, p)) return false;
    array<array<uint32_t>> types;
    array<asn1::bytes_view> values;
    while (!set.empty()) {
      asn1::bytes_view attribute;
      array<uint32_t> type;
      if (!asn1::read_expected_element(0x20000010, attribute, set) || !asn1::read_object_identifier(type, attribute))
        return false;
      types.push_back(std::move(type));
      values.push_back(attribute);
    }
    for (int32_t i : distinct_arc_order(types.ref())) fresh.attributes.insert_or_assign(types[i], fixed_buffer(values[i]));
  }
  if (version != 0 && !p.empty() && asn1::read_tag(tag, p, nullptr) && tag == 0x80000001) {
    asn1::bytes_view bits;
    if (!asn1::read_element(tag, bits, p) || !asn1::parse_bit_string(bits, fresh.public_key)) return false;
  }
  swap(fresh);
  in = p;
  return true;
}

}  // namespace kivo::public_key_cryptography
