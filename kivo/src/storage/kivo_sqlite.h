#pragma once
// The thin layer over SQLite 3 used by the storage code: owning handles, the
// three calls that can fail (open, prepare, step) with their exception, and
// the confidential VFS, which stores every file it opens encrypted with
// XTS-AES-256 in 512-byte sectors behind a 512-byte password-keyed header.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_exception.h"
#include "kivo_filesystem2.h"
#include "kivo_string.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_vfs;

namespace kivo::sqlite {

class exception : public kivo::exception {
 public:
  explicit exception(int32_t code) noexcept : code_(code) {}
  // "Sqlite error: <code>"
  void what(string& out) const override;
  int32_t code() const noexcept { return code_; }

 private:
  int32_t code_;
};

[[noreturn]] void raise(int32_t code, const location& at);

namespace connection::hidden {
struct wrapper {
  using type = sqlite3*;
  static constexpr sqlite3* invalid = nullptr;
  static bool close(sqlite3* h) noexcept;
};
}  // namespace connection::hidden
namespace statement::hidden {
struct wrapper {
  using type = sqlite3_stmt*;
  static constexpr sqlite3_stmt* invalid = nullptr;
  static bool close(sqlite3_stmt* h) noexcept;
};
}  // namespace statement::hidden

using connection_handle = auto_generic_handle<connection::hidden::wrapper>;
using statement_handle = auto_generic_handle<statement::hidden::wrapper>;

// sqlite3_open_v2; never raises: the code goes to *result and the handle is
// returned as SQLite made it (the caller checks the code).
connection_handle open(const char* file_name, int32_t flags, string_ref vfs_name, int32_t* result = nullptr);
// Raises kivo::sqlite::exception on failure (the statement finalized first).
void prepare(connection_handle& db, string_ref sql, statement_handle& out, string_ref* tail = nullptr);
// False while rows come (SQLITE_ROW), true when done; raises on anything else.
bool step(statement_handle& statement);

class confidential_vfs {
 public:
  // Null when the base VFS (the default one for an empty name) is unknown.
  static auto_ptr<confidential_vfs> create(array_const_ref<uint8_t> password, string_ref name, string_ref base_name = {});
  // The record to hand to sqlite3_vfs_register (null for a null object).
  // Unregister it before the object is destroyed; the object must outlive
  // every connection opened through it.
  static sqlite3_vfs* vfs(confidential_vfs* object) noexcept;
  ~confidential_vfs();
  confidential_vfs(const confidential_vfs&) = delete;
  confidential_vfs& operator=(const confidential_vfs&) = delete;

  struct implementation;

 private:
  confidential_vfs() = default;
  implementation* impl_ = nullptr;
};

}  // namespace kivo::sqlite
