#include "kivo_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kivo_convert.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_xts.h"

namespace kivo::sqlite {

using kivo::hidden::load_be;
using kivo::hidden::store_be;

void exception::what(string& out) const {
  out.append("Sqlite error: ");
  const std::string n = std::to_string(code_);
  out.append(string_ref(n.data(), int32_t(n.size())));
}

void raise(int32_t code, const location& at) { kivo::raise(exception(code), at); }

bool connection::hidden::wrapper::close(sqlite3* h) noexcept {
  sqlite3_close(h);
  return true;
}
bool statement::hidden::wrapper::close(sqlite3_stmt* h) noexcept {
  sqlite3_finalize(h);
  return true;
}

namespace {
// SQLite creates a database with mode 0644 under the usual umask, readable
// by every local user; like every other file of the program it is created
// 0600 instead. SQLite gives its journals the mode of the database.
void create_private_file(const char* file_name, int32_t flags) {
  if (!(flags & SQLITE_OPEN_CREATE) || !file_name || !*file_name || std::strcmp(file_name, ":memory:") == 0) return;
  if ((flags & SQLITE_OPEN_URI) && std::strncmp(file_name, "file:", 5) == 0) return;
  const int fd = ::open(file_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);  // an existing file keeps its mode
}
}  // namespace

connection_handle open(const char* file_name, int32_t flags, string_ref vfs_name, int32_t* result) {
  create_private_file(file_name, flags);
  std::string vfs(vfs_name.data(), size_t(vfs_name.count()));
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file_name, &db, flags, vfs.empty() ? nullptr : vfs.c_str());
  if (result) *result = rc;
  return connection_handle(db);
}

void prepare(connection_handle& db, string_ref sql, statement_handle& out, string_ref* tail) {
  sqlite3_stmt* statement = nullptr;
  const char* rest = nullptr;
  const int rc = sqlite3_prepare_v2(db.get(), sql.data(), sql.count(), &statement, &rest);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    out.reset();
    raise(rc, KIVO_HERE);
  }
  out.reset(statement);
  if (tail && rest) *tail = string_ref(rest, int32_t(sql.data() + sql.count() - rest));
}

bool step(statement_handle& statement) {
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) return false;
  if (rc == SQLITE_DONE) return true;
  raise(rc, KIVO_HERE);
}

// ---------------------------------------------------------------------------
// The confidential VFS.

namespace {

constexpr char magic[] = "SqliteConfidential";
constexpr int magic_length = 18;
constexpr int sector = 512;

struct salt_entry {
  uint8_t salt[64];
  uint8_t key[64];
  std::string name;
  uint8_t flags;  // bit 0 derived, bit 1 spare
};

}  // namespace

// The key cache is shared by every connection opened through the VFS, and
// those connections run on worker threads: it has a lock of its own.
struct confidential_vfs::implementation {
  sqlite3_vfs* base = nullptr;
  std::string name;
  sqlite3_vfs record{};
  std::mutex lock;
  std::vector<uint8_t> password;
  std::vector<salt_entry*> salts;
  std::vector<std::string> names;

  ~implementation() {
    for (salt_entry* s : salts) {
      secure_wipe(s, sizeof(salt_entry::salt) + sizeof(salt_entry::key));
      delete s;
    }
    secure_wipe(password.data(), password.size());
  }

  // Under the lock.
  salt_entry* find_or_add(const uint8_t* salt) {
    for (salt_entry* s : salts)
      if (std::memcmp(s->salt, salt, 64) == 0) return s;
    auto* s = new salt_entry();
    std::memcpy(s->salt, salt, 64);
    salts.reserve(salts.size() + 1);
    salts.push_back(s);
    return s;
  }

  // The 64-byte header key for the salt, derived once per salt.
  void header_key(const uint8_t* salt, uint8_t* key) {
    std::lock_guard<std::mutex> guard(lock);
    salt_entry* s = find_or_add(salt);
    if (!(s->flags & 1)) {
      kivo::hidden::derive_confidential_header_key(
          array_const_ref<uint8_t>(password.data(), int32_t(password.size())), salt, s->key);
      s->flags |= 1;
    }
    std::memcpy(key, s->key, 64);
  }

  void salt_for_new_file(uint8_t* salt) {
    {
      std::lock_guard<std::mutex> guard(lock);
      for (salt_entry* s : salts) {
        if (s->flags & 2) {
          s->flags &= uint8_t(~2);
          std::memcpy(salt, s->salt, 64);
          return;
        }
      }
    }
    random::fortuna::generate(array_ref<uint8_t>(salt, 64));
  }

  void associate(const uint8_t* salt, const char* file_name) {
    std::lock_guard<std::mutex> guard(lock);
    salt_entry* s = find_or_add(salt);
    std::string n(file_name);
    bool known = false;
    for (const auto& x : names) known = known || x == n;
    if (!known) names.push_back(n);
    s->name = n;
  }

  void release_salt(const uint8_t* salt) {
    std::lock_guard<std::mutex> guard(lock);
    for (salt_entry* s : salts) {
      if (std::memcmp(s->salt, salt, 64) == 0) {
        s->name.clear();
        s->flags |= 2;
      }
    }
  }

