#pragma once
// Type-erased callables: kivo::callback (copyable) and kivo::one_shot_callback
// (move-only). A functor of up to 32 bytes with alignment up to 8 lives inside
// the callback's own storage; a larger one lives on the heap. A member
// function bound to an object and a lambda capturing up to three words
// therefore never allocate.
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace kivo {

template <class Sig>
class one_shot_callback;
template <class Sig>
class callback;

namespace hidden {

constexpr size_t callback_storage_size = 39;
constexpr size_t callback_inline_limit = 32;

// The first 8-byte boundary inside a callback's raw storage.
inline void* callback_slot(void* storage) {
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(storage) + 7) & ~uintptr_t(7));
}

// Fun is the functor made around the callable F.
template <class Fun, class F>
constexpr bool fits_in_callback = sizeof(Fun) <= callback_inline_limit &&
                                  alignof(Fun) <= 8 && std::is_nothrow_move_constructible_v<F>;

// A member function bound to its object.
template <class T, class PMF>
struct bound_member {
  T* object;
  PMF method;
  template <class... A>
  decltype(auto) operator()(A&&... a) const {
    return (object->*method)(std::forward<A>(a)...);
  }
};

template <class F, class Callback>
struct is_callback_of : std::false_type {};

template <class Sig>
struct is_callback_of<callback<Sig>, callback<Sig>> : std::true_type {};
template <class Sig>
struct is_callback_of<one_shot_callback<Sig>, one_shot_callback<Sig>> : std::true_type {};
template <class Sig>
struct is_callback_of<callback<Sig>, one_shot_callback<Sig>> : std::true_type {};

// The storage and active-functor pointer shared by both callback kinds.
template <class Fun>
class callback_holder {
 public:
  void reset() noexcept {
    if (fun_) {
      Fun* f = fun_;
      fun_ = nullptr;
      f->destroy();
    }
  }
  bool empty() const noexcept { return fun_ == nullptr; }
  explicit operator bool() const noexcept { return fun_ != nullptr; }
  // True when the functor lives on the heap.
  bool allocated() const noexcept {
    auto p = reinterpret_cast<const unsigned char*>(fun_);
    return fun_ && (p < storage_ || p >= storage_ + sizeof storage_);
  }

 protected:
  callback_holder() noexcept = default;
  ~callback_holder() { reset(); }

  // Small: placed in the storage; large: on the heap.
  template <template <class, bool> class Concrete, class D, class F>
  void build(F&& f) {
    if constexpr (fits_in_callback<Concrete<D, true>, D>)
      fun_ = new (callback_slot(storage_)) Concrete<D, true>(std::forward<F>(f));
    else
      fun_ = new Concrete<D, false>(std::forward<F>(f));
  }

  unsigned char storage_[callback_storage_size];
  Fun* fun_ = nullptr;
};

}  // namespace hidden

namespace hidden {

struct noncopyable_functor {
  noncopyable_functor() = default;
  noncopyable_functor(const noncopyable_functor&) = delete;
  noncopyable_functor& operator=(const noncopyable_functor&) = delete;
};

// The functor interface of a one-shot callback.
template <class R, class... A>
struct one_shot_fun : noncopyable_functor {
  virtual R invoke(A... a) = 0;
  // Moves the functor into the given raw storage (or keeps it on the heap)
  // and returns the functor that now represents it.
  virtual one_shot_fun* relocate(void* storage) noexcept = 0;
  // Ends the functor's life where it lives (in place or on the heap).
  virtual void destroy() noexcept = 0;
  virtual ~one_shot_fun() = default;
};

// The functor interface of a copyable callback: a one-shot functor that can
// also copy itself.
template <class R, class... A>
struct callback_fun : one_shot_fun<R, A...> {
  // A copy in the given storage (small functor) or on the heap.
  virtual callback_fun* copy_to(void* storage) const = 0;
};

// The one functor around a callable F for both callback kinds (Kind is
// one_shot_fun or callback_fun), in a callback's storage or on the heap.
template <class Kind, class F, bool InPlace>
struct functor;

template <template <class, class...> class Kind, class F, bool InPlace, class R, class... A>
struct functor<Kind<R, A...>, F, InPlace> final : Kind<R, A...> {
  F f;
  template <class G>
  explicit functor(G&& g) : f(std::forward<G>(g)) {}
  R invoke(A... a) override { return f(std::forward<A>(a)...); }
  // Small functor: moved into the storage, the source destroyed in place.
  // Heap functor: itself (the heap block changes hands).
  one_shot_fun<R, A...>* relocate(void* storage) noexcept override {
    if constexpr (InPlace) {
      auto* moved = new (callback_slot(storage)) functor(std::move(f));
      this->~functor();
      return moved;
    } else {
      (void)storage;
      return this;
    }
  }
  void destroy() noexcept override {
    if constexpr (InPlace)
      this->~functor();
    else
      delete this;
  }
  // Overrides callback_fun's copy_to; a one-shot functor never copies, so
  // this is not instantiated for it.
  functor* copy_to(void* storage) const {
    if constexpr (InPlace)
      return new (callback_slot(storage)) functor(f);
    else
      return new functor(f);
  }
};

template <class Kind>
struct functor_of {
  template <class F, bool InPlace>
  using type = functor<Kind, F, InPlace>;
};
}  // namespace hidden

