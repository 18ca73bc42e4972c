#include <gtest/gtest.h>

#include "storage_test_support.h"
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "kivo_sqlite.h"

namespace stdfs = std::filesystem;
using storage_test::run;

namespace {

kivo::array_const_ref<uint8_t> text_view(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), int32_t(std::strlen(s))};
}

std::vector<uint8_t> slurp_raw(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}


// A registered confidential VFS for the test's lifetime.
class registered_vfs {
 public:
  registered_vfs(const char* password, const char* name) {
    object = kivo::sqlite::confidential_vfs::create(text_view(password), name);
    EXPECT_EQ(sqlite3_vfs_register(kivo::sqlite::confidential_vfs::vfs(object.get()), 0), SQLITE_OK);
  }
  ~registered_vfs() { sqlite3_vfs_unregister(kivo::sqlite::confidential_vfs::vfs(object.get())); }
  sqlite3_vfs* vfs() { return kivo::sqlite::confidential_vfs::vfs(object.get()); }
  kivo::auto_ptr<kivo::sqlite::confidential_vfs> object;
};

class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("kivo_sql_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
  }
  void TearDown() override { stdfs::remove_all(dir); }
  std::string at(const std::string& name) { return (dir / name).string(); }
  stdfs::path dir;
};

void exec(kivo::sqlite::connection_handle& db, const char* sql) {
  kivo::sqlite::statement_handle st;
  kivo::sqlite::prepare(db, sql, st);
  while (!kivo::sqlite::step(st)) {
  }
}

int64_t count_rows(kivo::sqlite::connection_handle& db) {
  kivo::sqlite::statement_handle st;
  kivo::sqlite::prepare(db, "SELECT count(*) FROM t", st);
  EXPECT_FALSE(kivo::sqlite::step(st));
  return sqlite3_column_int64(st.get(), 0);
}

constexpr int rw_create = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

TEST_F(Sqlite, StepPrepareAndErrors) {
  int32_t rc = -1;
  auto db = kivo::sqlite::open(":memory:", rw_create, {}, &rc);
  ASSERT_EQ(rc, SQLITE_OK);
  for (const char* sql : {"CREATE TABLE t(x INTEGER PRIMARY KEY)", "INSERT INTO t VALUES(1)", "INSERT INTO t VALUES(2)"})
    exec(db, sql);
  kivo::sqlite::statement_handle st;
  kivo::sqlite::prepare(db, "SELECT x FROM t", st);
  EXPECT_FALSE(kivo::sqlite::step(st));
  EXPECT_FALSE(kivo::sqlite::step(st));
  EXPECT_TRUE(kivo::sqlite::step(st));

  kivo::string_ref tail;
  kivo::sqlite::prepare(db, "SELECT 1; SELECT 2", st, &tail);
  EXPECT_EQ(std::string(tail.data(), size_t(tail.count())), " SELECT 2");

  kivo::sqlite::prepare(db, "INSERT INTO t VALUES(1)", st);
  try {
    kivo::sqlite::step(st);
    FAIL() << "no exception";
  } catch (const kivo::sqlite::exception& e) {
    EXPECT_EQ(e.code(), 19);
    kivo::string text = e.what_text();
    EXPECT_EQ(std::string(text.data(), size_t(text.size())), "Sqlite error: 19");
  }
  EXPECT_THROW(kivo::sqlite::prepare(db, "SELEKT", st), kivo::sqlite::exception);
  EXPECT_FALSE(st.valid());
}

