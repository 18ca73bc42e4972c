#pragma once
// kivo::array<T>: the owning growable array (pointer, signed 32-bit size and
// capacity), and kivo::array_map<K, V, C>: a map kept as a sorted array.
//
// Growth: to c + max(min(c / 2, L - c), needed), at least 4 slots, where the
// element-count limit L = 0x7FFFFFFF / sizeof(T); beyond L the general
// exception "Requested capacity too large" is raised and the array is
// unchanged. Every storage block is zero-filled over its whole capacity
// before it is freed; a destroyed array is poisoned.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"
#include "kivo_memory.h"
#include "kivo_string.h"

namespace kivo {

namespace hidden {
// The capacity after growing an array of c elements (limit `limit`) by at
// least `needed` elements; raises the capacity error when it cannot grow.
int32_t grown_capacity(int32_t c, int32_t limit, int32_t needed);
// Raises the capacity error at the array module's location.
[[noreturn]] void raise_array_capacity_error();

inline void keep_stores(const void* p) noexcept { asm volatile("" : : "r"(p) : "memory"); }
}  // namespace hidden

template <class T, int Reserved>
class array {
  static_assert(alignof(T) <= 16, "over-aligned elements are not supported");
  static constexpr bool plain = std::is_trivially_copyable_v<T>;

 public:
  using value_type = T;
  static constexpr int32_t limit = static_cast<int32_t>(0x7FFFFFFFu / sizeof(T));

  array() noexcept = default;
  array(const array& o) { assign_copy_exact(o.ref()); }
  array(array&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  array(std::initializer_list<T> items) { assign_copy_exact(array_const_ref<T>(items.begin(), static_cast<int32_t>(items.size()))); }
  explicit array(array_const_ref<T> items) { assign_copy_exact(items); }
  ~array() {
    while (size_ > 0) {
      --size_;
      data_[size_].~T();
    }
    if (data_) hidden::wipe_and_free(data_, static_cast<size_t>(capacity_) * sizeof(T));
    data_ = reinterpret_cast<T*>(~uintptr_t(0));
    size_ = 0x7FFFFFFF;
    capacity_ = 0x3FFFFFFF;
    hidden::keep_stores(this);
  }

  array& operator=(const array& o) {
    if (this != &o) assign(o.ref());
    return *this;
  }
  array& operator=(array&& o) noexcept {
    if (this != &o) {
      release_storage(data_, size_, capacity_);
      data_ = o.data_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      o.data_ = nullptr;
      o.size_ = o.capacity_ = 0;
    }
    return *this;
  }

  // Access.
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  int32_t size() const noexcept { return size_; }
  int32_t count() const noexcept { return size_; }
  int32_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](int32_t i) noexcept { return data_[i]; }
  const T& operator[](int32_t i) const noexcept { return data_[i]; }
  T& front() noexcept { return data_[0]; }
  const T& front() const noexcept { return data_[0]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }
  array_const_ref<T> ref() const noexcept { return array_const_ref<T>(data_, size_); }
  operator array_const_ref<T>() const noexcept { return ref(); }
  array_ref<T> mut() noexcept { return array_ref<T>(data_, size_); }

