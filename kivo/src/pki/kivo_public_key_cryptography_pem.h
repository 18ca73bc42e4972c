#pragma once
// PEM armour (RFC 7468 textual encoding): reading every armoured block of a
// text into labelled byte blocks, writing DER certificates as CERTIFICATE
// blocks of 70-character lines.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace kivo::public_key_cryptography::pem {

struct block {
  // The BEGIN line's label, trimmed, in the letter case it was written in.
  string label;
  // The decoded bytes; never empty in a block the reader produced.
  array<uint8_t> data;
};

// The blocks of one text in text order. Storage is zero-filled on release,
// so decoded key bytes do not linger.
using binary_data = array<block>;

// The labels consumers compare block labels with (ASCII case ignored),
// ordered by text.
namespace labels {
inline constexpr const char* any_private_key = "ANY PRIVATE KEY";
inline constexpr const char* certificate = "CERTIFICATE";
inline constexpr const char* dsa_private_key = "DSA PRIVATE KEY";
inline constexpr const char* dsa_public_key = "DSA PUBLIC KEY";
inline constexpr const char* ec_private_key = "EC PRIVATE KEY";
inline constexpr const char* ecdsa_public_key = "ECDSA PUBLIC KEY";
inline constexpr const char* encrypted_private_key = "ENCRYPTED PRIVATE KEY";
inline constexpr const char* private_key = "PRIVATE KEY";
inline constexpr const char* public_key = "PUBLIC KEY";
inline constexpr const char* rsa_private_key = "RSA PRIVATE KEY";
inline constexpr const char* rsa_public_key = "RSA PUBLIC KEY";
inline constexpr const char* trusted_certificate = "TRUSTED CERTIFICATE";
// All twelve, in the order above.
array_const_ref<const char*> all() noexcept;
}  // namespace labels

// True when the block's label equals the text, ASCII case ignored.
bool has_label(const block& b, string_ref label) noexcept;

struct reader {
  // Appends one block per well-formed armoured block of the text. Never
  // fails and never removes blocks already in `out`: what it cannot read it
  // skips, or it stops reading.
  static void read(binary_data& out, array_const_ref<char> text);
};

// One CERTIFICATE block holding `der` (nothing for empty `der`); the lines
// are joined by the caller's separator, none after the END line.
string& write_certificate(string& out, array_const_ref<uint8_t> der, array_const_ref<char> separator);
// One block per non-empty element, a separator between consecutive blocks.
string& write_certificates(string& out, array_const_ref<array<uint8_t>> chain, array_const_ref<char> separator);
string& write_certificates(string& out, array_const_ref<array<uint8_t>> chain, string separator);

}  // namespace kivo::public_key_cryptography::pem
