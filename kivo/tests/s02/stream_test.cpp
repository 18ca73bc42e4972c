#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

#include "kivo_exception.h"
#include "kivo_hash_crc32.h"
#include "kivo_stream.h"
#include "kivo_stream_file.h"

using kivo::array;
using blob = kivo::hidden::blob_deserializer<>;

namespace {

array<uint8_t> bytes_of(const std::string& s) {
  array<uint8_t> a;
  a.append(kivo::as_bytes(kivo::string_ref(s.data(), int32_t(s.size()))));
  return a;
}

std::string text_of(const array<uint8_t>& a) { return std::string(reinterpret_cast<const char*>(a.data()), size_t(a.size())); }

// A source that states one length and delivers another, or none.
class liar : public kivo::deserializer {
 public:
  liar(int64_t stated, int32_t real) : stated_(stated), left_(real) {}
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t read(kivo::array_ref<uint8_t> b) override {
    const int32_t n = left_ < b.count() ? left_ : b.count();
    for (int32_t i = 0; i < n; ++i) b[i] = uint8_t('a' + (served_ + i) % 26);
    left_ -= n;
    served_ += n;
    return n;
  }
  int64_t remaining() override { return stated_; }

 private:
  int64_t stated_;
  int32_t left_;
  int32_t served_ = 0;
};

}  // namespace

TEST(Streams, ReadAll) {
  blob empty;
  EXPECT_EQ(kivo::read_all(empty).size(), 0);
  kivo::deserializer2 none;
  EXPECT_EQ(kivo::read_all(none).size(), 0);
  liar short_one(10, 9);
  EXPECT_EQ(kivo::read_all(short_one).size(), 0);
  liar open_length(kivo::unknown_length, 5000);
  const array<uint8_t> all = kivo::read_all(open_length);
  ASSERT_EQ(all.size(), 5000);
  EXPECT_EQ(all[4999], uint8_t('a' + 4999 % 26));
  liar too_big(0x80000000LL, 0);
  EXPECT_EQ(kivo::read_all(too_big).size(), 0);
  kivo::deserializer2 held(blob(bytes_of("held bytes")));
  EXPECT_EQ(text_of(kivo::read_all(held)), "held bytes");
}

TEST(Streams, BlobSeeks) {
  blob b(bytes_of("0123456789"));
  EXPECT_EQ(b.seek_from_end(-3), 7);
  EXPECT_EQ(b.remaining(), 3);
  uint8_t buf[16];
  EXPECT_EQ(b.read(kivo::array_ref<uint8_t>(buf, 16)), 3);
  EXPECT_EQ(buf[0], '7');
  EXPECT_EQ(b.read(kivo::array_ref<uint8_t>(buf, 16)), 0);
  EXPECT_EQ(b.seek_from_current(0), 10);
  EXPECT_EQ(b.seek_from_start(20), 20);
  EXPECT_EQ(b.remaining(), 0);
  try {
    b.seek_from_current(-21);
    FAIL();
  } catch (const kivo::general_exception& e) {
    EXPECT_EQ(e.message_view().view(), "Negative seek");
  }
  EXPECT_EQ(b.seek_from_current(0), 20);  // unchanged
}

TEST(Streams, SharedHolderSharesPosition) {
  kivo::shared_ptr<kivo::deserializer> shared(new blob(bytes_of("abcdef")));
  kivo::deserializer2 a(shared), b(shared);
  uint8_t buf[2];
  a.read(kivo::array_ref<uint8_t>(buf, 2));
  EXPECT_EQ(b.remaining(), 4);
  EXPECT_TRUE(kivo::deserializer2(kivo::shared_ptr<kivo::deserializer>()).empty());
}

TEST(Streams, ConcatenationReadsAcrossParts) {
  array<kivo::deserializer2> parts;
  parts.push_back(kivo::deserializer2(blob(bytes_of("abc"))));
  parts.push_back(kivo::deserializer2(blob(bytes_of(""))));
  parts.push_back(kivo::deserializer2(blob(bytes_of("defgh"))));
  kivo::concatenating_deserializer c(static_cast<array<kivo::deserializer2>&&>(parts));
  EXPECT_EQ(c.remaining(), 8);
  uint8_t buf[5];
  EXPECT_EQ(c.read(kivo::array_ref<uint8_t>(buf, 2)), 2);
  EXPECT_EQ(c.read(kivo::array_ref<uint8_t>(buf, 5)), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "cdefg");
  c.seek_from_start(1);
  EXPECT_EQ(text_of(kivo::read_all(c)), "bcdefgh");
  EXPECT_THROW(c.seek_from_end(-9), kivo::general_exception);
}

TEST(Streams, HashingSourceRestartsOnRewind) {
  const std::string data = "The quick brown fox jumps over the lazy dog";
  kivo::hashing_deserializer<kivo::hash::crc32> h{kivo::deserializer2(blob(bytes_of(data)))};
  ASSERT_NE(h.as_seekable(), nullptr);
  const array<uint8_t> first = kivo::read_all(h);
  EXPECT_EQ(h.computer().finish(), uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
  // Part of it, then a rewind to the start: the digest covers the re-read only.
  h.as_seekable()->seek_from_start(10);
  uint8_t buf[5];
  h.read(kivo::array_ref<uint8_t>(buf, 5));
  h.as_seekable()->seek_from_start(0);
  uint8_t all[64];
  const int32_t n = h.read(kivo::array_ref<uint8_t>(all, 64));
  EXPECT_EQ(n, int32_t(data.size()));
  EXPECT_EQ(h.computer().finish(), uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()))));
  kivo::hashing_deserializer<kivo::hash::crc32> none{kivo::deserializer2()};
  EXPECT_EQ(none.as_seekable(), nullptr);
  EXPECT_EQ(none.read(kivo::array_ref<uint8_t>(buf, 5)), 0);
}

TEST(Streams, FreeList) {
  struct {
    unsigned request, size;
  } cases[] = {{5, 8}, {8, 8}, {9, 16}, {12, 16}, {16, 16}, {17, 24}};
  for (const auto& c : cases) EXPECT_EQ(kivo::hidden::free_list(c.request, 4).block_size(), c.size);
  kivo::hidden::free_list pool(12, 4);
  void* a = pool.allocate();
  void* b = pool.allocate();
  EXPECT_EQ(static_cast<char*>(a) - static_cast<char*>(b), 16);  // last block of the chunk first
  pool.release(a);
  EXPECT_EQ(pool.allocate(), a);
  for (int i = 0; i < 10; ++i) pool.allocate();  // spills into further chunks
}

TEST(Streams, FileSourceAndSink) {
  using namespace kivo::filesystem2::file;
  const std::string name = ::testing::TempDir() + "/stream_test_file.bin";
  const kivo::wstring path = path_text(kivo::string_ref(name.data(), int32_t(name.size())));
  {
    serializer_<handle> sink(open(path, mode_create_always | mode_write));
    EXPECT_EQ(sink.available(), kivo::unknown_length);
    EXPECT_EQ(sink.write(kivo::as_bytes("hello file")), 10);
  }
  handle h = open(path, mode_open_existing | mode_read | mode_share_read);
  deserializer_<handle*> source(&h);
  EXPECT_EQ(source.remaining(), 10);
  EXPECT_EQ(source.seek_from_end(-4), 6);
  EXPECT_EQ(text_of(kivo::read_all(source)), "file");
  std::remove(name.c_str());
}