  // Appending and inserting.
  T& push_back(const T& v) { return emplace_back(v); }
  T& push_back(T&& v) { return emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... args) {
    if (size_ < capacity_) {
      new (data_ + size_) T(std::forward<A>(args)...);
      return data_[size_++];
    }
    return grow_and_emplace(size_, std::forward<A>(args)...);
  }
  T& insert(int32_t pos, T value) {
    if (size_ == capacity_) return grow_and_emplace(pos, std::move(value));
    if (pos == size_) {
      new (data_ + size_) T(std::move(value));
      return data_[size_++];
    }
    new (data_ + size_) T(std::move(data_[size_ - 1]));
    for (int32_t i = size_ - 1; i > pos; --i) data_[i] = std::move(data_[i - 1]);
    data_[pos] = std::move(value);
    ++size_;
    return data_[pos];
  }
  // Copies a range to the end; the range may lie inside the array.
  array& append(array_const_ref<T> items) {
    const int32_t n = items.count();
    if (n == 0) return *this;
    if (n > capacity_ - size_) {
      const T* src = items.data();
      if (inside(src)) {
        const int32_t offset = static_cast<int32_t>(src - data_);
        reallocate(hidden::grown_capacity(size_, limit, n));
        src = data_ + offset;
      } else {
        reallocate(hidden::grown_capacity(size_, limit, n));
      }
      copy_construct(data_ + size_, src, n);
    } else {
      copy_construct(data_ + size_, items.data(), n);
    }
    size_ += n;
    return *this;
  }
  // Appends the view and consumes it (its count becomes zero).
  array& append_consume(array_const_ref<T>& items) {
    append(items);
    items = array_const_ref<T>(items.data() + items.count(), 0);
    return *this;
  }
  array& append(const T& v)
    requires(sizeof(T) == 1 && plain)
  {
    push_back(v);
    return *this;
  }
  array& append_u32_le(uint32_t v)
    requires(sizeof(T) == 1 && plain)
  {
    return append_le(v, 4);
  }
  array& append_u64_le(uint64_t v)
    requires(sizeof(T) == 1 && plain)
  {
    return append_le(v, 8);
  }
  // Empties the byte array in place for reuse: nothing is freed, the
  // storage stays for the next bytes.
  array& reset() noexcept
    requires(sizeof(T) == 1 && plain)
  {
    size_ = 0;
    return *this;
  }

  // Replaces the contents by a copy of the range (which may lie inside the
  // array). Reuses the storage when it is large enough, else allocates exactly.
  array& assign(array_const_ref<T> items) {
    const int32_t n = items.count();
    if (n <= capacity_) {
      const T* src = items.data();
      if (inside(src) || src == data_) {
        // Our own elements: shift them to the front and drop the rest.
        const int32_t offset = static_cast<int32_t>(src - data_);
        for (int32_t i = 0; i < n; ++i)
          if (offset) data_[i] = std::move(data_[offset + i]);
        truncate(n);
        return *this;
      }
      const int32_t common = n < size_ ? n : size_;
      for (int32_t i = 0; i < common; ++i) data_[i] = src[i];
      truncate(n);
      if (n > size_) {
        copy_construct(data_ + size_, src + size_, n - size_);
        size_ = n;
      }
      return *this;
    }
    array fresh;
    fresh.assign_copy_exact(items);
    *this = std::move(fresh);
    return *this;
  }

  // Removing.
  void erase(int32_t pos, int32_t count = 1) {
    pos = hidden::clamp_pos(pos, size_);
    count = hidden::clamp_count(count, pos, size_);
    if (count == 0) return;
    for (int32_t i = pos; i + count < size_; ++i) data_[i] = std::move(data_[i + count]);
    truncate(size_ - count);
  }
  void pop_back() { truncate(size_ - 1); }
  void clear() noexcept { truncate(0); }

  // Size changes. reserve allocates exactly the requested capacity when it
  // exceeds the current one; resize shrinks by destroying the tail and grows
  // (exactly, when the capacity is short) with value-initialised elements.
  void reserve(int32_t n) {
    if (n <= capacity_) return;
    if (n > limit) hidden::raise_array_capacity_error();
    reallocate(n);
  }
  void resize(int32_t n) {
    if (n < 0) n = 0;
    if (n <= size_) return truncate(n);
    reserve(n);
    if constexpr (std::is_scalar_v<T> && !std::is_member_pointer_v<T>) {
      // Value-initialised numbers and pointers are all-zero bytes: one fill.
      std::memset(static_cast<void*>(data_ + size_), 0, sizeof(T) * static_cast<size_t>(n - size_));
      size_ = n;
    } else {
      for (; size_ < n; ++size_) new (data_ + size_) T();
    }
  }
  // Byte arrays: grows the size by n bytes that keep whatever the storage
  // held (nothing is written into them), for a writer that fills them at
  // once, such as a read into the end that then cuts the size back to what
  // it got. Short storage grows exactly, as for resize. Returns where the
  // new bytes start.
  T* extend_unfilled(int32_t n)
    requires(sizeof(T) == 1 && plain)
  {
    const int32_t before = size_;
    if (n <= 0) return data_ + before;
    if (n > limit - before) hidden::raise_array_capacity_error();
    reserve(before + n);
    size_ = before + n;
    return data_ + before;
  }
  void resize(int32_t n, const T& fill) {
    if (n < 0) n = 0;
    if (n <= size_) return truncate(n);
    if (n > capacity_) {
      const T copy(fill);  // fill may be an element
      reserve(n);
      for (; size_ < n; ++size_) new (data_ + size_) T(copy);
      return;
    }
    for (; size_ < n; ++size_) new (data_ + size_) T(fill);
  }

