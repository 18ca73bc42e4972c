#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kivo_icu.h"

namespace {

// The reference: ICU's own command-line converter with the same transform.
std::string uconv(const std::string& id, const std::string& text) {
  std::string in = ::testing::TempDir() + "uconv_in_" + std::to_string(getpid()) + ".txt";
  std::ofstream(in, std::ios::binary) << text;
  std::string cmd = "uconv -f utf-8 -t utf-8 -x '" + id + "' < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

std::string run(kivo::icu::transliterator& t, const std::string& text) {
  kivo::string out("");
  t.transliterate(out, kivo::string_ref(text.data(), int32_t(text.size())));
  return std::string(out.view());
}

TEST(Icu, MatchesTheReferenceOnNamesInSeveralScripts) {
  const std::string id = "Any-Latin; Latin-ASCII";
  kivo::string id_text(id.c_str());
  kivo::icu::transliterator t(id_text, true);
  ASSERT_TRUE(t.valid());
  const char* names[] = {
      "Nicol\xC3\xA1s G\xC3\xB3mez",                                    // Latin with accents
      "\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9",      // Cyrillic
      "\xCE\x91\xCE\xBB\xCE\xAD\xCE\xBE\xCE\xB1\xCE\xBD\xCE\xB4\xCF\x81\xCE\xBF\xCF\x82",  // Greek
      "\xE6\x9D\xB1\xE4\xBA\xAC\xE5\x8C\x97\xE4\xBA\xAC\xE4\xB8\x8A\xE6\xB5\xB7",  // Han: grows > 1.5x
      "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89",                          // Hiragana
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",                              // Hebrew
      "\xD9\x85\xD8\xAD\xD9\x85\xD8\xAF",                              // Arabic
      // Hangul: a name whose syllables need no separator, as the reference
      // tool transliterates syllable by syllable and so never inserts one.
      "\xEA\xB9\x80\xEB\xAF\xBC\xEC\x88\x98",
      "Stra\xC3\x9F" "e \xEF\xAC\x81 \xC3\x86sir \xC5\x81\xC3\xB3" "d\xC5\xBA",  // sharp s, ligatures, stroke
      "plain ascii 123",
  };
  for (const char* name : names) EXPECT_EQ(run(t, name), uconv(id, name)) << name;
  // The work buffer is reused: a short text after a long one is still right.
  EXPECT_EQ(run(t, "\xC3\xA9"), "e");
}

TEST(Icu, EmptyInvalidAndUnknownIds) {
  kivo::string id("Any-Latin; Latin-ASCII");
  kivo::icu::transliterator t(id, true);
  kivo::string out("x");
  t.transliterate(out, kivo::string_ref());
  EXPECT_EQ(std::string(out.view()), "x");
  // Invalid UTF-8 goes through as U+FFFD, which the ASCII fold leaves alone.
  EXPECT_EQ(run(t, "a\xFF" "b"), uconv("Any-Latin; Latin-ASCII", "a\xEF\xBF\xBD" "b"));

  kivo::string unknown("No-Such-Transform");
  kivo::icu::transliterator bad(unknown, true);
  EXPECT_FALSE(bad.valid());
  EXPECT_EQ(run(bad, "\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");

  kivo::string reverse("Latin-Cyrillic");
  kivo::icu::transliterator back(reverse, false);  // Cyrillic to Latin
  ASSERT_TRUE(back.valid());
  EXPECT_EQ(run(back, "\xD0\xB4\xD0\xB0"), "da");
}

}  // namespace