TEST_F(Sqlite, ConfidentialDatabaseReadByIndependentReader) {
  registered_vfs vfs("db secret", "confidential:test1");
  const std::string file = at("a.db");
  {
    int32_t rc = -1;
    auto db = kivo::sqlite::open(file.c_str(), rw_create, "confidential:test1", &rc);
    ASSERT_EQ(rc, SQLITE_OK);
    exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, blob BLOB)");
    exec(db, "BEGIN");
    for (int i = 0; i < 300; ++i) exec(db, "INSERT INTO t(name, blob) VALUES('row text', randomblob(100))");
    exec(db, "COMMIT");
    EXPECT_EQ(count_rows(db), 300);
  }
  const auto raw = slurp_raw(file);
  ASSERT_GT(raw.size(), 1024u);
  EXPECT_EQ(raw.size() % 512, 0u);
  EXPECT_EQ(std::string(raw.begin() + 512, raw.begin() + 528).find("SQLite format"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(file + "-journal"));

  // Reopening with the password reads the rows back.
  {
    int32_t rc = -1;
    auto db = kivo::sqlite::open(file.c_str(), SQLITE_OPEN_READWRITE, "confidential:test1", &rc);
    ASSERT_EQ(rc, SQLITE_OK);
    EXPECT_EQ(count_rows(db), 300);
  }

  const std::string reader = std::string(SOFTPHONE_TEST_DATA_DIR) + "/confidential_reader.py";
  ASSERT_EQ(run(SOFTPHONE_PYTHON3 " " + reader + " database 'db secret' " + file + " " + at("plain.db")), "0:");
  EXPECT_EQ(run("sqlite3 " + at("plain.db") + " 'PRAGMA integrity_check'"), "0:ok\n");
  EXPECT_EQ(run("sqlite3 " + at("plain.db") + " 'SELECT count(*) FROM t'"), "0:300\n");
  EXPECT_EQ(run(SOFTPHONE_PYTHON3 " " + reader + " database 'wrong' " + file + " " + at("x.db")), "2:");
}

// Databases hold history, contacts and settings: new files (and their
// journals) are readable by their owner only, whatever the umask allows.
TEST_F(Sqlite, NewDatabasesAreOwnerOnly) {
  registered_vfs vfs("db secret", "confidential:modes");
  const mode_t saved = umask(022);
  for (const char* vfs_name : {"", "confidential:modes"}) {
    SCOPED_TRACE(vfs_name);
    const std::string file = at(std::string(*vfs_name ? "c" : "p") + "_modes.db");
    int32_t rc = -1;
    auto db = kivo::sqlite::open(file.c_str(), rw_create, vfs_name, &rc);
    ASSERT_EQ(rc, SQLITE_OK);
    exec(db, "CREATE TABLE t(x)");
    exec(db, "BEGIN");
    exec(db, "INSERT INTO t VALUES(1)");
    EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
    if (stdfs::exists(file + "-journal")) {
      EXPECT_EQ(stdfs::status(file + "-journal").permissions() & stdfs::perms::all,
                stdfs::perms::owner_read | stdfs::perms::owner_write);
    }
    exec(db, "COMMIT");
  }
  umask(saved);
}

TEST_F(Sqlite, FilesThatDoNotOpen) {
  const std::string file = at("a.db");
  {
    registered_vfs vfs("right", "confidential:test2");
    auto db = kivo::sqlite::open(file.c_str(), rw_create, "confidential:test2");
    exec(db, "CREATE TABLE t(x)");
  }
  registered_vfs wrong("wrong", "confidential:test3");
  auto try_open = [&](const std::string& path) {
    int32_t rc = -1;
    auto db = kivo::sqlite::open(path.c_str(), SQLITE_OPEN_READWRITE, "confidential:test3", &rc);
    if (rc == SQLITE_OK) {
      // SQLite may defer reading the file to the first statement.
      sqlite3_stmt* st = nullptr;
      rc = sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM sqlite_master", -1, &st, nullptr);
      sqlite3_finalize(st);
    }
    return rc;
  };
  EXPECT_EQ(try_open(file), SQLITE_CANTOPEN);
  std::ofstream(at("short.db"), std::ios::binary) << std::string(100, 'x');
  EXPECT_EQ(try_open(at("short.db")), SQLITE_CANTOPEN);
  {
    auto plain = kivo::sqlite::open(at("plain.db").c_str(), rw_create, {});
    exec(plain, "CREATE TABLE t(x)");
    exec(plain, "INSERT INTO t VALUES(1)");
  }
  EXPECT_EQ(try_open(at("plain.db")), SQLITE_CANTOPEN);
}

