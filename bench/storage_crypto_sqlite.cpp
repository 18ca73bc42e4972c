// link: OpenSSL::Crypto SQLite::SQLite3
// AES-GCM seal and open against OpenSSL (as it is, then again in a child
// process with OpenSSL's CPU extensions masked, as in crypto_hash_cipher),
// and SQLite through the confidential VFS against the plain default VFS:
// 10^4 inserts in one transaction and 10^3 random selects.
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "openssl_masked_rerun.h"
#include "kivo_gcm.h"
#include "kivo_sqlite.h"


namespace {

const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t iv[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

void seal_ours(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
  uint8_t tag[16];
  kivo::block_cipher_mode_of_operation::aead::gcm_optimized1<kivo::aes_optimized2> gcm(key);
  for (auto _ : state) {
    gcm.seal(iv, kivo::array_ref<uint8_t>(data.data(), int32_t(data.size())), tag, nullptr, 0);
    benchmark::DoNotOptimize(tag[0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void open_ours(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0x5A);
  uint8_t tag[16];
  kivo::block_cipher_mode_of_operation::aead::gcm_optimized1<kivo::aes_optimized2> gcm(key);
  for (auto _ : state) {
    gcm.seal(iv, kivo::array_ref<uint8_t>(data.data(), int32_t(data.size())), tag, nullptr, 0);
    if (!gcm.open(iv, kivo::array_ref<uint8_t>(data.data(), int32_t(data.size())), tag, nullptr, 0)) state.SkipWithError("open");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}

// Keyed once, as ours is: each message sets only its IV, so neither side
// pays for a key schedule per message.
void gcm_openssl(benchmark::State& state, bool open_too) {
  std::vector<uint8_t> data(size_t(state.range(0)), 0x5A), out(data.size() + 16);
  uint8_t tag[16];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key, nullptr) != 1)
    state.SkipWithError("key");
  for (auto _ : state) {
    int n = 0;
    if (EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_EncryptUpdate(enc, out.data(), &n, data.data(), int(data.size())) != 1 ||
        EVP_EncryptFinal_ex(enc, out.data() + n, &n) != 1 || EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
      state.SkipWithError("seal");
      break;
    }
    if (open_too) {
      if (EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv) != 1 ||
          EVP_DecryptUpdate(dec, data.data(), &n, out.data(), int(data.size())) != 1 ||
          EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 || EVP_DecryptFinal_ex(dec, data.data() + n, &n) != 1) {
        state.SkipWithError("open");
        break;
      }
    }
    benchmark::DoNotOptimize(tag[0]);
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * (open_too ? 2 : 1));
}

// ---- SQLite -------------------------------------------------------------------

std::string scratch(const char* name) {
  return (std::filesystem::temp_directory_path() / ("kivo_bench_" + std::to_string(getpid()) + name)).string();
}

struct vfs_holder {
  vfs_holder() {
    object = kivo::sqlite::confidential_vfs::create(kivo::array_const_ref<uint8_t>(key, 16), "confidential:bench");
    sqlite3_vfs_register(kivo::sqlite::confidential_vfs::vfs(object.get()), 0);
  }
  kivo::auto_ptr<kivo::sqlite::confidential_vfs> object;
};

// Every SQLite call of a row is checked: a failed call ends the row with
// SQLite's message instead of timing work that was not done.
bool check(benchmark::State& state, sqlite3* db, int rc, int wanted = SQLITE_OK) {
  if (rc == wanted) return true;
  state.SkipWithError((std::string("sqlite: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc))).c_str());
  return false;
}

bool exec(benchmark::State& state, sqlite3* db, const char* sql) {
  return check(state, db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// Opens the file through the VFS (null: the default one); the handle is
// closed by the holder however the row ends.
struct connection {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  bool open(benchmark::State& state, const std::string& file, int flags, const char* vfs) {
    return check(state, db, sqlite3_open_v2(file.c_str(), &db, flags, vfs));
  }
  bool prepare(benchmark::State& state, const char* sql) {
    return check(state, db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr));
  }
  ~connection() {
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
};

// Ten thousand rows in one transaction; false (the row's error set) when a
// call fails.
bool insert_rows(benchmark::State& state, const std::string& file, const char* vfs) {
  connection c;
  if (!c.open(state, file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) ||
      !exec(state, c.db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value INTEGER)") || !exec(state, c.db, "BEGIN") ||
      !c.prepare(state, "INSERT INTO t(name, value) VALUES(?, ?)"))
    return false;
  for (int i = 0; i < 10000; ++i) {
    if (!check(state, c.db, sqlite3_bind_text(c.st, 1, "a name of some length", -1, SQLITE_STATIC)) ||
        !check(state, c.db, sqlite3_bind_int(c.st, 2, i)) || !check(state, c.db, sqlite3_step(c.st), SQLITE_DONE) ||
        !check(state, c.db, sqlite3_reset(c.st)))
      return false;
  }
  return exec(state, c.db, "COMMIT");
}

void inserts(benchmark::State& state, const char* vfs) {
  static vfs_holder holder;
  const std::string file = scratch(vfs ? "_conf.db" : "_plain.db");
  for (auto _ : state) {
    std::filesystem::remove(file);
    if (!insert_rows(state, file, vfs)) break;
  }
  std::filesystem::remove(file);
}

void selects(benchmark::State& state, const char* vfs) {
  static vfs_holder holder;
  const std::string file = scratch(vfs ? "_conf_sel.db" : "_plain_sel.db");
  std::filesystem::remove(file);
  if (!insert_rows(state, file, vfs)) return;
  std::mt19937 rng(1);
  for (auto _ : state) {
    // A fresh connection each round: its page cache starts empty, so the
    // reads go through the VFS.
    connection c;
    if (!c.open(state, file, SQLITE_OPEN_READWRITE, vfs) || !c.prepare(state, "SELECT name, value FROM t WHERE id = ?"))
      break;
    bool ok = true;
    for (int i = 0; ok && i < 1000; ++i)
      ok = check(state, c.db, sqlite3_bind_int(c.st, 1, int(rng() % 10000) + 1)) &&
           check(state, c.db, sqlite3_step(c.st), SQLITE_ROW) && check(state, c.db, sqlite3_reset(c.st));
    if (!ok) break;
  }
  std::filesystem::remove(file);
}

void register_all(bool masked) {
  const std::string ossl = masked ? "openssl_noext" : "openssl";
  for (const char* kind : {"seal", "seal_open"}) {
    const bool open = std::strcmp(kind, "seal_open") == 0;
    auto* a = benchmark::RegisterBenchmark((std::string("aes128_gcm_") + kind + "/ours").c_str(), open ? open_ours : seal_ours);
    auto* b = benchmark::RegisterBenchmark((std::string("aes128_gcm_") + kind + "/" + ossl).c_str(),
                                           [open](benchmark::State& s) { gcm_openssl(s, open); });
    for (int64_t n : {1400, 16384}) {
      a->Arg(n);
      b->Arg(n);
    }
  }
  if (!masked) {
    benchmark::RegisterBenchmark("sqlite_10k_inserts/ours", [](benchmark::State& s) { inserts(s, "confidential:bench"); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite_10k_inserts/plain_vfs", [](benchmark::State& s) { inserts(s, nullptr); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite_1k_selects/ours", [](benchmark::State& s) { selects(s, "confidential:bench"); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite_1k_selects/plain_vfs", [](benchmark::State& s) { selects(s, nullptr); })
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) { return bench::run_with_openssl_masked_too(argc, argv, register_all); }
