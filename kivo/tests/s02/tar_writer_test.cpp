#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "kivo_charset.h"
#include "kivo_tar_writer.h"
#include "platform/clock.h"
#include "storage_test_support.h"

namespace stdfs = std::filesystem;
namespace tar = kivo::file_archive::tar;
using storage_test::run;
using storage_test::slurp;

namespace {

kivo::filesystem2::path kpath(const std::string& s) {
  kivo::wstring w;
  kivo::str::to_wide(w, kivo::string_ref(s.data(), int32_t(s.size())));
  return kivo::filesystem2::path(w);
}


std::string gunzip(const std::string& gz) {
  z_stream s{};
  inflateInit2(&s, 31);
  std::string out(1 << 22, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = uInt(gz.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}


std::string error_text(const tar::writer& w) {
  kivo::error_stack errors;
  w.errors(errors);
  kivo::string s = errors.to_string();
  return std::string(s.data(), size_t(s.size()));
}

class TarWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("kivo_tar_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "out");
  }
  void TearDown() override { stdfs::remove_all(dir); }
  std::string at(const std::string& name) { return (dir / name).string(); }
  stdfs::path dir;
};

class short_source : public kivo::deserializer {
 public:
  explicit short_source(int64_t claimed) : claimed_(claimed) {}
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t read(kivo::array_ref<uint8_t> b) override {
    if (given_) return 0;
    given_ = true;
    b[0] = 'x';
    return 1;
  }
  int64_t remaining() override { return claimed_; }

 private:
  int64_t claimed_;
  bool given_ = false;
};

TEST_F(TarWriter, ArchiveReadsBackWithGzipAndTar) {
  std::mt19937 rng(5);
  std::string big(300000, '\0');
  for (auto& c : big) c = char(rng());
  std::ofstream(at("big.bin"), std::ios::binary) << big;
  std::string text513(513, 'q');

  tar::writer w;
  w.add(kpath("data\\big.bin"), kpath(at("big.bin")));
  w.add(kpath("empty.txt"), kivo::array<uint8_t>());
  w.add(kpath("dir\\sub\\t513.txt"), kivo::string(text513.c_str()));
  w.add(kpath(std::string(99, 'n')), kivo::string("ninety-nine"));
  kivo::array<uint8_t> streamed;
  for (int i = 0; i < 100; ++i) streamed.push_back(uint8_t(i));
  w.add(kpath("streamed.bin"), kivo::deserializer2(kivo::hidden::blob_deserializer<>(streamed)));
  w.write(kpath(at("a.tar.gz")), 0);
  ASSERT_EQ(w.state(), tar::writer::written) << error_text(w);
  {
    std::lock_guard<std::mutex> guard(w.shared()->lock);
    EXPECT_EQ(w.shared()->processed, w.shared()->total);
    EXPECT_EQ(w.shared()->compressed, int64_t(stdfs::file_size(at("a.tar.gz"))));
  }

  EXPECT_EQ(run("gzip -t " + at("a.tar.gz")), "0:");
  const std::string listing = run("tar -tzvf " + at("a.tar.gz"));
  EXPECT_EQ(listing.substr(0, 2), "0:") << listing;
  EXPECT_NE(listing.find("data/big.bin"), std::string::npos);
  EXPECT_NE(listing.find("dir/sub/t513.txt"), std::string::npos);
  EXPECT_NE(listing.find("-rw-------"), std::string::npos);
  ASSERT_EQ(run("tar -xzf " + at("a.tar.gz") + " -C " + at("out")), "0:");
  EXPECT_EQ(slurp(dir / "out/data/big.bin"), big);
  EXPECT_EQ(slurp(dir / "out/dir/sub/t513.txt"), text513);
  EXPECT_EQ(stdfs::file_size(dir / "out/empty.txt"), 0u);
  EXPECT_EQ(slurp(dir / "out" / std::string(99, 'n')), "ninety-nine");
  EXPECT_EQ(slurp(dir / "out/streamed.bin"), std::string(streamed.data(), streamed.data() + 100));

  // Layout: header, data rounded to 512, then 1024 zeros.
  const std::string raw = gunzip(slurp(at("a.tar.gz")));
  const size_t big_blocks = (big.size() + 511) / 512 * 512;
  const size_t empty_at = 512 + big_blocks, t513_at = empty_at + 512;
  EXPECT_EQ(raw.substr(empty_at, 9), std::string("empty.txt"));
  EXPECT_EQ(raw.substr(t513_at + 512, 513), text513);
  EXPECT_EQ(raw.substr(t513_at + 512 + 513, 511), std::string(511, '\0'));
  EXPECT_EQ(raw.size(), t513_at + 512 + 1024 + 512 + 512 + 512 + 512 + 1024);
  EXPECT_EQ(raw.substr(raw.size() - 1024), std::string(1024, '\0'));
  // The checksum: the header's byte sum with the field as spaces, 7 octal digits and a space.
  std::string header = raw.substr(empty_at, 512);
  EXPECT_EQ(header[155], ' ');
  const unsigned stored = unsigned(std::stoul(header.substr(148, 7), nullptr, 8));
  for (int i = 148; i < 156; ++i) header[size_t(i)] = ' ';
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  EXPECT_EQ(stored, sum);

  // A second write and a late add do nothing.
  w.add(kpath("late"), kivo::string("x"));
  w.write(kpath(at("b.tar.gz")), 0);
  EXPECT_FALSE(stdfs::exists(at("b.tar.gz")));
}

TEST_F(TarWriter, EmptyArchiveIsTwoZeroBlocks) {
  tar::writer w;
  w.write(kpath(at("e.tar.gz")), 0);
  ASSERT_EQ(w.state(), tar::writer::written);
  EXPECT_EQ(gunzip(slurp(at("e.tar.gz"))), std::string(1024, '\0'));
}

TEST_F(TarWriter, ModificationTimeIsTheClockClampedTo33Bits) {
  platform::scoped_virtual_time vt;
  struct {
    int64_t seconds;
    const char* field;
  } cases[] = {{1700000000, "14524770400"}, {9000000000, "77777777777"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    vt.time().set_realtime_ns(c.seconds * 1000000000LL);
    tar::writer w;
    w.add(kpath("a"), kivo::string("x"));
    stdfs::remove(at("t.tar.gz"));
    w.write(kpath(at("t.tar.gz")), 0);
    ASSERT_EQ(w.state(), tar::writer::written) << error_text(w);
    const std::string raw = gunzip(slurp(at("t.tar.gz")));
    EXPECT_EQ(raw.substr(136, 12), std::string(c.field) + '\0');
  }
}

TEST_F(TarWriter, FailuresLeaveNoOutput) {
  struct {
    const char* what;
    std::function<void(tar::writer&)> fill;
    std::string expected;
  } cases[] = {
      {"long name", [](tar::writer& w) { w.add(kpath(std::string(100, 'n')), kivo::string("x")); },
       "The archive entry name is too long  (100 bytes; the limit is 99 bytes)"},
      {"huge stream",
       [](tar::writer& w) { w.add(kpath("s"), kivo::deserializer2(short_source(INT64_MAX))); },
       "The archive entry is too long (9223372036854775807 bytes; the limit is 8589934591 bytes)"},
      {"short stream",
       [](tar::writer& w) { w.add(kpath("s"), kivo::deserializer2(short_source(10))); },
       "Input data size mismatch."},
      {"missing file", [&](tar::writer& w) { w.add(kpath("m"), kpath(at("missing"))); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tar::writer w;
    c.fill(w);
    w.write(kpath(at("f.tar.gz")), 0);
    EXPECT_EQ(w.state(), tar::writer::failed);
    const std::string text = error_text(w);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_NE(text.rfind("Failed to create archive."), std::string::npos);
    EXPECT_GT(text.rfind("Failed to create archive."), text.find(c.expected));
    EXPECT_FALSE(stdfs::exists(at("f.tar.gz")));
  }
  // An existing output without overwrite stays untouched.
  std::ofstream(at("keep.tar.gz")) << "precious";
  tar::writer w;
  w.add(kpath("a"), kivo::string("x"));
  w.write(kpath(at("keep.tar.gz")), 0);
  EXPECT_EQ(w.state(), tar::writer::failed);
  EXPECT_EQ(slurp(at("keep.tar.gz")), "precious");
  tar::writer w2;
  w2.add(kpath("a"), kivo::string("x"));
  w2.write(kpath(at("keep.tar.gz")), 1);
  EXPECT_EQ(w2.state(), tar::writer::written);
}

}  // namespace
