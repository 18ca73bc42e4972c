#pragma once
// kivo::maybe_owned_ptr: one pointer that is borrowed, owned, shared or
// empty, the state kept in a tag byte. Owned objects are deleted through
// their virtual destructor; shared ones are released. Moving leaves the
// source empty.
#include <cstdint>
#include <utility>

#include "kivo_auto_ptr.h"
#include "kivo_shared_ptr.h"

namespace kivo {

template <class T>
class maybe_owned_ptr {
 public:
  enum tag_type : uint8_t { borrowed = 0, owned = 1, shared = 2, empty = 3 };

  maybe_owned_ptr() noexcept = default;
  ~maybe_owned_ptr() { reset(); }
  maybe_owned_ptr(const maybe_owned_ptr&) = delete;
  maybe_owned_ptr& operator=(const maybe_owned_ptr&) = delete;
  maybe_owned_ptr(maybe_owned_ptr&& o) noexcept { take(o); }
  maybe_owned_ptr& operator=(maybe_owned_ptr&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }

  static maybe_owned_ptr make_borrowed(T* p) noexcept {
    maybe_owned_ptr r;
    if (p) r.set(p, borrowed);
    return r;
  }
  static maybe_owned_ptr make_owned(auto_ptr<T> p) noexcept {
    maybe_owned_ptr r;
    if (p) r.set(p.release(), owned);
    return r;
  }
  static maybe_owned_ptr make_shared(shared_ptr<T> p) noexcept {
    maybe_owned_ptr r;
    if (p) {
      r.set(p.get(), shared);
      r.shared_ = std::move(p);
    }
    return r;
  }

  void reset() noexcept {
    T* p = ptr_;
    uint8_t t = tag_;
    ptr_ = nullptr;
    tag_ = empty;
    if (t == owned)
      delete p;
    else if (t == shared)
      shared_.reset();
  }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  T& operator*() const noexcept { return *ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  uint8_t tag() const noexcept { return tag_; }

 private:
  void set(T* p, uint8_t t) noexcept {
    ptr_ = p;
    tag_ = t;
  }
  void take(maybe_owned_ptr& o) noexcept {
    ptr_ = o.ptr_;
    tag_ = o.tag_;
    shared_ = std::move(o.shared_);
    o.ptr_ = nullptr;
    o.tag_ = empty;
  }

  T* ptr_ = nullptr;
  shared_ptr<T> shared_;
  uint8_t tag_ = empty;
};

}  // namespace kivo
