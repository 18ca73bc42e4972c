#pragma once
// kivo::result<T, E>: a value or an error (E = kivo::string by default).
// Reading the value of a failed result raises result_exception
// ("Assertion failed, result was not OK! Error: <error text>") with a context
// entry naming what the caller was doing.
#include <type_traits>
#include <utility>

#include "kivo_optional.h"
#include "kivo_string.h"

namespace kivo {

namespace hidden {
// The text of an error value: the text itself, an exception's what(), or
// its to_string().
template <class E>
string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, string_ref>)
    return string(string_ref(e));
  else if constexpr (std::is_base_of_v<exception, E>)
    return e.what_text();
  else if constexpr (requires { e.to_string(); })
    return string(e.to_string());
  else
    return string("(error)");
}
// The message of a failed read and the location of this module.
string result_failure_message(string_ref error_text);
const location& result_module_location();
}  // namespace hidden

template <class E>
struct failure_value {
  E error;
};
// Makes the failure side of any result with error type E: `return kivo::failure(e);`.
template <class E>
failure_value<std::decay_t<E>> failure(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = string>
class result {
 public:
  class result_exception : public runtime_exception {
   public:
    explicit result_exception(const E& error)
        : runtime_exception(hidden::result_failure_message(hidden::error_text(error).ref()).ref()), error_(error) {}
    const E& error() const noexcept { return error_; }

   private:
    E error_;
  };

  // Success.
  result(const T& v) : value_(v), ok_(true) {}
  result(T&& v) : value_(std::move(v)), ok_(true) {}
  // Failure.
  template <class F>
    requires std::is_constructible_v<E, F&&>
  result(failure_value<F>&& f) : error_(E(std::move(f.error))), ok_(false) {}
  static result success(T v) { return result(std::move(v)); }
  static result failed(E e) { return result(failure_value<E>{std::move(e)}); }

  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }

  // The error; raises optional_is_null_exception on a successful result.
  const E& error() const { return error_.value(); }
  E& error() { return error_.value(); }

  // The value; on failure raises result_exception with the context entry
  // (this module's location, `description`).
  T& value(string_ref description) & {
    if (!ok_) raise_failure(description);
    return *value_;
  }
  const T& value(string_ref description) const& {
    if (!ok_) raise_failure(description);
    return *value_;
  }
  T&& value(string_ref description) && {
    if (!ok_) raise_failure(description);
    return std::move(*value_);
  }
  // Unchecked access for callers that tested ok().
  T& operator*() noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  T* operator->() noexcept { return &*value_; }
  const T* operator->() const noexcept { return &*value_; }

 private:
  [[noreturn]] void raise_failure(string_ref description) const {
    try {
      raise(result_exception(*error_), hidden::result_module_location());
    } catch (exception& e) {
      e.add_context(hidden::result_module_location(), description);
      throw;
    }
  }

  optional<T> value_;
  optional<E> error_;
  bool ok_;
};

}  // namespace kivo
