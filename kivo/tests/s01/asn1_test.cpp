#include <gtest/gtest.h>

#include "../s03/crypto_test_util.h"
#include "kivo_asn1.h"
#include "kivo_protected_memory.h"
#include "kivo_xml_tree.h"

using namespace crypto_test;
namespace asn1 = kivo::asn1;

namespace {

std::string hex(const kivo::string& s) { return to_hex(reinterpret_cast<const uint8_t*>(s.data()), size_t(s.size())); }
asn1::bytes_view view(const bytes& b) { return {b.data(), int32_t(b.size())}; }

TEST(Asn1Write, TagsLengthsIntegersAndOids) {
  struct {
    uint32_t tag;
    const char* octets;
  } tags[] = {{0x20000010, "30"}, {0xA0000003, "a3"}, {0x8000001F, "9f1f"}, {0x800000C8, "9f8148"}, {0x00000002, "02"}};
  for (const auto& t : tags) {
    kivo::string out;
    asn1::append_tag(out, t.tag);
    EXPECT_EQ(hex(out), t.octets);
    uint32_t back = 0;
    asn1::bytes_view in(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    ASSERT_TRUE(asn1::read_tag(back, in));
    EXPECT_EQ(back, t.tag);
    EXPECT_TRUE(in.empty());
  }
  for (int n : {0, 127, 128, 130, 255, 256, 70000}) {
    SCOPED_TRACE(n);
    kivo::string out("\x04");
    asn1::append_uint16_be(out, 0);
    const int32_t start = out.size();
    out.append(n, 'c');
    asn1::patch_length(out, start);
    const std::string h = hex(out);
    const char* expected = n == 127 ? "047f" : n == 130 ? "048182" : n == 256 ? "04820100" : nullptr;
    if (expected) {
      EXPECT_EQ(h.substr(0, std::strlen(expected)), expected);
    }
    int32_t length = -1;
    asn1::bytes_view in(reinterpret_cast<const uint8_t*>(out.data()) + 1, out.size() - 1);
    ASSERT_TRUE(asn1::read_length(length, in));
    EXPECT_EQ(length, n);
    EXPECT_EQ(in.count(), n);
  }
  struct {
    uint32_t value;
    const char* octets;
  } ints[] = {{0, "00"}, {127, "7f"}, {128, "0080"}, {0xFFFFFFFF, "00ffffffff"}, {256, "0100"}};
  for (const auto& i : ints) {
    kivo::string out;
    asn1::append_integer_content(out, i.value);
    EXPECT_EQ(hex(out), i.octets);
  }
  for (const auto& [in, octets] : std::vector<std::pair<std::string, std::string>>{
           {"", "00"}, {"000000", "00"}, {"0000ff01", "00ff01"}, {"7f", "7f"}}) {
    kivo::string out;
    asn1::append_integer_content(out, view(from_hex(in)));
    EXPECT_EQ(hex(out), octets);
  }
  kivo::string oid;
  const uint32_t arcs[] = {1, 2, 840, 113549};
  asn1::append_oid_content(oid, arcs);
  EXPECT_EQ(hex(oid), "2a864886f70d");
  kivo::string boolean;
  asn1::append_boolean(boolean, 0x00000001, true);
  EXPECT_EQ(hex(boolean), "0101ff");
  kivo::string bits;
  asn1::append_bit_string_content(bits, 8, view(from_hex("ff")));
  EXPECT_EQ(bits.size(), 0);
  asn1::append_bit_string_content(bits, 3, view(from_hex("a0")));
  EXPECT_EQ(hex(bits), "03a0");
}

TEST(Asn1Read, LengthsAndTagsRejectMalformedInput) {
  struct {
    const char* octets;
    bool ok;
  } lengths[] = {{"80", false}, {"840000000511223344 55", true}, {"85000000000500", false}, {"", false},
                 {"8105", false}, {"05 0102030405", true}, {"06 0102030405", false}, {"820001 00", true}};
  for (const auto& l : lengths) {
    SCOPED_TRACE(l.octets);
    bytes b = from_hex(l.octets);
    int32_t length = 0;
    EXPECT_EQ(asn1::read_length(length, view(b), nullptr), l.ok);
  }
  for (const char* bad : {"", "1f", "1f8080", "1f ff ff ff ff 7f"}) {
    bytes b = from_hex(bad);
    uint32_t tag = 0;
    EXPECT_FALSE(asn1::read_tag(tag, view(b), nullptr)) << bad;
  }
}

TEST(Asn1Read, TypedElements) {
  bytes der = from_hex("0203010001 a0030201ff 0101ff 0404deadbeef");
  asn1::bytes_view rest;
  uint32_t value = 0;
  ASSERT_TRUE(asn1::read_uint32(value, 0x00000002, view(der), &rest));
  EXPECT_EQ(value, 0x010001u);
  // Optional [0] present: input moves to the content.
  asn1::bytes_view in = rest;
  ASSERT_TRUE(asn1::read_optional(0xA0000000, in, &rest));
  ASSERT_TRUE(asn1::read_uint32(value, 0x00000002, in, nullptr));
  EXPECT_EQ(value, 0xFFu);
  // Optional absent: nothing read, the value keeps what it had.
  uint32_t kept = 42;
  asn1::bytes_view same;
  ASSERT_TRUE(asn1::read_optional_uint32(kept, 0x00000002, rest, &same));
  EXPECT_EQ(kept, 42u);
  EXPECT_EQ(same.data(), rest.data());
  bool flag = false;
  ASSERT_TRUE(asn1::read_optional_boolean(flag, 0x00000001, rest, &rest));
  EXPECT_TRUE(flag);
  kivo::fixed_buffer buffer(4);
  uint8_t* block = buffer.data;
  ASSERT_TRUE(asn1::read_bytes(buffer, 0x00000004, rest, &rest));
  EXPECT_EQ(buffer.data, block);  // same size: copied in place
  EXPECT_EQ(to_hex(buffer.data, 4), "deadbeef");
  EXPECT_TRUE(rest.empty());
  // Wrong tag or a content of 5 octets fails.
  bytes five = from_hex("02050102030405");
  EXPECT_FALSE(asn1::read_uint32(value, 0x00000002, view(five), nullptr));
  EXPECT_FALSE(asn1::read_uint32(value, 0x00000003, view(der), nullptr));
}

TEST(Asn1Read, KeyBytesLandInTheGuardedBuffer) {
  kivo::fixed_buffer key(0);
  kivo::protected_memory guard;
  guard.protect(key.ref());
  bytes der = from_hex("0410000102030405060708090a0b0c0d0e0f");
  ASSERT_TRUE(asn1::read_key_bytes(key, guard, 0x00000004, view(der), nullptr));
  ASSERT_EQ(key.size, 16);
  EXPECT_NE(to_hex(key.data, 16), "000102030405060708090a0b0c0d0e0f");  // enciphered at rest
  guard.unprotect(key.ref());
  EXPECT_EQ(to_hex(key.data, 16), "000102030405060708090a0b0c0d0e0f");
}

TEST(Asn1Oid, ParseAndText) {
  struct {
    const char* content;
    const char* text;  // null: fails
  } cases[] = {{"2a8648", "1.2.840"}, {"8837", "2.999"}, {"86", nullptr}, {"", nullptr},
               {"2a864886f70d", "1.2.840.113549"}, {"2a 8f ff ff ff 7f", "1.2.4294967295"}, {"2a 9f ff ff ff 7f", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    kivo::array<uint32_t> arcs{9};
    const bool ok = asn1::parse_oid(view(from_hex(c.content)), arcs);
    EXPECT_EQ(ok, c.text != nullptr);
    kivo::string text;
    asn1::oid_to_text(arcs, text);
    EXPECT_EQ(std::string(text.c_str()), c.text ? c.text : "9");
  }
}

TEST(Asn1Strings, CharacterStringsToUtf8) {
  struct {
    int kind;  // 0 printable, 1 BMP, 2 universal, 3 UTF-8
    const char* input;
    const char* utf8;
    int32_t replaced;
  } cases[] = {
      {0, "41 42 2a 20 3f", "AB? ?", 1},
      {1, "feff0041", "A", 0},
      {1, "0041", "A", 0},
      {1, "fffe4100", "A", 0},
      {1, "d800", "?", 1},
      {1, "", "", 0},
      {1, "41", "", 0x7FFFFFFF},
      {2, "0000feff00000041", "A", 0},
      {2, "fffe000041000000", "A", 0},
      {2, "0000e9", "", 0x7FFFFFFF},
      {2, "00110000", "?", 1},
      {3, "41c3a9ff", "A\xc3\xa9?", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    kivo::string out;
    bytes in = from_hex(c.input);
    int32_t replaced = 0;
    switch (c.kind) {
      case 0: replaced = asn1::printable_string_to_utf8(view(in), out, '?'); break;
      case 1: replaced = asn1::bmp_string_to_utf8(view(in), out, '?'); break;
      case 2: replaced = asn1::universal_string_to_utf8(view(in), out, '?'); break;
      default: replaced = asn1::utf8_string_to_utf8(view(in), out, '?'); break;
    }
    EXPECT_EQ(std::string(out.c_str()), c.utf8);
    EXPECT_EQ(replaced, c.replaced);
  }
}

TEST(Asn1Strings, BitStringAsXml) {
  asn1::bit_string bits;
  ASSERT_TRUE(asn1::parse_bit_string(view(from_hex("03 0aff")), bits));
  EXPECT_FALSE(asn1::parse_bit_string(view(from_hex("08 00")), bits));
  EXPECT_FALSE(asn1::parse_bit_string(view(from_hex("00")), bits));
  kivo::xml::tree node("BitString");
  asn1::bit_string_to_xml(bits, node);
  EXPECT_EQ(std::string(node.data.c_str()), "0AFF");
}

}  // namespace
