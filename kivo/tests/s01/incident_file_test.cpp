#include <gtest/gtest.h>
#include <filesystem>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kivo_charset.h"
#include "kivo_filesystem2.h"
#include "kivo_incident_dispatch.h"
#include "kivo_incident_file.h"

namespace ki = kivo::incident;
namespace pf = kivo::incident::persistent_file;

namespace {

class RingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo_ring_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/logs/ring.log";  // the folder does not exist yet
    kivo::wstring w;
    kivo::str::to_wide(w, kivo::string_ref(file_.c_str()));
    pf::set_path(kivo::filesystem2::path(w));
  }
  void TearDown() override {
    pf::set_path(kivo::filesystem2::path());
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string contents() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put(const std::string& bytes) const { std::ofstream(file_, std::ios::binary) << bytes; }
  // An entry whose text is exactly the message, a line break and an empty line.
  static ki::entry entry_of(const std::string& message, std::string* text) {
    ki::entry e;
    e.severity = ki::debug_severity;
    e.message = kivo::string_ref(message.data(), int32_t(message.size()));
    kivo::string t;
    e.format(t);
    *text = std::string(t.view());
    return e;
  }
  std::string dir_, file_;
};

TEST_F(RingFile, FreshFileThenAppends) {
  std::string a, b;
  pf::write(entry_of("first", &a));
  std::string bytes = contents();
  char header[9];
  snprintf(header, sizeof header, "%08X", unsigned(8 + a.size()));
  EXPECT_EQ(bytes, std::string(header) + a);
  pf::write(entry_of("second", &b));
  snprintf(header, sizeof header, "%08X", unsigned(8 + a.size() + b.size()));
  EXPECT_EQ(contents(), std::string(header) + a + b);
}

TEST_F(RingFile, WrapsAtTwoMebibytes) {
  std::string text;
  ki::entry e = entry_of(std::string(100, 'w'), &text);
  const size_t n = text.size();
  // A full ring whose next write starts 40 bytes before the end.
  const size_t v = 0x200000 - 40;
  std::string ring(0x200000, '.');
  char header[9];
  snprintf(header, sizeof header, "%08zX", v);
  ring.replace(0, 8, header);
  mkdir((dir_ + "/logs").c_str(), 0700);
  put(ring);
  pf::write(e);
  std::string bytes = contents();
  ASSERT_EQ(bytes.size(), 0x200000u);
  std::string expected = ring;
  expected.replace(v, 40, text.substr(0, 40));
  expected.replace(8, n - 40, text.substr(40));
  snprintf(header, sizeof header, "%08zX", 8 + (n - 40));
  expected.replace(0, 8, header);
  EXPECT_EQ(bytes.substr(0, 8), header);
  EXPECT_TRUE(bytes == expected) << "ring contents differ";

  // Exactly at the end: nothing is written there, all of it at offset 8.
  snprintf(header, sizeof header, "%08X", 0x200000u);
  ring.replace(0, 8, header);
  put(ring);
  pf::write(e);
  bytes = contents();
  snprintf(header, sizeof header, "%08zX", 8 + n);
  EXPECT_EQ(bytes.substr(0, 8), header);
  EXPECT_EQ(bytes.substr(8, n), text);
  EXPECT_EQ(bytes.substr(0x200000 - 10), std::string(10, '.'));
}

TEST_F(RingFile, HugeTextKeepsItsTail) {
  std::string message(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < message.size(); i += 1000) message[i] = char('a' + (i / 1000) % 26);
  std::string text;
  ki::entry e = entry_of(message, &text);
  pf::write(e);
  std::string bytes = contents();
  ASSERT_EQ(bytes.size(), 0x200000u);
  // 8 + 0x1FFFF8 = 0x200000: the ring is exactly full and the offset says so.
  EXPECT_EQ(bytes.substr(0, 8), "00200000");
  EXPECT_TRUE(bytes.substr(8) == text.substr(text.size() - 0x1FFFF8));
}

TEST_F(RingFile, CorruptHeadersRestartTheFile) {
  std::string text;
  ki::entry e = entry_of("entry", &text);
  char header[9];
  snprintf(header, sizeof header, "%08zX", 8 + text.size());
  mkdir((dir_ + "/logs").c_str(), 0700);
  const std::string bad[] = {
      "0000000G" + std::string(100, 'z'),  // not hexadecimal
      "00000100" + std::string(10, 'z'),   // offset beyond the file
      "00000004" + std::string(10, 'z'),   // offset inside the header
      "0008",                              // shorter than a header
      std::string(0x200001, '0'),          // larger than a ring
  };
  for (const auto& b : bad) {
    put(b);
    pf::write(e);
    EXPECT_EQ(contents(), std::string(header) + text) << b.substr(0, 8);
  }
}

TEST_F(RingFile, NoPathNoWrite) {
  pf::set_path(kivo::filesystem2::path());
  std::string text;
  pf::write(entry_of("nothing", &text));
  EXPECT_EQ(access(file_.c_str(), F_OK), -1);
}

}  // namespace
