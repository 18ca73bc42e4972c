#include "kivo_protected_memory.h"

#include <cstring>
#include <new>

#include "kivo_array.h"
#include "kivo_critical_section.h"
#include "kivo_exception.h"
#include "kivo_hash_sha.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"

namespace kivo {

namespace hidden {

struct protected_memory_guard {
  kivo::critical_section lock;
  int32_t lock_count = 1;
  uint8_t key[16] = {};
  uint8_t counter[16] = {};
};

namespace {

// Every guard's key is masked while it is registered here.
class guard_registry {
 public:
  static constexpr int32_t block_bytes = 0x20000;
  static constexpr int32_t mask_offset = 0x9A40;  // 256 bytes hashed for the mask

  static guard_registry& instance() {
    static guard_registry registry;
    return registry;
  }

  void add(protected_memory_guard* g) {
    critical_section_lock hold(lock_);
    int32_t slot = -1;
    for (int32_t i = slots_.size() - 1; i >= 0; --i) {
      if (!slots_[i]) {
        slot = i;
        break;
      }
    }
    if (slot < 0) slots_.push_back(g);
    else slots_[slot] = g;
    apply_mask(g->key);
  }

  void remove(protected_memory_guard* g, bool unmask) {
    critical_section_lock hold(lock_);
    for (int32_t i = slots_.size() - 1; i >= 0; --i) {
      if (slots_[i] == g) {
        slots_[i] = nullptr;
        break;
      }
    }
    if (unmask) apply_mask(g->key);
  }

  ~guard_registry() {
    secure_wipe(block_, sizeof(block_));
    if (slots_.size()) secure_wipe(slots_.data(), sizeof(void*) * size_t(slots_.size()));
  }

 private:
  guard_registry() { random::fortuna::generate(array_ref<uint8_t>(block_, block_bytes)); }

  void apply_mask(uint8_t* key) {
    uint8_t digest[64];
    hasher_.reset();
    hasher_.put(array_const_ref<uint8_t>(block_ + mask_offset, 256));
    hasher_.finish_into(digest);
    for (int i = 0; i < 16; ++i) key[i] ^= digest[i];
    secure_wipe(digest, sizeof(digest));
  }

