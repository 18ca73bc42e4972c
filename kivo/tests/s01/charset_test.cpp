#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kivo_array.h"
#include "kivo_charset.h"
#include "kivo_string.h"

namespace kc = kivo::convert;

namespace {

std::string hex_of(const void* data, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  auto p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string hex_of(const kivo::string& s) { return hex_of(s.data(), size_t(s.length())); }

std::vector<uint8_t> unhex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

struct result {
  std::string bytes;
  int32_t replacements;
};

result run(kc::charset to, const std::vector<uint8_t>& in, kc::charset from, uint32_t replacement = 0xFFFD) {
  kivo::string out;
  int32_t n = kc::transcode(out, to, kivo::bytes_ref(in.data(), int32_t(in.size())), from, replacement);
  return {hex_of(out), n};
}

std::vector<uint8_t> utf32le(std::initializer_list<uint32_t> cps) {
  std::vector<uint8_t> v;
  for (uint32_t cp : cps)
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(cp >> (8 * i)));
  return v;
}

}  // namespace

TEST(Charset, TranscodeCases) {
  struct {
    kc::charset from;
    const char* in;
    kc::charset to;
    const char* out;
    int32_t replacements;
  } cases[] = {
      {kc::utf_8, "C3 A9", kc::windows_1252, "E9", 0},
      {kc::utf_8, "C3 A9", kc::ibm850, "82", 0},
      {kc::utf_8, "C3 A9", kc::gsm0338, "05", 0},
      {kc::utf_8, "E2 82 AC", kc::iso_8859_1, "3F", 1},
      {kc::utf_8, "E2 82 AC", kc::gsm0338, "1B 65", 0},
      {kc::utf_8, "C3 28", kc::utf_16le, "FD FF 28 00", 1},
      {kc::utf_8, "E2 82", kc::utf_16le, "FD FF FD FF", 2},  // one replacement per byte
      {kc::utf_8, "C0 80", kc::utf_8, "EF BF BD EF BF BD", 2},  // overlong
      {kc::utf_8, "F8 41", kc::utf_8, "EF BF BD 41", 1},
      {kc::utf_8, "ED A0 80", kc::utf_16be, "D8 00", 0},  // surrogates pass
      {kc::utf_8, "F7 BF BF BF", kc::utf_32be, "00 1F FF FF", 0},
      {kc::utf_8, "F7 BF BF BF", kc::utf_16be, "FF FD", 1},
      {kc::utf_16be, "00 41 00", kc::utf_8, "41 EF BF BD", 1},  // odd length
      {kc::utf_16be, "DC 00", kc::utf_16le, "00 DC", 0},        // lone low surrogate passes
      {kc::utf_16be, "D8 00 00 41", kc::utf_8, "EF BF BD 41", 1},  // high without low
      {kc::utf_16le, "3D D8 00 DE", kc::utf_8, "F0 9F 98 80", 0},
      {kc::utf_32le, "00 00 11 00", kc::utf_16le, "FD FF", 1},
      {kc::utf_32le, "00 00 11 00", kc::utf_8, "F4 90 80 80", 0},
      {kc::utf_32le, "00 00 00 01", kc::utf_32be, "01 00 00 00", 0},  // values unchecked
      {kc::utf_32le, "00 00 00 01", kc::utf_8, "EF BF BD", 1},
      {kc::utf_32be, "00 00 00", kc::utf_8, "EF BF BD", 1},
      {kc::windows_1250, "81 8A", kc::utf_8, "00 C5 A0", 0},
      {kc::utf_32le, "81 00 00 00", kc::windows_1250, "3F", 1},
      {kc::utf_32le, "81 00 00 00", kc::windows_1252, "81", 0},
      {kc::utf_8, "00 7F", kc::ibm852, "00 7F", 0},
      {kc::ibm852, "AC", kc::utf_8, "C4 8C", 0},
      {kc::iso_8859_2, "A1", kc::windows_1250, "A5", 0},  // A with ogonek
      // GSM: tab, extension table, combining marks, fallback letters, no home.
      {kc::utf_8, "61 09 62", kc::gsm0338, "61 20 20 62", 0},
      {kc::utf_8, "7B", kc::gsm0338, "1B 28", 0},
      {kc::utf_8, "65 CC 81", kc::gsm0338, "65", 0},
      {kc::utf_8, "C5 82", kc::gsm0338, "6C", 0},
      {kc::utf_8, "E4 B8 AD", kc::gsm0338, "3F", 1},
      {kc::utf_8, "40 24 5F 60 0C 1B 7F", kc::gsm0338, "00 02 11 27 1B 0A 1B 3F", 1},
      {kc::utf_8, "C3 A7 C4 88 E1 B8 80 E1 BB B9", kc::gsm0338, "63 43 41 79", 0},
      {kc::utf_8, "C3 87 C2 A0 E1 BA 9E CE A9 E2 84 A6 E2 84 AB", kc::gsm0338, "09 20 1E 15 15 0E", 0},
      {kc::utf_8, "C3 90 C4 A6 C5 8A C5 92 E1 BA 9A E1 BB BE", kc::gsm0338, "44 48 4E 4F 61 59", 0},
      {kc::utf_8, "C3 97 C5 BF E1 BB BA", kc::gsm0338, "3F 3F 3F", 3},
      {kc::gsm0338, "1B 41", kc::utf_8, "C2 A0 41", 0},
      {kc::gsm0338, "41 1B", kc::utf_8, "41 C2 A0", 0},
      {kc::gsm0338, "80", kc::utf_8, "EF BF BD", 1},
      {kc::gsm0338, "1B 65 1B 14 09 00 02", kc::utf_8, "E2 82 AC 5E C3 A7 40 24", 0},
  };
  for (const auto& c : cases) {
    auto r = run(c.to, unhex(c.in), c.from);
    EXPECT_EQ(r.bytes, c.out) << kc::charset_name(c.from).view() << " " << c.in;
    EXPECT_EQ(r.replacements, c.replacements) << kc::charset_name(c.from).view() << " " << c.in;
  }
}

