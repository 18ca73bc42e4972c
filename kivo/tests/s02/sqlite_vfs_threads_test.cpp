#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kivo_sqlite.h"

namespace stdfs = std::filesystem;

namespace {

// Connections on several worker threads share one confidential VFS: opening,
// journalling and deleting their files all touch its key cache at once.
TEST(ConfidentialVfsThreads, ConnectionsOnWorkerThreadsShareOneVfs) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("kivo_sqlthreads_" + std::to_string(getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  const char* password = "shared";
  auto object = kivo::sqlite::confidential_vfs::create(
      kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(password), 6), "confidential:threads");
  ASSERT_EQ(sqlite3_vfs_register(kivo::sqlite::confidential_vfs::vfs(object.get()), 0), SQLITE_OK);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string file = (dir / ("db" + std::to_string(t))).string();
      try {
        for (int round = 0; round < 3; ++round) {
          int32_t rc = 0;
          auto db = kivo::sqlite::open(file.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "confidential:threads", &rc);
          if (rc != SQLITE_OK) {
            ++failures;
            return;
          }
          kivo::sqlite::statement_handle st;
          kivo::sqlite::prepare(db, "CREATE TABLE IF NOT EXISTS t(x)", st);
          kivo::sqlite::step(st);
          for (int i = 0; i < 10; ++i) {
            kivo::sqlite::prepare(db, "INSERT INTO t VALUES(randomblob(600))", st);
            kivo::sqlite::step(st);
          }
          kivo::sqlite::prepare(db, "SELECT count(*) FROM t", st);
          kivo::sqlite::step(st);
          if (sqlite3_column_int(st.get(), 0) != 10 * (round + 1)) ++failures;
        }
      } catch (const kivo::exception&) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  sqlite3_vfs_unregister(kivo::sqlite::confidential_vfs::vfs(object.get()));
  stdfs::remove_all(dir);
}

}  // namespace
