#include "kivo_protocol_tls_registry.h"

#include "kivo_format.h"
#include "kivo_memory.h"

namespace kivo::protocol::tls {
namespace {

struct suite_row {
  uint16_t id;
  const char* name;
  int32_t key_exchange, bulk_cipher, mac, prf;
};

// The suites the library implements, in table order.
constexpr suite_row suites[] = {
    {0x0000, "TLS_NULL_WITH_NULL_NULL", kx_null, bulk_null, mac_none, prf_legacy},
    {0x0004, "TLS_RSA_WITH_RC4_128_MD5", kx_rsa, bulk_rc4_128, mac_hmac_md5, prf_legacy},
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA", kx_rsa, bulk_rc4_128, mac_hmac_sha1, prf_legacy},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", kx_rsa, bulk_tdes_ede_cbc, mac_hmac_sha1, prf_legacy},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", kx_rsa, bulk_aes_128_cbc, mac_hmac_sha1, prf_legacy},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", kx_rsa, bulk_aes_128_cbc, mac_hmac_sha256, prf_sha256},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", kx_rsa, bulk_aes_128_gcm, mac_none, prf_sha256},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", kx_rsa, bulk_aes_256_cbc, mac_hmac_sha1, prf_legacy},
    {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256", kx_rsa, bulk_aes_256_cbc, mac_hmac_sha256, prf_sha256},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", kx_rsa, bulk_aes_256_gcm, mac_none, prf_sha384},
    {0x0016, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA", kx_dhe_rsa, bulk_tdes_ede_cbc, mac_hmac_sha1, prf_legacy},
    {0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA", kx_dhe_rsa, bulk_aes_128_cbc, mac_hmac_sha1, prf_legacy},
    {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", kx_dhe_rsa, bulk_aes_128_cbc, mac_hmac_sha256, prf_sha256},
    {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", kx_dhe_rsa, bulk_aes_128_gcm, mac_none, prf_sha256},
    {0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA", kx_dhe_rsa, bulk_aes_256_cbc, mac_hmac_sha1, prf_legacy},
    {0x006B, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", kx_dhe_rsa, bulk_aes_256_cbc, mac_hmac_sha256, prf_sha256},
    {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", kx_dhe_rsa, bulk_aes_256_gcm, mac_none, prf_sha384},
    {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", kx_ecdhe_rsa, bulk_rc4_128, mac_hmac_sha1, prf_legacy},
    {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", kx_ecdhe_rsa, bulk_tdes_ede_cbc, mac_hmac_sha1, prf_legacy},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", kx_ecdhe_rsa, bulk_aes_128_cbc, mac_hmac_sha1, prf_legacy},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", kx_ecdhe_rsa, bulk_aes_128_cbc, mac_hmac_sha256, prf_sha256},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", kx_ecdhe_rsa, bulk_aes_128_gcm, mac_none, prf_sha256},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", kx_ecdhe_rsa, bulk_aes_256_cbc, mac_hmac_sha1, prf_legacy},
    {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", kx_ecdhe_rsa, bulk_aes_256_cbc, mac_hmac_sha384, prf_sha384},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", kx_ecdhe_rsa, bulk_aes_256_gcm, mac_none, prf_sha384},
    {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", kx_ecdhe_ecdsa, bulk_rc4_128, mac_hmac_sha1, prf_legacy},
    {0xC008, "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA", kx_ecdhe_ecdsa, bulk_tdes_ede_cbc, mac_hmac_sha1, prf_legacy},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", kx_ecdhe_ecdsa, bulk_aes_128_cbc, mac_hmac_sha1, prf_legacy},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", kx_ecdhe_ecdsa, bulk_aes_128_cbc, mac_hmac_sha256, prf_sha256},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kx_ecdhe_ecdsa, bulk_aes_128_gcm, mac_none, prf_sha256},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", kx_ecdhe_ecdsa, bulk_aes_256_cbc, mac_hmac_sha1, prf_legacy},
    {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", kx_ecdhe_ecdsa, bulk_aes_256_cbc, mac_hmac_sha384, prf_sha384},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", kx_ecdhe_ecdsa, bulk_aes_256_gcm, mac_none, prf_sha384},
};
static_assert(sizeof suites / sizeof suites[0] == 33);

struct curve_row {
  named_curve id;
  const char* name;
  int32_t kind;
};

// In identifier order, 15 to 28.
constexpr curve_row curves[] = {
    {named_curve::secp160k1, "secp160k1", ecc_kind::secp160k1},
    {named_curve::secp160r1, "secp160r1", ecc_kind::secp160r1},
    {named_curve::secp160r2, "secp160r2", ecc_kind::secp160r2},
    {named_curve::secp192k1, "secp192k1", ecc_kind::secp192k1},
    {named_curve::secp192r1, "secp192r1", ecc_kind::secp192r1},
    {named_curve::secp224k1, "secp224k1", ecc_kind::secp224k1},
    {named_curve::secp224r1, "secp224r1", ecc_kind::secp224r1},
    {named_curve::secp256k1, "secp256k1", ecc_kind::secp256k1},
    {named_curve::secp256r1, "secp256r1", ecc_kind::secp256r1},
    {named_curve::secp384r1, "secp384r1", ecc_kind::secp384r1},
    {named_curve::secp521r1, "secp521r1", ecc_kind::secp521r1},
    {named_curve::brainpoolP256r1, "brainpoolP256r1", ecc_kind::brainpoolP256r1},
    {named_curve::brainpoolP384r1, "brainpoolP384r1", ecc_kind::brainpoolP384r1},
    {named_curve::brainpoolP512r1, "brainpoolP512r1", ecc_kind::brainpoolP512r1},
};

struct alert_row {
  uint8_t code;
  const char* text;
};

constexpr alert_row alerts[] = {
    {0, "Close Notify "},           {10, "Unexpected Message "},      {20, "Bad Record MAC "},
    {21, "Decryption Failed "},     {22, "Record Overflow "},         {30, "Decompression Failure "},
    {40, "Handshake Failure "},     {41, "No Certificate "},          {42, "Bad Certificate "},
    {43, "Unsupported Certificate "}, {44, "Certificate Revoked "},   {45, "Certificate Expired "},
    {46, "Certificate Unknown "},   {47, "Illegal Parameter "},       {48, "Unknown CA "},
    {49, "Access Denied "},         {50, "Decode Error "},            {51, "Decrypt Error "},
    {60, "Export Restriction "},    {70, "Protocol Version "},        {71, "Insufficient Security "},
    {80, "Internal Error "},        {90, "User Canceled "},           {100, "No Renegotiation "},
    {110, "Unsupported Extension "}, {120, "No Application Protocol "},
};

constexpr signature_and_hash_algorithm supported_pairs[] = {
    {hash_sha512, sig_ecdsa}, {hash_sha384, sig_ecdsa}, {hash_sha256, sig_ecdsa}, {hash_sha224, sig_ecdsa},
    {hash_sha1, sig_ecdsa},   {hash_sha512, sig_rsa},   {hash_sha384, sig_rsa},   {hash_sha256, sig_rsa},
    {hash_sha224, sig_rsa},   {hash_sha1, sig_rsa},
};

const suite_row* find_suite(cipher_suite suite) noexcept {
  const uint16_t id = suite.value();
  for (const suite_row& row : suites)
    if (row.id == id) return &row;
  return nullptr;
}

template <class Text>
void append_text(Text& out, const char* text) {
  for (; *text; ++text) out.push(*text);
}

// "(code)" after the text.
template <class Text>
Text with_code(const char* text, uint8_t code) {
  Text out;
  append_text(out, text);
  out.push('(');
  append_text(out, convert::uint_to_text(code).c_str());
  out.push(')');
  return out;
}

constinit const alert_description::_domain alert_domain;

}  // namespace

string version_text(protocol_version v) {
  string out;
  append_formatted(out, "%{d}.%{d}", int32_t(v.major) - 2, int32_t(v.minor) - 1);
  return out;
}

string_ref version_name(protocol_version v) noexcept {
  switch (v.major * 10 + v.minor) {
    case 31: return "TLS 1.0";
    case 32: return "TLS 1.1";
    case 33: return "TLS 1.2";
    default: return "!!!";
  }
}

cipher_suite_info cipher_suite_info::lookup(cipher_suite suite, protocol_version version) noexcept {
  cipher_suite_info out;
  const suite_row* row = find_suite(suite);
  if (row == nullptr) return out;
  out.key_exchange = row->key_exchange;
  out.bulk_cipher = row->bulk_cipher;
  out.mac = row->mac;
  out.prf = row->prf == prf_legacy && version >= tls_1_2 ? prf_sha256 : row->prf;
  return out;
}

bool cipher_suite_from_name(string_ref name, cipher_suite& suite) noexcept {
  for (const suite_row& row : suites)
    if (equals_ignore_case(name, string_ref(row.name))) {
      suite = cipher_suite::from_value(row.id);
      return true;
    }
  return false;
}

string_ref cipher_suite_name(cipher_suite suite) noexcept {
  const suite_row* row = find_suite(suite);
  return row ? string_ref(row->name) : string_ref();
}

bool is_known_cipher_suite(cipher_suite suite) noexcept { return find_suite(suite) != nullptr; }

int32_t cipher_suite_count() noexcept { return int32_t(sizeof suites / sizeof suites[0]); }

cipher_suite cipher_suite_at(int32_t index) noexcept {
  return uint32_t(index) < uint32_t(cipher_suite_count()) ? cipher_suite::from_value(suites[index].id) : cipher_suite();
}

bool named_curve_from_name(string_ref name, named_curve& curve) noexcept {
  for (const curve_row& row : curves)
    if (equals_ignore_case(name, string_ref(row.name))) {
      curve = row.id;
      return true;
    }
  return false;
}

string_ref named_curve_name(named_curve curve) noexcept {
  for (const curve_row& row : curves)
    if (row.id == curve) return row.name;
  return "bug";
}

bool named_curve_from_ecc_curve(int32_t kind, named_curve& curve) noexcept {
  for (const curve_row& row : curves)
    if (row.kind == kind) {
      curve = row.id;
      return true;
    }
  return false;
}

int32_t ecc_curve_from_named_curve(named_curve curve) noexcept {
  for (const curve_row& row : curves)
    if (row.id == curve) return row.kind;
  return ecc_kind::none;
}

alert_text alert_description_text(uint8_t description) {
  for (const alert_row& row : alerts)
    if (row.code == description) return with_code<alert_text>(row.text, description);
  return with_code<alert_text>("", description);
}

string_ref alert_description::_domain::name() const { return "TLS-ALERT"; }

void alert_description::_domain::describe(int32_t code, string& out) const {
  if (uint32_t(code) > 0xFF) {
    out.append("!!!");
    return;
  }
  out.append(alert_description_text(uint8_t(code)).ref());
}

const alert_description::_domain& alert_description::domain() noexcept { return alert_domain; }

signature_algorithm_text_type signature_algorithm_text(uint8_t signature) {
  static const char* const names[] = {"Anonymous ", "RSA ", "DSA ", "ECDSA "};
  return with_code<signature_algorithm_text_type>(signature < 4 ? names[signature] : "", signature);
}

hash::algorithm hash_kind_from_hash_algorithm(uint8_t h) noexcept {
  switch (h) {
    case hash_md5: return hash::algorithm::md5;
    case hash_sha1: return hash::algorithm::sha1;
    case hash_sha224: return hash::algorithm::sha224;
    case hash_sha256: return hash::algorithm::sha256;
    case hash_sha384: return hash::algorithm::sha384;
    case hash_sha512: return hash::algorithm::sha512;
    default: return hash::algorithm::unspecified;
  }
}

array_const_ref<signature_and_hash_algorithm> supported_signature_algorithms() noexcept { return supported_pairs; }

bool is_record_content_type(uint8_t type) noexcept { return (type >= 20 && type <= 23) || type == 255; }

security_parameters::~security_parameters() {
  secure_wipe(client_random, sizeof client_random);
  secure_wipe(server_random, sizeof server_random);
  secure_wipe(master_secret, sizeof master_secret);
}

void security_parameters::set_cipher_suite(cipher_suite suite, protocol_version version) noexcept {
  const cipher_suite_info info = cipher_suite_info::lookup(suite, version);
  key_exchange = info.key_exchange;
  bulk_cipher = info.bulk_cipher;
  mac = info.mac;
  prf = info.prf;
}

void security_parameters::client_server_randoms(uint8_t (&out)[64]) const noexcept {
  for (int i = 0; i < 32; ++i) {
    out[i] = client_random[i];
    out[32 + i] = server_random[i];
  }
}

void security_parameters::server_client_randoms(uint8_t (&out)[64]) const noexcept {
  for (int i = 0; i < 32; ++i) {
    out[i] = server_random[i];
    out[32 + i] = client_random[i];
  }
}

}  // namespace kivo::protocol::tls