TEST_F(Sqlite, VfsFileLevelBehaviour) {
  registered_vfs reg("pw", "confidential:test4");
  sqlite3_vfs* vfs = reg.vfs();
  std::vector<char> storage(size_t(vfs->szOsFile) * 2);
  auto* f = reinterpret_cast<sqlite3_file*>(storage.data());
  const std::string a = at("x-journal"), b = at("y");
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB;
  int out = 0;
  ASSERT_EQ(vfs->xOpen(vfs, a.c_str(), f, flags, &out), SQLITE_OK);
  sqlite3_int64 size = -1;
  char buf[600];
  // Keyless: reads are zero and short.
  EXPECT_EQ(f->pMethods->xRead(f, buf, 10, 0), SQLITE_IOERR_SHORT_READ);
  // A partial write then a write across a sector boundary.
  ASSERT_EQ(f->pMethods->xWrite(f, "hello", 5, 3), SQLITE_OK);
  std::string long_text(600, 'z');
  ASSERT_EQ(f->pMethods->xWrite(f, long_text.data(), 600, 100), SQLITE_OK);
  EXPECT_EQ(f->pMethods->xFileSize(f, &size), SQLITE_OK);
  EXPECT_EQ(size, 1024);
  EXPECT_EQ(stdfs::file_size(a), 1536u);
  ASSERT_EQ(f->pMethods->xRead(f, buf, 8, 0), SQLITE_OK);
  EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0hello", 8));
  ASSERT_EQ(f->pMethods->xRead(f, buf, 600, 100), SQLITE_OK);
  EXPECT_EQ(std::string(buf, 600), long_text);
  // Bytes between the writes read as zeros, not as deciphered garbage.
  ASSERT_EQ(f->pMethods->xRead(f, buf, 92, 8), SQLITE_OK);
  EXPECT_EQ(std::string(buf, 92), std::string(92, '\0'));
  ASSERT_EQ(f->pMethods->xTruncate(f, 0), SQLITE_OK);
  EXPECT_EQ(f->pMethods->xFileSize(f, &size), SQLITE_OK);
  EXPECT_EQ(size, 0);  // only the header is left
  EXPECT_EQ(f->pMethods->xClose(f), SQLITE_OK);

  const auto raw_a = slurp_raw(a);
  ASSERT_EQ(raw_a.size(), 512u);
  // After the journal is deleted, the next new file reuses its salt.
  ASSERT_EQ(vfs->xDelete(vfs, a.c_str(), 0), SQLITE_OK);
  ASSERT_EQ(vfs->xOpen(vfs, b.c_str(), f, flags, &out), SQLITE_OK);
  ASSERT_EQ(f->pMethods->xWrite(f, "x", 1, 0), SQLITE_OK);
  EXPECT_EQ(f->pMethods->xClose(f), SQLITE_OK);
  const auto raw_b = slurp_raw(b);
  EXPECT_TRUE(std::equal(raw_a.begin(), raw_a.begin() + 64, raw_b.begin()));
  // Its file key is fresh all the same: the sealed header differs.
  EXPECT_FALSE(std::equal(raw_a.begin() + 64, raw_a.begin() + 512, raw_b.begin() + 64));

  // A different new file gets a different salt.
  ASSERT_EQ(vfs->xOpen(vfs, at("z").c_str(), f, flags, &out), SQLITE_OK);
  ASSERT_EQ(f->pMethods->xWrite(f, "x", 1, 0), SQLITE_OK);
  EXPECT_EQ(f->pMethods->xClose(f), SQLITE_OK);
  const auto raw_z = slurp_raw(at("z"));
  EXPECT_FALSE(std::equal(raw_z.begin(), raw_z.begin() + 64, raw_b.begin()));
}

}  // namespace
