// SMS text coding: 7-bit packing with national shift tables, UCS2 with
// surrogate pairs, splitting into parts, joining with placeholders, and the
// transliteration into the default alphabet.
#include <cstdio>
#include <string>
#include <vector>

#include "kivo_charset.h"
#include "kivo_protocol_umts_short_message_text.h"
#include "kivo_protocol_umts_short_message_transliteration.h"
#include "kivo_utf.h"

namespace codec = kivo::protocol::umts::short_message::codec;
using kivo::bytes_ref;
using kivo::string_ref;

namespace {

std::vector<uint8_t> bytes_of(const codec::byte_array& a) { return std::vector<uint8_t>(a.begin(), a.end()); }
std::string str(const kivo::string& s) { return std::string(s.data(), size_t(s.size())); }
string_ref ref(const std::string& s) { return string_ref(s.data(), int32_t(s.size())); }
std::string repeat(const char* unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

kivo::array<codec::message_part> encode(const std::string& text, int32_t language, uint32_t reference = 0x2A) {
  kivo::array<codec::message_part> parts;
  codec::encode_text(parts, ref(text), reference, language);
  return parts;
}

std::string decode_all(const kivo::array<codec::message_part>& parts, codec::text_decode_result expected) {
  kivo::string out;
  EXPECT_EQ(codec::decode_parts(out, parts), expected);
  return str(out);
}

const std::string placeholder = "(\xE2\x8B\xAF)";

}  // namespace

TEST(SmsText, PacksSeptets) {
  struct row {
    const char* text;
    std::vector<uint8_t> bytes;
  };
  const row rows[] = {
      {"hello", {0xE8, 0x32, 0x9B, 0xFD, 0x06}},
      {"hellohello", {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37}},
      {"", {}},
  };
  for (const row& r : rows) {
    auto parts = encode(r.text, 0);
    ASSERT_EQ(parts.count(), 1) << r.text;
    EXPECT_EQ(parts[0].data_coding_scheme, 0x00);
    EXPECT_FALSE(parts[0].user_data_header_indicator);
    EXPECT_EQ(parts[0].user_data_length, int32_t(std::string(r.text).size()));
    EXPECT_EQ(bytes_of(parts[0].user_data), r.bytes) << r.text;
    EXPECT_EQ(decode_all(parts, codec::decoded), r.text);
  }
}

TEST(SmsText, SplitsSevenBitTextAtTheLimits) {
  auto one = encode(repeat("a", 160), 0);
  ASSERT_EQ(one.count(), 1);
  EXPECT_EQ(one[0].user_data_length, 160);
  EXPECT_EQ(one[0].user_data.count(), 140);

  auto two = encode(repeat("a", 161), 0, 0x1F2);
  ASSERT_EQ(two.count(), 2);
  EXPECT_EQ(two[0].user_data_length, 7 + 153);
  EXPECT_EQ(two[1].user_data_length, 7 + 8);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(two[i].user_data_header_indicator);
    EXPECT_EQ(two[i].reference, 0x1F2u);
    EXPECT_EQ(std::vector<uint8_t>(two[i].user_data.begin(), two[i].user_data.begin() + 6),
              (std::vector<uint8_t>{0x05, 0x00, 0x03, 0xF2, 0x02, uint8_t(i + 1)}));
    codec::message_part parsed;
    parsed.user_data_length = two[i].user_data_length;
    ASSERT_TRUE(codec::parse_concatenation(two[i].user_data, parsed));
    EXPECT_EQ(parsed.sequence, i + 1);
  }
  EXPECT_EQ(decode_all(two, codec::decoded), repeat("a", 161));

  // An escape pair never spans two parts.
  const std::string euro = repeat("a", 152) + "\xE2\x82\xAC" + repeat("b", 10);
  auto split = encode(euro, 0);
  ASSERT_EQ(split.count(), 2);
  EXPECT_EQ(split[0].user_data_length, 7 + 152);
  EXPECT_EQ(split[1].user_data_length, 7 + 2 + 10);
  kivo::string second;
  ASSERT_EQ(codec::decode_part(second, split[1]), codec::decoded);
  EXPECT_EQ(str(second), "\xE2\x82\xAC" + repeat("b", 10));
  EXPECT_EQ(decode_all(split, codec::decoded), euro);
}

