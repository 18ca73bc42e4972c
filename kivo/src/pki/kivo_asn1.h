#pragma once
// ASN.1 DER building blocks: writing identifier, length and content octets
// into a byte string (with a 2-octet length placeholder patched once the
// content is written), reading identifiers, lengths and typed elements from
// a byte view, object identifiers as text, and the character-string types
// as UTF-8. Readers return false on malformed input and never raise.
//
// Tag word: bits 31-30 the class, bit 29 constructed, bits 28-0 the number
// (the identifier octet's top three bits moved to the top of the word).
#include <cstdint>

#include "kivo_array.h"
#include "kivo_array_ref.h"
#include "kivo_fixed_buffer.h"
#include "kivo_string.h"

namespace kivo {
class protected_bytes;
class protected_memory;
namespace xml {
struct tree;
}
}  // namespace kivo

namespace kivo::asn1 {

using bytes_view = array_const_ref<uint8_t>;

struct bit_string {
  int32_t unused_bits = 0;  // 0 to 7
  fixed_buffer bytes;
};

// ----------------------------------------------------------------- writers
void append_tag(string& out, uint32_t tag);
// Two octets, big-endian: the length placeholder of the writers below.
void append_uint16_be(string& out, uint16_t value);
// The content runs from content_start to the end, preceded by the 2-octet
// placeholder, which becomes the real length octets.
void patch_length(string& out, int32_t content_start);
void append_boolean(string& out, uint32_t tag, bool value);
void append_bit_string_content(string& out, int32_t unused_bits, bytes_view bytes);
void append_oid_content(string& out, array_const_ref<uint32_t> arcs);
void append_integer_content(string& out, uint32_t value);
// From an unsigned big-endian number.
void append_integer_content(string& out, bytes_view magnitude);

// ----------------------------------------------------------------- readers
bool read_tag(uint32_t& tag, bytes_view input, bytes_view* rest);
bool read_tag(uint32_t& tag, bytes_view& input);
bool read_length(int32_t& length, bytes_view input, bytes_view* rest);
bool read_length(int32_t& length, bytes_view& input);

bool read_uint32(uint32_t& value, uint32_t expected_tag, bytes_view input, bytes_view* rest);
// Succeeds without reading on empty input or another tag.
bool read_optional_uint32(uint32_t& value, uint32_t expected_tag, bytes_view input, bytes_view* rest);
bool read_bytes(fixed_buffer& out, uint32_t expected_tag, bytes_view input, bytes_view* rest);
bool read_optional_bytes(fixed_buffer& out, uint32_t expected_tag, bytes_view input, bytes_view* rest);
// Into a key's guarded buffer: unprotected for the assignment, protected again.
bool read_key_bytes(fixed_buffer& key, protected_memory& guard, uint32_t expected_tag, bytes_view input,
                    bytes_view* rest);
// A required element with the tag; its content replaces the protected bytes
// (unprotected for the copy only, protected again also when an exception
// passes). `rest`, when given, receives the input behind the element.
bool read_protected_bytes(protected_bytes& out, uint32_t expected_tag, bytes_view input, bytes_view* rest);
bool read_optional_boolean(bool& value, uint32_t expected_tag, bytes_view input, bytes_view* rest);
// On a match input is left at the content and rest gets what follows the element.
bool read_optional(uint32_t expected_tag, bytes_view& input, bytes_view* rest);

// The element at the front of `input`: its tag and content; `input`
// advances behind it. False (nothing changed) on a malformed identifier or
// length.
bool read_element(uint32_t& tag, bytes_view& content, bytes_view& input);
// The same, and the tag must be `expected_tag`.
bool read_expected_element(uint32_t expected_tag, bytes_view& content, bytes_view& input);
// One OBJECT IDENTIFIER element; `input` advances behind it and the arcs
// change only on success.
bool read_object_identifier(array<uint32_t>& arcs, bytes_view& input);

// Content decoders.
bool parse_uint32(bytes_view content, uint32_t& value);
bool parse_bit_string(bytes_view content, bit_string& out);
bool parse_oid(bytes_view content, array<uint32_t>& arcs);

// -------------------------------------------------------------- text forms
void oid_to_text(array_const_ref<uint32_t> arcs, string& out);
// Attribute "PaddingBitCount" and the bytes in upper-case hexadecimal as text.
void bit_string_to_xml(const bit_string& bits, xml::tree& node);
// Each appends UTF-8 and returns the number of replaced characters
// (0x7FFFFFFF when the input cannot be a string of the type).
int32_t printable_string_to_utf8(bytes_view input, string& out, uint32_t replacement);
int32_t bmp_string_to_utf8(bytes_view input, string& out, uint32_t replacement);
int32_t universal_string_to_utf8(bytes_view input, string& out, uint32_t replacement);
int32_t utf8_string_to_utf8(bytes_view input, string& out, uint32_t replacement);
// 7-bit text (IA5 as host names use it): 0x00-0x0D, 0x10-0x1A, 0x20-0x3F,
// 0x41-0x5A, 0x5F, 0x61-0x7A and 0x7F stand for themselves; 0x0E, 0x0F and
// 0x1B refuse the text (0x7FFFFFFF, what was appended stays); every other
// byte is replaced and counted.
int32_t seven_bit_string_to_utf8(bytes_view input, string& out, uint32_t replacement);

}  // namespace kivo::asn1