  kivo::critical_section lock_;
  array<protected_memory_guard*> slots_;
  hash::sha512::computer_optimized hasher_;
  uint8_t block_[block_bytes];
};

// One protect or unprotect step under the guard's lock: unmask the key,
// expand it, mask it again, then run the counter over the range.
void transform_range(protected_memory_guard* g, array_ref<uint8_t> range, bool advance_counter) {
  guard_registry& registry = guard_registry::instance();
  registry.remove(g, true);
  encrypting_serializer_common state{array_const_ref<uint8_t>(g->key, 16)};
  registry.add(g);
  state.load_counter(g->counter);
  state.transform(range);
  if (advance_counter) std::memcpy(g->counter, state.counter(), 16);
}

}  // namespace

encrypting_serializer_common::encrypting_serializer_common(array_const_ref<uint8_t> key) noexcept {
  std::memset(counter_, 0, sizeof(counter_));
  std::memset(keystream_, 0, sizeof(keystream_));
  cipher_.set_encryption_key(key);
}

encrypting_serializer_common::encrypting_serializer_common(encrypting_serializer_common&& o) noexcept
    : read_position_(o.read_position_), left_(o.left_), cipher_(o.cipher_) {
  std::memcpy(counter_, o.counter_, 16);
  std::memcpy(keystream_, o.keystream_, 16);
}

encrypting_serializer_common::~encrypting_serializer_common() {
  secure_wipe(counter_, sizeof(counter_));
  secure_wipe(keystream_, sizeof(keystream_));
}

void encrypting_serializer_common::load_counter(const uint8_t* counter) noexcept {
  std::memcpy(counter_, counter, 16);
  left_ = 0;
}

void encrypting_serializer_common::transform(array_ref<uint8_t> bytes) noexcept {
  uint8_t* p = bytes.data();
  const int32_t count = bytes.count();
  for (int32_t i = 0; i < count; ++i) {
    if (left_ == 0 && count - i >= 16) {
      // Whole blocks on a block boundary go through the cipher's counter
      // loop and are used up entirely, so nothing is left over for the next
      // call.
      const int32_t whole = (count - i) / 16 * 16;
      cipher_.counter_mode_xor(counter_, p + i, size_t(whole));
      i += whole - 1;
      continue;
    }
    if (left_ == 0) {
      std::memcpy(keystream_, counter_, 16);
      cipher_.encrypt_block(keystream_);
      for (int k = 15; k >= 0; --k)
        if (++counter_[k] != 0) break;
      read_position_ = 0;
      left_ = 16;
    }
    p[i] ^= keystream_[read_position_++];
    --left_;
  }
}

void encrypting_serializer_common::sync(int64_t position) noexcept {
  std::memset(counter_, 0, 8);
  uint64_t block = static_cast<uint64_t>(position) / 16;
  for (int k = 15; k >= 8; --k) {
    counter_[k] = static_cast<uint8_t>(block);
    block >>= 8;
  }
  left_ = 0;
  uint8_t discard[16] = {};
  transform(array_ref<uint8_t>(discard, static_cast<int32_t>(position % 16)));
}

// ---------------------------------------------------------------- streams

void crypting_position::start(seekable* inner) {
  position_ = inner ? inner->seek_from_current(0) : 0;
  if (position_ != 0) state_.sync(position_);
}

int64_t crypting_position::after_seek(int64_t result) {
  if (result != position_) {
    position_ = result;
    state_.sync(position_);
  }
  return result;
}

crypting_sink::crypting_sink(serializer2 inner, array_const_ref<uint8_t> key)
    : crypting_position(key), inner_(static_cast<serializer2&&>(inner)) {
  start(inner_.as_seekable());
}

// The inner stream goes first; the schedule and counters wipe themselves.
crypting_sink::~crypting_sink() { inner_ = serializer2(); }

int32_t crypting_sink::write(array_const_ref<uint8_t> data) {
  scratch_.resize(data.count());
  if (data.count()) std::memcpy(scratch_.data(), data.data(), static_cast<size_t>(data.count()));
  state_.transform(scratch_.mut());
  const int32_t written = inner_.write(scratch_);
  secure_wipe(scratch_.data(), static_cast<size_t>(scratch_.size()));
  position_ += written > 0 ? written : 0;
  // Bytes not taken are enciphered again when they are offered once more.
  if (written != data.count()) state_.sync(position_);
  return written;
}

crypting_source::crypting_source(deserializer2 inner, array_const_ref<uint8_t> key)
    : crypting_position(key), inner_(static_cast<deserializer2&&>(inner)) {
  start(inner_.as_seekable());
}

crypting_source::~crypting_source() { inner_ = deserializer2(); }

int32_t crypting_source::read(array_ref<uint8_t> buffer) {
  const int32_t n = inner_.read(buffer);
  if (n > 0) {
    position_ += n;
    state_.transform(buffer.sub(0, n));
  }
  return n;
}

}  // namespace hidden

// ------------------------------------------------------- protected memory

protected_memory::protected_memory() {
  auto* g = new hidden::protected_memory_guard();
  try {
    random::fortuna::generate(array_ref<uint8_t>(g->key, 16));
    // Random upper half, zero lower half: the increments run through the
    // lower 64 bits.
    random::fortuna::generate(array_ref<uint8_t>(g->counter, 8));
    hidden::guard_registry::instance().add(g);
  } catch (...) {
    secure_wipe(g->key, 16);
    secure_wipe(g->counter, 16);
    delete g;
    throw;
  }
  guard_ = g;
}

protected_memory::~protected_memory() {
  if (guard_ && guard_ != reinterpret_cast<hidden::protected_memory_guard*>(~uintptr_t(0))) {
    hidden::guard_registry::instance().remove(guard_, false);
    secure_wipe(guard_->key, 16);
    secure_wipe(guard_->counter, 16);
    delete guard_;
  }
  guard_ = reinterpret_cast<hidden::protected_memory_guard*>(~uintptr_t(0));
}

void protected_memory::swap(protected_memory& other) noexcept {
  hidden::protected_memory_guard* g = guard_;
  guard_ = other.guard_;
  other.guard_ = g;
}

void protected_memory::unprotect(array_ref<uint8_t> range) {
  critical_section_lock hold(guard_->lock);
  if (guard_->lock_count++ > 0) return;
  hidden::transform_range(guard_, range, true);
}

void protected_memory::protect(array_ref<uint8_t> range) {
  critical_section_lock hold(guard_->lock);
  if (--guard_->lock_count > 0) return;
  hidden::transform_range(guard_, range, false);
}

random_key::~random_key() {
  secure_wipe(bytes, sizeof(bytes));
  size = 0x7FFFFFFF;
}

bool is_valid_key_size(int32_t key_size) noexcept { return key_size == 16 || key_size == 24 || key_size == 32; }

random_key make_random_key(int32_t key_size) {
  raise_if(!is_valid_key_size(key_size), "!is_valid_key_size(key_size)", KIVO_HERE);
  random_key key;
  key.size = key_size;
  random::fortuna::generate(array_ref<uint8_t>(key.bytes, key_size));
  return key;
}

}  // namespace kivo
