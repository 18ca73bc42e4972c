// fuzz-label: s01
// The DER readers over arbitrary bytes: every reader either fails or hands
// back a rest that lies inside its input; the content decoders and the
// character-string converters take any bytes without crashing.
#include <cstdint>
#include <cstdlib>

#include "kivo_asn1.h"

namespace asn1 = kivo::asn1;

namespace {
void check_rest(asn1::bytes_view in, asn1::bytes_view rest) {
  if (rest.data() < in.data() || rest.data() + rest.count() > in.data() + in.count()) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const asn1::bytes_view input(data, int32_t(size));
  asn1::bytes_view rest;
  uint32_t tag = 0, value = 0;
  int32_t length = 0;
  if (asn1::read_tag(tag, input, &rest)) check_rest(input, rest);
  if (asn1::read_length(length, input, &rest)) {
    check_rest(input, rest);
    if (length > rest.count()) abort();
  }
  // Walk a sequence of elements as a certificate parser would.
  asn1::bytes_view walk = input;
  for (int i = 0; i < 64 && !walk.empty(); ++i) {
    asn1::bytes_view element = walk;
    if (!asn1::read_tag(tag, element) || !asn1::read_length(length, element)) break;
    if (length > element.count()) abort();
    walk = element.skip(length);
  }
  if (asn1::read_uint32(value, 0x02, input, &rest)) check_rest(input, rest);
  kivo::fixed_buffer buffer;
  if (asn1::read_optional_bytes(buffer, 0x04, input, &rest)) check_rest(input, rest);
  bool flag = false;
  if (asn1::read_optional_boolean(flag, 0x01, input, &rest)) check_rest(input, rest);
  asn1::bytes_view inner = input;
  if (asn1::read_optional(0xA0000000, inner, &rest)) {
    check_rest(input, rest);
    check_rest(input, inner);
  }
  kivo::array<uint32_t> arcs;
  if (asn1::parse_oid(input, arcs)) {
    kivo::string text;
    asn1::oid_to_text(arcs, text);
  }
  asn1::bit_string bits;
  asn1::parse_bit_string(input, bits);
  kivo::string out;
  asn1::printable_string_to_utf8(input, out, '?');
  asn1::bmp_string_to_utf8(input, out, 0xFFFD);
  asn1::universal_string_to_utf8(input, out, 0xFFFD);
  asn1::utf8_string_to_utf8(input, out, 0xFFFD);
  return 0;
}
