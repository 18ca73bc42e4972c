#include "kivo_stable_string.h"

#include <cstring>

#include "kivo_critical_section.h"
#include "kivo_hash_lookup3.h"
#include "kivo_memory.h"

namespace kivo {
namespace hidden {

namespace {

// Count word, length word 0, then room for a NUL of either width.
struct alignas(8) empty_block_layout {
  stable_header header;
  char16_t nul[4];
};
constexpr empty_block_layout empty_block_value = {{0, 0}, {0, 0, 0, 0}};

stable_header* header_of(const void* chars) noexcept {
  return reinterpret_cast<stable_header*>(const_cast<char*>(static_cast<const char*>(chars)) - sizeof(stable_header));
}

size_t block_bytes(int32_t length, int32_t char_size) noexcept {
  return sizeof(stable_header) + (size_t(length) + 1) * size_t(char_size);
}

constexpr int bucket_count = 512;
constexpr int slots_per_bucket = 8;

template <class Ch>
class pool {
 public:
  using view_type = array_const_ref<Ch>;

  ~pool() {
    for (int b = bucket_count - 1; b >= 0; --b) {
      bucket& bk = buckets_[b];
      critical_section_lock lock(bk.lock);
      for (int i = bk.count - 1; i >= 0; --i) {
        stable_release(bk.slots[i], int32_t(sizeof(Ch)));
        bk.slots[i] = nullptr;
      }
      bk.count = 0;
    }
  }

  static int bucket_of(view_type text) noexcept {
    const array_const_ref<uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.count() * int32_t(sizeof(Ch)));
    return int(hash::lookup3(bytes, 0) & (bucket_count - 1));
  }

  // A pooled block equal to the text with one reference added, or nullptr.
  const Ch* find(int b, view_type text) noexcept {
    bucket& bk = buckets_[b];
    critical_section_lock lock(bk.lock);
    const size_t bytes = size_t(text.count()) * sizeof(Ch);
    for (int i = 0; i < bk.count; ++i) {
      const Ch* chars = bk.slots[i];
      if (header_of(chars)->length != text.count() || std::memcmp(chars, text.data(), bytes) != 0) continue;
      // A hit moves halfway to the front; the entries it passes move up.
      const int to = i / 2;
      for (int j = i; j > to; --j) bk.slots[j] = bk.slots[j - 1];
      bk.slots[to] = chars;
      stable_add_ref(chars);
      return chars;
    }
    return nullptr;
  }

  // Registers a block (which holds the caller's reference) and adds the
  // pool's own reference. A full bucket gives up its last entry.
  void add(int b, const Ch* chars) noexcept {
    bucket& bk = buckets_[b];
    critical_section_lock lock(bk.lock);
    if (bk.count == slots_per_bucket) {
      stable_release(bk.slots[slots_per_bucket - 1], int32_t(sizeof(Ch)));
      bk.slots[slots_per_bucket - 1] = chars;
    } else {
      bk.slots[bk.count++] = chars;
    }
    stable_add_ref(chars);
  }

  // Test access: the entry in a slot (nullptr when empty).
  const Ch* slot(int b, int i) noexcept {
    bucket& bk = buckets_[b];
    critical_section_lock lock(bk.lock);
    return i < bk.count ? bk.slots[i] : nullptr;
  }

 private:
  // A bucket per cache line pair, so that threads on neighbouring buckets
  // do not contend for one line.
  struct alignas(64) bucket {
    critical_section lock;
    int32_t count = 0;
    const Ch* slots[slots_per_bucket] = {};
  };
  bucket buckets_[bucket_count];
};

template <class Ch>
pool<Ch>& pool_of() {
  static pool<Ch> instance;  // created on first use, thread-safe
  return instance;
}

template <class Ch>
const Ch* new_block(array_const_ref<Ch> text) {
  auto* h = static_cast<stable_header*>(allocate(block_bytes(text.count(), int32_t(sizeof(Ch)))));
  h->count = 1;
  h->length = text.count();
  Ch* chars = reinterpret_cast<Ch*>(h + 1);
  std::memcpy(chars, text.data(), size_t(text.count()) * sizeof(Ch));
  chars[text.count()] = Ch(0);
  return chars;
}

}  // namespace

const void* empty_stable_chars() noexcept { return empty_block_value.nul; }

void stable_add_ref(const void* chars) noexcept { __atomic_add_fetch(&header_of(chars)->count, 1, __ATOMIC_RELAXED); }

void stable_release(const void* chars, int32_t char_size) noexcept {
  stable_header* h = header_of(chars);
  if (__atomic_sub_fetch(&h->count, 1, __ATOMIC_ACQ_REL) == 0) wipe_and_free(h, block_bytes(h->length, char_size));
}

// The string pool's access to string internals and to stable strings.
struct string_access {
  template <class Ch>
  static basic_stable_string<Ch> adopt(const Ch* chars) noexcept {
    return basic_stable_string<Ch>(chars, typename basic_stable_string<Ch>::adopt_tag());
  }

  template <class Ch>
  static basic_stable_string<Ch> intern_view(array_const_ref<Ch> text) {
    if (text.empty()) return basic_stable_string<Ch>();
    pool<Ch>& p = pool_of<Ch>();
    const int b = pool<Ch>::bucket_of(text);
    if (const Ch* hit = p.find(b, text)) return adopt(hit);
    const Ch* chars = new_block(text);
    p.add(b, chars);
    return adopt(chars);
  }

  template <class Ch, class S>
  static basic_stable_string<Ch> intern_string(string_base<Ch, S>& s) {
    if (s.empty()) return basic_stable_string<Ch>();
    if (s.is_inline()) return intern_view(s.ref());
    pool<Ch>& p = pool_of<Ch>();
    const int b = pool<Ch>::bucket_of(s.ref());
    if (const Ch* hit = p.find(b, s.ref())) return adopt(hit);
    // Adopt the heap block: its header takes count 1 and the length. The
    // capacity behind the text is wiped now, since the block is freed later
    // by its length alone.
    Ch* chars = s.data_;
    const int32_t length = s.length_, capacity = s.capacity_;
    if (capacity > length) secure_wipe(chars + length + 1, size_t(capacity - length) * sizeof(Ch));
    stable_header* h = header_of(chars);
    h->count = 1;
    h->length = length;
    s.set_inline_empty();
    p.add(b, chars);
    return adopt(static_cast<const Ch*>(chars));
  }

  template <class Ch>
  static const Ch* pool_slot(int bucket, int slot) noexcept {
    return pool_of<Ch>().slot(bucket, slot);
  }
  template <class Ch>
  static int pool_bucket(array_const_ref<Ch> text) noexcept {
    return pool<Ch>::bucket_of(text);
  }
};

// Test access to the pool's buckets.
const char* stable_pool_slot(int bucket, int slot) noexcept { return string_access::pool_slot<char>(bucket, slot); }
int stable_pool_bucket(string_ref text) noexcept { return string_access::pool_bucket(text); }

}  // namespace hidden

stable_string intern(string_ref text) { return hidden::string_access::intern_view(text); }
stable_wstring intern(wstring_ref text) { return hidden::string_access::intern_view(text); }
stable_string intern(string& text) { return hidden::string_access::intern_string(text); }
stable_wstring intern(wstring& text) { return hidden::string_access::intern_string(text); }

}  // namespace kivo
