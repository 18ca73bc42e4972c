#include <gtest/gtest.h>

#include "kivo_file_contents.h"
#include "loop_support.h"
#include "storage_test_support.h"

using namespace storage_test;

namespace {

class AtomicSaveAsync : public loop_test::loop_fixture {
 protected:
  void SetUp() override {
    loop_fixture::SetUp();
    dir = stdfs::temp_directory_path() / ("kivo_async_save_" + std::to_string(getpid()));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
  }
  void TearDown() override {
    stdfs::remove_all(dir);
    loop_fixture::TearDown();
  }
  stdfs::path dir;
};

TEST_F(AtomicSaveAsync, StreamsTheSourceAndReportsOnTheLoop) {
  // Larger than the 4 MiB buffer, so the data arrives in several chunks.
  kivo::array<uint8_t> data;
  for (int i = 0; i < (9 << 20) + 123; ++i) data.push_back(uint8_t(i * 7));
  const std::string expected(data.data(), data.data() + data.size());
  const std::string target = (dir / "state.bin").string();
  auto h = kivo::file_contents::hidden::atomic_save_async(wide(target),
                                                          kivo::deserializer2(kivo::hidden::blob_deserializer<>(data)));
  ASSERT_TRUE(platform::pump_run_until([&] { return h.completed(); }, 20000));
  ASSERT_TRUE(h.result()->has_value());
  EXPECT_TRUE(h.result()->value());
  EXPECT_EQ(slurp(target), expected);
  EXPECT_FALSE(stdfs::exists(target + ".temp"));

  // A missing folder fails and reports false.
  auto bad = kivo::file_contents::hidden::atomic_save_async(wide((dir / "none/x").string()),
                                                            kivo::deserializer2(kivo::hidden::blob_deserializer<>()));
  ASSERT_TRUE(platform::pump_run_until([&] { return bad.completed(); }, 20000));
  ASSERT_TRUE(bad.result()->has_value());
  EXPECT_FALSE(bad.result()->value());
}

}  // namespace
