#include "kivo_string.h"

#include <cctype>
#include <cstring>
#include <cwctype>
#include <utility>

#include "kivo_exception.h"
#include "kivo_memory.h"

namespace kivo {
namespace hidden {

namespace {

template <class Ch>
inline Ch lower(Ch c) noexcept {
  if constexpr (sizeof(Ch) == 1)
    return static_cast<Ch>(std::tolower(static_cast<unsigned char>(c)));
  else
    return static_cast<Ch>(std::towlower(static_cast<wint_t>(c)));
}

template <class Ch>
inline void copy_chars(Ch* to, const Ch* from, int32_t n) noexcept {
  if (n > 0) std::memmove(to, from, sizeof(Ch) * static_cast<size_t>(n));
}

template <class Ch>
inline void fill_chars(Ch* to, Ch c, int32_t n) noexcept {
  for (int32_t i = 0; i < n; ++i) to[i] = c;
}

template <class Ch>
inline bool inside(const Ch* p, const Ch* begin, const Ch* end) noexcept {
  const auto x = reinterpret_cast<uintptr_t>(p);
  return x >= reinterpret_cast<uintptr_t>(begin) && x < reinterpret_cast<uintptr_t>(end);
}

template <class Ch>
bool equal_ignore_case_at(const Ch* a, const Ch* b, int32_t n) noexcept {
  for (int32_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

template <class Ch, class Self>
string_base<Ch, Self>::string_base(view_type v) {
  set_inline_empty();
  assign(v);
}

template <class Ch, class Self>
string_base<Ch, Self>::string_base(const Self& other, int32_t start, int32_t count) {
  set_inline_empty();
  start = clamp_pos(start, other.length_);
  assign(view_type(other.data_ + start, clamp_count(count, start, other.length_)));
}

template <class Ch, class Self>
string_base<Ch, Self>::string_base(int32_t n, Ch c) {
  set_inline_empty();
  assign(n, c);
}

template <class Ch, class Self>
void string_base<Ch, Self>::release_heap_buffer() noexcept {
  wipe_and_free(reinterpret_cast<char*>(data_) - header_bytes, block_bytes());
}

template <class Ch, class Self>
string_base<Ch, Self>& string_base<Ch, Self>::operator=(string_base&& o) noexcept {
  if (this == &o) return *this;
  release_buffer();
  take_from(o);
  return *this;
}

template <class Ch, class Self>
void string_base<Ch, Self>::grow(int32_t n, int32_t keep) {
  const int32_t current = capacity();
  if (current >= n) return;
  if (n > max_capacity) raise_capacity_error(KIVO_HERE);
  const int64_t proposal = static_cast<int64_t>(current) + current / 2;
  const int32_t proposed = proposal > max_capacity ? max_capacity : static_cast<int32_t>(proposal);
  const int32_t cap = n > proposed ? n : proposed;
  char* block = static_cast<char*>(allocate(header_bytes + (static_cast<size_t>(cap) + 1) * sizeof(Ch)));
  Ch* fresh = reinterpret_cast<Ch*>(block + header_bytes);
  copy_chars(fresh, data_, keep);
  release_buffer();
  data_ = fresh;
  capacity_ = cap;
  length_ = keep;
  data_[keep] = Ch();
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::assign(view_type v) {
  const int32_t n = v.count();
  if (inside(v.data(), data_, data_ + length_ + 1)) {
    // A piece of our own text: move it to the front; no growth is needed.
    copy_chars(data_, v.data(), n);
  } else {
    grow(n, 0);
    copy_chars(data_, v.data(), n);
  }
  length_ = n;
  data_[n] = Ch();
  return self();
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::assign(const Self& other, int32_t start, int32_t count) {
  start = clamp_pos(start, other.length_);
  return assign(view_type(other.data_ + start, clamp_count(count, start, other.length_)));
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::assign(int32_t n, Ch c) {
  if (n < 0) n = 0;
  grow(n, 0);
  fill_chars(data_, c, n);
  length_ = n;
  data_[n] = Ch();
  return self();
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::append(view_type v) {
  const int32_t n = v.count();
  if (n == 0) return self();
  if (n > max_capacity - length_) raise_capacity_error(KIVO_HERE);
  const Ch* src = v.data();
  if (inside(src, data_, data_ + length_ + 1)) {
    const int32_t offset = static_cast<int32_t>(src - data_);
    grow(length_ + n, length_);
    src = data_ + offset;
  } else {
    grow(length_ + n, length_);
  }
  copy_chars(data_ + length_, src, n);
  length_ += n;
  data_[length_] = Ch();
  return self();
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::append(int32_t n, Ch c) {
  if (n < 1) return self();
  if (n > max_capacity - length_) raise_capacity_error(KIVO_HERE);
  grow(length_ + n, length_);
  fill_chars(data_ + length_, c, n);
  length_ += n;
  data_[length_] = Ch();
  return self();
}

template <class Ch, class Self>
int32_t string_base<Ch, Self>::open_gap(int32_t pos, int32_t count, int32_t n) {
  pos = clamp_pos(pos, length_);
  count = clamp_count(count, pos, length_);
  const int32_t tail = length_ - pos - count;
  if (n > count) {
    if (n - count > max_capacity - length_) raise_capacity_error(KIVO_HERE);
    const int32_t new_length = length_ + (n - count);
    grow(new_length, length_);
    // The added positions are zero-filled before text moves into them.
    std::memset(data_ + length_, 0, sizeof(Ch) * static_cast<size_t>(new_length - length_));
  }
  copy_chars(data_ + pos + n, data_ + pos + count, tail);
  length_ = pos + n + tail;
  data_[length_] = Ch();
  return pos;
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::replace(int32_t pos, int32_t count, view_type v) {
  if (inside(v.data(), data_, data_ + length_ + 1) && !v.empty()) {
    // The source lies inside the target: work from a copy.
    const Self copy(v);
    return replace(pos, count, copy.ref());
  }
  const int32_t n = v.count();
  pos = open_gap(pos, count, n);
  copy_chars(data_ + pos, v.data(), n);
  return self();
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::replace(int32_t pos, int32_t count, int32_t n, Ch c) {
  if (n < 0) n = 0;
  pos = open_gap(pos, count, n);
  fill_chars(data_ + pos, c, n);
  return self();
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::resize(int32_t n, Ch fill) {
  if (n < 0) n = 0;
  if (n <= length_) {
    length_ = n;
    data_[n] = Ch();
    return self();
  }
  return append(n - length_, fill);
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::reserve(int32_t n) {
  if (n < 0) n = 0;
  grow(n, length_);
  return self();
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::clear() noexcept {
  length_ = 0;
  data_[0] = Ch();
  return self();
}

template <class Ch, class Self>
Self string_base<Ch, Self>::substr(int32_t start, int32_t count) const {
  return Self(static_cast<const Self&>(*this), start, count);
}

template <class Ch, class Self>
void string_base<Ch, Self>::swap(Self& other) noexcept {
  string_base& o = other;
  if (this == &o) return;
  const bool a_inline = is_inline(), b_inline = o.is_inline();
  Ch* const a_data = data_;
  Ch* const b_data = o.data_;
  std::swap(length_, o.length_);
  std::swap(word_, o.word_);
  data_ = b_inline ? inline_ : b_data;
  o.data_ = a_inline ? o.inline_ : a_data;
}

template <class Ch, class Self>
int32_t string_base<Ch, Self>::find_ignore_case(view_type needle, int32_t start) const noexcept {
  start = clamp_pos(start, length_);
  const int32_t m = needle.count();
  for (int32_t i = start; m <= length_ && i <= length_ - m; ++i)
    if (equal_ignore_case_at(data_ + i, needle.data(), m)) return i;
  return npos;
}

template <class Ch, class Self>
int32_t string_base<Ch, Self>::rfind_ignore_case(view_type needle, int32_t start) const noexcept {
  const int32_t m = needle.count();
  if (m > length_) return npos;
  int32_t i = clamp_pos(start, length_ - m);
  for (; i >= 0; --i)
    if (equal_ignore_case_at(data_ + i, needle.data(), m)) return i;
  return npos;
}

template <class Ch, class Self>
int32_t string_base<Ch, Self>::rfind(view_type needle, int32_t start) const noexcept {
  const int32_t m = needle.count();
  if (m > length_) return npos;
  for (int32_t i = clamp_pos(start, length_ - m); i >= 0; --i)
    if (m == 0 || std::memcmp(data_ + i, needle.data(), sizeof(Ch) * static_cast<size_t>(m)) == 0) return i;
  return npos;
}

template <class Ch, class Self>
int32_t string_base<Ch, Self>::rfind(Ch c, int32_t start) const noexcept {
  if (length_ == 0) return npos;
  for (int32_t i = clamp_pos(start, length_ - 1); i >= 0; --i)
    if (data_[i] == c) return i;
  return npos;
}

template <class Ch, class Self>
int32_t string_base<Ch, Self>::find_first_of(view_type set, int32_t start) const noexcept {
  for (int32_t i = clamp_pos(start, length_); i < length_; ++i)
    if (set.contains(data_[i])) return i;
  return npos;
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::replace_all(view_type what, view_type with) {
  if (what.empty() || empty()) return self();
  const Self what_copy(what), with_copy(with);  // either may lie inside this string
  for (int32_t pos = find(what_copy.ref(), 0); pos != npos;
       pos = find(what_copy.ref(), pos + with_copy.length()))
    replace(pos, what_copy.length(), with_copy.ref());
  return self();
}

template <class Ch, class Self>
Self& string_base<Ch, Self>::replace_all_ignore_case(view_type what, view_type with) {
  if (what.empty() || empty()) return self();
  const Self what_copy(what), with_copy(with);
  for (int32_t pos = find_ignore_case(what_copy.ref(), 0); pos != npos;
       pos = find_ignore_case(what_copy.ref(), pos + with_copy.length()))
    replace(pos, what_copy.length(), with_copy.ref());
  return self();
}

void append_decimal(string& out, int64_t v) {
  char buf[24];
  int i = sizeof buf;
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) buf[--i] = '-';
  out.append(string_ref(buf + i, static_cast<int32_t>(sizeof buf) - i));
}

}  // namespace hidden

template class hidden::string_base<char, string>;
template class hidden::string_base<char16_t, wstring>;

string& string::append_uint16_be(uint16_t v) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
  return append(string_ref(b, 2));
}

string& string::append_uint32_be(uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>(v & 0xFF)};
  return append(string_ref(b, 4));
}

bool equals_ignore_case(char16_t a, char16_t b) noexcept { return hidden::lower(a) == hidden::lower(b); }

bool equals_ignore_case(wstring_ref a, wstring_ref b) noexcept {
  if (a.count() != b.count()) return false;
  for (int32_t i = a.count() - 1; i >= 0; --i)
    if (hidden::lower(a[i]) != hidden::lower(b[i])) return false;
  return true;
}

bool equals_ignore_case(string_ref a, string_ref b) noexcept {
  return a.count() == b.count() && hidden::equal_ignore_case_at(a.data(), b.data(), a.count());
}

string operator+(string_ref a, string_ref b) {
  string s;
  // A sum beyond the limit is left to append, which raises the capacity error.
  const int64_t total = int64_t{a.count()} + b.count();
  if (total <= string::max_capacity) s.reserve(static_cast<int32_t>(total));
  return std::move(s.append(a).append(b));
}

wstring operator+(wstring_ref a, wstring_ref b) {
  wstring s;
  // A sum beyond the limit is left to append, which raises the capacity error.
  const int64_t total = int64_t{a.count()} + b.count();
  if (total <= wstring::max_capacity) s.reserve(static_cast<int32_t>(total));
  return std::move(s.append(a).append(b));
}

}  // namespace kivo
