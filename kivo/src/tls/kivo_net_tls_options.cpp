#include "kivo_net_tls_options.h"

#include <utility>

#include "kivo_xml_tree.h"

namespace kivo::protocol::tls {

void client_options::swap(client_options& o) noexcept {
  std::swap(min_version, o.min_version);
  std::swap(max_version, o.max_version);
  cipher_suites.swap(o.cipher_suites);
  elliptic_curves.swap(o.elliptic_curves);
  server_names.swap(o.server_names);
  srtp_protection_profiles.swap(o.srtp_protection_profiles);
  srtp_mki.swap(o.srtp_mki);
  std::swap(min_rsa_modulus_size_in_bits, o.min_rsa_modulus_size_in_bits);
  std::swap(min_dh_modulus_size_in_bits, o.min_dh_modulus_size_in_bits);
  std::swap(dh_modulus_is_prime_test_iteration_count, o.dh_modulus_is_prime_test_iteration_count);
}

void client2_options::swap(client2_options& o) noexcept {
  client_options::swap(o);
  application_protocols.swap(o.application_protocols);
}

bool check_client_options(const client_options& options, bool dtls, string_ref& message) noexcept {
  if (options.max_version < options.min_version || (dtls && options.min_version < tls_1_1)) {
    message = "Bad version range";
    return false;
  }
  if (options.cipher_suites.empty()) {
    message = "No cipher suites specified";
    return false;
  }
  if (dtls)
    for (cipher_suite s : options.cipher_suites)
      if (cipher_suite_info::lookup(s, options.min_version).bulk_cipher == bulk_rc4_128) {
        message = "Forbidden cipher suite(s) specified";
        return false;
      }
  if (options.elliptic_curves.empty())
    for (cipher_suite s : options.cipher_suites)
      if (cipher_suite_info::lookup(s, options.min_version).uses_ecdhe()) {
        message = "No elliptic curves specified";
        return false;
      }
  return true;
}

}  // namespace kivo::protocol::tls

