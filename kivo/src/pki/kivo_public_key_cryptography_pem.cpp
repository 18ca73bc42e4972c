#include "kivo_public_key_cryptography_pem.h"

#include <utility>

#include "kivo_base64.h"
#include "kivo_memory.h"
#include "kivo_str.h"

namespace kivo::public_key_cryptography::pem {

namespace labels {
array_const_ref<const char*> all() noexcept {
  static const char* const table[] = {any_private_key, certificate,           dsa_private_key, dsa_public_key,
                                      ec_private_key,  ecdsa_public_key,      encrypted_private_key,
                                      private_key,     public_key,            rsa_private_key,
                                      rsa_public_key,  trusted_certificate};
  return array_const_ref<const char*>(table, 12);
}
}  // namespace labels

bool has_label(const block& b, string_ref label) noexcept { return equals_ignore_case(b.label.ref(), label); }

namespace {

// Position of the needle at or after `from`, ASCII case ignored; npos when absent.
int32_t find_from(string_ref text, int32_t from, string_ref needle, bool ignore_case) {
  const string_ref rest = text.skip(from);
  const int32_t at = ignore_case ? str::find_ignoring_case(rest, needle) : rest.find(needle);
  return at == npos || at >= rest.count() ? npos : from + at;
}

// Wipes the scratch buffer however the reader leaves.
struct scratch_wipe {
  array<uint8_t>& bytes;
  ~scratch_wipe() {
    if (bytes.capacity()) secure_wipe(bytes.data(), size_t(bytes.capacity()));
  }
};

}  // namespace

void reader::read(binary_data& out, array_const_ref<char> text) {
  static const string_ref begin_mark("-----BEGIN "), end_mark("-----END "), dashes("-----");
  array<uint8_t> scratch;
  scratch_wipe wipe{scratch};
  int32_t cursor = 0;
  while (cursor < text.count()) {
    const int32_t begin = find_from(text, cursor, begin_mark, true);
    if (begin == npos) return;
    cursor = begin + begin_mark.count();
    const int32_t label_end = find_from(text, cursor, dashes, false);
    if (label_end == npos) return;
    const string_ref begin_label = text.sub(cursor, label_end - cursor).trim();
    cursor = label_end + dashes.count();
    const int32_t end = find_from(text, cursor, end_mark, true);
    if (end == npos) return;
    const string_ref body = text.sub(cursor, end - cursor);
    cursor = end + end_mark.count();
    const int32_t end_label_end = find_from(text, cursor, dashes, false);
    if (end_label_end == npos) return;
    const string_ref end_label = text.sub(cursor, end_label_end - cursor).trim();
    cursor = end_label_end + dashes.count();
    if (!equals_ignore_case(begin_label, end_label)) continue;
    if (scratch.capacity()) secure_wipe(scratch.data(), size_t(scratch.capacity()));
    scratch.clear();
    base64::decode_append(scratch, body);
    if (scratch.empty()) continue;
    block b;
    b.label.assign(begin_label);
    b.data.assign(scratch.ref());
    out.push_back(std::move(b));
  }
}

string& write_certificate(string& out, array_const_ref<uint8_t> der, array_const_ref<char> separator) {
  if (der.empty()) return out;
  const int32_t m = base64::encoded_length(der.count());
  out.reserve(out.length() + m + 52 + ((m - 1) / 70 + 2) * separator.count());
  out.append("-----BEGIN CERTIFICATE-----");
  out.append(separator);
  base64::encode_append(out, der, 0, 70, separator);
  out.append(separator);
  out.append("-----END CERTIFICATE-----");
  return out;
}

string& write_certificates(string& out, array_const_ref<array<uint8_t>> chain, array_const_ref<char> separator) {
  int64_t total = 0;
  for (const array<uint8_t>& der : chain) {
    if (der.empty()) continue;
    const int32_t m = base64::encoded_length(der.count());
    total += m + 52 + int64_t((m - 1) / 70 + 2) * separator.count() + separator.count();
  }
  if (total > 0 && total < 0x7FFFFFFF - out.length()) out.reserve(out.length() + int32_t(total));
  const int32_t start = out.length();
  for (const array<uint8_t>& der : chain) {
    if (der.empty()) continue;
    if (out.length() > start) out.append(separator);
    write_certificate(out, der.ref(), separator);
  }
  return out;
}

string& write_certificates(string& out, array_const_ref<array<uint8_t>> chain, string separator) {
  return write_certificates(out, chain, separator.ref());
}

}  // namespace kivo::public_key_cryptography::pem