template <class R, class... A>
class one_shot_callback<R(A...)> : public hidden::callback_holder<hidden::one_shot_fun<R, A...>> {
  using holder = hidden::callback_holder<hidden::one_shot_fun<R, A...>>;
  using holder::fun_;
  using holder::storage_;

 public:
  using basic_fun = hidden::one_shot_fun<R, A...>;

  one_shot_callback() noexcept = default;
  one_shot_callback(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!hidden::is_callback_of<D, one_shot_callback>::value &&
                                     std::is_invocable_r_v<R, D&, A...>>>
  one_shot_callback(F&& f) {
    build<D>(std::forward<F>(f));
  }

  template <class T, class M>
  one_shot_callback(T* object, M T::*method) {
    using B = hidden::bound_member<T, M T::*>;
    build<B>(B{object, method});
  }

  one_shot_callback(one_shot_callback&& other) noexcept { take(other); }
  // Takes the functor of a callback of the same signature.
  one_shot_callback(callback<R(A...)>&& other) noexcept { take(other); }

  one_shot_callback& operator=(one_shot_callback&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  one_shot_callback& operator=(callback<R(A...)>&& other) noexcept {
    reset();
    take(other);
    return *this;
  }

  using holder::reset;

  // Does not test for emptiness: a holder of an optional callback tests first.
  R operator()(A... a) const { return fun_->invoke(std::forward<A>(a)...); }

 private:
  template <class Sig>
  friend class callback;

  template <class D, class F>
  void build(F&& f) {
    holder::template build<hidden::functor_of<basic_fun>::template type, D>(std::forward<F>(f));
  }

  template <class Other>
  void take(Other& other) noexcept {
    if (other.fun_) {
      fun_ = other.fun_->relocate(storage_);
      other.fun_ = nullptr;
    }
  }
};


template <class R, class... A>
class callback<R(A...)> : public hidden::callback_holder<hidden::callback_fun<R, A...>> {
  using holder = hidden::callback_holder<hidden::callback_fun<R, A...>>;
  using holder::fun_;
  using holder::storage_;

 public:
  using basic_fun = hidden::callback_fun<R, A...>;

  callback() noexcept = default;
  callback(std::nullptr_t) noexcept {}

  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!hidden::is_callback_of<D, callback>::value && std::is_invocable_r_v<R, D&, A...>>>
  callback(F&& f) {
    build<D>(std::forward<F>(f));
  }

  template <class T, class M>
  callback(T* object, M T::*method) {
    using B = hidden::bound_member<T, M T::*>;
    build<B>(B{object, method});
  }

  callback(const callback& other) {
    if (other.fun_) fun_ = other.fun_->copy_to(storage_);
  }
  callback(callback&& other) noexcept { take(other); }

  callback& operator=(const callback& other) {
    if (this != &other) {
      reset();
      if (other.fun_) fun_ = other.fun_->copy_to(storage_);
    }
    return *this;
  }
  callback& operator=(callback&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }

  using holder::reset;

  R operator()(A... a) const { return fun_->invoke(std::forward<A>(a)...); }

  // Moves the functor into raw callback storage for another holder; this
  // callback is left empty. Returns the functor (null when empty).
  basic_fun* move_to(void* storage) noexcept {
    if (!fun_) return nullptr;
    // The functor relocated is still this callback's kind.
    basic_fun* moved = static_cast<basic_fun*>(fun_->relocate(storage));
    fun_ = nullptr;
    return moved;
  }

 private:
  template <class Sig>
  friend class one_shot_callback;

  template <class D, class F>
  void build(F&& f) {
    holder::template build<hidden::functor_of<basic_fun>::template type, D>(std::forward<F>(f));
  }

  void take(callback& other) noexcept { fun_ = other.move_to(storage_); }
};

// A member function bound to an object, as a callback.
template <class Sig, class T, class M>
callback<Sig> member_callback(T* object, M T::*method) {
  return callback<Sig>(object, method);
}

}  // namespace kivo