namespace kivo::network {
namespace {

namespace tls = protocol::tls;

struct default_suite {
  uint16_t id;
  bool enabled;
};

// Strongest first; RC4 and 3DES are listed but disabled.
constexpr default_suite default_suites[] = {
    {0xC02C, true},  {0xC030, true},  {0xC02B, true},  {0xC02F, true},  {0xC024, true},  {0xC028, true},
    {0xC00A, true},  {0xC014, true},  {0xC023, true},  {0xC027, true},  {0xC009, true},  {0xC013, true},
    {0xC008, false}, {0xC012, false}, {0x009F, true},  {0x009E, true},  {0x006B, true},  {0x0067, true},
    {0x0039, true},  {0x0033, true},  {0x0016, false}, {0x009D, true},  {0x009C, true},  {0x003D, true},
    {0x003C, true},  {0x0035, true},  {0x002F, true},  {0x000A, false}, {0xC007, false}, {0xC011, false},
    {0x0005, false}, {0x0004, false},
};

struct default_curve {
  tls::named_curve id;
  bool enabled;
};

constexpr default_curve default_curves[] = {
    {tls::named_curve::brainpoolP384r1, true}, {tls::named_curve::brainpoolP512r1, true},
    {tls::named_curve::brainpoolP256r1, true}, {tls::named_curve::secp384r1, true},
    {tls::named_curve::secp521r1, true},       {tls::named_curve::secp256k1, false},
    {tls::named_curve::secp256r1, true},       {tls::named_curve::secp224k1, false},
    {tls::named_curve::secp224r1, true},       {tls::named_curve::secp192k1, false},
    {tls::named_curve::secp192r1, false},      {tls::named_curve::secp160k1, false},
    {tls::named_curve::secp160r1, false},      {tls::named_curve::secp160r2, false},
};

string enabled_names(const array<tls_options::entry>& entries) {
  string out;
  for (const auto& e : entries)
    if (e.enabled) {
      out.append('\n');
      out.append(e.name.ref());
    }
  return out;
}

template <class Options>
Options make_options(const tls_options& in) {
  Options out;
  out.min_version = in.min_version;
  out.max_version = in.max_version;
  for (const auto& e : in.cipher_suites) {
    tls::cipher_suite s;
    if (e.enabled && tls::cipher_suite_from_name(e.name.ref(), s)) out.cipher_suites.push_back(s);
  }
  for (const auto& e : in.elliptic_curves) {
    tls::named_curve c;
    if (e.enabled && tls::named_curve_from_name(e.name.ref(), c)) out.elliptic_curves.push_back(c);
  }
  bool any_ecdhe = false;
  array<tls::cipher_suite> kept;
  for (tls::cipher_suite s : out.cipher_suites) {
    const bool ecdhe = tls::cipher_suite_info::lookup(s, out.min_version).uses_ecdhe();
    if (ecdhe && out.elliptic_curves.empty()) continue;
    any_ecdhe = any_ecdhe || ecdhe;
    kept.push_back(s);
  }
  out.cipher_suites.swap(kept);
  if (!any_ecdhe) out.elliptic_curves.clear();
  out.min_rsa_modulus_size_in_bits = in.min_rsa_modulus_size_in_bits;
  out.min_dh_modulus_size_in_bits = in.min_dh_modulus_size_in_bits;
  out.dh_modulus_is_prime_test_iteration_count = in.dh_modulus_is_prime_test_iteration_count;
  return out;
}

}  // namespace

tls_options::tls_options() {
  for (const auto& d : default_suites)
    cipher_suites.push_back(entry{string(tls::cipher_suite_name(tls::cipher_suite::from_value(d.id))), d.enabled, d.enabled});
  for (const auto& d : default_curves)
    elliptic_curves.push_back(entry{string(tls::named_curve_name(d.id)), d.enabled, d.enabled});
}

xml::tree& tls_options::to_xml(xml::tree& element) const {
  element.attributes.set("MinVersion", tls::version_text(min_version).ref());
  element.attributes.set("MaxVersion", tls::version_text(max_version).ref());
  element.attributes.set("MinRsaModulusSizeInBits", convert::int_to_text(min_rsa_modulus_size_in_bits).ref());
  element.attributes.set("MinDhModulusSizeInBits", convert::int_to_text(min_dh_modulus_size_in_bits).ref());
  element["CipherSuites"].data = intern(enabled_names(cipher_suites).ref());
  element["EllipticCurves"].data = intern(enabled_names(elliptic_curves).ref());
  return element;
}

void tls_options::swap(tls_options& o) noexcept {
  std::swap(min_version_default, o.min_version_default);
  std::swap(min_version, o.min_version);
  std::swap(max_version_default, o.max_version_default);
  std::swap(max_version, o.max_version);
  cipher_suites.swap(o.cipher_suites);
  elliptic_curves.swap(o.elliptic_curves);
  std::swap(min_rsa_modulus_size_in_bits_default, o.min_rsa_modulus_size_in_bits_default);
  std::swap(min_rsa_modulus_size_in_bits, o.min_rsa_modulus_size_in_bits);
  std::swap(min_dh_modulus_size_in_bits_default, o.min_dh_modulus_size_in_bits_default);
  std::swap(min_dh_modulus_size_in_bits, o.min_dh_modulus_size_in_bits);
  std::swap(dh_modulus_is_prime_test_iteration_count_default, o.dh_modulus_is_prime_test_iteration_count_default);
  std::swap(dh_modulus_is_prime_test_iteration_count, o.dh_modulus_is_prime_test_iteration_count);
}

bool operator==(const tls_options& a, const tls_options& b) noexcept {
  return a.min_version_default == b.min_version_default && a.min_version == b.min_version &&
         a.max_version_default == b.max_version_default && a.max_version == b.max_version &&
         a.cipher_suites == b.cipher_suites && a.elliptic_curves == b.elliptic_curves &&
         a.min_rsa_modulus_size_in_bits_default == b.min_rsa_modulus_size_in_bits_default &&
         a.min_rsa_modulus_size_in_bits == b.min_rsa_modulus_size_in_bits &&
         a.min_dh_modulus_size_in_bits_default == b.min_dh_modulus_size_in_bits_default &&
         a.min_dh_modulus_size_in_bits == b.min_dh_modulus_size_in_bits &&
         a.dh_modulus_is_prime_test_iteration_count_default == b.dh_modulus_is_prime_test_iteration_count_default &&
         a.dh_modulus_is_prime_test_iteration_count == b.dh_modulus_is_prime_test_iteration_count;
}

protocol::tls::client_options make_client_options(const tls_options& options) {
  return make_options<protocol::tls::client_options>(options);
}

protocol::tls::client2_options make_client2_options(const tls_options& options) {
  return make_options<protocol::tls::client2_options>(options);
}

}  // namespace kivo::network