TEST(Charset, ReplacementTheTargetCannotHoldCountsTwice) {
  // '?' replacement for an invalid UTF-8 byte is fine in GSM: counted once.
  EXPECT_EQ(run(kc::gsm0338, unhex("FF"), kc::utf_8, '?').replacements, 1);
  // U+FFFD cannot be held by a code page: counted for the byte and again.
  auto r = run(kc::windows_1252, unhex("FF 41"), kc::utf_8, 0xFFFD);
  EXPECT_EQ(r.bytes, "3F 41");
  EXPECT_EQ(r.replacements, 2);
}

TEST(Charset, UnknownCharsetLeavesOutputAlone) {
  kivo::string out("x");
  const uint8_t in[] = {0x41};
  EXPECT_EQ(kc::transcode(out, kc::utf_8, in, kc::none, 0xFFFD), 0x7FFFFFFF);
  EXPECT_EQ(kc::transcode(out, 13, in, kc::utf_8, 0xFFFD), 0x7FFFFFFF);
  EXPECT_EQ(kc::transcode(out, kc::utf_8, in, -1, 0xFFFD), 0x7FFFFFFF);
  EXPECT_EQ(out, "x");
  // Appends behind what is there.
  EXPECT_EQ(kc::transcode(out, kc::utf_8, in, kc::utf_8, 0xFFFD), 0);
  EXPECT_EQ(out, "xA");
}