  // Plain values: the range (pos, remove) is replaced by n copies of value.
  array& replace(int32_t pos, int32_t remove, const T& value, int32_t n)
    requires plain
  {
    pos = hidden::clamp_pos(pos, size_);
    remove = hidden::clamp_count(remove, pos, size_);
    if (n < 0) n = 0;
    const T v = value;
    const int32_t tail = size_ - pos - remove;
    if (n > remove && n - remove > capacity_ - size_) reallocate(hidden::grown_capacity(size_, limit, n - remove));
    if (tail > 0) std::memmove(static_cast<void*>(data_ + pos + n), data_ + pos + remove, sizeof(T) * static_cast<size_t>(tail));
    for (int32_t i = 0; i < n; ++i) data_[pos + i] = v;
    size_ += n - remove;
    return *this;
  }

  // Assigns `count` elements from position `from` to position `to` one by
  // one (move or copy assignment), in the order that keeps overlapping ranges
  // intact; the count is limited by the elements available at the source and
  // the room at the destination.
  void move_range(int32_t to, int32_t from, int32_t count) { transfer_range<true>(to, from, count); }
  void copy_range(int32_t to, int32_t from, int32_t count) { transfer_range<false>(to, from, count); }

  void swap(array& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }

  friend bool operator==(const array& a, const array& b) noexcept { return a.ref() == b.ref(); }
  friend bool operator==(const array& a, array_const_ref<T> b) noexcept { return a.ref() == b; }

 private:
  bool inside(const T* p) const noexcept {
    const auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(data_);
    return data_ && a >= b && a < b + sizeof(T) * static_cast<size_t>(size_);
  }
  static void copy_construct(T* to, const T* from, int32_t n) {
    if constexpr (plain) {
      if (n > 0) std::memmove(static_cast<void*>(to), from, sizeof(T) * static_cast<size_t>(n));
    } else {
      for (int32_t i = 0; i < n; ++i) new (to + i) T(from[i]);
    }
  }
  static void move_construct(T* to, T* from, int32_t n) noexcept {
    if constexpr (plain) {
      if (n > 0) std::memcpy(static_cast<void*>(to), from, sizeof(T) * static_cast<size_t>(n));
    } else {
      for (int32_t i = 0; i < n; ++i) new (to + i) T(std::move(from[i]));
    }
  }
  static void release_storage(T* d, int32_t live, int32_t cap) noexcept {
    if (!d) return;
    while (live > 0) d[--live].~T();
    hidden::wipe_and_free(d, static_cast<size_t>(cap) * sizeof(T));
  }
  static T* allocate_slots(int32_t cap) { return static_cast<T*>(hidden::allocate(static_cast<size_t>(cap) * sizeof(T))); }

