#pragma once
// kivo::stable_string: immutable, reference-counted, interned text.
//
// The text lives in one block: a 32-bit reference count, a 32-bit length,
// the characters and a NUL; the stable string holds a pointer to the
// characters. The block has the layout of a kivo::string heap block, so a
// string's buffer can become an interned text without a copy. Equal texts
// interned at different times share one block through a process-wide pool
// of 512 locked buckets of 8 entries (one pool per character width).
// Empty texts point at one constant block that is never counted or freed.
#include <cstdint>

#include "kivo_array_ref.h"
#include "kivo_string.h"

namespace kivo {

namespace hidden {

struct stable_header {
  int32_t count;   // changed only atomically
  int32_t length;  // never 0 in an allocated block
};

// The constant empty block's characters (a NUL of either width).
const void* empty_stable_chars() noexcept;
void stable_add_ref(const void* chars) noexcept;
// Drops one reference; frees the block (of the given character size) at 0.
void stable_release(const void* chars, int32_t char_size) noexcept;

}  // namespace hidden

template <class Ch>
class basic_stable_string {
 public:
  using view_type = array_const_ref<Ch>;

  basic_stable_string() noexcept : chars_(static_cast<const Ch*>(hidden::empty_stable_chars())) {}
  // Interns the text (see kivo::intern).
  explicit basic_stable_string(view_type text);
  basic_stable_string(const basic_stable_string& o) noexcept : chars_(o.chars_) {
    if (length()) hidden::stable_add_ref(chars_);
  }
  basic_stable_string(basic_stable_string&& o) noexcept : chars_(o.chars_) {
    o.chars_ = static_cast<const Ch*>(hidden::empty_stable_chars());
  }
  ~basic_stable_string() {
    if (length()) hidden::stable_release(chars_, int32_t(sizeof(Ch)));
  }
  basic_stable_string& operator=(const basic_stable_string& o) noexcept {
    basic_stable_string copy(o);
    swap(copy);
    return *this;
  }
  basic_stable_string& operator=(basic_stable_string&& o) noexcept {
    basic_stable_string moved(static_cast<basic_stable_string&&>(o));
    swap(moved);
    return *this;
  }
  void swap(basic_stable_string& o) noexcept {
    const Ch* t = chars_;
    chars_ = o.chars_;
    o.chars_ = t;
  }

  const Ch* data() const noexcept { return chars_; }
  const Ch* c_str() const noexcept { return chars_; }
  int32_t length() const noexcept { return header()->length; }
  int32_t size() const noexcept { return length(); }
  bool empty() const noexcept { return length() == 0; }
  view_type ref() const noexcept { return view_type(chars_, length()); }
  operator view_type() const noexcept { return ref(); }
  auto view() const noexcept { return ref().view(); }
  const Ch* begin() const noexcept { return chars_; }
  const Ch* end() const noexcept { return chars_ + length(); }
  const Ch& operator[](int32_t i) const noexcept { return chars_[i]; }
  // The block's reference count (0 for the empty block).
  int32_t use_count() const noexcept { return __atomic_load_n(&const_cast<hidden::stable_header*>(header())->count, __ATOMIC_RELAXED); }

  friend bool operator==(const basic_stable_string& a, const basic_stable_string& b) noexcept {
    return a.chars_ == b.chars_ || a.ref() == b.ref();
  }
  friend bool operator==(const basic_stable_string& a, view_type b) noexcept { return a.ref() == b; }
  friend bool operator==(const basic_stable_string& a, const Ch* b) noexcept { return a.ref() == view_type(b); }
  friend bool operator<(const basic_stable_string& a, const basic_stable_string& b) noexcept {
    return view_type::compare(a.ref(), b.ref()) < 0;
  }

 private:
  struct adopt_tag {};
  // Takes over one reference of a block.
  basic_stable_string(const Ch* chars, adopt_tag) noexcept : chars_(chars) {}
  const hidden::stable_header* header() const noexcept {
    return reinterpret_cast<const hidden::stable_header*>(reinterpret_cast<const char*>(chars_) - sizeof(hidden::stable_header));
  }
  friend struct hidden::string_access;
  const Ch* chars_;
};

using stable_string = basic_stable_string<char>;
using stable_wstring = basic_stable_string<char16_t>;
// The name other parts of the system use for the same type.
using shared_string = stable_string;

// The pooled block for an equal text (one reference added), or a new pooled
// block. Empty text gives the constant empty block.
stable_string intern(string_ref text);
stable_wstring intern(wstring_ref text);
// As above; when the text is new and the string owns a heap buffer, the
// buffer itself becomes the interned block and the string is left empty.
// A short (inline) string is copied and left as it is.
stable_string intern(string& text);
stable_wstring intern(wstring& text);

template <class Ch>
basic_stable_string<Ch>::basic_stable_string(view_type text) : basic_stable_string(intern(text)) {}

}  // namespace kivo

namespace kivo::hidden {
// Test access to the 8-bit pool: the block in a bucket's slot (nullptr when
// empty) and the bucket of a text.
const char* stable_pool_slot(int bucket, int slot) noexcept;
int stable_pool_bucket(string_ref text) noexcept;
}  // namespace kivo::hidden
