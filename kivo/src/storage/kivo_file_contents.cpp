#include "kivo_file_contents.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kivo_charset.h"
#include "kivo_convert.h"
#include "kivo_exception.h"
#include "kivo_hash_crc32.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"
#include "kivo_time.h"
#include "kivo_xts.h"

namespace kivo::file_contents {

namespace fs = filesystem2;
using kivo::hidden::load_be;
using kivo::hidden::store_be;

namespace {

constexpr int32_t mode_read_shared = fs::file::mode_open_existing | fs::file::mode_read | fs::file::mode_share_read;  // 22
constexpr int32_t mode_write_alone = fs::file::mode_create_always | fs::file::mode_write;                              // 9
constexpr char magic[] = "Confidential";
constexpr int32_t magic_length = 12;

template <class Out>
bool read_whole(c_wstring_const_ref path, Out& out) {
  bool ok = false;
  fs::file::handle h = fs::file::try_open(path, mode_read_shared);
  if (h.valid()) {
    try {
      const int64_t size = fs::file::size(h);
      if (size >= 0 && size < 0x7FFFFFFF) {
        out.resize(static_cast<int32_t>(size));
        ok = size == 0 || fs::file::read(h, out.data(), static_cast<int32_t>(size)) == size;
      }
    } catch (const exception&) {
      ok = false;
    }
    fs::file::close(h);
  }
  if (!ok) out.clear();
  return ok;
}

// One mutex per path being saved, alive while some save of that path runs.
class save_locks {
 public:
  struct slot {
    std::mutex mutex;
    int32_t users = 0;
  };

  slot& acquire(const std::u16string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    slot& s = slots_[key];
    ++s.users;
    return s;
  }
  void release(const std::u16string& key) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = slots_.find(key);
    if (it != slots_.end() && --it->second.users == 0) slots_.erase(it);
  }

  static save_locks& instance() {
    static save_locks locks;
    return locks;
  }

 private:
  std::mutex lock_;
  std::map<std::u16string, slot> slots_;
};

class path_save_guard {
 public:
  explicit path_save_guard(c_wstring_const_ref path) {
    // One spelling per file: separators unified through the path parser.
    wstring native = fs::path(path).native();
    key_.assign(native.data(), static_cast<size_t>(native.size()));
    slot_ = &save_locks::instance().acquire(key_);
    slot_->mutex.lock();
  }
  ~path_save_guard() {
    slot_->mutex.unlock();
    save_locks::instance().release(key_);
  }
  path_save_guard(const path_save_guard&) = delete;
  path_save_guard& operator=(const path_save_guard&) = delete;

 private:
  std::u16string key_;
  save_locks::slot* slot_;
};

struct wiped_block {
  explicit wiped_block(int32_t n) : size(n), data(new uint8_t[static_cast<size_t>(n)]()) {}
  ~wiped_block() {
    secure_wipe(data, static_cast<size_t>(size));
    delete[] data;
  }
  wiped_block(const wiped_block&) = delete;
  wiped_block& operator=(const wiped_block&) = delete;
  int32_t size;
  uint8_t* data;
};

bool finish_write(fs::file::handle& h) {
  fs::file::truncate(h);
  fs::file::flush(h);
  return fs::file::close(h) == 0;
}

}  // namespace

bool read(c_wstring_const_ref path, array<uint8_t>& out) { return read_whole(path, out); }
bool read(c_wstring_const_ref path, string& out) { return read_whole(path, out); }

bool write(c_wstring_const_ref path, array_const_ref<uint8_t> bytes) {
  fs::file::handle h = fs::file::try_open(path, mode_write_alone);
  if (!h.valid()) return false;
  try {
    if (fs::file::write(h, bytes.data(), bytes.count()) != bytes.count()) return false;
    return finish_write(h);
  } catch (const exception&) {
    return false;
  }
}

bool atomic_save(c_wstring_const_ref path, array_const_ref<uint8_t> bytes) {
  path_save_guard serialise(path);
  wstring temporary(path);
  temporary.append(u".temp");
  if (!write(temporary, bytes)) return false;
  int32_t result = 1;
  fs::rename(temporary, path, true, &result);
  return result == 0;
}

bool keep_aside(c_wstring_const_ref path, wstring* kept_path) {
  const time::parts now = time::now_parts();
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, ".bad-%04d%02u%02uT%02u%02u%02uZ", int(now.year), unsigned(now.month),
                unsigned(now.day), unsigned(now.hour), unsigned(now.minute), unsigned(now.second));
  wstring base(path);
  str::to_wide(base, string_ref(stamp));
  for (int32_t attempt = 1; attempt < 100; ++attempt) {
    wstring target(base);
    if (attempt > 1) {
      target.append(u"-");
      target.append(convert::uint64_to_wide_text(uint64_t(attempt)).ref());
    }
    // Never over another kept copy: each one is evidence of its own.
    if (fs::get_type(target) != fs::type_not_found) continue;
    int32_t result = 1;
    fs::rename(path, target, false, &result);
    if (result == 0) {
      if (kept_path) *kept_path = static_cast<wstring&&>(target);
      return true;
    }
    if (result != 3) return false;
  }
  return false;
}

