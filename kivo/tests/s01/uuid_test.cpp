#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include "kivo_string.h"
#include "kivo_uuid.h"

namespace {

std::string text_of(const kivo::uuid& u) {
  kivo::string s;
  u.to_text(s);
  return std::string(s.view());
}

// Runs a Python script with the Python the build found and returns what it prints.
std::string python(const std::string& script) {
  std::string path = (std::filesystem::temp_directory_path() / "uuid_test_XXXXXX").string();
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << script;
  std::string out;
  if (FILE* p = popen((SOFTPHONE_PYTHON3 " " + std::string(path)).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
  }
  std::remove(path.c_str());
  return out;
}

}  // namespace

TEST(Uuid, TextForm) {
  kivo::uuid zero{};
  EXPECT_EQ(text_of(zero), "00000000-0000-0000-0000-000000000000");
  kivo::uuid u{0x0123ABCD, 0x00EF, 0x4A5B, {0x8C, 0x0D, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
  EXPECT_EQ(text_of(u), "0123abcd-00ef-4a5b-8c0d-0123456789ab");
  kivo::string out("id=");
  u.to_text(out);
  EXPECT_EQ(out, "id=0123abcd-00ef-4a5b-8c0d-0123456789ab");
}

TEST(Uuid, Parse) {
  const kivo::uuid expected{0x0123ABCD, 0x00EF, 0x4A5B, {0x8C, 0x0D, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}};
  struct { const char* text; bool ok; } cases[] = {
      {"0123abcd-00ef-4a5b-8c0d-0123456789ab", true},
      {"{0123abcd-00ef-4a5b-8c0d-0123456789ab}", true},
      {"[0123ABCD-00EF-4A5B-8C0D-0123456789AB]", true},
      {"{0123abcd-00ef-4a5b-8c0d-0123456789ab]", false},
      {"0123abcd-00ef4-a5b-8c0d-0123456789ab", false},
      {"0123abcd-00ef-4a5b-8c0d-0123456789ag", false},
      {"0123abcd-00ef-4a5b-8c0d-0123456789a", false},
      {"0123abcd-00ef-4a5b-8c0d-0123456789abc", false},
      {"+123abcd-00ef-4a5b-8c0d-0123456789ab", false},
      {"0123abcd-00ef-4a5b-8c 0-0123456789ab", false},
      {"{}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    kivo::uuid out{1, 2, 3, {4}};
    const kivo::uuid before = out;
    EXPECT_EQ(kivo::uuid::parse(out, c.text), c.ok) << c.text;
    EXPECT_TRUE(out == (c.ok ? expected : before)) << c.text;
  }
  kivo::uuid any{};
  EXPECT_TRUE(kivo::uuid::parse(any, "ffffffff-ffff-ffff-ffff-ffffffffffff"));  // any version bits
  EXPECT_EQ(any.data3, 0xFFFF);
}

// Every free bit is random: no identifier repeats among 200000 (a generator
// seeded from 32 bits repeats one with probability above 0.99 here), the
// version and variant are forced, and each of the 122 free bits is set in
// about half of the identifiers.
TEST(Uuid, GenerateIsRandomVersion4) {
  constexpr int n = 200000;
  std::set<std::string> seen;
  int ones[128] = {};
  for (int i = 0; i < n; ++i) {
    const kivo::uuid u = kivo::uuid::generate();
    const std::string t = text_of(u);
    ASSERT_EQ(t[14], '4');
    ASSERT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
    ASSERT_TRUE(seen.insert(t).second) << "repeated " << t;
    uint8_t bytes[16] = {uint8_t(u.data1 >> 24), uint8_t(u.data1 >> 16), uint8_t(u.data1 >> 8), uint8_t(u.data1),
                         uint8_t(u.data2 >> 8),  uint8_t(u.data2),       uint8_t(u.data3 >> 8), uint8_t(u.data3)};
    for (int k = 0; k < 8; ++k) bytes[8 + k] = u.data4[k];
    for (int bit = 0; bit < 128; ++bit) ones[bit] += bytes[bit / 8] >> (7 - bit % 8) & 1;
  }
  for (int bit = 0; bit < 128; ++bit) {
    const bool fixed = (bit >= 48 && bit < 52) || bit == 64 || bit == 65;
    if (fixed) continue;
    EXPECT_NEAR(ones[bit], n / 2, n / 50) << "bit " << bit;  // 18 standard deviations
  }
}

TEST(Uuid, GenerateSystem) {
  const kivo::uuid a = kivo::uuid::generate_system(), b = kivo::uuid::generate_system();
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.data3 >> 12, 4);
  EXPECT_EQ(a.data4[0] >> 6, 2);
}

// Python's uuid module reads our texts as the same version-4 identifiers,
// and we read its texts (also upper-case and in braces) back to its canonical form.
TEST(Uuid, AgreesWithPython) {
  std::string ours;
  for (int i = 0; i < 200; ++i) ours += "'" + text_of(kivo::uuid::generate()) + "',";
  const std::string verdict = python(
      "import uuid\n"
      "bad = [t for t in [" + ours + "] if str(uuid.UUID(t)) != t or uuid.UUID(t).version != 4\n"
      "       or uuid.UUID(t).variant != uuid.RFC_4122]\n"
      "print('bad', len(bad))\n"
      "for i in range(50):\n"
      "    u = uuid.uuid4() if i % 2 else uuid.uuid1()\n"
      "    print(str(u), '{' + str(u).upper() + '}')\n");
  ASSERT_EQ(verdict.substr(0, 6), "bad 0\n");
  size_t pos = 6;
  int lines = 0;
  while (pos < verdict.size()) {
    const std::string canonical = verdict.substr(pos, 36), braced = verdict.substr(pos + 37, 38);
    kivo::uuid a{}, b{};
    ASSERT_TRUE(kivo::uuid::parse(a, kivo::string_ref(canonical.c_str())));
    ASSERT_TRUE(kivo::uuid::parse(b, kivo::string_ref(braced.c_str())));
    EXPECT_TRUE(a == b);
    EXPECT_EQ(text_of(a), canonical);
    pos += 36 + 1 + 38 + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 50);
}