TEST(SmsText, PartCountsWithShiftTables) {
  struct row {
    std::string text;
    int32_t locking, single, parts;
  };
  const row rows[] = {
      {repeat("a", 160), 0, 0, 1},   {repeat("a", 161), 0, 0, 2},   {repeat("a", 306), 0, 0, 2},
      {repeat("a", 307), 0, 0, 3},   {repeat("a", 155), 1, 0, 1},   {repeat("a", 156), 1, 0, 2},
      {repeat("a", 298), 1, 0, 2},   {repeat("a", 299), 1, 0, 3},   {repeat("a", 152), 1, 1, 1},
      {repeat("a", 153), 1, 1, 2},   {repeat("a", 292), 1, 1, 2},   {repeat("a", 293), 1, 1, 3},
      {repeat("\xE2\x82\xAC", 80), 0, 0, 1}, {repeat("\xE2\x82\xAC", 81), 0, 0, 2}, {"", 0, 0, 1},
  };
  for (const row& r : rows)
    EXPECT_EQ(codec::count_default_alphabet_parts(ref(r.text), r.locking, r.single), r.parts)
        << r.text.size() << " " << r.locking << " " << r.single;

  const std::string cyrillic = "\xD0\x96";  // not in any 7-bit table
  struct ucs2_row {
    std::string text;
    int32_t parts;
  };
  const ucs2_row ucs2_rows[] = {
      {repeat(cyrillic.c_str(), 70), 1},
      {repeat(cyrillic.c_str(), 71), 2},
      {repeat(cyrillic.c_str(), 134), 2},
      {repeat(cyrillic.c_str(), 135), 3},
      {repeat("\xF0\x9F\x98\x80", 35), 1},  // pairs count two units
      {repeat("\xF0\x9F\x98\x80", 36), 2},
  };
  for (const ucs2_row& r : ucs2_rows) EXPECT_EQ(codec::count_ucs2_parts(ref(r.text)), r.parts) << r.text.size();

  auto one = encode(repeat(cyrillic.c_str(), 70), 0);
  ASSERT_EQ(one.count(), 1);
  EXPECT_EQ(one[0].data_coding_scheme, 0x08);
  EXPECT_EQ(one[0].user_data_length, 140);
  auto two = encode(repeat(cyrillic.c_str(), 71), 0);
  ASSERT_EQ(two.count(), 2);
  EXPECT_EQ(two[0].user_data_length, 6 + 134);
  EXPECT_EQ(two[1].user_data_length, 6 + 8);
  EXPECT_EQ(decode_all(two, codec::decoded), repeat(cyrillic.c_str(), 71));
}

TEST(SmsText, ChoosesShiftTablesAndWritesTheirElements) {
  struct row {
    std::string text;
    int32_t locking, single;
  };
  const row rows[] = {
      {"hello", 0, 0},        {"{x}", 0, 0},          {"\xC3\xA3", 0, 3},  // U+00E3: Portuguese only
      {"\xC4\x9E", 0, 1},     {"\xC3\x81", 0, 2},     {"\xC2\xA0", 0, -1},  // U+00A0 is never the escape
      {"\xC4\x9F", 1, 0},     {"\xD0\x96", 0, -1},    {"\xC3\xA3\xC4\x9E", 0, -1},
      {"\xC3\xA3", 3, 0},     {"\xC3\xA1", 1, 2},   {"a", 4, -1},  // a table this build does not hold
  };
  for (const row& r : rows) {
    EXPECT_EQ(codec::choose_single_shift(ref(r.text), r.locking), r.single) << r.text;
    EXPECT_EQ(codec::can_encode(ref(r.text), r.locking), r.single >= 0) << r.text;
  }

  auto parts = encode("\xC3\xA3", 0);
  ASSERT_EQ(parts.count(), 1);
  EXPECT_TRUE(parts[0].user_data_header_indicator);
  EXPECT_EQ(parts[0].user_data_length, 5 + 2);
  // Header, 3 fill bits, then 0x1B 0x7B.
  EXPECT_EQ(bytes_of(parts[0].user_data), (std::vector<uint8_t>{0x03, 0x24, 0x01, 0x03, 0xD8, 0xEC, 0x01}));
  EXPECT_EQ(decode_all(parts, codec::decoded), "\xC3\xA3");

  parts = encode("\xC2\xA0", 0);
  ASSERT_EQ(parts.count(), 1);
  EXPECT_EQ(parts[0].data_coding_scheme, 0x08);

  // Turkish locking and single shift elements both written.
  parts = encode(repeat("\xC4\x9F", 200) + "\xC3\xA1", 1);
  ASSERT_EQ(parts.count(), 2);
  EXPECT_EQ(std::vector<uint8_t>(parts[0].user_data.begin(), parts[0].user_data.begin() + 12),
            (std::vector<uint8_t>{0x0B, 0x25, 0x01, 0x01, 0x24, 0x01, 0x02, 0x00, 0x03, 0x2A, 0x02, 0x01}));
  EXPECT_EQ(decode_all(parts, codec::decoded), repeat("\xC4\x9F", 200) + "\xC3\xA1");
}