  void release_name(const char* file_name) {
    std::lock_guard<std::mutex> guard(lock);
    for (salt_entry* s : salts) {
      if (!s->name.empty() && s->name == file_name) {
        s->name.clear();
        s->flags |= 2;
      }
    }
  }
};

namespace {

using impl = confidential_vfs::implementation;

struct wrapper_file {
  const sqlite3_io_methods* methods;
  sqlite3_file* base;
  impl* vfs;
  xts_sector_cipher* key;  // null while the file has no key
  xts_sector_cipher encrypt;
  xts_sector_cipher decrypt;
  uint8_t buffer[sector];
  uint8_t salt[64];
  int flags;
};

size_t base_offset() { return (sizeof(wrapper_file) + 15) & ~size_t(15); }

void set_keys(wrapper_file* f, const uint8_t* file_key) {
  f->encrypt.set_key(file_key, true);
  f->decrypt.set_key(file_key, false);
  f->encrypt.set_data_unit_size(sector);
  f->decrypt.set_data_unit_size(sector);
  f->key = &f->encrypt;
}

void wipe_keys(wrapper_file* f) {
  f->encrypt.~xts_sector_cipher();
  f->decrypt.~xts_sector_cipher();
  new (&f->encrypt) xts_sector_cipher();
  new (&f->decrypt) xts_sector_cipher();
  f->key = nullptr;
}

void sector_tweak(uint8_t* tweak, sqlite3_int64 physical_offset) {
  xts_tweak_be(tweak, static_cast<uint64_t>(physical_offset / sector));
}

// Reads and deciphers the sector at a physical offset into the buffer.
int read_sector(wrapper_file* f, sqlite3_int64 physical) {
  const int rc = f->base->pMethods->xRead(f->base, f->buffer, sector, physical);
  if (rc != SQLITE_OK) return rc;
  uint8_t tweak[16];
  sector_tweak(tweak, physical);
  f->decrypt.decrypt(f->buffer, tweak);
  return SQLITE_OK;
}

int write_sector(wrapper_file* f, sqlite3_int64 physical) {
  uint8_t tweak[16];
  sector_tweak(tweak, physical);
  f->encrypt.encrypt(f->buffer, tweak);
  const int rc = f->base->pMethods->xWrite(f->base, f->buffer, sector, physical);
  secure_wipe(f->buffer, sector);
  return rc;
}

int x_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  const int rc = f->base->pMethods ? f->base->pMethods->xClose(f->base) : SQLITE_OK;
  if (rc != SQLITE_OK) return rc;
  wipe_keys(f);
  secure_wipe(f->buffer, sector);
  if (f->flags & SQLITE_OPEN_DELETEONCLOSE) f->vfs->release_salt(f->salt);
  return SQLITE_OK;
}

int x_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  auto* dst = static_cast<uint8_t*>(out);
  if (!f->key) {
    std::memset(out, 0, size_t(amount));
    return SQLITE_IOERR_SHORT_READ;
  }
  sqlite3_int64 physical = offset + sector;
  int left = amount;
  while (left > 0) {
    const sqlite3_int64 start = physical - physical % sector;
    const int within = int(physical - start);
    const int take = left < sector - within ? left : sector - within;
    const int rc = read_sector(f, start);
    if (rc != SQLITE_OK) {
      std::memset(dst, 0, size_t(left));
      secure_wipe(f->buffer, sector);
      return rc;
    }
    std::memcpy(dst, f->buffer + within, size_t(take));
    dst += take;
    left -= take;
    physical += take;
  }
  secure_wipe(f->buffer, sector);
  return SQLITE_OK;
}

