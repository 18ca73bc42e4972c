#pragma once
// kivo::string (8-bit, usually UTF-8) and kivo::wstring (UTF-16 code units).
//
// Layout: data pointer, signed 32-bit length, then one 32-bit word that is
// either the inline buffer (3 chars + NUL, or 1 wide unit + NUL) or the heap
// capacity. A heap block is an 8-byte header (never touched by the string; the
// string pool writes its count and length there when it adopts the block),
// the characters and a NUL. Released buffers are zero-filled; destroyed
// strings are poisoned. Positions and counts are clamped, never errors.
#include <cstdint>
#include <string_view>

#include "kivo_array_ref.h"
#include "kivo_fwd.h"

namespace kivo {

namespace hidden {

template <class Ch, class Self>
class string_base {
 public:
  using char_type = Ch;
  using view_type = array_const_ref<Ch>;
  static constexpr int32_t inline_capacity = static_cast<int32_t>(4 / sizeof(Ch)) - 1;
  static constexpr int32_t max_capacity = sizeof(Ch) == 1 ? 0x7FFFFFF6 : 0x3FFFFFFA;
  static constexpr int32_t header_bytes = 8;

  string_base() noexcept { set_inline_empty(); }
  string_base(view_type v);
  string_base(const Ch* text) : string_base(view_type(text)) {}
  string_base(const Self& other, int32_t start, int32_t count);
  string_base(int32_t n, Ch c);
  string_base(const string_base& o) : string_base(o.ref()) {}
  string_base(string_base&& o) noexcept { take_from(o); }
  ~string_base() {
    if (is_inline())
      wipe_inline_word();
    else
      release_heap_buffer();
    poison();
  }

  string_base& operator=(const string_base& o) {
    assign(o.ref());
    return *this;
  }
  string_base& operator=(string_base&& o) noexcept;

  // Access.
  Ch* data() noexcept { return data_; }
  const Ch* data() const noexcept { return data_; }
  const Ch* c_str() const noexcept { return data_; }
  int32_t length() const noexcept { return length_; }
  int32_t size() const noexcept { return length_; }
  int32_t capacity() const noexcept { return is_inline() ? inline_capacity : capacity_; }
  bool empty() const noexcept { return length_ == 0; }
  bool is_inline() const noexcept { return data_ == inline_; }
  Ch* begin() noexcept { return data_; }
  Ch* end() noexcept { return data_ + length_; }
  const Ch* begin() const noexcept { return data_; }
  const Ch* end() const noexcept { return data_ + length_; }
  Ch& operator[](int32_t i) noexcept { return data_[i]; }
  const Ch& operator[](int32_t i) const noexcept { return data_[i]; }
  Ch& back() noexcept { return data_[length_ - 1]; }
  const Ch& back() const noexcept { return data_[length_ - 1]; }
  view_type ref() const noexcept { return view_type(data_, length_); }
  operator view_type() const noexcept { return ref(); }
  auto view() const noexcept { return std::basic_string_view<Ch>(data_, static_cast<size_t>(length_)); }

  // Editing. Each returns the string for chaining.
  Self& assign(view_type v);
  Self& assign(const Self& other, int32_t start, int32_t count);
  Self& assign(int32_t n, Ch c);
  Self& operator=(view_type v) { return assign(v); }
  Self& operator=(const Ch* text) { return assign(view_type(text)); }
  Self& append(view_type v);
  Self& append(const Ch* text) { return append(view_type(text)); }
  Self& append(int32_t n, Ch c);
  Self& append(Ch c) {
    if (length_ < capacity()) {
      data_[length_++] = c;
      data_[length_] = Ch();
      return self();
    }
    return append(1, c);
  }
  Self& push_back(Ch c) { return append(c); }
  Self& operator+=(view_type v) { return append(v); }
  Self& operator+=(const Ch* text) { return append(view_type(text)); }
  Self& operator+=(Ch c) { return append(c); }
  Self& insert(int32_t pos, view_type v) { return replace(pos, 0, v); }
  Self& insert(int32_t pos, int32_t n, Ch c) { return replace(pos, 0, n, c); }
  Self& erase(int32_t pos, int32_t count = npos) { return replace(pos, count, view_type()); }
  Self& replace(int32_t pos, int32_t count, view_type v);
  Self& replace(int32_t pos, int32_t count, int32_t n, Ch c);
  Self& resize(int32_t n, Ch fill = Ch());
  Self& reserve(int32_t n);
  Self& clear() noexcept;
  Self substr(int32_t start, int32_t count = npos) const;
  void swap(Self& other) noexcept;

