#include <gtest/gtest.h>

#include "storage_test_support.h"
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "../s03/crypto_test_util.h"
#include "kivo_charset.h"
#include "kivo_file_contents.h"
#include "platform/clock.h"
#include "kivo_xts.h"

using namespace crypto_test;
using crypto_test_views::view;
namespace stdfs = std::filesystem;
using storage_test::run;

namespace {


kivo::wstring wide(const std::string& s) {
  kivo::wstring w;
  kivo::str::to_wide(w, kivo::string_ref(s.data(), int32_t(s.size())));
  return w;
}

bytes slurp_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

class FileContents : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("kivo_fc_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
  }
  void TearDown() override { stdfs::remove_all(dir); }
  kivo::wstring at(const std::string& name) { return wide((dir / name).string()); }
  stdfs::path dir;
};

bytes openssl_xts(const bytes& key, const bytes& tweak, const bytes& data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, key.data(), tweak.data(), encrypt ? 1 : 0);
  bytes out(data.size());
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(XtsSectorCipher, Ieee1619VectorAndOpenSsl) {
  // IEEE 1619 XTS-AES-256 vector 10: data unit 0xff, the bytes 00..ff twice.
  bytes key = from_hex(
      "2718281828459045235360287471352662497757247093699959574966967627"
      "3141592653589793238462643383279502884197169399375105820974944592");
  bytes tweak(16, 0);
  tweak[0] = 0xff;
  bytes unit(512);
  for (size_t i = 0; i < unit.size(); ++i) unit[i] = uint8_t(i);
  kivo::xts_sector_cipher enc, dec;
  enc.set_key(key.data(), true);
  dec.set_key(key.data(), false);
  bytes c = unit;
  enc.encrypt(c.data(), tweak.data());
  EXPECT_EQ(to_hex(c).substr(0, 64), "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b");
  EXPECT_EQ(to_hex(c), to_hex(openssl_xts(key, tweak, unit, true)));
  dec.decrypt(c.data(), tweak.data());
  EXPECT_EQ(c, unit);

  // Other unit sizes, ciphertext stealing included, against OpenSSL.
  std::mt19937 rng(3);
  for (int size : {16, 17, 31, 100, 448, 509}) {
    SCOPED_TRACE(size);
    bytes k(64), t(16), data(static_cast<size_t>(size));
    for (bytes* b : std::initializer_list<bytes*>{&k, &t, &data})
      for (auto& x : *b) x = uint8_t(rng());
    kivo::xts_sector_cipher e, d;
    e.set_key(k.data(), true);
    d.set_key(k.data(), false);
    e.set_data_unit_size(size);
    d.set_data_unit_size(size);
    bytes x = data;
    e.encrypt(x.data(), t.data());
    EXPECT_EQ(to_hex(x), to_hex(openssl_xts(k, t, data, true)));
    d.decrypt(x.data(), t.data());
    EXPECT_EQ(x, data);
  }
}

TEST_F(FileContents, ReadWriteAndAtomicSave) {
  kivo::array<uint8_t> out;
  kivo::string text;
  EXPECT_FALSE(kivo::file_contents::read(at("missing"), out));
  ASSERT_TRUE(kivo::file_contents::write(at("empty"), {}));
  out.append(uint8_t(1));
  EXPECT_TRUE(kivo::file_contents::read(at("empty"), out));
  EXPECT_EQ(out.size(), 0);

  bytes data = text_bytes(std::string("line one\nline two\0tail", 22));
  ASSERT_TRUE(kivo::file_contents::atomic_save(at("a.xml"), view(data)));
  EXPECT_EQ(slurp_bytes(dir / "a.xml"), data);
  EXPECT_FALSE(stdfs::exists(dir / "a.xml.temp"));
  ASSERT_TRUE(kivo::file_contents::read(at("a.xml"), text));
  EXPECT_EQ(std::string(text.data(), size_t(text.size())), std::string(data.begin(), data.end()));

  // A missing folder fails at the write and creates nothing.
  EXPECT_FALSE(kivo::file_contents::atomic_save(at("no/such/x"), view(data)));
  EXPECT_FALSE(stdfs::exists(dir / "no"));
}

TEST_F(FileContents, KeepAsideRenamesOnceUnderTheUtcStampAndNeverOverAKeptCopy) {
  platform::scoped_virtual_time vt;
  vt.time().set_realtime_ns(1700000000LL * 1000000000LL);  // 2023-11-14 22:13:20 UTC
  bytes first = text_bytes("first"), second = text_bytes("second");
  ASSERT_TRUE(kivo::file_contents::write(at("s.db"), view(first)));
  kivo::wstring kept;
  ASSERT_TRUE(kivo::file_contents::keep_aside(at("s.db"), &kept));
  EXPECT_EQ(kept, at("s.db.bad-20231114T221320Z"));
  EXPECT_FALSE(stdfs::exists(dir / "s.db"));
  // A second damaged file in the same second gets its own name.
  ASSERT_TRUE(kivo::file_contents::write(at("s.db"), view(second)));
  ASSERT_TRUE(kivo::file_contents::keep_aside(at("s.db"), &kept));
  EXPECT_EQ(kept, at("s.db.bad-20231114T221320Z-2"));
  EXPECT_EQ(slurp_bytes(dir / "s.db.bad-20231114T221320Z"), first);
  EXPECT_EQ(slurp_bytes(dir / "s.db.bad-20231114T221320Z-2"), second);
  EXPECT_FALSE(kivo::file_contents::keep_aside(at("missing")));
}

