#pragma once
// Shared ownership with an intrusive, atomically counted control block.
//
// A control block starts with strong = 1 and weak = 1; the weak count holds
// one reference on behalf of all strong ones, dropped when the strong count
// reaches zero. The object is disposed with the last strong reference and the
// block freed with the last weak one. A null pointer owns no block, so its
// copies and releases touch no memory.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace kivo {

namespace hidden {

class basic_shared_info {
 public:
  basic_shared_info() noexcept = default;
  basic_shared_info(const basic_shared_info&) = delete;
  basic_shared_info& operator=(const basic_shared_info&) = delete;
  virtual ~basic_shared_info() = default;  // frees the block
  virtual void dispose() noexcept = 0;     // destroys the owned object

  void add_ref() noexcept { strong_.fetch_add(1); }
  void add_weak() noexcept { weak_.fetch_add(1); }

  void release() noexcept {
    if (strong_.fetch_add(-1) == 1) {
      dispose();
      release_weak();
    }
  }
  void release_weak() noexcept {
    if (weak_.fetch_add(-1) == 1) delete this;
  }

  // Adds a strong reference unless the object is already gone.
  bool try_add_ref() noexcept {
    int32_t n = strong_.load();
    while (n != 0)
      if (strong_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }

  int32_t use_count() const noexcept { return strong_.load(); }
  int32_t weak_count() const noexcept { return weak_.load(); }

 private:
  std::atomic<int32_t> strong_{1};
  std::atomic<int32_t> weak_{1};
};

// The object lives in the block, at the first 8-byte boundary after the counts.
template <class T>
class in_place_shared_info final : public basic_shared_info {
 public:
  template <class... Args>
  explicit in_place_shared_info(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  T* object() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  void dispose() noexcept override { object()->~T(); }

 private:
  alignas(T) alignas(8) unsigned char storage_[sizeof(T)];
};

// The object is allocated apart; the block keeps its pointer.
template <class T>
class shared_info final : public basic_shared_info {
 public:
  explicit shared_info(T* p) noexcept : object_(p) {}
  ~shared_info() override {
    if (object_) delete object_;
    object_ = reinterpret_cast<T*>(~uintptr_t(0));
  }
  void dispose() noexcept override {
    delete object_;
    object_ = nullptr;
  }

 private:
  T* object_;
};

}  // namespace hidden

template <class T>
class weak_ptr;
template <class T>
class enable_shared_from_this;

namespace hidden {
// Sets the weak self-reference of an object that derives from
// enable_shared_from_this (found by overload resolution); a no-op otherwise.
template <class X, class U>
void set_weak_this(const enable_shared_from_this<X>* base, U* object, basic_shared_info* info) noexcept;
inline void set_weak_this(const void*, const void*, basic_shared_info*) noexcept {}
}  // namespace hidden

template <class T>
class shared_ptr {
 public:
  using element_type = T;

  constexpr shared_ptr() noexcept = default;
  constexpr shared_ptr(std::nullptr_t) noexcept {}

  // Takes ownership of a separately allocated object (a block holding its
  // pointer is made; if that fails the object is deleted).
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  explicit shared_ptr(U* p) {
    if (!p) return;
    try {
      info_ = new hidden::shared_info<U>(p);
    } catch (...) {
      delete p;
      throw;
    }
    ptr_ = p;
    hidden::set_weak_this(p, p, info_);
  }

  // Adopts an existing strong reference (no count change).
  shared_ptr(T* p, hidden::basic_shared_info* info, std::false_type /*adopt*/) noexcept : ptr_(p), info_(info) {}
  // Shares info's ownership for a pointer into its object (adds a reference).
  shared_ptr(T* p, hidden::basic_shared_info* info) noexcept : ptr_(p), info_(info) {
    if (info_) info_->add_ref();
  }

