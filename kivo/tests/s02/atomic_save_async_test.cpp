#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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

// A source that hands out one full chunk, then waits until the test lets it
// go on; a second read means the save kept going.
struct gated_state {
  std::atomic<int> reads{0};
  std::atomic<bool> first_read_done{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};

class gated_source : public kivo::deserializer {
 public:
  explicit gated_source(std::shared_ptr<gated_state> s) : state_(std::move(s)) {}
  gated_source(gated_source&& o) noexcept : state_(std::move(o.state_)), read_(o.read_) { o.read_ = false; }
  ~gated_source() override {
    if (read_) state_->finished = true;
  }
  kivo::seekable* as_seekable() override { return nullptr; }
  int64_t remaining() override { return -1; }
  int32_t read(kivo::array_ref<uint8_t> b) override {
    read_ = true;
    if (state_->reads.fetch_add(1) > 0) return 0;
    std::memset(b.data(), 'x', size_t(b.count()));
    state_->first_read_done = true;
    while (!state_->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return b.count();
  }

 private:
  std::shared_ptr<gated_state> state_;
  bool read_ = false;
};

TEST_F(AtomicSaveAsync, DroppingTheHandleStopsTheSaveAtTheNextChunk) {
  auto state = std::make_shared<gated_state>();
  const std::string target = (dir / "stopped.bin").string();
  {
    auto h = kivo::file_contents::hidden::atomic_save_async(wide(target), kivo::deserializer2(gated_source(state)));
    for (int i = 0; i < 20000 && !state->first_read_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(state->first_read_done);
  }  // the handle goes while the first chunk is being read
  state->release = true;
  for (int i = 0; i < 20000 && !state->finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(state->finished);
  EXPECT_EQ(state->reads.load(), 1);
  EXPECT_FALSE(stdfs::exists(target));
}

}  // namespace