TEST(Charset, Names) {
  kc::charset c = 99;
  EXPECT_TRUE(kc::charset_from_name(c, ""));
  EXPECT_EQ(c, kc::none);
  for (kc::charset id = 1; id <= 12; ++id) {
    std::string upper(kc::charset_name(id).view());
    for (auto& ch : upper) ch = char(std::toupper(ch));
    c = 0;
    EXPECT_TRUE(kc::charset_from_name(c, kivo::string_ref(upper.c_str()))) << upper;
    EXPECT_EQ(c, id);
  }
  c = 5;
  EXPECT_FALSE(kc::charset_from_name(c, "latin1"));
  EXPECT_FALSE(kc::charset_from_name(c, "utf-8 "));
  EXPECT_FALSE(kc::charset_from_name(c, "utf-16"));
  EXPECT_EQ(c, 5);
  EXPECT_EQ(kc::charset_name(0).view(), "");
  EXPECT_EQ(kc::charset_name(12).view(), "gsm0338");
  EXPECT_EQ(kc::charset_name(13).view(), "!!!");
}

TEST(Charset, DetectByteOrderMark) {
  struct {
    const char* name;
    const char* body;
    bool ok;
    kc::charset expected;
  } cases[] = {
      {"UTF-16", "FF FE 41 00", true, kc::utf_16le}, {"utf-16", "00 41", true, kc::utf_16be},
      {"utf-16", "FF", true, kc::utf_16be},          {"Utf-32", "FF FE 00 00", true, kc::utf_32le},
      {"utf-32", "FF FE 00", true, kc::utf_32be},    {"utf-32", "FF FE 41 00", true, kc::utf_32be},
      {"UTF-16LE", "00 41", true, kc::utf_16le},     {"ISO-8859-2", "", true, kc::iso_8859_2},
      {"koi8-r", "", false, 77},
  };
  for (const auto& c : cases) {
    kc::charset out = 77;
    auto body = unhex(c.body);
    EXPECT_EQ(kc::detect_charset(out, c.name, kivo::bytes_ref(body.data(), int32_t(body.size()))), c.ok) << c.name;
    EXPECT_EQ(out, c.expected) << c.name << " " << c.body;
  }
  // The BOM is transcoded like any other character.
  EXPECT_EQ(run(kc::utf_8, unhex("FF FE 41 00"), kc::utf_16le).bytes, "EF BB BF 41");
}