int write_header(wrapper_file* f) {
  uint8_t header_key[64], file_key[64];
  random::fortuna::generate(array_ref<uint8_t>(file_key, 64));
  uint8_t* h = f->buffer;
  std::memset(h, 0, sector);
  std::memcpy(h, f->salt, 64);
  std::memcpy(h + 64, magic, magic_length);
  store_be(h + 82, 1, 2);
  std::memcpy(h + 256, file_key, 64);
  f->vfs->header_key(f->salt, header_key);
  kivo::hidden::seal_confidential_header(h, header_key);
  const int rc = f->base->pMethods->xWrite(f->base, h, sector, 0);
  secure_wipe(h, sector);
  if (rc == SQLITE_OK) set_keys(f, file_key);
  secure_wipe(header_key, sizeof(header_key));
  secure_wipe(file_key, sizeof(file_key));
  return rc;
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  if (!f->key) {
    const int rc = write_header(f);
    if (rc != SQLITE_OK) return rc;
  }
  const auto* src = static_cast<const uint8_t*>(data);
  sqlite3_int64 physical = offset + sector;
  int left = amount;
  while (left > 0) {
    const sqlite3_int64 start = physical - physical % sector;
    const int within = int(physical - start);
    const int take = left < sector - within ? left : sector - within;
    if (within != 0 || take < sector) {
      const int rc = read_sector(f, start);
      if (rc == SQLITE_IOERR_SHORT_READ) {
        // Past the end: the base zero-filled the missing part; a partly
        // read sector was deciphered from garbage, so start it over.
        std::memset(f->buffer, 0, sector);
      } else if (rc != SQLITE_OK) {
        secure_wipe(f->buffer, sector);
        return SQLITE_IOERR_WRITE;
      }
    }
    std::memcpy(f->buffer + within, src, size_t(take));
    const int rc = write_sector(f, start);
    if (rc != SQLITE_OK) return rc;
    src += take;
    left -= take;
    physical += take;
  }
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  return f->base->pMethods->xTruncate(f->base, size + sector);
}
int x_sync(sqlite3_file* file, int flags) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  return f->base->pMethods->xSync(f->base, flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  sqlite3_int64 s = 0;
  const int rc = f->base->pMethods->xFileSize(f->base, &s);
  if (rc != SQLITE_OK) return rc;
  *size = s > sector ? s - sector : 0;
  return SQLITE_OK;
}
int x_lock(sqlite3_file* file, int level) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  return f->base->pMethods->xLock(f->base, level);
}
int x_unlock(sqlite3_file* file, int level) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  return f->base->pMethods->xUnlock(f->base, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  return f->base->pMethods->xCheckReservedLock(f->base, out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  return f->base->pMethods->xFileControl(f->base, op, arg);
}
int x_sector_size(sqlite3_file* file) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  return f->base->pMethods->xSectorSize(f->base);
}
int x_device_characteristics(sqlite3_file* file) {
  auto* f = reinterpret_cast<wrapper_file*>(file);
  return f->base->pMethods->xDeviceCharacteristics(f->base);
}

const sqlite3_io_methods io_methods = {
    1,      x_close,     x_read,          x_write,         x_truncate,          x_sync,
    x_file_size, x_lock, x_unlock,        x_check_reserved_lock, x_file_control, x_sector_size,
    x_device_characteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Checks the header in f->buffer; on success sets the keys and the salt.
bool check_header(wrapper_file* f) {
  uint8_t header_key[64];
  f->vfs->header_key(f->buffer, header_key);
  bool ok = kivo::hidden::open_confidential_header(f->buffer, header_key) &&
            std::memcmp(f->buffer + 64, magic, magic_length) == 0 && load_be(f->buffer + 82, 2) == 1;
  if (ok) {
    set_keys(f, f->buffer + 256);
    std::memcpy(f->salt, f->buffer, 64);
  }
  secure_wipe(header_key, sizeof(header_key));
  secure_wipe(f->buffer, sector);
  return ok;
}

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* v = static_cast<impl*>(vfs->pAppData);
  auto* f = new (file) wrapper_file();
  f->methods = nullptr;
  f->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + base_offset());
  f->vfs = v;
  f->flags = flags;
  const int rc = v->base->xOpen(v->base, name, f->base, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  sqlite3_int64 size = 0;
  const int size_rc = f->base->pMethods->xFileSize(f->base, &size);
  if (size_rc != SQLITE_OK || size != 0) {
    if (f->base->pMethods->xRead(f->base, f->buffer, sector, 0) != SQLITE_OK || !check_header(f)) {
      secure_wipe(f->buffer, sector);
      f->base->pMethods->xClose(f->base);
      return SQLITE_CANTOPEN;
    }
  } else {
    v->salt_for_new_file(f->salt);
  }
  if (name && !(flags & SQLITE_OPEN_DELETEONCLOSE)) v->associate(f->salt, name);
  f->methods = &io_methods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  auto* v = static_cast<impl*>(vfs->pAppData);
  const int rc = v->base->xDelete(v->base, name, sync_dir);
  if (rc != SQLITE_OK) return rc;
  v->release_name(name);
  return SQLITE_OK;
}

}  // namespace

auto_ptr<confidential_vfs> confidential_vfs::create(array_const_ref<uint8_t> password, string_ref name,
                                                    string_ref base_name) {
  std::string base(base_name.data(), size_t(base_name.count()));
  sqlite3_vfs* found = sqlite3_vfs_find(base.empty() ? nullptr : base.c_str());
  if (!found) return nullptr;
  auto_ptr<confidential_vfs> object(new confidential_vfs());
  auto* p = new implementation();
  object->impl_ = p;
  p->base = found;
  p->name.assign(name.data(), size_t(name.count()));
  p->password.assign(password.data(), password.data() + password.count());
  p->record = *found;
  p->record.szOsFile = int(base_offset()) + found->szOsFile;
  p->record.zName = p->name.c_str();
  p->record.pAppData = p;
  p->record.pNext = nullptr;
  p->record.xOpen = x_open;
  p->record.xDelete = x_delete;
  return object;
}

sqlite3_vfs* confidential_vfs::vfs(confidential_vfs* object) noexcept {
  return object ? &object->impl_->record : nullptr;
}

confidential_vfs::~confidential_vfs() { delete impl_; }

}  // namespace kivo::sqlite