TEST(SmsText, DecodesNationalTablesFromHeaders) {
  struct row {
    std::vector<uint8_t> data;
    int32_t udl;
    const char* text;
  };
  const row rows[] = {
      {{0x03, 0x25, 0x01, 0x01, 0x00, 0x02}, 6, "\xC4\xB0"},        // Turkish locking 0x40: U+0130
      {{0x03, 0x24, 0x01, 0x01, 0xD8, 0x1C, 0x01}, 7, "\xC4\x9E"},  // escape 0x47: U+011E
      {{0x03, 0x24, 0x01, 0x0E, 0xD8, 0x1C, 0x01}, 7, " "},  // 14 ignored: default extension, unused
      {{0x03, 0x25, 0x02, 0x01, 0x00, 0x02}, 6, "\xC2\xA1"},        // element of wrong length skipped
      {{0x03, 0x25, 0x01, 0x01}, 5, ""},                            // nothing after the header
  };
  for (const row& r : rows) {
    codec::message_part part;
    part.user_data.append(bytes_ref(r.data.data(), int32_t(r.data.size())));
    part.user_data_length = r.udl;
    part.user_data_header_indicator = true;
    kivo::string out;
    EXPECT_EQ(codec::decode_part(out, part), codec::decoded);
    EXPECT_EQ(str(out), r.text);
  }
}

TEST(SmsText, DecodeResults) {
  struct row {
    uint8_t dcs;
    bool udhi;
    std::vector<uint8_t> data;
    codec::text_decode_result result;
    const char* text;
  };
  const row rows[] = {
      {0x00, true, {0x05, 0x00}, codec::invalid_user_data_header, ""},
      {0x08, true, {0x03, 0x00, 0x41}, codec::invalid_user_data_header, ""},
      {0x08, false, {0x00, 0x41, 0x00}, codec::decoded, "A"},  // odd last byte ignored
      {0x08, false, {0xD8, 0x3D, 0x00, 0x41}, codec::decoded, "\xEF\xBF\xBD" "A"},  // lone surrogate
      {0x08, false, {0xDE, 0x00}, codec::decoded, "\xEF\xBF\xBD"},
      {0x20, false, {0x41}, codec::compressed, ""},
      {0x04, false, {0x41}, codec::unsupported_coding_scheme, ""},
      {0xF4, false, {0x41}, codec::unsupported_coding_scheme, ""},
  };
  for (const row& r : rows) {
    codec::message_part part;
    part.data_coding_scheme = r.dcs;
    part.user_data_header_indicator = r.udhi;
    part.user_data.append(bytes_ref(r.data.data(), int32_t(r.data.size())));
    part.user_data_length = int32_t(r.data.size());
    kivo::string out;
    EXPECT_EQ(codec::decode_part(out, part), r.result) << int(r.dcs);
    EXPECT_EQ(str(out), r.text) << int(r.dcs);
  }
}