// Every byte of each code page against the C library's iconv, both ways.
// Where iconv has no mapping, only the positions we fill on purpose may
// decode, to the fillings, and nothing else encodes to them.
TEST(Charset, CodePagesMatchIconv) {
  struct {
    kc::charset id;
    const char* iconv_name;
  } pages[] = {
      {kc::windows_1250, "CP1250"}, {kc::windows_1252, "CP1252"}, {kc::iso_8859_1, "ISO-8859-1"},
      {kc::iso_8859_2, "ISO-8859-2"}, {kc::ibm850, "IBM850"},      {kc::ibm852, "IBM852"},
  };
  for (const auto& page : pages) {
    iconv_t dec = iconv_open("UTF-32LE", page.iconv_name);
    iconv_t enc = iconv_open(page.iconv_name, "UTF-32LE");
    ASSERT_NE(dec, (iconv_t)-1) << page.iconv_name;
    ASSERT_NE(enc, (iconv_t)-1) << page.iconv_name;
    int unmapped = 0;
    for (int b = 0; b < 256; ++b) {
      char in = char(b), outbuf[8];
      char *ip = &in, *op = outbuf;
      size_t il = 1, ol = sizeof outbuf;
      iconv(dec, nullptr, nullptr, nullptr, nullptr);
      const bool mapped = iconv(dec, &ip, &il, &op, &ol) != size_t(-1);
      auto ours = run(kc::utf_32le, {uint8_t(b)}, page.id);
      EXPECT_EQ(ours.replacements, 0);
      if (mapped) {
        EXPECT_EQ(ours.bytes, hex_of(outbuf, 4)) << page.iconv_name << " byte " << b;
      } else {
        ++unmapped;
        uint32_t filling = page.id == kc::windows_1250 ? 0 : uint32_t(b);
        EXPECT_TRUE(page.id == kc::windows_1250 || page.id == kc::windows_1252) << page.iconv_name << " " << b;
        EXPECT_EQ(ours.bytes, hex_of(utf32le({filling}).data(), 4)) << page.iconv_name << " byte " << b;
      }
    }
    EXPECT_EQ(unmapped, page.id == kc::windows_1250 || page.id == kc::windows_1252 ? 5 : 0) << page.iconv_name;

    // Encoding: every code point of the Basic Multilingual Plane and a bit beyond.
    for (uint32_t cp = 0; cp < 0x10400; ++cp) {
      if (cp >= 0xD800 && cp < 0xE000) continue;
      auto in = utf32le({cp});
      char outbuf[8];
      char *ip = reinterpret_cast<char*>(in.data()), *op = outbuf;
      size_t il = 4, ol = sizeof outbuf;
      iconv(enc, nullptr, nullptr, nullptr, nullptr);
      const bool mapped = iconv(enc, &ip, &il, &op, &ol) != size_t(-1);
      auto ours = run(page.id, in, kc::utf_32le);
      const bool filled_c1 = page.id == kc::windows_1252 &&
                             (cp == 0x81 || cp == 0x8D || cp == 0x8F || cp == 0x90 || cp == 0x9D);
      if (mapped) {
        ASSERT_EQ(ours.bytes, hex_of(outbuf, 1)) << page.iconv_name << " U+" << std::hex << cp;
        ASSERT_EQ(ours.replacements, 0);
      } else if (filled_c1) {
        ASSERT_EQ(ours.bytes, hex_of(&cp, 1));
        ASSERT_EQ(ours.replacements, 0);
      } else {
        ASSERT_EQ(ours.bytes, "3F") << page.iconv_name << " U+" << std::hex << cp;
        ASSERT_EQ(ours.replacements, 1);
      }
    }
    iconv_close(dec);
    iconv_close(enc);
  }
}

// Every GSM byte outside the escape decodes to a character that encodes back
// to the same byte, except 0x09, which reads as small c cedilla and so comes
// back as "c"; every escape pair round-trips as well.
TEST(Charset, GsmRoundTrip) {
  for (int b = 0; b < 0x80; ++b) {
    if (b == 0x1B) continue;
    kivo::string utf8;
    const uint8_t in[] = {uint8_t(b)};
    ASSERT_EQ(kc::transcode(utf8, kc::utf_8, in, kc::gsm0338, 0xFFFD), 0);
    kivo::string back;
    ASSERT_EQ(kc::transcode(back, kc::gsm0338, kivo::as_bytes(utf8), kc::utf_8, 0xFFFD), 0) << b;
    EXPECT_EQ(hex_of(back), b == 0x09 ? "63" : hex_of(in, 1)) << b;
  }
  for (int b : {0x0A, 0x14, 0x28, 0x29, 0x2F, 0x3C, 0x3D, 0x3E, 0x40, 0x65}) {
    const uint8_t in[] = {0x1B, uint8_t(b)};
    kivo::string utf8, back;
    ASSERT_EQ(kc::transcode(utf8, kc::utf_8, in, kc::gsm0338, 0xFFFD), 0);
    ASSERT_EQ(kc::transcode(back, kc::gsm0338, kivo::as_bytes(utf8), kc::utf_8, 0xFFFD), 0);
    EXPECT_EQ(hex_of(back), hex_of(in, 2));
  }
}

