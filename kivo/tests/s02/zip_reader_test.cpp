#include <gtest/gtest.h>

#include <random>

#include "kivo_memory.h"
#include "kivo_zip_reader.h"
#include "storage_test_support.h"

using namespace storage_test;
namespace zip = kivo::file_archive::zip;
using view_source = kivo::hidden::blob_deserializer<kivo::array_const_ref<uint8_t>>;

namespace {

kivo::array_const_ref<uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())};
}
std::string text(const kivo::array<uint8_t>& a) { return std::string(a.data(), a.data() + a.size()); }

class ZipReader : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    std::mt19937 rng(11);
    random_data.resize(200000);
    for (auto& c : random_data) c = char(rng());
    for (int i = 0; i < 5000; ++i) text_data += "line " + std::to_string(i) + " of some compressible text\n";
    stdfs::create_directories(dir / "src/sub");
    spill(dir / "src/random.bin", random_data);
    spill(dir / "src/sub/text.txt", text_data);
    spill(dir / "src/empty", "");
  }
  // Extracts every file entry; names mapped to contents.
  std::map<std::string, std::string> extract_all(const std::string& archive, const std::string& password = "") {
    std::map<std::string, std::string> out;
    zip::reader r;
    EXPECT_TRUE(r.open(wide(archive)));
    r.password = kivo::string(password.c_str());
    for (const auto& e : r.entries) {
      if (e->name.ends_with("/")) continue;
      zip::memory_sink sink;
      EXPECT_TRUE(r.extract(*e, sink)) << e->name.c_str();
      out[e->name.c_str()] = text(sink.bytes);
    }
    return out;
  }
  std::string random_data, text_data;
};

TEST_F(ZipReader, ArchivesOfInfoZipAndPythonExtractByteExact) {
  const std::map<std::string, std::string> expected = {
      {"random.bin", random_data}, {"sub/text.txt", text_data}, {"empty", ""}};
  struct {
    std::string name, command, password;
  } makers[] = {
      {"stored", "cd " + at("src") + " && zip -q -0 -r ../a.zip random.bin sub empty", ""},
      {"best", "cd " + at("src") + " && zip -q -9 -r ../a.zip random.bin sub empty", ""},
      {"encrypted", "cd " + at("src") + " && zip -q -9 -P s3cret -r ../a.zip random.bin sub empty", "s3cret"},
      {"encrypted stored", "cd " + at("src") + " && zip -q -0 -P s3cret -r ../a.zip random.bin sub empty", "s3cret"},
      {"python deflated",
       "cd " + at("src") + " && " SOFTPHONE_PYTHON3 " -c \"import zipfile; z = zipfile.ZipFile('../a.zip', 'w', "
                           "zipfile.ZIP_DEFLATED, compresslevel=9); [z.write(n) for n in ('random.bin', "
                           "'sub/text.txt', 'empty')]; z.comment = b'c' * 1000; z.close()\"",
       ""},
      {"python stored",
       "cd " + at("src") + " && " SOFTPHONE_PYTHON3 " -c \"import zipfile; z = zipfile.ZipFile('../a.zip', 'w'); "
                           "[z.write(n) for n in ('random.bin', 'sub/text.txt', 'empty')]; z.close()\"",
       ""},
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.name);
    stdfs::remove(at("a.zip"));
    ASSERT_EQ(run(m.command), "0:");
    EXPECT_EQ(extract_all(at("a.zip"), m.password), expected);
  }
}