  shared_ptr(const shared_ptr& o) noexcept : ptr_(o.ptr_), info_(o.info_) {
    if (info_) info_->add_ref();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  shared_ptr(const shared_ptr<U>& o) noexcept : ptr_(o.ptr_), info_(o.info_) {
    if (info_) info_->add_ref();
  }
  shared_ptr(shared_ptr&& o) noexcept : ptr_(o.ptr_), info_(o.info_) {
    o.ptr_ = nullptr;
    o.info_ = nullptr;
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  shared_ptr(shared_ptr<U>&& o) noexcept : ptr_(o.ptr_), info_(o.info_) {
    o.ptr_ = nullptr;
    o.info_ = nullptr;
  }

  ~shared_ptr() {
    if (info_) info_->release();
  }

  shared_ptr& operator=(const shared_ptr& o) noexcept {
    shared_ptr(o).swap(*this);
    return *this;
  }
  // The new value is in place before the old block is released, so a
  // release that reaches back into this pointer sees a consistent value.
  shared_ptr& operator=(shared_ptr&& o) noexcept {
    T* p = o.ptr_;
    hidden::basic_shared_info* i = o.info_;
    o.ptr_ = nullptr;
    o.info_ = nullptr;
    hidden::basic_shared_info* old = info_;
    ptr_ = p;
    info_ = i;
    if (old) old->release();
    return *this;
  }
  template <class U>
  shared_ptr& operator=(shared_ptr<U>&& o) noexcept {
    return *this = shared_ptr(std::move(o));
  }
  shared_ptr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  void reset() noexcept {
    hidden::basic_shared_info* old = info_;
    ptr_ = nullptr;
    info_ = nullptr;
    if (old) old->release();
  }
  void swap(shared_ptr& o) noexcept {
    std::swap(ptr_, o.ptr_);
    std::swap(info_, o.info_);
  }

  T* get() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  hidden::basic_shared_info* control() const noexcept { return info_; }
  int32_t use_count() const noexcept { return info_ ? info_->use_count() : 0; }

  // Gives up the reference without releasing it (for handles and adopters).
  hidden::basic_shared_info* detach() noexcept {
    hidden::basic_shared_info* i = info_;
    ptr_ = nullptr;
    info_ = nullptr;
    return i;
  }

  friend bool operator==(const shared_ptr& a, const shared_ptr& b) noexcept { return a.ptr_ == b.ptr_; }
  friend bool operator==(const shared_ptr& a, std::nullptr_t) noexcept { return a.ptr_ == nullptr; }

 private:
  template <class U>
  friend class shared_ptr;
  template <class U>
  friend class weak_ptr;

  T* ptr_ = nullptr;
  hidden::basic_shared_info* info_ = nullptr;
};

// One allocation for the block and the object; if T's constructor throws,
// the block is freed.
template <class T, class... Args>
shared_ptr<T> make_shared(Args&&... args) {
  auto* info = new hidden::in_place_shared_info<T>(std::forward<Args>(args)...);
  hidden::set_weak_this(info->object(), info->object(), info);
  return shared_ptr<T>(info->object(), info, std::false_type{});
}

template <class T, class U>
shared_ptr<T> static_pointer_cast(const shared_ptr<U>& p) noexcept {
  return shared_ptr<T>(static_cast<T*>(p.get()), p.control());
}

template <class T>
class weak_ptr {
 public:
  constexpr weak_ptr() noexcept = default;
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  weak_ptr(const shared_ptr<U>& p) noexcept : ptr_(p.ptr_), info_(p.info_) {
    if (info_) info_->add_weak();
  }
  weak_ptr(const weak_ptr& o) noexcept : ptr_(o.ptr_), info_(o.info_) {
    if (info_) info_->add_weak();
  }
  weak_ptr(weak_ptr&& o) noexcept : ptr_(o.ptr_), info_(o.info_) {
    o.ptr_ = nullptr;
    o.info_ = nullptr;
  }
  ~weak_ptr() {
    if (info_) info_->release_weak();
  }
  weak_ptr& operator=(const weak_ptr& o) noexcept {
    weak_ptr(o).swap(*this);
    return *this;
  }
  weak_ptr& operator=(weak_ptr&& o) noexcept {
    weak_ptr(std::move(o)).swap(*this);
    return *this;
  }
  void swap(weak_ptr& o) noexcept {
    std::swap(ptr_, o.ptr_);
    std::swap(info_, o.info_);
  }
  void reset() noexcept { weak_ptr().swap(*this); }

  // A strong pointer while the object lives; null once it is gone (a dead
  // object is never revived).
  shared_ptr<T> lock() const noexcept {
    if (info_ && info_->try_add_ref()) return shared_ptr<T>(ptr_, info_, std::false_type{});
    return shared_ptr<T>();
  }
  bool expired() const noexcept { return !info_ || info_->use_count() == 0; }
  hidden::basic_shared_info* control() const noexcept { return info_; }

 private:
  template <class U>
  friend class weak_ptr;
  template <class X, class U>
  friend weak_ptr<X> static_pointer_cast(weak_ptr<U>&& p) noexcept;
  template <class X, class U>
  friend void hidden::set_weak_this(const enable_shared_from_this<X>*, U*, hidden::basic_shared_info*) noexcept;

  T* ptr_ = nullptr;
  hidden::basic_shared_info* info_ = nullptr;
};

// The same weak reference seen as another type of the same object (no count
// changes; the pointer is only converted, never read, so a dead object is fine).
template <class T, class U>
weak_ptr<T> static_pointer_cast(weak_ptr<U>&& p) noexcept {
  weak_ptr<T> out;
  out.ptr_ = static_cast<T*>(p.ptr_);
  out.info_ = p.info_;
  p.ptr_ = nullptr;
  p.info_ = nullptr;
  return out;
}

// A base by which an object reaches its own shared owner. Whoever first hands
// the object to a shared_ptr (make_shared, or the owning constructor) sets the
// weak self-reference, unless a live one is already set.
template <class T>
class enable_shared_from_this {
 public:
  shared_ptr<T> shared_from_this() const noexcept { return weak_this_.lock(); }
  weak_ptr<T> weak_from_this() const noexcept { return weak_this_; }

 protected:
  enable_shared_from_this() noexcept = default;
  // A copy is another object: it gets its own owner, not the original's.
  enable_shared_from_this(const enable_shared_from_this&) noexcept {}
  enable_shared_from_this& operator=(const enable_shared_from_this&) noexcept { return *this; }
  ~enable_shared_from_this() = default;

 private:
  template <class X, class U>
  friend void hidden::set_weak_this(const enable_shared_from_this<X>*, U*, hidden::basic_shared_info*) noexcept;

  mutable weak_ptr<T> weak_this_;
};

namespace hidden {
template <class X, class U>
void set_weak_this(const enable_shared_from_this<X>* base, U* object, basic_shared_info* info) noexcept {
  if (!base->weak_this_.expired()) return;
  weak_ptr<X> w;
  w.ptr_ = static_cast<X*>(const_cast<std::remove_cv_t<U>*>(object));
  w.info_ = info;
  info->add_weak();
  base->weak_this_ = std::move(w);
}
}  // namespace hidden

}  // namespace kivo
