#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "kivo_array.h"
#include "kivo_base64.h"
#include "kivo_exception.h"
#include "kivo_string.h"

using kivo::string_ref;

namespace {

kivo::bytes_ref bytes_of_text(const std::string& s) { return kivo::bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())); }

std::string encode(const std::string& in, int alphabet) {
  kivo::string out;
  kivo::base64::encode_append(out, bytes_of_text(in), alphabet);
  return std::string(out.view());
}

struct decoded {
  std::string bytes;
  int32_t consumed;
};
decoded decode(const std::string& text, int alphabet = 0) {
  kivo::string out;
  int32_t n = kivo::base64::decode_append(out, string_ref(text.data(), int32_t(text.size())), alphabet);
  return {std::string(out.view()), n};
}

std::string base32(const std::string& in, int alphabet) {
  char buf[128];
  return std::string(kivo::base32::encode(kivo::array_ref<char>(buf, 128), bytes_of_text(in), alphabet).view());
}

// Runs basenc on the bytes and returns its output without the final newline.
std::string basenc(const std::string& option, const std::string& in) {
  std::string path = (std::filesystem::temp_directory_path() / "kivo_b64_XXXXXX").string();
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(in.data(), 1, in.size(), f);
  fclose(f);
  std::string cmd = "basenc -w0 " + option + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  remove(path.c_str());
  return out;
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& v : vectors) {
    for (int a : {0, 1}) EXPECT_EQ(encode(v[0], a), v[1]);
    decoded d = decode(v[1]);
    EXPECT_EQ(d.bytes, v[0]);
    EXPECT_EQ(d.consumed, int32_t(strlen(v[1])));
  }
  EXPECT_EQ(encode("\xFB\xFF", 0), "+/8=");
  EXPECT_EQ(encode("\xFB\xFF", 1), "-_8=");
  EXPECT_EQ(kivo::base64::encoded_length(7), 12);
}

TEST(Base64, AgainstBasenc) {
  std::mt19937 rng(3);
  for (int len : {1, 2, 3, 4, 5, 57, 100, 1001}) {
    std::string in;
    for (int i = 0; i < len; ++i) in += char(rng());
    EXPECT_EQ(encode(in, 0), basenc("--base64", in)) << len;
    EXPECT_EQ(encode(in, 1), basenc("--base64url", in)) << len;
    EXPECT_EQ(base32(in.substr(0, 60), 0), basenc("--base32", in.substr(0, 60))) << len;
    EXPECT_EQ(base32(in.substr(0, 60), 1), basenc("--base32hex", in.substr(0, 60))) << len;
    decoded d = decode(encode(in, 1), 1);
    EXPECT_EQ(d.bytes, in);
  }
}

TEST(Base64, LenientDecoding) {
  struct {
    const char* text;
    const char* bytes;
    int32_t consumed;
    int alphabet;
  } cases[] = {
      {" Zm9v\n Zm8= ", "foofo", 12, 0},  // white space skipped, whole input
      {"Zm9v!Zm9v", "foo", 4, 0},         // stops at the bad group
      {"Zg", "f", 2, 0},                  // unpadded
      {"Zm8", "fo", 3, 0},
      {"Z", "", 0, 0},                    // a lone character stays
      {"Zm9vZ", "foo", 4, 0},
      {"  !", "", 0, 0},                  // first group fails after white space
      {"Zg==Zm9v", "f", 4, 0},            // padding ends decoding
      {"Zg= = ", "f", 6, 0},
      {"Zm8=Zm9v", "fo", 4, 0},
      {"-_8=", "\xFB\xFF", 4, 1},
      {"-_8=", "", 0, 0},                 // "-" is not in the standard alphabet
      {"+/8=", "", 0, 1},
      {"Zm\xC3\xA9v", "", 0, 0},          // bytes above 0x7F end decoding
  };
  for (const auto& c : cases) {
    decoded d = decode(c.text, c.alphabet);
    EXPECT_EQ(d.bytes, c.bytes) << c.text;
    EXPECT_EQ(d.consumed, c.consumed) << c.text;
  }
  kivo::array<uint8_t> arr;
  arr.push_back(7);
  EXPECT_EQ(kivo::base64::decode_append(arr, string_ref("Zm9v")), 4);
  ASSERT_EQ(arr.size(), 4);
  EXPECT_EQ(arr[0], 7);
  EXPECT_EQ(arr[3], 'o');
}