TEST_F(ZipReader, DamageAndRefusals) {
  ASSERT_EQ(run("cd " + at("src") + " && zip -q -0 ../s.zip sub/text.txt && zip -q -9 ../d.zip sub/text.txt"), "0:");
  for (const char* name : {"s.zip", "d.zip"}) {
    SCOPED_TRACE(name);
    std::string raw = slurp(at(name));
    raw[30 + 12 + 500] ^= 0x20;  // a data byte after the local header and name
    view_source source(view(raw));
    zip::reader r;
    ASSERT_TRUE(r.open(source));
    zip::memory_sink sink;
    EXPECT_FALSE(r.extract(*r.entries[0], sink));
  }
  std::string raw = slurp(at("d.zip"));
  view_source source(view(raw));
  zip::reader r;
  ASSERT_TRUE(r.open(source));
  zip::entry e = *r.entries[0];
  zip::memory_sink small(int64_t(e.uncompressed_size) - 1);
  EXPECT_FALSE(r.extract(e, small));  // larger than the sink can take
  EXPECT_EQ(small.bytes.size(), 0);
  e.method = 12;
  zip::memory_sink sink;
  EXPECT_FALSE(r.extract(e, sink));
  EXPECT_EQ(sink.bytes.size(), 0);
  e.method = 8;
  e.flags |= 1;
  EXPECT_FALSE(r.extract(e, sink));  // encrypted, no password
}

namespace {
size_t largest_zip_block_freed = 0;
void note_zip_block_freed(const void*, size_t n) {
  if (n > largest_zip_block_freed) largest_zip_block_freed = n;
}
}  // namespace

// A directory that declares more compressed bytes than the archive holds
// fails at once, without a buffer of the declared size.
TEST_F(ZipReader, DeclaredSizeBeyondTheArchiveFailsWithoutItsBuffer) {
  ASSERT_EQ(run("cd " + at("src") + " && zip -q -0 ../s.zip sub/text.txt && zip -q -9 ../d.zip sub/text.txt"), "0:");
  for (const char* name : {"s.zip", "d.zip"}) {
    SCOPED_TRACE(name);
    const std::string raw = slurp(at(name));
    view_source source(view(raw));
    zip::reader r;
    ASSERT_TRUE(r.open(source));
    const zip::entry good = *r.entries[0];
    for (uint32_t declared : {uint32_t(raw.size()), 0x7FFFFFFFu}) {
      zip::entry e = good;
      e.compressed_size = declared;
      zip::memory_sink sink;
      largest_zip_block_freed = 0;
      kivo::hidden::free_hook = note_zip_block_freed;
      EXPECT_FALSE(r.extract(e, sink)) << declared;
      kivo::hidden::free_hook = nullptr;
      EXPECT_LE(largest_zip_block_freed, raw.size() * 2) << declared;
      EXPECT_EQ(sink.bytes.size(), 0);
    }
    zip::memory_sink sink;
    EXPECT_TRUE(r.extract(good, sink));
    EXPECT_EQ(text(sink.bytes), text_data);
  }
}

TEST_F(ZipReader, BombStopsAtDeclaredSize) {
  // 20 MB of zeros deflate to a few KiB; the directory then claims 1000 bytes
  // (with the CRC of those 1000 zeros, so only the size limit can stop it).
  ASSERT_EQ(run(SOFTPHONE_PYTHON3 " -c \"import zipfile, zlib, struct\n"
                "z = zipfile.ZipFile('" + at("bomb.zip") + "', 'w', zipfile.ZIP_DEFLATED)\n"
                "z.writestr('zeros', bytes(20000000)); z.close()\n"
                "b = bytearray(open('" + at("bomb.zip") + "', 'rb').read())\n"
                "c = b.rfind(b'PK\\\\x01\\\\x02')\n"
                "b[c+16:c+20] = struct.pack('<I', zlib.crc32(bytes(1000)))\n"
                "b[c+24:c+28] = struct.pack('<I', 1000)\n"
                "open('" + at("bomb.zip") + "', 'wb').write(b)\"").substr(0, 2),
            "0:");
  zip::reader r;
  ASSERT_TRUE(r.open(wide(at("bomb.zip"))));
  ASSERT_EQ(r.entries.size(), 1);
  zip::memory_sink sink;
  EXPECT_FALSE(r.extract(*r.entries[0], sink));
  EXPECT_LE(sink.bytes.size(), 1000);
}

