#pragma once
// The exception tree of the foundation and the raise helpers.
//
// An exception carries the location of its raise, a chain of context entries
// that catch-and-rethrow sites append ("while ..."), and room for 25
// call-stack frames. describe() gives the full text:
//   <what> [file:line]
//   .. while <context> [file:line]      (one per context entry, oldest first)
//   .. from @0x<frame> (n recursions)    (one per distinct frame)
#include "kivo_array_ref.h"
#include "kivo_fwd.h"
#include "kivo_location.h"

namespace kivo {

namespace hidden {
struct context_chain;
struct message_block;
}  // namespace hidden

class backtrace {
 public:
  class storage;
  virtual ~backtrace();
  // One text per captured frame, in order.
  virtual array<string> frame_texts() const = 0;
};

// Room for 25 frame addresses; empty slots are null. This build captures no
// frames, so the storage stays empty unless filled by hand.
class backtrace::storage : public backtrace {
 public:
  static constexpr int32_t capacity = 25;
  storage() noexcept;
  ~storage() override;
  // "@0x" and 16 upper-case hexadecimal digits per frame, stopping at the
  // first null slot.
  array<string> frame_texts() const override;

  const void* frames[capacity];
};

class exception {
 public:
  exception() noexcept;
  exception(const exception& o) noexcept;  // shares the context chain
  exception& operator=(const exception& o) noexcept;
  virtual ~exception();

  // Appends the exception's own message.
  virtual void what(string& out) const = 0;

  const kivo::location& where() const noexcept { return location_; }
  void set_location(const kivo::location& at) noexcept { location_ = at; }
  // Appends a context entry; every copy sharing the chain sees it.
  void add_context(const kivo::location& at, string_ref text);
  int32_t context_count() const noexcept;

  backtrace::storage& frames() noexcept { return backtrace_; }
  const backtrace::storage& frames() const noexcept { return backtrace_; }

  // The full text (see the top of this file). Never raises.
  string describe() const;
  // The text of what() alone.
  string what_text() const;

 private:
  kivo::location location_;
  hidden::context_chain* context_;
  backtrace::storage backtrace_;
};

class general_exception : public exception {
 public:
  explicit general_exception(string_ref message);
  general_exception(const general_exception& o) noexcept;
  general_exception& operator=(const general_exception& o) noexcept;
  ~general_exception() override;

  void what(string& out) const override;
  string_ref message_view() const noexcept;

 private:
  hidden::message_block* message_;  // shared by copies; the last owner wipes it
};

class runtime_exception : public general_exception {
 public:
  using general_exception::general_exception;
};

class io_exception : public runtime_exception {
 public:
  using runtime_exception::runtime_exception;
};

class out_of_memory_exception : public exception {
 public:
  void what(string& out) const override;  // "Out of memory"
};

class optional_is_null_exception : public exception {
 public:
  void what(string& out) const override;  // "Optional value is null"
};

// The message of capacity checks.
inline constexpr const char* capacity_error_text = "Requested capacity too large";

// Sets the location and throws the exception.
template <class E>
[[noreturn]] void raise(E e, const location& at) {
  e.set_location(at);
  throw e;
}

[[noreturn]] void raise_general(string_ref message, const location& at);
inline void raise_if(bool condition, string_ref message, const location& at) {
  if (condition) raise_general(message, at);
}
[[noreturn]] void raise_capacity_error(const location& at);
[[noreturn]] void raise_optional_is_null(const location& at);
[[noreturn]] void raise_out_of_memory(const location& at);

}  // namespace kivo