TEST(Charset, WideConversions) {
  kivo::wstring w;
  kivo::str::to_wide(w, "");
  EXPECT_EQ(w.length(), 0);
  kivo::str::to_wide(w, "a\xC3\xA9\xF0\x9F\x98\x80\xFF");
  const char16_t expected[] = {u'a', 0xE9, 0xD83D, 0xDE00, 0xFFFD};
  ASSERT_EQ(w.length(), 5);
  EXPECT_EQ(std::memcmp(w.data(), expected, sizeof expected), 0);

  kivo::string s("x");
  const char16_t lone_high[] = {u'a', 0xD800};
  kivo::str::from_wide(s, kivo::wstring_ref(lone_high, 2));
  EXPECT_EQ(hex_of(s), "78 61 EF BF BD");
  s.clear();
  const char16_t lone_low[] = {0xDC00};
  kivo::str::from_wide(s, kivo::wstring_ref(lone_low, 1));
  EXPECT_EQ(hex_of(s), "ED B0 80");
  s.clear();
  kivo::str::from_wide(s, kivo::string_ref("\xFF plain"));
  EXPECT_EQ(s, "\xFF plain");

  kivo::array<uint8_t> bytes;
  kivo::str::to_utf16_bytes(bytes, "A\xE2\x82\xAC");
  EXPECT_EQ(hex_of(bytes.data(), size_t(bytes.size())), "41 00 AC 20");
  s.clear();
  const uint8_t le[] = {0x41, 0x00, 0xAC, 0x20, 0x3D};
  kivo::str::from_utf16_bytes(s, le);
  EXPECT_EQ(hex_of(s), "41 E2 82 AC EF BF BD");
}

// Random well-formed text survives UTF-8 -> UTF-16 -> UTF-8 and every UTF
// pairing of the transcoder unchanged.
TEST(Charset, RandomTextRoundTrips) {
  std::mt19937 rng(7);
  const kc::charset utfs[] = {kc::utf_8, kc::utf_16be, kc::utf_16le, kc::utf_32be, kc::utf_32le};
  for (int round = 0; round < 200; ++round) {
    kivo::string text;
    for (int i = 0; i < 40; ++i) {
      uint32_t cp;
      do cp = rng() % 0x110000 >> (rng() % 12); while (cp >= 0xD800 && cp < 0xE000);
      uint8_t buf[4];
      int n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      static constexpr uint8_t lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
      uint32_t v = cp;
      for (int k = n - 1; k > 0; --k, v >>= 6) buf[k] = uint8_t(0x80 | (v & 0x3F));
      buf[0] = uint8_t(n == 1 ? v : (lead[n] | v));
      text.append(kivo::string_ref(reinterpret_cast<const char*>(buf), n));
    }
    kivo::wstring w;
    kivo::str::to_wide(w, text);
    kivo::string back;
    kivo::str::from_wide(back, w);
    ASSERT_EQ(back, text);
    for (kc::charset a : utfs) {
      kivo::string mid, again;
      ASSERT_EQ(kc::transcode(mid, a, kivo::as_bytes(text), kc::utf_8, 0xFFFD), 0);
      for (kc::charset b : utfs) {
        kivo::string other;
        ASSERT_EQ(kc::transcode(other, b, kivo::as_bytes(mid), a, 0xFFFD), 0);
        again.clear();
        ASSERT_EQ(kc::transcode(again, kc::utf_8, kivo::as_bytes(other), b, 0xFFFD), 0);
        ASSERT_EQ(again, text);
      }
    }
  }
}

// Output beyond the size estimate (three UTF-8 bytes per code-page byte)
// lands behind what the string held, with nothing left over.
TEST(Charset, OutputGrowsPastTheEstimate) {
  std::vector<uint8_t> euros(1000, 0x80);
  kivo::string out("head");
  EXPECT_EQ(kc::transcode(out, kc::utf_8, kivo::bytes_ref(euros.data(), 1000), kc::windows_1252, 0xFFFD), 0);
  ASSERT_EQ(out.length(), 4 + 3000);
  EXPECT_EQ(std::string(out.view().substr(0, 7)), "head\xE2\x82\xAC");
  EXPECT_EQ(std::string(out.view().substr(3001)), "\xE2\x82\xAC");
  EXPECT_EQ(out.data()[out.length()], '\0');
}