  void truncate(int32_t n) noexcept {
    while (size_ > n) data_[--size_].~T();
  }
  void assign_copy_exact(array_const_ref<T> items) {
    const int32_t n = items.count();
    if (n == 0) return;
    data_ = allocate_slots(n);
    capacity_ = n;
    copy_construct(data_, items.data(), n);
    size_ = n;
  }
  void reallocate(int32_t cap) {
    T* fresh = allocate_slots(cap);
    move_construct(fresh, data_, size_);
    release_storage(data_, size_, capacity_);
    data_ = fresh;
    capacity_ = cap;
  }
  template <class... A>
  T& grow_and_emplace(int32_t pos, A&&... args) {
    const int32_t cap = hidden::grown_capacity(size_, limit, 1);
    T* fresh = allocate_slots(cap);
    // Built first, while an argument that refers to an old element is valid.
    try {
      new (fresh + pos) T(std::forward<A>(args)...);
    } catch (...) {
      hidden::wipe_and_free(fresh, static_cast<size_t>(cap) * sizeof(T));
      throw;
    }
    move_construct(fresh, data_, pos);
    move_construct(fresh + pos + 1, data_ + pos, size_ - pos);
    release_storage(data_, size_, capacity_);
    data_ = fresh;
    capacity_ = cap;
    ++size_;
    return data_[pos];
  }
  array& append_le(uint64_t v, int n) {
    const int32_t at = size_;
    replace(size_, 0, T(0), n);
    for (int i = 0; i < n; ++i) data_[at + i] = static_cast<T>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  template <bool Move>
  void transfer_range(int32_t to, int32_t from, int32_t count) {
    if (to == from || count <= 0) return;
    to = hidden::clamp_pos(to, size_);
    from = hidden::clamp_pos(from, size_);
    int32_t n = count;
    if (n > size_ - from) n = size_ - from;
    if (n > size_ - to) n = size_ - to;
    auto step = [&](int32_t i) {
      if constexpr (Move)
        data_[to + i] = std::move(data_[from + i]);
      else
        data_[to + i] = data_[from + i];
    };
    if (to < from)
      for (int32_t i = 0; i < n; ++i) step(i);
    else
      for (int32_t i = n - 1; i >= 0; --i) step(i);
  }

  T* data_ = nullptr;
  int32_t size_ = 0;
  int32_t capacity_ = 0;
};

// Three-way key order of sorted tables: texts by unsigned bytes then length,
// arrays of 32-bit words likewise, other keys by operator<.
struct default_compare_functor {
  template <class A, class B>
  int operator()(const A& a, const B& b) const noexcept {
    if constexpr (std::is_convertible_v<const A&, string_ref> && std::is_convertible_v<const B&, string_ref>)
      return string_ref::compare(string_ref(a), string_ref(b));
    else if constexpr (std::is_convertible_v<const A&, wstring_ref> && std::is_convertible_v<const B&, wstring_ref>)
      return wstring_ref::compare(wstring_ref(a), wstring_ref(b));
    else if constexpr (std::is_convertible_v<const A&, array_const_ref<uint32_t>> &&
                       std::is_convertible_v<const B&, array_const_ref<uint32_t>>)
      return array_const_ref<uint32_t>::compare(a, b);
    else
      return a < b ? -1 : (b < a ? 1 : 0);
  }
};

namespace hidden {
// Binary search over a sorted range: the index of the first element whose
// key (key_of(element)) is not less than v; each step halves the range.
template <class C, class E, class Q, class KeyOf>
int32_t sorted_lower_bound(array_const_ref<E> items, const Q& v, KeyOf key_of) {
  int32_t lo = 0, n = items.count();
  while (n > 0) {
    const int32_t half = n / 2, mid = lo + half;
    if (C()(key_of(items[mid]), v) < 0) {
      lo = mid + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}
}  // namespace hidden

template <class K, class V>
struct map_entry {
  K key;
  V value;
};

template <class K, class V, class C = default_compare_functor>
class array_map {
 public:
  using entry = map_entry<K, V>;

  // A map of a constant list of pairs; a later pair with the key of an
  // earlier one replaces its value.
  static array_map fromPairs(array_const_ref<entry> pairs) {
    array_map m;
    m.entries_.reserve(pairs.count());
    for (const entry& p : pairs) m.insert_or_assign(p.key, p.value);
    return m;
  }
  static array_map fromPairs(std::initializer_list<entry> pairs) {
    return fromPairs(array_const_ref<entry>(pairs.begin(), static_cast<int32_t>(pairs.size())));
  }

  int32_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  entry* begin() noexcept { return entries_.begin(); }
  entry* end() noexcept { return entries_.end(); }
  const entry* begin() const noexcept { return entries_.begin(); }
  const entry* end() const noexcept { return entries_.end(); }
  entry& at_index(int32_t i) noexcept { return entries_[i]; }
  const entry& at_index(int32_t i) const noexcept { return entries_[i]; }
  const array<entry>& entries() const noexcept { return entries_; }

  // Index of the first entry whose key is not less than `key`.
  template <class Q>
  int32_t lower_bound(const Q& key) const {
    return hidden::sorted_lower_bound<C>(entries_.ref(), key, [](const entry& e) -> const K& { return e.key; });
  }
  template <class Q>
  V* find(const Q& key) {
    const int32_t i = lower_bound(key);
    return i < entries_.size() && C()(entries_[i].key, key) == 0 ? &entries_[i].value : nullptr;
  }
  template <class Q>
  const V* find(const Q& key) const {
    return const_cast<array_map*>(this)->find(key);
  }
  template <class Q>
  bool contains(const Q& key) const {
    return find(key) != nullptr;
  }

  // Assigns the value of an equal key, or inserts a copy of key and value at
  // the key's sorted place.
  V& insert_or_assign(const K& key, const V& value) {
    const int32_t i = lower_bound(key);
    if (i < entries_.size() && C()(entries_[i].key, key) == 0) return entries_[i].value = value;
    return entries_.insert(i, entry{key, value}).value;
  }
  V& insert_or_assign(const K& key, V&& value) {
    const int32_t i = lower_bound(key);
    if (i < entries_.size() && C()(entries_[i].key, key) == 0) return entries_[i].value = std::move(value);
    return entries_.insert(i, entry{key, std::move(value)}).value;
  }
  // Takes key and value; a key greater than the last one (keys read in
  // order) is appended without a search.
  V& insert_or_assign(K&& key, V&& value) {
    const int32_t n = entries_.size();
    if (n == 0 || C()(entries_[n - 1].key, key) < 0) return entries_.push_back(entry{std::move(key), std::move(value)}).value;
    const int32_t i = lower_bound(key);
    if (i < n && C()(entries_[i].key, key) == 0) return entries_[i].value = std::move(value);
    return entries_.insert(i, entry{std::move(key), std::move(value)}).value;
  }
  // The value under the key, inserted with a default value when absent.
  V& operator[](const K& key) {
    const int32_t i = lower_bound(key);
    if (i < entries_.size() && C()(entries_[i].key, key) == 0) return entries_[i].value;
    return entries_.insert(i, entry{key, V()}).value;
  }
  template <class Q>
  bool erase(const Q& key) {
    const int32_t i = lower_bound(key);
    if (i >= entries_.size() || C()(entries_[i].key, key) != 0) return false;
    entries_.erase(i);
    return true;
  }
  void clear() noexcept { entries_.clear(); }
  void swap(array_map& o) noexcept { entries_.swap(o.entries_); }

 private:
  array<entry> entries_;
};

// A set kept as a sorted array of distinct values.
template <class T, class C = default_compare_functor>
class array_set {
 public:
  int32_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const T* begin() const noexcept { return items_.begin(); }
  const T* end() const noexcept { return items_.end(); }
  const T& operator[](int32_t i) const noexcept { return items_[i]; }
  array_const_ref<T> ref() const noexcept { return items_.ref(); }

  template <class Q>
  int32_t lower_bound(const Q& v) const {
    return hidden::sorted_lower_bound<C>(items_.ref(), v, [](const T& e) -> const T& { return e; });
  }
  template <class Q>
  bool contains(const Q& v) const {
    const int32_t i = lower_bound(v);
    return i < items_.size() && C()(items_[i], v) == 0;
  }
  // False when an equal value is already present.
  bool insert(const T& v) {
    const int32_t i = lower_bound(v);
    if (i < items_.size() && C()(items_[i], v) == 0) return false;
    items_.insert(i, v);
    return true;
  }
  template <class Q>
  bool erase(const Q& v) {
    const int32_t i = lower_bound(v);
    if (i >= items_.size() || C()(items_[i], v) != 0) return false;
    items_.erase(i);
    return true;
  }
  void clear() noexcept { items_.clear(); }

 private:
  array<T> items_;
};

// An array of owned (polymorphic) objects.
template <class T>
using auto_ptr_array = array<auto_ptr<T>>;

// Text-to-text table sorted by key.
class string_map : public array_map<string, string> {
 public:
  string& set(const string& key, const string& value) { return insert_or_assign(key, value); }
};

// A settings value: a few short texts under text keys, in key order (a later
// set of a key replaces the earlier value).
class small_string_map : public string_map {};

}  // namespace kivo
