#pragma once
// Non-owning views: array_const_ref<T> (read-only) and array_ref<T> (mutable),
// a pointer and a signed 32-bit count, passed by value. A view's pointer is
// never null: a null pointer given to a constructor becomes the empty literal.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "kivo_location.h"

namespace kivo {

namespace hidden {
// Zero-filled, NUL-terminated storage that every empty view points at.
alignas(16) extern const unsigned char empty_block[16];

template <class T>
inline const T* empty_data() {
  if constexpr (std::is_same_v<T, char>) return empty_literal;
  else return reinterpret_cast<const T*>(empty_block);
}

template <class T>
inline constexpr bool is_text_char = std::is_same_v<T, char> || std::is_same_v<T, char16_t>;

template <class T>
inline int32_t text_length(const T* s) {
  if constexpr (std::is_same_v<T, char>) return static_cast<int32_t>(std::strlen(s));
  else {
    int32_t n = 0;
    while (s[n]) ++n;
    return n;
  }
}

inline int32_t clamp_pos(int32_t pos, int32_t length) { return pos < 0 ? 0 : (pos > length ? length : pos); }
inline int32_t clamp_count(int32_t count, int32_t pos, int32_t length) {
  const int32_t room = length - pos;
  return count < 0 ? 0 : (count > room ? room : count);
}

// The view of anything with data() and size() over T (kivo::string, std::string, arrays).
template <class R, class T>
concept contiguous_of = requires(const R& r) {
  { r.data() } -> std::convertible_to<const T*>;
  r.size();
};
}  // namespace hidden

// Not-found result of every search.
inline constexpr int32_t npos = 0x7FFFFFFF;

template <class T>
class array_const_ref {
 public:
  using value_type = T;

  array_const_ref() noexcept : data_(hidden::empty_data<T>()), count_(0) {}
  array_const_ref(const T* p, int32_t n) noexcept : data_(p ? p : hidden::empty_data<T>()), count_(p && n > 0 ? n : 0) {}
  array_const_ref(const T* first, const T* last) noexcept : array_const_ref(first, static_cast<int32_t>(last - first)) {}
  // NUL-terminated text (char and char16_t views only).
  array_const_ref(const T* text) noexcept
    requires hidden::is_text_char<T>
      : data_(text ? text : hidden::empty_data<T>()), count_(text ? hidden::text_length(text) : 0) {}
  // A fixed array of elements (not text: a text literal goes through the NUL-terminated form).
  template <size_t N>
    requires(!hidden::is_text_char<T>)
  array_const_ref(const T (&a)[N]) noexcept : data_(a), count_(static_cast<int32_t>(N)) {}
  template <class R>
    requires(hidden::contiguous_of<R, T> && !std::is_same_v<std::remove_cvref_t<R>, array_const_ref>)
  array_const_ref(const R& r) noexcept : array_const_ref(r.data(), static_cast<int32_t>(r.size())) {}

  array_const_ref(const array_const_ref&) noexcept = default;
  array_const_ref& operator=(const array_const_ref&) noexcept = default;
  // Moving hands over pointer and count and leaves the source empty.
  array_const_ref(array_const_ref&& o) noexcept : data_(o.data_), count_(o.count_) { o.clear(); }
  array_const_ref& operator=(array_const_ref&& o) noexcept {
    if (this != &o) {
      data_ = o.data_;
      count_ = o.count_;
      o.clear();
    }
    return *this;
  }

  const T* data() const noexcept { return data_; }
  int32_t count() const noexcept { return count_; }
  int32_t size() const noexcept { return count_; }
  int32_t length() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + count_; }
  const T& operator[](int32_t i) const noexcept { return data_[i]; }
  const T& front() const noexcept { return data_[0]; }
  const T& back() const noexcept { return data_[count_ - 1]; }
  void clear() noexcept {
    data_ = hidden::empty_data<T>();
    count_ = 0;
  }

  // Clamped sub-range (start, count).
  array_const_ref sub(int32_t start, int32_t n = npos) const noexcept {
    start = hidden::clamp_pos(start, count_);
    return array_const_ref(data_ + start, hidden::clamp_count(n, start, count_));
  }
  array_const_ref first(int32_t n) const noexcept { return sub(0, n); }
  array_const_ref last(int32_t n) const noexcept { return sub(count_ - hidden::clamp_pos(n, count_)); }
  array_const_ref skip(int32_t n) const noexcept { return sub(n); }

  int32_t find(const T& v, int32_t start = 0) const noexcept {
    for (int32_t i = hidden::clamp_pos(start, count_); i < count_; ++i)
      if (data_[i] == v) return i;
    return npos;
  }
  int32_t find(array_const_ref needle, int32_t start = 0) const noexcept {
    start = hidden::clamp_pos(start, count_);
    if (needle.count_ > count_) return npos;
    for (int32_t i = start; i <= count_ - needle.count_; ++i) {
      int32_t k = 0;
      while (k < needle.count_ && data_[i + k] == needle.data_[k]) ++k;
      if (k == needle.count_) return i;
    }
    return npos;
  }
  bool contains(const T& v) const noexcept { return find(v) != npos; }
  bool starts_with(array_const_ref p) const noexcept { return p.count_ <= count_ && first(p.count_) == p; }
  bool ends_with(array_const_ref p) const noexcept { return p.count_ <= count_ && last(p.count_) == p; }