  // Searches; all return npos when nothing is found.
  int32_t find(view_type needle, int32_t start = 0) const noexcept { return ref().find(needle, start); }
  int32_t find(Ch c, int32_t start = 0) const noexcept { return ref().find(c, start); }
  int32_t find_ignore_case(view_type needle, int32_t start = 0) const noexcept;
  int32_t rfind_ignore_case(view_type needle, int32_t start = npos) const noexcept;
  int32_t rfind(view_type needle, int32_t start = npos) const noexcept;
  int32_t rfind(Ch c, int32_t start = npos) const noexcept;
  int32_t find_first_of(view_type set, int32_t start = 0) const noexcept;
  bool starts_with(view_type p) const noexcept { return ref().starts_with(p); }
  bool ends_with(view_type p) const noexcept { return ref().ends_with(p); }

  // Replaces every occurrence; scanning resumes behind each replacement.
  Self& replace_all(view_type what, view_type with);
  Self& replace_all_ignore_case(view_type what, view_type with);

  friend bool operator==(const Self& a, const Self& b) noexcept { return a.ref() == b.ref(); }
  friend bool operator==(const Self& a, view_type b) noexcept { return a.ref() == b; }
  friend bool operator==(const Self& a, const Ch* b) noexcept { return a.ref() == view_type(b); }
  friend bool operator<(const Self& a, const Self& b) noexcept { return view_type::compare(a.ref(), b.ref()) < 0; }

 protected:
  void set_inline_empty() noexcept {
    data_ = inline_;
    length_ = 0;
    word_ = 0;
  }
  // Ensures capacity >= n keeping the first `keep` characters (length = keep
  // afterwards when it reallocates).
  void grow(int32_t n, int32_t keep);
  void release_buffer() noexcept {
    if (is_inline())
      wipe_inline_word();
    else
      release_heap_buffer();
  }
  void release_heap_buffer() noexcept;
  void wipe_inline_word() noexcept {
    word_ = 0;
    asm volatile("" : : "r"(this) : "memory");  // not a dead store to the compiler
  }
  void poison() noexcept {
    data_ = reinterpret_cast<Ch*>(~uintptr_t(0));
    length_ = 0x7FFFFFFE;
    capacity_ = 0x3FFFFFFF;
    asm volatile("" : : "r"(this) : "memory");
  }
  // Takes over o's buffer (copying inline contents) and leaves o empty.
  void take_from(string_base& o) noexcept {
    data_ = o.is_inline() ? inline_ : o.data_;
    length_ = o.length_;
    word_ = o.word_;  // inline contents or the capacity
    o.set_inline_empty();
  }
  // Makes room for n characters in place of the clamped range (pos, count);
  // returns the clamped position. The gap's contents are unspecified.
  int32_t open_gap(int32_t pos, int32_t count, int32_t n);
  size_t block_bytes() const noexcept { return header_bytes + (static_cast<size_t>(capacity_) + 1) * sizeof(Ch); }
  Self& self() noexcept { return static_cast<Self&>(*this); }
  template <class, class>
  friend class string_base;
  friend struct string_access;

  // The string pool (hidden::string_access) adopts heap blocks through
  // these fields and set_inline_empty(); keep their names.
  Ch* data_;
  int32_t length_;
  union {
    Ch inline_[4 / sizeof(Ch)];
    int32_t capacity_;
    uint32_t word_;
  };
};

}  // namespace hidden

namespace hidden {
// Defined by the string pool, which adopts a string's heap block in place.
struct string_access;
}  // namespace hidden

class string : public hidden::string_base<char, string> {
 public:
  using string_base::string_base;
  string() noexcept = default;
  string(const string&) = default;
  string(string&&) noexcept = default;
  string& operator=(const string&) = default;
  string& operator=(string&&) noexcept = default;
  using string_base::operator=;

  // Appends a 16-bit value as two big-endian bytes.
  string& append_uint16_be(uint16_t v);
  // Appends a 32-bit value as four big-endian bytes.
  string& append_uint32_be(uint32_t v);
};

class wstring : public hidden::string_base<char16_t, wstring> {
 public:
  using string_base::string_base;
  wstring() noexcept = default;
  wstring(const wstring&) = default;
  wstring(wstring&&) noexcept = default;
  wstring& operator=(const wstring&) = default;
  wstring& operator=(wstring&&) noexcept = default;
  using string_base::operator=;
};

extern template class hidden::string_base<char, string>;
extern template class hidden::string_base<char16_t, wstring>;

inline void swap(string& a, string& b) noexcept { a.swap(b); }
inline void swap(wstring& a, wstring& b) noexcept { a.swap(b); }

// Wide case-insensitive equality (towlower on each code unit), compared from
// the last unit to the first.
bool equals_ignore_case(wstring_ref a, wstring_ref b) noexcept;
bool equals_ignore_case(char16_t a, char16_t b) noexcept;
// 8-bit form (tolower).
bool equals_ignore_case(string_ref a, string_ref b) noexcept;

string operator+(string_ref a, string_ref b);
wstring operator+(wstring_ref a, wstring_ref b);

namespace hidden {
// Decimal text of a value, for the foundation's own messages.
void append_decimal(string& out, int64_t v);
}  // namespace hidden

}  // namespace kivo