TEST_F(ZipReader, ArchivesThatDoNotOpen) {
  // Only an end record, a 3-byte file, a second disk, a cut directory.
  std::string end_only("PK\x05\x06", 4);
  end_only += std::string(18, '\0');
  std::string second_disk = std::string(10, 'x') + end_only;
  second_disk[10 + 4] = 1;
  ASSERT_EQ(run("cd " + at("src") + " && zip -q -9 ../d.zip sub/text.txt"), "0:");
  std::string cut = slurp(at("d.zip"));
  const size_t central = cut.rfind(std::string("PK\x01\x02", 4));
  cut.erase(central + 10, 20);
  for (const std::string& bytes : {end_only, std::string("PK\x05"), second_disk, cut, std::string()}) {
    view_source source(view(bytes));
    zip::reader r;
    EXPECT_FALSE(r.open(source));
    EXPECT_EQ(r.entries.size(), 0);
  }
  zip::reader r;
  EXPECT_FALSE(r.open(wide(at("missing.zip"))));
}

TEST(ZipEntryPath, OnlyPlainRelativePathsPass) {
  struct {
    const char* name;
    const char* path;  // null: refused
  } cases[] = {
      {"a.txt", "a.txt"},       {"dir/sub/a.txt", "dir/sub/a.txt"}, {"dir/", "dir"},
      {"../evil", nullptr},     {"a/../../evil", nullptr},          {"a/..", nullptr},
      {"/etc/passwd", nullptr}, {"C:/x", nullptr},                  {"c:x", nullptr},
      {"a\\b", nullptr},        {"..\\x", nullptr},                 {"", nullptr},
      {"a//b", nullptr},        {"./a", nullptr},                   {"/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zip::entry e;
    e.name = kivo::string(c.name);
    kivo::string out;
    EXPECT_EQ(zip::checked_relative_path(e, out), c.path != nullptr);
    if (c.path) {
      EXPECT_EQ(std::string(out.c_str()), c.path);
    }
  }
  zip::entry nul;
  nul.name = kivo::string(kivo::string_ref("a\0b", 3));
  kivo::string out;
  EXPECT_FALSE(zip::checked_relative_path(nul, out));
}

TEST(ZipInflate, StreamsOfZlibAtEveryLevel) {
  std::mt19937 rng(2);
  std::string data;
  for (int i = 0; i < 100000; ++i) data += char(rng() % 3 == 0 ? rng() : 'a' + (i % 7));
  for (int level : {1, 6, 9}) {
    SCOPED_TRACE(level);
    const std::string command =
        SOFTPHONE_PYTHON3 " -c \"import sys, zlib; d = sys.stdin.buffer.read(); c = zlib.compressobj(" +
        std::to_string(level) + ", zlib.DEFLATED, -15); sys.stdout.buffer.write(c.compress(d) + c.flush())\"";
    // Through files: popen is one-directional.
    const stdfs::path in = stdfs::temp_directory_path() / ("kivo_inflate_in_" + std::to_string(getpid()));
    const stdfs::path out = stdfs::temp_directory_path() / ("kivo_inflate_out_" + std::to_string(getpid()));
    spill(in, data);
    ASSERT_EQ(run(command + " < " + in.string() + " > " + out.string()), "0:");
    const std::string packed = slurp(out);
    stdfs::remove(in);
    stdfs::remove(out);
    zip::memory_sink sink;
    uint32_t crc = 0;
    ASSERT_TRUE(zip::hidden::inflate(view(packed), sink, int64_t(data.size()), crc));
    EXPECT_EQ(text(sink.bytes), data);
    zip::memory_sink short_sink;
    EXPECT_FALSE(zip::hidden::inflate(view(packed), short_sink, int64_t(data.size()) - 1, crc));
  }
}

}  // namespace
