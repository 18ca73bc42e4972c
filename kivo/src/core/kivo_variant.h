#pragma once
// kivo::variant<T0, ..., Tn-1>: holds exactly one of its alternatives, or,
// while being built and after destruction, none (index() == n).
//
// Layout: storage for the largest alternative, aligned for the strictest one,
// then a one-byte index. Moving never raises; a valueless variant destroys
// nothing, so destroying twice is harmless.
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "kivo_exception.h"

namespace kivo {

namespace hidden {
[[noreturn]] void raise_variant_access();
[[noreturn]] void raise_variant_valueless();

template <class T, class... Ts>
constexpr int variant_index_of() {
  int i = 0, found = -1;
  ((found < 0 && std::is_same_v<T, Ts> ? (found = i) : 0, ++i), ...);
  return found;
}
template <size_t I, class T0, class... Ts>
struct nth_type {
  using type = typename nth_type<I - 1, Ts...>::type;
};
template <class T0, class... Ts>
struct nth_type<0, T0, Ts...> {
  using type = T0;
};
template <class... Ts>
constexpr size_t max_of(size_t a, Ts... rest) {
  ((a = rest > a ? rest : a), ...);
  return a;
}
}  // namespace hidden

template <class... Ts>
class variant {
  static_assert(sizeof...(Ts) > 0 && sizeof...(Ts) < 255);

 public:
  static constexpr uint8_t npos = sizeof...(Ts);
  template <size_t I>
  using alternative = typename hidden::nth_type<I, Ts...>::type;
  template <class T>
  static constexpr int index_of = hidden::variant_index_of<T, Ts...>();

  // Holds a value-initialised first alternative.
  variant() { construct<0>(); }
  template <class U, class D = std::remove_cvref_t<U>>
    requires(index_of<D> >= 0)
  variant(U&& v) {
    construct<index_of<D>>(std::forward<U>(v));
  }
  variant(const variant& o) {
    zero_storage();
    o.dispatch([&](auto i) { construct_at<i.value>(o.template unchecked<i.value>()); });
  }
  variant(variant&& o) noexcept {
    zero_storage();
    o.dispatch([&](auto i) { construct_at<i.value>(std::move(o.template unchecked<i.value>())); });
  }
  // The index reads valueless once the variant is gone. The store is
  // volatile: a plain one into an object whose lifetime ends here is dead to
  // the optimiser, which drops it depending on flags and inlining.
  ~variant() {
    destroy();
    *static_cast<volatile uint8_t*>(&index_) = npos;
  }

  variant& operator=(const variant& o) {
    if (this == &o) return *this;
    if (index_ == o.index_) {
      o.dispatch([&](auto i) { unchecked<i.value>() = o.template unchecked<i.value>(); });
    } else {
      variant copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  variant& operator=(variant&& o) noexcept {
    if (this == &o) return *this;
    if (index_ == o.index_) {
      o.dispatch([&](auto i) { unchecked<i.value>() = std::move(o.template unchecked<i.value>()); });
    } else {
      destroy();
      o.dispatch([&](auto i) { construct_at<i.value>(std::move(o.template unchecked<i.value>())); });
    }
    return *this;
  }
  template <class U, class D = std::remove_cvref_t<U>>
    requires(index_of<D> >= 0)
  variant& operator=(U&& v) {
    constexpr int i = index_of<D>;
    if (index_ == i)
      unchecked<i>() = std::forward<U>(v);
    else
      emplace<D>(std::forward<U>(v));
    return *this;
  }

  uint8_t index() const noexcept { return index_; }
  bool valueless() const noexcept { return index_ >= npos; }
  template <class T>
  bool holds() const noexcept {
    return index_ == index_of<T>;
  }

  // Checked access by position or type: a general exception when another
  // alternative is active.
  template <size_t I>
  alternative<I>& get() {
    if (index_ != I) hidden::raise_variant_access();
    return unchecked<I>();
  }
  template <size_t I>
  const alternative<I>& get() const {
    if (index_ != I) hidden::raise_variant_access();
    return unchecked<I>();
  }
  template <class T>
  T& get() {
    return get<static_cast<size_t>(index_of<T>)>();
  }
  template <class T>
  const T& get() const {
    return get<static_cast<size_t>(index_of<T>)>();
  }
  template <class T>
  T* get_if() noexcept {
    return holds<T>() ? &unchecked<static_cast<size_t>(index_of<T>)>() : nullptr;
  }
  template <class T>
  const T* get_if() const noexcept {
    return holds<T>() ? &unchecked<static_cast<size_t>(index_of<T>)>() : nullptr;
  }

  template <class T, class... A>
  T& emplace(A&&... args) {
    destroy();
    construct_at<static_cast<size_t>(index_of<T>)>(std::forward<A>(args)...);
    return unchecked<static_cast<size_t>(index_of<T>)>();
  }

  // Calls f with the active alternative; a valueless variant raises.
  template <class F>
  decltype(auto) visit(F&& f) {
    return visit_impl(*this, f, std::index_sequence_for<Ts...>());
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return visit_impl(*this, f, std::index_sequence_for<Ts...>());
  }

  friend bool operator==(const variant& a, const variant& b) {
    if (a.index_ != b.index_) return false;
    bool equal = true;
    a.dispatch([&](auto i) { equal = a.template unchecked<i.value>() == b.template unchecked<i.value>(); });
    return equal;
  }

  template <size_t I>
  alternative<I>& unchecked() noexcept {
    return *std::launder(reinterpret_cast<alternative<I>*>(storage_));
  }
  template <size_t I>
  const alternative<I>& unchecked() const noexcept {
    return *std::launder(reinterpret_cast<const alternative<I>*>(storage_));
  }

 private:
  void zero_storage() noexcept {
    std::memset(storage_, 0, sizeof storage_);
    index_ = npos;
  }
  template <size_t I, class... A>
  void construct(A&&... args) {
    zero_storage();
    construct_at<I>(std::forward<A>(args)...);
  }
  // Requires a valueless variant; it stays valueless when the constructor raises.
  template <size_t I, class... A>
  void construct_at(A&&... args) {
    std::memset(storage_, 0, sizeof storage_);
    new (storage_) alternative<I>(std::forward<A>(args)...);
    index_ = static_cast<uint8_t>(I);
  }
  void destroy() noexcept {
    dispatch([&](auto i) {
      using T = alternative<i.value>;
      unchecked<i.value>().~T();
    });
    index_ = npos;
  }
  // Calls f(std::integral_constant<size_t, index>) for the active alternative;
  // nothing for a valueless variant.
  template <class F>
  void dispatch(F&& f) const {
    dispatch_impl(f, std::index_sequence_for<Ts...>());
  }
  template <class F, size_t... I>
  void dispatch_impl(F& f, std::index_sequence<I...>) const {
    ((index_ == I ? (f(std::integral_constant<size_t, I>()), 0) : 0), ...);
  }
  template <class V, class F, size_t... I>
  static decltype(auto) visit_impl(V& v, F& f, std::index_sequence<I...>) {
    using R = decltype(f(v.template unchecked<0>()));
    using fn = R (*)(V&, F&);
    static constexpr fn table[] = {[](V& x, F& g) -> R { return g(x.template unchecked<I>()); }...};
    if (v.index_ >= npos) hidden::raise_variant_valueless();
    return table[v.index_](v, f);
  }

  alignas(Ts...) unsigned char storage_[hidden::max_of(sizeof(Ts)...)];
  uint8_t index_ = npos;
};

}  // namespace kivo