TEST_F(FileContents, ConcurrentAtomicSavesOfOnePathNeverMix) {
  // Each writer saves a file made of one repeated byte; whatever wins, the
  // file must be one writer's whole content, and every save must succeed.
  const size_t size = 3 << 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  kivo::wstring target = at("shared.bin");
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      bytes content(size, uint8_t('A' + t));
      for (int round = 0; round < 3; ++round)
        if (!kivo::file_contents::atomic_save(target, view(content))) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  bytes result = slurp_bytes(dir / "shared.bin");
  ASSERT_EQ(result.size(), size);
  EXPECT_EQ(std::count(result.begin(), result.end(), result[0]), ptrdiff_t(size));
}


TEST_F(FileContents, ConfidentialFileSizesAndPythonReader) {
  const std::string reader = std::string(SOFTPHONE_TEST_DATA_DIR) + "/confidential_reader.py";
  bytes password = text_bytes("correct horse");
  struct {
    size_t length, file_size;
  } cases[] = {{0, 1024}, {508, 1024}, {509, 1536}, {5000, 512 + 512 * 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    bytes data(c.length);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
    ASSERT_TRUE(kivo::file_contents::write_confidential(at("c.bin"), view(password), view(data)));
    EXPECT_EQ(stdfs::file_size(dir / "c.bin"), c.file_size);
    kivo::array<uint8_t> back;
    ASSERT_TRUE(kivo::file_contents::read_confidential(at("c.bin"), view(password), back));
    EXPECT_EQ(bytes(back.data(), back.data() + back.size()), data);

    const std::string py = SOFTPHONE_PYTHON3 " " + reader + " file 'correct horse' " + (dir / "c.bin").string() + " " +
                           (dir / "plain").string();
    ASSERT_EQ(run(py), "0:");
    EXPECT_EQ(slurp_bytes(dir / "plain"), data);
    EXPECT_EQ(run(SOFTPHONE_PYTHON3 " " + reader + " file 'wrong' " + (dir / "c.bin").string() + " " +
                  (dir / "plain2").string()),
              "2:");
  }
  kivo::array<uint8_t> back;
  back.append(uint8_t(5));
  EXPECT_FALSE(kivo::file_contents::read_confidential(at("c.bin"), view(text_bytes("wrong")), back));
  EXPECT_EQ(back.size(), 0);

  // A flipped body byte fails the body CRC; a cut file fails the read.
  bytes raw = slurp_bytes(dir / "c.bin");
  raw[700] ^= 1;
  std::ofstream(dir / "bad.bin", std::ios::binary).write(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
  EXPECT_FALSE(kivo::file_contents::read_confidential(at("bad.bin"), view(password), back));
  raw[700] ^= 1;
  std::ofstream(dir / "cut.bin", std::ios::binary).write(reinterpret_cast<char*>(raw.data()), 600);
  EXPECT_FALSE(kivo::file_contents::read_confidential(at("cut.bin"), view(password), back));
}

TEST_F(FileContents, ConfidentialHeaderFieldsAreChecked) {
  // Headers resealed under the right password with one field changed: only
  // the field check can refuse them.
  bytes password = text_bytes("pw"), data(700, 0x5A);
  ASSERT_TRUE(kivo::file_contents::write_confidential(at("c.bin"), view(password), view(data)));
  const bytes original = slurp_bytes(dir / "c.bin");
  struct {
    const char* what;
    int offset, bytes;
    uint64_t value;
    bool opens;
  } cases[] = {
      {"as written", 76, 2, 1, true},   {"version 2", 76, 2, 2, false},
      {"version 0", 76, 2, 0, false},   {"block 15", 86, 4, 15, false},
      {"negative length", 78, 8, ~uint64_t(0), false},
      {"length beyond the body", 78, 8, 2000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bytes raw = original;
    uint8_t key[64];
    kivo::hidden::derive_confidential_header_key(view(password), raw.data(), key);
    ASSERT_TRUE(kivo::hidden::open_confidential_header(raw.data(), key));
    kivo::hidden::store_be(raw.data() + c.offset, c.value, c.bytes);
    kivo::hidden::seal_confidential_header(raw.data(), key);
    std::ofstream(dir / "m.bin", std::ios::binary).write(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()));
    kivo::array<uint8_t> back;
    EXPECT_EQ(kivo::file_contents::read_confidential(at("m.bin"), view(password), back), c.opens);
    if (c.opens) {
      EXPECT_EQ(bytes(back.data(), back.data() + back.size()), data);
    }
  }
}

}  // namespace
