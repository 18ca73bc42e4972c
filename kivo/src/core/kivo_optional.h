#pragma once
// kivo::optional<T>: storage for one T and a presence flag. Reading the value
// of an empty optional raises kivo::optional_is_null_exception.
#include <new>
#include <utility>

#include "kivo_exception.h"

namespace kivo {

struct nullopt_t {
  explicit constexpr nullopt_t(int) {}
};
inline constexpr nullopt_t nullopt{0};

namespace hidden {
[[noreturn]] void raise_optional_is_null_here();
}

template <class T>
class optional {
 public:
  optional() noexcept {}
  optional(nullopt_t) noexcept {}
  optional(const T& v) : engaged_(true) { new (&value_) T(v); }
  optional(T&& v) : engaged_(true) { new (&value_) T(std::move(v)); }
  optional(const optional& o) {
    if (o.engaged_) {
      new (&value_) T(o.value_);
      engaged_ = true;
    }
  }
  optional(optional&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (o.engaged_) {
      new (&value_) T(std::move(o.value_));
      engaged_ = true;
    }
  }
  ~optional() { reset(); }

  optional& operator=(const optional& o) {
    if (this == &o) return *this;
    if (o.engaged_) {
      if (engaged_) value_ = o.value_;
      else emplace(o.value_);
    } else {
      reset();
    }
    return *this;
  }
  optional& operator=(optional&& o) noexcept(std::is_nothrow_move_assignable_v<T> && std::is_nothrow_move_constructible_v<T>) {
    if (this == &o) return *this;
    if (o.engaged_) {
      if (engaged_) value_ = std::move(o.value_);
      else emplace(std::move(o.value_));
    } else {
      reset();
    }
    return *this;
  }
  optional& operator=(nullopt_t) noexcept {
    reset();
    return *this;
  }
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, optional>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, nullopt_t>)
  optional& operator=(U&& v) {
    if (engaged_) value_ = std::forward<U>(v);
    else emplace(std::forward<U>(v));
    return *this;
  }

  bool has_value() const noexcept { return engaged_; }
  explicit operator bool() const noexcept { return engaged_; }

  // Checked readers: raise optional_is_null_exception when empty.
  T& value() & {
    if (!engaged_) hidden::raise_optional_is_null_here();
    return value_;
  }
  const T& value() const& {
    if (!engaged_) hidden::raise_optional_is_null_here();
    return value_;
  }
  T&& value() && {
    if (!engaged_) hidden::raise_optional_is_null_here();
    return std::move(value_);
  }
  template <class U>
  T value_or(U&& fallback) const& {
    return engaged_ ? value_ : static_cast<T>(std::forward<U>(fallback));
  }
  // Unchecked readers (the caller has tested has_value).
  T& operator*() & noexcept { return value_; }
  const T& operator*() const& noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }

  // Makes a fresh value in place (the old one, if any, is destroyed first).
  template <class... A>
  T& emplace(A&&... args) {
    reset();
    new (&value_) T(std::forward<A>(args)...);
    engaged_ = true;
    return value_;
  }
  void reset() noexcept {
    if (engaged_) {
      engaged_ = false;
      value_.~T();
    }
  }
  void swap(optional& o) {
    if (engaged_ && o.engaged_) {
      using std::swap;
      swap(value_, o.value_);
    } else if (engaged_) {
      o.emplace(std::move(value_));
      reset();
    } else if (o.engaged_) {
      emplace(std::move(o.value_));
      o.reset();
    }
  }

  friend bool operator==(const optional& a, const optional& b) {
    return a.engaged_ == b.engaged_ && (!a.engaged_ || a.value_ == b.value_);
  }
  friend bool operator==(const optional& a, nullopt_t) noexcept { return !a.engaged_; }

 private:
  union {
    T value_;
  };
  bool engaged_ = false;
};

}  // namespace kivo
