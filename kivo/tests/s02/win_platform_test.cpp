#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivo_win_platform.h"
#include "platform/system_error.h"

namespace {

std::string text_of(const kivo::error_domain& d, int32_t code) {
  kivo::string out;
  d.describe(code, out);
  return std::string(out.view());
}

TEST(WinPlatform, ComTexts) {
  const auto& com = kivo::win::com::error::domain();
  EXPECT_EQ(std::string(com.name().view()), "COM");
  struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0x80070005u, "0x80070005; ERROR, WIN32, 5 (0x0005)"},
      {0x00000000u, "0x00000000; SUCCESS, NULL, 0 (0x0000)"},
      {0x80050001u, "0x80050001; ERROR, ?, 1 (0x0001)"},
      {0x88890004u, "0x88890004; ERROR, AUDCLNT, 4 (0x0004)"},
      {0x0ABCFFFFu, "0x0ABCFFFF; SUCCESS, PIX, 65535 (0xFFFF)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(com, int32_t(c.code)), c.text);
  EXPECT_EQ(std::string(kivo::win::com::error::facility_name(2748).view()), "PIX");
  EXPECT_EQ(std::string(kivo::win::com::error::facility_name(5).view()), "?");
}

TEST(WinPlatform, Win32AndWinsockTexts) {
  const auto& win32 = kivo::win::error::domain();
  EXPECT_EQ(std::string(win32.name().view()), "WIN32");
  platform::set_last_error(0);
  EXPECT_EQ(text_of(win32, 2), std::string("0x00000002; ") + std::strerror(ENOENT));
  EXPECT_EQ(text_of(win32, 0x1234ABCD), "0x1234ABCD; Cannot obtain error message.");
  const auto& ws = kivo::win::network::winsock_error::domain();
  EXPECT_EQ(std::string(ws.name().view()), "WINSOCK");
  EXPECT_EQ(text_of(ws, 10061), std::strerror(ECONNREFUSED));
  EXPECT_EQ(text_of(ws, 77777), "Cannot obtain error message.");
}

TEST(WinPlatform, PlatformExceptionNamesTheCallAndSharesTheError) {
  try {
    kivo::win::raise_platform_error(5, KIVO_HERE, "::SetEvent(_h)");
    FAIL();
  } catch (const kivo::win::platform_exception& e) {
    kivo::win::platform_exception copy = e;
    EXPECT_EQ(copy.code(), 5u);
    EXPECT_EQ(&copy.domain(), &kivo::win::error::domain());
    std::string what(copy.what_text().view());
    EXPECT_EQ(what, std::string("::SetEvent(_h) failed: 0x00000005; ") + std::strerror(EACCES));
    std::string full(copy.describe().view());
    EXPECT_NE(full.find("win_platform_test.cpp"), std::string::npos) << full;
  }
}

TEST(WinPlatform, ComparisonUuidAndConversions) {
  EXPECT_EQ(kivo::win::compare(kivo::string_ref("abc"), kivo::string_ref("ABC")), 0);
  EXPECT_EQ(kivo::win::compare(kivo::wstring_ref(u"abc"), kivo::wstring_ref(u"ABC")), 0);
  EXPECT_EQ(kivo::win::compare(kivo::string_ref("\xC3\xA9t\xC3\xA9"), kivo::string_ref("\xC3\x89T\xC3\x89")), 0);
  EXPECT_EQ(kivo::win::compare(kivo::string_ref("a"), kivo::string_ref("B")), -1);
  EXPECT_EQ(kivo::win::compare(kivo::wstring_ref(u"b"), kivo::wstring_ref(u"A")), 1);

  kivo::win::uuid id;
  id.data1 = 0x0123ABCD;
  kivo::string out;
  kivo::win::append_uuid_text(out, id);
  EXPECT_EQ(std::string(out.view()), "0123ABCD-0000-0000-0000-000000000000");
  id = {0xFEDCBA98, 0x7654, 0x3210, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  out.clear();
  kivo::win::append_uuid_text(out, id);
  EXPECT_EQ(std::string(out.view()), "FEDCBA98-7654-3210-0123-456789ABCDEF");

  kivo::string narrow;
  kivo::win::wide_to_multibyte(narrow, u"a\u00e9\U0001F600\xD800", kivo::win::code_page_ansi);
  EXPECT_EQ(std::string(narrow.view()), "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
  kivo::wstring wide;
  kivo::win::multibyte_to_wide(wide, narrow, kivo::win::code_page_utf8);
  EXPECT_EQ(std::u16string(wide.view()), u"a\u00e9\U0001F600\uFFFD");
  kivo::string untouched("x");
  kivo::win::wide_to_multibyte(untouched, kivo::wstring_ref(), 1252);  // empty input: no call at all
  EXPECT_EQ(std::string(untouched.view()), "x");
  EXPECT_THROW(kivo::win::wide_to_multibyte(untouched, u"y", 1252), kivo::win::platform_exception);
}

TEST(WinPlatform, EnvironmentAndKnownFolders) {
  setenv("KIVO_WIN_TEST", "C:\\Windows", 1);
  kivo::wstring out(u">");
  kivo::win::expand_environment(out, u"%KIVO_WIN_TEST%\\System32");
  EXPECT_EQ(std::u16string(out.view()), u">C:\\Windows\\System32");
  out.clear();
  kivo::win::expand_environment(out, u"no variables here");
  EXPECT_EQ(std::u16string(out.view()), u"no variables here");

  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "relative", 1);  // not absolute: ignored, the password database answers
  unsetenv("XDG_CONFIG_HOME");
  kivo::wstring folder;
  kivo::error_stack errors;
  bool ok = kivo::win::known_folder_path(platform::known_folder::roaming_app_data, folder, &errors);
  setenv("HOME", home.c_str(), 1);
  if (ok) {
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(std::u16string(folder.view()).ends_with(u"/.config"));
  } else {
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].code, int32_t(0x80070002u));
    EXPECT_EQ(errors[0].domain, &kivo::win::com::error::domain());
  }
}

