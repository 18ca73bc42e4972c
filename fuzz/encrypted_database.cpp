// fuzz-label: s02
// Encrypted database files as they come from disk, opened read-only through
// the confidential VFS under a fixed password and queried. The input gives
// the file key (its first 64 bytes) and the database's plaintext pages (the
// rest), which are enciphered sector by sector as the VFS stores them, so
// every input gets past the header to the VFS's sector reading and on to
// the database reader; the last sector may be cut short. Nothing crashes,
// whatever the pages hold.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo_sqlite.h"
#include "kivo_xts.h"

namespace {

constexpr int32_t sector = 512;
const uint8_t fuzz_password[] = {'f', 'u', 'z', 'z'};

sqlite3_vfs* confidential() {
  static kivo::auto_ptr<kivo::sqlite::confidential_vfs> object = [] {
    auto o = kivo::sqlite::confidential_vfs::create(kivo::array_const_ref<uint8_t>(fuzz_password, 4),
                                                    "confidential:fuzz");
    sqlite3_vfs_register(kivo::sqlite::confidential_vfs::vfs(o.get()), 0);
    return o;
  }();
  return kivo::sqlite::confidential_vfs::vfs(object.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 18)) return 0;
  sqlite3_vfs* vfs = confidential();
  if (!vfs) return 0;
  static const std::string file =
      (std::filesystem::temp_directory_path() / ("encrypted_db_fuzz_" + std::to_string(getpid()))).string();

  uint8_t header[sector] = {};  // a zero salt
  std::memcpy(header + 64, "SqliteConfidential", 18);
  kivo::hidden::store_be(header + 82, 1, 2);
  const size_t key_bytes = std::min<size_t>(size, 64);
  if (key_bytes) std::memcpy(header + 256, data, key_bytes);
  kivo::xts_sector_cipher cipher;
  cipher.set_key(header + 256, true);
  cipher.set_data_unit_size(sector);
  uint8_t header_key[64];
  kivo::hidden::derive_confidential_header_key(kivo::array_const_ref<uint8_t>(fuzz_password, 4), header, header_key);
  kivo::hidden::seal_confidential_header(header, header_key);

  std::vector<uint8_t> body(data + key_bytes, data + size);
  const size_t plain = body.size();
  body.resize((plain + sector - 1) / sector * sector);
  for (size_t at = 0; at < body.size(); at += sector) {
    uint8_t tweak[16];
    kivo::xts_tweak_be(tweak, uint64_t(at / sector + 1));  // the header is sector 0
    cipher.encrypt(body.data() + at, tweak);
  }
  // An input whose length is not a whole number of sectors leaves the last
  // one cut, as a damaged file would.
  body.resize(plain);
  if (FILE* f = std::fopen(file.c_str(), "wb")) {
    std::fwrite(header, 1, sector, f);
    if (!body.empty()) std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, "confidential:fuzz") == SQLITE_OK) {
    for (const char* sql : {"PRAGMA quick_check", "SELECT type, name, sql FROM sqlite_master",
                            "SELECT count(*) FROM (SELECT * FROM sqlite_master LIMIT 50)"}) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK)
        for (int rows = 0; rows < 1000 && sqlite3_step(st) == SQLITE_ROW; ++rows) {
        }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  std::remove(file.c_str());
  return 0;
}
