#pragma once
// kivo::auto_ptr<T>: the single owner. Destroying or resetting it deletes the
// pointee (through its virtual destructor when it has one); a destroyed owner
// is poisoned to all bits set. Not copyable; ownership moves.
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kivo {

template <class T>
class auto_ptr {
 public:
  using element_type = T;

  auto_ptr() noexcept = default;
  auto_ptr(std::nullptr_t) noexcept {}
  explicit auto_ptr(T* p) noexcept : p_(p) {}
  auto_ptr(auto_ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  auto_ptr(auto_ptr<U>&& o) noexcept : p_(o.release()) {}
  auto_ptr(const auto_ptr&) = delete;
  auto_ptr& operator=(const auto_ptr&) = delete;
  ~auto_ptr() {
    delete p_;
    p_ = reinterpret_cast<T*>(~uintptr_t(0));
    asm volatile("" : : "r"(this) : "memory");
  }

  // Takes the other's pointee; our previous pointee is deleted unless it is
  // the same object.
  auto_ptr& operator=(auto_ptr&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  template <class U>
    requires std::is_convertible_v<U*, T*>
  auto_ptr& operator=(auto_ptr<U>&& o) noexcept {
    reset(o.release());
    return *this;
  }
  auto_ptr& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Gives up ownership without deleting.
  T* release() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T* p = nullptr) noexcept {
    T* old = p_;
    p_ = p;
    if (old != p) delete old;
  }
  void swap(auto_ptr& o) noexcept { std::swap(p_, o.p_); }

  friend bool operator==(const auto_ptr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T, class... A>
auto_ptr<T> make_auto(A&&... args) {
  return auto_ptr<T>(new T(std::forward<A>(args)...));
}

}  // namespace kivo
