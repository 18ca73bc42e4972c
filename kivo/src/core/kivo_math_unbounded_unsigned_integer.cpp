#include "kivo_math_unbounded_unsigned_integer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "kivo_exception.h"
#include "kivo_memory.h"

namespace kivo::math {

namespace {

using uui = unbounded_unsigned_integer;
using u32 = uint32_t;
using u64 = uint64_t;

inline u32* ptr(uui::view v) { return v.data(); }
inline int32_t len(uui::view v) { return v.size() < 0 ? 0 : v.size(); }

// Heap storage for n limbs, zeroed.
u32* allocate_limbs(int32_t n) {
  if (n <= 0) raise_out_of_memory(KIVO_HERE);
  const size_t bytes = static_cast<size_t>(n) * sizeof(u32);
  u32* p = static_cast<u32*>(kivo::hidden::allocate(bytes));
  std::memset(p, 0, bytes);
  return p;
}

void free_limbs(u32* p, int32_t n) {
  if (p) kivo::hidden::wipe_and_free(p, static_cast<size_t>(n) * sizeof(u32));
}

int32_t significant(const u32* p, int32_t n) {
  int32_t i = 0;
  while (i < n && p[i] == 0) ++i;
  return n - i;
}

// A temporary limb buffer that is wiped and freed on every path.
class scratch {
 public:
  explicit scratch(int32_t n) : n_(n < 1 ? 1 : n), p_(allocate_limbs(n_)) {}
  ~scratch() {
    if (p_) free_limbs(p_, n_);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  u32* data() const { return p_; }
  int32_t size() const { return n_; }
  uui::view view() const { return uui::view(p_, n_); }
  // Hands the buffer over; the caller becomes its owner.
  u32* take() {
    u32* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  int32_t n_;
  u32* p_;
};

// r[0..rn) += a[0..an), both right-aligned; returns the carry out of r.
u32 add_into(u32* r, int32_t rn, const u32* a, int32_t an) {
  u64 carry = 0;
  int32_t i = rn - 1;
  for (int32_t j = an - 1; j >= 0 && i >= 0; --j, --i) {
    u64 s = static_cast<u64>(r[i]) + a[j] + carry;
    r[i] = static_cast<u32>(s);
    carry = s >> 32;
  }
  for (; carry && i >= 0; --i) {
    u64 s = static_cast<u64>(r[i]) + carry;
    r[i] = static_cast<u32>(s);
    carry = s >> 32;
  }
  return static_cast<u32>(carry);
}

// Schoolbook product of a (an limbs) and b (bn limbs) added into r, which
// has an + bn limbs and starts zeroed.
void multiply_into(u32* r, const u32* a, int32_t an, const u32* b, int32_t bn) {
  for (int32_t i = an - 1; i >= 0; --i) {
    const u64 ai = a[i];
    u64 carry = 0;
    // Product of a[i] and b[j] lands at r[i + j + 1].
    for (int32_t j = bn - 1; j >= 0; --j) {
      u64 t = ai * b[j] + r[i + j + 1] + carry;
      r[i + j + 1] = static_cast<u32>(t);
      carry = t >> 32;
    }
    r[i] = static_cast<u32>(carry);
  }
}

// Square of a (an limbs) into r (2 * an limbs, zeroed): each pair of
// distinct limbs is multiplied once and its product added twice through two
// carry chains; then each limb's own square is added once.
void square_into(u32* r, const u32* a, int32_t an) {
  for (int32_t i = an - 1; i >= 1; --i) {
    const u64 ai = a[i];
    u64 c1 = 0, c2 = 0;
    // a[i] * a[j] lands at r[i + j + 1]; j runs from the less significant end.
    for (int32_t j = i - 1; j >= 0; --j) {
      const u64 p = ai * a[j];
      u32& at = r[i + j + 1];
      const u64 t1 = p + at + c1;
      at = static_cast<u32>(t1);
      c1 = t1 >> 32;
      const u64 t2 = p + at + c2;
      at = static_cast<u32>(t2);
      c2 = t2 >> 32;
    }
    u64 c = c1 + c2;
    for (int32_t k = i; c && k >= 0; --k) {
      const u64 s = r[k] + c;
      r[k] = static_cast<u32>(s);
      c = s >> 32;
    }
  }
  u64 carry = 0;
  for (int32_t i = an - 1; i >= 0; --i) {
    const u64 sq = static_cast<u64>(a[i]) * a[i];
    const u64 lo = static_cast<u64>(r[2 * i + 1]) + static_cast<u32>(sq) + carry;
    r[2 * i + 1] = static_cast<u32>(lo);
    const u64 hi = static_cast<u64>(r[2 * i]) + (sq >> 32) + (lo >> 32);
    r[2 * i] = static_cast<u32>(hi);
    carry = hi >> 32;
  }
}

}  // namespace

// ---- construction ---------------------------------------------------------

unbounded_unsigned_integer::unbounded_unsigned_integer(int32_t count) : word_(0), limbs_(&word_) {
  if (count > 1) {
    limbs_ = allocate_limbs(count);
    word_ = static_cast<u32>(count);
  }
}

unbounded_unsigned_integer::unbounded_unsigned_integer(const unbounded_unsigned_integer& other, int32_t minimum_bits)
    : word_(0), limbs_(&word_) {
  assign(other.limbs(), minimum_bits);
}

unbounded_unsigned_integer::unbounded_unsigned_integer(unbounded_unsigned_integer&& other) noexcept
    : word_(0), limbs_(&word_) {
  swap(other);
}

unbounded_unsigned_integer& unbounded_unsigned_integer::operator=(const unbounded_unsigned_integer& other) {
  if (this != &other) assign(other.limbs(), 0);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::operator=(unbounded_unsigned_integer&& other) noexcept {
  if (this == &other) return *this;
  if (count() > other.count())
    copy_limbs(limbs(), other.limbs());
  else
    swap(other);
  return *this;
}

unbounded_unsigned_integer::~unbounded_unsigned_integer() { release(); }

void unbounded_unsigned_integer::release() noexcept {
  if (is_inline()) {
    secure_wipe(&word_, sizeof word_);
  } else {
    free_limbs(limbs_, static_cast<int32_t>(word_));
    word_ = 0;
    limbs_ = &word_;
  }
}

void unbounded_unsigned_integer::adopt(uint32_t* fresh, int32_t n) noexcept {
  release();
  limbs_ = fresh;
  word_ = static_cast<u32>(n);
}

void unbounded_unsigned_integer::take_result(uint32_t* result, int32_t n) noexcept {
  if (count() > n) {
    copy_limbs(limbs(), view(result, n));
    free_limbs(result, n);
  } else {
    adopt(result, n);
  }
}

void unbounded_unsigned_integer::grow(int32_t n) {
  if (count() >= n) return;
  u32* fresh = allocate_limbs(n);
  copy_limbs(view(fresh, n), limbs());
  adopt(fresh, n);
}

// ---- view operations ------------------------------------------------------

unbounded_unsigned_integer::view unbounded_unsigned_integer::fill(view v, uint32_t value) {
  u32* p = ptr(v);
  for (int32_t i = 0, n = len(v); i < n; ++i) p[i] = value;
  return v;
}

int8_t unbounded_unsigned_integer::compare(view a, view b) {
  const u32* pa = ptr(a);
  const u32* pb = ptr(b);
  const int32_t na = len(a), nb = len(b);
  if (pa == pb && na == nb) return 0;
  const int32_t sa = significant(pa, na), sb = significant(pb, nb);
  if (sa != sb) return sa < sb ? -1 : 1;
  pa += na - sa;
  pb += nb - sb;
  for (int32_t i = 0; i < sa; ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  return 0;
}

int32_t unbounded_unsigned_integer::leading_zero_limbs(view v) { return len(v) - significant(ptr(v), len(v)); }

int32_t unbounded_unsigned_integer::bit_length(view v) {
  const int32_t n = len(v);
  const int32_t s = significant(ptr(v), n);
  if (s == 0) return 0;
  return (s - 1) * 32 + (32 - std::countl_zero(ptr(v)[n - s]));
}

int32_t unbounded_unsigned_integer::trailing_zero_bits(view v) {
  const u32* p = ptr(v);
  const int32_t n = len(v);
  for (int32_t i = n - 1; i >= 0; --i)
    if (p[i] != 0) return (n - 1 - i) * 32 + std::countr_zero(p[i]);
  return -1;
}

bool unbounded_unsigned_integer::copy_limbs(view destination, view source) {
  u32* d = ptr(destination);
  const u32* s = ptr(source);
  const int32_t dn = len(destination), sn = len(source);
  if (sn > dn) {
    // Check the cut-off limbs before the move may overwrite them.
    bool fits = significant(s, sn - dn) == 0;
    if (dn > 0) std::memmove(d, s + (sn - dn), static_cast<size_t>(dn) * sizeof(u32));
    return fits;
  }
  if (sn > 0) std::memmove(d + (dn - sn), s, static_cast<size_t>(sn) * sizeof(u32));
  for (int32_t i = 0; i < dn - sn; ++i) d[i] = 0;
  return true;
}

unbounded_unsigned_integer::view unbounded_unsigned_integer::add_word(view v, uint32_t word) {
  u32* p = ptr(v);
  u64 carry = word;
  for (int32_t i = len(v) - 1; carry && i >= 0; --i) {
    u64 s = static_cast<u64>(p[i]) + carry;
    p[i] = static_cast<u32>(s);
    carry = s >> 32;
  }
  return v;
}

unbounded_unsigned_integer::view unbounded_unsigned_integer::subtract_word(view v, uint32_t word) {
  u32* p = ptr(v);
  u32 borrow = word;
  for (int32_t i = len(v) - 1; borrow && i >= 0; --i) {
    u32 old = p[i];
    p[i] = old - borrow;
    borrow = old < borrow ? 1 : 0;
  }
  return v;
}

unbounded_unsigned_integer::view unbounded_unsigned_integer::subtract_limbs(view a, view b) {
  u32* pa = ptr(a);
  const u32* pb = ptr(b);
  const int32_t na = len(a), nb = len(b);
  u32 borrow = 0;
  int32_t i = na - 1;
  for (int32_t j = nb - 1; j >= 0 && i >= 0; --j, --i) {
    const u64 d = static_cast<u64>(pa[i]) - pb[j] - borrow;
    pa[i] = static_cast<u32>(d);
    borrow = static_cast<u32>(d >> 63);
  }
  for (; borrow && i >= 0; --i) {
    u32 old = pa[i];
    pa[i] = old - 1;
    borrow = old == 0 ? 1 : 0;
  }
  return a;
}

unbounded_unsigned_integer::view unbounded_unsigned_integer::negate(view v) {
  u32* p = ptr(v);
  for (int32_t i = 0, n = len(v); i < n; ++i) p[i] = ~p[i];
  return add_word(v, 1);
}

unbounded_unsigned_integer::view unbounded_unsigned_integer::shift_limbs_left(view v, int32_t bits) {
  u32* p = ptr(v);
  const int32_t n = len(v);
  if (bits <= 0 || n == 0) return v;
  if (bits / 32 >= n) return fill(v, 0);
  const int32_t limbs = bits / 32, rest = bits % 32;
  if (limbs) {
    std::memmove(p, p + limbs, static_cast<size_t>(n - limbs) * sizeof(u32));
    for (int32_t i = n - limbs; i < n; ++i) p[i] = 0;
  }
  if (rest) {
    const int32_t top = n - limbs;  // limbs below this index may be non-zero
    for (int32_t i = 0; i < top; ++i) {
      u32 next = i + 1 < n ? p[i + 1] : 0;
      p[i] = (p[i] << rest) | (next >> (32 - rest));
    }
  }
  return v;
}

unbounded_unsigned_integer::view unbounded_unsigned_integer::shift_limbs_right(view v, int32_t bits) {
  u32* p = ptr(v);
  const int32_t n = len(v);
  if (bits <= 0 || n == 0) return v;
  if (bits / 32 >= n) return fill(v, 0);
  const int32_t limbs = bits / 32, rest = bits % 32;
  if (limbs) {
    std::memmove(p + limbs, p, static_cast<size_t>(n - limbs) * sizeof(u32));
    for (int32_t i = 0; i < limbs; ++i) p[i] = 0;
  }
  if (rest) {
    for (int32_t i = n - 1; i >= limbs; --i) {
      u32 prev = i > 0 ? p[i - 1] : 0;
      p[i] = (p[i] >> rest) | (prev << (32 - rest));
    }
  }
  return v;
}

unbounded_unsigned_integer::view unbounded_unsigned_integer::divide_word(view v, uint32_t& divisor) {
  u32* p = ptr(v);
  const u64 d = divisor;
  u64 r = 0;
  for (int32_t i = 0, n = len(v); i < n; ++i) {
    const u64 cur = (r << 32) | p[i];
    p[i] = static_cast<u32>(cur / d);
    r = cur % d;
  }
  divisor = static_cast<u32>(r);
  return v;
}

uint32_t unbounded_unsigned_integer::remainder_word(view v, uint32_t modulus) {
  const u32* p = ptr(v);
  u64 r = 0;
  for (int32_t i = 0, n = len(v); i < n; ++i) r = ((r << 32) | p[i]) % modulus;
  return static_cast<u32>(r);
}

bool unbounded_unsigned_integer::divide_trivial(view u, view v, int32_t n) {
  if (n == 0) {
    fill(u, 0);
    fill(v, 0);
    return true;
  }
  if (n == 1) {
    u32 d = ptr(v)[len(v) - 1];
    divide_word(u, d);
    ptr(v)[len(v) - 1] = d;
    return true;
  }
  const int8_t order = compare(u, v);
  if (order == 0) {
    fill(v, 0);
    fill(u, 0);
    if (len(u) > 0) ptr(u)[len(u) - 1] = 1;
    return true;
  }
  if (order < 0) {
    copy_limbs(v, u);
    fill(u, 0);
    return true;
  }
  return false;
}

void unbounded_unsigned_integer::divide(view u, view v, view q, int32_t m, int32_t n, int32_t k) {
  u32* pu = ptr(u);
  u32* pv = ptr(v);
  u32* pq = ptr(q);
  const int32_t un = len(u), vn = len(v), qn = len(q);
  for (int32_t i = 0; i < qn - k; ++i) pq[i] = 0;

  u32* vs = pv + (vn - n);  // v's significant limbs
  const int s = std::countl_zero(vs[0]);
  if (s > 0) {
    shift_limbs_left(u, s);
    shift_limbs_left(v, s);
  }
  const u64 d1 = vs[0], d2 = vs[1];
  const int32_t base = un - m - 1;  // the limb just above u's significant part
  for (int32_t j = 0; j < k; ++j) {
    u32* w = pu + base + j;  // window of n + 1 limbs, top limb first
    const u64 top = (static_cast<u64>(w[0]) << 32) | w[1];
    u64 qhat = top / d1;
    u64 rhat = top % d1;
    while (qhat >= (u64(1) << 32) || qhat * d2 > ((rhat << 32) | w[2])) {
      --qhat;
      rhat += d1;
      if (rhat >= (u64(1) << 32)) break;
    }
    // window -= qhat * v
    u64 carry = 0;
    u32 borrow = 0;
    for (int32_t i = n - 1; i >= 0; --i) {
      const u64 p = qhat * vs[i] + carry;
      carry = p >> 32;
      const u64 d = static_cast<u64>(w[i + 1]) - static_cast<u32>(p) - borrow;
      w[i + 1] = static_cast<u32>(d);
      borrow = static_cast<u32>(d >> 63);
    }
    const u64 d = static_cast<u64>(w[0]) - carry - borrow;
    w[0] = static_cast<u32>(d);
    if (d >> 63) {
      // Estimate one too large: add v back.
      --qhat;
      u64 c = 0;
      for (int32_t i = n - 1; i >= 0; --i) {
        const u64 t = static_cast<u64>(w[i + 1]) + vs[i] + c;
        w[i + 1] = static_cast<u32>(t);
        c = t >> 32;
      }
      w[0] = static_cast<u32>(w[0] + c);
    }
    const int32_t at = qn - k + j;
    if (at >= 0) pq[at] = static_cast<u32>(qhat);
  }
  if (s > 0) shift_limbs_right(u, s);
  copy_limbs(v, u);
}

unbounded_unsigned_integer::view unbounded_unsigned_integer::binary_gcd(view a, view b) {
  const int32_t za = trailing_zero_bits(a), zb = trailing_zero_bits(b);
  const int32_t k = std::min(za, zb);
  shift_limbs_right(a, za);
  shift_limbs_right(b, zb);
  for (;;) {
    if (compare(a, b) < 0) {
      subtract_limbs(b, a);
      shift_limbs_right(b, 1);
      shift_limbs_right(b, trailing_zero_bits(b));
    } else {
      subtract_limbs(a, b);
      shift_limbs_right(a, 1);
      const int32_t z = trailing_zero_bits(a);
      if (z < 0) break;
      shift_limbs_right(a, z);
    }
  }
  return shift_limbs_left(b, k);
}

bool unbounded_unsigned_integer::to_bytes(byte_view bytes, view v) {
  uint8_t* out = bytes.data();
  const int32_t bn = bytes.size() < 0 ? 0 : bytes.size();
  const u32* p = ptr(v);
  const int32_t n = len(v);
  bool fits = true;
  int32_t at = bn;  // bytes before `at` are still to be written
  int32_t i = n - 1;
  for (; i >= 0 && at >= 4; --i) {
    at -= 4;
    const u32 x = p[i];
    out[at] = static_cast<uint8_t>(x >> 24);
    out[at + 1] = static_cast<uint8_t>(x >> 16);
    out[at + 2] = static_cast<uint8_t>(x >> 8);
    out[at + 3] = static_cast<uint8_t>(x);
  }
  if (i >= 0) {
    // Short buffer: the bytes of a partial limb, then every more
    // significant limb must be zero.
    u32 x = p[i];
    for (; at > 0; x >>= 8) out[--at] = static_cast<uint8_t>(x);
    if (x != 0) fits = false;
    for (--i; i >= 0; --i)
      if (p[i] != 0) fits = false;
  }
  for (int32_t j = 0; j < at; ++j) out[j] = 0;
  return fits;
}

bool unbounded_unsigned_integer::from_bytes(view v, bytes_ref bytes) {
  u32* p = ptr(v);
  const int32_t n = len(v);
  const uint8_t* in = bytes.data();
  int32_t at = bytes.size() < 0 ? 0 : bytes.size();
  int32_t i = n - 1;
  for (; i >= 0 && at >= 4; --i) {
    at -= 4;
    p[i] = (u32(in[at]) << 24) | (u32(in[at + 1]) << 16) | (u32(in[at + 2]) << 8) | in[at + 3];
  }
  if (i >= 0 && at > 0) {
    u32 x = 0;
    for (int32_t j = 0; j < at; ++j) x = (x << 8) | in[j];
    p[i--] = x;
    at = 0;
  }
  for (; i >= 0; --i) p[i] = 0;
  for (int32_t j = 0; j < at; ++j)
    if (in[j] != 0) return false;
  return true;
}

int32_t unbounded_unsigned_integer::leading_zero_bytes(bytes_ref bytes) {
  const int32_t n = bytes.size() < 0 ? 0 : bytes.size();
  int32_t i = 0;
  while (i < n && bytes.data()[i] == 0) ++i;
  return i;
}

int32_t unbounded_unsigned_integer::bit_length_of_bytes(bytes_ref bytes) {
  const int32_t n = bytes.size() < 0 ? 0 : bytes.size();
  const int32_t z = leading_zero_bytes(bytes);
  if (z == n) return 0;
  return (n - z - 1) * 8 + (32 - std::countl_zero(static_cast<u32>(bytes.data()[z])));
}

// ---- integer operations ---------------------------------------------------

unbounded_unsigned_integer& unbounded_unsigned_integer::assign(view v, int32_t minimum_bits) {
  const int64_t needed_bits = std::max<int64_t>(minimum_bits, int64_t(32) * len(v));
  const int64_t needed = (needed_bits + 31) / 32;
  if (needed <= count()) {
    copy_limbs(limbs(), v);
    return *this;
  }
  if (needed > INT32_MAX) raise_out_of_memory(KIVO_HERE);  // a size that cannot be represented
  const int32_t n = static_cast<int32_t>(needed);
  u32* fresh = allocate_limbs(n);
  copy_limbs(view(fresh, n), v);  // before the old storage (which v may view) goes
  adopt(fresh, n);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::assign_word(uint32_t value, int32_t minimum_bits) {
  reserve_discarding(static_cast<int32_t>((std::max<int64_t>(minimum_bits, 0) + 31) / 32));
  fill(limbs(), 0);
  limbs_[count() - 1] = value;
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::reserve_discarding(int32_t n) {
  if (count() < n) adopt(allocate_limbs(n), n);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::swap(unbounded_unsigned_integer& other) noexcept {
  if (this == &other) return *this;
  const bool a_inline = is_inline(), b_inline = other.is_inline();
  std::swap(word_, other.word_);
  std::swap(limbs_, other.limbs_);
  if (a_inline) other.limbs_ = &other.word_;
  if (b_inline) limbs_ = &word_;
  return *this;
}

namespace {

// A view that may lie inside an integer's storage, remembered by its
// distance from the storage's end so it can be found again after growth.
struct relocatable {
  uui::view v;
  int32_t from_end = -1;  // -1: not inside the integer
  relocatable(const uui& x, uui::view operand) : v(operand) {
    const u32* b = x.limbs().data();
    const u32* e = b + x.count();
    if (operand.data() >= b && operand.data() < e) from_end = static_cast<int32_t>(e - operand.data());
  }
  uui::view in(const uui& x) const {
    if (from_end < 0) return v;
    return uui::view(x.limbs().data() + x.count() - from_end, v.size());
  }
};

}  // namespace

unbounded_unsigned_integer& unbounded_unsigned_integer::add(view v) {
  const relocatable operand(*this, v);
  const int32_t vs = significant(ptr(v), len(v));
  const int32_t rs = significant(limbs_, count());
  grow(std::max(vs, rs) + 1);
  const view o = operand.in(*this);
  add_into(limbs_, count(), ptr(o) + (len(o) - vs), vs);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::add(uint32_t word) {
  grow(significant(limbs_, count()) + 1);
  add_word(limbs(), word);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::subtract(view v) {
  const relocatable operand(*this, v);
  const int32_t vs = significant(ptr(v), len(v));
  grow(vs);
  const view o = operand.in(*this);
  subtract_limbs(limbs(), view(ptr(o) + (len(o) - vs), vs));
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::multiply(view v) {
  const int32_t rs = significant(limbs_, count());
  const int32_t vs = significant(ptr(v), len(v));
  if (rs == 0 || vs == 0) {
    fill(limbs(), 0);
    return *this;
  }
  scratch t(rs + vs);
  multiply_into(t.data(), limbs_ + (count() - rs), rs, ptr(v) + (len(v) - vs), vs);
  take_result(t.take(), t.size());
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::multiply(uint32_t word) {
  grow(significant(limbs_, count()) + 1);
  u64 carry = 0;
  for (int32_t i = count() - 1; i >= 0; --i) {
    const u64 t = static_cast<u64>(limbs_[i]) * word + carry;
    limbs_[i] = static_cast<u32>(t);
    carry = t >> 32;
  }
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::square() {
  const int32_t rs = significant(limbs_, count());
  if (rs == 0) return *this;
  scratch t(2 * rs);
  square_into(t.data(), limbs_ + (count() - rs), rs);
  take_result(t.take(), t.size());
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::shift_left(int32_t bits) {
  if (bits <= 0) return *this;
  const int64_t needed_bits = int64_t(bit_length(limbs())) + bits;
  const int64_t needed = (needed_bits + 31) / 32;
  if (needed > INT32_MAX) raise_out_of_memory(KIVO_HERE);  // a size that cannot be represented
  grow(static_cast<int32_t>(needed));
  shift_limbs_left(limbs(), bits);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::divide_by(view divisor) {
  const int32_t n = significant(ptr(divisor), len(divisor));
  if (divide_trivial(limbs(), divisor, n)) return *this;
  const int32_t m = significant(limbs_, count());
  const int32_t k = m - n + 1;
  scratch q(k);
  assign(limbs(), (m + 1) * 32);
  divide(limbs(), divisor, q.view(), m, n, k);
  copy_limbs(limbs(), q.view());
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::reduce(unbounded_unsigned_integer modulus) {
  divide_by(modulus.limbs());
  swap(modulus);
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::gcd(unbounded_unsigned_integer& other) {
  if (compare(limbs(), other.limbs()) < 0) swap(other);
  if (other.is_zero()) return *this;
  unbounded_unsigned_integer t(*this);
  *this = other;
  t.divide_by(other.limbs());
  if (!other.is_zero()) binary_gcd(other.limbs(), limbs());
  return *this;
}

unbounded_unsigned_integer& unbounded_unsigned_integer::gcd(const unbounded_unsigned_integer& other) {
  unbounded_unsigned_integer copy(other);
  return gcd(copy);
}

unbounded_unsigned_integer& unbounded_unsigned_integer::inverse_mod(view modulus) {
  unbounded_unsigned_integer x1, a(*this), x0, b, t;
  x1.assign_word(1);
  b.assign(modulus);
  int parity = 0;
  do {
    t = b;
    a.divide_by(t.limbs());
    a.multiply(x0.limbs());
    x1.add(a.limbs());
    a = t;
    x1.swap(x0);
    a.swap(b);
    parity ^= 1;
  } while (!b.is_zero());
  const int32_t as = significant(a.limbs_, a.count());
  if (as != 1 || a.limbs_[a.count() - 1] != 1) {
    assign_word(0);
  } else if (parity == 0) {
    *this = x1;
  } else {
    assign(modulus);
    subtract(x1.limbs());
  }
  return *this;
}

void unbounded_unsigned_integer::multiply_mod(unbounded_unsigned_integer& x, view y) const {
  x.multiply(y);
  x.reduce(*this);
}

void unbounded_unsigned_integer::subtract_mod(unbounded_unsigned_integer& x, view y) const {
  const relocatable operand(x, y);
  if (compare(x.limbs(), y) < 0) x.add(limbs());
  x.subtract(operand.in(x));
}

void unbounded_unsigned_integer::power_mod(unbounded_unsigned_integer& base, view exponent) const {
  unbounded_unsigned_integer r, t;
  r.assign_word(1);
  int32_t pending = 0;
  const u32* e = ptr(exponent);
  const int32_t en = len(exponent);
  const int32_t es = significant(e, en);
  for (int32_t li = en - 1; li >= en - es; --li) {
    const u32 word = e[li];
    for (int bit = 0; bit < 32; ++bit) {
      if ((word >> bit) & 1) {
        for (int32_t i = 0; i < pending; ++i) {
          t = base;
          t.square();
          base = *this;
          t.divide_by(base.limbs());
        }
        t = r;
        t.multiply(base.limbs());
        r = *this;
        t.divide_by(r.limbs());
        pending = 1;
      } else {
        ++pending;
      }
    }
  }
  base.swap(r);
}

}  // namespace kivo::math