namespace hidden {

background_work_handle<bool> atomic_save_async(wstring path, deserializer2 source) {
  struct work {
    wstring path;
    deserializer2 source;
    bool operator()() {
      try {
        path_save_guard serialise(path);
        wstring temporary(path);
        temporary.append(u".temp");
        fs::file::handle h = fs::file::try_open(temporary, mode_write_alone);
        if (!h.valid()) return false;
        constexpr int32_t chunk = 4 << 20;
        wiped_block buffer(chunk);
        bool ended = false;
        for (;;) {
          // A handle dropped while the save runs stops it here, a chunk at a time.
          if (!background_work_wanted()) break;
          const int32_t n = source.read(array_ref<uint8_t>(buffer.data, chunk));
          if (n == 0) {
            ended = true;
            break;
          }
          if (n < 0 || fs::file::write(h, buffer.data, n) != n) break;
        }
        if (!ended || !finish_write(h)) return false;
        int32_t result = 1;
        fs::rename(temporary, path, true, &result);
        return result == 0;
      } catch (const exception&) {
        return false;
      }
    }
  };
  return launch_background_work<bool>(KIVO_HERE, work{static_cast<wstring&&>(path), static_cast<deserializer2&&>(source)});
}

}  // namespace hidden

bool write_confidential(c_wstring_const_ref path, array_const_ref<uint8_t> password, array_const_ref<uint8_t> data) {
  constexpr int32_t block = 512;
  wiped_block header(block), file_key(64), header_key(64), buffer(block);
  uint8_t* hd = header.data;
  random::fortuna::generate(array_ref<uint8_t>(hd, 64));
  random::fortuna::generate(array_ref<uint8_t>(file_key.data, 64));

  fs::file::handle h = fs::file::try_open(path, mode_write_alone);
  if (!h.valid()) return false;
  try {
    std::memcpy(hd + 64, magic, magic_length);
    store_be(hd + 76, 1, 2);
    store_be(hd + 78, static_cast<uint64_t>(data.count()), 8);
    store_be(hd + 86, block, 4);
    std::memcpy(hd + 256, file_key.data, 64);
    kivo::hidden::derive_confidential_header_key(password, hd, header_key.data);
    kivo::hidden::seal_confidential_header(hd, header_key.data);
    if (fs::file::write(h, hd, block) != block) return false;

    xts_sector_cipher cipher;
    cipher.set_key(file_key.data, true);
    cipher.set_data_unit_size(block);
    hash::crc32 crc;
    uint64_t index = 0;
    uint8_t tweak[16];
    const uint8_t* p = data.data();
    int32_t left = data.count();
    auto emit = [&]() {
      kivo::hidden::store_be(tweak + 8, index++, 8);
      std::memset(tweak, 0, 8);
      cipher.encrypt(buffer.data, tweak);
      return fs::file::write(h, buffer.data, block) == block;
    };
    while (left >= block) {
      std::memcpy(buffer.data, p, block);
      crc.put(array_const_ref<uint8_t>(buffer.data, block));
      if (!emit()) return false;
      p += block;
      left -= block;
    }
    if (block - left < 4) {
      std::memset(buffer.data, 0, block);
      std::memcpy(buffer.data, p, static_cast<size_t>(left));
      crc.put(array_const_ref<uint8_t>(buffer.data, block));
      if (!emit()) return false;
      left = 0;
    }
    std::memset(buffer.data, 0, block);
    std::memcpy(buffer.data, p, static_cast<size_t>(left));
    crc.put(array_const_ref<uint8_t>(buffer.data, block - 4));
    store_be(buffer.data + block - 4, crc.finish(), 4);
    const bool ok = emit();
    secure_wipe(tweak, sizeof(tweak));
    return ok && finish_write(h);
  } catch (const exception&) {
    return false;
  }
}

bool read_confidential(c_wstring_const_ref path, array_const_ref<uint8_t> password, array<uint8_t>& out) {
  bool ok = false;
  wiped_block header(512), header_key(64);
  uint8_t* hd = header.data;
  fs::file::handle h = fs::file::try_open(path, mode_read_shared);
  if (h.valid()) {
    try {
      do {
        if (fs::file::read(h, hd, 512) != 512) break;
        kivo::hidden::derive_confidential_header_key(password, hd, header_key.data);
        if (!kivo::hidden::open_confidential_header(hd, header_key.data)) break;
        if (std::memcmp(hd + 64, magic, magic_length) != 0 || load_be(hd + 76, 2) != 1) break;
        const int64_t length = static_cast<int64_t>(load_be(hd + 78, 8));
        const int64_t block = static_cast<int32_t>(load_be(hd + 86, 4));
        if (length < 0 || block < 16) break;
        if (length > INT64_MAX - (block + 3)) break;
        const int64_t blocks = (length + block + 3) / block;
        if (blocks > 0x7FFFFFFF / block || blocks * block >= 0x7FFFFFFF) break;
        const int32_t body = static_cast<int32_t>(blocks * block);
        // A damaged or forged header may declare up to 2 GiB: the body must
        // be in the file before that much memory is taken for it.
        if (fs::file::size(h) - 512 < body) break;
        out.resize(body);
        if (fs::file::read(h, out.data(), body) != body) break;
        xts_sector_cipher cipher;
        cipher.set_key(hd + 256, false);
        cipher.set_data_unit_size(static_cast<int32_t>(block));
        uint8_t tweak[16];
        for (int64_t k = 0; k < blocks; ++k) {
          xts_tweak_be(tweak, static_cast<uint64_t>(k));
          cipher.decrypt(out.data() + k * block, tweak);
        }
        hash::crc32 crc;
        crc.put(array_const_ref<uint8_t>(out.data(), body - 4));
        if (crc.finish() != static_cast<uint32_t>(load_be(out.data() + body - 4, 4))) break;
        out.resize(static_cast<int32_t>(length));
        ok = true;
      } while (false);
    } catch (const exception&) {
      ok = false;
    }
    fs::file::close(h);
  }
  if (!ok) out.clear();
  return ok;
}

}  // namespace kivo::file_contents
