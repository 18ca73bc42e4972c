#pragma once
// Error domains, error stacks and the error record.
//
// An error domain names a family of failures and describes its numeric codes;
// there is one constant instance per family, reached through a function that
// returns it. An error stack collects (code, domain, location, note) entries,
// oldest first.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_location.h"
#include "kivo_string.h"

namespace kivo {

class error_domain {
 public:
  constexpr error_domain() = default;
  error_domain(const error_domain&) = delete;
  error_domain& operator=(const error_domain&) = delete;
  virtual ~error_domain();
  virtual string_ref name() const = 0;
  // Appends the text for a code.
  virtual void describe(int32_t code, string& out) const = 0;

  // Appends "<name>(<code>): <description>".
  void format(string& out, int32_t code) const;
  string format(int32_t code) const;
};

struct generic_error {
  enum code : int32_t {
    no_error = 0,
    out_of_memory = 1,
    precondition_violation = 2,
    subcomponent_failure = 3,
    syntax_error = 4,
    protocol_error = 5,
  };
  class _domain final : public error_domain {
   public:
    constexpr _domain() = default;
    string_ref name() const override;  // "GENERIC"
    void describe(int32_t code, string& out) const override;
  };
  static const _domain& domain() noexcept;
};

// A code of one family: equal when both the value and the domain object are.
struct error_code {
  int32_t value = 0;
  const error_domain* domain = nullptr;
  friend bool operator==(const error_code& a, const error_code& b) noexcept {
    return a.value == b.value && a.domain == b.domain;
  }
};

struct error_entry {
  int32_t code = 0;
  const error_domain* domain = nullptr;
  kivo::location location;
  string note;

  // "<domain>(<code>): <text>\nIn <file>:<line>" and "\nNote: <note>" when
  // the note is not empty.
  void append_to(string& out) const;
  string to_string() const;
};

class error_stack {
 public:
  error_stack() = default;

  error_stack& push(int32_t code, const error_domain& domain, const kivo::location& at, string note = string());
  error_stack& push(const error_code& code, const kivo::location& at, string note = string()) {
    return push(code.value, *code.domain, at, static_cast<string&&>(note));
  }
  error_stack& append(const error_stack& other);
  // True when an entry has the code's value and domain (notes and locations
  // play no part).
  bool contains(const error_code& code) const noexcept {
    for (const error_entry& e : entries_)
      if (e.code == code.value && e.domain == code.domain) return true;
    return false;
  }
  error_stack& insert(int32_t pos, error_entry entry);

  int32_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const error_entry& operator[](int32_t i) const noexcept { return entries_[i]; }
  const error_entry* begin() const noexcept { return entries_.begin(); }
  const error_entry* end() const noexcept { return entries_.end(); }
  // The newest entry (the stack must not be empty).
  const error_entry& top() const noexcept { return entries_.back(); }
  // True when some entry has this domain (by identity) and this code.
  bool contains(const error_domain& domain, int32_t code) const noexcept {
    for (const error_entry& e : entries_)
      if (e.domain == &domain && e.code == code) return true;
    return false;
  }
  void clear() noexcept { entries_.clear(); }

  // The entries' texts joined by "\n", oldest first / newest first.
  string to_string() const;
  string to_string_newest_first() const;

 private:
  array<error_entry> entries_;
};

// The error record of the agents' and the GUI's error callbacks.
struct error {
  string name;
  int32_t reserved = 0;
  int32_t code = 0;
  string description;
  string note;

  // "<name>:<code>", then "\n<description>" and "\n<note>" when not empty.
  string to_string() const;
};

}  // namespace kivo