TEST(SmsText, SurrogatePairsRoundTrip) {
  const std::string hi = "hi \xF0\x9F\x98\x80";
  auto one = encode(hi, 0);
  ASSERT_EQ(one.count(), 1);
  EXPECT_EQ(one[0].data_coding_scheme, 0x08);
  EXPECT_EQ(bytes_of(one[0].user_data),
            (std::vector<uint8_t>{0x00, 0x68, 0x00, 0x69, 0x00, 0x20, 0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(decode_all(one, codec::decoded), hi);

  // 66 units, then a pair that would make 68: the pair opens the second part.
  const std::string text = "\xD0\x96" + repeat("x", 65) + hi.substr(3) + repeat("y", 10);
  auto two = encode(text, 0);
  ASSERT_EQ(two.count(), 2);
  EXPECT_EQ(two[0].user_data_length, 6 + 132);
  EXPECT_EQ(two[1].user_data[6], 0xD8);
  EXPECT_EQ(two[1].user_data[7], 0x3D);
  EXPECT_EQ(decode_all(two, codec::decoded), text);
}

TEST(SmsText, JoinsPartsWithPlaceholders) {
  auto three = encode(repeat("a", 153) + repeat("b", 153) + "c", 0);
  ASSERT_EQ(three.count(), 3);
  const std::string a = repeat("a", 153), b = repeat("b", 153);

  kivo::array<codec::message_part> gap;
  gap.push_back(three[0]);
  gap.push_back(three[2]);
  EXPECT_EQ(decode_all(gap, codec::parts_missing), a + placeholder + "c");

  kivo::array<codec::message_part> cut;
  cut.push_back(three[0]);
  cut.push_back(three[1]);
  EXPECT_EQ(decode_all(cut, codec::parts_missing), a + b + placeholder);

  kivo::array<codec::message_part> late;
  late.push_back(three[1]);
  late.push_back(three[2]);
  EXPECT_EQ(decode_all(late, codec::parts_missing), placeholder + b + "c");

  kivo::array<codec::message_part> binary = cut;
  binary[1].data_coding_scheme = 0x04;
  binary.push_back(three[2]);
  EXPECT_EQ(decode_all(binary, codec::unsupported_coding_scheme), a + placeholder + "c");

  // The first result stays; a gap before an undecodable part gives one placeholder.
  kivo::array<codec::message_part> both;
  both.push_back(three[0]);
  both.push_back(three[2]);
  both[1].data_coding_scheme = 0x04;
  EXPECT_EQ(decode_all(both, codec::parts_missing), a + placeholder);

  EXPECT_EQ(decode_all(kivo::array<codec::message_part>(), codec::decoded), "");
}

TEST(SmsText, Transliterates) {
  struct row {
    const char* in;
    const char* out;
  };
  const row rows[] = {
      {"\xC3\xA7\xE2\x82\xAC{", "\xC3\xA7\xE2\x82\xAC{"},  // kept: ç € {
      {"\xC3\xA1", "a"},          {"\xC2\xA9", "(c)"},      {"\xC3\x87", "?"},      {"\xC2\xA0", "?"},
      {"\t`", " '"},              {"\xC2\xA2\xC3\xB4", "co"}, {"\xE2\x80\x99\xE2\x80\x9C", "'\""},
      {"\xEF\xBC\x92", "2"},      {"\xC2\xB1", "+-"},       {"\xC3\x90", "Dj"},     {"\xC2\xAE", "(r)"},
      {"\xE2\x85\x92", "1/10"},   {"\xE2\x85\xA7", "VIII"}, {"\xE2\x86\x87", "50000"}, {"\xE2\x86\x88", "100000"},
      {"a\xFF" "b", "a?b"},       {"\xF0\x9F\x98\x80", "?"},  {"\xD0\x96", "?"},
  };
  for (const row& r : rows) EXPECT_EQ(str(codec::transliterate(r.in)), r.out) << r.in;
  for (int n = 1; n <= 6; ++n) EXPECT_GT(codec::transliteration_row_count(n), 0) << n;
}

TEST(SmsText, TransliterationAgreesWithIcuSpotChecks) {
  // Letters whose rows come straight from ICU's Latin-ASCII transform.
  const char* samples[] = {"\xC5\x81", "\xC5\x91", "\xC5\xBE", "\xC5\x92", "\xC4\xA6", "\xC8\x9B", "\xE2\x80\x94"};
  for (const char* s : samples) {
    std::string command = std::string("printf '%s' '") + s + "' | uconv -x Latin-ASCII";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string expected;
    char buffer[64];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) expected.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << "uconv (icu-devtools) is needed";
    EXPECT_EQ(str(codec::transliterate(s)), expected) << s;
  }
}

TEST(SmsText, DefaultTablesAgreeWithTheCharsetConverter) {
  // The 7-bit coder and the gsm0338 charset share one copy of the default
  // alphabet; read every septet (and escape pair) through both.
  for (int s = 0; s < 128; ++s) {
    const uint8_t one[] = {uint8_t(s)};
    kivo::string via_charset;
    kivo::convert::transcode(via_charset, kivo::convert::utf_8, bytes_ref(one), kivo::convert::gsm0338, 0xFFFD);
    kivo::string via_table;
    kivo::utf8::append(via_table, codec::locking_shift_character(0, uint8_t(s)));
    if (s != 0x1B) EXPECT_EQ(str(via_charset), str(via_table)) << s;

    const uint32_t extension = codec::single_shift_character(0, uint8_t(s));
    if (extension == 0x20 || s == 0x1B) continue;
    const uint8_t pair[] = {0x1B, uint8_t(s)};
    kivo::string escaped;
    kivo::convert::transcode(escaped, kivo::convert::utf_8, bytes_ref(pair), kivo::convert::gsm0338, 0xFFFD);
    kivo::string expected;
    kivo::utf8::append(expected, extension);
    EXPECT_EQ(str(escaped), str(expected)) << s;
  }
  EXPECT_EQ(codec::locking_shift_character(0, 0x09), 0x00E7u);
  EXPECT_EQ(codec::locking_shift_character(0, 0x1B), 0x00A0u);
  EXPECT_EQ(codec::locking_shift_character(1, 0x60), 0x00E7u);
  EXPECT_EQ(codec::locking_shift_character(2, 0x40), codec::locking_shift_character(0, 0x40));
  EXPECT_EQ(codec::single_shift_character(3, 0x7B), 0x00E3u);
  EXPECT_EQ(codec::single_shift_character(1, 0x0D), 0x20u);
}