// Units outside a reference are copied as they are, unpaired surrogates
// included; only names and values are converted.
TEST(WinPlatform, ExpansionKeepsEveryUnitOutsideAReference) {
  setenv("KIVO_WIN_TEST", "C:\\Windows", 1);
  setenv("KIVO_WIN_UTF8", "\xC3\xA9\xF0\x9F\x98\x80", 1);  // U+00E9 U+1F600
  unsetenv("KIVO_WIN_NONE");
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"\xDB00", u"\xDB00"},
      {u"\xDC00x\xD800", u"\xDC00x\xD800"},
      {u"\xDB00%KIVO_WIN_TEST%\xDC00", u"\xDB00" u"C:\\Windows\xDC00"},
      {u"%KIVO_WIN_UTF8%", u"\x00E9\xD83D\xDE00"},
      {u"%KIVO_WIN_NONE%\xD800%", u"%KIVO_WIN_NONE%\xD800%"},
      {u"%\xD800%KIVO_WIN_TEST%", u"%\xD800" u"C:\\Windows"},
      {std::u16string(u"%KIVO_WIN_TEST\0x%", 17), std::u16string(u"%KIVO_WIN_TEST\0x%", 17)},
      {u"%%\xDFFF", u"%%\xDFFF"},
  };
  for (const auto& c : cases) {
    kivo::wstring out;
    kivo::win::expand_environment(out, kivo::wstring_ref(c.in.data(), int32_t(c.in.size())));
    EXPECT_EQ(std::u16string(out.view()), c.out) << testing::PrintToString(std::u16string(c.in));
  }
}

TEST(WinPlatform, RandomBytes) {
  uint8_t a[32] = {}, b[32] = {};
  kivo::win::fill_random(a, sizeof a);
  kivo::win::fill_random(b, sizeof b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