  // The view without leading and trailing ASCII white space (text only).
  array_const_ref trim() const noexcept
    requires hidden::is_text_char<T>
  {
    auto ws = [](T c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    int32_t b = 0, e = count_;
    while (b < e && ws(data_[b])) ++b;
    while (e > b && ws(data_[e - 1])) --e;
    return array_const_ref(data_ + b, e - b);
  }

  auto view() const noexcept
    requires hidden::is_text_char<T>
  {
    return std::basic_string_view<T>(data_, static_cast<size_t>(count_));
  }

  // Three-way comparison: the first differing element decides (unsigned for
  // integral elements), then the shorter range orders first. -1, 0 or 1.
  static int compare(array_const_ref a, array_const_ref b) noexcept {
    const int32_t n = a.count_ < b.count_ ? a.count_ : b.count_;
    if constexpr (std::is_integral_v<T>) {
      using U = std::make_unsigned_t<T>;
      if constexpr (sizeof(T) == 1) {
        if (int c = n ? std::memcmp(a.data_, b.data_, static_cast<size_t>(n)) : 0) return c < 0 ? -1 : 1;
      } else {
        for (int32_t i = 0; i < n; ++i) {
          const U x = static_cast<U>(a.data_[i]), y = static_cast<U>(b.data_[i]);
          if (x != y) return x < y ? -1 : 1;
        }
      }
    } else {
      for (int32_t i = 0; i < n; ++i) {
        if (a.data_[i] < b.data_[i]) return -1;
        if (b.data_[i] < a.data_[i]) return 1;
      }
    }
    return a.count_ == b.count_ ? 0 : (a.count_ < b.count_ ? -1 : 1);
  }

  friend bool operator==(array_const_ref a, array_const_ref b) noexcept {
    if (a.count_ != b.count_) return false;
    if constexpr (std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>)
      return a.count_ == 0 || std::memcmp(a.data_, b.data_, sizeof(T) * static_cast<size_t>(a.count_)) == 0;
    else {
      for (int32_t i = 0; i < a.count_; ++i)
        if (!(a.data_[i] == b.data_[i])) return false;
      return true;
    }
  }
  friend bool operator<(array_const_ref a, array_const_ref b) noexcept { return compare(a, b) < 0; }

 private:
  const T* data_;
  int32_t count_;
};

// Mutable view of the same shape.
template <class T>
class array_ref {
 public:
  using value_type = T;

  array_ref() noexcept : data_(nullptr), count_(0) {}
  array_ref(T* p, int32_t n) noexcept : data_(p), count_(p && n > 0 ? n : 0) {}
  template <size_t N>
  array_ref(T (&a)[N]) noexcept : data_(a), count_(static_cast<int32_t>(N)) {}
  template <class R>
    requires requires(R& r) {
      { r.data() } -> std::convertible_to<T*>;
      r.size();
    } && (!std::is_same_v<std::remove_cvref_t<R>, array_ref>)
  array_ref(R& r) noexcept : array_ref(r.data(), static_cast<int32_t>(r.size())) {}

  T* data() const noexcept { return data_; }
  int32_t count() const noexcept { return count_; }
  int32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  T* begin() const noexcept { return data_; }
  T* end() const noexcept { return data_ + count_; }
  T& operator[](int32_t i) const noexcept { return data_[i]; }
  array_ref sub(int32_t start, int32_t n = npos) const noexcept {
    start = hidden::clamp_pos(start, count_);
    return array_ref(data_ + start, hidden::clamp_count(n, start, count_));
  }
  operator array_const_ref<T>() const noexcept { return array_const_ref<T>(data_, count_); }
  array_const_ref<T> as_const() const noexcept { return array_const_ref<T>(data_, count_); }

 private:
  T* data_;
  int32_t count_;
};

using string_ref = array_const_ref<char>;
using wstring_ref = array_const_ref<char16_t>;
using bytes_ref = array_const_ref<uint8_t>;

// Three-way order of two character ranges: bytes compared as unsigned values
// over the common length, then the shorter range first. -1, 0 or 1.
inline int compare(string_ref a, string_ref b) noexcept { return string_ref::compare(a, b); }
inline int compare(wstring_ref a, wstring_ref b) noexcept { return wstring_ref::compare(a, b); }

// The part of a path after its last '/' or '\' (the whole path without one).
inline string_ref file_name_part(string_ref path) noexcept {
  int32_t start = 0;
  for (int32_t i = 0; i < path.count(); ++i)
    if (path[i] == '/' || path[i] == '\\') start = i + 1;
  return path.sub(start);
}

// Views over bytes of text and the other way round.
inline bytes_ref as_bytes(string_ref s) noexcept {
  return bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), s.count());
}
inline string_ref as_text(bytes_ref b) noexcept {
  return string_ref(reinterpret_cast<const char*>(b.data()), b.count());
}

}  // namespace kivo