TEST(Base64, IsValid) {
  struct {
    const char* text;
    int alphabet;
    bool valid;
  } cases[] = {{"", 0, true},         {"Zm9vY", 0, false},    {"Zm9vYg", 0, true},  {"Zm9v-A==", 0, false},
               {"Zm9v-A==", 1, true}, {"Zm9vYg==", 0, true},  {"Zm9v=g==", 0, false}, {"Zm9v Zg=", 0, false},
               {"Zm9vY===", 0, false}, {"Zm9vYmE", 0, true}};
  for (const auto& c : cases) EXPECT_EQ(kivo::base64::is_valid(string_ref(c.text), c.alphabet), c.valid) << c.text;
}

TEST(Base64, LineBreaksAndOtherTargets) {
  std::string in(48, 'x');
  kivo::string out;
  kivo::base64::encode_append(out, bytes_of_text(in), 0, 64, string_ref("\r\n"));
  EXPECT_EQ(out.length(), 64);
  EXPECT_EQ(out.find(string_ref("\r\n")), kivo::npos);
  std::string in2(100, 'y');
  kivo::string out2("pre:");
  kivo::base64::encode_append(out2, bytes_of_text(in2), 0, 10, string_ref("\r\n"));
  std::string plain = encode(in2, 0), expect = "pre:";
  for (size_t i = 0; i < plain.size(); i += 10) expect += (i ? "\r\n" : "") + plain.substr(i, 10);
  EXPECT_EQ(std::string(out2.view()), expect);
  kivo::string none;
  kivo::base64::encode_append(none, bytes_of_text(""), 0, 10, string_ref("\r\n"));
  EXPECT_TRUE(none.empty());

  kivo::wstring w;
  kivo::base64::encode_append(w, bytes_of_text("foo"), 0);
  EXPECT_EQ(w, kivo::wstring_ref(u"Zm9v"));

  kivo::stable_string st = kivo::intern(string_ref("old"));
  kivo::base64::encode(st, bytes_of_text("a longer text that encodes"), 0);
  EXPECT_EQ(st, "YSBsb25nZXIgdGV4dCB0aGF0IGVuY29kZXM=");
  kivo::stable_string again;
  kivo::base64::encode(again, bytes_of_text("a longer text that encodes"), 0);
  EXPECT_EQ(again.data(), st.data());

  char buf[8];
  char* end = kivo::base64::encode(buf, bytes_of_text("fo"), 0);
  EXPECT_EQ(std::string(buf, end), "Zm8=");
}

// Output sizes beyond the 32-bit container sizes raise the capacity error
// before any byte is read (the views below only claim their size).
TEST(Base64, OutputBeyondTheContainerSizesRaises) {
  const uint8_t byte = 0;
  const kivo::bytes_ref huge(&byte, 1700000000);  // 2,266,666,668 characters
  auto raises = [](auto&& f) {
    try {
      f();
    } catch (const kivo::general_exception& e) {
      return e.message_view() == string_ref("Requested capacity too large");
    }
    return false;
  };
  kivo::string out;
  EXPECT_TRUE(raises([&] { kivo::base64::encode_append(out, huge, 0); }));
  EXPECT_TRUE(raises([&] { kivo::base64::encode_append(out, huge, 0, 76, string_ref("\r\n")); }));
  // 1,200,000,000 characters and one separator per 2 characters.
  EXPECT_TRUE(raises([&] { kivo::base64::encode_append(out, kivo::bytes_ref(&byte, 900000000), 0, 2, string_ref("\r\n")); }));
  EXPECT_TRUE(out.empty());
  char small[16];
  EXPECT_TRUE(kivo::base32::encode(kivo::array_ref<char>(small, 16), kivo::bytes_ref(&byte, 2147483647)).empty());
}

TEST(Base32, Vectors) {
  EXPECT_EQ(base32("f", 0), "MY======");
  EXPECT_EQ(base32("f", 1), "CO======");
  EXPECT_EQ(base32("foobar", 0), "MZXW6YTBOI======");
  const char* rfc[][2] = {{"", ""}, {"fo", "MZXQ===="}, {"foo", "MZXW6==="}, {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}};
  for (auto& v : rfc) EXPECT_EQ(base32(v[0], 0), v[1]);
  char small[7];
  EXPECT_TRUE(kivo::base32::encode(kivo::array_ref<char>(small, 7), bytes_of_text("abc"), 0).empty());
}
